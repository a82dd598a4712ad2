// Runs the real korvane, korvane-insert and korvane-map binaries in a scratch
// directory and captures all they leave behind: exit status, both output
// streams and every file.
#ifndef KORVANE_TESTS_PROCESS_H
#define KORVANE_TESTS_PROCESS_H

#include <sys/types.h>

#include "case_label.h"
#include "record_text.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

constexpr std::size_t SLOT = 0x268000;
constexpr std::size_t TABLE = 0x2C00;

// broken_pipe: a pipe whose reading end is closed before the run starts.
enum class stream_setup { captured, closed, dev_full, broken_pipe };

struct run_options {
	stream_setup out = stream_setup::captured;
	stream_setup err = stream_setup::captured;
	bool close_stdin = false;
	long file_size_limit = -1; // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
	// Words before the program, such as strace and its options.
	std::vector<std::string> prefix;
	// Where the run starts, relative to the working directory; empty: there.
	std::string directory;
	// The run waits at the gate until it opens, so that several runs can be
	// released at one moment; nullptr: none.
	const class start_gate *gate = nullptr;
	// Run as root, the run drops to this user and group first; 0: as is. The
	// program then runs from a copy in the scratch directory, since the build
	// tree may lie where that user can't reach.
	uid_t user = 0;
	gid_t group = 0;
	// One more group the user is a member of; 0: none.
	gid_t member_of = 0;
	// A folder whose passwd and group files the run sees in place of the
	// system's, in a mount namespace of its own, so that users and groups
	// can be made up for a test; empty: the system's own. Needs root.
	std::string user_database;
};

// Whether the programs under test are the Windows ones, run under wine.
#ifdef KORVANE_TARGET_WINDOWS
constexpr bool WINDOWS_TARGET = true;
#else
constexpr bool WINDOWS_TARGET = false;
#endif

// Closed or full standard streams and file size limits rest on POSIX alone;
// tests that need them skip for the Windows target.
bool rests_on_posix(const run_options &options);

// For a test whose subject rests on POSIX alone; the reason shows in the
// report of the Windows run.
#define SKIP_ON_WINDOWS(reason)                                                                    \
	if (WINDOWS_TARGET)                                                                        \
	GTEST_SKIP() << "not for the Windows programs: " << (reason)

// For a test that makes strace kill or fail a call: not for the Windows
// programs, nor where strace can't trace (under an emulator, say).
#define SKIP_WITHOUT_STRACE()                                                                      \
	SKIP_ON_WINDOWS("strace");                                                                 \
	if (!have_strace())                                                                        \
	GTEST_SKIP() << why_no_strace()

// What a directory given as a file to read gives: Windows refuses to open
// it at all, POSIX opens it and fails at the read.
std::string cant_read_directory(const std::string &path);

// How a Windows program under wine names a full path of the Linux side:
// wine's Z: drive is the root.
std::string windows_path(const std::string &path);

struct run_result {
	int status = -1; // exit status, or 128 + signal
	std::string out;
	std::string err;
};

// A run under way, until finish() waits for it.
struct started_run {
	pid_t pid = -1;
	std::string out_path;
	std::string err_path;
};
run_result finish(const started_run &run);

// Runs started with this gate in their options wait until open() releases
// them all at once.
class start_gate {
public:
	start_gate();
	~start_gate();
	start_gate(const start_gate &) = delete;
	start_gate &operator=(const start_gate &) = delete;
	int read_end() const { return ends_[0]; }
	int write_end() const { return ends_[1]; }
	void open();

private:
	int ends_[2];
};

// A fresh directory tree that is removed again with the object.
class scratch_dir {
public:
	scratch_dir();
	// In that directory rather than the temporary one.
	explicit scratch_dir(const std::string &base);
	// Whether the user could reach the working directory, as a run of theirs
	// must.
	bool reachable_by(uid_t user, gid_t group) const;
	// A user database for run_options::user_database: the system's own
	// passwd and group files with these lines added.
	std::string made_up_users(const std::string &passwd_lines,
				  const std::string &group_lines) const;
	~scratch_dir();
	scratch_dir(const scratch_dir &) = delete;
	scratch_dir &operator=(const scratch_dir &) = delete;

	// Where korvane runs and writes its files.
	const std::string &work() const { return work_; }
	std::string path(const std::string &name) const { return work_ + "/" + name; }

	void write(const std::string &name, const std::string &bytes) const;
	// Every entry of the working directory: a regular file maps to its
	// bytes, a directory to "<dir>", a symbolic link to "<link>", anything
	// else to "<special>".
	std::map<std::string, std::string> snapshot() const;

	// Runs korvane, korvane-insert, korvane-map or korvane-repack in the
	// working directory.
	run_result run(const std::vector<std::string> &args, const run_options &options = {}) const;
	run_result run_insert(const std::vector<std::string> &args,
			      const run_options &options = {}) const;
	run_result run_map(const std::vector<std::string> &args,
			   const run_options &options = {}) const;
	run_result run_repack(const std::vector<std::string> &args,
			      const run_options &options = {}) const;
	// The same, started and left running.
	started_run start(const std::vector<std::string> &args,
			  const run_options &options = {}) const;
	started_run start_insert(const std::vector<std::string> &args,
				 const run_options &options = {}) const;

private:
	started_run start_binary(const char *binary, const std::vector<std::string> &args,
				 const run_options &options) const;
	std::string copy_for_another_user(const char *binary) const;

