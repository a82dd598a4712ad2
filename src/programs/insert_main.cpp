// korvane-insert: puts edited NN.bin files back into the pair of disk images
// that korvane cut them from, each in its own place.
#include "way_back/way_back.h"

int main(int argc, char *argv[])
{
	return run_korvane_insert(argc, argv);
}
