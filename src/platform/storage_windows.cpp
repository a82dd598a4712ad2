// Windows: paths by the wide calls, long ones with the \\?\ prefix; locks by
// named mutexes keyed by the file, not its spelling; handles that let a file
// be renamed over an image while it is open; renames that write through.
#include "platform/storage.h"
#include "platform/windows_errors.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iterator>

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The longest path the wide calls take; the programs allocate nothing.
constexpr DWORD WIDE_PATH = 32768;
// The system's old limit, which still holds where a program is not long
// path aware or the system does not let it be; past it the prefix is used.
constexpr DWORD OLD_LIMIT = MAX_PATH - 12;

static wchar_t typed_path[WIDE_PATH];
static wchar_t full_path[WIDE_PATH];

// A path as the wide calls take it, into one of the caller's buffers. As
// typed while its full form is short; past the old limit, the full form with
// the prefix (\\?\UNC\ for a network path), which no limit holds back.
// False when the path can't be converted.
static bool widen(const char *path, wchar_t *wide)
{
	if (MultiByteToWideChar(CP_UTF8, 0, path, -1, typed_path, WIDE_PATH) == 0)
		return false;
	const bool prefixed = std::wcsncmp(typed_path, L"\\\\?\\", 4) == 0 ||
			      std::wcsncmp(typed_path, L"\\\\.\\", 4) == 0;
	const DWORD length =
		prefixed ? 0 : GetFullPathNameW(typed_path, WIDE_PATH - 8, full_path, nullptr);
	if (prefixed || length < OLD_LIMIT) {
		std::wcscpy(wide, typed_path);
		return true;
	}
	if (length >= WIDE_PATH - 8)
		return false;
	if (std::wcsncmp(full_path, L"\\\\", 2) == 0) {
		std::wcscpy(wide, L"\\\\?\\UNC\\");
		std::wcscat(wide, full_path + 2);
	} else {
		std::wcscpy(wide, L"\\\\?\\");
		std::wcscat(wide, full_path);
	}
	return true;
}

static wchar_t wide_path[WIDE_PATH];
static wchar_t other_wide_path[WIDE_PATH];

int errno_of_windows_error(DWORD code)
{
	const windows_error *row =
		std::find_if(std::begin(WINDOWS_ERRORS), std::end(WINDOWS_ERRORS),
			     [code](const windows_error &known) { return known.code == code; });
	if (row != std::end(WINDOWS_ERRORS))
		return row->error;
	return code <= static_cast<DWORD>(INT_MAX) ? -static_cast<int>(code) : EIO;
}

failure failure_of_windows_error(DWORD code)
{
	return failure_of_error(errno_of_windows_error(code));
}

// For the callers that look at errno, as the C runtime would set it.
static void set_errno_from(DWORD code)
{
	errno = errno_of_windows_error(code);
}

static HANDLE handle_of(std::FILE *file)
{
	// The C runtime keeps the handle as a number.
	return reinterpret_cast<HANDLE>( // NOLINT(performance-no-int-to-ptr)
		_get_osfhandle(_fileno(file)));
}

