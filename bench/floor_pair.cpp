// The floor of a run that changes both images of a pair as one step, as
// edits in both do, or a file's new size (its end entry in the first image's
// table, its bytes in the second): its steps and no more. Loads both slots,
// puts each edit's bytes at its offset into the space, and replaces both
// images as one step. It checks nothing that the system does not.
//
// Usage: floor_pair FIRST SECOND OFFSET EDIT [OFFSET EDIT]...
//        (OFFSET into the space: the second image's slot starts at 0x268000)
#include "floor_steps.h"

#include <cstdio>
#include <cstdlib>

namespace {

unsigned char space[2 * SLOT];

} // namespace

int main(int argc, char *argv[])
{
	if (argc < 5 || argc % 2 == 0) {
		std::fputs("usage: floor_pair FIRST SECOND OFFSET EDIT [OFFSET EDIT]...\n", stderr);
		return 2;
	}
	int files[2] = {-1, -1};
	read_slot(argv[1], space, &files[0]);
	read_slot(argv[2], space + SLOT, &files[1]);
	for (int edit = 3; edit < argc; edit += 2)
		read_edit(argv[edit + 1], space + std::strtol(argv[edit], nullptr, 0));
	replace_pair(argv + 1, files, space);
	return 0;
}
