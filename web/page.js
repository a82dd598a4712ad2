// The page's front end: hands the chosen files to a fresh instance of the
// compiled program, and tells in plain words what came of it: the files it
// cut or the images it made, and why there are none when there are none.
'use strict';

// The programs read no more than one slot of each image (IMAGE_SLOT_SIZE,
// with the space's other constants in the map's script), and the page
// holds no more than that in memory: what lies beyond is kept by reference.
// No file of the table is longer than the space: a larger edit can't be the
// right size, and is never read.
const EDIT_NAME = /^[0-9a-f]{2}\.bin$/;
// Images up to this size in all are offered in one zip as well.
const ZIP_LIMIT = 256 * 1024 * 1024;

// The four programs of the page's one module.
const createKorvane = programNamed(createKorvanePrograms, 'korvane');
const createKorvaneInsert = programNamed(createKorvanePrograms, 'korvane-insert');
const createKorvaneMap = programNamed(createKorvanePrograms, 'korvane-map');
const createKorvaneRepack = programNamed(createKorvanePrograms, 'korvane-repack');
const createSampleImages = programNamed(createKorvanePrograms, 'make_sample_images');
const createKorvaneFacts = programNamed(createKorvanePrograms, 'korvane-facts');

const byId = (id) => document.getElementById(id);
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
const firstLine = (text) => text.split('\n')[0];

// A failure in the page's own words: it is shown as it is. Any other error
// is the browser's, and only its kind of step is told.
function inOwnWords(text) {
	const error = new Error(text);
	error.ownWords = true;
	return error;
}

// Files that a drop showed to be folders: reading one fails.
const folders = new WeakSet();

function readFailure(file) {
	return inOwnWords(folders.has(file) ? `${file.name} is a folder` : `can't read ${file.name}`);
}

// Each picked file is read as soon as it is picked, one slot's worth of an
// image or the whole of an edit that could be the right size, so that a
// click finds its bytes waiting. A failed read is told when a run needs it.
const slotsRead = new WeakMap();
const editsRead = new WeakMap();

function readOf(file, limit, cache) {
	if (!cache.has(file)) {
		const reading = file.slice(0, limit).arrayBuffer().then((bytes) => new Uint8Array(bytes),
			() => { throw readFailure(file); });
		reading.catch(() => {});
		cache.set(file, reading);
	}
	return cache.get(file);
}

const slotOf = (file) => readOf(file, IMAGE_SLOT_SIZE, slotsRead);
const editOf = (file) => readOf(file, file.size, editsRead);

// Fast enough for a full slot: four bytes at a time where both line up.
function sameBytes(a, b) {
	if (a.length !== b.length)
		return false;
	let at = 0;
	if (a.byteOffset % 4 === 0 && b.byteOffset % 4 === 0) {
		const words = a.length >>> 2;
		const x = new Uint32Array(a.buffer, a.byteOffset, words);
		const y = new Uint32Array(b.buffer, b.byteOffset, words);
		for (let i = 0; i < words; i++)
			if (x[i] !== y[i])
				return false;
		at = words * 4;
	}
	for (; at < a.length; at++)
		if (a[at] !== b[at])
			return false;
	return true;
}

// The images as inputs of a run. Two picks are one file picked twice only
// when name, size, time and the bytes of their slots agree: the program then
// sees one path twice, as on a command line. Otherwise they are two files,
// under two names when they share one.
async function pairOf(first, second) {
	const slots = [await slotOf(first), await slotOf(second)];
	const same = first === second || (first.name === second.name && first.size === second.size &&
		first.lastModified === second.lastModified && sameBytes(slots[0], slots[1]));
	const names = first.name !== second.name || same ? [first.name, second.name]
		: [`first-${first.name}`, `second-${second.name}`];
	const inputs = [{ name: names[0], bytes: slots[0] }];
	if (!same)
		inputs.push({ name: names[1], bytes: slots[1] });
	return { files: [first, second], slots, names, inputs, same };
}

// Object URLs of the links each part shows; revoked when the links go.
// Making a worst case's 256 of them costs Chromium more than drawing its
// table, so a link of the cut gets its address after the first paint, in
// the browser's idle time, a few at a time, so that no frame waits for
// them: at once when a pointer, the keyboard or a click reaches it first,
// and the run is not over until every link has one.
const shownUrls = { cut: [], insert: [], sample: [] };
const addressOf = new WeakMap();

function giveAddress(link) {
	const make = addressOf.get(link);
	if (make === undefined)
		return;
	addressOf.delete(link);
	link.href = URL.createObjectURL(make());
	shownUrls[link.dataset.part].push(link.href);
}

// A slice of idle time; where the browser gives none, a turn of its own.
const whenIdle = () => new Promise((resolve) => {
	if (window.requestIdleCallback)
		requestIdleCallback(resolve, { timeout: 100 });
	else
		setTimeout(() => resolve({ timeRemaining: () => 4 }), 0);
});

async function giveAddresses(container) {
	const links = [...container.querySelectorAll('a:not([href])')];
	let at = 0;
	while (at < links.length) {
		const idle = await whenIdle();
		do {
			// One that a later run or Clear took away needs none.
			if (links[at].isConnected)
				giveAddress(links[at]);
			at++;
		} while (at < links.length && idle.timeRemaining() > 1);
	}
}

for (const type of ['pointerover', 'pointerdown', 'focusin', 'contextmenu', 'click'])
	document.addEventListener(type, (event) => {
		const link = event.target.closest?.('a');
		if (link)
			giveAddress(link);
	}, true);

