// korvane's work: every file of the table cut out of the space.
#ifndef KORVANE_EXTRACT_H
#define KORVANE_EXTRACT_H

#include "core/image_space.h"

// Writes every file that the offset table delimits into the working
// directory and lists its name on standard output. Returns false after
// reporting the first failure on standard error; the walk ends there.
bool extract_files();

// korvane from its command line to its exit status.
int run_korvane(int argc, char *argv[]);

#endif
