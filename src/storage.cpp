#include "storage.h"

#ifdef _WIN32
#include <io.h>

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