// makeBlob: the link's bytes, made when its address is.
function linkTo(part, name, makeBlob, text = name, { later = false } = {}) {
	const link = document.createElement('a');
	link.dataset.part = part;
	link.download = name;
	link.textContent = text;
	addressOf.set(link, makeBlob);
	if (!later)
		giveAddress(link);
	return link;
}

// The status line of a part: under way, done, a notice (a run that left
// nothing to use) or a failure; each says so in words and with its own
// mark, not by colour alone.
const MARKS = { done: '\u2714 ', notice: '\u2139\ufe0e ', error: '\u2716 ' };

function setStatus(part, state, text) {
	const status = byId(`${part}-status`);
	status.className = `status ${state}`;
	status.dataset.state = state;
	if (state in MARKS) {
		const mark = document.createElement('span');
		mark.className = 'mark';
		mark.setAttribute('aria-hidden', 'true');
		mark.textContent = MARKS[state];
		status.replaceChildren(mark, text);
	} else {
		status.textContent = text;
	}
}

// Each part's account of what its program printed, from the one template:
// the exit status, the listing and the messages, under ids of the part.
for (const part of ['cut', 'insert']) {
	const output = byId(`${part}-output`);
	output.append(byId('output-parts').content.cloneNode(true));
	for (const piece of output.querySelectorAll('[data-part]'))
		piece.id = `${part}-${piece.dataset.part}`;
}

function addMessages(part, text) {
	if (!text)
		return;
	const messages = byId(`${part}-messages`);
	messages.textContent += `${messages.textContent && !messages.textContent.endsWith('\n') ? '\n' : ''}${text}`;
	byId(`${part}-output`).hidden = false;
}

// What the program printed, as it printed it, one click away.
function showOutput(part, program, result) {
	byId(`${part}-exit`).textContent = `${program} ended with exit status ${result.status}.`;
	byId(`${part}-listing`).textContent = result.out;
	addMessages(part, result.err);
	byId(`${part}-output`).hidden = false;
}

// Whatever the page itself meets ends in its messages and its status line,
// in its own words.
function pageFailure(part, what, error) {
	const text = error && error.ownWords ? error.message : `the page could not ${what}`;
	if (!(error && error.ownWords))
		console.error(error);
	addMessages(part, `${text}\n`);
	setStatus(part, 'error', `${part === 'cut' ? 'Cut' : 'Put-back'} failed: ${text}`);
}

// Old results go as whole subtrees: taking a worst case's thousand nodes
// out one by one costs more than the run itself.
function emptied(id) {
	const old = byId(id);
	const fresh = old.cloneNode(false);
	old.replaceWith(fresh);
	return fresh;
}

// The results' heading as the page gives it, before a cut repeats its outcome there.
const RESULTS_HEADING = byId('cut-results-heading').textContent;

let map = null;
let cueWatch = null;

// The results section of a cut, which shows one pair's files at a time.
function clearCutView() {
	for (const url of shownUrls.cut)
		URL.revokeObjectURL(url);
	shownUrls.cut = [];
	byId('cut-results').hidden = true;
	map?.forget();
	map = null;
	cueWatch?.disconnect();
	cueWatch = null;
	byId('nav-cut-results').hidden = true;
	byId('cut-results-heading').textContent = RESULTS_HEADING;
	byId('cut-view-switch').hidden = true;
	emptied('cut-zip');
	emptied('map-picture');
	byId('files-table').replaceChild(document.createElement('tbody'), byId('files-table').tBodies[0]);
	for (const id of ['map-detail', 'map-ending', 'map-lines', 'files-found'])
		byId(id).textContent = '';
	byId('files-filter').value = '';
}

// After a put-back, the new pair's view and the old one's, between which
// the results switch, and the one shown: { before, after, shown }; null
// when a cut is shown.
let cutViews = null;

function clearResults(part) {
	for (const url of shownUrls[part])
		URL.revokeObjectURL(url);
	shownUrls[part] = [];
	for (const id of ['listing', 'messages', 'exit'])
		byId(`${part}-${id}`).textContent = '';
	byId(`${part}-output`).hidden = true;
	setStatus(part, '', '');
	byId(`${part}-results`).hidden = true;
	if (part === 'cut') {
		clearCutView();
		cutViews = null;
	} else {
		emptied('insert-images');
		emptied('insert-unused');
	}
}

// The file links are one stop for the Tab key, so that the way on from the
// table is short; the arrow keys move between the links that are shown.
function rovingLinks(body) {
	const shownLinks = () => [...body.rows].filter((row) => !row.hidden).map((row) => row.cells[0].firstChild)
		.filter((cell) => cell.tagName === 'A');
	const reset = () => {
		const links = shownLinks();
		for (const row of body.rows)
			if (row.cells[0].firstChild.tagName === 'A')
				row.cells[0].firstChild.tabIndex = -1;
		if (links.length > 0)
			links[0].tabIndex = 0;
	};
	body.onkeydown = (event) => {
		const links = shownLinks();
		const at = links.indexOf(document.activeElement);
		const next = keyedMove(event.key, at, links.length);
		if (next === undefined || at < 0)
			return;
		event.preventDefault();
		links[at].tabIndex = -1;
		links[next].tabIndex = 0;
		links[next].focus();
	};
	reset();
	return reset;
}

