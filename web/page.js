// The page's front end: hands the chosen files to a fresh instance of the
// compiled program, and shows what it printed and the files it left.
'use strict';

// The programs read no more than one slot of each image, and the page
// holds no more than that in memory: what lies beyond is kept by reference.
const IMAGE_SLOT_SIZE = 0x268000;
const EDIT_NAME = /^[0-9a-f]{2}\.bin$/;
// No file of the table is longer than both slots: a larger edit can't be
// the right size, and is never read.
const SPACE_SIZE = 2 * IMAGE_SLOT_SIZE;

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
	return { files: [first, second], slots, names, inputs };
}

// Object URLs of the links each part shows; revoked when the links go.
const shownUrls = { cut: [], insert: [] };

function linkTo(part, name, blob) {
	const link = document.createElement('a');
	link.href = URL.createObjectURL(blob);
	shownUrls[part].push(link.href);
	link.download = name;
	link.textContent = name;
	return link;
}

// A link whose object URL is made when it is first about to be used: a
// worst-case cut shows 255 of them, and each URL costs the browser work.
// One listener on the table serves all of its links.
const blobMakers = new WeakMap();

function lazyLinkTo(name, makeBlob) {
	const link = document.createElement('a');
	link.href = '#files-table';
	link.download = name;
	link.textContent = name;
	blobMakers.set(link, makeBlob);
	return link;
}

function prepareLink(link) {
	const makeBlob = blobMakers.get(link);
	if (makeBlob === undefined || link.href.startsWith('blob:'))
		return;
	try {
		link.href = URL.createObjectURL(makeBlob());
		shownUrls.cut.push(link.href);
	} catch (error) {
		pageFailure('cut', `offer ${link.download}`, error);
	}
}

for (const event of ['pointerover', 'focusin', 'pointerdown', 'contextmenu', 'click'])
	byId('files-table').addEventListener(event, (happened) => {
		const link = happened.target.closest && happened.target.closest('a');
		if (link)
			prepareLink(link);
	}, true);

// The zip is made when its link is clicked, from the files as cut.
function zipLink(entries) {
	const link = document.createElement('a');
	link.href = '#files-table';
	link.download = 'korvane-files.zip';
	link.textContent = `All ${plural(Object.keys(entries).length, 'file')} in one zip`;
	link.addEventListener('click', () => {
		if (link.href.startsWith('blob:')) {
			URL.revokeObjectURL(link.href);
			shownUrls.cut = shownUrls.cut.filter((url) => url !== link.href);
		}
		try {
			link.href = URL.createObjectURL(new Blob([fflate.zipSync(entries, { level: 0 })],
				{ type: 'application/zip' }));
			shownUrls.cut.push(link.href);
		} catch (error) {
			pageFailure('cut', 'make the zip', error);
		}
	});
	return link;
}

// The status line of a part: under way, done, or an error, which says so in
// words and with a mark, not by colour alone.
function setStatus(part, state, text) {
	const status = byId(`${part}-status`);
	status.className = `status ${state}`;
	status.dataset.state = state;
	if (state === 'error' || state === 'done') {
		const mark = document.createElement('span');
		mark.className = 'mark';
		mark.setAttribute('aria-hidden', 'true');
		mark.textContent = state === 'error' ? '\u2716 ' : '\u2714 ';
		status.replaceChildren(mark, state === 'error' ? `Error: ${text}` : text);
	} else {
		status.textContent = text;
	}
}

function addMessages(part, text) {
	if (!text)
		return;
	const messages = byId(`${part}-messages`);
	messages.textContent += `${messages.textContent && !messages.textContent.endsWith('\n') ? '\n' : ''}${text}`;
	byId(`${part}-messages-box`).hidden = false;
}

// The program's first message leads its status line when it failed.
function ranStatus(part, result, done) {
	if (result.status === 0)
		setStatus(part, 'done', `Exit status 0; ${done}.`);
	else
		setStatus(part, 'error', `exit status ${result.status}: ${firstLine(result.err) || 'no message'}; ${done}.`);
}

// Whatever the page itself meets ends in its messages and its status line,
// in its own words.
function pageFailure(part, what, error) {
	const text = error && error.ownWords ? error.message : `the page could not ${what}`;
	if (!(error && error.ownWords))
		console.error(error);
	addMessages(part, `${text}\n`);
	setStatus(part, 'error', text);
}

// Old results go as whole subtrees: taking a worst case's thousand nodes
// out one by one costs more than the run itself.
function emptied(id) {
	const old = byId(id);
	const fresh = old.cloneNode(false);
	old.replaceWith(fresh);
	return fresh;
}

let map = null;