// A handle for what the path names, without access to its bytes: enough for
// its identity and its full name, and it keeps nothing from being replaced.
static HANDLE open_for_attributes(const char *path)
{
	if (!widen(path, wide_path))
		return INVALID_HANDLE_VALUE;
	return CreateFileW(wide_path, 0, SHARE_ALL, nullptr, OPEN_EXISTING,
			   FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

static std::FILE *stream_of(HANDLE handle, int flags, const char *mode)
{
	const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags);
	if (fd < 0) {
		(void)CloseHandle(handle);
		return nullptr;
	}
	std::FILE *file = _fdopen(fd, mode);
	if (file == nullptr)
		(void)_close(fd);
	return file;
}

std::FILE *open_for_reading(const char *path)
{
	if (!widen(path, wide_path)) {
		errno = ENOENT;
		return nullptr;
	}
	HANDLE handle = CreateFileW(wide_path, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
				    FILE_ATTRIBUTE_NORMAL, nullptr);
	if (handle == INVALID_HANDLE_VALUE) {
		set_errno_from(GetLastError());
		return nullptr;
	}
	return stream_of(handle, _O_RDONLY | _O_BINARY, "rb");
}

// No FIFO waits here, and a link is a file of its own kind.
std::FILE *open_regular_for_reading(const char *path)
{
	std::FILE *file = open_for_reading(path);
	file_facts facts{};
	if (file != nullptr && (!facts_of_file(file, &facts) || !facts.regular)) {
		(void)std::fclose(file);
		return nullptr;
	}
	return file;
}

std::FILE *create_output_file(const char *path)
{
	if (!widen(path, wide_path))
		return nullptr;
	return _wfopen(wide_path, L"wb");
}

bool remove_file(const char *path)
{
	return widen(path, wide_path) && DeleteFileW(wide_path) != 0;
}

bool empty_file(const char *path)
{
	if (!widen(path, wide_path))
		return false;
	HANDLE handle = CreateFileW(wide_path, GENERIC_WRITE, SHARE_ALL, nullptr, TRUNCATE_EXISTING,
				    FILE_ATTRIBUTE_NORMAL, nullptr);
	return handle != INVALID_HANDLE_VALUE && CloseHandle(handle) != 0;
}

static bool identity_of_handle(HANDLE handle, file_identity *identity, bool *regular)
{
	BY_HANDLE_FILE_INFORMATION information;
	if (GetFileInformationByHandle(handle, &information) == 0)
		return false;
	identity->volume = information.dwVolumeSerialNumber;
	identity->index = static_cast<unsigned long long>(information.nFileIndexHigh) << 32U |
			  information.nFileIndexLow;
	*regular = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
		   GetFileType(handle) == FILE_TYPE_DISK;
	return true;
}

bool identity_of_file(std::FILE *file, file_identity *identity)
{
	bool regular = false;
	return identity_of_handle(handle_of(file), identity, &regular);
}

// The identity of the file that the path names, and whether it is a
// regular one; false when nothing can be opened there.
static bool identity_of_path(const char *path, file_identity *identity, bool *regular)
{
	HANDLE handle = open_for_attributes(path);
	if (handle == INVALID_HANDLE_VALUE)
		return false;
	const bool known = identity_of_handle(handle, identity, regular);
	(void)CloseHandle(handle);
	return known;
}

static bool names(const char *path, const file_identity &identity, bool need_regular)
{
	file_identity named{};
	bool regular = false;
	return identity_of_path(path, &named, &regular) && same_identity(named, identity) &&
	       (regular || !need_regular);
}

bool still_names_regular_file(const char *path, const file_identity &identity)
{
	return names(path, identity, true);
}

bool still_names_file(const char *path, const file_identity &identity)
{
	return names(path, identity, false);
}

static bool facts_of_handle(HANDLE handle, file_facts *facts)
{
	BY_HANDLE_FILE_INFORMATION information;
	if (GetFileInformationByHandle(handle, &information) == 0) {
		set_errno_from(GetLastError());
		return false;
	}
	*facts = file_facts{};
	facts->identity.volume = information.dwVolumeSerialNumber;
	facts->identity.index = static_cast<unsigned long long>(information.nFileIndexHigh) << 32U |
				information.nFileIndexLow;
	facts->size = static_cast<unsigned long long>(information.nFileSizeHigh) << 32U |
		      information.nFileSizeLow;
	facts->regular = (information.dwFileAttributes &
			  (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
			 GetFileType(handle) == FILE_TYPE_DISK;
	facts->links = information.nNumberOfLinks;
	facts->modified = static_cast<long long>(
		static_cast<unsigned long long>(information.ftLastWriteTime.dwHighDateTime) << 32U |
		information.ftLastWriteTime.dwLowDateTime);
	return true;
}

bool facts_of_name(const char *path, file_facts *facts)
{
	if (!widen(path, wide_path)) {
		errno = ENAMETOOLONG;
		return false;
	}
	// The name itself: a symbolic link or junction is not followed.
	HANDLE handle =
		CreateFileW(wide_path, 0, SHARE_ALL, nullptr, OPEN_EXISTING,
			    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
	if (handle == INVALID_HANDLE_VALUE) {
		set_errno_from(GetLastError());
		return false;
	}
	const bool known = facts_of_handle(handle, facts);
	(void)CloseHandle(handle);
	return known;
}

bool facts_of_file(std::FILE *file, file_facts *facts)
{
	return facts_of_handle(handle_of(file), facts);
}

// Windows files have owners by security identifier; the programs compare
// none, so every file counts as the user's own here.
unsigned long long running_user()
{
	return 0;
}

replace_right right_to_replace(unsigned long long /*user*/, const char * /*target*/,
			       const char * /*directory*/)
{
	return MAY_REPLACE;
}

void name_of_user(unsigned long long /*user*/, user_name *name)
{
	(void)std::snprintf(name->text, sizeof name->text, "you");
}

// A new file takes its folder's permissions; there is no group to give.
bool share_with_group(const char * /*original*/, std::FILE * /*file*/, failure * /*why*/)
{
	return true;
}

static wchar_t final_path[WIDE_PATH];
static_assert(PATH_NAME_SIZE >= std::size_t{3} * WIDE_PATH, "a wide path in UTF-8");

// The full name of what the path names, from the system's own record of the
// open file: one name for every spelling (relative, \\?\, a substituted
// drive, a short name, a trailing dot), with the \\?\ prefix.
static bool resolved(const char *path, path_name *name)
{
	HANDLE handle = open_for_attributes(path);
	if (handle == INVALID_HANDLE_VALUE)
		return false;
	DWORD length = GetFinalPathNameByHandleW(handle, final_path, WIDE_PATH,
						 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
	(void)CloseHandle(handle);
	// Where the system can't tell (wine, past the old limit), the full path
	// as the system resolves the name: trailing dots and spaces, . and ..
	// undone, in the same prefixed form.
	if (length == 0 || length >= WIDE_PATH) {
		if (MultiByteToWideChar(CP_UTF8, 0, path, -1, typed_path, WIDE_PATH) == 0)
			return false;
		const bool prefixed = std::wcsncmp(typed_path, L"\\\\?\\", 4) == 0;
		std::wcscpy(final_path, prefixed ? L"" : L"\\\\?\\");
		const std::size_t start = std::wcslen(final_path);
		length = GetFullPathNameW(typed_path, WIDE_PATH - 8, final_path + start, nullptr);
		if (length == 0 || length >= WIDE_PATH - 8)
			return false;
		if (!prefixed && std::wcsncmp(final_path + start, L"\\\\", 2) == 0) {
			// A network path: \\?\UNC\server\share.
			std::wmemmove(final_path + 8, final_path + start + 2, length - 1);
			std::wmemcpy(final_path, L"\\\\?\\UNC\\", 8);
		}
	}
	return WideCharToMultiByte(CP_UTF8, 0, final_path, -1, name->text, sizeof name->text,
				   nullptr, nullptr) != 0;
}

bool replacement_target(const char *path, path_name *target)
{
	return resolved(path, target);
}

bool canonical_path(const char *path, path_name *full)
{
	return resolved(path, full);
}

void shown_path(const char *path, path_name *shown)
{
	// The two backslashes of a network path, in place of "\\?\UNC\".
	const bool network = std::strncmp(path, "\\\\?\\UNC\\", 8) == 0;
	const char *rest = network                                 ? path + 8
			   : std::strncmp(path, "\\\\?\\", 4) == 0 ? path + 4
								   : path;
	const int length =
		std::snprintf(shown->text, sizeof shown->text, "%s%s", network ? "\\\\" : "", rest);
	if (length < 0 || static_cast<std::size_t>(length) >= sizeof shown->text)
		shown->text[0] = '\0';
}

bool name_in_use(const char *path)
{
	if (!widen(path, wide_path))
		return false;
	if (GetFileAttributesW(wide_path) != INVALID_FILE_ATTRIBUTES)
		return true;
	const DWORD error = GetLastError();
	return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool regular_file_size(std::FILE *file, unsigned long long *size)
{
	HANDLE handle = handle_of(file);
	BY_HANDLE_FILE_INFORMATION information;
	if (GetFileType(handle) != FILE_TYPE_DISK ||
	    GetFileInformationByHandle(handle, &information) == 0 ||
	    (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
		return false;
	*size = static_cast<unsigned long long>(information.nFileSizeHigh) << 32U |
		information.nFileSizeLow;
	return true;
}

// No lock belongs to an open file here: see lock_paths.
bool lock_file(std::FILE * /*file*/, lock_mode /*mode*/)
{
	return false;
}

// The mutexes this run holds: one per distinct image, one per copy.
static HANDLE path_locks[4];

void unlock_paths()
{
	for (HANDLE &mutex : path_locks) {
		if (mutex == nullptr)
			continue;
		(void)ReleaseMutex(mutex);
		(void)CloseHandle(mutex);
		mutex = nullptr;
	}
}

// A mutex left by a run that died is handed over abandoned, and is ours.
static HANDLE take_mutex(const file_identity &identity)
{
	wchar_t name[64];
	(void)swprintf(name, sizeof name / sizeof name[0], L"Local\\korvane-image-%016llx-%016llx",
		       identity.volume, identity.index);
	HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
	if (mutex == nullptr)
		return nullptr;
	const DWORD waited = WaitForSingleObject(mutex, INFINITE);
	if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED)
		return mutex;
	(void)CloseHandle(mutex);
	return nullptr;
}

// Each image's mutex is named after its file's identity (volume serial
// number and file index), so that every spelling of one file, and every
// hard link to it, meets one mutex. Taken in the order of the identities,
// so that runs given the pair in either order can't wait on each other; a
// file given twice is locked once. A mutex has no shared mode, so cuts wait
// for each other's loading too. Once granted, each path must still name its
// file: when another run replaced it meanwhile, the locks are taken again
// for the new one. A path that names nothing yet has no lock; opening it
// fails anyway.
// The order of the locks where both files are known; a file that can't be
// named is not locked at all.
static void order_known(const file_identity keys[2], const bool known[2], std::size_t count,
			std::size_t order[2])
{
	if (count >= 2 && known[0] && known[1])
		locking_order(keys, 2, order);
}

void lock_paths(const char *const paths[], std::size_t count, lock_mode /*mode*/)
{
	for (;;) {
		file_identity keys[2] = {};
		bool known[2] = {};
		for (std::size_t i = 0; i < count && i < 2; i++) {
			bool regular = false;
			known[i] = identity_of_path(paths[i], &keys[i], &regular);
		}
		std::size_t order[2] = {0, 1};
		order_known(keys, known, count, order);
		for (std::size_t i = 0; i < count && i < 2; i++) {
			const std::size_t at = order[i];
			if (!known[at] ||
			    (i > 0 && known[order[0]] && same_identity(keys[at], keys[order[0]])))
				continue;
			path_locks[i] = take_mutex(keys[at]);
		}
		bool still = true;
		for (std::size_t i = 0; i < count && i < 2; i++)
			if (known[i])
				still = still && still_names_file(paths[i], keys[i]);
		if (still)
			return;
		unlock_paths();
	}
}

void hold_lock_of(const char *path)
{
	file_identity identity{};
	bool regular = false;
	if (!identity_of_path(path, &identity, &regular))
		return;
	HANDLE *free = std::find(std::begin(path_locks), std::end(path_locks), nullptr);
	if (free != std::end(path_locks))
		*free = take_mutex(identity);
}

// A read-only copy is renamed all the same; no other flag keeps it.
bool copy_movable(const char * /*copy*/, failure * /*why*/)
{
	return true;
}

bool replace_allowed(const char *target, const char * /*directory*/, std::FILE * /*image*/,
		     failure *why)
{
	if (!widen(target, wide_path)) {
		*why = failure_of_error(ENAMETOOLONG);
		return false;
	}
	const DWORD attributes = GetFileAttributesW(wide_path);
	if (attributes == INVALID_FILE_ATTRIBUTES) {
		*why = failure_of_windows_error(GetLastError());
		return false;
	}
	if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
		return true;
	*why = failure_saying("the file is read-only");
	return false;
}

// How long a refusal that may pass is tried again: a second in all.
constexpr int RENAME_TRIES = 100;
constexpr DWORD RENAME_PAUSE_MS = 10;

// The handles that hold each changed image alone until the renames: while
// they are open, no other program can open it for its bytes.
static HANDLE reservations[2];

// The image alone, sharing nothing: any other handle refuses it, whatever
// that one shares, as any would refuse the rename. A program that looks at
// the file for a moment is waited for, as a rename would be; one that keeps
// it is not. The reason when it can't be had.
static HANDLE open_alone(const char *target, failure *why)
{
	if (!widen(target, wide_path)) {
		*why = failure_of_error(ENAMETOOLONG);
		return INVALID_HANDLE_VALUE;
	}
	HANDLE handle = INVALID_HANDLE_VALUE;
	DWORD error = ERROR_SUCCESS;
	for (int tried = 0; tried < RENAME_TRIES && handle == INVALID_HANDLE_VALUE; tried++) {
		handle = CreateFileW(wide_path, DELETE, 0, nullptr, OPEN_EXISTING,
				     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
		error = GetLastError();
		if (handle == INVALID_HANDLE_VALUE && error != ERROR_SHARING_VIOLATION)
			break;
		if (handle == INVALID_HANDLE_VALUE)
			Sleep(RENAME_PAUSE_MS);
	}
	if (handle == INVALID_HANDLE_VALUE)
		*why = failure_of_windows_error(error);
	return handle;
}

// Held alone until the renames. A mapped view whose handle was closed is
// seen by no open, and Windows offers no question that tells it without
// deleting the file; its refusal comes at the rename, named as held.
bool reserve_for_rename(const char *target, failure *why)
{
	HANDLE handle = open_alone(target, why);
	if (handle == INVALID_HANDLE_VALUE)
		return false;
	HANDLE *free = std::find(std::begin(reservations), std::end(reservations), nullptr);
	if (free != std::end(reservations))
		*free = handle;
	else
		(void)CloseHandle(handle);
	return true;
}

void release_reservations()
{
	for (HANDLE &reservation : reservations) {
		if (reservation != nullptr)
			(void)CloseHandle(reservation);
		reservation = nullptr;
	}
}

bool remove_leftover(const char *path, leftover_kind /*kind*/, failure *why)
{
	if (!widen(path, wide_path)) {
		*why = failure_of_error(ENAMETOOLONG);
		return false;
	}
	if (DeleteFileW(wide_path) != 0)
		return true;
	const DWORD error = GetLastError();
	if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
		return true;
	*why = failure_of_windows_error(error);
	return false;
}

// The C runtime here knows no "x" mode, so the exclusive create is its own.
std::FILE *create_new_file(const char *path)
{
	if (!widen(path, wide_path)) {
		errno = ENAMETOOLONG;
		return nullptr;
	}
	HANDLE handle = CreateFileW(wide_path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
				    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (handle == INVALID_HANDLE_VALUE) {
		set_errno_from(GetLastError());
		return nullptr;
	}
	return stream_of(handle, _O_WRONLY | _O_BINARY, "wb");
}

// What a long image's tail passes through.
static unsigned char tail_buffer[256 * 1024];

static OVERLAPPED at_offset(unsigned long long offset)
{
	OVERLAPPED position{};
	position.Offset = static_cast<DWORD>(offset);
	position.OffsetHigh = static_cast<DWORD>(offset >> 32U);
	return position;
}

// [from, to) of the original into the copy at the same offsets.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named as the system calls name them
static bool copy_range(HANDLE in, HANDLE out, unsigned long long from, unsigned long long to,
		       failure *why)
{
	for (unsigned long long at = from; at < to;) {
		const auto want = static_cast<DWORD>(
			std::min<unsigned long long>(sizeof tail_buffer, to - at));
		DWORD got = 0;
		OVERLAPPED read_at = at_offset(at);
		if (ReadFile(in, tail_buffer, want, &got, &read_at) == 0) {
			*why = failure_of_windows_error(GetLastError());
			return false;
		}
		if (got == 0)
			break;
		DWORD written = 0;
		OVERLAPPED write_at = at_offset(at);
		if (WriteFile(out, tail_buffer, got, &written, &write_at) == 0 || written != got) {
			*why = failure_of_windows_error(GetLastError());
			return false;
		}
		at += got;
	}
	return true;
}

enum sparse_copy { SPARSE_COPIED, SPARSE_REFUSED, SPARSE_FAILED };

// Only the ranges that the sparse original has allocated; the rest of the
// copy stays unallocated, as the copy was made sparse.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named as the system calls name them
static sparse_copy copy_allocated_ranges(HANDLE in, HANDLE out, unsigned long long from,
					 unsigned long long size, failure *why)
{
	FILE_ALLOCATED_RANGE_BUFFER ranges[64];
	for (unsigned long long at = from; at < size;) {
		FILE_ALLOCATED_RANGE_BUFFER query{};
		query.FileOffset.QuadPart = static_cast<LONGLONG>(at);
		query.Length.QuadPart = static_cast<LONGLONG>(size - at);
		DWORD bytes = 0;
		const BOOL all =
			DeviceIoControl(in, FSCTL_QUERY_ALLOCATED_RANGES, &query, sizeof query,
					ranges, sizeof ranges, &bytes, nullptr);
		if (all == 0 && GetLastError() != ERROR_MORE_DATA)
			return at == from ? SPARSE_REFUSED : SPARSE_FAILED;
		const DWORD count = bytes / sizeof ranges[0];
		for (DWORD i = 0; i < count; i++) {
			const auto start =
				static_cast<unsigned long long>(ranges[i].FileOffset.QuadPart);
			const unsigned long long end =
				start + static_cast<unsigned long long>(ranges[i].Length.QuadPart);
			if (!copy_range(in, out, std::max(start, at), std::min(end, size), why))
				return SPARSE_FAILED;
		}
		if (all != 0 || count == 0)
			break;
		at = static_cast<unsigned long long>(ranges[count - 1].FileOffset.QuadPart +
						     ranges[count - 1].Length.QuadPart);
	}
	return SPARSE_COPIED;
}

// A sparse original gets a sparse copy, with its allocated ranges alone,
// where the volume keeps sparse files; any other is copied whole.
bool copy_tail(std::FILE *original, std::FILE *copy, unsigned long long from, failure *why)
{
	HANDLE in = handle_of(original);
	HANDLE out = handle_of(copy);
	LARGE_INTEGER length{};
	BY_HANDLE_FILE_INFORMATION information;
	if (GetFileSizeEx(in, &length) == 0 || GetFileInformationByHandle(in, &information) == 0) {
		*why = failure_of_windows_error(GetLastError());
		return false;
	}
	const auto size = static_cast<unsigned long long>(length.QuadPart);
	if (size <= from)
		return true;
	DWORD returned = 0;
	const bool sparse = (information.dwFileAttributes & FILE_ATTRIBUTE_SPARSE_FILE) != 0 &&
			    DeviceIoControl(out, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0,
					    &returned, nullptr) != 0;
	const sparse_copy copied =
		sparse ? copy_allocated_ranges(in, out, from, size, why) : SPARSE_REFUSED;
	if (copied == SPARSE_FAILED ||
	    (copied == SPARSE_REFUSED && !copy_range(in, out, from, size, why)))
		return false;
	// The copy ends where the original does, unallocated to there.
	FILE_END_OF_FILE_INFO end{};
	end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
	if (SetFileInformationByHandle(out, FileEndOfFileInfo, &end, sizeof end) != 0)
		return true;
	*why = failure_of_windows_error(GetLastError());
	return false;
}

// Owner, group, ACL and permission bits have no counterpart here, and the
// read-only attribute refuses the replacement before a copy exists.
bool carry_over_attributes(std::FILE * /*original*/, std::FILE * /*copy*/, failure * /*why*/)
{
	return true;
}

bool flush_to_storage(std::FILE *file, failure *why)
{
	if (std::fflush(file) == 0 && _commit(_fileno(file)) == 0)
		return true;
	*why = system_failure();
	return false;
}

// Write-through: there is no directory to flush after the rename. Windows
// renames no file over one that any handle holds open, and a run waiting to
// lock an image holds it open for a moment to learn which file it is, as an
// indexer or a virus scanner may: a refusal is tried again for a while
// before it counts.
bool replace_file(const char *copy, const char *target, failure *why)
{
	if (!widen(copy, other_wide_path) || !widen(target, wide_path)) {
		*why = failure_of_error(ENAMETOOLONG);
		return false;
	}
	DWORD error = ERROR_SUCCESS;
	for (int tried = 0; tried < RENAME_TRIES; tried++) {
		if (MoveFileExW(other_wide_path, wide_path,
				MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0)
			return true;
		error = GetLastError();
		if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
			break;
		Sleep(RENAME_PAUSE_MS);
	}
	// Refused although the image may be deleted, alone: what keeps it is a
	// mapped view of another program.
	HANDLE alone = error == ERROR_ACCESS_DENIED
			       ? CreateFileW(wide_path, DELETE, 0, nullptr, OPEN_EXISTING,
					     FILE_FLAG_BACKUP_SEMANTICS, nullptr)
			       : INVALID_HANDLE_VALUE;
	if (alone != INVALID_HANDLE_VALUE) {
		(void)CloseHandle(alone);
		error = ERROR_USER_MAPPED_FILE;
	}
	*why = failure_of_windows_error(error);
	return false;
}

// NTFS journals a rename itself, and Windows has no way to flush a
// directory handle.
bool flush_directory(const char * /*path*/, failure * /*why*/)
{
	return true;
}

// Windows has no SIGPIPE: a closed pipe is a write error already.
void ignore_broken_pipe() {}

void write_message(const char *text, std::size_t length)
{
	HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
	DWORD mode = 0;
	if (console != nullptr && console != INVALID_HANDLE_VALUE &&
	    GetConsoleMode(console, &mode) != 0) {
		static wchar_t wide[MESSAGE_LIMIT];
		int count = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide,
						static_cast<int>(MESSAGE_LIMIT));
		DWORD written = 0;
		if (count > 0 &&
		    WriteConsoleW(console, wide, static_cast<DWORD>(count), &written, nullptr) != 0)
			return;
	}
	(void)std::fwrite(text, 1, length, stderr);
}

bool readable_whole(std::FILE *file)
{
	return GetFileType(handle_of(file)) == FILE_TYPE_DISK;
}
