// Windows: locks by named mutexes, handles that let a file be renamed over
// an image while it is open, and renames that write through.
#include "storage.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>

// The programs run with UTF-8 as their code page, so the narrow calls take
// paths as typed.
constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

static HANDLE handle_of(std::FILE *file)
{
	// The C runtime keeps the handle as a number.
	return reinterpret_cast<HANDLE>( // NOLINT(performance-no-int-to-ptr)
		_get_osfhandle(_fileno(file)));
}

std::FILE *open_image_file(const char *path)
{
	HANDLE handle = CreateFileA(path, GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
				    FILE_ATTRIBUTE_NORMAL, nullptr);
	if (handle == INVALID_HANDLE_VALUE)
		return nullptr;
	const int fd =
		_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_RDONLY | _O_BINARY);
	if (fd < 0) {
		(void)CloseHandle(handle);
		return nullptr;
	}
	std::FILE *file = _fdopen(fd, "rb");
	if (file == nullptr)
		(void)_close(fd);
	return file;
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

static bool names(const char *path, const file_identity &identity, bool need_regular)
{
	HANDLE handle = CreateFileA(path, 0, SHARE_ALL, nullptr, OPEN_EXISTING,
				    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
	if (handle == INVALID_HANDLE_VALUE)
		return false;
	file_identity named{};
	bool regular = false;
	const bool known = identity_of_handle(handle, &named, &regular);
	(void)CloseHandle(handle);
	return known && same_identity(named, identity) && (regular || !need_regular);
}

bool names_regular_file(const char *path, const file_identity &identity)
{
	return names(path, identity, true);
}

bool names_file(const char *path, const file_identity &identity)
{
	return names(path, identity, false);
}

static char windows_reason[sizeof "system error 4294967295"];

// The system's errors that a replacement meets, in the words that the POSIX
// programs use for the same.
static void note_windows_error(DWORD error)
{
	switch (error) {
	case ERROR_DISK_FULL:
	case ERROR_HANDLE_DISK_FULL:
		note_reason("no space left");
		break;
	case ERROR_WRITE_PROTECT:
		note_reason("read-only file system");
		break;
	case ERROR_ACCESS_DENIED:
		note_reason("permission denied");
		break;
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
	case ERROR_USER_MAPPED_FILE:
		note_reason("held open by another program");
		break;
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
		note_reason("no such file or directory");
		break;
	case ERROR_FILENAME_EXCED_RANGE:
		note_reason("the name is too long");
		break;
	default:
		(void)std::snprintf(windows_reason, sizeof windows_reason, "system error %lu",
				    static_cast<unsigned long>(error));
		note_reason(windows_reason);
	}
}

// Windows renames over the path as given.
const char *replacement_target(const char *path)
{
	return path;
}

bool name_taken(const char *path)
{
	if (GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES)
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

// Long paths included; the programs allocate nothing.
constexpr DWORD WIDE_PATH = 32768;
static wchar_t wide_path[WIDE_PATH];
static wchar_t full_path[WIDE_PATH];

// The mutexes this run holds, one per distinct image.
static HANDLE path_locks[2];

// The mutex of a path: named after a hash of its full path, upper-cased as
// NTFS compares names, so that every spelling of one path meets the same
// mutex. Zero when the path can't be made full.
static unsigned long long path_key(const char *path)
{
	if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide_path, WIDE_PATH) == 0)
		return 0;
	const DWORD length = GetFullPathNameW(wide_path, WIDE_PATH, full_path, nullptr);
	if (length == 0 || length >= WIDE_PATH)
		return 0;
	// In KERNEL32, as everything the programs import is.
	const int upper =
		LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, full_path,
			      static_cast<int>(length), wide_path, WIDE_PATH, nullptr, nullptr, 0);
	if (upper <= 0)
		return 0;
	unsigned long long key = 14695981039346656037ULL;
	for (int i = 0; i < upper; i++)
		key = (key ^ wide_path[i]) * 1099511628211ULL;
	return key;
}

// A mutex has no shared mode, so cuts wait for each other's loading too.
// A mutex left by a run that died is handed over abandoned, and is ours.
void lock_paths(const char *const paths[], std::size_t count, lock_mode /*mode*/)
{
	unsigned long long keys[2] = {};
	for (std::size_t i = 0; i < count && i < 2; i++)
		keys[i] = path_key(paths[i]);
	if (count == 2 && keys[1] < keys[0]) {
		const unsigned long long first = keys[0];
		keys[0] = keys[1];
		keys[1] = first;
	}
	for (std::size_t i = 0; i < count && i < 2; i++) {
		if (keys[i] == 0 || (i > 0 && keys[i] == keys[0]))
			continue;
		wchar_t name[64];
		(void)swprintf(name, sizeof name / sizeof name[0], L"Local\\korvane-image-%016llx",
			       keys[i]);
		HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
		if (mutex == nullptr)
			continue;
		const DWORD waited = WaitForSingleObject(mutex, INFINITE);
		if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
			(void)CloseHandle(mutex);
			continue;
		}
		path_locks[i] = mutex;
	}
}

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

// The read-only attribute refuses a replacement; what else would refuse
// the rename shows only when it is tried.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named for their roles
bool replace_allowed(const char *target, const char * /*directory*/, std::FILE * /*image*/)
{
	const DWORD attributes = GetFileAttributesA(target);
	if (attributes == INVALID_FILE_ATTRIBUTES) {
		note_windows_error(GetLastError());
		return false;
	}
	if ((attributes & FILE_ATTRIBUTE_READONLY) == 0)
		return true;
	note_reason("the file is read-only");
	return false;
}

bool remove_leftover(const char *path)
{
	if (DeleteFileA(path) != 0)
		return true;
	const DWORD error = GetLastError();
	if (error == ERROR_FILE_NOT_FOUND)
		return true;
	note_windows_error(error);
	return false;
}

// The C runtime here knows no "x" mode, so the exclusive create is its own.
std::FILE *create_new_file(const char *path)
{
	const int fd =
		_open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
	if (fd < 0)
		return nullptr;
	std::FILE *file = _fdopen(fd, "wb");
	if (file == nullptr)
		(void)_close(fd);
	return file;
}

// Owner, group, ACL and permission bits have no counterpart here, and the
// read-only attribute refuses the replacement before a copy exists.
bool carry_over_attributes(std::FILE * /*original*/, std::FILE * /*copy*/)
{
	return true;
}

bool flush_to_storage(std::FILE *file)
{
	if (std::fflush(file) == 0 && _commit(_fileno(file)) == 0)
		return true;
	note_system_error();
	return false;
}

// Write-through: there is no directory to flush after the rename.
bool replace_file(const char *copy, const char *target)
{
	static wchar_t wide_copy[WIDE_PATH];
	if (MultiByteToWideChar(CP_UTF8, 0, copy, -1, wide_copy, WIDE_PATH) != 0 &&
	    MultiByteToWideChar(CP_UTF8, 0, target, -1, wide_path, WIDE_PATH) != 0 &&
	    MoveFileExW(wide_copy, wide_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
		    0)
		return true;
	note_windows_error(GetLastError());
	return false;
}

// NTFS journals a rename itself, and Windows has no way to flush a
// directory handle.
bool flush_directory(const char * /*path*/)
{
	return true;
}

// Windows has no SIGPIPE: a closed pipe is a write error already.
void ignore_broken_pipe() {}
