// The run of a program that puts files back into the pair: the pair opened
// and held, what dead runs left settled first, then the files put into the
// space and the changed images replaced. korvane-insert and korvane-repack
// differ only in how the files go into the space.
#ifndef KORVANE_WAY_BACK_H
#define KORVANE_WAY_BACK_H

#include "image_space.h"
#include "pair.h"

// Puts the working directory's NN.bin files into the space, and marks
// each number whose file is present in `present`; says which images the
// space now holds other bytes for, and sets the length of an image that
// grows. False after a refusal, reported, with nothing written.
using put_files = bool (*)(image_pair *pair, bool changed[IMAGE_SLOTS],
			   bool present[OFFSET_TABLE_ENTRIES]);

// The whole run, from the command line to the exit status, of the program
// that `writer` names.
int run_way_back(int argc, char *argv[], record_writer writer, const char *usage, put_files put);

#endif
