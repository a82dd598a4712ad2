// The page's front end: hands the chosen files to a fresh instance of the
// compiled program, and shows what it printed and the files it left.
'use strict';

// korvane reads no more than one slot of each image.
const IMAGE_SLOT_SIZE = 0x268000;

// The names the images go by in the working directory: their own, unless
// two different files share one.
function imageNames(first, second) {
	if (first.name !== second.name || first === second)
		return [first.name, second.name];
	return [`first-${first.name}`, `second-${second.name}`];
}

async function bytesOf(file, limit) {
	const part = limit === undefined ? file : file.slice(0, limit);
	return new Uint8Array(await part.arrayBuffer());
}

function downloadLink(name, bytes, label) {
	const link = document.createElement('a');
	link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
	link.download = name;
	link.textContent = label || name;
	return link;
}

function showResult(prefix, result, what) {
	document.getElementById(`${prefix}-listing`).textContent = result.out;
	document.getElementById(`${prefix}-messages`).textContent = result.err;
	document.getElementById(`${prefix}-status`).textContent =
		`Exit status ${result.status}; ${what} in ${result.milliseconds.toFixed(1)} ms.`;
}

function clear(prefix, ...lists) {
	for (const id of ['listing', 'messages', 'status'])
		document.getElementById(`${prefix}-${id}`).textContent = '';
	for (const list of lists)
		document.getElementById(list).replaceChildren();
}

async function cut(event) {
	event.preventDefault();
	const first = document.getElementById('cut-first').files[0];
	const second = document.getElementById('cut-second').files[0];
	clear('cut', 'cut-files', 'cut-zip');
	const names = imageNames(first, second);
	const result = await runProgram(createKorvane, names, [
		{ name: names[0], bytes: await bytesOf(first, IMAGE_SLOT_SIZE) },
		{ name: names[1], bytes: await bytesOf(second, IMAGE_SLOT_SIZE) },
	]);
	// The files in the order they were listed; what korvane wrote before
	// a failure stays, as it does on disk.
	const written = result.out.split('\n').filter((name) => result.files.has(name) &&
		!names.includes(name));
	const list = document.getElementById('cut-files');
	const entries = {};
	for (const name of written) {
		const item = document.createElement('li');
		item.append(downloadLink(name, result.files.get(name)));
		list.append(item);
		entries[name] = result.files.get(name);
	}
	if (written.length > 0)
		document.getElementById('cut-zip').append(downloadLink('korvane-files.zip',
			fflate.zipSync(entries, { level: 0 }), 'All files (zip)'));
	showResult('cut', result, `${written.length} file${written.length === 1 ? '' : 's'} cut`);
}

async function insert(event) {
	event.preventDefault();
	const first = document.getElementById('insert-first').files[0];
	const second = document.getElementById('insert-second').files[0];
	const edits = [...document.getElementById('insert-edits').files];
	clear('insert', 'insert-images');
	const names = imageNames(first, second);
	const images = [await bytesOf(first), await bytesOf(second)];
	const inputs = [];
	for (const edit of edits)
		inputs.push({ name: edit.name, bytes: await bytesOf(edit) });
	inputs.push({ name: names[0], bytes: images[0] }, { name: names[1], bytes: images[1] });
	const result = await runProgram(createKorvaneInsert, names, inputs);
	const list = document.getElementById('insert-images');
	let replaced = 0;
	names.forEach((name, slot) => {
		const after = result.files.get(name);
		const changed = after.length !== images[slot].length ||
			after.some((byte, at) => byte !== images[slot][at]);
		if (changed)
			replaced++;
		const item = document.createElement('li');
		item.append(downloadLink(name, after), changed ? ' (replaced)' : ' (unchanged)');
		list.append(item);
	});
	showResult('insert', result, `${replaced} image${replaced === 1 ? '' : 's'} replaced`);
}

// A drop fills the two image inputs in order, from the first empty one.
function acceptDrops(zoneId, firstId, secondId) {
	const zone = document.getElementById(zoneId);
	const inputs = [document.getElementById(firstId), document.getElementById(secondId)];
	zone.addEventListener('dragover', (event) => {
		event.preventDefault();
		zone.classList.add('over');
	});
	zone.addEventListener('dragleave', () => zone.classList.remove('over'));
	zone.addEventListener('drop', (event) => {
		event.preventDefault();
		zone.classList.remove('over');
		const dropped = [...event.dataTransfer.files];
		const targets = dropped.length >= 2 ? inputs : inputs.filter((input) => input.files.length === 0);
		targets.slice(0, dropped.length).forEach((input, at) => {
			const transfer = new DataTransfer();
			transfer.items.add(dropped[at]);
			input.files = transfer.files;
		});
	});
}

document.getElementById('cut-form').addEventListener('submit', cut);
document.getElementById('insert-form').addEventListener('submit', insert);
acceptDrops('cut-drop', 'cut-first', 'cut-second');
acceptDrops('insert-drop', 'insert-first', 'insert-second');
