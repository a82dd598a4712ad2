// The page's front end: hands the chosen files to a fresh instance of the
// compiled program, and shows what it printed and the files it left.
'use strict';

// The programs read no more than one slot of each image, and the page
// holds no more than that in memory: what lies beyond is kept by reference.
const IMAGE_SLOT_SIZE = 0x268000;
const EDIT_NAME = /^[0-9a-f]{2}\.bin$/;

const byId = (id) => document.getElementById(id);

// Two picks of the same name, size and time are one file picked twice: the
// program sees one path twice, as on a command line.
function sameFile(first, second) {
	return first === second || (first.name === second.name && first.size === second.size &&
		first.lastModified === second.lastModified);
}

// The names the images go by in the working directory: their own, unless
// two different files share one.
function imageNames(first, second) {
	if (first.name !== second.name || sameFile(first, second))
		return [first.name, second.name];
	return [`first-${first.name}`, `second-${second.name}`];
}

// Each picked file is read as soon as it is picked, one slot's worth of an
// image or the whole of an edited file, so that a click finds its bytes
// waiting. A failed read is told when the run asks for it.
const slotsRead = new WeakMap();
const filesRead = new WeakMap();

function readOf(file, limit, cache) {
	if (!cache.has(file)) {
		const reading = file.slice(0, limit).arrayBuffer().then((bytes) => new Uint8Array(bytes));
		reading.catch(() => {});
		cache.set(file, reading);
	}
	return cache.get(file);
}

const slotOf = (file) => readOf(file, IMAGE_SLOT_SIZE, slotsRead);
const wholeOf = (file) => readOf(file, file.size, filesRead);

// The images as inputs of a run, one input for one file picked twice.
async function imageInputs(first, second, names) {
	const slots = [await slotOf(first)];
	slots.push(sameFile(first, second) ? slots[0] : await slotOf(second));
	const inputs = [{ name: names[0], bytes: slots[0] }];
	if (names[1] !== names[0])
		inputs.push({ name: names[1], bytes: slots[1] });
	return { slots, inputs };
}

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

// Object URLs of the links each part shows; revoked when the links go.
const shownUrls = { cut: [], insert: [] };

function linkTo(part, name, blob, label) {
	const link = document.createElement('a');
	link.href = URL.createObjectURL(blob);
	shownUrls[part].push(link.href);
	link.download = name;
	link.textContent = label || name;
	return link;
}

// A link whose object URL is made when it is first about to be used: a
// worst-case cut shows 255 of them, and each URL costs the browser work.
// One listener on the list serves all of its links.
const blobMakers = new WeakMap();

function lazyLinkTo(part, name, makeBlob, label) {
	const link = document.createElement('a');
	link.href = `#${part}-files`;
	link.download = name;
	link.textContent = label || name;
	blobMakers.set(link, makeBlob);
	return link;
}

function prepareLink(part, link) {
	const makeBlob = blobMakers.get(link);
	if (makeBlob === undefined || link.href.startsWith('blob:'))
		return;
	try {
		link.href = URL.createObjectURL(makeBlob());
		shownUrls[part].push(link.href);
	} catch (error) {
		pageFailure(part, `offer ${link.download}`, error);
	}
}

function prepareLinksIn(part, container) {
	for (const event of ['pointerover', 'focusin', 'pointerdown', 'contextmenu', 'click'])
		container.addEventListener(event, (happened) => {
			const link = happened.target.closest && happened.target.closest('a');
			if (link)
				prepareLink(part, link);
		}, true);
}

// Old results go as whole subtrees: taking a worst case's thousand nodes
// out one by one costs more than the run itself.
function emptied(id) {
	const old = byId(id);
	const fresh = old.cloneNode(false);
	old.replaceWith(fresh);
	return fresh;
}