	std::string root_;
	std::string work_;
};

std::string read_file(const std::string &path);

// Bytes that differ from offset to offset, so that a file cut from the wrong
// place can't match by chance.
std::string pattern(std::size_t length, unsigned seed);

// A first image of the given length whose offset table starts with these
// entries and is zero beyond them.
std::string first_image(const std::vector<std::uint32_t> &entries, std::size_t length = 0x3000);

// The image space as korvane must see it: each image cut or zero-padded to
// one slot, the second behind the first.
std::string image_space_of(const std::string &first, const std::string &second);

// Empty when both directory snapshots are equal; otherwise names the first
// difference briefly, since images are too large to print whole.
std::string difference(const std::map<std::string, std::string> &actual,
		       const std::map<std::string, std::string> &expected);

// One file that a run must leave: the bytes [start, end) of the image space.
struct cut {
	std::string name;
	std::size_t start;
	std::size_t end;
};

// The working directory after a run on first.img and second.img that cut
// these files.
std::map<std::string, std::string>
expected_files(const std::string &first, const std::string &second, const std::vector<cut> &files);
std::string listing_of(const std::vector<cut> &files);

// 256 strictly ascending entries and a decoy behind them, and the 255
// files that the table delimits.
std::vector<std::uint32_t> ascending_entries();
std::vector<cut> ascending_cuts();

// Feeds bytes into a FIFO in small pieces from a child process, so that the
// reader sees many short reads as it would from a decompressor in a pipe.
pid_t feed_fifo(const std::string &path, const std::string &bytes);

// Whether strace can reach the programs, for the tests that kill a run at a
// system call or make one fail, and why not. Under an emulator of another
// CPU it would see the emulator's calls, not theirs.
// Why a run can't be given a user database of its own; nullptr when it can.
const char *why_no_made_up_users();
bool have_strace();
const char *why_no_strace();
// The words that run a program with its calls tampered with, each
// expression in strace's words (strace -e inject=...). Only the calls named
// stop the run. "NAME:signal=KILL:when=N" alone kills it as it enters its
// Nth call of NAME, by the tests' own kill_at_call; any other, by strace.
std::vector<std::string> tampering(const std::string &injection);
std::vector<std::string> tampering(const std::vector<std::string> &injections);

// Where a run traced by strace into `trace` makes its calls from the first
// line that holds `from` on: for each call's name, the ordinal of its first
// call there, counted from the start as strace's injection counts.
std::map<std::string, int> first_calls_from(const std::string &trace, const std::string &from);
// Kills a run at every call from those on, one run a kill: each name's
// ordinals are tried until a run gets past its last one and ends by itself.
// No count is taken from the traced run, whose calls may differ a little
// from another run's (the loader, the environment). `run_killed_at` lays
// out, runs and checks one case, and returns the killed run's status. The
// number of runs killed.
std::size_t kill_at_every_call(const std::map<std::string, int> &first,
			       const std::function<int(const std::string &, int)> &run_killed_at);

// The options of a run that starts in a directory below the working one.
run_options in_directory(const std::string &directory);

// Which version of a pair the two files of the working directory hold:
// "old", "new", or "mixed" for anything else.
struct pair_versions {
	const char *names[2];
	std::string old_bytes[2];
	std::string new_bytes[2];
};
std::string version_of(const scratch_dir &dir, const pair_versions &versions);

// The inode and modification time of a path itself: equal before and after
// a run when the run did not touch it.
std::string identity(const std::string &path);
// A pair with one file across both images, edited at both ends, so that
// both images change; the first image is longer than its slot, so its tail
// must follow. In the working directory: first.img, second.img, 00.bin.
struct crossing_edit {
	std::string first;
	std::string second;
	std::string file; // 00.bin, edited
	std::string new_first;
	std::string new_second;

	crossing_edit();
	void lay_out(const scratch_dir &dir) const;
	// The working directory once the edit is in both images.
	std::map<std::string, std::string> replaced() const;
};

// A pair whose images each carry a table, so that a run may name it in
// either order: given a.img first, its table delimits 00.bin at 0x3100 of
// a.img and 02.bin at 0x3200 of b.img; given b.img first, its table
// delimits 00.bin at 0x3400 of b.img and 02.bin at 0x3500 of a.img. The
// four places of 16 bytes lie apart; 01.bin, the long run between, is left
// out.
struct two_tables {
	std::string a;
	std::string b;
};
const two_tables &pair_with_two_tables();

// Two runs of korvane-insert on a.img and b.img released together, round
// after round, each from a directory of its own with an edit in each image:
// `one` names the pair a.img first, `other` b.img first. Every edit must
// survive the other run's, both must succeed, and nothing may stay beside
// the pair.
void expect_every_edit_kept(const scratch_dir &dir, const std::vector<std::string> &one,
			    const std::vector<std::string> &other, int rounds);

struct record_entry {
	std::string image;       // relative to the record
	std::string image_state; // as it was
	std::string copy_state;
};

// A record as korvane-insert writes it beside each image of a pair: its
// header, then for each image its copy, itself and the states of both, each
// field ended by a NUL, and an end line with a check of all before it.
std::string record_of(const std::vector<record_entry> &entries,
		      const std::string &header = "korvane-insert pair record 3\n");
#endif
