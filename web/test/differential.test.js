// The compiled programs against the native ones: the same listing, the same
// messages, the same status and the same files, byte for byte.
'use strict';

const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');
const { runProgram, programNamed } = require('../run_program.js');
const support = require('./support.js');

// The page's one module, each program by its name.
const createKorvanePrograms = require(path.join(support.webBuild, 'korvane-programs.js'));
const createKorvane = programNamed(createKorvanePrograms, 'korvane');
const createKorvaneInsert = programNamed(createKorvanePrograms, 'korvane-insert');
const createKorvaneMap = programNamed(createKorvanePrograms, 'korvane-map');
const createKorvaneRepack = programNamed(createKorvanePrograms, 'korvane-repack');
const programs = {
	korvane: [createKorvane, support.native.korvane],
	insert: [createKorvaneInsert, support.native.insert],
	map: [createKorvaneMap, support.native.map],
	repack: [createKorvaneRepack, support.native.repack],
};
const SLOT = 0x268000;
const IMAGES = ['first.img', 'second.img'];

async function runWeb(factory, args, setup) {
	const inputs = Object.entries(setup).map(([name, bytes]) =>
		(bytes === null ? { name } : { name, bytes: new Uint8Array(bytes) }));
	const result = await runProgram(factory, args, inputs);
	const files = new Map();
	for (const name of [...result.files.keys()].sort())
		files.set(name, Buffer.from(result.files.get(name)));
	return { ...result, files };
}

async function expectSame(program, args, setup) {
	const [factory, binary] = programs[program];
	const expected = support.runNative(binary, args, setup);
	const actual = await runWeb(factory, args, setup);
	assert.equal(actual.status, expected.status, 'exit status');
	assert.equal(actual.out, expected.out, 'listing');
	assert.equal(actual.err, expected.err, 'messages');
	assert.deepEqual([...actual.files.keys()], [...expected.files.keys()], 'files left');
	for (const [name, bytes] of expected.files)
		assert.ok(actual.files.get(name).equals(bytes), `${name} differs`);
	return expected;
}

// The files that the native korvane cuts from a pair, with one edit.
function cutAndEdit(pair, name, at, bytes) {
	const cut = support.runNative(support.native.korvane, IMAGES, pair);
	const file = Buffer.from(cut.files.get(name));
	Buffer.from(bytes).copy(file, at);
	return { ...pair, [name]: file };
}

test('the sample pair', async () => {
	const expected = await expectSame('korvane', IMAGES, support.samplePair());
	assert.equal(expected.out, '00.bin\n02.bin\n03.bin\n04.bin\n');
	const mapped = await expectSame('map', IMAGES, support.samplePair());
	assert.match(mapped.out, /^03.bin\t0x00267fe1\t0x0026801f\t62\tfirst second$/m);
});

test('the worst case: 255 files over the whole space', async () => {
	const expected = await expectSame('korvane', IMAGES, support.samplePair('--worst-case'));
	assert.equal(expected.files.size, 257);
	const mapped = await expectSame('map', IMAGES, support.samplePair('--worst-case'));
	assert.equal(mapped.out.split('\n').length, 257);
});

test('the fuzz seeds as pairs of images', async (t) => {
	for (const seed of support.seedPairs())
		await t.test(seed.name, async () => {
			await expectSame('korvane', IMAGES, seed.setup);
			await expectSame('map', IMAGES, seed.setup);
		});
});

const first = support.imageWithTable([0x10, 0x20, 0x30, 0]);
const second = Buffer.from('second image');
const errorCases = [
	['no argument', [], {}],
	['one argument', ['first.img'], { 'first.img': first }],
	['three arguments', ['a', 'b', 'c'], {}],
	['missing first image', ['missing.img', 'second.img'], { 'second.img': second }],
	['missing second image', IMAGES, { 'first.img': first }],
	['a directory as an image', ['first.img', 'a-directory'], { 'first.img': first, 'a-directory': null }],
	['bad offsets', IMAGES, { 'first.img': support.imageWithTable([0x10, 0x20, 2 * SLOT + 1]), 'second.img': second }],
	['negative start', IMAGES, { 'first.img': support.imageWithTable([0xfffffff0, 0x10]), 'second.img': second }],
	["a directory where a file goes", IMAGES, { 'first.img': first, 'second.img': second, '01.bin': null }],
	['a path not in ASCII', ['ディスク.img', 'second.img'], { 'second.img': second }],
];

test('korvane\'s messages', async (t) => {
	for (const [label, args, setup] of errorCases)
		await t.test(label, () => expectSame('korvane', args, setup));
});

test('korvane-map\'s messages', async (t) => {
	for (const [label, args, setup] of errorCases)
		await t.test(label, () => expectSame('map', args, setup));
});

test('korvane-insert: the round trip and its refusals', async (t) => {
	const sample = support.samplePair();
	const insertCases = [
		['nothing edited', cutAndEdit(sample, '00.bin', 0, '')],
		['a file across both images', cutAndEdit(sample, '03.bin', 0, 'FILE 03: BEGINS')],
		['wrong size', { ...sample, '02.bin': Buffer.from('short') }],
		['a directory for a file', { ...sample, '00.bin': null }],
		['the offset table', { 'first.img': support.imageWithTable([0x2bf0, 0x3010, 0]), 'second.img': second,
			'00.bin': Buffer.concat([support.imageWithTable([0x2bf0, 0x3010, 0]).subarray(0x2bf0, 0x2c00),
				Buffer.alloc(0x410, 1)]) }],
		['the padding of a short image', { 'first.img': support.imageWithTable([0x2ff0, 0x3010, 0]),
			'second.img': second, '00.bin': Buffer.from([...Array(0x18).fill(0), 1, ...Array(7).fill(0)]) }],
		['usage', {}],
	];
	for (const [label, setup] of insertCases) {
		const args = label === 'usage' ? ['first.img'] : IMAGES;
		await t.test(label, () => expectSame('insert', args, setup));
	}
});

