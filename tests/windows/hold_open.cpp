// Holds a file the way an emulator or a hex editor does, until its standard
// input ends; says "holding" once it has the file. By default it reads,
// sharing reads and writes but not deletion, so that no other program can
// rename a file over it. --share-delete lets deletion be shared too, and
// --map keeps the file in a mapped view with its handle closed.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t *argv[])
{
	const bool share_delete = argc == 3 && std::wcscmp(argv[1], L"--share-delete") == 0;
	const bool map = argc == 3 && std::wcscmp(argv[1], L"--map") == 0;
	if (argc != 2 && !share_delete && !map) {
		std::fputs("hold_open [--share-delete | --map] <file>\n", stderr);
		return 2;
	}
	const DWORD sharing =
		FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete || map ? FILE_SHARE_DELETE : 0);
	HANDLE held = CreateFileW(argv[argc - 1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
				  FILE_ATTRIBUTE_NORMAL, nullptr);
	if (held == INVALID_HANDLE_VALUE) {
		std::fprintf(stderr, "can't open: error %lu\n", GetLastError());
		return 1;
	}
	HANDLE mapping = nullptr;
	const void *view = nullptr;
	if (map) {
		mapping = CreateFileMappingW(held, nullptr, PAGE_READONLY, 0, 0, nullptr);
		view = mapping != nullptr ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0)
					  : nullptr;
		if (view == nullptr) {
			std::fprintf(stderr, "can't map: error %lu\n", GetLastError());
			return 1;
		}
		// The view alone keeps the file, as a program that closed its
		// handles does.
		(void)CloseHandle(mapping);
		(void)CloseHandle(held);
	}
	std::puts("holding");
	(void)std::fflush(stdout);
	char byte = 0;
	DWORD got = 0;
	while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) != 0 && got != 0) {
	}
	if (map)
		(void)UnmapViewOfFile(view);
	else
		(void)CloseHandle(held);
	return 0;
}
