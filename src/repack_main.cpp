// korvane-repack: puts edited NN.bin files back into the pair of disk images
// even when their sizes changed, moving the files behind them.
#include "repack_files.h"
#include "way_back.h"

constexpr const char *USAGE = "korvane-repack <disk image> <disk image>";

int main(int argc, char *argv[])
{
	return run_way_back(argc, argv, USAGE, repack_files);
}
