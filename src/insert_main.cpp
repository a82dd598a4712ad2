// korvane-insert: puts edited NN.bin files back into the pair of disk images
// that korvane cut them from, each in its own place.
#include "insert.h"
#include "recovery.h"
#include "storage.h"

#include <cstdio>

constexpr const char *USAGE = "korvane-insert <disk image> <disk image>";
// Passes over what dead runs left before a run gives up.
constexpr int MAX_RECOVERIES = 8;

int main(int argc, char *argv[])
{
	// A lost listing must not stop the replacement; it is reported after.
	ignore_broken_pipe();
	// Held until the images are replaced: no other run loads them meanwhile.
	// A run that died on this pair is finished or taken back first, and the
	// images are opened anew; each pass settles or refuses what it finds,
	// and only a run that dies in between leaves more for the next pass.
	bool finished = false;
	pair_targets targets;
	for (int pass = 1;; pass++) {
		if (!open_images(argc, argv, USAGE, EXCLUSIVE_LOCK))
			return 1;
		const char *const paths[IMAGE_SLOTS] = {argv[1], argv[2]};
		const earlier_run earlier = finish_earlier_insertion(paths, &targets);
		if (earlier == NOTHING_PENDING)
			break;
		release_images();
		if (earlier == EARLIER_RUN_FAILED)
			return 1;
		finished = finished || earlier == EARLIER_RUN_FINISHED;
		if (pass == MAX_RECOVERIES) {
			report("an insertion into %s did not finish: runs keep dying on the pair\n",
			       paths[0]);
			return 1;
		}
	}
	const char *const paths[IMAGE_SLOTS] = {argv[1], argv[2]};
	if (!load_opened_images(paths, EXCLUSIVE_LOCK))
		return 1;
	if (finished) {
		const bool settled = nothing_else_to_put_back();
		release_images();
		return settled ? 0 : 1;
	}
	bool changed[IMAGE_SLOTS] = {};
	if (!insert_files(paths, changed))
		return 1;
	// The whole listing leaves before a copy is opened: a copy that took
	// the number of a closed standard output can't receive any of it.
	const bool listed = std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
	const bool replaced = replace_images(paths, targets, changed);
	release_images();
	if (!replaced)
		return 1;
	if (!listed) {
		report("can't write %s\n", "standard output");
		return 1;
	}
	return 0;
}
