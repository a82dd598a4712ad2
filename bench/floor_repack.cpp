// The floor of korvane-repack when number 00's file takes a new size on a
// pair whose table lies before the files and whose 256 entries all ascend:
// its steps and no more. Loads both slots, moves every file behind 00 by the
// difference, zeroes what they left, shifts the entries after the first,
// puts the edit's bytes in 00's place and replaces both images as one step.
// It checks nothing that the system does not.
//
// Usage: floor_repack FIRST SECOND EDIT
#include "floor_steps.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t TABLE = 0x2C00;
constexpr std::size_t ENTRIES = 256;
unsigned char space[2 * SLOT];

std::int64_t entry(std::size_t k)
{
	const unsigned char *at = space + TABLE + 4 * k;
	return static_cast<std::int64_t>(std::uint32_t{at[0]} << 24U | std::uint32_t{at[1]} << 16U |
					 std::uint32_t{at[2]} << 8U | at[3]);
}

void set_entry(std::size_t k, std::int64_t value)
{
	unsigned char *at = space + TABLE + 4 * k;
	for (unsigned i = 0; i < 4; i++)
		at[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >>
						   (24U - 8U * i));
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 4) {
		std::fputs("usage: floor_repack FIRST SECOND EDIT\n", stderr);
		return 2;
	}
	int files[2] = {-1, -1};
	read_slot(argv[1], space, &files[0]);
	read_slot(argv[2], space + SLOT, &files[1]);
	struct stat edit {};
	if (stat(argv[3], &edit) != 0)
		fail(argv[3]);
	const std::int64_t start = entry(0);
	const std::int64_t behind = entry(1);
	const std::int64_t end = entry(ENTRIES - 1);
	const std::int64_t moved = start + edit.st_size - behind;
	std::memmove(space + behind + moved, space + behind,
		     static_cast<std::size_t>(end - behind));
	if (moved < 0)
		std::memset(space + end + moved, 0, static_cast<std::size_t>(-moved));
	for (std::size_t k = 1; k < ENTRIES; k++)
		set_entry(k, entry(k) + moved);
	read_edit(argv[3], space + start);
	replace_pair(argv + 1, files, space);
	return 0;
}
