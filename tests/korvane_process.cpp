/*
 * Runs the programs under test in a scratch directory and gathers the status, both output streams
 * and the files left behind, for tests to compare with results computed here. A run goes from
 * start_binary, which forks and prepares the child, to finish, which waits for it and reads its
 * captures; a run that is started must be finished once. Fixtures, captures and copied programs
 * share one root, but only its work folder shows up in snapshots. The rest builds image pairs with
 * known contents, the files expected from them, and sweeps that kill a run at one call after
 * another.
 */
#include "korvane_process.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/personality.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

scratch_dir::scratch_dir() : scratch_dir(fs::temp_directory_path().string()) {}

scratch_dir::scratch_dir(const std::string &base)
{
	// mkdtemp writes the chosen name over the six X characters, so it needs a string that it may
	// change.
	std::string templ = (fs::path(base) / "korvane-test-XXXXXX").string();
	if (mkdtemp(templ.data()) == nullptr)
		throw std::runtime_error("mkdtemp failed");
	root_ = templ;
	// The programs work one level down, so that captures, copied binaries and user files in root_
	// never turn up in a snapshot.
	work_ = root_ + "/work";
	fs::create_directory(work_);
}

scratch_dir::~scratch_dir()
{
	// With an error code these calls report failure instead of throwing, which a destructor must
	// not do.
	std::error_code ignored;
	// Tests may leave read-only directories behind.
	fs::permissions(work_, fs::perms::owner_all, fs::perm_options::add, ignored);
	fs::remove_all(root_, ignored);
}

