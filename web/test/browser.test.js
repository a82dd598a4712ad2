// The page in a real browser, opened from disk as a user would: pick the
// images, click, read what the page shows, download every file and the
// zip, and hold them against the native programs. The page must not make
// a single request to a network.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');
const fflate = require('fflate');
const puppeteer = require('puppeteer-core');
const support = require('./support.js');

const PAGE = path.join(support.webBuild, 'korvane.html');
const SCREENSHOT = process.env.KORVANE_SCREENSHOT || path.join(support.webBuild, 'korvane-page.png');
const IMAGES = ['first.img', 'second.img'];

let browser;
let page;
let downloads;
const requests = [];

// Chromium from the PATH, or from KORVANE_CHROMIUM.
function findChromium() {
	if (process.env.KORVANE_CHROMIUM)
		return process.env.KORVANE_CHROMIUM;
	for (const name of ['chromium', 'chromium-browser', 'google-chrome'])
		try {
			return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
		} catch {
			// not this one
		}
	throw new Error('no Chromium on the PATH; set KORVANE_CHROMIUM');
}

before(async () => {
	const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
		'--disable-background-networking', '--disable-component-update', '--disable-sync'];
	// Chromium refuses to start as root with its sandbox.
	if (process.getuid?.() === 0)
		args.push('--no-sandbox');
	browser = await puppeteer.launch({
		executablePath: findChromium(),
		headless: true,
		args,
		userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-chromium-')),
	});
	page = await browser.newPage();
	await page.setViewport({ width: 900, height: 700 });
	page.on('request', (request) => requests.push(request.url()));
	downloads = support.scratch();
	const session = await page.createCDPSession();
	await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
	await page.goto(`file://${PAGE}`);
});

after(async () => {
	await browser?.close();
});

// Writes the setup to disk for the file inputs; returns the paths by name.
function onDisk(setup) {
	const dir = support.scratch();
	support.lay(dir, setup);
	return Object.fromEntries(Object.keys(setup).map((name) => [name, path.join(dir, name)]));
}

async function choose(selector, ...paths) {
	const input = await page.$(selector);
	await input.uploadFile(...paths);
}

// Runs the native program on the setup, picks the same files in the page
// (the edited ones too, for the way back), clicks, and returns both.
async function runBoth(prefix, setup) {
	const binary = prefix === 'cut' ? support.native.korvane : support.native.insert;
	const expected = support.runNative(binary, IMAGES, setup);
	const paths = onDisk(setup);
	await choose(`#${prefix}-first`, paths['first.img']);
	await choose(`#${prefix}-second`, paths['second.img']);
	const edits = Object.keys(setup).filter((name) => !IMAGES.includes(name));
	if (prefix === 'insert')
		await choose('#insert-edits', ...edits.map((name) => paths[name]));
	const shown = await run(prefix);
	assert.equal(shown.out, expected.out, 'listing');
	assert.equal(shown.err, expected.err, 'messages');
	return { expected, shown };
}

async function run(prefix) {
	await page.$eval(`#${prefix}-status`, (status) => { status.textContent = ''; });
	await page.click(`#${prefix}-run`);
	await page.waitForFunction((id) => document.getElementById(id).textContent !== '', {},
		`${prefix}-status`);
	return page.evaluate((p) => ({
		out: document.getElementById(`${p}-listing`).textContent,
		err: document.getElementById(`${p}-messages`).textContent,
		status: document.getElementById(`${p}-status`).textContent,
	}), prefix);
}

// Clicks the download link and waits for the whole file.
async function download(selector, name) {
	const target = path.join(downloads, name);
	fs.rmSync(target, { force: true });
	await page.click(selector);
	for (let tries = 0; tries < 200; tries++) {
		if (fs.existsSync(target) && !fs.existsSync(`${target}.crdownload`))
			return fs.readFileSync(target);
		await new Promise((resolve) => setTimeout(resolve, 50));
	}
	throw new Error(`${name} was not downloaded`);
}

test('a message and the exit status, as korvane prints them', async () => {
	const setup = {
		'first.img': support.imageWithTable([0x10, 0x20, 0x4d0001]),
		'second.img': Buffer.from('second'),
	};
	const { shown } = await runBoth('cut', setup);

	assert.equal(shown.err, 'bad offsets for 01.bin\n');
	assert.match(shown.status, /^Exit status 1;/);
});

test('cut the sample pair, download every file and the zip', async () => {
	const pair = support.samplePair();
	const { expected, shown } = await runBoth('cut', pair);

	assert.match(shown.status, /^Exit status 0;/);
	const cut = [...expected.files.keys()].filter((name) => !IMAGES.includes(name));
	const links = await page.$$eval('#cut-files a', (all) => all.map((a) => a.download));
	assert.deepEqual(links, cut);
	for (const name of cut)
		assert.ok((await download(`#cut-files a[download="${name}"]`, name)).equals(expected.files.get(name)));
	const zipped = fflate.unzipSync(await download('#cut-zip a', 'korvane-files.zip'));
	assert.deepEqual(Object.keys(zipped), cut);
	for (const name of cut)
		assert.ok(Buffer.from(zipped[name]).equals(expected.files.get(name)));
});

test('put an edited file back and download the replaced images', async () => {
	const pair = support.samplePair();
	const cut = support.runNative(support.native.korvane, IMAGES, pair);
	const edited = Buffer.from(cut.files.get('03.bin'));
	Buffer.from('FILE 03: BEGINS').copy(edited, 0);
	Buffer.from('SECOND').copy(edited, edited.length - 7);
	const setup = { ...pair, '03.bin': edited };
	const { expected, shown } = await runBoth('insert', setup);

	assert.match(shown.status, /^Exit status 0; 2 images replaced/);
	for (const [at, name] of IMAGES.entries()) {
		const bytes = await download(`#insert-images li:nth-child(${at + 1}) a`, name);
		assert.ok(bytes.equals(expected.files.get(name)), `${name} differs`);
	}
	// The page as a user sees it after the way there and back.
	await page.screenshot({ path: SCREENSHOT, fullPage: true });
});

test('the worst case, timed against the native program', async () => {
	const pair = support.samplePair('--worst-case');
	const { expected, shown } = await runBoth('cut', pair);

	assert.equal(shown.err, '');
	const links = await page.$$eval('#cut-files a', (all) => all.length);
	assert.equal(links, 255);
	const browserMs = Number(/in ([0-9.]+) ms/.exec(shown.status)[1]);
	console.log(`worst case: ${browserMs.toFixed(1)} ms in the browser, ` +
		`${expected.milliseconds.toFixed(1)} ms native (a whole process)`);
});

test('no request left the machine', () => {
	const remote = requests.filter((url) => !/^(file|data|blob):/.test(url));
	assert.deepEqual(remote, []);
	assert.ok(requests.some((url) => url.startsWith('file:')));
});