// Which rows a search keeps: a name, or an offset that the file holds.
function filterRows(body, files, query, resetLinks) {
	const wanted = query.trim().toLowerCase();
	const offset = /^(0x[0-9a-f]+|[0-9]+)$/.test(wanted) ? Number(wanted) : NaN;
	let shown = 0;
	files.forEach((file, index) => {
		const keep = wanted === '' || file.name.includes(wanted) ||
			(file.start <= offset && offset < file.end);
		body.rows[index].hidden = !keep;
		shown += keep ? 1 : 0;
	});
	byId('files-found').textContent = wanted === '' ? '' : `${shown} of ${plural(files.length, 'file')}`;
	resetLinks();
}

// A table wider than its box says so above it, where a phone shows it.
function watchWidth() {
	const wrap = byId('files-wrap');
	const check = () => {
		byId('files-cue').hidden = wrap.scrollWidth <= wrap.clientWidth + 1;
	};
	cueWatch = new ResizeObserver(check);
	cueWatch.observe(wrap);
	check();
}

// Only the table scrolls to a row chosen in the picture, clear of its
// sticky head: the picture under the pointer stays where it is.
function showRow(wrap, row) {
	const box = wrap.getBoundingClientRect();
	const top = box.top + wrap.querySelector('thead').getBoundingClientRect().height;
	const rowBox = row.getBoundingClientRect();
	if (rowBox.top < top)
		wrap.scrollTop -= top - rowBox.top;
	else if (rowBox.bottom > box.bottom)
		wrap.scrollTop += rowBox.bottom - box.bottom;
}

// One row a file, in table order, its name the link that saves it; the
// rows and the map choose a file together. All of them in one zip too.
function showFiles(mapped, cutFiles, slots, complete, moved = new Set()) {
	const body = byId('files-table').tBodies[0];
	const entries = {};
	const rows = mapped.files.map((file, index) => {
		const row = document.createElement('tr');
		const name = document.createElement('td');
		const bytes = cutFiles.get(file.name);
		if (bytes !== undefined) {
			name.append(linkTo('cut', file.name, () => new Blob([bytes]), file.name, { later: true }));
			entries[file.name] = bytes;
		} else {
			name.textContent = file.name;
		}
		if (moved.has(file.name)) {
			const mark = document.createElement('span');
			mark.className = 'moved-mark';
			mark.textContent = ' moved';
			name.append(mark);
			row.classList.add('moved');
		}
		row.append(name);
		// The length beside the name, where a phone shows both: an edit must keep it.
		for (const value of [String(file.length), hex(file.start), hex(file.end), file.images]) {
			const cell = document.createElement('td');
			cell.textContent = value;
			row.append(cell);
		}
		row.addEventListener('click', () => choose(index));
		row.addEventListener('focusin', () => choose(index));
		return row;
	});
	body.replaceChildren(...rows);
	const resetLinks = rovingLinks(body);
	byId('files-filter').oninput = () => filterRows(body, mapped.files, byId('files-filter').value, resetLinks);
	const count = Object.keys(entries).length;
	if (count > 0)
		byId('cut-zip').append(linkTo('cut', 'korvane-files.zip',
			() => new Blob([fflate.zipSync(entries, { level: 0 })], { type: 'application/zip' }),
			complete ? `All ${plural(count, 'file')} in one zip`
				: `The ${plural(count, 'file')} cut before the failure, in one zip`, { later: true }));
	let chosen = -1;
	const mark = (index) => {
		if (chosen >= 0)
			rows[chosen].classList.remove('selected');
		chosen = index;
		rows[index].classList.add('selected');
	};
	const choose = (index) => {
		if (index === chosen)
			return;
		mark(index);
		map.select(index);
	};
	map = drawMap(byId('map-picture'), byId('map-detail'), mapped, slots.map((slot) => slot.length),
		(index) => {
			mark(index);
			showRow(byId('files-wrap'), rows[index]);
		});
	watchWidth();
}

// What the table's rules say of a pair, asked of the programs' own core
// (korvane-facts), never read from their words: { descended, number,
// endEntry, startEntry, after, free, insertTakes, repackTakes }, the last
// two sets of the numbers that each way back takes an NN.bin for; null when
// the walk fails.
async function factsOf(names, inputs) {
	const run = await runProgram(createKorvaneFacts, names, inputs);
	if (run.status !== 0)
		return null;
	const fields = new Map(run.out.split('\n').filter(Boolean).map((line) => {
		const [name, ...values] = line.split(' ');
		return [name, values];
	}));
	const one = (name) => fields.get(name)?.[0] ?? '';
	return {
		descended: one('descended') === '1', number: one('number'), endEntry: one('end_entry'),
		startEntry: one('start_entry'), after: one('after'), free: one('free'),
		insertTakes: new Set(fields.get('insert_takes') ?? []), repackTakes: new Set(fields.get('repack_takes') ?? []),
	};
}

// How the table ends, in words.
function endingInWords(facts) {
	if (facts === null)
		return '';
	const after = `${facts.after} bytes of the space lie after the last file.`;
	return !facts.descended ? `The table runs to its last number, fe. ${after}`
		: `The table ends at number ${facts.number}: its end, ${facts.endEntry}, lies below its start, ` +
		  `${facts.startEntry}. ${after}`;
}

const inBytes = (count) => count.toLocaleString('en');
const DISK_SIZE = `a disk's image is ${inBytes(IMAGE_SLOT_SIZE)} bytes`;

