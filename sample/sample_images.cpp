// The pair of disk images for trying korvane out, made by the program of
// the build and by the page alike.
//
// The small sample yields five files: 00, 02, 03 and 04, with 01 empty, and
// 03 crossing from the end of the first image into the start of the second.
#include "sample_images.h"

#include "core/image_space.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

static unsigned char first_image[IMAGE_SLOT_SIZE];
static unsigned char second_image[IMAGE_SLOT_SIZE];

static void put_be32(unsigned char *p, std::uint32_t value)
{
	p[0] = static_cast<unsigned char>(value >> 24U);
	p[1] = static_cast<unsigned char>(value >> 16U);
	p[2] = static_cast<unsigned char>(value >> 8U);
	p[3] = static_cast<unsigned char>(value);
}

static void set_entry(std::size_t k, std::uint32_t offset)
{
	put_be32(first_image + OFFSET_TABLE_POS + 4 * k, offset);
}

// Copies text to an image-space offset, across the slot boundary if need be.
static void put_text(std::size_t offset, const char *text)
{
	for (std::size_t i = 0; text[i] != '\0'; i++, offset++) {
		if (offset < IMAGE_SLOT_SIZE)
			first_image[offset] = static_cast<unsigned char>(text[i]);
		else
			second_image[offset - IMAGE_SLOT_SIZE] =
				static_cast<unsigned char>(text[i]);
	}
}

static std::size_t make_small_sample()
{
	static const char *const texts[] = {
		"file 00: the first file of the first image\n",
		"",
		"file 02: follows the empty number 01\n",
		"file 03: begins in the first image ... and ends in the second\n",
		"file 04: lies wholly in the second image\n",
	};
	constexpr std::size_t file_count = sizeof texts / sizeof texts[0];
	// Start so that file 03 straddles the boundary between the slots.
	std::size_t offset = IMAGE_SLOT_SIZE - std::strlen(texts[0]) - std::strlen(texts[2]) -
			     std::strlen(texts[3]) / 2;
	for (std::size_t k = 0; k < file_count; k++) {
		set_entry(k, static_cast<std::uint32_t>(offset));
		put_text(offset, texts[k]);
		offset += std::strlen(texts[k]);
	}
	set_entry(file_count, static_cast<std::uint32_t>(offset));
	// A descending pair ends the walk; the rest of the table stays zero.
	set_entry(file_count + 1, 0);
	return offset - IMAGE_SLOT_SIZE;
}

static std::size_t make_worst_case()
{
	std::uint32_t state = 0x9E3779B9U;
	for (std::size_t i = 0; i < IMAGE_SLOT_SIZE; i++) {
		state = state * 1664525U + 1013904223U;
		first_image[i] = static_cast<unsigned char>(state >> 24U);
		second_image[i] = static_cast<unsigned char>(state >> 16U);
	}
	// 256 ascending entries from 0 to the end of the space: 255 files
	// that together cover every byte of it.
	for (std::size_t k = 0; k < OFFSET_TABLE_ENTRIES; k++)
		set_entry(k, static_cast<std::uint32_t>(IMAGE_SPACE_SIZE * k /
							(OFFSET_TABLE_ENTRIES - 1)));
	return IMAGE_SLOT_SIZE;
}

static bool write_image(const char *path, const unsigned char *bytes, std::size_t length)
{
	std::FILE *out = std::fopen(path, "wb");
	if (out == nullptr) {
		std::fprintf(stderr, "make_sample_images: can't create %s\n", path);
		return false;
	}
	bool written = std::fwrite(bytes, 1, length, out) == length;
	if (std::fclose(out) != 0)
		written = false;
	if (!written)
		std::fprintf(stderr, "make_sample_images: can't write %s\n", path);
	return written;
}

int run_make_sample_images(int argc, char *argv[])
{
	const bool worst_case = argc == 4 && std::strcmp(argv[1], "--worst-case") == 0;
	if (argc != 3 && !worst_case) {
		std::fputs("usage: make_sample_images [--worst-case] <first> <second>\n", stderr);
		return 1;
	}
	const std::size_t second_length = worst_case ? make_worst_case() : make_small_sample();
	const char *first_path = argv[argc - 2];
	const char *second_path = argv[argc - 1];
	if (!write_image(first_path, first_image, IMAGE_SLOT_SIZE) ||
	    !write_image(second_path, second_image, second_length))
		return 1;
	return 0;
}
