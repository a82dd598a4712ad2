// The floor of a run that changes both images of a pair, as one file's new
// size does (its end entry in the first image's table, its bytes in the
// second): its steps and no more. Loads both slots, sets entry 1 of the
// table and puts the edit's bytes in place, writes a private copy of each
// image (the slot, then any tail by a clone, else by the kernel's copy of its
// data ranges) with the image's owner and bits, flushed; writes a record of
// the two renames beside each image, flushed, and flushes the directory;
// renames both copies, flushes the directory, removes the records and
// flushes it again. It checks nothing that the system does not.
//
// Usage: floor_pair FIRST SECOND ENTRY OFFSET EDIT   (OFFSET into the second)
#include "floor_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr off_t TABLE = 0x2C00;
unsigned char slots[2][SLOT];

void write_record(const char *path)
{
	const std::string record = std::string(path) + ".floor-pair";
	const std::string text = "the two renames of this pair\n";
	const int out = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
	if (out < 0 || write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
	    fsync(out) != 0 || close(out) != 0)
		fail(record.c_str());
}

} // namespace

int main(int argc, char *argv[])
{
	if (argc != 6) {
		std::fputs("usage: floor_pair FIRST SECOND ENTRY OFFSET EDIT\n", stderr);
		return 2;
	}
	int files[2] = {-1, -1};
	read_slot(argv[1], slots[0], &files[0]);
	read_slot(argv[2], slots[1], &files[1]);
	const unsigned long entry = std::strtoul(argv[3], nullptr, 0);
	for (int i = 0; i < 4; i++)
		slots[0][TABLE + 4 + i] = static_cast<unsigned char>(entry >> (24 - 8 * i));
	const long offset = std::strtol(argv[4], nullptr, 0);
	read_edit(argv[5], slots[1] + offset);

	for (int slot = 0; slot < 2; slot++)
		write_copy(argv[1 + slot], files[slot], slots[slot]);
	for (int slot = 0; slot < 2; slot++)
		write_record(argv[1 + slot]);
	flush_directory(argv[1]);
	for (int slot = 0; slot < 2; slot++)
		if (rename((std::string(argv[1 + slot]) + ".floor").c_str(), argv[1 + slot]) != 0)
			fail("rename");
	flush_directory(argv[1]);
	for (int slot = 0; slot < 2; slot++)
		if (unlink((std::string(argv[1 + slot]) + ".floor-pair").c_str()) != 0)
			fail("unlink");
	flush_directory(argv[1]);
	return close(files[0]) == 0 && close(files[1]) == 0 ? 0 : 1;
}
