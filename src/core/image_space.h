// The one byte space that holds both disk images, and what its bytes mean.
#ifndef KORVANE_IMAGE_SPACE_H
#define KORVANE_IMAGE_SPACE_H

#include <cstddef>
#include <cstdint>

constexpr std::size_t IMAGE_SLOTS = 2;
constexpr std::size_t IMAGE_SLOT_SIZE = 0x268000;
constexpr std::size_t IMAGE_SPACE_SIZE = IMAGE_SLOTS * IMAGE_SLOT_SIZE;
constexpr std::size_t OFFSET_TABLE_POS = 0x2C00;
constexpr std::size_t OFFSET_TABLE_ENTRIES = 256;
constexpr std::size_t OFFSET_TABLE_END = OFFSET_TABLE_POS + 4 * OFFSET_TABLE_ENTRIES;

// The one space, filled by loading a pair; the rest of each slot past its
// image is zero.
unsigned char *image_space();

std::int32_t get_be32(const unsigned char *p);

// Whether every byte of the run is zero.
bool all_zero(const unsigned char *bytes, std::size_t length);

// The part of the run [start, start + length) that lies in [from, to), as
// offsets into the run; false when they share no byte.
bool overlap(std::size_t start, std::size_t length, std::size_t from, std::size_t to,
	     std::size_t *first, std::size_t *last);

#endif
