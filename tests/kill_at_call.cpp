// kill_at_call CALL N PROGRAM [ARG...]: runs the program and kills it with
// SIGKILL as it enters its Nth call of CALL, before the call does anything;
// otherwise it ends as the program ends. Only that call stops the program
// (a seccomp filter hands it to this process), so a sweep that kills a run
// at each of its calls costs a few switches a run, not two for every call,
// which a busy machine makes long. Exits as the program did, or with 2 and
// a message when it can't run it as asked.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct call_number {
	const char *name;
	long number;
};

// clang-format off
#define CALL(name) call_number{#name, SYS_##name}
// clang-format on
// Every call that the programs make once their edits are read, as strace
// names them; a name missing here stops the sweep with a message.
constexpr call_number CALLS[] = {
	CALL(openat),
	CALL(read),
	CALL(write),
	CALL(pread64),
	CALL(pwrite64),
	CALL(lseek),
	CALL(close),
	CALL(fstat),
	CALL(newfstatat),
	CALL(statx),
	CALL(fsync),
	CALL(fdatasync),
	CALL(unlink),
	CALL(unlinkat),
	CALL(flock),
	CALL(fcntl),
	CALL(fchown),
	CALL(fchmod),
	CALL(fchmodat),
	CALL(fchownat),
	CALL(ftruncate),
	CALL(fallocate),
	CALL(ioctl),
	CALL(copy_file_range),
	CALL(sendfile),
	CALL(flistxattr),
	CALL(fgetxattr),
	CALL(fsetxattr),
	CALL(fremovexattr),
	CALL(mmap),
	CALL(munmap),
	CALL(mremap),
	CALL(brk),
	CALL(getdents64),
	CALL(getuid),
	CALL(geteuid),
	CALL(getgid),
	CALL(getegid),
	CALL(getgroups),
	CALL(fstatfs),
	CALL(statfs),
	CALL(readlink),
	CALL(readlinkat),
	CALL(getcwd),
	CALL(mkdir),
	CALL(mkdirat),
	CALL(umask),
	CALL(rt_sigaction),
	CALL(rt_sigprocmask),
	CALL(getpid),
	CALL(getrandom),
	CALL(futex),
	CALL(socket),
	CALL(connect),
	CALL(fadvise64),
	CALL(dup),
	CALL(dup2),
	CALL(dup3),
	CALL(utimensat),
	CALL(fchdir),
	CALL(prlimit64),
	CALL(madvise),
	CALL(sync_file_range),
	CALL(syncfs),
	CALL(linkat),
	CALL(symlinkat),
	CALL(faccessat),
	CALL(faccessat2),
	CALL(openat2),
	CALL(close_range),
#ifdef SYS_rename
	CALL(rename),
	CALL(open),
	CALL(stat),
	CALL(lstat),
	CALL(access),
	CALL(link),
	CALL(symlink),
	CALL(chmod),
	CALL(chown),
	CALL(getdents),
#endif
	CALL(sigaltstack),
	CALL(prctl),
	CALL(gettid),
	CALL(tgkill),
	CALL(sched_yield),
	CALL(sched_getaffinity),
	CALL(nanosleep),
	CALL(clock_nanosleep),
	CALL(uname),
	CALL(sysinfo),
	CALL(pipe2),
	CALL(wait4),
	CALL(clone),
	CALL(exit),
	CALL(mprotect),
	CALL(renameat),
#ifdef SYS_renameat2
	CALL(renameat2),
#endif
};
#undef CALL

#if defined(__x86_64__)
constexpr unsigned ARCHITECTURE = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned ARCHITECTURE = AUDIT_ARCH_AARCH64;
#endif

[[noreturn]] void give_up(const char *what)
{
	std::fprintf(stderr, "kill_at_call: %s: %s\n", what, std::strerror(errno));
	std::exit(2);
}

