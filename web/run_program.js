// Runs one of the compiled programs once, as its command line would, on
// files laid into a working directory of its own. Shared by the page and
// by the tests that hold it against the native programs.
'use strict';

const WORK = '/work';

// Runs one program once, in a fresh instance: the image space is static,
// so a second run in the same instance would see the first run's bytes.
// inputs: [{ name, bytes }] laid into the working directory first; one
// without bytes is a directory.
async function runProgram(factory, args, inputs) {
	const out = [];
	const err = [];
	const instance = await factory({
		noInitialRun: true,
		// The bytes exactly as the program writes them.
		preRun: [(module) => module.FS.init(() => null,
			(byte) => { if (byte !== null) out.push(byte); },
			(byte) => { if (byte !== null) err.push(byte); })],
		quit: (status, toThrow) => { throw toThrow; },
	});
	const fs = instance.FS;
	fs.mkdir(WORK);
	for (const input of inputs) {
		if (input.bytes === undefined)
			fs.mkdir(`${WORK}/${input.name}`);
		else
			fs.writeFile(`${WORK}/${input.name}`, input.bytes);
	}
	fs.chdir(WORK);
	const started = performance.now();
	const status = instance.callMain(args);
	const milliseconds = performance.now() - started;
	const files = new Map();
	for (const name of fs.readdir(WORK)) {
		if (name === '.' || name === '..')
			continue;
		const path = `${WORK}/${name}`;
		if (fs.isFile(fs.stat(path).mode))
			files.set(name, fs.readFile(path));
	}
	const text = new TextDecoder();
	return {
		status,
		out: text.decode(new Uint8Array(out)),
		err: text.decode(new Uint8Array(err)),
		files,
		milliseconds,
	};
}

if (typeof module === 'object')
	module.exports = { runProgram };