function clearResults(part) {
	for (const url of shownUrls[part])
		URL.revokeObjectURL(url);
	shownUrls[part] = [];
	for (const id of ['listing', 'messages', 'status'])
		byId(`${part}-${id}`).textContent = '';
	if (part === 'cut') {
		prepareLinksIn('cut', emptied('cut-files'));
		emptied('cut-zip');
		byId('cut-files-help').hidden = true;
		emptied('map-picture');
		byId('map-table').replaceChild(document.createElement('tbody'), byId('map-table').tBodies[0]);
		for (const id of ['map-detail', 'map-messages', 'map-ending'])
			byId(id).textContent = '';
	} else {
		emptied('insert-images');
		emptied('insert-unused');
	}
}

function showResult(part, result) {
	byId(`${part}-listing`).textContent = result.out;
	byId(`${part}-messages`).textContent = result.err;
}

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// The file links are one stop for the Tab key, so that the way from the cut
// to the next part is short; the arrow keys move within the list.
function rovingList(list) {
	const links = [...list.querySelectorAll('a')];
	links.forEach((link, at) => { link.tabIndex = at === 0 ? 0 : -1; });
	list.onkeydown = (event) => {
		const at = links.indexOf(document.activeElement);
		const next = keyedMove(event.key, at, links.length);
		if (next === undefined || at < 0)
			return;
		event.preventDefault();
		links[at].tabIndex = -1;
		links[next].tabIndex = 0;
		links[next].focus();
	};
}

