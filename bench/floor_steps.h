// The steps that the floors of the bench share: each as the system does it,
// with no check the system does not make.
#ifndef KORVANE_BENCH_FLOOR_STEPS_H
#define KORVANE_BENCH_FLOOR_STEPS_H

#include <sys/types.h>

constexpr off_t SLOT = 0x268000;

// Says what failed, as perror does, and ends the run with status 1.
[[noreturn]] void fail(const char *what);

// Opens and locks the image, and reads its first slot into `slot`.
void read_slot(const char *path, unsigned char *slot, int *fd);

// Copies the data ranges of `in` past the slot to `out`, by the kernel,
// leaving the holes holes.
void copy_data_ranges(int in, int out, off_t size);

// Writes PATH.floor, a private copy of the image from its slot's bytes, then
// any tail by a clone, else by the kernel's copy of its data ranges, with
// the image's owner and bits, flushed.
void write_copy(const char *path, int original, const unsigned char *slot);

// Reads the whole edited file into the space at `at`.
void read_edit(const char *path, unsigned char *at);

// Flushes the directory that holds the path.
void flush_directory(const char *path);

// Replaces both images of a pair from the space, their two slots one after
// the other, as one step: a flushed copy of each, a record of the two
// renames beside each, flushed with the directory, both renames flushed,
// the records removed and that flushed too. Closes both images.
void replace_pair(char *const paths[2], const int files[2], const unsigned char *space);

#endif
