// The one translation of the Windows errors that the programs meet: the
// errno that the callers of the standard library's kind see, and the words
// of a message, the POSIX programs' for the same where there is one. Only
// the Windows storage and its table's test include it.
#ifndef KORVANE_WINDOWS_ERRORS_H
#define KORVANE_WINDOWS_ERRORS_H

#include <windows.h>

#include <cerrno>

struct windows_error {
	DWORD code;
	int error;
	const char *reason;
};

constexpr windows_error WINDOWS_ERRORS[] = {
	{ERROR_FILE_NOT_FOUND, ENOENT, "no such file or directory"},
	{ERROR_PATH_NOT_FOUND, ENOENT, "no such file or directory"},
	{ERROR_INVALID_NAME, ENOENT, "no such file or directory"},
	{ERROR_FILE_EXISTS, EEXIST, "the file exists"},
	{ERROR_ALREADY_EXISTS, EEXIST, "the file exists"},
	{ERROR_ACCESS_DENIED, EACCES, "permission denied"},
	{ERROR_SHARING_VIOLATION, EBUSY, "held open by another program"},
	{ERROR_LOCK_VIOLATION, EBUSY, "held open by another program"},
	{ERROR_USER_MAPPED_FILE, EBUSY, "held open by another program"},
	{ERROR_DISK_FULL, ENOSPC, "no space left"},
	{ERROR_HANDLE_DISK_FULL, ENOSPC, "no space left"},
	{ERROR_WRITE_PROTECT, EROFS, "read-only file system"},
	{ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG, "the name is too long"},
};

// The row of the error; for any other, EIO and the words "system error N"
// in the caller's buffer.
windows_error translated_windows_error(DWORD code, char *numbered, unsigned size);

#endif