void scratch_dir::write(const std::string &name, const std::string &bytes) const
{
	std::ofstream out(path(name), std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	// Bytes may sit in the stream's buffer until here, so a full disk shows only once the flush is
	// checked.
	if (!out.flush())
		throw std::runtime_error("can't write fixture " + name);
}

std::map<std::string, std::string> scratch_dir::snapshot() const
{
	std::map<std::string, std::string> files;
	for (const auto &entry : fs::directory_iterator(work_)) {
		const std::string name = entry.path().filename().string();
		// Asked before the others, because is_directory and is_regular_file follow a link and
		// would describe its target.
		if (entry.is_symlink())
			files[name] = "<link>";
		else if (entry.is_directory())
			files[name] = "<dir>";
		else if (entry.is_regular_file())
			files[name] = read_file(entry.path().string());
		else
			files[name] = "<special>";
	}
	return files;
}

bool rests_on_posix(const run_options &options)
{
	// A size limit of 0 is a real limit; only a negative one means none. The working directory,
	// the gate and member_of don't count here.
	return options.out != stream_setup::captured || options.user != 0 ||
	       options.err != stream_setup::captured || options.close_stdin ||
	       options.file_size_limit >= 0 || !options.prefix.empty();
}

std::string cant_read_directory(const std::string &path)
{
	return (WINDOWS_TARGET ? "can't open " : "can't read ") + path + "\n";
}

std::string windows_path(const std::string &path)
{
	// For example, /tmp/a.img becomes Z:\tmp\a.img, so the path must be absolute.
	std::string windows = "Z:" + path;
	std::replace(windows.begin(), windows.end(), '/', '\\');
	return windows;
}

// The Windows programs end their lines in CRLF, as text streams do there:
// every line must, and the tests then see plain line ends. A bare LF is
// kept visible, so that the comparison fails.
static std::string text_stream(std::string text)
{
	if (!WINDOWS_TARGET)
		return text;
	std::string lines;
	for (std::size_t at = 0; at < text.size(); at++) {
		// A CR goes only when an LF follows; any other CR stays in the text. So "a", CR, LF, "b",
		// LF comes out as "a", LF, "b<bare LF>", LF.
		if (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n')
			continue;
		if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r'))
			lines += "<bare LF>";
		lines += text[at];
	}
	return lines;
}

std::string read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("can't read " + path);
	// One read of the whole file: images are megabytes, and tests read many.
	std::string bytes(static_cast<std::size_t>(in.seekg(0, std::ios::end).tellg()), '\0');
	in.seekg(0).read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	return bytes;
}

// Runs in the forked child, hence _exit and no exceptions: an exception would carry on running the
// tests in a second process. Status 126 stands for a set-up that failed.
static void set_up_stream(int fd, stream_setup setup, const std::string &capture)
{
	if (setup == stream_setup::closed) {
		close(fd);
		return;
	}
	if (setup == stream_setup::broken_pipe) {
		int ends[2];
		// With the read end closed, a write to fd raises SIGPIPE, or fails with EPIPE where that
		// signal is ignored.
		if (pipe(ends) != 0 || close(ends[0]) != 0 || dup2(ends[1], fd) < 0)
			_exit(126);
		close(ends[1]);
		return;
	}
	const int file = setup == stream_setup::dev_full
				 ? open("/dev/full", O_WRONLY)
				 : open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (file < 0)
		_exit(126);
	// open returns the lowest free number, which is fd itself if that was closed already; closing
	// it then would take the stream away again.
	if (file != fd) {
		if (dup2(file, fd) < 0)
			_exit(126);
		close(file);
	}
}

run_result scratch_dir::run(const std::vector<std::string> &args, const run_options &options) const
{
	return finish(start(args, options));
}

run_result scratch_dir::run_insert(const std::vector<std::string> &args,
				   const run_options &options) const
{
	return finish(start_insert(args, options));
}

run_result scratch_dir::run_map(const std::vector<std::string> &args,
				const run_options &options) const
{
	return finish(start_binary(KORVANE_MAP_BINARY, args, options));
}

run_result scratch_dir::run_repack(const std::vector<std::string> &args,
				   const run_options &options) const
{
	return finish(start_binary(KORVANE_REPACK_BINARY, args, options));
}

started_run scratch_dir::start(const std::vector<std::string> &args,
			       const run_options &options) const
{
	return start_binary(KORVANE_BINARY, args, options);
}

started_run scratch_dir::start_insert(const std::vector<std::string> &args,
				      const run_options &options) const
{
	return start_binary(KORVANE_INSERT_BINARY, args, options);
}

// Nothing is ever written to this pipe. Runs wait in a read, which ends only when the last copy of
// the write end is closed.
start_gate::start_gate() : ends_{-1, -1}
{
	if (pipe(ends_) != 0)
		throw std::runtime_error("pipe failed");
}

start_gate::~start_gate()
{
	// Releases runs that still wait when a test leaves early; otherwise they would hang on the
	// read.
	open();
	close(ends_[0]);
}

void start_gate::open()
{
	if (ends_[1] >= 0)
		close(ends_[1]);
	// Marks the end as closed, so that a second call, such as the destructor's, can't close a
	// descriptor that has since taken the number.
	ends_[1] = -1;
}

// The program, copied where another user can run it: the scratch directory
// is made open to all, the build tree may not be.
std::string scratch_dir::copy_for_another_user(const char *binary) const
{
	const std::string copy = root_ + "/" + fs::path(binary).filename().string();
	// Copied once for each scratch directory; later runs reuse the copy.
	if (!fs::exists(copy)) {
		fs::copy_file(binary, copy);
		fs::permissions(copy, fs::perms(0755));
	}
	// mkdtemp makes the directory for its owner alone, so another user couldn't even pass through
	// it.
	fs::permissions(root_, fs::perms(0755));
	return copy;
}

bool scratch_dir::reachable_by(uid_t user, gid_t group) const
{
	// Tried in a child, since a process that gives up root can't take it back. The groups go first
	// and the user last: after setuid the right to change groups is gone.
	const pid_t child = fork();
	if (child < 0)
		throw std::runtime_error("fork failed");
	if (child == 0)
		_exit(setgroups(0, nullptr) == 0 && setgid(group) == 0 && setuid(user) == 0 &&
				      access(work_.c_str(), X_OK) == 0
			      ? 0
			      : 1);
	int status = 0;
	return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string scratch_dir::made_up_users(const std::string &passwd_lines,
				       const std::string &group_lines) const
{
	const std::string folder = root_ + "/users";
	fs::create_directory(folder);
	for (const auto &[name, lines] :
	     {std::pair<std::string, std::string>{"passwd", passwd_lines},
	      {"group", group_lines}}) {
		std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
		// The system's entries stay and the given lines follow unchanged, so they must bring their
		// own line ends.
		out << read_file("/etc/" + name) << lines;
		if (!out.flush())
			throw std::runtime_error("can't write " + folder + "/" + name);
	}
	fs::permissions(folder, fs::perms(0755));
	return folder;
}

// The folder's passwd and group files over the system's, for this process
// alone: a mount namespace of its own, its mounts kept from the system's.
static bool mounts_of_its_own()
{
	// A new namespace starts with the sharing of the old one: where / is a shared mount, a bind
	// mount made here would still spread to the system. Making everything private stops that.
	return unshare(CLONE_NEWNS) == 0 &&
	       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Changes the calling process for good and needs root, so start_binary calls it in the child,
// before the user is switched.
static bool see_users_of(const std::string &folder)
{
	if (!mounts_of_its_own())
		return false;
	for (const char *name : {"passwd", "group"})
		if (mount((folder + "/" + name).c_str(), (std::string("/etc/") + name).c_str(),
			  nullptr, MS_BIND, nullptr) != 0)
			return false;
	return true;
}

// Returns null when such runs are possible, otherwise the reason why not.
const char *why_no_made_up_users()
{
	if (WINDOWS_TARGET)
		return "not for the Windows programs: the user database";
	if (geteuid() != 0)
		return "needs root: a user database of its own is mounted for the run";
	// Tries it for real in a child, so that this process keeps its own mounts; root in a container
	// may still be refused.
	const pid_t child = fork();
	if (child < 0)
		throw std::runtime_error("fork failed");
	if (child == 0)
		_exit(mounts_of_its_own() ? 0 : 1);
	int status = 0;
	if (waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
		return nullptr;
	return "no mount namespace here for a user database of its own";
}

// Each run captures its streams in files of its own, so that runs of one
// directory can overlap, from this process or a forked one.
static int capture_number = 0;

started_run scratch_dir::start_binary(const char *binary, const std::vector<std::string> &args,
				      const run_options &options) const
{
	started_run started;
	const std::string number =
		std::to_string(getpid()) + "-" + std::to_string(capture_number++);
	started.out_path = root_ + "/stdout-" + number;
	started.err_path = root_ + "/stderr-" + number;
	// The command line is put together front to back: prefix, emulator if there is one, program,
	// arguments. A prefix such as strace thus receives all the rest as the command to run.
	std::vector<std::string> words = options.prefix;
#ifdef KORVANE_KILL_AT_CALL
	// The helper of the build tree, like the program, runs from where that
	// user can reach it.
	if (options.user != 0 && !words.empty() && words[0] == KORVANE_KILL_AT_CALL)
		words[0] = copy_for_another_user(KORVANE_KILL_AT_CALL);
#endif
#ifdef KORVANE_EMULATOR
	words.emplace_back(KORVANE_EMULATOR);
#endif
	words.emplace_back(options.user != 0 ? copy_for_another_user(binary) : binary);
	words.insert(words.end(), args.begin(), args.end());
	// These pointers lead into the strings of words, which must not be changed or grown from here
	// to the exec.
	std::vector<char *> argv;
	for (auto &word : words)
		argv.push_back(word.data());
	argv.push_back(nullptr);
	// Both captures exist even when the child never writes to them.
	std::ofstream(started.out_path, std::ios::trunc).flush();
	std::ofstream(started.err_path, std::ios::trunc).flush();
	const std::string directory =
		options.directory.empty() ? work_ : work_ + "/" + options.directory;

	const pid_t child = fork();
	if (child < 0)
		throw std::runtime_error("fork failed");
	// The child leaves only by exec or _exit: 126 when its set-up fails, 127 when the program
	// can't be run. Tests see these as the run's status.
	if (child == 0) {
		if (chdir(directory.c_str()) != 0)
			_exit(126);
		if (options.file_size_limit >= 0) {
			const rlimit limit{static_cast<rlim_t>(options.file_size_limit),
					   static_cast<rlim_t>(options.file_size_limit)};
			// By default a write past the limit kills the process. An ignored signal stays ignored
			// across exec, so the program gets EFBIG from the write instead.
			signal(SIGXFSZ, SIG_IGN);
			if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
				_exit(126);
		}
		// A closed stream leaves its number free for korvane to reuse.
		set_up_stream(STDOUT_FILENO, options.out, started.out_path);
		set_up_stream(STDERR_FILENO, options.err, started.err_path);
		if (options.close_stdin)
			close(STDIN_FILENO);
		// wine's own notes would mix with the messages under test, and wine
		// turns names and arguments into UTF-16 by the locale's character set.
		if (WINDOWS_TARGET) {
			setenv("WINEDEBUG", "-all", 1);
			setenv("LC_ALL", "C.UTF-8", 1);
			// Now and then a randomly placed mapping takes the address that
			// wine needs for its shared user data, and the program never
			// starts: "failed to map the shared user data", status 1.
			if (personality(ADDR_NO_RANDOMIZE) == -1)
				_exit(126);
		}
		// LeakSanitizer can't work under ptrace, and says so on standard
		// error; the sanitizer build's other checks still hold.
		if (!options.prefix.empty()) {
			const char *asan = std::getenv("ASAN_OPTIONS");
			// Later settings override earlier ones, so ours goes last: "a=1" becomes
			// "a=1:detect_leaks=0".
			const std::string without_leaks =
				std::string(asan != nullptr ? asan : "") + ":detect_leaks=0";
			setenv("ASAN_OPTIONS", without_leaks.c_str(), 1);
		}
		// Held shut until every run of the gate has started.
		if (options.gate != nullptr) {
			// The child inherited a write end too; while it held that copy open, its own read
			// below would never see the end of the pipe.
			close(options.gate->write_end());
			char byte = 0;
			while (read(options.gate->read_end(), &byte, 1) > 0) {
			}
		}
		// Mounting needs root, so this has to come before the user changes below.
		if (!options.user_database.empty() && !see_users_of(options.user_database))
			_exit(126);
		// User 0 means no change of user. A member_of of 0 leaves the run without supplementary
		// groups, so that none of root's remain.
		const gid_t members[1] = {options.member_of};
		if (options.user != 0 && (setgroups(options.member_of != 0 ? 1 : 0, members) != 0 ||
					  setgid(options.group) != 0 || setuid(options.user) != 0))
			_exit(126);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	started.pid = child;
	return started;
}

// Call it once for each started run: it reaps the process and removes the captures, so a second
// call would throw.
run_result finish(const started_run &run)
{
	int wait_status = 0;
	if (waitpid(run.pid, &wait_status, 0) != run.pid)
		throw std::runtime_error("waitpid failed");
	run_result result;
	// A run killed by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
	result.status =
		WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
	result.out = text_stream(read_file(run.out_path));
	result.err = text_stream(read_file(run.err_path));
	std::remove(run.out_path.c_str());
	std::remove(run.err_path.c_str());
	return result;
}

// The same length and seed give the same bytes in every run, so failures can be repeated. A longer
// pattern begins with the shorter one of the same seed.
std::string pattern(std::size_t length, unsigned seed)
{
	std::string bytes(length, '\0');
	std::uint32_t state = seed * 2654435761U + 1U;
	for (auto &byte : bytes) {
		state = state * 1103515245U + 12345U;
		// Takes bits 23 to 30, since the low bits of such a generator repeat after few steps. Seed
		// 0 starts from state 1, steps to 1103527590 and gives 0x83 as its first byte.
		byte = static_cast<char>(state >> 23U);
	}
	return bytes;
}

// Random-looking bytes with a table of offsets at TABLE; entries not given are zero.
std::string first_image(const std::vector<std::uint32_t> &entries, std::size_t length)
{
	// Large enough for the table and the entries even when length is not, so that the writes below
	// stay in bounds; the resize at the end then cuts the image, table included, to length.
	std::string image = pattern(
		std::max({length, TABLE + std::size_t{1024}, TABLE + 4 * entries.size()}), 1);
	for (std::size_t i = 0; i < 1024; i++)
		image[TABLE + i] = '\0';
	// Each entry is stored with its high byte first: 0x3000 becomes 00 00 30 00.
	for (std::size_t k = 0; k < entries.size(); k++)
		for (std::size_t b = 0; b < 4; b++)
			image[TABLE + 4 * k + b] = static_cast<char>(entries[k] >> (24 - 8 * b));
	image.resize(length);
	return image;
}

// Lays the two images end to end, each in a slot of SLOT bytes: a short one is padded with zeros
// and a long one cut. Offset SLOT is therefore always the first byte of the second image.
std::string image_space_of(const std::string &first, const std::string &second)
{
	std::string space = first.substr(0, SLOT);
	space.resize(SLOT);
	space += second.substr(0, SLOT);
	space.resize(2 * SLOT);
	return space;
}

// Describes the first mismatch in name order, or returns an empty string when the two are equal.
// Missing and changed files are reported before unexpected ones.
std::string difference(const std::map<std::string, std::string> &actual,
		       const std::map<std::string, std::string> &expected)
{
	for (const auto &[name, bytes] : expected) {
		const auto found = actual.find(name);
		if (found == actual.end())
			return "missing " + name;
		const std::string &got = found->second;
		if (got == bytes)
			continue;
		// When one content is the start of the other, this stops at the shorter length: "ab"
		// against "abcd" differs at offset 2.
		std::size_t at = 0;
		while (at < got.size() && at < bytes.size() && got[at] == bytes[at])
			at++;
		return name + ": " + std::to_string(got.size()) + " bytes instead of " +
		       std::to_string(bytes.size()) + ", first difference at offset " +
		       std::to_string(at);
	}
	for (const auto &entry : actual)
		if (expected.count(entry.first) == 0)
			return "unexpected " + entry.first;
	return "";
}

std::map<std::string, std::string>
expected_files(const std::string &first, const std::string &second, const std::vector<cut> &files)
{
	const std::string space = image_space_of(first, second);
	std::map<std::string, std::string> expected{{"first.img", first}, {"second.img", second}};
	// A cut runs from start up to, but not including, end, and may cross from the first image into
	// the second. The images themselves are expected unchanged.
	for (const cut &file : files)
		expected[file.name] = space.substr(file.start, file.end - file.start);
	return expected;
}

std::string listing_of(const std::vector<cut> &files)
{
	std::string listing;
	for (const cut &file : files)
		listing += file.name + "\n";
	return listing;
}

std::vector<std::uint32_t> ascending_entries()
{
	std::vector<std::uint32_t> entries;
	// One more than the table holds: it lands behind the table, where it
	// would delimit an ff.bin if the walk ever read that far.
	for (std::uint32_t k = 0; k < 257; k++)
		entries.push_back(0x100 + 16 * k);
	return entries;
}

std::vector<cut> ascending_cuts()
{
	std::vector<cut> files;
	// A file lies between two neighbouring entries, so the table's 256 entries bound 255 files.
	// The last, k = 254, is fe.bin, from 0x10E0 to 0x10F0.
	for (std::size_t k = 0; k < 255; k++) {
		char name[16];
		std::snprintf(name, sizeof name, "%02zx.bin", k);
		files.push_back({name, 0x100 + 16 * k, 0x110 + 16 * k});
	}
	return files;
}

// Returns at once with the pid of the writer, or -1 if the fork failed; the caller has to reap it.
// The writer waits in fopen until someone opens the FIFO for reading.
pid_t feed_fifo(const std::string &path, const std::string &bytes)
{
	const pid_t child = fork();
	if (child != 0)
		return child;
	FILE *out = fopen(path.c_str(), "wb");
	if (out == nullptr)
		_exit(1);
	// Without a buffer each piece goes out on its own, and with the pauses below the reader has to
	// cope with short reads.
	setvbuf(out, nullptr, _IONBF, 0);
	for (std::size_t at = 0; at < bytes.size(); at += 1000) {
		const std::size_t piece = std::min<std::size_t>(1000, bytes.size() - at);
		if (fwrite(bytes.data() + at, 1, piece, out) != piece)
			_exit(1);
		if (at % 100000 == 0)
			usleep(1000);
	}
	_exit(fclose(out) == 0 ? 0 : 1);
}

// Equal strings mean that the file was not touched: a replacement normally has another inode, a
// rewrite in place another time. lstat looks at a link itself, not at its target.
std::string identity(const std::string &path)
{
	struct stat status {};
	if (lstat(path.c_str(), &status) != 0)
		return "missing";
	return std::to_string(status.st_ino) + "@" + std::to_string(status.st_mtim.tv_sec) + "." +
	       std::to_string(status.st_mtim.tv_nsec);
}

bool have_strace()
{
#ifdef KORVANE_TARGET_EMULATED
	return false;
#else
	// Runs strace instead of looking for it, so a system that has it but forbids tracing counts as
	// without.
	return std::system("strace -qq -o /dev/null true >/dev/null 2>&1") == 0;
#endif
}

const char *why_no_strace()
{
#ifdef KORVANE_TARGET_EMULATED
	return "strace would trace the emulator, not the programs";
#else
	return "strace is not installed";
#endif
}

std::vector<std::string> tampering(const std::string &injection)
{
	return tampering(std::vector<std::string>{injection});
}

std::vector<std::string> tampering(const std::vector<std::string> &injections)
{
	// strace's --seccomp-bpf stops only at the calls named, but it never
	// delivers an injected signal there: a kill is the tests' own.
#ifdef KORVANE_KILL_AT_CALL
	static const std::regex kill(R"(([a-z0-9_]+):signal=KILL:when=([0-9]+))");
	std::smatch parts;
	// Only a single kill at a plain ordinal goes to the helper: "fsync:signal=KILL:when=3" becomes
	// the helper, "fsync", "3". Several injections, or "when=3+", fall through to strace.
	if (injections.size() == 1 && std::regex_match(injections[0], parts, kill))
		return {KORVANE_KILL_AT_CALL, parts[1], parts[2]};
#endif
	// Only the calls tampered with stop the run: a trace of every call costs
	// a switch to strace and back for each, which a busy machine makes long.
	std::string names;
	// Joins the part before each colon: "fsync:error=EIO" and "write:error=ENOSPC" give
	// "fsync,write".
	for (const std::string &injection : injections)
		names += (names.empty() ? "" : ",") + injection.substr(0, injection.find(':'));
	std::vector<std::string> words{"strace",        "-f", "-qq",           "-o", "/dev/null",
				       "--seccomp-bpf", "-e", "trace=" + names};
	for (const std::string &injection : injections)
		words.insert(words.end(), {"-e", "inject=" + injection});
	return words;
}

// Gives, for each call made from the first line that contains from, its ordinal counted from the
// start of the trace, which is how a kill is addressed. If the lines are openat(x), read,
// openat(first.img), read and from is first.img, the result is openat 2 and read 2.
std::map<std::string, int> first_calls_from(const std::string &trace, const std::string &from)
{
	std::ifstream lines(trace);
	std::map<std::string, int> seen;
	std::map<std::string, int> first;
	bool reached = false;
	for (std::string line; std::getline(lines, line);) {
		const std::size_t paren = line.find('(');
		if (paren == std::string::npos || line.compare(0, 3, "+++") == 0 ||
		    line.compare(0, 3, "---") == 0)
			continue;
		const std::string name = line.substr(0, paren);
		const int ordinal = ++seen[name];
		reached = reached || line.find(from) != std::string::npos;
		// emplace leaves an existing entry alone, so the first ordinal stands.
		if (reached && name != "exit_group")
			first.emplace(name, ordinal);
	}
	return first;
}

// For each name, kills one run at each ordinal from the first on, until a run gets through with
// status 0. If the first is 4 and a run makes 6 such calls, runs die at 4, 5 and 6, the seventh
// ordinal ends the loop, and 3 is added to the result.
std::size_t kill_at_every_call(const std::map<std::string, int> &first,
			       const std::function<int(const std::string &, int)> &run_killed_at)
{
	// Far past any run of these programs: a run that is never past its
	// calls is a fault of its own.
	constexpr int MOST_CALLS_OF_A_NAME = 5000;
	// A sanitizer's own calls at start may be one fewer in one run than in
	// the run traced: a first call that no run reaches is tried a call or
	// two earlier, which at worst kills a run before its files are read.
	constexpr int EARLIER_TRIES = 2;
	std::size_t killed = 0;
	for (const auto &[name, traced] : first) {
		int from = traced;
		int status = run_killed_at(name, from);
		for (int tried = 0; status == 0 && tried < EARLIER_TRIES && from > 1; tried++)
			status = run_killed_at(name, --from);
		int ordinal = from;
		for (; ordinal < from + MOST_CALLS_OF_A_NAME; ordinal++) {
			// The run at from was already made above; its status is used for the first pass.
			if (ordinal > from)
				status = run_killed_at(name, ordinal);
			if (status != 128 + SIGKILL) {
				EXPECT_EQ(status, 0) << "killed at " << name << " #" << ordinal;
				break;
			}
			killed++;
		}
		// No run died at all if the loop stopped where it began. EXPECT lets the sweep go on with
		// the other names, and ASSERT can't be used in a function that returns a value.
		EXPECT_GT(ordinal, from) << "no run was killed at " << name;
		EXPECT_LT(ordinal, from + MOST_CALLS_OF_A_NAME) << name << " is never done";
	}
	return killed;
}

run_options in_directory(const std::string &directory)
{
	run_options options;
	options.directory = directory;
	return options;
}

// Both images must be of the same version: one old and one new is "mixed", and so is any other
// content.
std::string version_of(const scratch_dir &dir, const pair_versions &versions)
{
	const std::string first = read_file(dir.path(versions.names[0]));
	const std::string second = read_file(dir.path(versions.names[1]));
	if (first == versions.old_bytes[0] && second == versions.old_bytes[1])
		return "old";
	if (first == versions.new_bytes[0] && second == versions.new_bytes[1])
		return "new";
	return "mixed";
}

// The one file, 00.bin, starts at 0x3000 in the first image and ends at 0x100 in the second, so
// putting it back has to change both. The first image is 0x2000 bytes longer than its slot; that
// tail belongs to no file and must survive.
crossing_edit::crossing_edit()
    : first(first_image({0x3000, SLOT + 0x100, 0}, SLOT + 0x2000)), second(pattern(0x4000, 2))
{
	file = image_space_of(first, second).substr(0x3000, SLOT + 0x100 - 0x3000);
	file.replace(0, 4, "EDIT");
	file.replace(file.size() - 4, 4, "EDIT");
	new_first = first;
	new_first.replace(0x3000, 4, "EDIT");
	new_second = second;
	// The file ends at SLOT + 0x100, so its last four bytes begin at 0xFC in the second image.
	new_second.replace(0xFC, 4, "EDIT");
}

// The images are still the old ones while 00.bin already holds the edit, ready to be inserted.
void crossing_edit::lay_out(const scratch_dir &dir) const
{
	dir.write("first.img", first);
	dir.write("second.img", second);
	dir.write("00.bin", file);
}

std::map<std::string, std::string> crossing_edit::replaced() const
{
	return {{"first.img", new_first}, {"second.img", new_second}, {"00.bin", file}};
}

// Each image's table counts from its own start, with the other image behind it. With a.img first,
// 00.bin is at 0x3100 in a and 02.bin at 0x3200 in b; with b.img first they are at 0x3400 in b and
// 0x3500 in a.
const two_tables &pair_with_two_tables()
{
	static const two_tables pair{
		first_image({0x3100, 0x3110, SLOT + 0x3200, SLOT + 0x3210, 0}, 0x4000),
		first_image({0x3400, 0x3410, SLOT + 0x3500, SLOT + 0x3510, 0}, 0x4000)};
	return pair;
}

// Lets two inserts run at once on the same images, each changing both. The arguments in one must
// name a.img first and those in other b.img first, with paths as seen from their subdirectories.
void expect_every_edit_kept(const scratch_dir &dir, const std::vector<std::string> &one,
			    const std::vector<std::string> &other, int rounds)
{
	for (const char *sub : {"one", "other"})
		fs::create_directory(dir.path(sub));
	dir.write("one/00.bin", "one in a........");
	dir.write("one/02.bin", "one in b........");
	dir.write("other/00.bin", "other in b......");
	dir.write("other/02.bin", "other in a......");
	// Four separate places of 16 bytes, so both runs' edits can stand side by side and a missing
	// one means that a run wrote over the other's work.
	const struct {
		const char *image;
		std::size_t offset;
		const char *bytes;
	} edits[] = {{"a.img", 0x3100, "one in a........"},
		     {"b.img", 0x3200, "one in b........"},
		     {"b.img", 0x3400, "other in b......"},
		     {"a.img", 0x3500, "other in a......"}};
	run_options in_one;
	in_one.directory = "one";
	run_options in_other;
	in_other.directory = "other";
	for (int round = 0; round < rounds; round++) {
		dir.write("a.img", pair_with_two_tables().a);
		dir.write("b.img", pair_with_two_tables().b);
		start_gate gate;
		in_one.gate = &gate;
		in_other.gate = &gate;
		const started_run first = dir.start_insert(one, in_one);
		const started_run second = dir.start_insert(other, in_other);
		gate.open();
		// Both runs are reaped before the first ASSERT, which returns from this function and would
		// otherwise leave a process behind.
		const run_result one_done = finish(first);
		const run_result other_done = finish(second);

		ASSERT_EQ(one_done.status, 0) << "round " << round << ": " << one_done.err;
		ASSERT_EQ(other_done.status, 0) << "round " << round << ": " << other_done.err;
		ASSERT_EQ(one_done.out, "00.bin\n02.bin\n");
		ASSERT_EQ(other_done.out, "00.bin\n02.bin\n");
		for (const auto &edit : edits)
			ASSERT_EQ(read_file(dir.path(edit.image)).substr(edit.offset, 16),
				  edit.bytes)
				<< "round " << round << ": an edit in " << edit.image
				<< " was lost";
		// The four are a.img, b.img and the directories one and other; a snapshot doesn't look
		// inside directories.
		ASSERT_EQ(dir.snapshot().size(), 4U)
			<< "round " << round << ": something was left beside the images";
	}
}

std::string record_of(const std::vector<record_entry> &entries, const std::string &header)
{
	std::string record = header;
	// Three fields for each entry, each ended by a NUL: the image's name with the suffix, the
	// image's name, and the two states with a space between. The NUL is added as a char, because
	// as a string literal it would add nothing.
	for (const record_entry &entry : entries)
		record += entry.image + ".korvane-insert" + '\0' + entry.image + '\0' +
			  entry.image_state + " " + entry.copy_state + '\0';
	return with_end_line(record);
}
