#include "way_back/way_back.h"

#include "core/command_line.h"
#include "core/message.h"
#include "core/written.h"
#include "platform/storage.h"
#include "records/kept_aside.h"
#include "way_back/insert.h"
#include "way_back/recovery.h"
#include "way_back/repack_files.h"
#include "way_back/replace.h"

#include <cstdio>

// Puts the working directory's NN.bin files into the space, and marks
// each number whose file is present in `present`; says which images the
// space now holds other bytes for, and sets the length of an image that
// grows. False after a refusal, reported, with nothing written.
using put_files = bool (*)(image_pair *pair, bool changed[IMAGE_SLOTS],
			   bool present[OFFSET_TABLE_ENTRIES]);

// Passes over what dead runs left before a run gives up.
constexpr int MAX_RECOVERIES = 8;

// Opens and locks the pair, held until the images are replaced: no other run
// loads them meanwhile. A run that died on this pair is finished or taken
// back first, and the images are opened anew; each pass settles or refuses
// what it finds, and only a run that dies in between leaves more for the
// next pass. False after a refusal, reported.
static bool settle_earlier_runs(image_pair *pair, pair_targets *targets, bool *finished)
{
	*finished = false;
	for (int pass = 1;; pass++) {
		if (!open_image_pair(pair, EXCLUSIVE_LOCK))
			return false;
		const earlier_run earlier = finish_earlier_insertion(pair, targets);
		if (earlier == NOTHING_PENDING)
			return true;
		release_images(pair);
		if (earlier == EARLIER_RUN_FAILED)
			return false;
		*finished = *finished || earlier == EARLIER_RUN_FINISHED;
		if (pass == MAX_RECOVERIES) {
			report("an insertion into %s did not finish: runs keep dying on the pair\n",
			       pair->paths[0]);
			return false;
		}
	}
}

// Puts the files back and replaces what they changed: the exit status. New
// bytes kept aside beside an image must be what it holds then. The
// names of the files present are listed in table order once the images are
// replaced or found unchanged, never before a refusal; every file is closed
// by then, so a closed standard output has no file to take its number.
static int put_back(image_pair *pair, const pair_targets &targets, record_writer writer,
		    put_files put)
{
	bool changed[IMAGE_SLOTS] = {};
	bool present[OFFSET_TABLE_ENTRIES] = {};
	bool kept[IMAGE_SLOTS] = {};
	if (!put(pair, changed, present) || !kept_bytes_put_back(*pair, targets, kept)) {
		release_images(pair);
		return 1;
	}
	const bool replaced = replace_images(pair, targets, changed, writer);
	// The images hold the kept bytes now, on disk: their copies are done with.
	if (replaced)
		remove_kept_copies(targets, kept);
	release_images(pair);
	if (!replaced)
		return 1;
	for (unsigned number = 0; number < OFFSET_TABLE_ENTRIES; number++)
		if (present[number])
			(void)std::printf("%02x.bin\n", number);
	if (!listing_written()) {
		report("can't write %s\n", "standard output");
		return 1;
	}
	return 0;
}

static int run_way_back(int argc, char *argv[], record_writer writer, const char *usage,
			put_files put)
{
	// A lost listing must not stop the replacement; it is reported after.
	ignore_broken_pipe();
	image_pair pair{};
	pair_targets targets;
	bool finished = false;
	if (!take_image_paths(argc, argv, usage, &pair) ||
	    !settle_earlier_runs(&pair, &targets, &finished) ||
	    !load_opened_images(&pair, EXCLUSIVE_LOCK))
		return 1;
	if (!finished)
		return put_back(&pair, targets, writer, put);
	const bool settled = nothing_else_to_put_back();
	release_images(&pair);
	return settled ? 0 : 1;
}

int run_korvane_insert(int argc, char *argv[])
{
	return run_way_back(argc, argv, WRITTEN_BY_INSERT,
			    "korvane-insert <disk image> <disk image>", insert_files);
}

int run_korvane_repack(int argc, char *argv[])
{
	return run_way_back(argc, argv, WRITTEN_BY_REPACK,
			    "korvane-repack <disk image> <disk image>", repack_files);
}
