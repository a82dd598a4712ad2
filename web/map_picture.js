// Draws korvane-map's lines as a picture: the two images as two bars to
// scale, every file a segment on them, and under them a strip that zooms in
// on the part around the chosen file, so that files of a few bytes show as
// well as files of megabytes. Plain SVG, drawn at the size it is shown, so
// that its text is as large as the page's; no library.
'use strict';

// The space as the programs lay it out; the page's script uses them too.
const IMAGE_SLOT_SIZE = 0x268000;
const IMAGE_SPACE_SIZE = 2 * IMAGE_SLOT_SIZE;
const TABLE_AT = 0x2c00;
const TABLE_END = TABLE_AT + 1024;
const SVG = 'http://www.w3.org/2000/svg';
// A segment this wide in pixels carries its number.
const NUMBERED = 22;

// { files: [{ name, start, end, length, images }] } from korvane-map's
// lines, which are fields for machines; its last line, the walk's ending in
// words for people, is left to them: the page has it as fields from
// korvane-facts.
function parseMap(text) {
	const files = [];
	for (const line of text.split('\n')) {
		const fields = line.split('\t');
		if (fields.length !== 5)
			continue;
		files.push({ name: fields[0], start: Number(fields[1]), end: Number(fields[2]),
			length: Number(fields[3]), images: fields[4] });
	}
	return { files };
}

// Short, as a reader says an offset; korvane-map's own lines keep eight digits.
function hex(offset) {
	return `0x${offset.toString(16)}`;
}

function describe(file) {
	return `${file.name}: from ${hex(file.start)} to ${hex(file.end)}, ${file.length} bytes, ` +
		`in ${file.images.replace(' padding', ', partly in padding').replace('first second', 'first and second')}`;
}

// Where the arrow keys, Home and End move among count items from item at;
// undefined for any other key. The file links use it too.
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

function text(parent, attributes, content) {
	element('text', attributes, parent).textContent = content;
}

// The part of the space the strip shows: all the files cover, when each of
// them gets room for its number there; else the chosen file with as much
// again on either side (the file that crosses, if none is chosen).
function zoomWindow(files, chosen, width) {
	if (files.length === 0)
		return [0, IMAGE_SPACE_SIZE];
	const from = files[0].start;
	const to = files[files.length - 1].end;
	const narrowest = Math.min(...files.map((file) => file.length));
	if (chosen < 0 && narrowest * width / (to - from) >= NUMBERED)
		return [from, to];
	const file = files[chosen >= 0 ? chosen : Math.max(files.findIndex((f) => f.start < IMAGE_SLOT_SIZE &&
		f.end > IMAGE_SLOT_SIZE), 0)];
	return [Math.max(file.start - file.length, 0), Math.min(file.end + file.length, IMAGE_SPACE_SIZE)];
}

// Where the two bars lie at a width, and how many pixels a byte takes.
function barsAt(width) {
	const inner = width - 2;
	const scale = inner / IMAGE_SLOT_SIZE;
	return {
		inner, scale, height: 28,
		bars: [{ y: 20, label: 'first image', labelY: 14 }, { y: 70, label: 'second image', labelY: 114 }],
		at: (offset) => 1 + offset * scale,
	};
}

function drawBars(svg, layout) {
	layout.bars.forEach((bar, slot) => {
		text(svg, { x: 1, y: bar.labelY, 'data-short': bar.label }, `${bar.label}, ${hex(slot * IMAGE_SLOT_SIZE)} to ` +
			`${hex((slot + 1) * IMAGE_SLOT_SIZE)}`);
		element('rect', { x: 1, y: bar.y, width: layout.inner, height: layout.height, class: 'outside' }, svg);
	});
}

// A file's number on its segment, where the segment is wide enough.
function numberOn(parent, file, index, x, y, w) {
	if (w >= NUMBERED)
		text(parent, { x: x + w / 2, y, 'text-anchor': 'middle', class: `num on-${index % 2 ? 'odd' : 'even'}` },
			file.name.slice(0, 2));
}

