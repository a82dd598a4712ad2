#include "core/message.h"
#include "core/written.h"

int listing_status(bool succeeded)
{
	// The walk may have failed already; one message per run is enough.
	if (!listing_written()) {
		if (succeeded)
			report("can't write %s\n", "standard output");
		return 1;
	}
	return succeeded ? 0 : 1;
}

const char *byte_count_noun(unsigned long long count)
{
	return count == 1 ? "byte" : "bytes";
}
