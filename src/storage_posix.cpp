// POSIX, and the browser's file system in memory: locks of the open file,
// copies that carry the original's owner, attributes and bits, and flushes
// of files and directories.
#include "storage.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#ifndef __EMSCRIPTEN__
#include <sys/xattr.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

std::FILE *open_image_file(const char *path)
{
	return std::fopen(path, "rb");
}

static file_identity identity_of_status(const struct stat &status)
{
	return {static_cast<unsigned long long>(status.st_dev),
		static_cast<unsigned long long>(status.st_ino)};
}

bool identity_of_file(std::FILE *file, file_identity *identity)
{
	struct stat status {};
	if (fstat(fileno(file), &status) != 0)
		return false;
	*identity = identity_of_status(status);
	return true;
}

bool names_regular_file(const char *path, const file_identity &identity)
{
	struct stat status {};
	return stat(path, &status) == 0 && S_ISREG(status.st_mode) &&
	       same_identity(identity_of_status(status), identity);
}

bool names_file(const char *path, const file_identity &identity)
{
	struct stat status {};
	return stat(path, &status) == 0 && same_identity(identity_of_status(status), identity);
}

// flock rather than fcntl: its lock belongs to the open file, not to the
// process, so no other descriptor's close can drop it.
bool lock_file(std::FILE *file, lock_mode mode)
{
	int locked = 0;
	do
		locked = flock(fileno(file), mode == EXCLUSIVE_LOCK ? LOCK_EX : LOCK_SH);
	while (locked != 0 && errno == EINTR);
	return locked == 0;
}

bool writable_in_place(const char *path, std::FILE *file)
{
	if (geteuid() != 0)
		return faccessat(AT_FDCWD, path, W_OK, AT_EACCESS) == 0;
	struct stat status {};
	return fstat(fileno(file), &status) == 0 && (status.st_mode & 0222U) != 0;
}

std::FILE *create_new_file(const char *path)
{
	const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
	if (fd < 0)
		return nullptr;
	std::FILE *file = fdopen(fd, "wb");
	if (file == nullptr)
		(void)close(fd);
	return file;
}

#ifdef __EMSCRIPTEN__
// The browser's file system in memory keeps no extended attributes.
static bool carry_over_extended_attributes(int /*original*/, int /*copy*/)
{
	return true;
}
#else
// The kernel's limits for one list of names and one value.
static char attribute_names[65536];
static char attribute_value[65536];

// From the original to the copy, as the names say.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
static bool carry_over_extended_attributes(int original, int copy)
{
	const ssize_t listed = flistxattr(original, attribute_names, sizeof attribute_names);
	if (listed < 0)
		return errno == ENOTSUP;
	for (ssize_t at = 0; at < listed;
	     at += static_cast<ssize_t>(std::strlen(attribute_names + at)) + 1) {
		const char *name = attribute_names + at;
		const ssize_t length =
			fgetxattr(original, name, attribute_value, sizeof attribute_value);
		if (length < 0)
			return false;
		if (fsetxattr(copy, name, attribute_value, static_cast<std::size_t>(length), 0) ==
		    0)
			continue;
		// Without its ACL the copy could open the image to its group.
		if (std::strcmp(name, "system.posix_acl_access") == 0)
			return false;
		// A security label and the like are the system's to give.
		if (errno != EPERM && errno != EACCES && errno != ENOTSUP)
			return false;
	}
	return true;
}
#endif

bool carry_over_attributes(std::FILE *original, std::FILE *copy)
{
	struct stat status {};
	if (fstat(fileno(original), &status) != 0)
		return false;
	// Only root may give a file away; a user may still give it a group of
	// theirs. What can't be set stays the user's own, as for any new file.
	const bool owned = fchown(fileno(copy), status.st_uid, status.st_gid) == 0 ||
			   fchown(fileno(copy), static_cast<uid_t>(-1), status.st_gid) == 0;
	(void)owned;
	return carry_over_extended_attributes(fileno(original), fileno(copy)) &&
	       fchmod(fileno(copy), status.st_mode & 07777U) == 0;
}

// Locks belong to the open files here: see lock_file.
void lock_paths(const char *const * /*paths*/, std::size_t /*count*/, lock_mode /*mode*/) {}

void unlock_paths() {}

bool flush_to_storage(std::FILE *file)
{
	return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool replace_file(const char *copy, const char *target)
{
	return std::rename(copy, target) == 0;
}

bool flush_directory(const char *path)
{
	const int directory = open(path, O_RDONLY | O_DIRECTORY);
	if (directory < 0)
		return false;
	// Some network and FUSE file systems can't flush a directory at all.
	bool flushed = fsync(directory) == 0 || errno == EINVAL || errno == ENOTSUP;
	if (close(directory) != 0)
		flushed = false;
	return flushed;
}

void ignore_broken_pipe()
{
	(void)std::signal(SIGPIPE, SIG_IGN);
}