long number_of(const char *name)
{
	for (const call_number &call : CALLS)
		if (std::strcmp(call.name, name) == 0)
			return call.number;
	std::fprintf(stderr, "kill_at_call: no number for the call %s\n", name);
	std::exit(2);
}

// In the child: from here on each call of the number waits for the parent.
int hand_over(long number)
{
	sock_filter program[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARCHITECTURE, 1, 0),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
		give_up("no new privileges");
	const long listener = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
				      SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
	if (listener < 0)
		give_up("seccomp");
	return static_cast<int>(listener);
}

void send_descriptor(int socket, int fd)
{
	char byte = 0;
	iovec data{&byte, 1};
	alignas(cmsghdr) char room[CMSG_SPACE(sizeof fd)] = {};
	msghdr message{};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = room;
	message.msg_controllen = sizeof room;
	cmsghdr *header = CMSG_FIRSTHDR(&message);
	header->cmsg_level = SOL_SOCKET;
	header->cmsg_type = SCM_RIGHTS;
	header->cmsg_len = CMSG_LEN(sizeof fd);
	std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
	if (sendmsg(socket, &message, 0) != 1)
		give_up("sendmsg");
}

int receive_descriptor(int socket)
{
	char byte = 0;
	iovec data{&byte, 1};
	alignas(cmsghdr) char room[CMSG_SPACE(sizeof(int))] = {};
	msghdr message{};
	message.msg_iov = &data;
	message.msg_iovlen = 1;
	message.msg_control = room;
	message.msg_controllen = sizeof room;
	if (recvmsg(socket, &message, MSG_CMSG_CLOEXEC) != 1)
		give_up("recvmsg");
	const cmsghdr *header = CMSG_FIRSTHDR(&message);
	if (header == nullptr || header->cmsg_type != SCM_RIGHTS)
		give_up("no descriptor received");
	int fd = -1;
	std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
	return fd;
}

// Lets every call through but the Nth, at which the program is killed.
void watch(int listener, pid_t program, long ordinal)
{
	long seen = 0;
	for (;;) {
		pollfd ready{listener, POLLIN, 0};
		if (poll(&ready, 1, -1) < 0) {
			if (errno == EINTR)
				continue;
			give_up("poll");
		}
		if ((ready.revents & POLLIN) == 0)
			return; // the program is gone
		seccomp_notif request{};
		if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
			if (errno == EINTR || errno == ENOENT)
				continue;
			give_up("receiving a call");
		}
		if (++seen == ordinal) {
			kill(program, SIGKILL);
			continue;
		}
		seccomp_notif_resp response{};
		response.id = request.id;
		response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
		// ENOENT: the program was killed while its call waited.
		if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno != ENOENT)
			give_up("letting a call through");
	}
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		std::fprintf(stderr, "usage: kill_at_call CALL N PROGRAM [ARG...]\n");
		return 2;
	}
	const long number = number_of(argv[1]);
	const long ordinal = std::strtol(argv[2], nullptr, 10);
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
		give_up("socketpair");
	const pid_t program = fork();
	if (program < 0)
		give_up("fork");
	if (program == 0) {
		close(ends[0]);
		// After the filter only this send and the exec are made, neither of
		// them a call that a sweep counts.
		send_descriptor(ends[1], hand_over(number));
		execvp(argv[3], argv + 3);
		std::fprintf(stderr, "kill_at_call: can't run %s: %s\n", argv[3],
			     std::strerror(errno));
		_exit(127);
	}
	close(ends[1]);
	const int listener = receive_descriptor(ends[0]);
	close(ends[0]);
	watch(listener, program, ordinal);
	int status = 0;
	while (waitpid(program, &status, 0) < 0)
		if (errno != EINTR)
			give_up("waitpid");
	if (WIFSIGNALED(status)) {
		// Dies as the program died, as strace does, for the status.
		std::signal(WTERMSIG(status), SIG_DFL);
		raise(WTERMSIG(status));
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
