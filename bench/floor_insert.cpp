// The floor of korvane-insert for one edit in a long second image: its steps
// and no more, with the tail by the best way the file system has. Loads
// both slots, puts the edit's bytes in place, writes a private copy of the
// second image (the slot, then the tail by a clone, else by the kernel's
// copy of its data ranges), gives it the image's owner and bits, flushes
// it, renames it over the image and flushes the directory. It checks
// nothing that the system does not.
//
// Usage: floor_insert FIRST SECOND OFFSET EDIT   (OFFSET into the second)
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
	const int edit = open(argv[4], O_RDONLY);
	struct stat edited {};
	if (edit < 0 || fstat(edit, &edited) != 0 ||
	    read(edit, slots[1] + offset, static_cast<std::size_t>(edited.st_size)) !=
		    edited.st_size ||
	    close(edit) != 0)
		fail(argv[4]);

	struct stat image {};
	if (fstat(second, &image) != 0)
		fail(argv[2]);
	const std::string copy = std::string(argv[2]) + ".floor";
	const int out = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
	if (out < 0 || write(out, slots[1], SLOT) != SLOT)
		fail(copy.c_str());
	file_clone_range range{};
	range.src_fd = second;
	range.src_offset = SLOT;
	range.dest_offset = SLOT;
	if (ioctl(out, FICLONERANGE, &range) != 0)
		copy_data_ranges(second, out, image.st_size);
	if (ftruncate(out, image.st_size) != 0 || fchown(out, image.st_uid, image.st_gid) != 0 ||
	    fchmod(out, image.st_mode & 07777U) != 0 || fsync(out) != 0 || close(out) != 0)
		fail(copy.c_str());
	if (rename(copy.c_str(), argv[2]) != 0)
		fail("rename");
	const std::string path = argv[2];
	const std::size_t slash = path.rfind('/');
	const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
	const int parent = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
	if (parent < 0 || fsync(parent) != 0 || close(parent) != 0)
		fail(directory.c_str());
	return close(first) == 0 && close(second) == 0 ? 0 : 1;
}
