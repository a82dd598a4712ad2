// korvane-repack: puts edited NN.bin files back into the pair of disk images
// even when their sizes changed, moving the files behind them.
#include "way_back/way_back.h"

int main(int argc, char *argv[])
{
	return run_korvane_repack(argc, argv);
}
