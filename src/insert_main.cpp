// korvane-insert: puts edited NN.bin files back into the pair of disk images
// that korvane cut them from, each in its own place.
#include "insert.h"
#include "way_back.h"

constexpr const char *USAGE = "korvane-insert <disk image> <disk image>";

static bool insert(image_pair *pair, bool changed[IMAGE_SLOTS])
{
	return insert_files(*pair, changed);
}

int main(int argc, char *argv[])
{
	return run_way_back(argc, argv, USAGE, insert);
}
