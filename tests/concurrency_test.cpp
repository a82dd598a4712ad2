// Runs at the same time on one pair of images: korvane-insert runs exclude
// each other, whatever the order of their images, and a cut never sees a
// pair that an insertion has replaced only half of.
#include "korvane_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// The .exe files start slowly under wine; fewer rounds show the same.
constexpr int ROUNDS = WINDOWS_TARGET ? 20 : 100;

TEST(concurrency, TwoInsertionsInEitherOrderKeepEveryEdit)
{
	const scratch_dir dir;
	expect_every_edit_kept(dir, {"../a.img", "../b.img"}, {"../b.img", "../a.img"}, ROUNDS);
}

// Two runs given the pair in opposite orders, each held just after its first
// lock: both lock the files in one order, by their identities, so neither
// holds what the other waits for. Each lock of its own argument first would
// leave both waiting for ever, which the bound ends.
TEST(concurrency, OppositeOrdersHeldAfterTheFirstLockBothFinish)
{
	if (WINDOWS_TARGET || !have_strace())
		GTEST_SKIP() << "needs strace to hold a run after its first lock";
	const scratch_dir dir;
	dir.write("a.img", pair_with_two_tables().a);
	dir.write("b.img", pair_with_two_tables().b);
	for (const char *sub : {"one", "other"})
		ASSERT_EQ(mkdir(dir.path(sub).c_str(), 0755), 0);
	dir.write("one/00.bin", "one in a........");
	dir.write("one/02.bin", "one in b........");
	dir.write("other/00.bin", "other in b......");
	dir.write("other/02.bin", "other in a......");
	run_options in_one = in_directory("one");
	run_options in_other = in_directory("other");
	for (run_options *held : {&in_one, &in_other}) {
		held->prefix = {"timeout", "20"};
		for (const std::string &word : tampering("flock:delay_exit=500000:when=1"))
			held->prefix.push_back(word);
	}

	const started_run one = dir.start_insert({"../a.img", "../b.img"}, in_one);
	const started_run other = dir.start_insert({"../b.img", "../a.img"}, in_other);
	const run_result one_done = finish(one);
	const run_result other_done = finish(other);

	EXPECT_EQ(one_done.status, 0) << one_done.err;
	EXPECT_EQ(other_done.status, 0) << other_done.err;
	const std::string a = read_file(dir.path("a.img"));
	const std::string b = read_file(dir.path("b.img"));
	EXPECT_EQ(a.substr(0x3100, 16), "one in a........");
	EXPECT_EQ(a.substr(0x3500, 16), "other in a......");
	EXPECT_EQ(b.substr(0x3200, 16), "one in b........");
	EXPECT_EQ(b.substr(0x3400, 16), "other in b......");
}

