#include "message.h"

int listing_status(bool succeeded)
{
	// The walk may have failed already; one message per run is enough.
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
		if (succeeded)
			report("can't write %s\n", "standard output");
		return 1;
	}
	return succeeded ? 0 : 1;
}
