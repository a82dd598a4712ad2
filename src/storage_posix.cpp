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
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

std::FILE *open_for_reading(const char *path)
{
	return std::fopen(path, "rb");
}

std::FILE *create_output_file(const char *path)
{
	return std::fopen(path, "wb");
}

bool remove_file(const char *path)
{
	return std::remove(path) == 0;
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

static char target_name[PATH_MAX];

const char *replacement_target(const char *path)
{
	struct stat status {};
	if (lstat(path, &status) != 0)
		return nullptr;
	if (!S_ISLNK(status.st_mode))
		return path;
	return realpath(path, target_name);
}

bool name_taken(const char *path)
{
	struct stat status {};
	return lstat(path, &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

static char canonical_name[PATH_MAX];

const char *canonical_path(const char *path)
{
	return realpath(path, canonical_name);
}

const char *shown_path(const char *path)
{
	return path;
}

bool regular_file_size(std::FILE *file, unsigned long long *size)
{
	struct stat status {};
	if (fstat(fileno(file), &status) != 0 || !S_ISREG(status.st_mode))
		return false;
	*size = static_cast<unsigned long long>(status.st_size);
	return true;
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

// The flags that refuse a rename over a file, or in a directory, even to
// root. Nothing where the file system keeps no such flags.
static const char *flags_refusal(int fd, const char *immutable, const char *append_only)
{
#if defined(__linux__) && !defined(__EMSCRIPTEN__)
	int flags = 0;
	if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0)
		return nullptr;
	if ((static_cast<unsigned>(flags) & FS_IMMUTABLE_FL) != 0)
		return immutable;
	if ((static_cast<unsigned>(flags) & FS_APPEND_FL) != 0)
		return append_only;
#else
	(void)fd;
	(void)immutable;
	(void)append_only;
#endif
	return nullptr;
}

static const char *directory_refusal(const char *directory, const struct stat &file)
{
	const int fd = open(directory, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return nullptr;
	struct stat status {};
	const char *refusal = nullptr;
	const uid_t user = geteuid();
	// A sticky directory lets only the file's owner, its own owner and root
	// remove or replace a file in it.
	if (fstat(fd, &status) == 0 && (status.st_mode & S_ISVTX) != 0 && user != 0 &&
	    user != file.st_uid && user != status.st_uid)
		refusal = "the directory is sticky and the file is another user's";
	else
		refusal = flags_refusal(fd, "the directory is immutable",
					"the directory is append-only");
	(void)close(fd);
	return refusal;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named for their roles
bool replace_allowed(const char *target, const char *directory, std::FILE *image)
{
	struct stat status {};
	if (fstat(fileno(image), &status) != 0) {
		note_system_error();
		return false;
	}
	if (geteuid() != 0 ? faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0
			   : (status.st_mode & 0222U) == 0) {
		if (geteuid() != 0 && errno == EROFS)
			note_system_error();
		else
			note_reason("the file is read-only");
		return false;
	}
	const char *refusal =
		flags_refusal(fileno(image), "the file is immutable", "the file is append-only");
	if (refusal == nullptr)
		refusal = directory_refusal(directory, status);
	if (refusal == nullptr)
		return true;
	note_reason(refusal);
	return false;
}

// An open file never refuses a rename here.
bool reserve_for_rename(const char * /*target*/)
{
	return true;
}

void release_reservations() {}

bool remove_leftover(const char *path)
{
	if (unlink(path) == 0 || errno == ENOENT)
		return true;
	const int error = errno;
	struct stat status {};
	if (error == EISDIR)
		note_reason("a directory has the copy's name");
	else if ((error == EPERM || error == EACCES) && lstat(path, &status) == 0 &&
		 status.st_uid != geteuid())
		note_reason("a copy left by another user is in the way");
	else {
		errno = error;
		note_system_error();
	}
	return false;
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

constexpr const char *ACCESS_ACL = "system.posix_acl_access";

// From the original to the copy, as the names say.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
static bool carry_over_extended_attributes(int original, int copy)
{
	const ssize_t listed = flistxattr(original, attribute_names, sizeof attribute_names);
	if (listed < 0) {
		if (errno == ENOTSUP)
			return true;
		note_system_error();
		return false;
	}
	bool has_acl = false;
	for (ssize_t at = 0; at < listed;
	     at += static_cast<ssize_t>(std::strlen(attribute_names + at)) + 1) {
		const char *name = attribute_names + at;
		const bool acl = std::strcmp(name, ACCESS_ACL) == 0;
		has_acl = has_acl || acl;
		const ssize_t length =
			fgetxattr(original, name, attribute_value, sizeof attribute_value);
		if (length < 0) {
			note_system_error();
			return false;
		}
		if (fsetxattr(copy, name, attribute_value, static_cast<std::size_t>(length), 0) ==
		    0)
			continue;
		// Without its ACL the copy could open the image to its group.
		if (acl) {
			note_reason("its ACL can't be carried over");
			return false;
		}
		// A security label and the like are the system's to give.
		if (errno != EPERM && errno != EACCES && errno != ENOTSUP) {
			note_system_error();
			return false;
		}
	}
	// A default ACL of the directory gave the copy one that the original
	// lacks; the bits set next would open it to the users that ACL names.
	if (!has_acl && fremovexattr(copy, ACCESS_ACL) != 0 && errno != ENODATA &&
	    errno != ENOTSUP) {
		note_reason("its ACL can't be carried over");
		return false;
	}
	return true;
}
#endif

bool carry_over_attributes(std::FILE *original, std::FILE *copy)
{
	struct stat status {};
	if (fstat(fileno(original), &status) != 0) {
		note_system_error();
		return false;
	}
	// Only root may give a file away; a user may still give it a group of
	// theirs. What can't be set stays the user's own, as for any new file.
	const bool owned = fchown(fileno(copy), status.st_uid, status.st_gid) == 0 ||
			   fchown(fileno(copy), static_cast<uid_t>(-1), status.st_gid) == 0;
	(void)owned;
	if (!carry_over_extended_attributes(fileno(original), fileno(copy)))
		return false;
	if (fchmod(fileno(copy), status.st_mode & 07777U) == 0)
		return true;
	note_system_error();
	return false;
}

// Locks belong to the open files here: see lock_file.
void lock_paths(const char *const * /*paths*/, std::size_t /*count*/, lock_mode /*mode*/) {}

void unlock_paths() {}

void hold_lock_of(const char * /*path*/) {}

bool flush_to_storage(std::FILE *file)
{
	if (std::fflush(file) == 0 && fsync(fileno(file)) == 0)
		return true;
	note_system_error();
	return false;
}

bool replace_file(const char *copy, const char *target)
{
	if (std::rename(copy, target) == 0)
		return true;
	note_system_error();
	return false;
}

bool flush_directory(const char *path)
{
	const int directory = open(path, O_RDONLY | O_DIRECTORY);
	if (directory < 0) {
		note_system_error();
		return false;
	}
	// Some network and FUSE file systems can't flush a directory at all.
	bool flushed = fsync(directory) == 0 || errno == EINVAL || errno == ENOTSUP;
	if (!flushed)
		note_system_error();
	if (close(directory) != 0 && flushed) {
		note_system_error();
		flushed = false;
	}
	return flushed;
}

void ignore_broken_pipe()
{
	(void)std::signal(SIGPIPE, SIG_IGN);
}
