// korvane-map: shows where every file that the offset table delimits lies in
// the pair of disk images, without cutting anything.
#include "image_space.h"

int main(int argc, char *argv[])
{
	if (!load_images(argc, argv, "korvane-map <disk image> <disk image>", SHARED_LOCK))
		return 1;
	return listing_status(map_files());
}