// Why a cut that went through left no file, from the first image and the
// map. An image that is not a disk's size is the likeliest cause, so its
// size is told first.
function whyNoFiles(image, slot, facts) {
	if (image.size === 0)
		return 'the first image is empty, so it holds no table';
	if (image.size <= TABLE_AT)
		return `the first image is ${inBytes(image.size)} bytes, too short to hold the table at 0x2C00 (${DISK_SIZE})`;
	const size = image.size === IMAGE_SLOT_SIZE ? ''
		: `the first image is ${inBytes(image.size)} bytes, where ${DISK_SIZE}, and `;
	if (facts?.descended)
		return `${size}the table at 0x2C00 stops before any file: number ${facts.number} would end before it starts`;
	if (slot.subarray(TABLE_AT, TABLE_END).every((byte) => byte === 0))
		return `${size}the table at 0x2C00 of the first image is all zero`;
	return `${size}the table at 0x2C00 of the first image delimits no file: each offset equals the next`;
}

// The signatures that a packed image starts with: it is no disk's image
// until it is unpacked.
const PACKINGS = [['gzip', [0x1f, 0x8b]], ['xz', [0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00]],
	['zstd', [0x28, 0xb5, 0x2f, 0xfd]], ['bzip2', [0x42, 0x5a, 0x68]], ['zip', [0x50, 0x4b, 0x03, 0x04]]];

// The first packed image of the pair, in words; '' when none is.
function packedImage(pair) {
	for (const [index, slot] of pair.slots.entries()) {
		const packing = PACKINGS.find(([, magic]) => magic.every((byte, at) => slot[at] === byte));
		if (packing)
			return `${pair.files[index].name} is compressed (${packing[0]}): unpack it first, then pick the ` +
				'unpacked image';
	}
	return '';
}

const bytesOf = (count) => `${inBytes(count)} ${count === 1 ? 'byte' : 'bytes'}`;

// The images of another size than a disk's, against a disk's, in words for
// a failed cut; '' when both are a disk's size.
function sizesAgainstADisk(pair) {
	const odd = pair.files.filter((file, index) => file.size !== IMAGE_SLOT_SIZE && (index === 0 || !pair.same));
	if (odd.length === 0)
		return '';
	const sizes = odd.map((file) => `${file.name} is ${bytesOf(file.size)}`).join(' and ');
	return `${sizes}, where ${DISK_SIZE}: check that you picked the two disks' images, in order`;
}

// A few names in words: all of up to three, else the first two and how many more.
function someNames(names) {
	if (names.length > 3)
		return `${names.slice(0, 2).join(', ')} and ${names.length - 2} more`;
	return names.length < 2 ? names.join('') : `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}`;
}

// The files that lie wholly or partly in the zero padding behind a short
// image, which is on no disk, in words; '' when none does.
function paddingOfShortImage(pair, mapped) {
	for (const [index, slot] of pair.slots.entries()) {
		const from = index * IMAGE_SLOT_SIZE + slot.length;
		const to = (index + 1) * IMAGE_SLOT_SIZE;
		const padded = mapped.files.filter((file) => from < to && file.start < to && file.end > from)
			.map((file) => file.name);
		if (padded.length === 0)
			continue;
		const image = pair.files[index];
		const size = image.size === 0 ? 'is empty' : `is ${bytesOf(image.size)}, where ${DISK_SIZE}`;
		return `${image.name} ${size}: ${someNames(padded)} ${padded.length === 1 ? 'lies' : 'lie'} wholly or ` +
			`partly in its zero padding, so ${padded.length === 1 ? 'it holds' : 'they hold'} zeros there. Check that ` +
			`it is the ${index === 0 ? 'first' : 'second'} disk's image`;
	}
	return '';
}

// korvane-map on the pair in the order of the names, run quickly and shown
// nowhere: { files, ending, status }. The files are those listed before the
// walk stopped, whether or not it went through.
async function quickMap(names, inputs) {
	const run = await runProgram(createKorvaneMap, names, inputs);
	return { ...parseMap(run.out), status: run.status };
}

// How many files the pair the other way round would give, when it is a
// pair of two files and its map goes through.
async function filesOfSwappedPair(pair) {
	if (pair.same)
		return 0;
	const swapped = await quickMap([pair.names[1], pair.names[0]], pair.inputs);
	return swapped.status === 0 ? swapped.files.length : 0;
}

const orderHint = (files) => `. The images may be in the wrong order: the other way round, ` +
	`the table delimits ${plural(files, 'file')}; swap them and cut again`;

// Lets the browser paint what is shown before more work: a callback of the
// next frame runs before its paint, a timer set there after it. A hidden
// page paints no frame and goes on after a moment.
const afterPaint = () => new Promise((resolve) => {
	const fallback = setTimeout(resolve, 50);
	requestAnimationFrame(() => setTimeout(() => {
		clearTimeout(fallback);
		resolve();
	}, 0));
});

let lastCut = null;

