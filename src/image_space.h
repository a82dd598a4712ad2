// The one byte space that holds both disk images, and the walk that cuts it
// into numbered files.
#ifndef KORVANE_IMAGE_SPACE_H
#define KORVANE_IMAGE_SPACE_H

#include <cstddef>
#include <cstdint>

constexpr std::size_t IMAGE_SLOTS = 2;
constexpr std::size_t IMAGE_SLOT_SIZE = 0x268000;
constexpr std::size_t IMAGE_SPACE_SIZE = IMAGE_SLOTS * IMAGE_SLOT_SIZE;
constexpr std::size_t OFFSET_TABLE_POS = 0x2C00;
constexpr std::size_t OFFSET_TABLE_ENTRIES = 256;

extern unsigned char image_space[IMAGE_SPACE_SIZE];

std::int32_t get_be32(const unsigned char *p);

// The one way failures are told: a line on standard error, format with one
// %s for subject.
void report(const char *format, const char *subject);

// Writes every file that the offset table delimits into the working
// directory and lists its name on standard output. Returns false after
// reporting the first failure on standard error; the walk ends there.
bool extract_files();

#endif
