#include "image_space.h"

#include <cstdio>

unsigned char image_space[IMAGE_SPACE_SIZE];
std::size_t image_length[IMAGE_SLOTS];

std::int32_t get_be32(const unsigned char *p)
{
	const std::uint32_t value =
		static_cast<std::uint32_t>(p[0]) << 24U | static_cast<std::uint32_t>(p[1]) << 16U |
		static_cast<std::uint32_t>(p[2]) << 8U | static_cast<std::uint32_t>(p[3]);
	// The top byte lands in the sign bit: the conversion wraps with every
	// compiler we build with, and by rule from C++20 on.
	return static_cast<std::int32_t>(value);
}

// One request for the whole slot; an unbuffered stream reads straight into
// the image space and keeps reading until the slot is full or the input
// ends, so pipes arrive whole. Short and empty images are normal.
bool load_image(const char *path, std::size_t slot)
{
	std::FILE *in = std::fopen(path, "rb");
	if (in == nullptr) {
		report("can't open %s\n", path);
		return false;
	}
	(void)std::setvbuf(in, nullptr, _IONBF, 0);
	image_length[slot] =
		std::fread(image_space + slot * IMAGE_SLOT_SIZE, 1, IMAGE_SLOT_SIZE, in);
	bool loaded = std::ferror(in) == 0;
	if (std::fclose(in) != 0)
		loaded = false;
	if (!loaded)
		report("can't read %s\n", path);
	return loaded;
}

bool load_images(int argc, char *argv[], const char *usage)
{
	if (argc != 3) {
		report("%s\n", usage);
		return false;
	}
	return load_image(argv[1], 0) && load_image(argv[2], 1);
}

bool walk_offset_table(file_action action)
{
	const unsigned char *table = image_space + OFFSET_TABLE_POS;
	constexpr auto space_end = static_cast<std::int64_t>(IMAGE_SPACE_SIZE);

	for (std::size_t k = 0; k + 1 < OFFSET_TABLE_ENTRIES; k++) {
		// Read afresh each time: an action may write into the space.
		const std::int32_t start = get_be32(table + 4 * k);
		const std::int32_t end = get_be32(table + 4 * k + 4);
		if (start == end)
			continue;
		if (end < start)
			break;

		char name[sizeof "fe.bin"];
		(void)std::snprintf(name, sizeof name, "%02x.bin", static_cast<unsigned>(k));
		// Checked before any subtraction, so that no pair can overflow.
		if (start < 0 || end > space_end) {
			report("bad offsets for %s\n", name);
			return false;
		}
		if (!action(name, static_cast<std::size_t>(start),
			    static_cast<std::size_t>(end - start)))
			return false;
	}
	return true;
}