async function cut() {
	const pair = await pairOf(byId('cut-first').files[0], byId('cut-second').files[0]);
	const result = await runProgram(createKorvane, pair.names, pair.inputs);
	showOutput('cut', 'korvane', result);
	const written = result.out.split('\n').filter((name) => result.files.has(name) && !pair.names.includes(name));
	const files = plural(written.length, 'file');
	// A packed image or one of another size than a disk's is the likeliest
	// cause of a failure, and is told first.
	const cause = packedImage(pair) || sizesAgainstADisk(pair);
	const failed = `Cut failed: ${firstLine(result.err) || 'no message'}` + (written.length > 0 ? `, after ${files}` : '') +
		(cause ? `; ${cause}` : '');
	// The results' heading repeats the outcome, for when it is all in view.
	let heading = '';
	const shortcut = result.status === 0 && written.length > 0 && !pair.same;
	lastCut = shortcut ? pair.files : null;
	byId('insert-same').disabled = !shortcut;
	if (shortcut) {
		heading = `${files} cut: save them below`;
		setStatus('cut', 'done', `${files} cut.`);
	} else if (result.status === 0 && written.length > 0) {
		// One file as both images: the second slot holds the first image
		// again, which no two-disk set does.
		heading = `${files} cut from one image picked as both`;
		setStatus('cut', 'notice', `${files} cut, but ${pair.names[0]} was picked as both images: a file that ` +
			'reaches into the second image holds bytes of the first one there. Pick the second disk\'s image ' +
			'and cut again.');
	} else {
		heading = written.length > 0 ? `${files} cut before the failure` : '';
		setStatus('cut', result.status === 0 ? 'notice' : 'error',
			result.status === 0 ? 'No files: looking into why…' : `${failed}.`);
	}

	// The table and the picture come from korvane-map on the same pair, a
	// run of its own that follows the status once it is painted; the button
	// waits for it too.
	await afterPaint();
	const mappedRun = await runProgram(createKorvaneMap, pair.names, pair.inputs);
	const mapped = parseMap(mappedRun.out);
	byId('map-lines').textContent = mappedRun.out + mappedRun.err;
	if (result.status !== 0 || written.length === 0) {
		const other = await filesOfSwappedPair(pair);
		const hint = other > 0 ? orderHint(other) : '';
		if (result.status === 0)
			setStatus('cut', 'notice', `No files: ${packedImage(pair) ||
				whyNoFiles(pair.files[0], pair.slots[0], await factsOf(pair.names, pair.inputs))}${hint}.`);
		else if (hint)
			setStatus('cut', 'error', `${failed}${hint}.`);
	}
	// A cut that went through may still have cut zeros or packed bytes:
	// an image that is packed, or too short for the files that lie in it.
	const caveat = shortcut ? packedImage(pair) || paddingOfShortImage(pair, mapped) : '';
	if (caveat)
		setStatus('cut', 'notice', `${files} cut, but ${caveat}.`);
	if (mapped.files.length === 0)
		return false;
	await showCut(cutView(result, mappedRun, pair, heading));
	return shortcut;
}

// What the results show of a pair, from the runs of korvane and korvane-map
// on it: its files, where they lie, how the walk ended, and which moved.
function cutView(result, mappedRun, pair, heading, moved = new Set()) {
	const mapped = parseMap(mappedRun.out);
	const written = result.out.split('\n').filter((name) => result.files.has(name) && !pair.names.includes(name));
	let ending = null;
	return {
		mapped, heading, moved, slots: pair.slots, complete: result.status === 0,
		files: new Map(written.map((name) => [name, result.files.get(name)])),
		lines: mappedRun.out + mappedRun.err,
		// How the walk ended is the programs' business: it goes with their
		// lines, and is asked of them once, when the table is first shown.
		ending: () => {
			ending ??= mappedRun.status !== 0 ? Promise.resolve(`The map stops at the failure: ${firstLine(mappedRun.err)}.`)
				: factsOf(pair.names, pair.inputs).then((facts) =>
					`${plural(mapped.files.length, 'file')} in the table. ${endingInWords(facts)}`);
			return ending;
		},
	};
}

// The same on a pair that the page holds, such as the new images, whose
// map has been run already.
async function cutViewOf(pair, mappedRun, heading, moved) {
	const result = await runProgram(createKorvane, pair.names, pair.inputs);
	return cutView(result, mappedRun, pair, heading, moved);
}

async function showCut(view) {
	clearCutView();
	byId('cut-results').hidden = false;
	byId('nav-cut-results').hidden = false;
	if (view.heading)
		byId('cut-results-heading').textContent = view.heading;
	byId('map-lines').textContent = view.lines;
	showFiles(view.mapped, view.files, view.slots, view.complete, view.moved);
	if (cutViews !== null) {
		cutViews.shown = view;
		byId('cut-view-other').textContent = view === cutViews.after ? 'Show the files of the images before the put-back'
			: 'Show the new images\' files';
		byId('cut-view-switch').hidden = false;
	}
	await afterPaint();
	byId('map-ending').textContent = await view.ending();
	await giveAddresses(byId('cut-results'));
}

// The name an edit had before a browser or a system renamed it ("03 (1).bin",
// "03.BIN", "03-edited.bin"), as a remedy: its first two characters, when
// they are a number's.
function renamedAs(name) {
	const number = /^([0-9a-f]{2})(?![0-9a-f])[^/]*\.bin$/i.exec(name);
	return number ? `: rename it to ${number[1].toLowerCase()}.bin` : '';
}

// Why an edited file given to the page can't be put back, or nothing.
// `fills`: korvane-repack takes it as the new file of an empty number
// within the walk.
function unusedBecause(edit, takes, taken) {
	if (/\.zip$/i.test(edit.name))
		return `${edit.name}: a zip is not an edit; unpack it first`;
	if (!EDIT_NAME.test(edit.name))
		return `${edit.name} is not named like NN.bin${renamedAs(edit.name)}`;
	if (taken.some((input) => input.name === edit.name))
		return `${edit.name}: another file of that name is put back`;
	if (takes !== null && !takes.has(edit.name.slice(0, 2)))
		return `${edit.name}: the table delimits no file of that number`;
	return null;
}

function listed(id, lines) {
	byId(id).hidden = lines.length === 0;
	byId(id).replaceChildren(...lines.map((line) => {
		const item = document.createElement('li');
		item.textContent = line;
		return item;
	}));
}

// The files whose start the new map puts elsewhere than the old one.
function movedFiles(before, after) {
	const starts = new Map(before.files.map((file) => [file.name, file.start]));
	return after.files.filter((file) => starts.has(file.name) && starts.get(file.name) !== file.start)
		.map((file) => file.name);
}

