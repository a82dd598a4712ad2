// The page in real browsers, Chromium and Firefox, opened from disk as a
// user would: pick the images, click, read what the page shows, download
// every file and the zip, and hold them against the native programs. The
// page must not make a single request to a network, must pass axe-core on
// every state it reaches, and must answer a worst-case cut within 100 ms.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const fflate = require('fflate');
const puppeteer = require('puppeteer-core');
const support = require('./support.js');

const PAGE = path.join(support.webBuild, 'korvane.html');
const SCREENSHOT = process.env.KORVANE_SCREENSHOT || path.join(support.webBuild, 'korvane-page.png');
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const IMAGES = ['first.img', 'second.img'];
const SLOT = 0x268000;
const CLICK_TO_STATUS_MS = 100;
const DESKTOP = { width: 900, height: 700 };
// A phone's width; no mobile emulation, which would reload the page.
const PHONE = { width: 375, height: 740 };

// A browser from the PATH, or from KORVANE_CHROMIUM or KORVANE_FIREFOX.
function findBrowser(variable, names) {
	if (process.env[variable])
		return process.env[variable];
	for (const name of names)
		try {
			return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
		} catch {
			// not this one
		}
	throw new Error(`none of ${names.join(', ')} on the PATH; set ${variable}`);
}

const browsers = {
	chromium: async (downloads) => {
		const args = ['--disable-gpu', '--disable-quic', '--no-first-run',
			'--disable-background-networking', '--disable-component-update', '--disable-sync'];
		// Chromium refuses to start as root with its sandbox.
		if (process.getuid?.() === 0)
			args.push('--no-sandbox');
		const browser = await puppeteer.launch({
			executablePath: findBrowser('KORVANE_CHROMIUM', ['chromium', 'chromium-browser', 'google-chrome']),
			headless: true,
			args,
			userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-chromium-')),
		});
		const page = await browser.newPage();
		const session = await page.createCDPSession();
		await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads });
		return { browser, page, partial: '.crdownload' };
	},
	// Over WebDriver BiDi; downloads go to a folder by the profile's settings.
	firefox: async (downloads) => {
		const browser = await puppeteer.launch({
			browser: 'firefox',
			executablePath: findBrowser('KORVANE_FIREFOX', ['firefox-esr', 'firefox']),
			headless: true,
			userDataDir: fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-firefox-')),
			extraPrefsFirefox: {
				'browser.download.folderList': 2,
				'browser.download.dir': downloads,
				'browser.download.useDownloadDir': true,
				'browser.download.always_ask_before_handling_new_types': false,
				'browser.download.start_downloads_in_tmp_dir': false,
			},
		});
		return { browser, page: await browser.newPage(), partial: '.part' };
	},
};

// Writes the setup to disk for the file inputs; returns the paths by name.
function onDisk(setup) {
	const dir = support.scratch();
	support.lay(dir, setup);
	return Object.fromEntries(Object.keys(setup).map((name) => [name, path.join(dir, name)]));
}

// The page's hash of a file's bytes, with their length.
function fnv1a(bytes) {
	let hash = 0x811c9dc5;
	for (const byte of bytes)
		hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
	return `${bytes.length}:${hash}`;
}

function edited(pair, name, changes) {
	const cut = support.runNative(support.native.korvane, IMAGES, pair);
	const file = Buffer.from(cut.files.get(name));
	for (const [at, bytes] of changes)
		Buffer.from(bytes).copy(file, at < 0 ? file.length + at : at);
	return file;
}

