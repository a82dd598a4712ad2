/*
 * Points the pair's paths straight into argv, uncopied, once the argument count fits.
 */
#include "core/command_line.h"
#include "core/message.h"

bool take_image_paths(int argc, const char *const argv[], const char *usage, image_pair *pair)
{
	// argv[0] counts too, so two images make argc 3.
	if (argc != 1 + static_cast<int>(IMAGE_SLOTS)) {
		report("%s\n", usage);
		return false;
	}
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		pair->paths[slot] = argv[1 + slot];
	return true;
}