// The moved files, named when they are few, else counted with the first and
// the last: a long list would push the status off a phone's screen, and a
// screen reader reads it out whole. What went back is listed in full under
// what the program printed.
function movedInWords(moved, before) {
	if (moved.length <= 3)
		return `The files behind moved: ${moved.join(', ')}`;
	const order = before.files.map((file) => file.name);
	const first = order.indexOf(moved[0]);
	const run = moved.every((name, at) => order[first + at] === name);
	return run ? `${moved.length} files behind moved: ${moved[0]} to ${moved[moved.length - 1]}`
		: `${moved.length} files behind moved: ${someNames(moved)}`;
}

// What the page can tell of the edits before korvane-insert runs, every one
// at once, where the program stops at the first: an edit whose length is not
// its place's, and one that would change the offset table, with the bytes
// of it that hold the table.
function editProblems(editInputs, places, slot) {
	const table = new Uint8Array(TABLE_END - TABLE_AT);
	table.set(slot.subarray(TABLE_AT, TABLE_END));
	const sizes = [];
	const changes = [];
	for (const edit of editInputs) {
		const place = places.get(edit.name);
		if (place === undefined)
			continue;
		if (edit.bytes === undefined) {
			sizes.push(`${edit.name} is ${inBytes(edit.size)} bytes, its place ${inBytes(place.length)}`);
			continue;
		}
		const from = Math.max(place.start, TABLE_AT);
		const to = Math.min(place.end, TABLE_END);
		if (from < to && !sameBytes(edit.bytes.subarray(from - place.start, to - place.start),
			table.subarray(from - TABLE_AT, to - TABLE_AT)))
			changes.push(`${edit.name} would change the offset table: its bytes ${from - place.start} to ` +
				`${to - place.start - 1} hold the table (${hex(from)} to ${hex(to - 1)} of the space) and must stay ` +
				'as they are');
	}
	const problems = sizes.length > 0 ? [`an edit must keep the length of its place: ${sizes.join('; ')}`] : [];
	return { text: [...problems, ...changes].join('; '), sizes: sizes.length > 0 };
}

async function insert() {
	const edits = [...byId('insert-edits').files];
	const pair = await pairOf(byId('insert-first').files[0], byId('insert-second').files[0]);
	// Files of another size go back only when the user lets them move the
	// files behind them: then korvane-repack takes the way back.
	const resize = byId('insert-resize').checked;
	const [program, factory] = resize ? ['korvane-repack', createKorvaneRepack] : ['korvane-insert', createKorvaneInsert];
	// Where each number's file lies, from korvane-map on the same pair: an
	// edit is judged by its size before any of it is read. A file of the
	// wrong size (or, for korvane-repack, one larger than the space) is
	// handed over as its size alone, which the program refuses unread in
	// its own words.
	const mapped = await runProgram(createKorvaneMap, pair.names, pair.inputs);
	const before = parseMap(mapped.out);
	const places = new Map(before.files.map((file) => [file.name, file]));
	// Which numbers the program takes an NN.bin for, by its own rules.
	const facts = await factsOf(pair.names, pair.inputs);
	const takes = facts === null ? null : resize ? facts.repackTakes : facts.insertTakes;
	const notes = [];
	const editInputs = [];
	for (const edit of edits) {
		const length = places.get(edit.name)?.length;
		// An empty number that korvane-repack fills from its NN.bin.
		const fills = takes !== null && length === undefined && EDIT_NAME.test(edit.name) &&
			takes.has(edit.name.slice(0, 2)) && edit.size <= IMAGE_SPACE_SIZE;
		const unused = unusedBecause(edit, takes, editInputs);
		if (unused !== null)
			notes.push(unused);
		else if (fills)
			editInputs.push({ name: edit.name, bytes: await editOf(edit) });
		else if (length === undefined || (resize ? edit.size > IMAGE_SPACE_SIZE : edit.size !== length))
			editInputs.push({ name: edit.name, size: edit.size });
		else
			editInputs.push({ name: edit.name, bytes: await editOf(edit) });
	}
	const result = await runProgram(factory, pair.names, [...editInputs, ...pair.inputs]);
	showOutput('insert', program, result);
	listed('insert-unused', notes);
	// The reasons are in the list below the status, once.
	const unusedText = notes.length > 0 ? ` ${plural(notes.length, 'edited file')} not used, named below.` : '';
	if (result.status !== 0) {
		const first = firstLine(result.err) || 'no message';
		const found = resize ? { text: '' } : editProblems(editInputs, places, pair.slots[0]);
		// The page's account names every bad edit, where the program stops at
		// the first; its own words are under what it printed.
		const why = found.text === '' ? first : found.text;
		const remedy = found.sizes ? ' To move the files behind them instead, choose "Let the files change size".' : '';
		setStatus('insert', 'error', `Put-back failed: ${why}.${remedy} Nothing to save.${unusedText}`);
		return false;
	}

	const images = [];
	pair.names.forEach((name, slot) => {
		if (slot === 1 && pair.inputs.length === 1)
			return;
		const after = result.files.get(name);
		// A longer image's tail goes from the picked file into the saved
		// one by reference, without being read.
		const parts = [after];
		if (pair.files[slot].size > IMAGE_SLOT_SIZE)
			parts.push(pair.files[slot].slice(IMAGE_SLOT_SIZE));
		images.push({ name, after, parts, changed: !sameBytes(after, pair.slots[slot]),
			long: pair.files[slot].size > IMAGE_SLOT_SIZE, size: pair.files[slot].size });
	});
	const changed = images.filter((image) => image.changed).length;
	if (changed === 0) {
		const why = edits.length === 0 ? 'no edited file was given'
			: editInputs.length === 0 ? 'none of the edited files could be used'
				: 'the edited files hold the bytes that the images have already';
		setStatus('insert', 'notice', `Nothing put back: ${why}.${unusedText}`);
		return false;
	}
	const items = images.map((image) => {
		const item = document.createElement('li');
		item.append(linkTo('insert', image.name, () => new Blob(image.parts, { type: 'application/octet-stream' })),
			image.changed ? ' (with the edits)' : ' (as it was)');
		return item;
	});
	if (images.every((image) => !image.long) && images.reduce((all, image) => all + image.size, 0) <= ZIP_LIMIT) {
		const entries = Object.fromEntries(images.map((image) => [image.name, image.after]));
		const item = document.createElement('li');
		item.append(linkTo('insert', 'korvane-images.zip', () => new Blob([fflate.zipSync(entries, { level: 0 })],
			{ type: 'application/zip' }), 'Both images in one zip'));
		items.push(item);
	}
	byId('insert-images').replaceChildren(...items);
	const afterPair = { names: pair.names, slots: images.map((image) => image.after),
		inputs: images.map((image) => ({ name: image.name, bytes: image.after })) };
	const mappedAfter = await runProgram(createKorvaneMap, pair.names, afterPair.inputs);
	const moved = movedFiles(before, parseMap(mappedAfter.out));
	const movedText = !resize ? '' : moved.length > 0 ? ` ${movedInWords(moved, before)}.` : ' No file moved.';
	setStatus('insert', 'done', `${plural(changed, 'image')} ready to save.${movedText}${unusedText}`);
	byId('insert-results').hidden = false;
	// The results show the new pair as a cut of it would, the moved files
	// marked; a button goes back to the old pair's. One image picked as
	// both has no pair of two to show.
	if (!pair.same) {
		cutViews = {};
		cutViews.before = await cutViewOf(pair, mapped, 'The files of the images before the put-back');
		cutViews.after = await cutViewOf(afterPair, mappedAfter, moved.length > 0
			? `The new images' files: ${plural(moved.length, 'file')} moved, marked` : 'The new images\' files', new Set(moved));
		await showCut(cutViews.after);
	}
	return true;
}

