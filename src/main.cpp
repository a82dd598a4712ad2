// korvane: loads two disk images into one byte space and cuts out every file
// that the offset table in the first image delimits.
//
// Every message and every byte of the listing is produced while no file is
// open, so even with a standard stream closed at start no text can land in
// a file that the run opened.
#include "image_space.h"

int main(int argc, char *argv[])
{
	if (!load_images(argc, argv, "korvane <disk image> <disk image>", SHARED_LOCK))
		return 1;
	return listing_status(extract_files());
}
