// make_sample_images: writes a pair of disk images for trying korvane out.
#include "sample_images.h"

int main(int argc, char *argv[])
{
	return run_make_sample_images(argc, argv);
}
