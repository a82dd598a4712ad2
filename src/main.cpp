// korvane: loads two disk images into one byte space and cuts out every file
// that the offset table in the first image delimits.
//
// Every message and every byte of the listing is produced while no file is
// open, so even with a standard stream closed at start no text can land in
// a file that the run opened.
#include "image_space.h"

#include <cstdio>

int main(int argc, char *argv[])
{
	if (!load_images(argc, argv, "korvane <disk image> <disk image>", SHARED_LOCK))
		return 1;

	const bool extracted = extract_files();
	// The walk may have failed already; one message per run is enough.
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
		if (extracted)
			report("can't write %s\n", "standard output");
		return 1;
	}
	return extracted ? 0 : 1;
}
