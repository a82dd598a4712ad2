// POSIX, and the browser's file system in memory: locks of the open file,
// copies that carry the original's owner, attributes and bits, and flushes
// of files and directories.
#include "platform/storage.h"

#include <fcntl.h>
#if !defined(__EMSCRIPTEN__) && !defined(KORVANE_NO_NSS)
#include <grp.h>
#include <pwd.h>
#endif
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

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

std::FILE *open_for_reading(const char *path)
{
	return std::fopen(path, "rb");
}

std::FILE *open_regular_for_reading(const char *path)
{
	const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return nullptr;
	struct stat status {};
	const int flags = fcntl(fd, F_GETFL);
	std::FILE *file = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 &&
					  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0
				  ? fdopen(fd, "rb")
				  : nullptr;
	if (file == nullptr)
		(void)close(fd);
	return file;
}

std::FILE *create_output_file(const char *path)
{
	return std::fopen(path, "wb");
}

bool remove_file(const char *path)
{
	return std::remove(path) == 0;
}

bool empty_file(const char *path)
{
	return truncate(path, 0) == 0;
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

bool still_names_regular_file(const char *path, const file_identity &identity)
{
	struct stat status {};
	return stat(path, &status) == 0 && S_ISREG(status.st_mode) &&
	       same_identity(identity_of_status(status), identity);
}

bool still_names_file(const char *path, const file_identity &identity)
{
	struct stat status {};
	return stat(path, &status) == 0 && same_identity(identity_of_status(status), identity);
}

static file_facts facts_of_status(const struct stat &status)
{
	file_facts facts{};
	facts.identity = identity_of_status(status);
	facts.size = static_cast<unsigned long long>(status.st_size);
	facts.regular = S_ISREG(status.st_mode);
	facts.links = static_cast<unsigned long long>(status.st_nlink);
	facts.owner = status.st_uid;
	facts.others_may_write = (status.st_mode & 022U) != 0;
	facts.modified = static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL +
			 status.st_mtim.tv_nsec;
	return facts;
}

bool facts_of_name(const char *path, file_facts *facts)
{
	struct stat status {};
	if (lstat(path, &status) != 0)
		return false;
	*facts = facts_of_status(status);
	return true;
}

bool facts_of_file(std::FILE *file, file_facts *facts)
{
	struct stat status {};
	if (fstat(fileno(file), &status) != 0)
		return false;
	*facts = facts_of_status(status);
	return true;
}

unsigned long long running_user()
{
	return geteuid();
}

// A user as the user database has them: the name and the primary group.
struct user_entry {
	char name[256];
	gid_t primary;
};

#if defined(KORVANE_NO_NSS)
// A static program carries no name service, whose modules only a dynamic
// one can load: the user and group files themselves are read. A line too
// long for the buffer is passed over whole, never read as a line of its own.
static bool next_line(std::FILE *in, char *line, std::size_t room)
{
	while (std::fgets(line, static_cast<int>(room), in) != nullptr) {
		const std::size_t length = std::strlen(line);
		if (length > 0 && line[length - 1] == '\n') {
			line[length - 1] = '\0';
			return true;
		}
		int c = 0;
		while ((c = std::fgetc(in)) != EOF && c != '\n') {
		}
	}
	return false;
}

// The line's first `count` fields, split at the colons in place.
static bool fields_of(char *line, char *fields[], std::size_t count)
{
	for (std::size_t i = 0; i < count; i++) {
		fields[i] = line;
		char *colon = std::strchr(line, ':');
		if (colon == nullptr)
			return i + 1 == count;
		*colon = '\0';
		line = colon + 1;
	}
	return true;
}

static bool number_of(const char *text, unsigned long *number)
{
	char *end = nullptr;
	errno = 0;
	*number = std::strtoul(text, &end, 10);
	return errno == 0 && end != text && *end == '\0';
}

// The lines of a database file, split into their first four fields, until
// `matches` takes one.
using database_match = bool (*)(char *const fields[4], void *context);
static bool find_in_database(const char *path, database_match matches, void *context)
{
	std::FILE *in = std::fopen(path, "re");
	if (in == nullptr)
		return false;
	static char line[65536];
	bool found = false;
	while (!found && next_line(in, line, sizeof line)) {
		char *fields[4];
		found = fields_of(line, fields, 4) && matches(fields, context);
	}
	(void)std::fclose(in);
	return found;
}

struct user_sought {
	uid_t user;
	user_entry *entry;
};

static bool is_user(char *const fields[4], void *context)
{
	const user_sought &sought = *static_cast<user_sought *>(context);
	unsigned long uid = 0;
	unsigned long gid = 0;
	if (!number_of(fields[2], &uid) || !number_of(fields[3], &gid) || uid != sought.user ||
	    std::strlen(fields[0]) >= sizeof sought.entry->name)
		return false;
	(void)std::snprintf(sought.entry->name, sizeof sought.entry->name, "%s", fields[0]);
	sought.entry->primary = static_cast<gid_t>(gid);
	return true;
}

static bool user_of(uid_t user, user_entry *entry)
{
	user_sought sought{user, entry};
	return find_in_database("/etc/passwd", is_user, &sought);
}

struct member_sought {
	gid_t group;
	const char *name;
};

static bool lists_member(char *const fields[4], void *context)
{
	const member_sought &sought = *static_cast<member_sought *>(context);
	unsigned long gid = 0;
	if (!number_of(fields[2], &gid) || gid != sought.group)
		return false;
	for (char *member = std::strtok(fields[3], ","); member != nullptr;
	     member = std::strtok(nullptr, ","))
		if (std::strcmp(member, sought.name) == 0)
			return true;
	return false;
}

static bool listed_in_group(const user_entry &entry, gid_t group)
{
	member_sought sought{group, entry.name};
	return find_in_database("/etc/group", lists_member, &sought);
}
#elif !defined(__EMSCRIPTEN__)
static bool user_of(uid_t user, user_entry *entry)
{
	const struct passwd *found = getpwuid(user);
	if (found == nullptr || std::strlen(found->pw_name) >= sizeof entry->name)
		return false;
	(void)std::snprintf(entry->name, sizeof entry->name, "%s", found->pw_name);
	entry->primary = found->pw_gid;
	return true;
}

static bool listed_in_group(const user_entry &entry, gid_t group)
{
	static gid_t groups[4096];
	int count = static_cast<int>(sizeof groups / sizeof groups[0]);
	// More groups than that: not counted a member, which only refuses.
	if (getgrouplist(entry.name, entry.primary, groups, &count) < 0)
		return false;
	return std::find(groups, groups + count, group) != groups + count;
}
#else
// The browser's file system has no users to speak of.
static bool user_of(uid_t /*user*/, user_entry * /*entry*/)
{
	return false;
}

static bool listed_in_group(const user_entry & /*entry*/, gid_t /*group*/)
{
	return false;
}
#endif

// Whether the user, found in the user database, is a member of the group.
static bool member_of(const user_entry &user, gid_t group)
{
	return user.primary == group || listed_in_group(user, group);
}

// An access ACL as the kernel keeps it in its extended attribute: a version,
// then entries of a tag, the rights and whom they name, little-endian.
constexpr std::size_t ACL_HEADER = 4;
constexpr std::size_t ACL_ENTRY = 8;
#ifndef __EMSCRIPTEN__
constexpr std::uint32_t ACL_VERSION = 2;
#endif
// The owner's and the others' entries repeat the mode's bits.
constexpr std::uint16_t ACL_NAMED_USER = 0x02;
constexpr std::uint16_t ACL_OWNING_GROUP = 0x04;
constexpr std::uint16_t ACL_NAMED_GROUP = 0x08;
constexpr std::uint16_t ACL_MASK_ENTRY = 0x10;
// Far more entries than any tool writes: one past them is no ACL to judge by.
constexpr std::size_t ACL_MOST_ENTRIES = 1024;

static std::uint32_t little_endian(const unsigned char *p, std::size_t bytes)
{
	std::uint32_t value = 0;
	for (std::size_t i = bytes; i-- > 0;)
		value = value << 8U | p[i];
	return value;
}

// One entry of an access ACL.
struct acl_entry {
	std::uint16_t tag;
	mode_t rights;
	std::uint32_t id;
};

static acl_entry entry_at(const unsigned char *acl, std::size_t k)
{
	const unsigned char *entry = acl + ACL_HEADER + k * ACL_ENTRY;
	return {static_cast<std::uint16_t>(little_endian(entry, 2)),
		static_cast<mode_t>(little_endian(entry + 2, 2) & 7U), little_endian(entry + 4, 4)};
}

// The file's access ACL into `acl`, and how many entries it has: 0 for a file
// without one. False when it can't be read or is none the kernel writes.
static bool access_acl(const char *path, unsigned char *acl, std::size_t room, std::size_t *count)
{
	*count = 0;
#ifdef __EMSCRIPTEN__
	(void)path;
	(void)acl;
	(void)room;
	return true;
#else
	const ssize_t length = getxattr(path, "system.posix_acl_access", acl, room);
	if (length < 0)
		return errno == ENODATA || errno == ENOTSUP;
	const auto size = static_cast<std::size_t>(length);
	if (size < ACL_HEADER || little_endian(acl, 4) != ACL_VERSION ||
	    (size - ACL_HEADER) % ACL_ENTRY != 0)
		return false;
	*count = (size - ACL_HEADER) / ACL_ENTRY;
	return true;
#endif
}

// Whether the file's mode and access ACL give the user every right asked
// (read 4, write 2, search 1), as the kernel checks them: the owner's; a
// named user's, within the mask; else any one group's that the user is in,
// the owning one or a named one, within the mask; else the others'. Where
// the user database no longer knows the user, the groups are unknown: the
// answer is known only when every group and the others agree.
static replace_right rights_allow(uid_t user, const char *path, const struct stat &status,
				  mode_t wanted)
{
	static unsigned char acl[ACL_HEADER + ACL_MOST_ENTRIES * ACL_ENTRY];
	std::size_t count = 0;
	if (!access_acl(path, acl, sizeof acl, &count))
		return MAY_NOT_REPLACE;
	const auto verdict = [](bool granted) { return granted ? MAY_REPLACE : MAY_NOT_REPLACE; };
	if (user == status.st_uid)
		return verdict(((status.st_mode >> 6U) & wanted) == wanted);
	// Without an ACL the group bits are the owning group's, with no mask.
	mode_t mask = 7U;
	for (std::size_t k = 0; k < count; k++)
		if (entry_at(acl, k).tag == ACL_MASK_ENTRY)
			mask = entry_at(acl, k).rights;
	for (std::size_t k = 0; k < count; k++) {
		const acl_entry entry = entry_at(acl, k);
		if (entry.tag == ACL_NAMED_USER && entry.id == user)
			return verdict((entry.rights & mask & wanted) == wanted);
	}
	// The user is looked up once, for every group of the ACL.
	user_entry account{};
	const bool listed = user_of(user, &account);
#ifdef __EMSCRIPTEN__
	const bool known = user == 0;
#else
	const bool known = listed;
#endif
	const bool others = (status.st_mode & wanted) == wanted;
	bool in_a_group = false;
	bool a_group_grants = false;
	bool every_group_grants = others;
	const auto take = [&](gid_t group, mode_t rights) {
		const bool grants = (rights & wanted) == wanted;
		every_group_grants = every_group_grants && grants;
		if (listed && member_of(account, group)) {
			in_a_group = true;
			a_group_grants = a_group_grants || grants;
		}
	};
	if (count == 0)
		take(status.st_gid, (status.st_mode >> 3U) & 7U);
	for (std::size_t k = 0; k < count; k++) {
		const acl_entry entry = entry_at(acl, k);
		if (entry.tag == ACL_OWNING_GROUP)
			take(status.st_gid, entry.rights & mask);
		else if (entry.tag == ACL_NAMED_GROUP)
			take(entry.id, entry.rights & mask);
	}
	if (!known)
		return every_group_grants == others ? verdict(others) : RIGHT_UNKNOWN;
	return verdict(in_a_group ? a_group_grants : others);
}

replace_right right_to_replace(unsigned long long user, const char *target, const char *directory)
{
	if (user == 0)
		return MAY_REPLACE;
	const auto uid = static_cast<uid_t>(user);
	struct stat file {};
	struct stat folder {};
	if (stat(target, &file) != 0 || stat(directory, &folder) != 0)
		return MAY_NOT_REPLACE;
	if (uid == file.st_uid)
		return MAY_REPLACE;
	// A rename over the file needs the folder's write and search rights; in
	// a sticky folder, only the file's owner and the folder's have them.
	if ((folder.st_mode & S_ISVTX) != 0 && uid != folder.st_uid)
		return MAY_NOT_REPLACE;
	return rights_allow(uid, directory, folder, 3U);
}

void name_of_user(unsigned long long user, user_name *name)
{
	user_entry entry{};
	if (user_of(static_cast<uid_t>(user), &entry))
		(void)std::snprintf(name->text, sizeof name->text, "%s", entry.name);
	else
		(void)std::snprintf(name->text, sizeof name->text, "user %llu", user);
}

bool share_with_group(const char *original, std::FILE *file, failure *why)
{
	// A group the user may not give leaves the record in the user's own.
	struct stat status {};
	const bool shared = stat(original, &status) == 0 &&
			    fchown(fileno(file), static_cast<uid_t>(-1), status.st_gid) == 0;
	(void)shared;
	if (fchmod(fileno(file), 0640) == 0)
		return true;
	*why = system_failure();
	return false;
}

static_assert(PATH_NAME_SIZE >= PATH_MAX, "realpath fills PATH_MAX bytes");

// The name whole in the buffer, or false.
static bool copied_name(const char *path, path_name *name)
{
	const int length = std::snprintf(name->text, sizeof name->text, "%s", path);
	return length >= 0 && static_cast<std::size_t>(length) < sizeof name->text;
}

bool replacement_target(const char *path, path_name *target)
{
	struct stat status {};
	if (lstat(path, &status) != 0)
		return false;
	if (!S_ISLNK(status.st_mode))
		return copied_name(path, target);
	return realpath(path, target->text) != nullptr;
}

bool name_in_use(const char *path)
{
	struct stat status {};
	return lstat(path, &status) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

bool canonical_path(const char *path, path_name *full)
{
	return realpath(path, full->text) != nullptr;
}

void shown_path(const char *path, path_name *shown)
{
	if (!copied_name(path, shown))
		shown->text[0] = '\0';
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
bool replace_allowed(const char *target, const char *directory, std::FILE *image, failure *why)
{
	struct stat status {};
	if (fstat(fileno(image), &status) != 0) {
		*why = system_failure();
		return false;
	}
	if (geteuid() != 0 ? faccessat(AT_FDCWD, target, W_OK, AT_EACCESS) != 0
			   : (status.st_mode & 0222U) == 0) {
		*why = geteuid() != 0 && errno == EROFS ? system_failure()
							: failure_saying("the file is read-only");
		return false;
	}
	const char *refusal =
		flags_refusal(fileno(image), "the file is immutable", "the file is append-only");
	if (refusal == nullptr)
		refusal = directory_refusal(directory, status);
	if (refusal == nullptr)
		return true;
	*why = failure_saying(refusal);
	return false;
}

bool copy_movable(const char *copy, failure *why)
{
	const int fd = open(copy, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
	if (fd < 0)
		return true;
	const char *refusal = flags_refusal(fd, "its copy is immutable", "its copy is append-only");
	(void)close(fd);
	if (refusal == nullptr)
		return true;
	*why = failure_saying(refusal);
	return false;
}

// An open file never refuses a rename here.
bool reserve_for_rename(const char * /*target*/, failure * /*why*/)
{
	return true;
}

void release_reservations() {}

static char parent_name[PATH_MAX];

// The directory that holds the named file, "." for a bare name.
static const char *parent_of(const char *path)
{
	const char *slash = std::strrchr(path, '/');
	if (slash == nullptr)
		return ".";
	const auto length = static_cast<std::size_t>(slash - path);
	if (length == 0)
		return "/";
	if (length >= sizeof parent_name)
		return nullptr;
	std::memcpy(parent_name, path, length);
	parent_name[length] = '\0';
	return parent_name;
}

// Why a removal was refused when the flags of the file or of its directory
// keep it, as even root is refused; nullptr when they don't.
static const char *flags_keeping(const char *path)
{
	const int file = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
	const char *refusal = nullptr;
	if (file >= 0) {
		refusal = flags_refusal(file, "the file is immutable", "the file is append-only");
		(void)close(file);
	}
	const char *directory = parent_of(path);
	const int held = refusal == nullptr && directory != nullptr
				 ? open(directory, O_RDONLY | O_DIRECTORY)
				 : -1;
	if (held >= 0) {
		refusal = flags_refusal(held, "the directory is immutable",
					"the directory is append-only");
		(void)close(held);
	}
	return refusal;
}

bool remove_leftover(const char *path, leftover_kind kind, failure *why)
{
	if (unlink(path) == 0 || errno == ENOENT)
		return true;
	const int error = errno;
	struct stat status {};
	const char *kept = error == EPERM || error == EACCES ? flags_keeping(path) : nullptr;
	if (error == EISDIR)
		*why = failure_saying(kind == LEFTOVER_RECORD ? "a directory has the record's name"
							      : "a directory has the copy's name");
	else if (kept != nullptr)
		*why = failure_saying(kept);
	else if ((error == EPERM || error == EACCES) && lstat(path, &status) == 0 &&
		 status.st_uid != geteuid())
		*why = failure_saying(kind == LEFTOVER_RECORD
					      ? "a record left by another user is in the way"
					      : "a copy left by another user is in the way");
	else
		*why = failure_of_error(error);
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
// What a copy of a long image's tail passes through when the kernel can't
// copy it itself.
static unsigned char tail_buffer[256 * 1024];

static bool write_all(int out, const unsigned char *bytes, std::size_t length, off_t at,
		      failure *why)
{
	for (std::size_t done = 0; done < length;) {
		const ssize_t written =
			pwrite(out, bytes + done, length - done, at + static_cast<off_t>(done));
		if (written < 0 && errno == EINTR)
			continue;
		if (written <= 0) {
			*why = system_failure();
			return false;
		}
		done += static_cast<std::size_t>(written);
	}
	return true;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named as the system calls name them
static bool copy_by_buffer(int in, int out, off_t from, off_t to, failure *why)
{
	for (off_t at = from; at < to;) {
		const auto want = static_cast<std::size_t>(
			std::min<off_t>(static_cast<off_t>(sizeof tail_buffer), to - at));
		const ssize_t got = pread(in, tail_buffer, want, at);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			*why = system_failure();
			return false;
		}
		if (got == 0)
			break;
		if (!write_all(out, tail_buffer, static_cast<std::size_t>(got), at, why))
			return false;
		at += got;
	}
	return true;
}

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
// The kernel's own copy, no byte through the program. False with refused
// set where it won't copy these files at all (another file system on an old
// kernel, a FUSE or network file system): the buffer takes over.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named as the system calls name them
static bool copy_by_kernel(int in, int out, off_t from, off_t to, bool *refused, failure *why)
{
	off_t in_at = from;
	off_t out_at = from;
	while (in_at < to) {
		const ssize_t copied = copy_file_range(in, &in_at, out, &out_at,
						       static_cast<std::size_t>(to - in_at), 0);
		if (copied > 0)
			continue;
		if (copied == 0)
			break;
		if (errno == EINTR)
			continue;
		*refused = in_at == from && (errno == EXDEV || errno == ENOSYS || errno == EINVAL ||
					     errno == EOPNOTSUPP);
		if (!*refused)
			*why = system_failure();
		return false;
	}
	return true;
}

// A clone shares the original's blocks: nothing is read or written. The
// slot ends on a 4 KiB boundary, as clones need; to the end of the file the
// last block may be partial.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named as the system calls name them
static bool clone_tail(int in, int out, off_t from)
{
	file_clone_range range{};
	range.src_fd = in;
	range.src_offset = static_cast<std::uint64_t>(from);
	range.src_length = 0;
	range.dest_offset = static_cast<std::uint64_t>(from);
	return ioctl(out, FICLONERANGE, &range) == 0;
}
#else
static bool copy_by_kernel(int /*in*/, int /*out*/, off_t /*from*/, off_t /*to*/, bool *refused,
			   failure * /*why*/)
{
	*refused = true;
	return false;
}

static bool clone_tail(int /*in*/, int /*out*/, off_t /*from*/)
{
	return false;
}
#endif

// The next run of data at or after `at`, up to its hole; false when only a
// hole is left. Where holes can't be asked for, all of it is data.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named as the system calls name them
static bool next_data(int in, off_t at, off_t size, off_t *data, off_t *hole)
{
#ifdef SEEK_DATA
	*data = lseek(in, at, SEEK_DATA);
	if (*data < 0) {
		if (errno == ENXIO)
			return false;
		*data = at;
		*hole = size;
		return true;
	}
	*hole = lseek(in, *data, SEEK_HOLE);
	if (*hole < 0 || *hole > size)
		*hole = size;
	return *data < size;
#else
	(void)in;
	*data = at;
	*hole = size;
	return at < size;
#endif
}

bool copy_tail(std::FILE *original, std::FILE *copy, unsigned long long from, failure *why)
{
	const int in = fileno(original);
	const int out = fileno(copy);
	struct stat status {};
	if (fstat(in, &status) != 0) {
		*why = system_failure();
		return false;
	}
	const auto start = static_cast<off_t>(from);
	const off_t size = status.st_size;
	if (size <= start)
		return true;
	if (clone_tail(in, out, start))
		return true;
	bool by_kernel = true;
	off_t data = 0;
	off_t hole = 0;
	for (off_t at = start; at < size && next_data(in, at, size, &data, &hole); at = hole) {
		bool refused = false;
		if (by_kernel && copy_by_kernel(in, out, data, hole, &refused, why))
			continue;
		if (by_kernel && !refused)
			return false;
		by_kernel = false;
		if (!copy_by_buffer(in, out, data, hole, why))
			return false;
	}
	// The copy ends where the original does, in a hole too.
	if (ftruncate(out, size) == 0)
		return true;
	*why = system_failure();
	return false;
}

#ifdef __EMSCRIPTEN__
// The browser's file system in memory keeps no extended attributes.
static bool carry_over_extended_attributes(int /*original*/, int /*copy*/, failure * /*why*/)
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
static bool carry_over_extended_attributes(int original, int copy, failure *why)
{
	const ssize_t listed = flistxattr(original, attribute_names, sizeof attribute_names);
	if (listed < 0) {
		if (errno == ENOTSUP)
			return true;
		*why = system_failure();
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
			*why = system_failure();
			return false;
		}
		if (fsetxattr(copy, name, attribute_value, static_cast<std::size_t>(length), 0) ==
		    0)
			continue;
		// Without its ACL the copy could open the image to its group.
		if (acl) {
			*why = failure_saying("its ACL can't be carried over");
			return false;
		}
		// A security label and the like are the system's to give.
		if (errno != EPERM && errno != EACCES && errno != ENOTSUP) {
			*why = system_failure();
			return false;
		}
	}
	// A default ACL of the directory gave the copy one that the original
	// lacks; the bits set next would open it to the users that ACL names.
	if (!has_acl && fremovexattr(copy, ACCESS_ACL) != 0 && errno != ENODATA &&
	    errno != ENOTSUP) {
		*why = failure_saying("its ACL can't be carried over");
		return false;
	}
	return true;
}
#endif

bool carry_over_attributes(std::FILE *original, std::FILE *copy, failure *why)
{
	struct stat status {};
	if (fstat(fileno(original), &status) != 0) {
		*why = system_failure();
		return false;
	}
	// Only root may give a file away; a user may still give it a group of
	// theirs. What can't be set stays the user's own, as for any new file.
	const bool owned = fchown(fileno(copy), status.st_uid, status.st_gid) == 0 ||
			   fchown(fileno(copy), static_cast<uid_t>(-1), status.st_gid) == 0;
	(void)owned;
	if (!carry_over_extended_attributes(fileno(original), fileno(copy), why))
		return false;
	if (fchmod(fileno(copy), status.st_mode & 07777U) == 0)
		return true;
	*why = system_failure();
	return false;
}

// Locks belong to the open files here: see lock_file.
void lock_paths(const char *const * /*paths*/, std::size_t /*count*/, lock_mode /*mode*/) {}

void unlock_paths() {}

void hold_lock_of(const char * /*path*/) {}

bool flush_to_storage(std::FILE *file, failure *why)
{
	if (std::fflush(file) == 0 && fsync(fileno(file)) == 0)
		return true;
	*why = system_failure();
	return false;
}

bool replace_file(const char *copy, const char *target, failure *why)
{
	if (std::rename(copy, target) == 0)
		return true;
	*why = system_failure();
	return false;
}

bool flush_directory(const char *path, failure *why)
{
	const int directory = open(path, O_RDONLY | O_DIRECTORY);
	if (directory < 0) {
		*why = system_failure();
		return false;
	}
	// Some network and FUSE file systems can't flush a directory at all.
	bool flushed = fsync(directory) == 0 || errno == EINVAL || errno == ENOTSUP;
	if (!flushed)
		*why = system_failure();
	if (close(directory) != 0 && flushed) {
		*why = system_failure();
		flushed = false;
	}
	return flushed;
}

void ignore_broken_pipe()
{
	(void)std::signal(SIGPIPE, SIG_IGN);
}

void write_message(const char *text, std::size_t length)
{
	(void)std::fwrite(text, 1, length, stderr);
}

bool readable_whole(std::FILE * /*file*/)
{
	return true;
}
