// Every platform call of the programs: locking and replacing the images,
// the files' facts and owners, messages to the console, what may be read
// whole. Everything else in the programs is the standard library. One file
// per system implements it, storage_posix.cpp (and the browser) and
// storage_windows.cpp, and storage_shared.cpp holds what they share: the
// identities' order and the one table of the errors' words.
#ifndef KORVANE_STORAGE_H
#define KORVANE_STORAGE_H

#include <cstddef>
#include <cstdio>

// What went wrong in a call, handed back to its caller: the system's error
// in the words of the one table (a code of a platform's own that the table
// doesn't know by its number), or words of the program's own, error 0.
// A message that reports the failure says its words.
constexpr std::size_t FAILURE_WORDS_SIZE = 64;
struct failure {
	int error;
	char words[FAILURE_WORDS_SIZE];
};
failure failure_of_error(int error);
// The error that the last failed call of the system or the standard library
// left in errno, taken at once.
failure system_failure();
failure failure_saying(const char *words);

// A name that a storage call fills in, in a buffer that its caller owns:
// the longest that the system resolves, in UTF-8.
#ifdef _WIN32
constexpr std::size_t PATH_NAME_SIZE = std::size_t{3} * 32768;
#else
constexpr std::size_t PATH_NAME_SIZE = 4096;
#endif
struct path_name {
	char text[PATH_NAME_SIZE];
};

// Which file a path or an open stream names: equal for two names of one
// file, different once a file has been replaced by a new one.
struct file_identity {
	unsigned long long volume;
	unsigned long long index;
};

bool same_identity(const file_identity &a, const file_identity &b);
// The order in which every run takes the locks of up to two files, by their
// identities, so that two runs given them in either order can't wait on each
// other: order gets the indexes of keys, first to last.
void locking_order(const file_identity keys[], std::size_t count, std::size_t order[]);

// Every path below is UTF-8 as typed. On Windows it is taken by the wide
// calls, and one whose full form is too long for the system's old limit
// gets the \\?\ prefix, so that no path is too long for the programs.

// Opens a file for binary reading: an image, an edit, a copy, a record.
// nullptr with errno set (ENOENT when nothing has the name). On Windows
// the handle lets another file be renamed over it while it stays open, as on
// POSIX.
std::FILE *open_for_reading(const char *path);
// The same for a file that must be a regular one, a record or a copy found
// beside the pair: the name itself, a link not followed, and never waited
// on (a FIFO). nullptr for anything else.
std::FILE *open_regular_for_reading(const char *path);

// Creates or truncates an output file for binary writing, following a
// symbolic link of that name.
std::FILE *create_output_file(const char *path);

// Removes a file; false when it can't.
bool remove_file(const char *path);

// Empties the file that the path names, past a symbolic link: what a failed
// write left there is then no part of a file that looks whole.
bool empty_file(const char *path);

bool identity_of_file(std::FILE *file, file_identity *identity);
// True when the path names the file of that identity, and it is a regular
// file; a symbolic link is followed.
bool still_names_regular_file(const char *path, const file_identity &identity);
// True when the path still names the file of that identity.
bool still_names_file(const char *path, const file_identity &identity);

// What a name itself is, a symbolic link not followed: enough to tell
// whether a file found beside a pair is what a run leaves there, and who
// left it.
struct file_facts {
	file_identity identity;
	unsigned long long size;
	bool regular;
	unsigned long long links;
	// The owner's number; 0 on Windows, where the programs check no owner.
	unsigned long long owner;
	// Whether anyone but its owner may write it.
	bool others_may_write;
	// When it was last written, as the system counts: what records of
	// 1.0.0 knew files by, with which file it is and its size.
	long long modified;
};

// False with errno set, ENOENT when nothing has the name.
bool facts_of_name(const char *path, file_facts *facts);
bool facts_of_file(std::FILE *file, file_facts *facts);
// Whom the run's files belong to, as facts name owners.
unsigned long long running_user();