// One run at a time: while one is under way the button says so and takes
// no click, but keeps its focus; after it, focus goes to the results, or to
// the status line when there are none.
// What a run needs that is not picked yet, in words; null when all is there.
function notPicked(part) {
	const [first, second] = ['first', 'second'].map((which) => byId(`${part}-${which}`).files.length > 0);
	if (first && second)
		return null;
	const action = part === 'cut' ? 'cut the files' : 'put the files back';
	return !first && !second ? `Pick the two disk images first, the first one and the second one, to ${action}.`
		: `Pick the ${first ? 'second' : 'first'} disk image too, to ${action}.`;
}

function runOnSubmit(part, work, busyText, what) {
	const button = byId(`${part}-run`);
	byId(`${part}-form`).addEventListener('submit', async (event) => {
		event.preventDefault();
		if (button.getAttribute('aria-disabled') === 'true')
			return;
		const missing = notPicked(part);
		if (missing !== null) {
			clearResults(part);
			setStatus(part, 'error', missing);
			byId(`${part}-status`).focus({ preventScroll: true });
			return;
		}
		button.setAttribute('aria-disabled', 'true');
		clearResults(part);
		setStatus(part, 'busy', busyText);
		let succeeded = false;
		try {
			succeeded = await work();
		} catch (error) {
			pageFailure(part, what, error);
		} finally {
			button.removeAttribute('aria-disabled');
			const target = succeeded ? byId(`${part}-results-heading`) : byId(`${part}-status`);
			// The cut's results lie below both forms: their heading, which repeats
			// the outcome, goes to the top, with the first files under it.
			target.focus({ preventScroll: true });
			target.scrollIntoView({ block: succeeded && part === 'cut' ? 'start' : 'nearest' });
		}
	});
}

function setFiles(input, files) {
	const transfer = new DataTransfer();
	for (const file of files)
		transfer.items.add(file);
	input.files = transfer.files;
	input.dispatchEvent(new Event('change', { bubbles: true }));
}

// The two images change places.
function swapImages(part) {
	const first = byId(`${part}-first`);
	const second = byId(`${part}-second`);
	const was = [first.files[0], second.files[0]];
	setFiles(first, was[1] ? [was[1]] : []);
	setFiles(second, was[0] ? [was[0]] : []);
}

// Two images dropped together go in by their content: the one whose table
// delimits files is the first. When both or neither do, the drop order
// holds, and the page says so.
async function orderedByContent(images) {
	let counts = [0, 0];
	try {
		const pair = await pairOf(images[0], images[1]);
		const swapped = [pair.names[1], pair.names[0]];
		counts = [(await quickMap(pair.names, pair.inputs)).files.length,
			(await quickMap(swapped, pair.inputs)).files.length];
	} catch {
		// An image that can't be read delimits nothing here; the run that
		// needs it says why.
	}
	if ((counts[0] > 0) !== (counts[1] > 0))
		return { images: counts[0] > 0 ? images : [images[1], images[0]], note: '' };
	return { images, note: `${images[0].name} and ${images[1].name} are taken in the order dropped: ` +
		`${counts[0] > 0 ? 'both tables delimit' : 'neither table delimits'} files, so their content can't tell` };
}