function clearResults(part) {
	for (const url of shownUrls[part])
		URL.revokeObjectURL(url);
	shownUrls[part] = [];
	for (const id of ['listing', 'messages'])
		byId(`${part}-${id}`).textContent = '';
	byId(`${part}-messages-box`).hidden = true;
	setStatus(part, '', '');
	byId(`${part}-results`).hidden = true;
	if (part === 'cut') {
		map?.forget();
		map = null;
		emptied('cut-zip');
		emptied('map-picture');
		byId('files-table').replaceChild(document.createElement('tbody'), byId('files-table').tBodies[0]);
		for (const id of ['map-detail', 'map-ending', 'map-lines', 'files-found'])
			byId(id).textContent = '';
		byId('files-filter').value = '';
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

// One row a file, in table order, its name the link that saves it; the
// rows and the map choose a file together.
function showFiles(mapped, cutFiles, slots) {
	// No file, no picture of none: the line under it says why.
	const any = mapped.files.length > 0;
	for (const id of ['files-wrap', 'files-help'])
		byId(id).hidden = !any;
	byId('files-filter').parentNode.parentNode.hidden = !any;
	if (!any)
		return;
	const body = byId('files-table').tBodies[0];
	const entries = {};
	const rows = mapped.files.map((file, index) => {
		const row = document.createElement('tr');
		const name = document.createElement('td');
		const bytes = cutFiles.get(file.name);
		if (bytes !== undefined) {
			name.append(lazyLinkTo(file.name, () => new Blob([bytes])));
			entries[file.name] = bytes;
		} else {
			name.textContent = file.name;
		}
		row.append(name);
		for (const value of [hex(file.start), hex(file.end), String(file.length), file.images]) {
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
	if (Object.keys(entries).length > 0)
		byId('cut-zip').append(zipLink(entries));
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
			rows[index].scrollIntoView({ block: 'nearest' });
		});
}

let lastCut = null;

async function cut() {
	const pair = await pairOf(byId('cut-first').files[0], byId('cut-second').files[0]);
	const result = await runProgram(createKorvane, pair.names, pair.inputs);
	lastCut = pair.files;
	byId('insert-same').disabled = false;
	byId('cut-listing').textContent = result.out;
	addMessages('cut', result.err);
	const written = result.out.split('\n').filter((name) => result.files.has(name) && !pair.names.includes(name));
	ranStatus('cut', result, `${plural(written.length, 'file')} cut in ${result.milliseconds.toFixed(1)} ms`);

	// The table and the picture come from korvane-map on the same pair, a
	// run of its own that follows the status; the button waits for it too.
	byId('map-ending').textContent = 'Mapping the files…';
	byId('cut-results').hidden = false;
	await new Promise((resolve) => setTimeout(resolve, 0));
	const mappedRun = await runProgram(createKorvaneMap, pair.names, pair.inputs);
	const mapped = parseMap(mappedRun.out);
	byId('map-lines').textContent = mappedRun.out + mappedRun.err;
	showFiles(mapped, new Map(written.map((name) => [name, result.files.get(name)])), pair.slots);
	byId('map-ending').textContent = mappedRun.status === 0
		? `korvane-map: exit status 0; ${plural(mapped.files.length, 'file')} mapped in ` +
		  `${mappedRun.milliseconds.toFixed(1)} ms; ${mapped.ending}.`
		: `korvane-map: exit status ${mappedRun.status}: ${firstLine(mappedRun.err)}.`;
	return result.status === 0;
}

async function insert() {
	const edits = [...byId('insert-edits').files];
	const pair = await pairOf(byId('insert-first').files[0], byId('insert-second').files[0]);
	// Where each number's file lies, from korvane-map on the same pair: an
	// edit is judged by its size before any of it is read. A file of the
	// wrong size is handed to korvane-insert as its size alone, which it
	// refuses unread in its own words.
	const mapped = await runProgram(createKorvaneMap, pair.names, pair.inputs);
	const places = new Map(parseMap(mapped.out).files.map((file) => [file.name, file.length]));
	const notes = [];
	const editInputs = [];
	for (const edit of edits) {
		const length = places.get(edit.name);
		if (!EDIT_NAME.test(edit.name))
			notes.push(`${edit.name}: not a name of the form NN.bin`);
		else if (editInputs.some((input) => input.name === edit.name))
			notes.push(`${edit.name}: another file of that name is put back`);
		else if (length === undefined && mapped.status === 0)
			notes.push(`${edit.name}: a number that the table does not delimit`);
		else if (length === undefined || edit.size !== length)
			editInputs.push({ name: edit.name, size: edit.size });
		else
			editInputs.push({ name: edit.name, bytes: await editOf(edit) });
	}
	const result = await runProgram(createKorvaneInsert, pair.names, [...editInputs, ...pair.inputs]);
	byId('insert-listing').textContent = result.out;
	addMessages('insert', result.err);

	let replaced = 0;
	const items = [];
	pair.names.forEach((name, slot) => {
		if (slot === 1 && pair.inputs.length === 1)
			return;
		const after = result.files.get(name);
		const changed = !sameBytes(after, pair.slots[slot]);
		replaced += changed ? 1 : 0;
		// A longer image's tail goes from the picked file into the saved
		// one by reference, without being read.
		const parts = [after];
		if (pair.files[slot].size > IMAGE_SLOT_SIZE)
			parts.push(pair.files[slot].slice(IMAGE_SLOT_SIZE));
		const item = document.createElement('li');
		item.append(linkTo('insert', name, new Blob(parts, { type: 'application/octet-stream' })),
			changed ? ' (replaced)' : ' (unchanged)');
		items.push(item);
	});
	byId('insert-images').replaceChildren(...items);
	byId('insert-unused').replaceChildren(...notes.map((note) => {
		const item = document.createElement('li');
		item.textContent = note;
		return item;
	}));
	byId('insert-unused-heading').hidden = notes.length === 0;
	ranStatus('insert', result, `${plural(replaced, 'image')} replaced in ${result.milliseconds.toFixed(1)} ms` +
		(notes.length > 0 ? `; ${plural(notes.length, 'edited file')} not used` : ''));
	byId('insert-results').hidden = false;
	return result.status === 0;
}

// One run at a time: while one is under way the button says so and takes
// no click, but keeps its focus; after it, focus goes to the results, or to
// the status line of a failure.
function runOnSubmit(part, work, busyText, what) {
	const button = byId(`${part}-run`);
	byId(`${part}-form`).addEventListener('submit', async (event) => {
		event.preventDefault();
		if (button.getAttribute('aria-disabled') === 'true')
			return;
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
			(succeeded ? byId(`${part}-results-heading`) : byId(`${part}-status`)).focus();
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

// A drop fills the image inputs in order, from the first empty one; on the
// insert zone, files named like NN.bin go to the edited files instead.
// Every file not taken is named with the reason.
function acceptDrops(part) {
	const zone = byId(`${part}-drop`);
	const inputs = [byId(`${part}-first`), byId(`${part}-second`)];
	zone.addEventListener('dragover', (event) => {
		event.preventDefault();
		zone.classList.add('over');
	});
	zone.addEventListener('dragleave', () => zone.classList.remove('over'));
	zone.addEventListener('drop', (event) => {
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
		const images = dropped.filter((file) => !edits.includes(file));
		if (edits.length > 0)
			setFiles(byId('insert-edits'), edits);
		const targets = images.length >= 2 ? inputs : inputs.filter((input) => input.files.length === 0);
		targets.slice(0, images.length).forEach((input, at) => setFiles(input, [images[at]]));
		for (const file of images.slice(targets.length))
			notes.push(`${file.name}: not taken, ${targets.length === 0 ? 'both images are chosen already'
				: 'only two images are taken'}`);
		if (notes.length > 0) {
			addMessages(part, `${notes.join('\n')}\n`);
			setStatus(part, 'error', `${plural(notes.length, 'dropped file')} not taken: ${notes.join('; ')}`);
		}
	});
}

for (const part of ['cut', 'insert'])
	for (const id of ['first', 'second', ...(part === 'insert' ? ['edits'] : [])])
		byId(`${part}-${id}`).addEventListener('change', (event) => {
			for (const file of event.target.files)
				if (id !== 'edits')
					slotOf(file);
				else if (file.size <= SPACE_SIZE)
					editOf(file);
			if (byId(`${part}-run`).getAttribute('aria-disabled') !== 'true')
				clearResults(part);
		});

// The images of the last cut, for the way back.
byId('insert-same').addEventListener('click', () => {
	if (lastCut === null)
		return;
	setFiles(byId('insert-first'), [lastCut[0]]);
	setFiles(byId('insert-second'), [lastCut[1]]);
	setStatus('insert', 'done', `Images taken from the cut: ${lastCut[0].name} and ${lastCut[1].name}.`);
});

// Everything back as the page opened, every object URL revoked.
byId('clear').addEventListener('click', () => {
	for (const part of ['cut', 'insert']) {
		if (byId(`${part}-run`).getAttribute('aria-disabled') === 'true')
			return;
		byId(`${part}-form`).reset();
		clearResults(part);
	}
	lastCut = null;
	byId('insert-same').disabled = true;
});

runOnSubmit('cut', cut, 'Cutting the files…', 'cut the files');
runOnSubmit('insert', insert, 'Putting the files back…', 'put the files back');
acceptDrops('cut');
acceptDrops('insert');
