// The Windows errors that the programs meet, mapped onto the errno that
// the callers of the standard library's kind see; their words are those of
// the one table, which every platform shares. Only the Windows storage and
// its table's test include it.
#ifndef KORVANE_WINDOWS_ERRORS_H
#define KORVANE_WINDOWS_ERRORS_H

#include "platform/storage.h"

#include <windows.h>

#include <cerrno>

struct windows_error {
	DWORD code;
	int error;
};

constexpr windows_error WINDOWS_ERRORS[] = {
	{ERROR_FILE_NOT_FOUND, ENOENT},
	{ERROR_PATH_NOT_FOUND, ENOENT},
	{ERROR_INVALID_NAME, ENOENT},
	{ERROR_FILE_EXISTS, EEXIST},
	{ERROR_ALREADY_EXISTS, EEXIST},
	{ERROR_ACCESS_DENIED, EACCES},
	{ERROR_SHARING_VIOLATION, EBUSY},
	{ERROR_LOCK_VIOLATION, EBUSY},
	{ERROR_USER_MAPPED_FILE, EBUSY},
	{ERROR_DISK_FULL, ENOSPC},
	{ERROR_HANDLE_DISK_FULL, ENOSPC},
	{ERROR_WRITE_PROTECT, EROFS},
	{ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
};

// The errno of the code's row; for any other, the code negated, which the
// table of words names by its number ("system error N").
int errno_of_windows_error(DWORD code);
// The same as a failure, in the table's words.
failure failure_of_windows_error(DWORD code);

#endif