// One file across both images, so that a cut of a half-replaced pair shows
// as a mix of two versions. Natively, strace holds each insertion for a
// moment after its first rename, so that cuts land between the renames.
// How long anything takes is left to the machine: the cuts go on, past
// their rounds, until both versions were seen or the flips were many.
TEST(concurrency, CutWhileThePairFlipsSeesOneVersion)
{
	const scratch_dir dir;
	const std::string first = first_image({SLOT - 0x800, SLOT + 0x800, 0}, SLOT);
	const std::string second = pattern(0x4000, 2);
	dir.write("first.img", first);
	dir.write("second.img", second);
	const std::string version_a = image_space_of(first, second).substr(SLOT - 0x800, 0x1000);
	const std::string version_b = pattern(0x1000, 7);
	for (const char *sub : {"a", "b", "cut"})
		ASSERT_EQ(mkdir(dir.path(sub).c_str(), 0755), 0);
	dir.write("a/00.bin", version_a);
	dir.write("b/00.bin", version_b);
	const std::vector<std::string> images{"../first.img", "../second.img"};
	// A byte for each flip done, and the end of the pipe once the flipper ends.
	int flipped[2];
	ASSERT_EQ(pipe2(flipped, O_CLOEXEC), 0);
	ASSERT_EQ(fcntl(flipped[0], F_SETFL, O_NONBLOCK), 0);

	// Flips the pair from one version to the other until told to stop; a
	// failed flip is told in flipper.log.
	const pid_t flipper = fork();
	ASSERT_GE(flipper, 0);
	if (flipper == 0) {
		close(flipped[0]);
		run_options in_a;
		in_a.directory = "a";
		if (!WINDOWS_TARGET && have_strace())
			in_a.prefix = tampering("rename:delay_exit=20000:when=1");
		run_options in_b = in_a;
		in_b.directory = "b";
		int flips = 0;
		try {
			while (access(dir.path("stop").c_str(), F_OK) != 0) {
				const run_result flip =
					dir.run_insert(images, flips % 2 == 0 ? in_b : in_a);
				if (flip.status != 0) {
					dir.write("../flipper.log",
						  "flip " + std::to_string(flips) + " to version " +
							  (flips % 2 == 0 ? "b" : "a") +
							  " ended with " +
							  std::to_string(flip.status) + ": " +
							  flip.err);
					_exit(2);
				}
				flips++;
				if (write(flipped[1], "f", 1) != 1)
					_exit(3);
			}
		} catch (const std::exception &e) {
			dir.write("../flipper.log", std::string("the flipper failed: ") + e.what());
			_exit(3);
		}
		_exit(0);
	}
	close(flipped[1]);
	run_options in_cut;
	in_cut.directory = "cut";
	int seen_a = 0;
	int seen_b = 0;
	int flips = 0;
	bool flipper_ended = false;
	const auto count_flips = [&] {
		char bytes[256];
		for (ssize_t got; (got = read(flipped[0], bytes, sizeof bytes)) != 0;) {
			if (got < 0)
				return;
			flips += static_cast<int>(got);
		}
		flipper_ended = true;
	};
	const auto seen = [&] {
		return "cuts saw version a " + std::to_string(seen_a) + " times, version b " +
		       std::to_string(seen_b) + " times, in " + std::to_string(flips) + " flips";
	};
	// Waits of chance length keep the cuts from falling into step with the
	// flips, where each cut would wait out a whole insertion.
	unsigned chance = 1;
	int flips_at_the_rounds_end = -1;
	// A failed cut ends the rounds; the flipper is stopped before it is told.
	std::string failed_cut;
	for (int round = 0; !flipper_ended && failed_cut.empty(); round++) {
		count_flips();
		if (round == ROUNDS)
			flips_at_the_rounds_end = flips;
		if (round >= ROUNDS &&
		    ((seen_a > 0 && seen_b > 0) || flips - flips_at_the_rounds_end > 4 * ROUNDS))
			break;
		chance = chance * 1103515245U + 12345U;
		usleep((chance >> 8U) % 25000);
		const run_result cut = dir.run(images, in_cut);
		const std::string file =
			cut.status == 0 ? read_file(dir.path("cut/00.bin")) : std::string();
		if (cut.status != 0)
			failed_cut = "round " + std::to_string(round) + ": the cut ended with " +
				     std::to_string(cut.status) + ": " + cut.err;
		else if (file != version_a && file != version_b)
			failed_cut = "round " + std::to_string(round) +
				     ": the cut mixes two versions of the pair";
		else
			(file == version_a ? seen_a : seen_b)++;
	}
	dir.write("stop", "");
	int flipper_status = 0;
	ASSERT_EQ(waitpid(flipper, &flipper_status, 0), flipper);
	EXPECT_EQ(failed_cut, "") << seen();
	count_flips();
	close(flipped[0]);
	const std::string log = dir.path("../flipper.log");
	EXPECT_TRUE(WIFEXITED(flipper_status) && WEXITSTATUS(flipper_status) == 0)
		<< "the flipper ended with " << flipper_status << ", "
		<< (access(log.c_str(), F_OK) == 0 ? read_file(log) : "saying nothing") << "; "
		<< seen();
	std::printf("%s\n", seen().c_str());
	EXPECT_GT(flips, 1) << seen();
	EXPECT_GT(seen_a, 0) << "no cut saw version a: " << seen();
	EXPECT_GT(seen_b, 0) << "no cut saw version b: " << seen();
}

} // namespace
