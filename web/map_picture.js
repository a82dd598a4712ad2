// Draws korvane-map's lines as a picture: the two images as two bars to
// scale, every file a segment on them, and under them a strip that zooms in
// on the part around the chosen file, so that files of a few bytes show as
// well as files of megabytes. Plain SVG, drawn at the size it is shown, so
// that its text is as large as the page's; no library.
'use strict';

const MAP_SLOT = 0x268000;
const MAP_TABLE = [0x2c00, 0x3000];
const SVG = 'http://www.w3.org/2000/svg';
// A segment this wide in pixels carries its number.
const NUMBERED = 22;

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

function hex(offset) {
	return `0x${offset.toString(16).padStart(8, '0')}`;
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
		return [0, 2 * MAP_SLOT];
	const from = files[0].start;
	const to = files[files.length - 1].end;
	const narrowest = Math.min(...files.map((file) => file.length));
	if (chosen < 0 && narrowest * width / (to - from) >= NUMBERED)
		return [from, to];
	const file = files[chosen >= 0 ? chosen : Math.max(files.findIndex((f) => f.start < MAP_SLOT &&
		f.end > MAP_SLOT), 0)];
	return [Math.max(file.start - file.length, 0), Math.min(file.end + file.length, 2 * MAP_SLOT)];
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
		const width = Math.max(container.clientWidth, 200);
		const narrow = width < 400;
		const inner = width - 2;
		const bars = [{ y: 20, label: 'first image', labelY: 14 },
			{ y: 70, label: 'second image', labelY: 114 }];
		const height = 28;
		const scale = inner / MAP_SLOT;
		const at = (offset) => 1 + offset * scale;
		const svg = element('svg', { viewBox: `0 0 ${width} 190`, height: 190, tabindex: 0,
			role: 'img', 'aria-label': `Where the ${files.length} files lie in the two images, ` +
			'and a closer look at the chosen one; the table lists them' });
		const hatch = element('pattern', { id: 'padding-hatch', width: 6, height: 6,
			patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' }, element('defs', {}, svg));
		element('line', { x1: 0, y1: 0, x2: 0, y2: 6, stroke: '#777', 'stroke-width': 3 }, hatch);
		const padded = (slot) => lengths[slot] < MAP_SLOT;

		bars.forEach((bar, slot) => {
			text(svg, { x: 1, y: bar.labelY }, `${bar.label}, ${hex(slot * MAP_SLOT)} to ` +
				`${hex((slot + 1) * MAP_SLOT)}`);
			element('rect', { x: 1, y: bar.y, width: inner, height, class: 'outside' }, svg);
		});
		segments = files.map((file, index) => {
			const group = element('g', { class: `file segment ${index % 2 ? 'odd' : 'even'}`,
				'data-name': file.name }, svg);
			element('title', {}, group).textContent = describe(file);
			const parts = [];
			if (file.start < MAP_SLOT)
				parts.push({ bar: bars[0], from: file.start, to: Math.min(file.end, MAP_SLOT) });
			if (file.end > MAP_SLOT)
				parts.push({ bar: bars[1], from: Math.max(file.start, MAP_SLOT) - MAP_SLOT,
					to: file.end - MAP_SLOT });
			for (const part of parts) {
				// To scale, but never too thin to see: a file of a few bytes
				// still shows where it lies.
				const w = Math.max((part.to - part.from) * scale, 6);
				const x = Math.min(at(part.from), 1 + inner - w);
				element('rect', { x, y: part.bar.y, width: w, height }, group);
				if (w >= NUMBERED)
					text(group, { x: x + w / 2, y: part.bar.y + 19, 'text-anchor': 'middle',
						class: `num on-${index % 2 ? 'odd' : 'even'}` }, file.name.slice(0, 2));
			}
			// A file that crosses goes on from the end of the first bar to the
			// start of the second.
			if (parts.length === 2)
				element('polygon', { class: 'join', points: [[at(parts[0].from), bars[0].y + height],
					[1 + inner, bars[0].y + height], [at(parts[1].to), bars[1].y], [1, bars[1].y]]
					.map((p) => p.join(',')).join(' ') }, group);
			return { group, file };
		});
		bars.forEach((bar, slot) => {
			if (!padded(slot))
				return;
			const pad = element('rect', { x: at(lengths[slot]), y: bar.y, width: (MAP_SLOT - lengths[slot]) * scale,
				height, class: 'padding' }, svg);
			element('title', {}, pad).textContent =
				`${bar.label}: zero padding from ${hex(lengths[slot] + slot * MAP_SLOT)}, on no disk`;
		});
		const mark = element('polygon', { class: 'table-mark', points: `${at(MAP_TABLE[0]) - 5},${bars[0].y + height + 8} ` +
			`${at(MAP_TABLE[0]) + 5},${bars[0].y + height + 8} ${at(MAP_TABLE[0])},${bars[0].y + height}` }, svg);
		element('title', {}, mark).textContent = 'the offset table, 0x00002c00 to 0x00003000';

		// The strip: one line through both slots, the boundary between them
		// marked, so that a file across it stays in one piece.
		const [from, to] = zoomWindow(files, chosen, inner);
		const zoom = inner / (to - from);
		const z = (offset) => 1 + (Math.min(Math.max(offset, from), to) - from) * zoom;
		const strip = 146;
		text(svg, { x: 1, y: 140 }, `closer: ${hex(from)} to ${hex(to)}${narrow ? '' : `, ${to - from} bytes`}`);
		element('rect', { x: 1, y: strip, width: inner, height: 36, class: 'outside' }, svg);
		for (const [start, end] of [[lengths[0], MAP_SLOT], [MAP_SLOT + lengths[1], 2 * MAP_SLOT]])
			if (end > start && end > from && start < to)
				element('rect', { x: z(start), y: strip, width: z(end) - z(start), height: 36, class: 'padding' }, svg);
		files.forEach((file, index) => {
			if (file.end <= from || file.start >= to)
				return;
			const w = Math.max(z(file.end) - z(file.start), 2);
			const piece = element('g', { class: `file zoomed ${index % 2 ? 'odd' : 'even'}`,
				'data-name': file.name }, svg);
			element('title', {}, piece).textContent = describe(file);
			element('rect', { x: z(file.start), y: strip, width: w, height: 36 }, piece);
			if (w >= NUMBERED)
				text(piece, { x: z(file.start) + w / 2, y: strip + 23, 'text-anchor': 'middle',
					class: `num on-${index % 2 ? 'odd' : 'even'}` }, file.name.slice(0, 2));
			segments[index].piece = piece;
			piece.addEventListener('click', () => choose(index));
		});
		// A tick below the strip, clear of the numbers on it and of the
		// label above it at any width.
		if (MAP_SLOT > from && MAP_SLOT < to)
			element('line', { x1: z(MAP_SLOT), y1: strip + 30, x2: z(MAP_SLOT), y2: strip + 42, class: 'boundary' },
				svg);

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
