#include "cut/extract.h"
#include "core/command_line.h"
#include "core/message.h"
#include "core/table_walk.h"
#include "core/written.h"
#include "records/pair.h"
#include "records/pending.h"

#include <cstdio>

// One open, one write and one close: the stream is unbuffered, so the run
// goes to the kernel straight out of the image space. A file that did not
// get every byte is removed, so that nothing truncated looks complete; an
// NN.bin that is a symbolic link is written through, and then it is the
// file it leads to that is emptied before the link goes.
static bool write_file(void * /*context*/, const char *name, std::size_t start, std::size_t length)
{
	// Failures of the listing are collected by the stream and reported
	// once at the end; the files matter more than the names.
	(void)std::printf("%s\n", name);
	std::FILE *out = create_output_file(name);
	if (out == nullptr) {
		report("can't create %s\n", name);
		return false;
	}
	// Without a buffer the stream cannot fail here, and a buffered stream
	// would still write every byte; nothing hangs on the result.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	// Its reason goes unsaid: a device behind a link or a full disk says
	// the same to the user, "can't write".
	failure why{};
	const bool written = close_written(
		out, std::fwrite(image_space() + start, 1, length, out) == length, &why);
	if (!written) {
		// A device behind a link (/dev/full) can't be emptied, and needn't be.
		(void)empty_file(name);
		(void)remove_file(name);
		report("can't write %s\n", name);
	}
	return written;
}

bool extract_files()
{
	return walk_offset_table(write_file, nullptr).went_through;
}

// Every message and every byte of the listing is produced while no file is
// open, so even with a standard stream closed at start no text can land in
// a file that the run opened.
int run_korvane(int argc, char *argv[])
{
	image_pair pair{};
	if (!take_image_paths(argc, argv, "korvane <disk image> <disk image>", &pair) ||
	    !load_pair_unless_pending(&pair))
		return 1;
	return listing_status(extract_files());
}