// korvane-repack moves what follows a resized file; the compiled program
// leaves the same images and says the same as the native one.
test('korvane-repack: files of other sizes and its refusals', async (t) => {
	const sample = support.samplePair();
	const repackCases = [
		['a file across both images grown', { ...sample, '03.bin': Buffer.alloc(74, 0x41) }],
		['a file shrunk', { ...sample, '02.bin': Buffer.from('short') }],
		['a file emptied', { ...sample, '00.bin': Buffer.alloc(0) }],
		['every size kept', cutAndEdit(sample, '03.bin', 0, 'FILE 03: BEGINS')],
		['no room', { ...sample, '04.bin': Buffer.alloc(2 * SLOT, 1) }],
		['usage', {}],
	];
	for (const [label, setup] of repackCases) {
		const args = label === 'usage' ? ['first.img'] : IMAGES;
		await t.test(label, () => expectSame('repack', args, setup));
	}
});

// The page hands korvane-insert an edit of the wrong size as its size alone,
// never reading it: the program must say what it says of the real file.
test('korvane-insert: an edit given by its size alone', async () => {
	const sample = support.samplePair();
	const dir = support.scratch();
	support.lay(dir, sample);
	const fs = require('node:fs');
	fs.writeFileSync(path.join(dir, '03.bin'), '');
	fs.truncateSync(path.join(dir, '03.bin'), 3 * 1024 ** 3);
	const native = require('node:child_process').spawnSync(support.native.insert, IMAGES, { cwd: dir });
	fs.rmSync(dir, { recursive: true, force: true });
	const inputs = [{ name: '03.bin', size: 3 * 1024 ** 3 },
		...IMAGES.map((name) => ({ name, bytes: new Uint8Array(sample[name]) }))];
	const web = await runProgram(createKorvaneInsert, IMAGES, inputs);

	assert.equal(web.status, native.status);
	assert.equal(web.out, native.stdout.toString());
	assert.equal(web.err, native.stderr.toString());
	assert.equal(web.err, 'wrong size for 03.bin: 3221225472 bytes instead of 62; korvane-repack moves the files behind it\n');
});

// The page is one file to copy, small enough to mail: the four programs
// share one module, as they share their core.
test('the page is one file of less than 430 KB', () => {
	const size = require('node:fs').statSync(path.join(support.webBuild, 'korvane.html')).size;
	assert.ok(size < 430 * 1000, `the page is ${size} bytes`);
});

// The page asks the module's korvane-facts what the rules say, where it
// once read korvane-map's words: the same ending, entries and room as the
// native korvane-map says them, the numbers of its lines as what
// korvane-insert takes, and those before the walk's end as korvane-repack's.
test('korvane-facts says what korvane-map says, as fields', async () => {
	const createKorvaneFacts = programNamed(createKorvanePrograms, 'korvane-facts');
	const hex = (k) => k.toString(16).padStart(2, '0');
	const cases = [
		[0x3000, 0x3100, 0x3100, 0x3200, 0x3080],
		Array.from({ length: 256 }, (_, k) => 0x3000 + 16 * k),
		[0x3000, 0x3010, 0x3010, 0x3400, 0x3400, 0x2000],
	];
	for (const entries of cases) {
		const setup = { 'first.img': support.imageWithTable(entries, 0x5000), 'second.img': Buffer.alloc(0) };
		const native = support.runNative(support.native.map, IMAGES, setup);
		assert.equal(native.status, 0, native.err);
		const inputs = IMAGES.map((name) => ({ name, bytes: new Uint8Array(setup[name]) }));
		const facts = await runProgram(createKorvaneFacts, IMAGES, inputs);
		assert.equal(facts.status, 0, facts.err);
		const fields = Object.fromEntries(facts.out.trim().split('\n').map((line) => {
			const [name, ...values] = line.split(' ');
			return [name, values.join(' ')];
		}));
		// The test reads the words; the page never does.
		const lines = native.out.trim().split('\n');
		const words = lines.pop();
		const ended = words.match(/^# the walk ended (?:at number ([0-9a-f]{2}), whose end entry (0x[0-9a-f]{8}) is below its start (0x[0-9a-f]{8})|after number fe); ([0-9]+) bytes of the space lie after the last file's end, ([0-9]+) of them free for growth$/);
		assert.ok(ended, words);
		const [, number = 'fe', end, start, after, free] = ended;
		assert.equal(fields.descended, end === undefined ? '0' : '1', words);
		assert.equal(fields.number, number, words);
		if (end !== undefined) {
			assert.equal(fields.end_entry, end);
			assert.equal(fields.start_entry, start);
		}
		assert.equal(fields.after, after);
		assert.equal(fields.free, free);
		assert.equal(fields.insert_takes, lines.map((line) => line.slice(0, 2)).join(' '));
		const walkEnd = end === undefined ? 255 : parseInt(number, 16);
		assert.equal(fields.repack_takes, Array.from({ length: walkEnd }, (_, k) => hex(k)).join(' '));
	}
});
