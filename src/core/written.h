// The end of a stream, said one way everywhere: every byte of a written
// one reached the file, or the failure is handed back.
#ifndef KORVANE_WRITTEN_H
#define KORVANE_WRITTEN_H

#include <cstddef>
#include <cstdio>

#include "platform/storage.h"

// Flushes and closes a stream that was written, and closes it whatever
// happened. True only when it was written whole so far (`whole`) and the
// flush, the stream's error mark and the close all say so; else false with
// the system's error, unless `whole` was false for a failure given already.
bool close_written(std::FILE *stream, bool whole, failure *why);

// Closes the streams that were only read, or held for their locks, and
// empties their places: such a close loses nothing, whatever it answers.
void close_read_streams(std::FILE *streams[], std::size_t count);

// Whether everything listed on standard output so far got out.
bool listing_written();

#endif
