// The way back of korvane-repack: edited NN.bin files of any size.
#ifndef KORVANE_REPACK_FILES_H
#define KORVANE_REPACK_FILES_H

#include "core/image_pair.h"

// Puts every NN.bin of the working directory into the space, marking its
// number in `present`: a file whose size changed takes a new place,
// the files behind it move and the table's entries follow. When every file
// keeps its length, the way is korvane-insert's own. Refuses, with a
// message, a layout that leaves no room, moves the table or lets the walk
// run on; changed says which images the space now holds other bytes for,
// and an image's length grows to its last byte in use.
bool repack_files(image_pair *pair, bool changed[IMAGE_SLOTS], bool present[OFFSET_TABLE_ENTRIES]);

#endif
