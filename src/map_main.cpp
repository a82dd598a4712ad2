// korvane-map: shows where every file that the offset table delimits lies in
// the pair of disk images, without cutting anything.
#include "command_line.h"
#include "map.h"
#include "message.h"
#include "pair.h"

int main(int argc, char *argv[])
{
	image_pair pair{};
	if (!take_image_paths(argc, argv, "korvane-map <disk image> <disk image>", &pair) ||
	    !load_pair_for_a_cut(&pair))
		return 1;
	return listing_status(map_files(pair));
}
