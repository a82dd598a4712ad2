// The page in real browsers, Chromium and Firefox, opened from disk as a
// user would: pick or drop the images, click or press Enter, read what the
// page shows, download every file and the zip, and hold them against the
// native programs. The page must not make a single request to a network,
// must pass axe-core in every state it reaches, light and dark, at phone
// and desktop widths, and must answer a worst-case cut within 100 ms and
// end the frame that shows its table and picture within 150 ms.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const zlib = require('node:zlib');
const os = require('node:os');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const fflate = require('fflate');
const puppeteer = require('puppeteer-core');
const support = require('./support.js');

const PAGE = path.join(support.webBuild, 'korvane.html');
// Pictures of the main states, kept with the test's output; the README's
// picture is one of them.
const SCREENSHOTS = process.env.KORVANE_SCREENSHOTS || path.join(support.webBuild, 'screenshots');
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const IMAGES = ['first.img', 'second.img'];
const SLOT = 0x268000;
const CLICK_TO_STATUS_MS = 100;
const CLICK_TO_PAINT_MS = 150;
const DESKTOP = { width: 900, height: 700 };
// Phone widths; no mobile emulation, which would reload the page.
const PHONE = { width: 375, height: 740 };
const NARROW = { width: 320, height: 640 };
const WIDTHS = [NARROW, PHONE, DESKTOP];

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

// Each browser's launch, and how it shows the page in the dark scheme:
// Chromium emulates the media feature, Firefox over BiDi takes it from a
// setting of a browser of its own.
const browsers = {
	chromium: {
		launch: async (downloads) => {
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
		dark: async (page) => {
			await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
			return { page, done: () => page.emulateMediaFeatures([]) };
		},
		// Touch emulation makes the pointer coarse; a new viewport would end it.
		coarse: async (page, viewport) => {
			await page.setViewport(viewport);
			const session = await page.createCDPSession();
			await session.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
			return { page, done: async () => {
				await session.send('Emulation.setTouchEmulationEnabled', { enabled: false });
				await page.setViewport(DESKTOP);
			} };
		},
	},
	firefox: {
		launch: async (downloads, prefs = {}) => {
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
					// The downloads panel would take the keys that the page is sent.
					'browser.download.alwaysOpenPanel': false,
					...prefs,
				},
			});
			return { browser, page: await browser.newPage(), partial: '.part' };
		},
		dark: async () => {
			const { browser, page } = await browsers.firefox.launch(support.scratch(),
				{ 'layout.css.prefers-color-scheme.content-override': 0 });
			await page.goto(`file://${PAGE}`);
			return { page, done: () => browser.close() };
		},
		coarse: async (_, viewport) => {
			const { browser, page } = await browsers.firefox.launch(support.scratch(),
				{ 'ui.primaryPointerCapabilities': 1 });
			await page.setViewport(viewport);
			await page.goto(`file://${PAGE}`);
			return { page, done: () => browser.close() };
		},
	},
};

// The contrast of two colours as getComputedStyle gives them, as the
// guidelines count it.
function contrastOf(one, two) {
	const luminance = (colour) => {
		const [r, g, b] = colour.match(/[0-9.]+/g).slice(0, 3).map((value) => {
			const c = Number(value) / 255;
			return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
		});
		return 0.2126 * r + 0.7152 * g + 0.0722 * b;
	};
	const [light, dark] = [luminance(one), luminance(two)].sort((a, b) => b - a);
	return (light + 0.05) / (dark + 0.05);
}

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

// Picks of a part's inputs, a click (or Enter) and what the page shows once
// the run is over, for a page of either browser.
function driver(page) {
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

	// Clicks (or presses Enter on the button, with byKey) and waits for the
	// status line of a finished run; returns what the page shows, and how
	// long from the click to the status.
	async function run(part, { clicks = 1, byKey = false } = {}) {
		await page.evaluate((p) => {
			const status = document.getElementById(`${p}-status`);
			window.korvaneStatus = new Promise((resolve) => {
				const watch = new MutationObserver(() => {
					if (['done', 'notice', 'error'].includes(status.dataset.state)) {
						watch.disconnect();
						resolve(performance.now());
					}
				});
				watch.observe(status, { attributes: true, childList: true, characterData: true, subtree: true });
			});
		}, part);
		if (byKey) {
			await page.focus(`#${part}-run`);
			await page.keyboard.press('Enter');
		}
		return page.evaluate(async (p, times, key) => {
			const button = document.getElementById(`${p}-run`);
			const clicked = performance.now();
			if (!key)
				for (let i = 0; i < times; i++)
					button.click();
			// Until the end of the first frame that shows what `shown` asks for:
			// each frame's callbacks run right before its style, layout and
			// paint, and a timer set there runs after them. null when the run
			// ends without it.
			const endOfFrameShowing = (shown) => new Promise((resolve) => {
				const frame = () => {
					if (shown())
						setTimeout(() => resolve(performance.now()), 0);
					else if (button.getAttribute('aria-disabled') === 'true')
						requestAnimationFrame(frame);
					else
						resolve(null);
				};
				requestAnimationFrame(frame);
			});
			// The outcome; the click has made the status busy.
			const status = document.getElementById(`${p}-status`);
			const painted = endOfFrameShowing(() => ['done', 'notice', 'error'].includes(status.dataset.state));
			// A cut's table, whose rows come in at once, and its picture, if it
			// has them.
			const tablePainted = endOfFrameShowing(() => document.querySelector('#files-table tbody tr') !== null &&
				document.querySelector('#map-picture svg') !== null);
			const busy = button.getAttribute('aria-disabled') === 'true';
			const milliseconds = (await window.korvaneStatus) - clicked;
			const paintMilliseconds = (await painted) - clicked;
			const tableAt = await tablePainted;
			// A cut's map follows its status; the run ends when the button is back.
			while (button.getAttribute('aria-disabled') === 'true')
				await new Promise((resolve) => setTimeout(resolve, 5));
			return {
				out: document.getElementById(`${p}-listing`).textContent,
				err: document.getElementById(`${p}-messages`).textContent,
				// Without its mark, which is there for the eye.
				status: document.getElementById(`${p}-status`).textContent.replace(/^[\u2714\u2716\u2139]\ufe0e? /, ''),
				state: document.getElementById(`${p}-status`).dataset.state,
				focus: document.activeElement.id,
				busy,
				milliseconds,
				paintMilliseconds,
				tableMilliseconds: tableAt === null ? null : tableAt - clicked,
			};
		}, part, clicks, byKey);
	}
	return { choose, pick, run };
}

