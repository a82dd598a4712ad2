// Draws korvane-map's lines as a picture: the two images as two bars to
// scale, every file a segment on them. Plain SVG, made here; no library.
'use strict';

const MAP_SLOT = 0x268000;
const MAP_TABLE = [0x2c00, 0x3000];
const SVG = 'http://www.w3.org/2000/svg';

// { files: [{ name, start, end, length, images }], ending }; lines that
// are not the map's own are left out.
function parseMap(text) {
	const files = [];
	let ending = '';
	for (const line of text.split('\n')) {
		if (line.startsWith('# ')) {
			ending = line.slice(2);
			continue;
		}
		const fields = line.split('\t');
		if (fields.length !== 5)
			continue;
		files.push({ name: fields[0], start: Number(fields[1]), end: Number(fields[2]),
			length: Number(fields[3]), images: fields[4] });
	}
	return { files, ending };
}

function describe(file) {
	return `${file.name}: from ${hex(file.start)} to ${hex(file.end)}, ${file.length} bytes, ` +
		`in ${file.images.replace(' padding', ', partly in padding').replace('first second', 'first and second')}`;
}

function hex(offset) {
	return `0x${offset.toString(16).padStart(8, '0')}`;
}

// Where the arrow keys, Home and End move the focus among count items from
// item at; undefined for any other key. The file list uses it too.
function keyedMove(key, at, count) {
	const moves = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
	if (key in moves)
		return Math.min(Math.max(at + moves[key], 0), count - 1);
	if (key === 'Home')
		return 0;
	if (key === 'End')
		return count - 1;
	return undefined;
}

function element(name, attributes, parent) {
	const made = document.createElementNS(SVG, name);
	for (const [key, value] of Object.entries(attributes))
		made.setAttribute(key, String(value));
	parent?.append(made);
	return made;
}

// lengths: how many bytes of its slot each image filled.
function drawMap(container, detail, map, lengths) {
	const left = 92;
	const width = 700;
	const bars = [{ y: 10, label: 'first image' }, { y: 74, label: 'second image' }];
	const height = 30;
	const scale = width / MAP_SLOT;
	const x = (offset) => left + offset * scale;
	const svg = element('svg', { viewBox: `0 0 ${left + width + 8} 118`, class: 'map-picture',
		tabindex: 0, role: 'img', focusable: 'true',
		'aria-label': `Where the ${map.files.length} files lie in the two images; the table below lists them` });
	const hatch = element('pattern', { id: 'padding-hatch', width: 6, height: 6,
		patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' }, element('defs', {}, svg));
	element('rect', { width: 6, height: 6, fill: 'rgba(255,255,255,0.35)' }, hatch);
	element('line', { x1: 0, y1: 0, x2: 0, y2: 6, stroke: '#555', 'stroke-width': 3 }, hatch);

	bars.forEach((bar, slot) => {
		element('rect', { x: left, y: bar.y, width, height, class: 'outside' }, svg);
		const label = element('text', { x: 4, y: bar.y + 19, class: 'label' }, svg);
		label.textContent = bar.label;
		element('title', {}, element('rect', { x: left, y: bar.y, width, height, fill: 'none' }, svg))
			.textContent = `${bar.label}: bytes outside every file`;
	});

	const segments = [];
	map.files.forEach((file, index) => {
		const group = element('g', { class: `file segment ${index % 2 ? 'odd' : 'even'}`,
			'data-name': file.name }, svg);
		element('title', {}, group).textContent = describe(file);
		const parts = [];
		if (file.start < MAP_SLOT)
			parts.push({ bar: bars[0], from: file.start, to: Math.min(file.end, MAP_SLOT) });
		if (file.end > MAP_SLOT)
			parts.push({ bar: bars[1], from: Math.max(file.start, MAP_SLOT) - MAP_SLOT, to: file.end - MAP_SLOT });
		for (const part of parts) {
			// To scale, but never too thin to see or to point at.
			const w = Math.max((part.to - part.from) * scale, 2);
			element('rect', { x: x(part.from), y: part.bar.y, width: w, height }, group);
			if (w >= 18) {
				const number = element('text', { x: x(part.from) + w / 2, y: part.bar.y + 19,
					'text-anchor': 'middle' }, group);
				number.textContent = file.name.slice(0, 2);
			}
		}
		// A file that crosses goes on from the end of the first bar to the
		// start of the second.
		if (parts.length === 2)
			element('polygon', { points: [[x(parts[0].from), bars[0].y + height], [left + width, bars[0].y + height],
				[x(parts[1].to), bars[1].y], [left, bars[1].y]].map((p) => p.join(',')).join(' '),
			opacity: 0.35 }, group);
		segments.push({ group, file });
	});

	bars.forEach((bar, slot) => {
		if (lengths[slot] >= MAP_SLOT)
			return;
		const padding = element('rect', { x: x(lengths[slot]), y: bar.y,
			width: (MAP_SLOT - lengths[slot]) * scale, height, class: 'padding' }, svg);
		element('title', {}, padding).textContent =
			`${bar.label}: zero padding from ${hex(lengths[slot] + slot * MAP_SLOT)}, on no disk`;
	});
	const mark = element('polygon', { class: 'table-mark', points:
		`${x(MAP_TABLE[0]) - 5},${bars[0].y + height + 9} ${x(MAP_TABLE[0]) + 5},${bars[0].y + height + 9} ` +
		`${x(MAP_TABLE[0])},${bars[0].y + height + 1}` }, svg);
	element('title', {}, mark).textContent = 'the offset table, 0x00002c00 to 0x00003000';

	let current = -1;
	const show = (index) => {
		if (current >= 0)
			segments[current].group.classList.remove('current');
		current = index;
		if (index < 0) {
			detail.textContent = '';
			return;
		}
		segments[index].group.classList.add('current');
		detail.textContent = describe(segments[index].file);
	};
	svg.addEventListener('focus', () => { if (segments.length > 0) show(Math.max(current, 0)); });
	svg.addEventListener('keydown', (event) => {
		const next = keyedMove(event.key, current, segments.length);
		if (next === undefined)
			return;
		event.preventDefault();
		if (segments.length > 0)
			show(next);
	});
	segments.forEach((segment, index) =>
		segment.group.addEventListener('mouseenter', () => show(index)));
	container.replaceChildren(svg);
}

function fillMapTable(body, map) {
	const rows = map.files.map((file) => {
		const row = document.createElement('tr');
		for (const text of [file.name, hex(file.start), hex(file.end), String(file.length), file.images]) {
			const cell = document.createElement('td');
			cell.textContent = text;
			row.append(cell);
		}
		return row;
	});
	body.replaceChildren(...rows);
}
