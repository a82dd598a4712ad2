// What the storage of every platform shares.
#include "platform/storage.h"

#include <cerrno>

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

static const char *noted_reason = "an unknown error";
static char numbered_reason[sizeof "system error -2147483648"];

const char *failure_reason()
{
	return noted_reason;
}

void note_reason(const char *reason)
{
	noted_reason = reason;
}

// The errors a replacement meets in the wild, in words that say what to
// fix; the rest by number.
static const char *reason_of_error(int error)
{
	switch (error) {
	case ENOSPC:
		return "no space left";
#ifdef EDQUOT
	case EDQUOT:
		return "the disk quota is used up";
#endif
	case EROFS:
		return "read-only file system";
	case EACCES:
	case EPERM:
		return "permission denied";
	case EIO:
		return "an input/output error";
	case EFBIG:
		return "the file is too large";
	case ENAMETOOLONG:
		return "the name is too long";
	case ENOENT:
		return "no such file or directory";
	case ELOOP:
		return "too many symbolic links";
	case EBUSY:
	case ETXTBSY:
		return "the file is in use";
	case EMFILE:
	case ENFILE:
		return "too many open files";
	case ENOMEM:
		return "out of memory";
	default:
		(void)std::snprintf(numbered_reason, sizeof numbered_reason, "system error %d",
				    error);
		return numbered_reason;
	}
}

// The words a platform gave for the errno it set last, until they are used.
static int translated_error = 0;
static const char *translated_reason = nullptr;

void note_translated_error(int error, const char *reason)
{
	errno = error;
	translated_error = error;
	translated_reason = reason;
}

void note_system_error()
{
	noted_reason = translated_reason != nullptr && errno == translated_error
			       ? translated_reason
			       : reason_of_error(errno);
	translated_reason = nullptr;
}
