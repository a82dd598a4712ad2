// korvane: loads two disk images into one byte space and cuts out every file
// that the offset table in the first image delimits.
//
// Every message and every byte of the listing is produced while no file is
// open, so even with a standard stream closed at start no text can land in
// a file that the run opened.
#include "command_line.h"
#include "extract.h"
#include "message.h"
#include "pair.h"

int main(int argc, char *argv[])
{
	image_pair pair{};
	if (!take_image_paths(argc, argv, "korvane <disk image> <disk image>", &pair) ||
	    !load_pair_for_a_cut(&pair))
		return 1;
	return listing_status(extract_files());
}
