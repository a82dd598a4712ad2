// korvane-map's work: where every file lies, without cutting anything.
#ifndef KORVANE_MAP_H
#define KORVANE_MAP_H

#include "core/image_pair.h"

// Lists where every file that the offset table delimits lies, one line a
// file, then one line on how the walk ended; writes no file. Returns false
// after reporting the first failure on standard error.
bool map_files(const image_pair &pair);

// korvane-map from its command line to its exit status.
int run_korvane_map(int argc, char *argv[]);

#endif
