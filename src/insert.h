// The way back: edited NN.bin files go into the image space in their own
// places, and the images whose bytes changed are replaced on disk.
#ifndef KORVANE_INSERT_H
#define KORVANE_INSERT_H

#include "image_space.h"

// Which images the edits changed; set by insert_files.
extern bool image_changed[IMAGE_SLOTS];

// Walks the offset table and puts every NN.bin of the working directory
// into its run of the image space, listing its name on standard output.
// Refuses, with a message, a file of the wrong size, one that would change
// the offset table, and one with bytes past the end of an image. paths are
// the images as typed, for the messages.
bool insert_files(const char *const paths[IMAGE_SLOTS]);

// Writes a complete copy of each changed image beside it and only then
// renames the copies over the originals; the images must be held, as
// load_image_pair with an exclusive lock leaves them, and their targets
// found, as finish_earlier_insertion finds them. Before the renames a
// failure leaves the originals as they were and no copy behind. When both
// images change, a record of the two renames is on disk before the first,
// so that a run that dies between them is finished by the next.
bool replace_images(const char *const paths[IMAGE_SLOTS]);

enum earlier_run { NOTHING_PENDING, EARLIER_RUN_FINISHED, EARLIER_RUN_FAILED };

// With both images open and locked, before they are loaded: finishes what a
// run that died left, from its record (its renames done, or its copies
// removed), and removes any copy a dead run left. After EARLIER_RUN_FINISHED
// the images must be opened again, since their paths may name new files;
// after EARLIER_RUN_FAILED the reason has been reported.
earlier_run finish_earlier_insertion(const char *const paths[IMAGE_SLOTS]);

#endif
