// Checks the Windows error table through the storage's own translation:
// each row gives its errno and its words by either path a failure takes
// (handed back at once, or through errno as the C runtime leaves it), the
// words of the one table that the POSIX programs share, and a code outside
// the table gives its number. Says each fault on a line of its own and ends
// with the number of rows; the exit status is 1 after a fault.
#include "platform/storage.h"
#include "platform/windows_errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

static int faults = 0;

static void expect(bool holds, const char *what, unsigned long code)
{
	if (!holds) {
		std::printf("error %lu: %s\n", code, what);
		faults++;
	}
}

int main()
{
	for (const windows_error &row : WINDOWS_ERRORS) {
		const unsigned long code = row.code;
		int rows = 0;
		for (const windows_error &other : WINDOWS_ERRORS)
			rows += other.code == row.code ? 1 : 0;
		expect(rows == 1, "more than one row", code);

		expect(errno_of_windows_error(row.code) == row.error, "another errno", code);
		const failure handed = failure_of_windows_error(row.code);
		expect(handed.error == row.error, "handed back with another errno", code);
		expect(std::strncmp(handed.words, "system error ", 13) != 0,
		       "no words in the table", code);

		// The path of the callers that look at errno.
		errno = errno_of_windows_error(row.code);
		const failure seen = system_failure();
		expect(seen.error == row.error && std::strcmp(seen.words, handed.words) == 0,
		       "other words through errno", code);
	}

	const failure write_protect = failure_of_windows_error(ERROR_WRITE_PROTECT);
	expect(write_protect.error == EROFS &&
		       std::strcmp(write_protect.words, "read-only file system") == 0,
	       "not a read-only file system", ERROR_WRITE_PROTECT);
	const failure sharing = failure_of_windows_error(ERROR_SHARING_VIOLATION);
	expect(sharing.error == EBUSY &&
		       std::strcmp(sharing.words, "held open by another program") == 0,
	       "not held open by another program", ERROR_SHARING_VIOLATION);

	constexpr DWORD UNKNOWN = 12345;
	const failure unknown = failure_of_windows_error(UNKNOWN);
	expect(std::strcmp(unknown.words, "system error 12345") == 0, "not its number", UNKNOWN);
	errno = errno_of_windows_error(UNKNOWN);
	expect(std::strcmp(system_failure().words, "system error 12345") == 0,
	       "not its number through errno", UNKNOWN);

	std::printf("%zu rows\n", std::size(WINDOWS_ERRORS));
	return faults == 0 ? 0 : 1;
}
