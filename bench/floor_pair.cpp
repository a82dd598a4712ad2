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
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr off_t SLOT = 0x268000;
constexpr off_t TABLE = 0x2C00;
unsigned char slots[2][SLOT];

[[noreturn]] void fail(const char *what)
{
	std::perror(what);
	std::exit(1);
}

void read_slot(const char *path, unsigned char *slot, int *fd)
{
	*fd = open(path, O_RDONLY);
	if (*fd < 0 || flock(*fd, LOCK_EX) != 0)
		fail(path);
	for (off_t at = 0; at < SLOT;) {
		const ssize_t got = pread(*fd, slot + at, static_cast<std::size_t>(SLOT - at), at);
		if (got < 0)
			fail(path);
		if (got == 0)
			break;
		at += got;
	}
}

void copy_data_ranges(int in, int out, off_t size)
{
	for (off_t at = SLOT; at < size;) {
		off_t data = lseek(in, at, SEEK_DATA);
		if (data < 0)
			break;
		off_t hole = lseek(in, data, SEEK_HOLE);
		if (hole < 0 || hole > size)
			hole = size;
		off_t in_at = data;
		off_t out_at = data;
		while (in_at < hole)
			if (copy_file_range(in, &in_at, out, &out_at,
					    static_cast<std::size_t>(hole - in_at), 0) <= 0)
				fail("copy_file_range");
		at = hole;
	}
}

void write_copy(const char *path, int original, const unsigned char *slot)
{
	struct stat image {};
	if (fstat(original, &image) != 0)
		fail(path);
	const std::string copy = std::string(path) + ".floor";
	const off_t kept = image.st_size < SLOT ? image.st_size : SLOT;
	const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
	if (out < 0 || write(out, slot, static_cast<std::size_t>(kept)) != kept)
		fail(copy.c_str());
	if (image.st_size > SLOT) {
		file_clone_range range{};
		range.src_fd = original;
		range.src_offset = SLOT;
		range.dest_offset = SLOT;
		if (ioctl(out, FICLONERANGE, &range) != 0)
			copy_data_ranges(original, out, image.st_size);
	}
	if (ftruncate(out, image.st_size) != 0 || fchown(out, image.st_uid, image.st_gid) != 0 ||
	    fchmod(out, image.st_mode & 07777U) != 0 || fsync(out) != 0 || close(out) != 0)
		fail(copy.c_str());
}

void write_record(const char *path)
{
	const std::string record = std::string(path) + ".floor-pair";
	const std::string text = "the two renames of this pair\n";
	const int out = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
	if (out < 0 || write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
	    fsync(out) != 0 || close(out) != 0)
		fail(record.c_str());
}

void flush_directory(const char *path)
{
	const std::string name = path;
	const std::size_t slash = name.rfind('/');
	const std::string directory = slash == std::string::npos ? "." : name.substr(0, slash + 1);
	const int parent = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
	if (parent < 0 || fsync(parent) != 0 || close(parent) != 0)
		fail(directory.c_str());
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
	const int edit = open(argv[5], O_RDONLY);
	struct stat edited {};
	if (edit < 0 || fstat(edit, &edited) != 0 ||
	    read(edit, slots[1] + offset, static_cast<std::size_t>(edited.st_size)) !=
		    edited.st_size ||
	    close(edit) != 0)
		fail(argv[5]);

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
