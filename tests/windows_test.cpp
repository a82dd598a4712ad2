// The Windows programs under wine, as a Windows user meets them: an image
// that another program holds open, spellings of one file that must meet one
// lock, and a trailing dot that Windows drops.
#include "korvane_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

namespace {

const std::vector<std::string> IMAGES{"first.img", "second.img"};
const crossing_edit fixture;

// hold_open.exe holding a file until its standard input closes.
struct held_file {
	pid_t pid = -1;
	int release = -1;
};

held_file hold_open(const scratch_dir &dir, const std::string &name, const char *how = nullptr)
{
	int input[2];
	int output[2];
	if (pipe(input) != 0 || pipe(output) != 0)
		throw std::runtime_error("pipe failed");
	const pid_t child = fork();
	if (child < 0)
		throw std::runtime_error("fork failed");
	if (child == 0) {
		if (chdir(dir.work().c_str()) != 0 || dup2(input[0], 0) < 0 ||
		    dup2(output[1], 1) < 0)
			_exit(126);
		close(input[1]);
		close(output[0]);
		setenv("WINEDEBUG", "-all", 1);
		if (how != nullptr)
			execlp(KORVANE_EMULATOR, KORVANE_EMULATOR, KORVANE_HOLD_OPEN, how,
			       name.c_str(), nullptr);
		else
			execlp(KORVANE_EMULATOR, KORVANE_EMULATOR, KORVANE_HOLD_OPEN, name.c_str(),
			       nullptr);
		_exit(127);
	}
	close(input[0]);
	close(output[1]);
	// A line of a Windows program: "holding", CR, LF.
	std::string said;
	char byte = 0;
	while (said.size() < 16 && read(output[0], &byte, 1) == 1 && byte != '\n')
		said += byte;
	close(output[0]);
	if (said != "holding\r")
		throw std::runtime_error("hold_open did not hold " + name + ": " + said);
	return {child, input[1]};
}

void let_go(const held_file &held)
{
	close(held.release);
	waitpid(held.pid, nullptr, 0);
}

#define SKIP_WITHOUT_HELPER()                                                                      \
	if (access(KORVANE_HOLD_OPEN, X_OK) != 0)                                                  \
	GTEST_SKIP() << "build the helper first: cmake --build <windows build> --target hold_open"

// How another program holds an image: as hold_open.exe's option says.
struct holder_case {
	const char *label;
	const char *how; // nullptr: open, not letting it be deleted
	const char *held_name;
};

const holder_case holder_cases[] = {
	{"SecondOpen", nullptr, "second.img"},
	{"FirstOpen", nullptr, "first.img"},
	{"SecondOpenLettingItBeDeleted", "--share-delete", "second.img"},
	{"FirstOpenLettingItBeDeleted", "--share-delete", "first.img"},
	{"FirstInAMappedView", "--map", "first.img"},
};

PRINTS_ITS_LABEL(holder_case)

class held_open : public testing::TestWithParam<holder_case> {};

// An emulator keeps an image open. The run must see that before its first
// rename: neither image changes, no copy or record stays, and once the
// program lets go a run finishes.
TEST_P(held_open, ImageHeldByAnotherProgramRefusesTheWholeRun)
{
	SKIP_WITHOUT_HELPER();
	const holder_case &c = GetParam();
	const scratch_dir dir;
	fixture.lay_out(dir);
	const std::string first_before = identity(dir.path("first.img"));
	const held_file held = hold_open(dir, c.held_name, c.how);

	const run_result refused = dir.run_insert(IMAGES);
	const auto left = dir.snapshot();
	let_go(held);
	const run_result finished = dir.run_insert(IMAGES);

	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.out, "");
	EXPECT_EQ(refused.err,
		  "can't replace " + std::string(c.held_name) + ": held open by another program\n");
	EXPECT_EQ(difference(left, {{"first.img", fixture.first},
				    {"second.img", fixture.second},
				    {"00.bin", fixture.file}}),
		  "");
	EXPECT_EQ(finished.status, 0) << finished.err;
	EXPECT_EQ(difference(dir.snapshot(), fixture.replaced()), "");
	EXPECT_NE(identity(dir.path("first.img")), first_before);
}

INSTANTIATE_TEST_SUITE_P(table, held_open, testing::ValuesIn(holder_cases), case_label());

// A mapped view whose handle is closed: no open sees it, only the rename
// does. The second image so held leaves the pair pending, said as held after
// the first was replaced; a run meanwhile says the same, and once the
// program lets go a run finishes.
TEST(held_open_mapped, SecondImageInAMappedViewIsFinishedOnceLetGo)
{
	SKIP_WITHOUT_HELPER();
	const scratch_dir dir;
	fixture.lay_out(dir);
	const held_file held = hold_open(dir, "second.img", "--map");

	const run_result stopped = dir.run_insert(IMAGES);
	const run_result meanwhile = dir.run_insert(IMAGES);
	const run_result cut = dir.run(IMAGES);
	let_go(held);
	const run_result finished = dir.run_insert(IMAGES);

	EXPECT_EQ(stopped.status, 1);
	EXPECT_EQ(stopped.err,
		  "can't replace second.img after replacing first.img: held open by another "
		  "program\n");
	EXPECT_EQ(meanwhile.status, 1);
	EXPECT_EQ(meanwhile.err, stopped.err);
	EXPECT_EQ(cut.status, 1);
	EXPECT_EQ(cut.err,
		  "an insertion into first.img did not finish: run korvane-insert on the pair\n");
	EXPECT_EQ(finished.status, 0) << finished.err;
	EXPECT_EQ(difference(dir.snapshot(), fixture.replaced()), "");
}