// Each file on the bars, in one group a file: [{ group, file }].
function drawSegments(svg, layout, files) {
	const { bars, height, inner, scale, at } = layout;
	return files.map((file, index) => {
		const group = element('g', { class: `file segment ${index % 2 ? 'odd' : 'even'}`,
			'data-name': file.name }, svg);
		element('title', {}, group).textContent = describe(file);
		const parts = [];
		if (file.start < IMAGE_SLOT_SIZE)
			parts.push({ bar: bars[0], from: file.start, to: Math.min(file.end, IMAGE_SLOT_SIZE) });
		if (file.end > IMAGE_SLOT_SIZE)
			parts.push({ bar: bars[1], from: Math.max(file.start, IMAGE_SLOT_SIZE) - IMAGE_SLOT_SIZE,
				to: file.end - IMAGE_SLOT_SIZE });
		for (const part of parts) {
			// To scale, but never too thin to see: a file of a few bytes
			// still shows where it lies.
			const w = Math.max((part.to - part.from) * scale, 6);
			const x = Math.min(at(part.from), 1 + inner - w);
			element('rect', { x, y: part.bar.y, width: w, height }, group);
			numberOn(group, file, index, x, part.bar.y + 19, w);
		}
		// A file that crosses goes on from the end of the first bar to the
		// start of the second.
		if (parts.length === 2)
			element('polygon', { class: 'join', points: [[at(parts[0].from), bars[0].y + height],
				[1 + inner, bars[0].y + height], [at(parts[1].to), bars[1].y], [1, bars[1].y]]
				.map((p) => p.join(',')).join(' ') }, group);
		return { group, file };
	});
}

// The zero padding behind a short image, over the bars, and the table's mark.
function drawPaddingAndTable(svg, layout, lengths) {
	const { bars, height, scale, at } = layout;
	bars.forEach((bar, slot) => {
		if (lengths[slot] >= IMAGE_SLOT_SIZE)
			return;
		const pad = element('rect', { x: at(lengths[slot]), y: bar.y, width: (IMAGE_SLOT_SIZE - lengths[slot]) * scale,
			height, class: 'padding' }, svg);
		element('title', {}, pad).textContent =
			`${bar.label}: zero padding from ${hex(lengths[slot] + slot * IMAGE_SLOT_SIZE)}, on no disk`;
	});
	const below = bars[0].y + height;
	const mark = element('polygon', { class: 'table-mark', points: `${at(TABLE_AT) - 5},${below + 8} ` +
		`${at(TABLE_AT) + 5},${below + 8} ${at(TABLE_AT)},${below}` }, svg);
	element('title', {}, mark).textContent = `the offset table, ${hex(TABLE_AT)} to ${hex(TABLE_END)}`;
}

// The strip: one line through both slots, the boundary between them
// marked, so that a file across it stays in one piece. The pieces drawn,
// by the file's index.
function drawStrip(svg, layout, files, lengths, chosen, narrow) {
	const { inner } = layout;
	const [from, to] = zoomWindow(files, chosen, inner);
	const zoom = inner / (to - from);
	const z = (offset) => 1 + (Math.min(Math.max(offset, from), to) - from) * zoom;
	const strip = 146;
	text(svg, { x: 1, y: 140, 'data-short': 'closer look' }, `closer: ${hex(from)} to ${hex(to)}${narrow ? '' : `, ${to - from} bytes`}`);
	element('rect', { x: 1, y: strip, width: inner, height: 36, class: 'outside' }, svg);
	for (const [start, end] of [[lengths[0], IMAGE_SLOT_SIZE], [IMAGE_SLOT_SIZE + lengths[1], IMAGE_SPACE_SIZE]])
		if (end > start && end > from && start < to)
			element('rect', { x: z(start), y: strip, width: z(end) - z(start), height: 36, class: 'padding' }, svg);
	const pieces = [];
	files.forEach((file, index) => {
		if (file.end <= from || file.start >= to)
			return;
		const w = Math.max(z(file.end) - z(file.start), 2);
		const piece = element('g', { class: `file zoomed ${index % 2 ? 'odd' : 'even'}`,
			'data-name': file.name }, svg);
		element('title', {}, piece).textContent = describe(file);
		element('rect', { x: z(file.start), y: strip, width: w, height: 36 }, piece);
		numberOn(piece, file, index, z(file.start), strip + 23, w);
		pieces[index] = piece;
	});
	// A tick below the strip, clear of the numbers on it and of the label
	// above it at any width.
	if (IMAGE_SLOT_SIZE > from && IMAGE_SLOT_SIZE < to)
		element('line', { x1: z(IMAGE_SLOT_SIZE), y1: strip + 32, x2: z(IMAGE_SLOT_SIZE), y2: strip + 44,
			class: 'boundary' }, svg);
	element('rect', { x: 1, y: strip, width: inner, height: 36, class: 'bar-edge' }, svg);
	return pieces;
}

