// What a file holds, as a pair record knows it: its size and a digest of
// its first slot's worth of bytes. A disk that comes back under another
// device number, a touch, a folder moved to another file system change none
// of them; bytes past the slot of a long image are taken as they are, since
// no run changes them and reading gigabytes again would cost a run its speed.
#ifndef KORVANE_CONTENT_H
#define KORVANE_CONTENT_H

#include <cstddef>
#include <cstdio>

#include "platform/storage.h"

struct file_content {
	unsigned long long size;
	unsigned long long digest;
};

bool same_content(const file_content &a, const file_content &b);

// A 64-bit digest of the bytes, over little-endian words on every CPU so
// that a record reads the same on any machine.
unsigned long long digest_of(const unsigned char *bytes, std::size_t length);

// The content of an open file, read from its start in pieces. False with
// the reason when it can't be read, or is not a regular file.
bool content_of_file(std::FILE *file, file_content *content, failure *why);

// Whether a regular file holds the bytes at `offset`, read in pieces up to
// the first difference. False too when it can't be read there: a file that
// can't show its bytes is taken for one that differs.
bool file_holds(std::FILE *file, std::size_t offset, const unsigned char *bytes,
		std::size_t length);

#endif
