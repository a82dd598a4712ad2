// What both web tests share: the native programs to hold the page against,
// the pairs of images to try, and a run of a native program in a scratch
// directory that reports what it printed and left, byte for byte.
'use strict';

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const top = path.resolve(__dirname, '..', '..');
const nativeBuild = path.resolve(process.env.KORVANE_NATIVE_BUILD || path.join(top, 'build'));
const webBuild = path.resolve(process.env.KORVANE_WEB_BUILD || path.join(top, 'build-web'));
const native = {
	korvane: path.join(nativeBuild, 'korvane'),
	insert: path.join(nativeBuild, 'korvane-insert'),
	map: path.join(nativeBuild, 'korvane-map'),
	repack: path.join(nativeBuild, 'korvane-repack'),
	makeSampleImages: path.join(nativeBuild, 'sample', 'make_sample_images'),
};

function scratch() {
	return fs.mkdtempSync(path.join(os.tmpdir(), 'korvane-web-'));
}

// setup: name -> Buffer, or null for a directory.
function lay(dir, setup) {
	for (const [name, bytes] of Object.entries(setup)) {
		if (bytes === null)
			fs.mkdirSync(path.join(dir, name));
		else
			fs.writeFileSync(path.join(dir, name), bytes);
	}
}

function regularFiles(dir) {
	const files = new Map();
	for (const name of fs.readdirSync(dir).sort())
		if (fs.statSync(path.join(dir, name)).isFile())
			files.set(name, fs.readFileSync(path.join(dir, name)));
	return files;
}

function runNative(binary, args, setup) {
	const dir = scratch();
	try {
		lay(dir, setup);
		const started = process.hrtime.bigint();
		const run = spawnSync(binary, args, { cwd: dir });
		const milliseconds = Number(process.hrtime.bigint() - started) / 1e6;
		return {
			status: run.status,
			out: run.stdout.toString(),
			err: run.stderr.toString(),
			files: regularFiles(dir),
			milliseconds,
		};
	} finally {
		fs.rmSync(dir, { recursive: true, force: true });
	}
}

function samplePair(mode) {
	const dir = scratch();
	try {
		const args = mode ? [mode, 'first.img', 'second.img'] : ['first.img', 'second.img'];
		const made = spawnSync(native.makeSampleImages, args, { cwd: dir });
		if (made.status !== 0)
			throw new Error(`make_sample_images failed: ${made.stderr}`);
		return {
			'first.img': fs.readFileSync(path.join(dir, 'first.img')),
			'second.img': fs.readFileSync(path.join(dir, 'second.img')),
		};
	} finally {
		fs.rmSync(dir, { recursive: true, force: true });
	}
}

// A first image whose offset table holds these entries.
function imageWithTable(entries, length = 0x3000) {
	const image = Buffer.alloc(length);
	for (let at = 0; at < length; at++)
		image[at] = (at * 131 + 7) & 0xff;
	image.fill(0, 0x2c00, 0x3000);
	entries.forEach((entry, k) => image.writeUInt32BE(entry >>> 0, 0x2c00 + 4 * k));
	return image;
}

// Each fuzz seed as the fuzz targets read it: four bytes choose where the
// first image ends and the second begins.
function seedPairs() {
	const corpus = path.join(top, 'fuzz', 'corpus');
	return fs.readdirSync(corpus).sort().map((name) => {
		const seed = fs.readFileSync(path.join(corpus, name));
		const images = seed.subarray(4);
		const split = seed.length < 4 ? 0 : seed.readUInt32BE(0) % (images.length + 1);
		return {
			name,
			setup: {
				'first.img': images.subarray(0, split),
				'second.img': images.subarray(split),
			},
		};
	});
}

module.exports = { top, webBuild, native, scratch, lay, regularFiles, runNative, samplePair,
	imageWithTable, seedPairs };
