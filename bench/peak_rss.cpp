// Runs a command and prints its peak resident memory in KiB, taken from the
// child's own resource usage. The benchmark's fallback where /usr/bin/time
// is missing.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char *argv[])
{
	if (argc < 2) {
		std::fputs("usage: peak_rss command [argument ...]\n", stderr);
		return 2;
	}
	const pid_t child = fork();
	if (child < 0) {
		std::perror("peak_rss: fork");
		return 2;
	}
	if (child == 0) {
		execvp(argv[1], argv + 1);
		std::perror("peak_rss: exec");
		_exit(127);
	}
	int status = 0;
	rusage usage{};
	if (wait4(child, &status, 0, &usage) != child) {
		std::perror("peak_rss: wait4");
		return 2;
	}
	std::printf("%ld\n", usage.ru_maxrss);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
