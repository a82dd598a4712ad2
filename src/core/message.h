// How the programs tell what happened: failures as one line on standard
// error, and the status of a run that listed on standard output.
#ifndef KORVANE_MESSAGE_H
#define KORVANE_MESSAGE_H

#include "platform/storage.h"

#include <cstddef>
#include <cstdio>

// The one way failures are told: a line on standard error, in one write.
template <typename... Arguments> void report(const char *format, Arguments... arguments)
{
	static char message[MESSAGE_LIMIT];
	int length = std::snprintf(message, sizeof message, format, arguments...);
	// With standard error gone there is nobody left to tell.
	if (length < 0)
		return;
	if (static_cast<std::size_t>(length) >= sizeof message) {
		(void)std::fprintf(stderr, format, arguments...);
		return;
	}
	write_message(message, static_cast<std::size_t>(length));
}

// "byte" for one, else "bytes", as a count of them is said.
const char *byte_count_noun(unsigned long long count);

// The exit status of a run that listed on standard output: 1 after a failure
// (reported already), or when the listing could not be written, which it
// reports; else 0.
int listing_status(bool succeeded);

#endif