for (const [name, kind] of Object.entries(browsers))
	describe(name, () => {
		let browser;
		let page;
		let partial;
		let downloads;
		let choose;
		let pick;
		let run;
		const requests = [];

		before(async () => {
			downloads = support.scratch();
			fs.mkdirSync(SCREENSHOTS, { recursive: true });
			({ browser, page, partial } = await kind.launch(downloads));
			await page.setViewport(DESKTOP);
			page.on('request', (request) => requests.push(request.url()));
			await page.goto(`file://${PAGE}`);
			({ choose, pick, run } = driver(page));
		});

		after(async () => {
			await browser?.close();
		});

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

		// Puts the edits back with the option to resize on, and turns it off
		// again for the tests that follow.
		async function runResized(setup, edits) {
			await pick('insert', onDisk(setup), edits);
			await page.click('#insert-resize');
			const shown = await run('insert');
			await page.click('#insert-resize');
			return shown;
		}

		// Each image of a put-back, downloaded, holds what the native run wrote.
		async function expectSavedImages(expected) {
			for (const [at, image] of IMAGES.entries()) {
				const saved = await download(`#insert-images li:nth-child(${at + 1}) a`, image);
				assert.ok(fs.readFileSync(saved).equals(expected.files.get(image)), `${image} differs`);
			}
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
			const files = await page.$$eval('#files-table a', (links) => Promise.all(links.map(async (a) => {
				a.dispatchEvent(new PointerEvent('pointerover', { bubbles: true }));
				const bytes = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
				let hash = 0x811c9dc5;
				for (const byte of bytes)
					hash = Math.imul(hash ^ byte, 0x01000193) >>> 0;
				return [a.download, `${bytes.length}:${hash}`];
			})));
			return new Map(files);
		}

		// axe-core on the page as it is, at the viewport it has. Touch targets of
		// 24 px are a rule of their own; it runs too.
		const axeViolations = (on) => on.evaluate(async (source) => {
			if (typeof axe === 'undefined')
				(0, eval)(source);
			const result = await axe.run(document, { rules: { 'target-size': { enabled: true } } });
			return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target).join(' ')}`);
		}, AXE);

		// At each width: axe-core finds nothing, nothing scrolls sideways, and
		// every label of the map is at least 12 px tall as drawn.
		async function expectFit(on, state) {
			try {
				await fitsAtEveryWidth(on, state);
			} finally {
				await on.setViewport(DESKTOP);
			}
		}

		async function fitsAtEveryWidth(on, state) {
			for (const viewport of WIDTHS) {
				await on.setViewport(viewport);
				// The picture draws again at its new size.
				await on.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
					requestAnimationFrame(resolve))));
				const violations = await axeViolations(on);
				const found = await on.evaluate(() => {
					const svg = document.querySelector('#map-picture svg');
					const scale = svg ? svg.getBoundingClientRect().width / svg.viewBox.baseVal.width : 1;
					const labels = [...document.querySelectorAll('#map-picture text')].map((t) =>
						parseFloat(getComputedStyle(t).fontSize) * scale);
					return {
						sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
						smallest: labels.length > 0 ? Math.min(...labels) : 12,
					};
				});
				const where = `${state}, ${viewport.width} px wide`;
				assert.deepEqual(violations, [], `axe-core, ${where}`);
				assert.ok(found.sideways <= 0, `${found.sideways} px of sideways scroll, ${where}`);
				assert.ok(found.smallest >= 12, `a map label of ${found.smallest} px, ${where}`);
			}
		}

		const expectAccessible = (state) => expectFit(page, state);

		async function screenshot(file) {
			await page.screenshot({ path: path.join(SCREENSHOTS, `${name}-${file}.png`), fullPage: true });
		}

		function expectMapOf(setup, shownMap) {
			const expected = support.runNative(support.native.map, IMAGES, setup);
			const lines = expected.out.split('\n').filter((line) => line && !line.startsWith('# '));
			// The page puts the length beside the name and says offsets short.
			const short = (offset) => `0x${Number(offset).toString(16)}`;
			assert.deepEqual(shownMap.rows, lines.map((line) => line.split('\t'))
				.map(([file, start, end, length, images]) => [file, length, short(start), short(end), images]), 'the table');
			assert.deepEqual(shownMap.segments, lines.map((line) => line.split('\t')[0]), 'the picture');
		}

		// Each colour a file takes in the picture, with that of the bar it lies on.
		const segmentColours = (on) => on.evaluate(() => {
			const bar = getComputedStyle(document.querySelector('#map-picture rect.outside')).fill;
			return [...new Set([...document.querySelectorAll('#map-picture g.file rect')]
				.map((rect) => getComputedStyle(rect).fill))].map((fill) => [fill, bar]);
		});

		// The non-text guideline's 3:1 for each of them.
		const expectContrast = async (on, scheme) => {
			for (const [fill, bar] of await segmentColours(on)) {
				const ratio = contrastOf(fill, bar);
				assert.ok(ratio >= 3, `${scheme}: a file in ${fill} is ${ratio.toFixed(2)}:1 against its bar`);
			}
			// The chosen file stands out by its outline as well as its colour, and
			// the slot's boundary is a solid tick that shows against the page.
			const marks = await on.evaluate(() => {
				const style = (selector) => getComputedStyle(document.querySelector(selector));
				return { outline: style('#map-picture g.current rect').strokeWidth, tick: style('#map-picture .boundary').stroke,
					dashes: style('#map-picture .boundary').strokeDasharray, page: style('body').backgroundColor };
			});
			assert.equal(marks.outline, '2px', `${scheme}: the chosen file has no outline`);
			assert.equal(marks.dashes, 'none', `${scheme}: the boundary is dashed`);
			assert.ok(contrastOf(marks.tick, marks.page) >= 3, `${scheme}: the boundary is ${marks.tick} on ${marks.page}`);
		};

		const shownMap = () => page.evaluate(() => ({
			rows: [...document.querySelectorAll('#files-table tbody tr')].map((row) =>
				[...row.cells].map((cell) => cell.textContent)),
			segments: [...document.querySelectorAll('#map-picture g.segment')].map((g) => g.dataset.name),
		}));

		test('the page as it opens passes axe-core, at every width', async () => {
			await expectAccessible('on opening');
			await screenshot('opening');
		});

		test('on the first visit, one click makes the sample pair here and cuts it; its images can be saved', async () => {
			await page.reload();
			const offer = await page.$eval('#sample-offer', (box) => ({ shown: box.getClientRects().length > 0,
				words: box.textContent }));
			assert.ok(offer.shown, 'no sample offered on opening');
			assert.match(offer.words, /A disk's image is one file that holds every byte of a disk/);
			const pair = support.samplePair();
			const expected = support.runNative(support.native.korvane, IMAGES, pair);
			await page.evaluate(() => {
				window.sampleStatus = new Promise((resolve) => {
					const status = document.getElementById('cut-status');
					const watch = new MutationObserver(() => {
						if (status.dataset.state === 'done' && document.getElementById('cut-run').getAttribute('aria-disabled') !== 'true') {
							watch.disconnect();
							resolve();
						}
					});
					watch.observe(document.body, { attributes: true, childList: true, subtree: true });
				});
			});
			await page.click('#cut-sample');
			await page.evaluate(() => window.sampleStatus);
			assert.equal(await page.$eval('#cut-listing', (pre) => pre.textContent), expected.out);
			assert.equal(await page.$eval('#cut-status', (p) => p.textContent.replace(/^\u2714 /, '')), '4 files cut.');
			assert.deepEqual(await page.$$eval('#files-table tbody tr', (rows) => rows.map((row) => row.cells[0].textContent)),
				['00.bin', '02.bin', '03.bin', '04.bin']);
			for (const [at, image] of IMAGES.entries()) {
				const saved = await download(`#sample-images a:nth-of-type(${at + 1})`, image, pair[image].length);
				assert.ok(fs.readFileSync(saved).equals(pair[image]), `the sample's ${image} differs from make_sample_images'`);
			}
			await expectAccessible('after the sample cut');
			await page.click('#clear');
			assert.equal(await page.$eval('#sample-images', (p) => p.hidden), true);
		});

		test('a failed cut looks like one: the message in the status, announced', async () => {
			const setup = {
				'first.img': support.imageWithTable([0x10, 0x20, 0x4d0001]),
				'second.img': Buffer.from('second'),
			};
			const { shown } = await runBoth('cut', setup);

			assert.equal(shown.err, 'bad offsets for 01.bin\n');
			assert.equal(shown.state, 'error');
			assert.equal(shown.status, 'Cut failed: bad offsets for 01.bin, after 1 file; first.img is 12,288 bytes and ' +
				'second.img is 6 bytes, where a disk\'s image is 2,523,136 bytes: check that you picked the two disks\' ' +
				'images, in order.');
			assert.equal(await page.$eval('#cut-status', (p) => p.getAttribute('role')), 'status');
			assert.equal(shown.focus, 'cut-status');
			const ending = await page.$eval('#map-ending', (p) => p.textContent);
			assert.equal(ending, 'The map stops at the failure: bad offsets for 01.bin.');
			// The exact exit status is one click away.
			assert.equal(await page.$eval('#cut-exit', (p) => p.textContent), 'korvane ended with exit status 1.');
			await expectAccessible('after a failed cut');
		});

		test('the pair given the wrong way round fails at its first file, and says so', async () => {
			const pair = support.samplePair('--worst-case');
			const swapped = { 'first.img': pair['second.img'], 'second.img': pair['first.img'] };
			const { shown } = await runBoth('cut', swapped);

			assert.equal(shown.state, 'error');
			assert.equal(shown.status, 'Cut failed: bad offsets for 00.bin. The images may be in the wrong order: the ' +
				'other way round, the table delimits 255 files; swap them and cut again.');
			assert.equal(await page.$$eval('#files-table tbody tr', (rows) => rows.length), 0);
			await screenshot('swapped-pair');
		});

		test('cut the sample pair: every file, the zip, the map and its closer strip', async () => {
			const pair = support.samplePair();
			const { expected, shown } = await runBoth('cut', pair);

			assert.equal(shown.state, 'done');
			assert.equal(shown.status, '4 files cut.');
			// Every link has its address before anyone reaches it, the zip's too.
			const addresses = await page.$$eval('#files-table a, #cut-zip a', (all) => all.map((a) => a.href));
			assert.equal(addresses.length, 5);
			assert.ok(addresses.every((href) => href.startsWith('blob:')), addresses.join(' '));
			// Files of a few dozen bytes at the end of a slot of megabytes: in
			// the closer strip each is a segment of its own, apart from the next.
			const zoomed = await page.$$eval('#map-picture g.zoomed rect', (rects) => rects.map((r) => {
				const box = r.getBoundingClientRect();
				return { name: r.parentNode.dataset.name, left: box.left, right: box.right };
			}));
			assert.deepEqual(zoomed.map((z) => z.name), ['00.bin', '02.bin', '03.bin', '04.bin']);
			for (const [at, segment] of zoomed.entries()) {
				assert.ok(segment.right - segment.left >= 24, `${segment.name} is ${segment.right - segment.left} px wide`);
				// Firefox counts the outline that parts neighbours, half a pixel
				// on each side, rounded.
				if (at > 0)
					assert.ok(segment.left >= zoomed[at - 1].right - 1.5, `${segment.name} overlaps the one before`);
			}
			const cut = [...expected.files.keys()].filter((file) => !IMAGES.includes(file));
			const links = await page.$$eval('#files-table a', (all) => all.map((a) => a.download));
			assert.deepEqual(links, cut);
			for (const file of cut) {
				const saved = await download(`#files-table a[download="${file}"]`, file);
				assert.ok(fs.readFileSync(saved).equals(expected.files.get(file)));
			}
			const zipped = fflate.unzipSync(fs.readFileSync(await download('#cut-zip a', 'korvane-files.zip')));
			assert.deepEqual(Object.keys(zipped), cut);
			for (const file of cut)
				assert.ok(Buffer.from(zipped[file]).equals(expected.files.get(file)));
			await page.click('#map-picture g.zoomed[data-name="03.bin"] rect');
			await expectContrast(page, 'light');
			expectMapOf(pair, await shownMap());
			// How the walk ended goes with the programs' lines, not in the page's words.
			const ending = await page.$eval('#map-ending', (p) => [p.textContent, Boolean(p.closest('details'))]);
			assert.equal(ending[1], true, "the walk's ending is in the details");
			assert.match(ending[0], new RegExp('^4 files in the table\\. The table ends at number 05: ' +
				'its end, 0x00000000, lies below its start, 0x00268048\\. [0-9]+ bytes of the space lie after the last file\\.$'));
			// The listing as printed is one click away.
			assert.equal(await page.$eval('#cut-listing', (pre) => pre.textContent), expected.out);
			await expectAccessible('after the sample cut');
			await screenshot('sample-cut');
		});

		test('a file chosen in the picture is chosen in the table, and the other way round', async () => {
			await pick('cut', onDisk(support.samplePair()));
			await run('cut');
			await page.click('#map-picture g.zoomed[data-name="02.bin"] rect');
			const fromPicture = await page.evaluate(() => ({
				row: document.querySelector('#files-table tr.selected td').textContent,
				detail: document.getElementById('map-detail').textContent,
				live: document.getElementById('map-detail').getAttribute('aria-live'),
			}));
			assert.deepEqual(fromPicture, { row: '02.bin', live: 'polite',
				detail: '02.bin: from 0x267fbc to 0x267fe1, 37 bytes, in first' });
			await page.click('#files-table tbody tr:nth-child(3) td:nth-child(2)');
			const fromTable = await page.evaluate(() => ({
				current: [...document.querySelectorAll('#map-picture g.current')].map((g) => g.dataset.name),
				detail: document.getElementById('map-detail').textContent,
			}));
			assert.deepEqual(fromTable.current, ['03.bin', '03.bin']);
			assert.match(fromTable.detail, /^03\.bin: from 0x267fe1 to 0x26801f, 62 bytes, in first and second$/);
			// The arrow keys in the picture move the choice, and it is told.
			await page.$eval('#map-picture svg', (svg) => svg.focus());
			await page.keyboard.press('ArrowRight');
			assert.match(await page.$eval('#map-detail', (p) => p.textContent), /^04\.bin:/);
			assert.equal(await page.$eval('#files-table tr.selected td', (td) => td.textContent), '04.bin');
			await expectAccessible('with a file chosen');
		});

		test('Enter on the button keeps the focus in view: on the results after the run', async () => {
			await pick('cut', onDisk(support.samplePair()));
			const shown = await run('cut', { byKey: true });

			assert.equal(shown.state, 'done');
			assert.equal(shown.focus, 'cut-results-heading');
		});

		test('put an edited file back and download the replaced images', async () => {
			const pair = support.samplePair();
			const setup = { ...pair, '03.bin': edited(pair, '03.bin', [[0, 'FILE 03: BEGINS'], [-7, 'SECOND']]) };
			const { expected, shown } = await runBoth('insert', setup, ['03.bin']);

			assert.match(shown.status, /^2 images ready to save/);
			assert.equal(shown.focus, 'insert-results-heading');
			await expectSavedImages(expected);
			// Both at once, in one zip, as well as each alone.
			const both = fflate.unzipSync(fs.readFileSync(await download('#insert-images a[download="korvane-images.zip"]',
				'korvane-images.zip')));
			assert.deepEqual(Object.keys(both), IMAGES);
			for (const image of IMAGES)
				assert.ok(Buffer.from(both[image]).equals(expected.files.get(image)), `${image} differs in the zip`);
			assert.match(await page.$eval('#insert-results', (div) => div.textContent), /Nothing on your disk has changed/);
			await expectAccessible('after putting files back');
			await screenshot('put-back');
		});

		test('after a resize the results show the new pair, the moved file marked, and a button goes back', async () => {
			const pair = support.samplePair();
			const setup = { ...pair, '03.bin': Buffer.alloc(74, 0x41) };
			const repacked = support.runNative(support.native.repack, IMAGES, setup);
			const newPair = { 'first.img': repacked.files.get('first.img'), 'second.img': repacked.files.get('second.img') };
			await runResized(setup, ['03.bin']);

			const seen = () => page.evaluate(() => ({
				heading: document.getElementById('cut-results-heading').textContent,
				moved: [...document.querySelectorAll('#files-table tbody tr.moved')].map((row) => row.cells[0].textContent),
				button: document.getElementById('cut-view-other').textContent,
			}));
			assert.deepEqual(await seen(), { heading: 'The new images\' files: 1 file moved, marked', moved: ['04.bin moved'],
				button: 'Show the files of the images before the put-back' });
			const rows = async () => (await shownMap()).rows.map(([file, ...rest]) => [file.replace(/ moved$/, ''), ...rest]);
			expectMapOf(newPair, { ...(await shownMap()), rows: await rows() });
			// The links are the new images' files: 03.bin as it went back.
			const cutNew = support.runNative(support.native.korvane, IMAGES, newPair);
			assert.deepEqual(await linkedFiles(), new Map([...cutNew.files].filter(([name]) => !IMAGES.includes(name))
				.map(([name, bytes]) => [name, fnv1a(bytes)])));
			await expectAccessible('the new pair after a resize');

			await page.click('#cut-view-other');
			assert.deepEqual(await seen(), { heading: 'The files of the images before the put-back', moved: [],
				button: 'Show the new images\' files' });
			expectMapOf(pair, await shownMap());
			await page.click('#cut-view-other');
			assert.deepEqual((await seen()).moved, ['04.bin moved']);
		});

		test('a file that grew goes back with the option, and the files behind it are named', async () => {
			const pair = support.samplePair();
			const setup = { ...pair, '03.bin': Buffer.alloc(74, 0x41) };
			const expected = support.runNative(support.native.repack, IMAGES, setup);
			const shown = await runResized(setup, ['03.bin']);

			assert.equal(shown.out, expected.out, 'listing');
			assert.equal(shown.err, expected.err, 'messages');
			assert.equal(shown.status, '2 images ready to save. The files behind moved: 04.bin.');
			await expectSavedImages(expected);
			await expectAccessible('after putting a file of another size back');
		});

		test('with the option, a file for the sample\'s empty number goes in and the files behind it move', async () => {
			const pair = support.samplePair();
			const setup = { ...pair, '01.bin': Buffer.from('number 01 was empty, and now it holds this file\n') };
			const expected = support.runNative(support.native.repack, IMAGES, setup);
			const shown = await runResized(setup, ['01.bin']);

			assert.equal(expected.status, 0, expected.err);
			assert.equal(shown.out, expected.out, 'listing');
			assert.equal(shown.err, expected.err, 'messages');
			assert.equal(shown.status, '2 images ready to save. The files behind moved: 02.bin, 03.bin, 04.bin.');
			await expectSavedImages(expected);
		});

		test('a big move names only the first and the last of the files behind', async () => {
			// Twenty files of 16 bytes behind the table, room behind them: 00.bin
			// a byte longer moves the other nineteen.
			const entries = Array.from({ length: 21 }, (_, k) => 0x3000 + 16 * k);
			const first = support.imageWithTable(entries, 0x4000);
			first.fill(0, entries[20]);
			const setup = { 'first.img': first, 'second.img': Buffer.alloc(0) };
			const cut = support.runNative(support.native.korvane, IMAGES, setup);
			const grown = { ...setup, '00.bin': Buffer.concat([cut.files.get('00.bin'), Buffer.from('!')]) };
			const expected = support.runNative(support.native.repack, IMAGES, grown);
			const shown = await runResized(grown, ['00.bin']);

			assert.equal(expected.status, 0, expected.err);
			assert.equal(shown.out, expected.out, 'listing');
			assert.equal(shown.status, '1 image ready to save. 19 files behind moved: 01.bin to 13.bin.');
		});

		test('with korvane-map\'s words changed the page is still right: it asks the programs, not their words', async () => {
			// The last line of every korvane-map run, in other words.
			await page.evaluate(() => {
				const asIs = window.runProgram;
				window.runProgram = async (...args) => {
					const run = await asIs(...args);
					return { ...run, out: run.out.replace(/^# .*$/m, '# Die Tabelle endet woanders.') };
				};
				window.runProgramAsIs = asIs;
			});
			try {
				await pick('cut', onDisk(support.samplePair()));
				await run('cut');
				assert.match(await page.$eval('#map-lines', (pre) => pre.textContent), /# Die Tabelle endet woanders\./);
				assert.match(await page.$eval('#map-ending', (p) => p.textContent), new RegExp('^4 files in the table\\. ' +
					'The table ends at number 05: its end, 0x00000000, lies below its start, 0x00268048\\. [0-9]+ bytes'));
				// An NN.bin for the empty number 01 still goes in, as korvane-repack's rules say.
				const pair = support.samplePair();
				const setup = { ...pair, '01.bin': Buffer.from('number 01 was empty\n'), '09.bin': Buffer.from('past the end') };
				const shown = await runResized(setup, ['01.bin', '09.bin']);
				assert.equal(shown.status, '2 images ready to save. The files behind moved: 02.bin, 03.bin, 04.bin. ' +
					'1 edited file not used, named below.');
				assert.deepEqual(await page.$$eval('#insert-unused li', (items) => items.map((item) => item.textContent)),
					['09.bin: the table delimits no file of that number']);
			} finally {
				await page.evaluate(() => { window.runProgram = window.runProgramAsIs; });
			}
		});

		test('without the option, a file of another size is refused in korvane-insert\'s words', async () => {
			const pair = support.samplePair();
			const setup = { ...pair, '03.bin': Buffer.alloc(74, 0x41) };
			const { shown } = await runBoth('insert', setup, ['03.bin']);

			assert.match(shown.status, /^Put-back failed: an edit must keep the length of its place: 03\.bin is 74 bytes, its place 62\. To move the files behind them instead, choose "Let the files change size"\. Nothing to save\.$/);
		});

		test('one image picked as both is a notice that names it, with no way back offered', async () => {
			const paths = onDisk(support.samplePair());
			await pick('cut', { 'first.img': paths['first.img'], 'second.img': paths['first.img'] });
			const shown = await run('cut');

			assert.equal(shown.state, 'notice');
			assert.match(shown.status, /^4 files cut, but first\.img was picked as both images: a file that reaches into the second image /);
			assert.equal(await page.$eval('#insert-same', (button) => button.disabled), true);
		});

		test('the images of the cut are not offered once the cut form holds others', async () => {
			const paths = onDisk(support.samplePair());
			await pick('cut', paths);
			await run('cut');
			assert.equal(await page.$eval('#insert-same', (button) => button.disabled), false);
			await choose('#cut-second', paths['first.img']);

			assert.equal(await page.$eval('#insert-same', (button) => button.disabled), true);
			await choose('#cut-second', paths['second.img']);
		});

		test('the images of the cut serve the way back, and Clear empties the page', async () => {
			const pair = support.samplePair();
			const paths = onDisk({ ...pair, '03.bin': edited(pair, '03.bin', [[0, 'BACK AGAIN']]) });
			await pick('cut', paths);
			await run('cut');
			await page.click('#insert-same');
			const taken = await page.evaluate(() => ['insert-first', 'insert-second'].map((id) =>
				document.getElementById(id).files[0]?.name));
			assert.deepEqual(taken, IMAGES);
			await choose('#insert-edits', paths['03.bin']);
			const shown = await run('insert');
			assert.match(shown.status, /^1 image ready to save/);

			const urls = await page.$$eval('a[href^="blob:"]', (links) => links.map((a) => a.href));
			await page.click('#clear');
			const cleared = await page.evaluate(async (made) => ({
				inputs: ['cut-first', 'cut-second', 'insert-first', 'insert-second', 'insert-edits']
					.map((id) => document.getElementById(id).files.length),
				statuses: ['cut-status', 'insert-status'].map((id) => document.getElementById(id).textContent),
				results: ['cut-results', 'insert-results'].map((id) => document.getElementById(id).hidden),
				rows: document.querySelectorAll('#files-table tbody tr').length,
				same: document.getElementById('insert-same').disabled,
				// A revoked URL can no longer be fetched.
				revoked: (await Promise.all(made.map((url) => fetch(url).then(() => false, () => true))))
					.every((gone) => gone),
			}), urls);
			assert.ok(urls.length > 0);
			assert.deepEqual(cleared, { inputs: [0, 0, 0, 0, 0], statuses: ['', ''], results: [true, true],
				rows: 0, same: true, revoked: true });
			await expectAccessible('after Clear');
		});

		test('the worst case: one bounded table, the map, the way on, the time from click to status', async () => {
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
			// Each time its own median: a frame may land in another run than the status.
			const median = (key) => runs.map((one) => one[key]).sort((a, b) => a - b)[2];
			const shown = { ...runs[runs.length - 1], milliseconds: median('milliseconds'),
				paintMilliseconds: median('paintMilliseconds'), tableMilliseconds: median('tableMilliseconds') };
			const load = os.loadavg().map((value) => value.toFixed(2)).join(' ');

			assert.equal(shown.out, expected.out);
			assert.equal(shown.err, '');
			assert.equal(await page.$$eval('#files-table a', (all) => all.length), 255);
			expectMapOf(pair, await shownMap());
			console.log(`${name}, worst case (load ${load}, ${os.cpus().length} cores): click to status ` +
				`${shown.milliseconds.toFixed(1)} ms; native korvane ${expected.milliseconds.toFixed(1)} ms (a whole process)`);
			assert.ok(shown.milliseconds <= CLICK_TO_STATUS_MS,
				`click to status took ${shown.milliseconds.toFixed(1)} ms`);
			console.log(`${name}, worst case: click to the end of the frame that shows the status ` +
				`${shown.paintMilliseconds.toFixed(1)} ms`);
			assert.ok(shown.paintMilliseconds <= CLICK_TO_PAINT_MS,
				`click to the first paint took ${shown.paintMilliseconds.toFixed(1)} ms`);
			console.log(`${name}, worst case: click to the end of the frame that shows the table and the picture ` +
				`${shown.tableMilliseconds.toFixed(1)} ms`);
			assert.ok(shown.tableMilliseconds <= CLICK_TO_PAINT_MS,
				`click to the table and the picture took ${shown.tableMilliseconds.toFixed(1)} ms`);
			const height = await page.evaluate(() => document.documentElement.scrollHeight);
			console.log(`${name}, worst case: the page is ${height} px tall at ${DESKTOP.width} px wide`);
			assert.ok(height < 3000, `the page is ${height} px tall after the worst case`);

			// The file that crosses is in the closer strip before anything is
			// chosen, with its number.
			const crossing = await page.$$eval('#map-picture g.zoomed', (groups) =>
				groups.map((g) => [g.dataset.name, g.querySelector('text')?.textContent]));
			assert.ok(crossing.some(([file, number]) => file === '7f.bin' && number === '7f'), JSON.stringify(crossing));
			// A search by offset finds the file that holds it.
			await page.type('#files-filter', '0x269234');
			const found = await page.evaluate(() => ({
				rows: [...document.querySelectorAll('#files-table tbody tr')].filter((row) => !row.hidden)
					.map((row) => row.cells[0].textContent),
				said: document.getElementById('files-found').textContent,
			}));
			assert.deepEqual(found, { rows: ['7f.bin'], said: '1 of 255 files' });
			await page.$eval('#files-filter', (input) => {
				input.value = '';
				input.dispatchEvent(new Event('input'));
			});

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
			assert.match(await page.$eval('#map-detail', (p) => p.textContent), /^fe\.bin: from 0x4cb2b2/);
			await expectAccessible('after the worst case');
			await screenshot('worst-case');
		});

		test('eighty worst-case cuts in one tab, then the last one downloads whole', async () => {
			const pair = support.samplePair('--worst-case');
			const expected = support.runNative(support.native.korvane, IMAGES, pair);
			await pick('cut', onDisk(pair));
			for (let round = 0; round < 80; round++) {
				const shown = await run('cut');
				assert.match(shown.status, /^255 files cut/, `round ${round}`);
			}
			const links = await linkedFiles();
			assert.equal(links.size, 255);
			for (const [file, digest] of links)
				assert.equal(digest, fnv1a(expected.files.get(file)), `${file} differs`);
			const zipped = fflate.unzipSync(fs.readFileSync(await download('#cut-zip a', 'korvane-files.zip')));
			assert.equal(Object.keys(zipped).length, 255);
			for (const [file, bytes] of Object.entries(zipped))
				assert.ok(Buffer.from(bytes).equals(expected.files.get(file)), `${file} differs in the zip`);
			const saved = await download('#files-table a[download="fe.bin"]', 'fe.bin');
			assert.ok(fs.readFileSync(saved).equals(expected.files.get('fe.bin')));
		});

		test('a double click runs once, and shows the run under way', async () => {
			await pick('cut', onDisk(support.samplePair('--worst-case')));
			const shown = await run('cut', { clicks: 2 });

			assert.ok(shown.busy, 'the button says it is busy during the run');
			assert.equal(await page.$$eval('#files-table a', (all) => all.length), 255);
			assert.equal(await page.$$eval('#cut-zip a', (all) => all.length), 1);
			// New images clear the old results.
			await choose('#cut-first', onDisk(support.samplePair())['first.img']);
			assert.equal(await page.$$eval('#files-table a', (all) => all.length), 0);
			assert.equal(await page.$eval('#cut-status', (p) => p.textContent), '');
		});

		// disk.img from two folders of one archive: the same name, size and
		// time, and other bytes. They are two images, not one picked twice.
		test('two different images of one name, size and time are cut as two', async () => {
			const pair = support.samplePair('--worst-case');
			const expected = support.runNative(support.native.korvane, IMAGES, pair);
			const folders = [support.scratch(), support.scratch()];
			const disks = folders.map((folder, slot) => {
				const disk = path.join(folder, 'disk.img');
				fs.writeFileSync(disk, pair[IMAGES[slot]]);
				fs.utimesSync(disk, 1700000000, 1700000000);
				return disk;
			});
			assert.equal(fs.statSync(disks[0]).size, fs.statSync(disks[1]).size);
			await pick('cut', { 'first.img': disks[0], 'second.img': disks[1] });
			const shown = await run('cut');

			assert.equal(shown.state, 'done');
			assert.equal(shown.out, expected.out);
			const links = await linkedFiles();
			assert.equal(links.get('fe.bin'), fnv1a(expected.files.get('fe.bin')));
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

			assert.match(shown.status, /^2 images ready to save/);
			const saved = await download('#insert-images li:nth-child(1) a', 'first.img', 3 * 1024 ** 3, 180);
			execFileSync('cmp', [saved, path.join(native, 'first.img')]);
			fs.rmSync(saved);
			fs.rmSync(dir, { recursive: true, force: true });
			fs.rmSync(native, { recursive: true, force: true });
		});

		// An edit of 3 GiB is judged by its size, never read: the run ends at
		// once with korvane-insert's own message.
		test('a huge edit is refused by its size, fast and without reading it', async () => {
			const pair = support.samplePair('--worst-case');
			const dir = support.scratch();
			const paths = onDisk(pair);
			const huge = path.join(dir, '05.bin');
			fs.writeFileSync(huge, '');
			fs.truncateSync(huge, 3 * 1024 ** 3);
			const nativeDir = support.scratch();
			support.lay(nativeDir, pair);
			execFileSync('truncate', ['-s', '3G', path.join(nativeDir, '05.bin')]);
			const expected = (() => {
				try {
					execFileSync(support.native.insert, IMAGES, { cwd: nativeDir, stdio: 'pipe' });
					return '';
				} catch (error) {
					return error.stderr.toString();
				}
			})();
			await pick('insert', { ...paths, '05.bin': huge }, ['05.bin']);
			const heapBefore = name === 'chromium' ? (await page.metrics()).JSHeapUsedSize : 0;
			const started = Date.now();
			const shown = await run('insert');
			const seconds = (Date.now() - started) / 1000;
			const heapAfter = name === 'chromium' ? (await page.metrics()).JSHeapUsedSize : 0;

			assert.equal(shown.err, expected);
			assert.match(shown.err, /^wrong size for 05\.bin: 3221225472 bytes instead of 19789; korvane-repack moves the files behind it\n$/);
			assert.equal(shown.state, 'error');
			console.log(`${name}, a 3 GiB edit: refused in ${seconds.toFixed(2)} s` +
				(name === 'chromium' ? `, the heap from ${heapBefore >> 20} to ${heapAfter >> 20} MiB` : ''));
			assert.ok(seconds < 1, `the 3 GiB edit took ${seconds} s`);
			assert.ok(heapAfter - heapBefore < 64 * 1024 * 1024, 'the heap grew by the edit');
			fs.rmSync(dir, { recursive: true, force: true });
			fs.rmSync(nativeDir, { recursive: true, force: true });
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
			assert.equal(shown.state, 'error');
		});

		// The zip of the cut and a file that the browser renamed, given back:
		// nothing is put back, and that is no success.
		test('edited files that were not used are named, and nothing put back is a notice', async () => {
			const pair = support.samplePair();
			const edit = edited(pair, '03.bin', [[0, 'X']]);
			const zip = Buffer.from(fflate.zipSync({ '03.bin': edit }));
			const setup = { ...pair, '03 (1).bin': edit, '03.BIN': edit, '7f.bin': Buffer.from('far'),
				'korvane-files.zip': zip };
			const { shown } = await runBoth('insert', setup, ['03 (1).bin', '03.BIN', '7f.bin', 'korvane-files.zip']);

			const notes = await page.$$eval('#insert-unused li', (all) => all.map((li) => li.textContent));
			assert.deepEqual(notes.sort(), ['03 (1).bin is not named like NN.bin: rename it to 03.bin',
				'03.BIN is not named like NN.bin: rename it to 03.bin',
				'7f.bin: the table delimits no file of that number', 'korvane-files.zip: a zip is not an edit; unpack it first']);
			assert.equal(shown.state, 'notice');
			assert.match(shown.status, /^Nothing put back: none of the edited files could be used\. 4 edited files not used, named below\.$/);
			assert.equal(await page.$$eval('#insert-images a', (all) => all.length), 0);
			await screenshot('nothing-put-back');
			await expectAccessible('with unused edits named');
		});

		// Files given to a drop as the page sees them from a user's drag.
		// The page sorts a drop once it has looked into the images: the drop is
		// done when the panel says how many drops it has taken.
		async function drop(zone, files) {
			await page.evaluate(async (where, given) => {
				const transfer = new DataTransfer();
				for (const [file, bytes] of given)
					transfer.items.add(new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], file));
				const panel = document.getElementById(where).closest('.panel');
				const before = Number(panel.dataset.drops || 0);
				document.getElementById(where).dispatchEvent(new DragEvent('drop',
					{ dataTransfer: transfer, bubbles: true, cancelable: true }));
				while (Number(panel.dataset.drops || 0) === before)
					await new Promise((resolve) => setTimeout(resolve, 5));
			}, zone, files.map(([file, bytes]) => [file, bytes.toString('base64')]));
		}

		test('a drop of the images and the edits together sorts them by name', async () => {
			const pair = support.samplePair();
			const edit = edited(pair, '03.bin', [[0, 'DROPPED']]);
			const expected = support.runNative(support.native.insert, IMAGES, { ...pair, '03.bin': edit });
			for (const id of ['#insert-first', '#insert-second', '#insert-edits'])
				await page.$eval(id, (input) => { input.value = ''; });
			await drop('insert-drop', [['03.bin', edit], ['first.img', pair['first.img']],
				['second.img', pair['second.img']]]);
			const picked = await page.evaluate(() => ['insert-first', 'insert-second', 'insert-edits'].map((id) =>
				[...document.getElementById(id).files].map((file) => file.name)));
			assert.deepEqual(picked, [['first.img'], ['second.img'], ['03.bin']]);
			const shown = await run('insert');
			assert.equal(shown.out, expected.out);
			assert.match(shown.status, /^1 image ready to save/);
		});

		test('nothing dropped is dropped silently', async () => {
			const pair = support.samplePair();
			await page.click('#clear');
			await drop('cut-drop', [['first.img', pair['first.img']], ['second.img', pair['second.img']],
				['third.img', Buffer.from('a third')]]);
			const extra = await page.evaluate(() => ({
				messages: document.getElementById('cut-messages').textContent,
				status: document.getElementById('cut-status').textContent,
			}));
			assert.equal(extra.messages, 'third.img: not taken, only two images are taken\n');
			assert.match(extra.status, /1 dropped file not taken: third\.img: not taken, only two images are taken/);
			await drop('cut-drop', [['fourth.img', Buffer.from('a fourth')]]);
			assert.match(await page.$eval('#cut-messages', (pre) => pre.textContent),
				/fourth\.img: not taken, both images are chosen already\n$/);
			// A real drag of a folder, which only Chromium's automation can make.
			if (name === 'chromium') {
				const folder = path.join(support.scratch(), 'a-folder');
				fs.mkdirSync(folder);
				await page.click('#clear');
				const zone = await page.$('#cut-drop');
				const box = await zone.boundingBox();
				const session = await page.createCDPSession();
				const data = { items: [], files: [folder], dragOperationsMask: 1 };
				for (const type of ['dragEnter', 'dragOver', 'drop'])
					await session.send('Input.dispatchDragEvent', { type, x: box.x + 10, y: box.y + 10, data });
				assert.equal(await page.$eval('#cut-messages', (pre) => pre.textContent), 'a-folder is a folder\n');
			}
			await expectAccessible('with dropped files named');
		});

		test('the sample given the wrong way round is a notice that names the order, and Swap mends it', async () => {
			const pair = support.samplePair();
			const swapped = { 'first.img': pair['second.img'], 'second.img': pair['first.img'] };
			const { shown } = await runBoth('cut', swapped);

			assert.equal(shown.state, 'notice');
			assert.match(shown.status, /^No files: .*\. The images may be in the wrong order: the other way round, the table delimits 4 files; swap them and cut again\.$/);
			assert.equal(await page.$eval('#cut-results', (section) => section.hidden), true);
			assert.equal(await page.$eval('#insert-same', (button) => button.disabled), true,
				'the images of a cut that gave nothing are offered for the way back');
			await expectAccessible('after a cut of the pair the wrong way round');
			await screenshot('swapped-sample');
			await page.click('#cut-swap');
			const again = await run('cut');
			assert.equal(again.state, 'done');
			assert.equal(again.status, '4 files cut.');
			assert.equal(await page.$eval('#insert-same', (button) => button.disabled), false);
		});

		test('an empty or short second image is a notice that names the files in its padding', async () => {
			const pair = support.samplePair();
			const cases = [
				[Buffer.alloc(0), '4 files cut, but second.img is empty: 03.bin and 04.bin lie wholly or partly in its zero ' +
					'padding, so they hold zeros there. Check that it is the second disk\'s image.'],
				[pair['second.img'].subarray(0, 40), '4 files cut, but second.img is 40 bytes, where a disk\'s image is ' +
					'2,523,136 bytes: 04.bin lies wholly or partly in its zero padding, so it holds zeros there. Check ' +
					'that it is the second disk\'s image.'],
			];
			for (const [second, words] of cases) {
				const { shown } = await runBoth('cut', { 'first.img': pair['first.img'], 'second.img': second });
				assert.equal(shown.state, 'notice');
				assert.equal(shown.status, words);
			}
			// The sample's own second image ends where its last file does: no notice.
			const { shown } = await runBoth('cut', pair);
			assert.equal(shown.state, 'done');
		});

		test('a compressed image is told as one, with what to do', async () => {
			const pair = support.samplePair();
			const packed = [['gzip', zlib.gzipSync(pair['first.img'])], ['zip', Buffer.concat([Buffer.from('PK\x03\x04'), pair['first.img']])]];
			for (const [kind, first] of packed) {
				const { shown } = await runBoth('cut', { 'first.img': first, 'second.img': pair['second.img'] });
				assert.notEqual(shown.state, 'done', kind);
				assert.match(shown.status, new RegExp(`first\\.img is compressed \\(${kind}\\): unpack it first, then pick the ` +
					'unpacked image'), kind);
			}
			// A second image packed spoils the files that lie in it, though the cut goes through.
			const { shown } = await runBoth('cut', { 'first.img': pair['first.img'], 'second.img': zlib.gzipSync(pair['second.img']) });
			assert.equal(shown.state, 'notice');
			assert.equal(shown.status, '4 files cut, but second.img is compressed (gzip): unpack it first, then pick the ' +
				'unpacked image.');
		});

		test('an empty first image is a notice that says so', async () => {
			const { shown } = await runBoth('cut', { 'first.img': Buffer.alloc(0), 'second.img': Buffer.from('second') });

			assert.equal(shown.state, 'notice');
			assert.equal(shown.status, 'No files: the first image is empty, so it holds no table.');
			await screenshot('empty-first-image');
		});

		test('a failed or empty cut hides what it has not: the search, the map, the way back', async () => {
			const pair = support.samplePair('--worst-case');
			const swapped = { 'first.img': pair['second.img'], 'second.img': pair['first.img'] };
			await pick('cut', onDisk(swapped));
			const shown = await run('cut');

			assert.equal(shown.state, 'error');
			const hidden = await page.evaluate(() => ['files-filter', 'map-picture', 'files-wrap', 'cut-zip']
				.map((id) => document.getElementById(id).getClientRects().length === 0));
			assert.deepEqual(hidden, [true, true, true, true]);
			assert.equal(await page.$eval('#insert-same', (button) => button.disabled), true);
			// The page's navigation leads to no part that is not there.
			const dead = await page.$$eval('nav a', (links) => links.filter((a) => a.getClientRects().length > 0 &&
				document.querySelector(a.getAttribute('href')).getClientRects().length === 0).map((a) => a.href));
			assert.deepEqual(dead, []);
		});

		test('a cut that fails after two files offers them as the files before the failure', async () => {
			const setup = { 'first.img': support.imageWithTable([0x3000, 0x3100, 0x3200, 0x7fffffff], 0x4000),
				'second.img': Buffer.alloc(0x100, 7) };
			const { shown } = await runBoth('cut', setup);

			assert.equal(shown.state, 'error');
			assert.equal(shown.status, 'Cut failed: bad offsets for 02.bin, after 2 files; first.img is 16,384 bytes and ' +
				'second.img is 256 bytes, where a disk\'s image is 2,523,136 bytes: check that you picked the two disks\' ' +
				'images, in order.');
			const zip = await page.$eval('#cut-zip', (div) => div.textContent);
			assert.equal(zip, 'The 2 files cut before the failure, in one zip');
		});

		test('a failed put-back offers nothing to save', async () => {
			const pair = support.samplePair();
			const setup = { ...pair, '00.bin': Buffer.from('too short') };
			const { shown } = await runBoth('insert', setup, ['00.bin']);

			assert.equal(shown.state, 'error');
			assert.match(shown.status, /^Put-back failed: an edit must keep the length of its place: 00\.bin is 9 bytes, its place 43\. To move the files behind them instead, choose "Let the files change size"\. Nothing to save\.$/);
			assert.equal(await page.$$eval('#insert-images a', (all) => all.length), 0);
			assert.equal(await page.$eval('#insert-results', (div) => div.getClientRects().length), 0);
			await expectAccessible('after a failed put-back');
			await screenshot('failed-put-back');
		});

		test('after a cut, on a phone as on a desktop, the outcome and the first file are in view', async () => {
			try {
				for (const viewport of [PHONE, DESKTOP]) {
					await page.setViewport(viewport);
					await page.evaluate(() => window.scrollTo(0, 0));
					await pick('cut', onDisk(support.samplePair()));
					await run('cut');
					const seen = await page.evaluate(() => {
						const inView = (element) => {
							const box = element.getBoundingClientRect();
							return box.height > 0 && box.top >= -1 && box.bottom <= innerHeight + 1;
						};
						const heading = document.getElementById('cut-results-heading');
						return { heading: heading.textContent, headingInView: inView(heading),
							linkInView: inView(document.querySelector('#files-table a')), focus: document.activeElement.id };
					});
					assert.deepEqual(seen, { heading: '4 files cut: save them below', headingInView: true, linkInView: true,
						focus: 'cut-results-heading' }, `${viewport.width} px wide`);
				}
			} finally {
				await page.setViewport(DESKTOP);
			}
		});

		test('a good cut\'s main text is plain: no walk, no eight-digit offsets, no timings', async () => {
			await pick('cut', onDisk(support.samplePair('--worst-case')));
			await run('cut');
			await page.click('#files-table tbody tr:nth-child(128) td:nth-child(2)');
			const main = await page.evaluate(() => document.querySelector('main').innerText);
			assert.match(main, /255 files cut/);
			assert.doesNotMatch(main, /0x[0-9a-f]{8}/i);
			assert.doesNotMatch(main, /number fe|lies below its start|after the last file/);
			assert.doesNotMatch(main, /[0-9] ms\b/);
		});

		test('a first image of another size than a disk\'s is told by its size', async () => {
			const cases = [
				[support.imageWithTable([0x20000, 0x10000], 5 * 1024 * 1024), 'No files: the first image is 5,242,880 bytes, ' +
					'where a disk\'s image is 2,523,136 bytes, and the table at 0x2C00 stops before any file: number 00 ' +
					'would end before it starts.'],
				[Buffer.alloc(72, 1), 'No files: the first image is 72 bytes, too short to hold the table at 0x2C00 ' +
					'(a disk\'s image is 2,523,136 bytes).'],
			];
			for (const [first, words] of cases) {
				const { shown } = await runBoth('cut', { 'first.img': first, 'second.img': Buffer.from('second') });
				assert.equal(shown.state, 'notice');
				assert.equal(shown.status, words);
			}
		});

		test('every bad edit is named at once, with what to do', async () => {
			const pair = support.samplePair();
			const sizes = await runBoth('insert', { ...pair, '00.bin': Buffer.from('too short'), '03.bin': Buffer.alloc(74, 0x41) },
				['00.bin', '03.bin']);
			assert.equal(sizes.shown.status, 'Put-back failed: an edit must keep the length of its place: 00.bin is 9 bytes, ' +
				'its place 43; 03.bin is 74 bytes, its place 62. To move the files behind them instead, choose "Let the ' +
				'files change size". Nothing to save.');

			// 00.bin holds the table: one byte of it changed, and 01.bin too short.
			const setup = { 'first.img': support.imageWithTable([0x2b00, 0x3100, 0x3200], 0x4000),
				'second.img': Buffer.alloc(0x100, 7) };
			const file = Buffer.from(support.runNative(support.native.korvane, IMAGES, setup).files.get('00.bin'));
			file[0x110] ^= 1;
			const table = await runBoth('insert', { ...setup, '00.bin': file, '01.bin': Buffer.from('short') },
				['00.bin', '01.bin']);
			assert.equal(table.shown.status, 'Put-back failed: an edit must keep the length of its place: 01.bin is 5 bytes, ' +
				'its place 256; 00.bin would change the offset table: its bytes 256 to 1279 hold the table (0x2c00 to 0x2fff ' +
				'of the space) and must stay as they are. To move the files behind them instead, choose "Let the files ' +
				'change size". Nothing to save.');
			await pick('insert', onDisk({ ...setup, '00.bin': file }), ['00.bin']);
			const alone = await run('insert');
			assert.equal(alone.err, '00.bin would change the offset table\n');
			assert.equal(alone.status, 'Put-back failed: 00.bin would change the offset table: its bytes 256 to 1279 hold ' +
				'the table (0x2c00 to 0x2fff of the space) and must stay as they are. Nothing to save.');
		});

		test('where the pointer is coarse every target takes a thumb; at 360 px the name and length show', async () => {
			const coarse = await kind.coarse(page, { width: 360, height: 740 });
			const on = coarse.page;
			try {
				const { pick: coarsePick, run: coarseRun } = driver(on);
				await coarsePick('cut', onDisk(support.samplePair()));
				await coarseRun('cut');
				const seen = await on.evaluate(() => {
					const wrap = document.getElementById('files-wrap').getBoundingClientRect();
					const length = document.querySelector('#files-table thead th:nth-child(2)').getBoundingClientRect();
					const targets = [...document.querySelectorAll('input, button, a, summary')]
						.filter((element) => element.getClientRects().length > 0 &&
							(element.tagName === 'SUMMARY' || !element.closest('details')));
					return {
						small: targets.map((element) => [element.id || element.textContent, element.getBoundingClientRect()])
							.filter(([, box]) => box.width < 44 || box.height < 44)
							.map(([what, box]) => `${what}: ${box.width.toFixed(0)}x${box.height.toFixed(0)}`),
						count: targets.length,
						lengthInView: length.left >= wrap.left && length.right <= wrap.right,
						sideways: document.documentElement.scrollWidth - document.documentElement.clientWidth,
					};
				});
				assert.ok(seen.count > 10, `only ${seen.count} targets`);
				assert.deepEqual(seen.small, [], 'targets smaller than 44 px');
				assert.equal(seen.lengthInView, true, 'the length column is scrolled off at 360 px');
				assert.ok(seen.sideways <= 0, `${seen.sideways} px of sideways scroll`);
				assert.deepEqual(await axeViolations(on), [], 'axe-core where the pointer is coarse');
			} finally {
				await coarse.done();
			}
		});

		test('the picture at a phone\'s 200 % zoom: every label whole, inside the picture', async () => {
			await pick('cut', onDisk(support.samplePair()));
			await run('cut');
			try {
				// 360 px at 200 %: 180 px of CSS width.
				await page.setViewport({ width: 180, height: 370, deviceScaleFactor: 2 });
				await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
					requestAnimationFrame(resolve))));
				const clipped = await page.evaluate(() => {
					const svg = document.querySelector('#map-picture svg').getBoundingClientRect();
					return [...document.querySelectorAll('#map-picture text')].filter((label) => {
						const box = label.getBoundingClientRect();
						return box.left < svg.left - 0.5 || box.right > svg.right + 0.5;
					}).map((label) => label.textContent);
				});
				assert.deepEqual(clipped, []);
				// The search box and every line fit the width: nothing scrolls sideways.
				const sideways = await page.evaluate(() => document.documentElement.scrollWidth -
					document.documentElement.clientWidth);
				assert.ok(sideways <= 0, `${sideways} px of sideways scroll at 200 % zoom`);
				assert.deepEqual(await axeViolations(page), [], 'axe-core at 200 % zoom');
				await screenshot('zoomed-phone');
			} finally {
				await page.setViewport(DESKTOP);
			}
		});

		test('a click with nothing picked says in the status what to pick', async () => {
			await page.click('#clear');
			const said = async (part) => {
				await page.click(`#${part}-run`);
				return page.evaluate((p) => ({
					state: document.getElementById(`${p}-status`).dataset.state,
					status: document.getElementById(`${p}-status`).textContent.replace(/^[\u2716] /, ''),
					focus: document.activeElement.id,
				}), part);
			};
			assert.deepEqual(await said('cut'), { state: 'error', focus: 'cut-status',
				status: 'Pick the two disk images first, the first one and the second one, to cut the files.' });
			const paths = onDisk(support.samplePair());
			await page.$eval('#insert-first', (input) => { input.value = ''; });
			await (await page.$('#insert-first')).uploadFile(paths['first.img']);
			assert.deepEqual(await said('insert'), { state: 'error', focus: 'insert-status',
				status: 'Pick the second disk image too, to put the files back.' });
			await page.click('#clear');
		});

		test('every details open: axe-core finds nothing, and each scrolled box takes the keyboard', async () => {
			await pick('cut', onDisk(support.samplePair()));
			await run('cut');
			await page.evaluate(() => {
				for (const details of document.querySelectorAll('details'))
					details.open = true;
			});
			const unreachable = await page.evaluate(() => [...document.querySelectorAll('pre, .table-wrap')]
				.filter((box) => box.scrollHeight > box.clientHeight && box.tabIndex < 0).map((box) => box.id || box.tagName));
			assert.deepEqual(unreachable, []);
			await expectAccessible('with every details open');
			// The option's box sits on its label's line.
			const [box, label] = await page.evaluate(() => ['#insert-resize', 'label[for=insert-resize]']
				.map((selector) => document.querySelector(selector).getBoundingClientRect())
				.map((r) => ({ top: r.top, bottom: r.bottom })));
			assert.ok(box.top < label.bottom && label.top < box.bottom,
				`the checkbox at ${box.top}-${box.bottom}, its label at ${label.top}-${label.bottom}`);
			await page.evaluate(() => {
				for (const details of document.querySelectorAll('details'))
					details.open = false;
			});
		});

		test('at 320 px: the legend shows, no label is crossed, the table can be read whole', async () => {
			await pick('cut', onDisk(support.samplePair()));
			await run('cut');
			try {
				await page.setViewport(NARROW);
				await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() =>
					requestAnimationFrame(resolve))));
				const seen = await page.evaluate(() => {
					const overlap = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
					const labels = [...document.querySelectorAll('#map-picture text')].map((t) => t.getBoundingClientRect());
					const ticks = [...document.querySelectorAll('#map-picture .boundary')].map((l) => l.getBoundingClientRect());
					const wrap = document.getElementById('files-wrap');
					return {
						legend: [...document.querySelectorAll('#map-legend li')].map((li) => li.getClientRects().length > 0),
						crossed: ticks.some((tick) => labels.some((label) => overlap(tick, label))),
						ticks: ticks.length,
						wider: wrap.scrollWidth > wrap.clientWidth + 1,
						cue: document.getElementById('files-cue').getClientRects().length > 0,
					};
				});
				assert.deepEqual(seen.legend, [true, true, true, true, true]);
				assert.ok(seen.ticks > 0, 'the closer strip shows no boundary');
				assert.equal(seen.crossed, false, 'the boundary crosses a label');
				assert.ok(!seen.wider || seen.cue, 'the table is cut off with no cue to scroll');
				await screenshot('narrow');
			} finally {
				await page.setViewport(DESKTOP);
			}
		});

		test('the images of the cut are not offered after a reload', async () => {
			await pick('cut', onDisk(support.samplePair()));
			await run('cut');
			assert.equal(await page.$eval('#insert-same', (button) => button.disabled), false);
			await page.reload();
			assert.equal(await page.$eval('#insert-same', (button) => button.disabled), true);
		});

		test('two images dropped together go in by their content; the drop order holds where it can\'t tell', async () => {
			const pair = support.samplePair();
			await page.click('#clear');
			await drop('cut-drop', [['second.img', pair['second.img']], ['first.img', pair['first.img']]]);
			const taken = await page.evaluate(() => ['cut-first', 'cut-second'].map((id) =>
				document.getElementById(id).files[0]?.name));
			assert.deepEqual(taken, IMAGES);
			await page.click('#clear');
			await drop('cut-heading', [['b.img', Buffer.from('b')], ['a.img', Buffer.from('a')]]);
			const kept = await page.evaluate(() => ({
				taken: ['cut-first', 'cut-second'].map((id) => document.getElementById(id).files[0]?.name),
				status: document.getElementById('cut-status').textContent,
			}));
			assert.deepEqual(kept.taken, ['b.img', 'a.img']);
			assert.match(kept.status, /b\.img and a\.img are taken in the order dropped: neither table delimits files/);
		});

		test('the live regions hold the status lines and the chosen file only', async () => {
			const live = await page.$$eval('[aria-live], [role="status"], [role="alert"]',
				(all) => all.map((element) => element.id));
			assert.deepEqual(live.sort(), ['cut-status', 'insert-status', 'map-detail']);
		});

		test('the dark scheme, in every state, at every width', async () => {
			const dark = await kind.dark(page);
			try {
				const on = dark.page;
				if (on !== page)
					await on.setViewport(DESKTOP);
				const background = await on.evaluate(() => getComputedStyle(document.body).backgroundColor);
				const [r, g, b] = background.match(/[0-9]+/g).map(Number);
				assert.ok(r + g + b < 150, `the dark scheme's background is ${background}`);
				await expectFit(on, 'dark, on opening');
				const { pick: darkPick, run: darkRun } = driver(on);
				await darkPick('cut', onDisk(support.samplePair()));
				await darkRun('cut');
				await on.click('#map-picture g.zoomed[data-name="03.bin"] rect');
				await expectContrast(on, 'dark');
				const [hint, field] = await on.$eval('#files-filter', (input) =>
					[getComputedStyle(input, '::placeholder').color, getComputedStyle(input).backgroundColor]);
				assert.ok(contrastOf(hint, field) >= 4.5,
					`the search box's hint is ${contrastOf(hint, field).toFixed(2)}:1 (${hint} on ${field})`);
				await expectFit(on, 'dark, after the sample cut');
				// The scrolled boxes' scrollbars take the scheme's colours, not a light default.
				const bars = await on.evaluate(() => ['#files-wrap', '#map-lines']
					.map((selector) => getComputedStyle(document.querySelector(selector)).scrollbarColor));
				for (const colours of bars) {
					const track = colours.match(/rgb\([^)]*\)/g)?.[1] ?? '';
					const [tr, tg, tb] = (track.match(/[0-9]+/g) ?? ['255', '255', '255']).map(Number);
					assert.ok(tr + tg + tb < 200, `a dark page's scrollbar track is ${colours}`);
				}
				const worst = support.samplePair('--worst-case');
				const swapped = { 'first.img': worst['second.img'], 'second.img': worst['first.img'] };
				await darkPick('cut', onDisk(swapped));
				await darkRun('cut');
				await expectFit(on, 'dark, after a failed cut');
				const pair = support.samplePair();
				const setup = { ...pair, '03.bin': edited(pair, '03.bin', [[0, 'DARK']]) };
				await darkPick('insert', onDisk(setup), ['03.bin']);
				await darkRun('insert');
				await expectFit(on, 'dark, after putting files back');
				await on.screenshot({ path: path.join(SCREENSHOTS, `${name}-dark.png`), fullPage: true });
			} finally {
				await dark.done();
			}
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