// Draws the map into container and returns { select(index) }; onChoose
// hears of every file chosen in the picture. lengths: how many bytes of its
// slot each image filled.
function drawMap(container, detail, map, lengths, onChoose) {
	let chosen = -1;
	let segments = [];
	const files = map.files;

	const draw = () => {
		// Drawn at the width it is shown, so that its text keeps its size.
		const width = Math.max(container.clientWidth, 120);
		const layout = barsAt(width);
		const svg = element('svg', { viewBox: `0 0 ${width} 190`, height: 190, tabindex: 0,
			role: 'img', 'aria-label': `Where the ${files.length} files lie in the two images, ` +
			'and a closer look at the chosen one; the table lists them' });
		const hatch = element('pattern', { id: 'padding-hatch', width: 6, height: 6,
			patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' }, element('defs', {}, svg));
		element('line', { x1: 0, y1: 0, x2: 0, y2: 6, stroke: '#777', 'stroke-width': 3 }, hatch);
		drawBars(svg, layout);
		segments = drawSegments(svg, layout, files);
		drawPaddingAndTable(svg, layout, lengths);
		// The bars' edges over their files, so that a sliver at an end stays inside.
		for (const bar of layout.bars)
			element('rect', { x: 1, y: bar.y, width: layout.inner, height: layout.height, class: 'bar-edge' }, svg);
		const pieces = drawStrip(svg, layout, files, lengths, chosen, width < 400);
		pieces.forEach((piece, index) => {
			segments[index].piece = piece;
			piece.addEventListener('click', () => choose(index));
		});

		segments.forEach((segment, index) => segment.group.addEventListener('click', () => choose(index)));
		svg.addEventListener('keydown', (event) => {
			const next = keyedMove(event.key, chosen, segments.length);
			if (next === undefined || segments.length === 0)
				return;
			event.preventDefault();
			choose(next);
		});
		const focused = document.activeElement === container.firstChild;
		container.replaceChildren(svg);
		// A label too long for a narrow picture, as at a phone's 200 % zoom, says less.
		for (const label of svg.querySelectorAll('text[data-short]'))
			if (label.getComputedTextLength() > width - 2)
				label.textContent = label.dataset.short;
		if (focused)
			svg.focus();
		markChosen();
	};
	const markChosen = () => {
		segments.forEach((segment, index) => {
			for (const group of [segment.group, segment.piece])
				group?.classList.toggle('current', index === chosen);
		});
		detail.textContent = chosen >= 0 ? describe(files[chosen]) : '';
	};

	// Chosen here or in the table: the strip follows the file.
	const select = (index) => {
		chosen = index;
		draw();
	};
	const choose = (index) => {
		select(index);
		onChoose(index);
	};

	draw();
	let drawnWidth = container.clientWidth;
	const resized = new ResizeObserver(() => {
		if (container.clientWidth !== drawnWidth && container.isConnected) {
			drawnWidth = container.clientWidth;
			draw();
		}
	});
	resized.observe(container);
	return { select, forget: () => resized.disconnect() };
}
