// korvane: loads two disk images into one byte space and cuts out every file
// that the offset table in the first image delimits.
#include "cut/extract.h"

int main(int argc, char *argv[])
{
	return run_korvane(argc, argv);
}