// A pair left pending by a mapped view of its second image, in the folder
// "disks" of the scratch directory, named by `spell` as each run names it.
void leave_pending(const scratch_dir &dir, const std::vector<std::string> &pair)
{
	ASSERT_EQ(mkdir(dir.path("disks").c_str(), 0755), 0);
	dir.write("disks/first.img", fixture.first);
	dir.write("disks/second.img", fixture.second);
	dir.write("00.bin", fixture.file);
	const held_file held = hold_open(dir, "disks/second.img", "--map");
	const run_result stopped = dir.run_insert(pair);
	let_go(held);
	ASSERT_EQ(stopped.status, 1);
	ASSERT_NE(stopped.err.find(" after replacing "), std::string::npos) << stopped.err;
	ASSERT_TRUE(std::filesystem::exists(dir.path("disks/second.img.korvane-insert-pair")));
}

void expect_finished_in(const scratch_dir &dir, const std::string &folder)
{
	EXPECT_TRUE(read_file(dir.path(folder + "/first.img")) == fixture.new_first);
	EXPECT_TRUE(read_file(dir.path(folder + "/second.img")) == fixture.new_second);
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path(folder)),
				std::filesystem::directory_iterator()),
		  2)
		<< "a copy or a record was left";
}

// The records name their files relative to their own folder, on Windows
// too: the pair's folder may move before the next run.
TEST(pending_windows, PairMovedToAnotherFolderIsFinished)
{
	SKIP_WITHOUT_HELPER();
	const scratch_dir dir;
	leave_pending(dir, {"disks/first.img", "disks/second.img"});
	ASSERT_EQ(rename(dir.path("disks").c_str(), dir.path("moved").c_str()), 0);

	const run_result finished = dir.run_insert({"moved/first.img", "moved/second.img"});

	EXPECT_EQ(finished.status, 0) << finished.err;
	expect_finished_in(dir, "moved");
}

// Wine's drive letters are links in its prefix: the pair's folder becomes
// the root of a drive, as an SD card's is.
class drive_letter {
public:
	drive_letter(const char *letter, const std::string &folder)
	{
		const char *prefix = std::getenv("WINEPREFIX");
		const char *home = std::getenv("HOME");
		const std::string devices = prefix != nullptr ? std::string(prefix) + "/dosdevices"
					    : home != nullptr
						    ? std::string(home) + "/.wine/dosdevices"
						    : "";
		link_ = devices + "/" + letter;
		made_ = !devices.empty() && symlink(folder.c_str(), link_.c_str()) == 0;
	}
	~drive_letter()
	{
		if (made_)
			unlink(link_.c_str());
	}
	drive_letter(const drive_letter &) = delete;
	drive_letter &operator=(const drive_letter &) = delete;
	bool made() const { return made_; }

private:
	std::string link_;
	bool made_ = false;
};

// Both images at a drive's root are replaced, and a pair left pending there
// is finished once the drive comes back under another letter.
TEST(pending_windows, PairAtADriveRootIsFinishedUnderAnotherLetter)
{
	SKIP_WITHOUT_HELPER();
	const scratch_dir dir;
	{
		const drive_letter first_letter("j:", dir.path("disks"));
		ASSERT_EQ(mkdir(dir.path("disks").c_str(), 0755), 0);
		if (!first_letter.made())
			GTEST_SKIP() << "wine's drive letters can't be made here: no WINEPREFIX";
		ASSERT_EQ(rmdir(dir.path("disks").c_str()), 0);
		leave_pending(dir, {"J:\\first.img", "J:\\second.img"});
	}
	const drive_letter second_letter("q:", dir.path("disks"));

	const run_result finished = dir.run_insert({"Q:\\first.img", "Q:\\second.img"});

	EXPECT_EQ(finished.status, 0) << finished.err;
	expect_finished_in(dir, "disks");
	dir.write("00.bin", fixture.file.substr(0, fixture.file.size() - 4) + "TAIL");
	const run_result again = dir.run_insert({"Q:\\first.img", "Q:\\second.img"});
	EXPECT_EQ(again.status, 0) << again.err;
	// The file's last four bytes lie at 0xFC of the second image.
	std::string expected = fixture.new_second;
	expected.replace(0xFC, 4, "TAIL");
	EXPECT_TRUE(read_file(dir.path("disks/second.img")) == expected)
		<< "the second image at the root was not replaced as edited";
}

