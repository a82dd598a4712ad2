// The platform's calls for making a replacement durable; everything else in
// the programs is the standard library.
#ifndef KORVANE_STORAGE_H
#define KORVANE_STORAGE_H

#include <cstdio>

// Pushes what was written to the file down to stable storage.
bool flush_to_storage(std::FILE *file);

// Makes a rename inside the directory durable.
bool flush_directory(const char *path);

#endif