// A drop anywhere on a part's panel fills the image inputs, from the first
// empty one; on the insert panel, files named like NN.bin go to the edited
// files instead. Every file not taken is named with the reason.
function acceptDrops(part) {
	const zone = byId(`${part}-panel`);
	const inputs = [byId(`${part}-first`), byId(`${part}-second`)];
	zone.addEventListener('dragover', (event) => {
		event.preventDefault();
		zone.classList.add('over');
	});
	zone.addEventListener('dragleave', (event) => {
		if (!zone.contains(event.relatedTarget))
			zone.classList.remove('over');
	});
	zone.addEventListener('drop', async (event) => {
		event.preventDefault();
		zone.classList.remove('over');
		const notes = [];
		const dropped = [];
		for (const item of event.dataTransfer.items) {
			const file = item.getAsFile();
			if (file === null)
				continue;
			if (item.webkitGetAsEntry?.()?.isDirectory) {
				folders.add(file);
				notes.push(`${file.name} is a folder`);
			} else {
				dropped.push(file);
			}
		}
		const edits = part === 'insert' ? dropped.filter((file) => /^[0-9a-f]{2}\b.*\.bin$/i.test(file.name)) : [];
		let images = dropped.filter((file) => !edits.includes(file));
		if (edits.length > 0)
			setFiles(byId('insert-edits'), edits);
		let ordered = '';
		if (images.length === 2) {
			const decided = await orderedByContent(images);
			images = decided.images;
			ordered = decided.note;
		}
		const targets = images.length >= 2 ? inputs : inputs.filter((input) => input.files.length === 0);
		targets.slice(0, images.length).forEach((input, at) => setFiles(input, [images[at]]));
		for (const file of images.slice(targets.length))
			notes.push(`${file.name}: not taken, ${targets.length === 0 ? 'both images are chosen already'
				: 'only two images are taken'}`);
		if (notes.length > 0) {
			addMessages(part, `${notes.join('\n')}\n`);
			setStatus(part, 'error', `${plural(notes.length, 'dropped file')} not taken: ${notes.join('; ')}`);
		} else if (ordered) {
			setStatus(part, 'notice', `${ordered}.`);
		}
		zone.dataset.drops = String(Number(zone.dataset.drops || 0) + 1);
	});
}

for (const part of ['cut', 'insert'])
	for (const id of ['first', 'second', ...(part === 'insert' ? ['edits'] : [])])
		byId(`${part}-${id}`).addEventListener('change', (event) => {
			for (const file of event.target.files)
				if (id !== 'edits')
					slotOf(file);
				else if (file.size <= IMAGE_SPACE_SIZE)
					editOf(file);
			// The way back's shortcut serves the cut that is shown, and no other.
			if (part === 'cut') {
				lastCut = null;
				byId('insert-same').disabled = true;
			}
			if (byId(`${part}-run`).getAttribute('aria-disabled') !== 'true')
				clearResults(part);
		});

// The images of the last cut that gave files, for the way back.
byId('insert-same').addEventListener('click', () => {
	if (lastCut === null)
		return;
	setFiles(byId('insert-first'), [lastCut[0]]);
	setFiles(byId('insert-second'), [lastCut[1]]);
	setStatus('insert', 'done', `Images taken from the cut: ${lastCut[0].name} and ${lastCut[1].name}.`);
});

function forgetSample() {
	for (const url of shownUrls.sample)
		URL.revokeObjectURL(url);
	shownUrls.sample = [];
	emptied('sample-images').hidden = true;
}

// The sample pair, made here by the code of make_sample_images and cut at
// once; its images can be saved, so that the way back can be tried too.
byId('cut-sample').addEventListener('click', async () => {
	if (byId('cut-run').getAttribute('aria-disabled') === 'true')
		return;
	const names = ['first.img', 'second.img'];
	const made = await runProgram(createSampleImages, names, []);
	if (made.status !== 0) {
		setStatus('cut', 'error', `The sample pair could not be made: ${firstLine(made.err) || 'no message'}.`);
		return;
	}
	const images = names.map((name) => new File([made.files.get(name)], name));
	setFiles(byId('cut-first'), [images[0]]);
	setFiles(byId('cut-second'), [images[1]]);
	forgetSample();
	const shown = byId('sample-images');
	shown.append('The sample\'s images, to edit and put back: ', linkTo('sample', names[0], () => images[0]), ' and ',
		linkTo('sample', names[1], () => images[1]), '.');
	shown.hidden = false;
	byId('cut-form').requestSubmit();
});

byId('cut-view-other').addEventListener('click', async () => {
	if (cutViews === null)
		return;
	await showCut(cutViews.shown === cutViews.after ? cutViews.before : cutViews.after);
	byId('cut-results-heading').focus();
});

// Everything back as the page opened, every object URL revoked.
byId('clear').addEventListener('click', () => {
	for (const part of ['cut', 'insert']) {
		if (byId(`${part}-run`).getAttribute('aria-disabled') === 'true')
			return;
		byId(`${part}-form`).reset();
		clearResults(part);
	}
	forgetSample();
	lastCut = null;
	byId('insert-same').disabled = true;
});

for (const part of ['cut', 'insert'])
	byId(`${part}-swap`).addEventListener('click', () => swapImages(part));
// A reload keeps no cut: nothing to take the images from.
byId('insert-same').disabled = true;
runOnSubmit('cut', cut, 'Cutting the files…', 'cut the files');
runOnSubmit('insert', insert, 'Putting the files back…', 'put the files back');
acceptDrops('cut');
acceptDrops('insert');