// The Windows error table, checked by a program of the Windows build
// against the storage that uses it.
TEST(error_table, EachRowSaysOneThingByEitherPath)
{
	const std::string command =
		"WINEDEBUG=-all '" KORVANE_EMULATOR "' '" KORVANE_ERROR_TABLE "' 2>&1";
	std::FILE *pipe = popen(command.c_str(), "r");
	ASSERT_NE(pipe, nullptr);
	std::string said;
	char buffer[4096];
	for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
		said.append(buffer, n);
	const int status = pclose(pipe);

	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
	EXPECT_EQ(said, "13 rows\r\n");
}

TEST(spellings, ExtendedLengthAndRelativePathsMeetOneLock)
{
	const scratch_dir dir;
	const std::string a = "\\\\?\\" + windows_path(dir.path("a.img"));
	const std::string b = "\\\\?\\" + windows_path(dir.path("b.img"));
	expect_every_edit_kept(dir, {a, b}, {"../b.img", "../a.img"}, 20);
}

// A drive substituted for the scratch directory, where wine gives one.
TEST(spellings, SubstitutedDriveAndRelativePathsMeetOneLock)
{
	const scratch_dir dir;
	const std::string target = windows_path(dir.work());
	const std::string probe = "wine cmd /c \"subst K: " + target + " >nul 2>&1 && if exist " +
				  "K:\\one.probe (exit 0) else (exit 1)\" >/dev/null 2>&1";
	dir.write("one.probe", "");
	if (std::system(("WINEDEBUG=-all LC_ALL=C.UTF-8 " + probe).c_str()) != 0)
		GTEST_SKIP() << "wine gives no substituted drive here: subst K: " << target
			     << " does not make K:\\one.probe visible";
	std::remove(dir.path("one.probe").c_str());
	expect_every_edit_kept(dir, {"K:\\a.img", "K:\\b.img"}, {"../b.img", "../a.img"}, 20);
}

// Windows opens first.img. as first.img; the copy must be the one of
// first.img too, or a crash leaves a name that no later run cleans up.
TEST(spellings, TrailingDotHasTheImagesOneCopyName)
{
	const scratch_dir dir;
	// A tail long enough that the run is caught with its copy half written.
	const std::string first = first_image({0x3000, 0x3010, 0}, SLOT + (std::size_t{96} << 20));
	dir.write("first.img", first);
	dir.write("second.img", pattern(0x100, 2));
	std::string edit = first.substr(0x3000, 16);
	edit[0] = static_cast<char>(edit[0] ^ 1);
	dir.write("00.bin", edit);

	const started_run crashing = dir.start_insert({"first.img.", "second.img"});
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	bool copy_seen = false;
	while (!copy_seen && std::chrono::steady_clock::now() < deadline) {
		for (const auto &entry : std::filesystem::directory_iterator(dir.work()))
			copy_seen = copy_seen || entry.path().filename().string().find(
							 ".korvane-insert") != std::string::npos;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	kill(crashing.pid, SIGKILL);
	(void)finish(crashing);
	ASSERT_TRUE(copy_seen) << "the run ended before its copy could be seen";
	const auto left = dir.snapshot();
	const run_result rerun = dir.run_insert(IMAGES);

	EXPECT_EQ(left.count("first.img..korvane-insert"), 0U);
	EXPECT_EQ(left.count("first.img.korvane-insert"), 1U);
	EXPECT_EQ(rerun.status, 0) << rerun.err;
	std::string edited = first;
	edited.replace(0x3000, 16, edit);
	const auto after = dir.snapshot();
	EXPECT_EQ(after.size(), 3U) << "a copy was left beside the images";
	EXPECT_TRUE(after.at("first.img") == edited);
}

} // namespace

// Under wine a FIFO can read as empty before its writer comes: the Windows
// programs refuse it every time rather than cut nothing now and then.
TEST(pipes, AFifoIsRefusedNeverTakenAsEmpty)
{
	for (int round = 0; round < 4; round++) {
		const scratch_dir dir;
		const std::string first = first_image({0x2FF0, SLOT + 0x10, 2 * SLOT, 0}, SLOT);
		dir.write("second.img", pattern(SLOT, 2));
		ASSERT_EQ(mkfifo(dir.path("first.fifo").c_str(), 0600), 0);
		const pid_t feeder = feed_fifo(dir.path("first.fifo"), first);

		const run_result result = dir.run({"first.fifo", "second.img"});

		// A feeder that the refusal left waiting for a reader is let go.
		(void)kill(feeder, SIGKILL);
		int feeder_status = 0;
		ASSERT_EQ(waitpid(feeder, &feeder_status, 0), feeder);
		EXPECT_EQ(result.status, 1) << "round " << round;
		EXPECT_EQ(result.out, "");
		EXPECT_EQ(result.err,
			  "can't read first.fifo: not a file on a disk, which an image must be "
			  "on Windows\n");
		EXPECT_EQ(difference(dir.snapshot(), {{"first.fifo", "<special>"},
						      {"second.img", pattern(SLOT, 2)}}),
			  "");
	}
}
