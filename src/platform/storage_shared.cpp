// What the storage of every platform shares.
#include "platform/storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

bool same_identity(const file_identity &a, const file_identity &b)
{
	return a.volume == b.volume && a.index == b.index;
}

void locking_order(const file_identity keys[], std::size_t count, std::size_t order[])
{
	const bool swapped =
		count == 2 && (keys[1].volume != keys[0].volume ? keys[1].volume < keys[0].volume
								: keys[1].index < keys[0].index);
	for (std::size_t i = 0; i < count; i++)
		order[i] = swapped ? count - 1 - i : i;
}

// The one table of the errors' words: those a replacement meets in the
// wild, in words that say what to fix, for errno on every system; the
// Windows codes are mapped onto these errors. The rest by number.
struct error_words {
	int error;
	const char *words;
};

constexpr error_words ERROR_WORDS[] = {
	{ENOSPC, "no space left"},
#ifdef EDQUOT
	{EDQUOT, "the disk quota is used up"},
#endif
	{EROFS, "read-only file system"},
	{EACCES, "permission denied"},
	{EPERM, "permission denied"},
	{EIO, "an input/output error"},
	{EFBIG, "the file is too large"},
	{ENAMETOOLONG, "the name is too long"},
	{ENOENT, "no such file or directory"},
	{EEXIST, "the file exists"},
	{ELOOP, "too many symbolic links"},
#ifdef _WIN32
	// Only another program that holds the file open makes Windows say so.
	{EBUSY, "held open by another program"},
#else
	{EBUSY, "the file is in use"},
#endif
	{ETXTBSY, "the file is in use"},
	{EMFILE, "too many open files"},
	{ENFILE, "too many open files"},
	{ENOMEM, "out of memory"},
};

failure failure_saying(const char *words)
{
	failure said{0, {}};
	(void)std::snprintf(said.words, sizeof said.words, "%s", words);
	return said;
}

failure failure_of_error(int error)
{
	const error_words *row =
		std::find_if(std::begin(ERROR_WORDS), std::end(ERROR_WORDS),
			     [error](const error_words &known) { return known.error == error; });
	if (row != std::end(ERROR_WORDS)) {
		failure known = failure_saying(row->words);
		known.error = error;
		return known;
	}
	// A platform's own code that the table doesn't know comes negated.
	failure numbered{error, {}};
	(void)std::snprintf(numbered.words, sizeof numbered.words, "system error %lld",
			    error < 0 ? -static_cast<long long>(error)
				      : static_cast<long long>(error));
	return numbered;
}

failure system_failure()
{
	return failure_of_error(errno);
}
