// Holds a file open the way an emulator or a hex editor does: for reading,
// sharing reads and writes but not deletion, so that no other program can
// rename a file over it. Says "holding" once it has the file, and lets go
// when its standard input ends.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t *argv[])
{
	if (argc != 2) {
		std::fputs("hold_open <file>\n", stderr);
		return 2;
	}
	HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
				  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
	if (held == INVALID_HANDLE_VALUE) {
		std::fprintf(stderr, "can't open: error %lu\n", GetLastError());
		return 1;
	}
	std::puts("holding");
	(void)std::fflush(stdout);
	char byte = 0;
	DWORD got = 0;
	while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) != 0 && got != 0) {
	}
	(void)CloseHandle(held);
	return 0;
}
