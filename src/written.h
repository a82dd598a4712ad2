// The end of a written stream, said one way everywhere: every byte reached
// the file, or the failure is noted.
#ifndef KORVANE_WRITTEN_H
#define KORVANE_WRITTEN_H

#include <cstdio>

// Flushes and closes a stream that was written, and closes it whatever
// happened. True only when it was written whole so far (`whole`) and the
// flush, the stream's error mark and the close all say so; else notes the
// system's error, unless an earlier failure was noted already.
bool close_written(std::FILE *stream, bool whole);

// Whether everything listed on standard output so far got out.
bool listing_written();

#endif
