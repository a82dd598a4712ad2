// korvane: loads two disk images into one byte space and cuts out every file
// that the offset table in the first image delimits.
//
// Every message and every byte of the listing is produced while no file is
// open, so even with a standard stream closed at start no text can land in
// a file that the run opened.
#include "image_space.h"

#include <cstdio>

static int usage()
{
	report("%s\n", "korvane <disk image> <disk image>");
	return 1;
}

// One request for the whole slot; an unbuffered stream reads straight into
// the image space and keeps reading until the slot is full or the input
// ends, so pipes arrive whole. Short and empty images are normal.
static bool load_image(const char *path, std::size_t slot)
{
	std::FILE *in = std::fopen(path, "rb");
	if (in == nullptr) {
		report("can't open %s\n", path);
		return false;
	}
	(void)std::setvbuf(in, nullptr, _IONBF, 0);
	(void)std::fread(image_space + slot * IMAGE_SLOT_SIZE, 1, IMAGE_SLOT_SIZE, in);
	bool loaded = std::ferror(in) == 0;
	if (std::fclose(in) != 0)
		loaded = false;
	if (!loaded)
		report("can't read %s\n", path);
	return loaded;
}

int main(int argc, char *argv[])
{
	if (argc != 3)
		return usage();
	if (!load_image(argv[1], 0) || !load_image(argv[2], 1))
		return 1;

	const bool extracted = extract_files();
	// The walk may have failed already; one message per run is enough.
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
		if (extracted)
			report("can't write %s\n", "standard output");
		return 1;
	}
	return extracted ? 0 : 1;
}
