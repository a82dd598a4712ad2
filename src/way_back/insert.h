// The way back: edited NN.bin files go into the image space in their own
// places, and the images whose bytes changed are replaced on disk.
#ifndef KORVANE_INSERT_H
#define KORVANE_INSERT_H

#include "core/image_pair.h"
#include "records/pair.h"

#include <cstdio>

// Walks the offset table and puts every NN.bin of the working directory
// into its run of the image space, marking its number in `present`.
// Refuses, with a message, a file of the wrong size, one that would change
// the offset table, and one with bytes past the end of an image; changed
// says which images the edits changed.
bool insert_files(image_pair *pair, bool changed[IMAGE_SLOTS], bool present[OFFSET_TABLE_ENTRIES]);

// Opens an NN.bin of the working directory, unbuffered. Null when it is
// absent (`present` false) or can't be opened, which is reported.
std::FILE *open_edited_file(const char *name, bool *present);

// For a run that finished an earlier insertion, which puts nothing back:
// false, with a message naming the first, when an NN.bin here holds other
// bytes than its place, or after a failure of the walk.
bool nothing_else_to_put_back();

#endif
