// The platform's calls for replacing a file safely; everything else in the
// programs is the standard library.
#ifndef KORVANE_STORAGE_H
#define KORVANE_STORAGE_H

#include <cstdio>

// Creates a file for binary writing that did not exist before; nullptr
// with errno EEXIST when something has the name already.
std::FILE *create_new_file(const char *path);

// Pushes what was written to the file down to stable storage.
bool flush_to_storage(std::FILE *file);

// Makes a rename inside the directory durable.
bool flush_directory(const char *path);

#endif