// Whether the user could replace the file in the directory by their own
// right, so that a file of theirs beside it may be acted on: root, the
// file's owner, or one whom the system lets rename over it: the write and
// search rights on the directory, by its mode bits and access ACL (named
// users and groups within the mask), groups as the user database has them,
// and in a sticky directory the directory's owner alone. Always true on
// Windows, where the programs check no owner.
// RIGHT_UNKNOWN: only a group could give the right, and the user database
// no longer knows the user's groups.
enum replace_right { MAY_REPLACE, MAY_NOT_REPLACE, RIGHT_UNKNOWN };
replace_right right_to_replace(unsigned long long user, const char *target, const char *directory);
inline bool may_replace(unsigned long long user, const char *target, const char *directory)
{
	return right_to_replace(user, target, directory) == MAY_REPLACE;
}

// The user's name for a message, else "user N", in a buffer that the
// caller owns.
struct user_name {
	char text[256];
};
void name_of_user(unsigned long long user, user_name *name);

// Gives a new file the group of the file at the path where the user may (a
// member of it, root), and makes it readable by its group, writable by its
// owner alone: a record that another member of the group must finish. False
// with the reason when the bits can't be set.
bool share_with_group(const char *original, std::FILE *file, failure *why);

// The file that a replacement of the image at this path renames over: past
// a symbolic link, else the path itself; on Windows its full name as the
// system resolves it, so that every spelling of one file gives one name.
// False where no file can be named (a link that leads nowhere, a pipe
// behind /dev/fd).
bool replacement_target(const char *path, path_name *target);

// Whether anything has the name, a dangling link included, or it can't be
// told.
bool name_in_use(const char *path);

// The full name of an existing file or directory, as the system resolves it:
// every symbolic link, ., .. and (on Windows) drive substitution and short
// name undone. False when it can't be had.
bool canonical_path(const char *path, path_name *full);

// A name that canonical_path or replacement_target gave, as a message shows
// it: on Windows without the \\?\ prefix.
void shown_path(const char *path, path_name *shown);

// The size of an open regular file; false for anything else (a pipe, a
// device), whose size only reading tells.
bool regular_file_size(std::FILE *file, unsigned long long *size);

// The longest message that goes out in one write: two paths of the longest
// kind and their words; a longer one is written as it is formatted.
constexpr std::size_t MESSAGE_LIMIT = 12288;

enum lock_mode { SHARED_LOCK, EXCLUSIVE_LOCK };

// How a run keeps the others off its images. On POSIX a lock belongs to
// the open file (flock): taken once the image is open, held through the
// renames, and each copy is locked too before it takes an image's name.
// Windows can't rename a file over one that is open, and a waiting run must
// not hold one open either: there a lock is a named mutex keyed by the
// identity of the file that the path names (its volume serial and file
// index), taken before the image opens and checked once granted, and the
// images are closed before the renames.
#ifdef _WIN32
constexpr bool LOCKS_BY_PATH = true;
#else
constexpr bool LOCKS_BY_PATH = false;
#endif

// The commands that a message gives for renaming and removing files by hand,
// and how it quotes a path for them.
// The commands go one a line on Windows, in words that cmd and PowerShell
// both take; a POSIX shell takes them joined, each run only if the one
// before it worked.
#ifdef _WIN32
constexpr const char *MOVE_COMMAND = "move";
constexpr const char *COPY_COMMAND = "copy";
constexpr const char *REMOVE_COMMAND = "del";
constexpr const char *COMMAND_SEPARATOR = "\n";
constexpr const char *COMMANDS_OPEN = ", one command a line:\n";
constexpr const char *COMMANDS_CLOSE = "\nthen";
// cmd expands % and PowerShell $ and ` within double quotes, and
// PowerShell's del takes one file.
constexpr const char *EXPANDED_WITHIN_QUOTES = "%$`";
constexpr bool REMOVE_TAKES_MANY = false;
// No Windows name holds one.
constexpr char SHELL_QUOTE = '"';
// A folder ends at either slash.
constexpr bool BACKSLASH_SEPARATES = true;
#else
constexpr const char *MOVE_COMMAND = "mv";
constexpr const char *COPY_COMMAND = "cp -p";
constexpr const char *REMOVE_COMMAND = "rm";
constexpr const char *COMMAND_SEPARATOR = " && ";
constexpr const char *COMMANDS_OPEN = ": ";
constexpr const char *COMMANDS_CLOSE = ", then";
constexpr const char *EXPANDED_WITHIN_QUOTES = "";
constexpr bool REMOVE_TAKES_MANY = true;
constexpr char SHELL_QUOTE = '\'';
constexpr bool BACKSLASH_SEPARATES = false;
#endif

