#include "storage.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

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

bool flush_to_storage(std::FILE *file)
{
	return std::fflush(file) == 0 && _commit(_fileno(file)) == 0;
}

// NTFS journals a rename itself, and Windows has no way to flush a
// directory handle.
bool flush_directory(const char * /*path*/)
{
	return true;
}
#else
#include <fcntl.h>
#include <unistd.h>

std::FILE *create_new_file(const char *path)
{
	return std::fopen(path, "wbx");
}

bool flush_to_storage(std::FILE *file)
{
	return std::fflush(file) == 0 && fsync(fileno(file)) == 0;
}

bool flush_directory(const char *path)
{
	const int directory = open(path, O_RDONLY | O_DIRECTORY);
	if (directory < 0)
		return false;
	bool flushed = fsync(directory) == 0;
	if (close(directory) != 0)
		flushed = false;
	return flushed;
}
#endif
