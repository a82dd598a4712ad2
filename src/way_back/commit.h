// The last steps of a replacement, one path for a run and for the recovery
// of a run that died: the images held for their renames, each copy locked
// and renamed over its image in slot order, the renames flushed.
#ifndef KORVANE_COMMIT_H
#define KORVANE_COMMIT_H

#include "core/image_pair.h"
#include "records/pair.h"

// With the images open and locked: where locks belong to paths, closes the
// run's own handles (Windows renames nothing over an open file; the path
// locks still hold), then holds each marked image for its rename, so that
// another program that holds one open refuses the run before any rename.
// False with the slot refused and its reason; nothing is held then.
bool reserve_images(image_pair *pair, const pair_targets &targets, const bool slots[IMAGE_SLOTS],
		    std::size_t *refused, failure *why);

// Gives the holds up and renames each marked slot's copy over its image in
// slot order, each copy locked first: between the renames the first image's
// name names its copy, and no cut may load it before the pair is whole.
// False with the slot that failed and its reason; the marked slots
// before it are renamed. The locks stay in `locks` until release_copies.
struct copy_locks {
	std::FILE *file[IMAGE_SLOTS];
};
bool rename_copies(const pair_targets &targets, const bool slots[IMAGE_SLOTS], copy_locks *locks,
		   std::size_t *failed, failure *why);
void release_copies(copy_locks *locks);

// Flushes each marked slot's directory as flush_directories does, after
// renames whose durability the message then puts in doubt: "can't flush
// PATH" of the first that failed, reported.
bool flush_or_report(const pair_targets &targets, const bool slots[IMAGE_SLOTS],
		     const char *const paths[IMAGE_SLOTS]);

#endif
