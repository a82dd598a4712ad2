// korvane-map: shows where every file that the offset table delimits lies in
// the pair of disk images, without cutting anything.
#include "cut/map.h"

int main(int argc, char *argv[])
{
	return run_korvane_map(argc, argv);
}
