#include "record_text.h"

#include <sys/stat.h>

#include <cstdio>

std::string state_of_file(const std::string &path)
{
	struct stat status {};
	if (lstat(path.c_str(), &status) != 0)
		return "missing";
	char text[128];
	std::snprintf(text, sizeof text, "%llx %llx %llu %lld",
		      static_cast<unsigned long long>(status.st_dev),
		      static_cast<unsigned long long>(status.st_ino),
		      static_cast<unsigned long long>(status.st_size),
		      static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL +
			      status.st_mtim.tv_nsec);
	return text;
}

std::string with_end_line(const std::string &record)
{
	unsigned long long check = 14695981039346656037ULL;
	for (const char byte : record)
		check = (check ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
	char end[32];
	std::snprintf(end, sizeof end, "end %016llx\n", check);
	return record + end;
}
