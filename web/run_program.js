// Runs one of the compiled programs once, as its command line would, on
// files laid into a working directory of its own. Shared by the page and
// by the tests that hold it against the native programs.
'use strict';

const WORK = '/work';

// Each WebAssembly module, compiled on its first run and kept: a run starts
// a fresh instance of it, which is cheap, while decoding and compiling the
// module again is not.
const compiledModules = new Map();

// One program of a module that holds several, run by its name (the first
// word of its command line, which picks it).
function programNamed(moduleFactory, name) {
	const factory = (options) => moduleFactory({ ...options, thisProgram: name });
	factory.module = moduleFactory;
	return factory;
}

// The first instance compiles the module itself; it is caught on its way
// out of WebAssembly.instantiate, the one call the runtime makes for it.
async function firstInstance(factory, options) {
	const instantiate = WebAssembly.instantiate;
	WebAssembly.instantiate = async (...args) => {
		const result = await instantiate(...args);
		if (result.module)
			compiledModules.set(factory.module ?? factory, result.module);
		return result;
	};
	try {
		return await factory(options);
	} finally {
		WebAssembly.instantiate = instantiate;
	}
}

function instanceOf(factory, options) {
	const compiled = compiledModules.get(factory.module ?? factory);
	if (compiled === undefined)
		return firstInstance(factory, options);
	return factory({
		...options,
		instantiateWasm: (imports, receive) => {
			WebAssembly.instantiate(compiled, imports).then((instance) => receive(instance, compiled));
			return {};
		},
	});
}

// Runs one program once, in a fresh instance: the image space is static,
// so a second run in the same instance would see the first run's bytes.
// inputs: [{ name, bytes }] laid into the working directory first; one
// with a size instead of bytes is a file of that size never to be read, one
// with neither a directory.
async function runProgram(factory, args, inputs) {
	const out = [];
	const err = [];
	const instance = await instanceOf(factory, {
		noInitialRun: true,
		// The bytes exactly as the program writes them.
		preRun: [(module) => module.FS.init(() => null,
			(byte) => { if (byte !== null) out.push(byte); },
			(byte) => { if (byte !== null) err.push(byte); })],
		quit: (status, toThrow) => { throw toThrow; },
	});
	const fs = instance.FS;
	fs.mkdir(WORK);
	const measuredOnly = new Set();
	for (const input of inputs) {
		const at = `${WORK}/${input.name}`;
		if (input.size !== undefined) {
			// A file that the program only measures: korvane-insert refuses an
			// edit of the wrong size from its size, unread, so the page need
			// not read gigabytes to have its message.
			fs.writeFile(at, new Uint8Array(0));
			fs.lookupPath(at).node.usedBytes = input.size;
			measuredOnly.add(input.name);
		} else if (input.bytes === undefined)
			fs.mkdir(at);
		else
			// The file system may keep the bytes as they are: the programs
			// replace a file by renaming a new one over it, never in place.
			fs.writeFile(at, input.bytes, { canOwn: true });
	}
	fs.chdir(WORK);
	const started = performance.now();
	const status = instance.callMain(args);
	const milliseconds = performance.now() - started;
	const files = new Map();
	for (const name of fs.readdir(WORK)) {
		if (name === '.' || name === '..' || measuredOnly.has(name))
			continue;
		const path = `${WORK}/${name}`;
		if (!fs.isFile(fs.stat(path).mode))
			continue;
		// A view of the file as the in-memory file system holds it: the
		// instance is done with it, and a copy of hundreds of files costs.
		// Its array may be signed (a copy of the heap's bytes): the view is not.
		const node = fs.lookupPath(path).node;
		const held = node.contents;
		files.set(name, held && held.buffer
			? new Uint8Array(held.buffer, held.byteOffset, node.usedBytes) : fs.readFile(path));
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
	module.exports = { runProgram, programNamed };
