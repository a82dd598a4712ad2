// Runs at the same time on one pair of images: korvane-insert runs exclude
// each other, whatever the order of their images, and a cut never sees a
// pair that an insertion has replaced only half of.
#include "korvane_process.h"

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

// One file across both images, so that a cut of a half-replaced pair shows
// as a mix of two versions. Natively, strace holds each insertion for a
// moment after its first rename, so that cuts land between the renames.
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

	// Flips the pair from one version to the other until told to stop.
	const pid_t flipper = fork();
	ASSERT_GE(flipper, 0);
	if (flipper == 0) {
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
					dir.run_insert(images, flips++ % 2 == 0 ? in_b : in_a);
				if (flip.status == 0)
					continue;
				std::fprintf(stderr, "an insertion failed: %s", flip.err.c_str());
				_exit(2);
			}
		} catch (...) {
			_exit(3);
		}
		_exit(flips > 1 ? 0 : 4);
	}
	run_options in_cut;
	in_cut.directory = "cut";
	int seen_a = 0;
	int seen_b = 0;
	// Waits of chance length keep the cuts from falling into step with the
	// flips, where each cut would wait out a whole insertion.
	unsigned chance = 1;
	// Past the rounds, cuts go on until both versions were seen, or for as
	// many rounds again three times.
	for (int round = 0; round < ROUNDS || ((seen_a == 0 || seen_b == 0) && round < 4 * ROUNDS);
	     round++) {
		chance = chance * 1103515245U + 12345U;
		usleep((chance >> 8U) % 25000);
		const run_result cut = dir.run(images, in_cut);
		ASSERT_EQ(cut.status, 0) << cut.err;
		const std::string file = read_file(dir.path("cut/00.bin"));
		ASSERT_TRUE(file == version_a || file == version_b)
			<< "round " << round << ": the cut mixes two versions of the pair";
		(file == version_a ? seen_a : seen_b)++;
	}
	dir.write("stop", "");
	int flipper_status = 0;
	ASSERT_EQ(waitpid(flipper, &flipper_status, 0), flipper);
	EXPECT_TRUE(WIFEXITED(flipper_status) && WEXITSTATUS(flipper_status) == 0)
		<< "the insertions failed: " << flipper_status;
	std::printf("cuts saw version a %d times, version b %d times\n", seen_a, seen_b);
	EXPECT_GT(seen_a, 0) << "no cut saw version a";
	EXPECT_GT(seen_b, 0) << "no cut saw version b";
}

} // namespace