for (const [name, launch] of Object.entries(browsers))
	describe(name, () => {
		let browser;
		let page;
		let partial;
		let downloads;
		const requests = [];

		before(async () => {
			downloads = support.scratch();
			({ browser, page, partial } = await launch(downloads));
			await page.setViewport(DESKTOP);
			page.on('request', (request) => requests.push(request.url()));
			await page.goto(`file://${PAGE}`);
		});

		after(async () => {
			await browser?.close();
		});

		// Firefox's automation keeps the old file when an input is set again
		// to a file of the same name, so each pick starts from an empty one.
		async function choose(selector, ...paths) {
			await page.$eval(selector, (input) => { input.value = ''; });
			const input = await page.$(selector);
			await input.uploadFile(...paths);
		}

		async function pick(part, paths, edits = []) {
			await choose(`#${part}-first`, paths['first.img']);
			await choose(`#${part}-second`, paths['second.img']);
			if (part === 'insert')
				await choose('#insert-edits', ...edits.map((edit) => paths[edit]));
		}

		// Clicks and waits for the status line of a finished run; returns
		// what the page shows and how long from the click to the status.
		async function run(part, clicks = 1) {
			return page.evaluate(async (p, times) => {
				const status = document.getElementById(`${p}-status`);
				const button = document.getElementById(`${p}-run`);
				const started = performance.now();
				const done = new Promise((resolve) => {
					const watch = new MutationObserver(() => {
						if (/^(Exit status|The page could not)/.test(status.textContent)) {
							watch.disconnect();
							resolve(performance.now() - started);
						}
					});
					watch.observe(status, { childList: true, characterData: true, subtree: true });
				});
				for (let i = 0; i < times; i++)
					button.click();
				const busy = button.disabled;
				const milliseconds = await done;
				// A cut's map follows its status; the run ends when the button
				// is back.
				while (button.disabled)
					await new Promise((resolve) => setTimeout(resolve, 5));
				const whole = performance.now() - started;
				return {
					out: document.getElementById(`${p}-listing`).textContent,
					err: document.getElementById(`${p}-messages`).textContent,
					status: status.textContent,
					busy,
					milliseconds,
					whole,
				};
			}, part, clicks);
		}

		// Runs the native program on the setup, picks the same files in the
		// page, clicks, and holds the listing and messages against it.
		async function runBoth(part, setup, edits = []) {
			const binary = part === 'cut' ? support.native.korvane : support.native.insert;
			const expected = support.runNative(binary, IMAGES, setup);
			await pick(part, onDisk(setup), edits);
			const shown = await run(part);
			assert.equal(shown.out, expected.out, 'listing');
			assert.equal(shown.err, expected.err, 'messages');
			return { expected, shown };
		}

		// Clicks the download link and waits for the whole file: at least size
		// bytes, within the seconds given.
		async function download(selector, file, size = 1, seconds = 15) {
			const target = path.join(downloads, file);
			fs.rmSync(target, { force: true });
			await page.click(selector);
			for (let tries = 0; tries < seconds * 40; tries++) {
				if (fs.existsSync(target) && !fs.existsSync(`${target}${partial}`) &&
					fs.statSync(target).size >= size)
					return target;
				await new Promise((resolve) => setTimeout(resolve, 25));
			}
			throw new Error(`${file} was not downloaded`);
		}

		// What lies behind every file link of the cut, read in the page: its
		// length and a hash of its bytes, as fnv1a gives them.
		async function linkedFiles() {
			// A link gets its object URL when it is about to be used: here, as
			// the pointer comes over it.
			const files = await page.$$eval('#cut-files a', (links) => Promise.all(links.map(async (a) => {
				a.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
				const bytes = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
				let hash = 0x811c9dc5;
				for (const byte of bytes)
					hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
				return [a.download, `${bytes.length}:${hash}`];
			})));
			return new Map(files);
		}

		async function expectAccessible(state) {
			for (const viewport of [DESKTOP, PHONE]) {
				await page.setViewport(viewport);
				const violations = await page.evaluate(async (source) => {
					if (typeof axe === 'undefined')
						(0, eval)(source);
					// Touch targets of 24 px are a rule of their own; it runs too.
					const result = await axe.run(document, { rules: { 'target-size': { enabled: true } } });
					return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`);
				}, AXE);
				assert.deepEqual(violations, [], `axe-core, ${state}, ${viewport.width} px wide`);
			}
			await page.setViewport(DESKTOP);
		}

		function expectMapOf(setup, shownMap) {
			const expected = support.runNative(support.native.map, IMAGES, setup);
			const lines = expected.out.split('\n').filter((line) => line && !line.startsWith('# '));
			assert.deepEqual(shownMap.rows, lines.map((line) => line.split('\t')), 'the map table');
			assert.deepEqual(shownMap.segments, lines.map((line) => line.split('\t')[0]), 'the picture');
		}

		const shownMap = () => page.evaluate(() => ({
			rows: [...document.querySelectorAll('#map-table tbody tr')].map((row) =>
				[...row.cells].map((cell) => cell.textContent)),
			segments: [...document.querySelectorAll('#map-picture g.segment')].map((g) => g.dataset.name),
		}));

		test('the page as it opens passes axe-core', async () => {
			await expectAccessible('on opening');
		});

		test('a message and the exit status, as korvane prints them', async () => {
			const setup = {
				'first.img': support.imageWithTable([0x10, 0x20, 0x4d0001]),
				'second.img': Buffer.from('second'),
			};
			const { shown } = await runBoth('cut', setup);

			assert.equal(shown.err, 'bad offsets for 01.bin\n');
			assert.match(shown.status, /^Exit status 1;/);
			await expectAccessible('after a failed cut');
		});

		test('cut the sample pair: every file, the zip, the map', async () => {
			const pair = support.samplePair();
			const { expected, shown } = await runBoth('cut', pair);

			assert.match(shown.status, /^Exit status 0;/);
			const cut = [...expected.files.keys()].filter((file) => !IMAGES.includes(file));
			const links = await page.$$eval('#cut-files a', (all) => all.map((a) => a.download));
			assert.deepEqual(links, cut);
			for (const file of cut) {
				const saved = await download(`#cut-files a[download="${file}"]`, file);
				assert.ok(fs.readFileSync(saved).equals(expected.files.get(file)));
			}
			const zipped = fflate.unzipSync(fs.readFileSync(await download('#cut-zip a', 'korvane-files.zip')));
			assert.deepEqual(Object.keys(zipped), cut);
			for (const file of cut)
				assert.ok(Buffer.from(zipped[file]).equals(expected.files.get(file)));
			expectMapOf(pair, await shownMap());
			await expectAccessible('after the sample cut');
		});

		test('put an edited file back and download the replaced images', async () => {
			const pair = support.samplePair();
			const setup = { ...pair, '03.bin': edited(pair, '03.bin', [[0, 'FILE 03: BEGINS'], [-7, 'SECOND']]) };
			const { expected, shown } = await runBoth('insert', setup, ['03.bin']);

			assert.match(shown.status, /^Exit status 0; 2 images replaced/);
			for (const [at, image] of IMAGES.entries()) {
				const saved = await download(`#insert-images li:nth-child(${at + 1}) a`, image);
				assert.ok(fs.readFileSync(saved).equals(expected.files.get(image)), `${image} differs`);
			}
			await expectAccessible('after putting files back');
			// The page as a user sees it after the way there and back.
			if (name === 'chromium')
				await page.screenshot({ path: SCREENSHOT, fullPage: true });
		});

		test('the worst case: the map, the way on, and the time from click to status', async () => {
			const pair = support.samplePair('--worst-case');
			const paths = onDisk(pair);
			const expected = support.runNative(support.native.korvane, IMAGES, pair);
			await pick('cut', paths);
			// The first run compiles the modules; the time is the median of five
			// later runs.
			await run('cut');
			const runs = [];
			for (let round = 0; round < 5; round++)
				runs.push(await run('cut'));
			const shown = runs.sort((a, b) => a.milliseconds - b.milliseconds)[2];

			assert.equal(shown.out, expected.out);
			assert.equal(shown.err, '');
			assert.equal(await page.$$eval('#cut-files a', (all) => all.length), 255);
			expectMapOf(pair, await shownMap());
			const programMs = Number(/in ([0-9.]+) ms/.exec(shown.status)[1]);
			console.log(`${name}, worst case: click to status ${shown.milliseconds.toFixed(1)} ms, ` +
				`of which korvane ${programMs.toFixed(1)} ms, and the map after it by ` +
				`${shown.whole.toFixed(1)} ms; native korvane ` +
				`${expected.milliseconds.toFixed(1)} ms (a whole process)`);
			assert.ok(shown.milliseconds <= CLICK_TO_STATUS_MS,
				`click to status took ${shown.milliseconds.toFixed(1)} ms`);

			// From the cut's results to the insert form, by keyboard.
			await page.focus('#cut-run');
			let presses = 0;
			while (presses < 30 && await page.evaluate(() => document.activeElement.id) !== 'insert-first') {
				await page.keyboard.press('Tab');
				presses++;
			}
			assert.ok(presses <= 10, `${presses} Tab presses from the cut to the insert form`);
			// The picture is one stop; the arrow keys go from file to file.
			await page.$eval('#map-picture svg', (svg) => svg.focus());
			await page.keyboard.press('End');
			assert.match(await page.$eval('#map-detail', (p) => p.textContent), /^fe\.bin: from 0x004cb2b2/);
			await expectAccessible('after the worst case');
		});

		test('eighty worst-case cuts in one tab, then the last one downloads whole', async () => {
			const pair = support.samplePair('--worst-case');
			const expected = support.runNative(support.native.korvane, IMAGES, pair);
			await pick('cut', onDisk(pair));
			for (let round = 0; round < 80; round++) {
				const shown = await run('cut');
				assert.match(shown.status, /^Exit status 0; 255 files cut/, `round ${round}`);
			}
			const links = await linkedFiles();
			assert.equal(links.size, 255);
			for (const [file, digest] of links)
				assert.equal(digest, fnv1a(expected.files.get(file)), `${file} differs`);
			const zipped = fflate.unzipSync(fs.readFileSync(await download('#cut-zip a', 'korvane-files.zip')));
			assert.equal(Object.keys(zipped).length, 255);
			for (const [file, bytes] of Object.entries(zipped))
				assert.ok(Buffer.from(bytes).equals(expected.files.get(file)), `${file} differs in the zip`);
			const saved = await download('#cut-files a[download="fe.bin"]', 'fe.bin');
			assert.ok(fs.readFileSync(saved).equals(expected.files.get('fe.bin')));
		});

		test('a double click runs once, and shows the run under way', async () => {
			await pick('cut', onDisk(support.samplePair('--worst-case')));
			const shown = await run('cut', 2);

			assert.ok(shown.busy, 'the button is disabled during the run');
			assert.equal(await page.$$eval('#cut-files a', (all) => all.length), 255);
			assert.equal(await page.$$eval('#cut-zip a', (all) => all.length), 1);
			// New images clear the old results.
			await choose('#cut-first', onDisk(support.samplePair())['first.img']);
			assert.equal(await page.$$eval('#cut-files a', (all) => all.length), 0);
			assert.equal(await page.$eval('#cut-status', (p) => p.textContent), '');
		});

		test('an image longer than a slot: replaced, saved, byte for byte as native', async () => {
			const dir = support.scratch();
			const pair = support.samplePair();
			// A sparse first image of 3 GiB: the sample's first image, then
			// nothing but a hole and one last byte.
			const big = path.join(dir, 'first.img');
			fs.writeFileSync(big, pair['first.img']);
			fs.truncateSync(big, 3 * 1024 ** 3 - 1);
			fs.appendFileSync(big, 'E');
			const edit = edited(pair, '03.bin', [[0, 'LONG IMAGE'], [-3, 'Z']]);
			fs.writeFileSync(path.join(dir, 'second.img'), pair['second.img']);
			fs.writeFileSync(path.join(dir, '03.bin'), edit);
			const native = support.scratch();
			execFileSync('cp', ['--sparse=always', big, path.join(native, 'first.img')]);
			fs.copyFileSync(path.join(dir, 'second.img'), path.join(native, 'second.img'));
			fs.copyFileSync(path.join(dir, '03.bin'), path.join(native, '03.bin'));
			execFileSync(support.native.insert, IMAGES, { cwd: native });

			await pick('insert', { 'first.img': big, 'second.img': path.join(dir, 'second.img'),
				'03.bin': path.join(dir, '03.bin') }, ['03.bin']);
			const shown = await run('insert');

			assert.match(shown.status, /^Exit status 0; 2 images replaced/);
			const saved = await download('#insert-images li:nth-child(1) a', 'first.img', 3 * 1024 ** 3, 180);
			execFileSync('cmp', [saved, path.join(native, 'first.img')]);
			fs.rmSync(saved);
			fs.rmSync(dir, { recursive: true, force: true });
			fs.rmSync(native, { recursive: true, force: true });
		});

		test('one file picked as both images: an edit across them is refused as native', async () => {
			const image = support.imageWithTable([SLOT - 0x10, SLOT + 0x10, 0], SLOT);
			const cut = support.runNative(support.native.korvane, ['a.img', 'a.img'], { 'a.img': image });
			const file = Buffer.from(cut.files.get('00.bin'));
			file[0] ^= 1;
			file[file.length - 1] ^= 1;
			const setup = { 'a.img': image, '00.bin': file };
			const paths = onDisk(setup);
			await pick('insert', { 'first.img': paths['a.img'], 'second.img': paths['a.img'],
				'00.bin': paths['00.bin'] }, ['00.bin']);
			const expected = support.runNative(support.native.insert, ['a.img', 'a.img'], setup);
			const shown = await run('insert');

			assert.equal(shown.err, expected.err);
			assert.equal(shown.err, "can't replace a.img: both images are one file\n");
			assert.match(shown.status, /^Exit status 1;/);
		});

		test('edited files that were not used are named', async () => {
			const pair = support.samplePair();
			const edit = edited(pair, '03.bin', [[0, 'X']]);
			const setup = { ...pair, '03 (1).bin': edit, '03.BIN': edit, '7f.bin': Buffer.from('far') };
			await runBoth('insert', setup, ['03 (1).bin', '03.BIN', '7f.bin']);

			const notes = await page.$$eval('#insert-unused li', (all) => all.map((li) => li.textContent));
			assert.deepEqual(notes.sort(), ['03 (1).bin: not a name of the form NN.bin',
				'03.BIN: not a name of the form NN.bin', '7f.bin: a number that the table does not delimit']);
			await expectAccessible('with unused edits named');
		});

		test('a drop of the images and the edits together sorts them by name', async () => {
			const pair = support.samplePair();
			const edit = edited(pair, '03.bin', [[0, 'DROPPED']]);
			const expected = support.runNative(support.native.insert, IMAGES, { ...pair, '03.bin': edit });
			for (const id of ['#insert-first', '#insert-second', '#insert-edits'])
				await page.$eval(id, (input) => { input.value = ''; });
			await page.evaluate((files) => {
				const transfer = new DataTransfer();
				for (const [file, bytes] of files)
					transfer.items.add(new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], file));
				const zone = document.getElementById('insert-drop');
				zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
			}, [['03.bin', edit], ['first.img', pair['first.img']], ['second.img', pair['second.img']]]
				.map(([file, bytes]) => [file, bytes.toString('base64')]));
			const picked = await page.evaluate(() => ['insert-first', 'insert-second', 'insert-edits'].map((id) =>
				[...document.getElementById(id).files].map((file) => file.name)));
			assert.deepEqual(picked, [['first.img'], ['second.img'], ['03.bin']]);
			const shown = await run('insert');
			assert.equal(shown.out, expected.out);
			assert.match(shown.status, /^Exit status 0; 1 image replaced/);
		});

		test('the live regions hold the status line only', async () => {
			const live = await page.$$eval('[aria-live], [role="status"], [role="alert"]',
				(all) => all.map((element) => element.id));
			assert.deepEqual(live, ['cut-status', 'insert-status']);
		});

		test('no request left the machine', () => {
			const remote = requests.filter((url) => !/^(file|data|blob|about):/.test(url));
			assert.deepEqual(remote, []);
			// That the listener hears anything at all shows in Chromium, which
			// reports the page's own load; Firefox's BiDi reports no file: loads.
			if (name === 'chromium')
				assert.ok(requests.some((url) => url.startsWith('file:')));
		});
	});
