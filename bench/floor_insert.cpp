// The floor of korvane-insert for one edit in a long second image: its steps
// and no more, with the tail by the best way the file system has. Loads
// both slots, puts the edit's bytes in place, writes a private copy of the
// second image (the slot, then the tail by a clone, else by the kernel's
// copy of its data ranges), gives it the image's owner and bits, flushes
// it, renames it over the image and flushes the directory. It checks
// nothing that the system does not.
//
// Usage: floor_insert FIRST SECOND OFFSET EDIT   (OFFSET into the second)
#include "floor_steps.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

unsigned char slots[2][SLOT];

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 5) {
		std::fputs("usage: floor_insert FIRST SECOND OFFSET EDIT\n", stderr);
		return 2;
	}
	int first = -1;
	int second = -1;
	read_slot(argv[1], slots[0], &first);
	read_slot(argv[2], slots[1], &second);
	const long offset = std::strtol(argv[3], nullptr, 0);
	read_edit(argv[4], slots[1] + offset);

	write_copy(argv[2], second, slots[1]);
	const std::string copy = std::string(argv[2]) + ".floor";
	if (rename(copy.c_str(), argv[2]) != 0)
		fail("rename");
	flush_directory(argv[2]);
	return close(first) == 0 && close(second) == 0 ? 0 : 1;
}