// The zip is made when its link is clicked, from the files as cut.
function zipLink(entries) {
	const link = document.createElement('a');
	link.href = '#cut-files';
	link.download = 'korvane-files.zip';
	link.textContent = 'All files (zip)';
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

async function cut(setStatus) {
	const first = byId('cut-first').files[0];
	const second = byId('cut-second').files[0];
	const names = imageNames(first, second);
	const { slots, inputs } = await imageInputs(first, second, names);
	const result = await runProgram(createKorvane, names, inputs);
	showResult('cut', result);
	// The files in the order they were listed; what korvane wrote before
	// a failure stays, as it does on disk.
	const written = result.out.split('\n').filter((name) => result.files.has(name) &&
		!names.includes(name));
	const entries = {};
	const items = written.map((name) => {
		const item = document.createElement('li');
		item.append(lazyLinkTo('cut', name, () => new Blob([result.files.get(name)])));
		entries[name] = result.files.get(name);
		return item;
	});
	byId('cut-files').replaceChildren(...items);
	rovingList(byId('cut-files'));
	byId('cut-files-help').hidden = written.length < 2;
	if (written.length > 0)
		byId('cut-zip').append(zipLink(entries));
	setStatus(`Exit status ${result.status}; ${plural(written.length, 'file')} cut in ` +
		`${result.milliseconds.toFixed(1)} ms.`);

	// The map of the same pair follows, a run of korvane-map of its own;
	// the button waits for it too.
	byId('map-ending').textContent = 'Mapping the files…';
	await new Promise((resolve) => setTimeout(resolve, 0));
	const mapped = await runProgram(createKorvaneMap, names, inputs);
	const map = parseMap(mapped.out);
	byId('map-messages').textContent = mapped.err;
	drawMap(byId('map-picture'), byId('map-detail'), map, slots.map((slot) => slot.length));
	fillMapTable(byId('map-table').tBodies[0], map);
	byId('map-ending').textContent = `korvane-map: exit status ${mapped.status}; ` +
		`${plural(map.files.length, 'file')} mapped in ${mapped.milliseconds.toFixed(1)} ms; ${map.ending}`;
}

// Why korvane-insert left an edited file alone, or null when it used it.
function unusedReason(name, listed, status) {
	if (!EDIT_NAME.test(name))
		return 'not a name of the form NN.bin';
	if (status === 0 && !listed.includes(name))
		return 'a number that the table does not delimit';
	return null;
}

async function insert(setStatus) {
	const first = byId('insert-first').files[0];
	const second = byId('insert-second').files[0];
	const edits = [...byId('insert-edits').files];
	const names = imageNames(first, second);
	const { slots, inputs } = await imageInputs(first, second, names);
	const editInputs = [];
	for (const edit of edits)
		editInputs.push({ name: edit.name, bytes: await wholeOf(edit) });
	const result = await runProgram(createKorvaneInsert, names, [...editInputs, ...inputs]);
	showResult('insert', result);

	const originals = [first, second];
	let replaced = 0;
	const items = [];
	names.forEach((name, slot) => {
		if (slot === 1 && names[1] === names[0])
			return;
		const after = result.files.get(name);
		const changed = !sameBytes(after, slots[slot]);
		if (changed)
			replaced++;
		// A longer image's tail goes from the picked file into the saved
		// one by reference, without being read.
		const parts = [after];
		if (originals[slot].size > IMAGE_SLOT_SIZE)
			parts.push(originals[slot].slice(IMAGE_SLOT_SIZE));
		const item = document.createElement('li');
		item.append(linkTo('insert', name, new Blob(parts, { type: 'application/octet-stream' })),
			changed ? ' (replaced)' : ' (unchanged)');
		items.push(item);
	});
	byId('insert-images').replaceChildren(...items);

	const listed = result.out.split('\n');
	const notes = [];
	for (const edit of edits) {
		const reason = unusedReason(edit.name, listed, result.status);
		if (reason === null)
			continue;
		const note = document.createElement('li');
		note.textContent = `${edit.name}: ${reason}`;
		notes.push(note);
	}
	byId('insert-unused').replaceChildren(...notes);
	setStatus(`Exit status ${result.status}; ${plural(replaced, 'image')} replaced in ` +
		`${result.milliseconds.toFixed(1)} ms.` +
		(notes.length > 0 ? ` ${plural(notes.length, 'edited file')} not used.` : ''));
}

// Whatever the page itself meets ends in its messages and its status line.
function pageFailure(part, what, error) {
	const text = `The page could not ${what}: ${error && error.message ? error.message : error}`;
	const messages = byId(`${part}-messages`);
	messages.textContent += `${messages.textContent && !messages.textContent.endsWith('\n') ? '\n' : ''}${text}\n`;
	byId(`${part}-status`).textContent = `${text}.`;
}

// One run at a time: the button stays disabled and the status says so until
// the run has shown its results.
function runOnSubmit(part, work, busyText, what) {
	const button = byId(`${part}-run`);
	byId(`${part}-form`).addEventListener('submit', async (event) => {
		event.preventDefault();
		if (button.disabled)
			return;
		button.disabled = true;
		clearResults(part);
		byId(`${part}-status`).textContent = busyText;
		try {
			await work((text) => { byId(`${part}-status`).textContent = text; });
		} catch (error) {
			pageFailure(part, what, error);
		} finally {
			button.disabled = false;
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
		const dropped = [...event.dataTransfer.files];
		const edits = part === 'insert' ? dropped.filter((file) => /^[0-9a-f]{2}\b.*\.bin$/i.test(file.name)) : [];
		const images = dropped.filter((file) => !edits.includes(file));
		if (edits.length > 0)
			setFiles(byId('insert-edits'), edits);
		const targets = images.length >= 2 ? inputs : inputs.filter((input) => input.files.length === 0);
		targets.slice(0, images.length).forEach((input, at) => setFiles(input, [images[at]]));
	});
}

for (const part of ['cut', 'insert'])
	for (const id of ['first', 'second', ...(part === 'insert' ? ['edits'] : [])])
		byId(`${part}-${id}`).addEventListener('change', (event) => {
			for (const file of event.target.files)
				(id === 'edits' ? wholeOf : slotOf)(file);
			if (!byId(`${part}-run`).disabled)
				clearResults(part);
		});
runOnSubmit('cut', cut, 'Cutting the files…', 'cut the files');
runOnSubmit('insert', insert, 'Putting the files back…', 'put the files back');
prepareLinksIn('cut', byId('cut-files'));
acceptDrops('cut');
acceptDrops('insert');