// Waits for the locks of these images' paths (one for a path given twice),
// in one order for every run; does nothing where locks belong to files.
void lock_paths(const char *const paths[], std::size_t count, lock_mode mode);
void unlock_paths();

// Where locks belong to paths: takes the lock of the file at this path too,
// held until unlock_paths. A copy takes it before it is renamed over its
// image, since its name then names the image. Nothing where locks belong to
// files: the copy's own lock does it there.
void hold_lock_of(const char *path);

// Waits for a lock of the whole file, held until the stream is closed. False
// when the file system has no locks, or locks belong to paths: the caller
// goes on without one.
bool lock_file(std::FILE *file, lock_mode mode);

// Whether a rename of a new file over the target will be allowed, as far as
// can be known before: the user may write the image (for root, any write
// bit; on Windows, no read-only attribute), it is neither immutable nor
// append-only, nor is its directory, and a sticky directory lets the user
// replace it. False with the reason when not.
bool replace_allowed(const char *target, const char *directory, std::FILE *image, failure *why);

// Whether a copy can be renamed as far as its own flags go: neither
// immutable nor append-only. False with the reason ("its copy is
// immutable") when not.
bool copy_movable(const char *copy, failure *why);

// Just before the renames, on Windows: holds each changed image open for
// deletion, which another program that keeps it open without letting it be
// deleted refuses ("held open by another program"), so that the run can
// refuse before any rename. The holds go right before the renames.
// Nothing to do on POSIX, where an open file never refuses a rename.
bool reserve_for_rename(const char *target, failure *why);
void release_reservations();

// Removes a file that a run left beside a pair: a dead run's copy, a record
// that is done with. True when it is gone, or was never there; else false
// with the reason (a copy of another user's that the directory protects, a
// flag that keeps it, a read-only file system). A directory of that name is
// never removed. The reason names the file by its kind.
enum leftover_kind { LEFTOVER_COPY, LEFTOVER_RECORD };
bool remove_leftover(const char *path, leftover_kind kind, failure *why);

// Creates a file for binary writing that did not exist before, readable and
// writable by its owner only; nullptr with errno EEXIST when something has
// the name already.
std::FILE *create_new_file(const char *path);

// Gives the copy everything of the original from the offset on, at the same
// offsets, holes kept: by a clone that shares the original's blocks where
// the file system can (xfs, btrfs), else by the kernel's copy of the
// original's data ranges alone, else through a buffer, still skipping
// holes; the copy ends where the original does. The copy holds the bytes
// before the offset already. False with the reason when a copy fails.
bool copy_tail(std::FILE *original, std::FILE *copy, unsigned long long from, failure *why);

// Gives the copy the original's owner and group where the user may set
// them, its extended attributes and exactly its ACL (none when it has none,
// whatever the directory would give), and only then its permission bits.
// False with the reason when the ACL or the permission bits can't be
// carried over.
bool carry_over_attributes(std::FILE *original, std::FILE *copy, failure *why);

// Renames the copy over the file it replaces.
bool replace_file(const char *copy, const char *target, failure *why);

// Pushes what was written to the file down to stable storage.
bool flush_to_storage(std::FILE *file, failure *why);

// Makes the names created, removed or renamed in the directory durable. A
// file system that can't flush a directory at all is no failure.
bool flush_directory(const char *path, failure *why);

// A closed pipe on standard output becomes a write error to report, rather
// than a signal that ends the program before the images are replaced.
void ignore_broken_pipe();

// Writes one message to standard error. A Windows console gets it through
// its wide call, so that a name outside ASCII reads right whatever its code
// page; pipes and files get the bytes as they are.
void write_message(const char *text, std::size_t length);

// Whether an open image can be read whole. On Windows a pipe (a FIFO under
// wine) can look empty before its writer comes, so only a file on a disk
// is read there; on POSIX whatever opened is read to its end.
bool readable_whole(std::FILE *file);

#endif
