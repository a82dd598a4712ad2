// Checks the Windows error table through the storage's own translation:
// each row gives its errno and its words by either path a failure takes,
// the POSIX programs' words where they have some, and a code outside the
// table gives EIO and its number. Says each fault on a line of its own and
// ends with the number of rows; the exit status is 1 after a fault.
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

// What the POSIX programs say for the errno, or null for only its number.
static const char *posix_words(int error)
{
	errno = error;
	note_system_error();
	return std::strncmp(failure_reason(), "system error ", 13) == 0 ? nullptr
									: failure_reason();
}

int main()
{
	char numbered[sizeof "system error 4294967295"];
	for (const windows_error &row : WINDOWS_ERRORS) {
		const unsigned long code = row.code;
		int rows = 0;
		for (const windows_error &other : WINDOWS_ERRORS)
			rows += other.code == row.code ? 1 : 0;
		expect(rows == 1, "more than one row", code);

		const windows_error found =
			translated_windows_error(row.code, numbered, sizeof numbered);
		expect(found.error == row.error && std::strcmp(found.reason, row.reason) == 0,
		       "translated to another row", code);

		// The path of the callers that look at errno.
		note_translated_error(found.error, found.reason);
		const int seen = errno;
		note_system_error();
		expect(seen == row.error, "another errno", code);
		expect(std::strcmp(failure_reason(), row.reason) == 0, "other words through errno",
		       code);

		// Held open says more on Windows than "in use" does.
		const char *posix = posix_words(row.error);
		expect(posix == nullptr || row.error == EBUSY ||
			       std::strcmp(posix, row.reason) == 0,
		       "other words than the POSIX programs'", code);
	}

	const windows_error write_protect =
		translated_windows_error(ERROR_WRITE_PROTECT, numbered, sizeof numbered);
	expect(write_protect.error == EROFS &&
		       std::strcmp(write_protect.reason, "read-only file system") == 0,
	       "not a read-only file system", ERROR_WRITE_PROTECT);
	const windows_error sharing =
		translated_windows_error(ERROR_SHARING_VIOLATION, numbered, sizeof numbered);
	expect(sharing.error == EBUSY &&
		       std::strcmp(sharing.reason, "held open by another program") == 0,
	       "not held open by another program", ERROR_SHARING_VIOLATION);

	constexpr DWORD UNKNOWN = 12345;
	const windows_error unknown = translated_windows_error(UNKNOWN, numbered, sizeof numbered);
	expect(unknown.error == EIO && std::strcmp(unknown.reason, "system error 12345") == 0,
	       "not EIO and its number", UNKNOWN);

	std::printf("%zu rows\n", std::size(WINDOWS_ERRORS));
	return faults == 0 ? 0 : 1;
}
