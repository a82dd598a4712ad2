// What every program takes on its command line: exactly two images.
#ifndef KORVANE_COMMAND_LINE_H
#define KORVANE_COMMAND_LINE_H

#include "core/image_pair.h"

// The two paths as typed, into the pair; the usage line, reported, and
// false for any other count.
bool take_image_paths(int argc, const char *const argv[], const char *usage, image_pair *pair);

#endif
