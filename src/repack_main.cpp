// korvane-repack: puts edited NN.bin files back into the pair of disk images
// even when their sizes changed, moving the files behind them.
#include "repack_files.h"

int main(int argc, char *argv[])
{
	return run_korvane_repack(argc, argv);
}
