/*
 * Loads an image's slot into memory under a lock, and later writes that memory out as a temporary
 * copy to be renamed over the image. write_copy takes the tail, size, owner and mode from the
 * descriptor that read_slot opened, so it must stay open until then. A failure with no fallback
 * ends the process at once and leaves any temporary files on disk.
 */
#include "floor_steps.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

void fail(const char *what)
{
	std::perror(what);
	std::exit(1);
}

void read_slot(const char *path, unsigned char *slot, int *fd)
{
	*fd = open(path, O_RDONLY);
	if (*fd < 0 || flock(*fd, LOCK_EX) != 0)
		fail(path);
	// pread may return less than asked, so the loop goes on from `at`. A file shorter than the
	// slot leaves the rest of the buffer as the caller had it.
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
		// lseek fails here when only a hole is left; the ftruncate in write_copy then gives the
		// copy its full length.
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

void read_edit(const char *path, unsigned char *at)
{
	const int edit = open(path, O_RDONLY);
	struct stat edited {};
	if (edit < 0 || fstat(edit, &edited) != 0 ||
	    read(edit, at, static_cast<std::size_t>(edited.st_size)) != edited.st_size ||
	    close(edit) != 0)
		fail(path);
}

void flush_directory(const char *path)
{
	const std::string name = path;
	const std::size_t slash = name.rfind('/');
	// Keeping the slash makes "/a.img" give "/" rather than an empty name.
	const std::string directory = slash == std::string::npos ? "." : name.substr(0, slash + 1);
	const int parent = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
	if (parent < 0 || fsync(parent) != 0 || close(parent) != 0)
		fail(directory.c_str());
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
		// src_length stays zero, which means up to the end of the source.
		file_clone_range range{};
		range.src_fd = original;
		range.src_offset = SLOT;
		range.dest_offset = SLOT;
		if (ioctl(out, FICLONERANGE, &range) != 0)
			copy_data_ranges(original, out, image.st_size);
	}
	// The owner comes before the mode because a change of owner can clear the set-user-ID and
	// set-group-ID bits.
	if (ftruncate(out, image.st_size) != 0 || fchown(out, image.st_uid, image.st_gid) != 0 ||
	    fchmod(out, image.st_mode & 07777U) != 0 || fsync(out) != 0 || close(out) != 0)
		fail(copy.c_str());
}

static void write_record(const char *path)
{
	const std::string record = std::string(path) + ".floor-pair";
	const std::string text = "the two renames of this pair\n";
	const int out = open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
	if (out < 0 || write(out, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
	    fsync(out) != 0 || close(out) != 0)
		fail(record.c_str());
}

void replace_pair(char *const paths[2], const int files[2], const unsigned char *space)
{
	// Both copies and both records must be on disk before the first rename, and both renames
	// before a record goes, so that a stop between the renames still finds the records.
	for (int slot = 0; slot < 2; slot++)
		write_copy(paths[slot], files[slot], space + slot * SLOT);
	for (int slot = 0; slot < 2; slot++)
		write_record(paths[slot]);
	flush_directory(paths[0]);
	for (int slot = 0; slot < 2; slot++)
		if (rename((std::string(paths[slot]) + ".floor").c_str(), paths[slot]) != 0)
			fail("rename");
	flush_directory(paths[0]);
	for (int slot = 0; slot < 2; slot++)
		if (unlink((std::string(paths[slot]) + ".floor-pair").c_str()) != 0)
			fail("unlink");
	flush_directory(paths[0]);
	if (close(files[0]) != 0 || close(files[1]) != 0)
		fail("close");
}
