// korvane-map: shows where every file that the offset table delimits lies in
// the pair of disk images, without cutting anything.
#include "image_space.h"

#include <cstdio>

int main(int argc, char *argv[])
{
	if (!load_images(argc, argv, "korvane-map <disk image> <disk image>", SHARED_LOCK))
		return 1;
	const bool mapped = map_files();
	// The walk may have failed already; one message per run is enough.
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
		if (mapped)
			report("can't write %s\n", "standard output");
		return 1;
	}
	return mapped ? 0 : 1;
}
