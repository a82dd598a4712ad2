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

// One file of 16 bytes that a run puts back, and where it lands.
struct placed_edit {
	std::string image;
	std::size_t offset;
	std::string bytes;
};

// Each image carries a table of its own, so that a run may name the pair in
// either order. Given first, second, the first's table delimits 00.bin in
// the first image and 02.bin in the second; given second, first, the
// second's table does the same the other way round. The four runs of bytes
// are apart, so every edit must survive the others; 01.bin, the long run
// between, is never edited and left out.
const std::string image_a = first_image({0x3100, 0x3110, SLOT + 0x3200, SLOT + 0x3210, 0}, 0x4000);
const std::string image_b = first_image({0x3400, 0x3410, SLOT + 0x3500, SLOT + 0x3510, 0}, 0x4000);

TEST(concurrency, TwoInsertionsInEitherOrderKeepEveryEdit)
{
	const scratch_dir dir;
	ASSERT_EQ(mkdir(dir.path("forward").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.path("backward").c_str(), 0755), 0);
	dir.write("forward/00.bin", "forward in a....");
	dir.write("forward/02.bin", "forward in b....");
	dir.write("backward/00.bin", "backward in b...");
	dir.write("backward/02.bin", "backward in a...");
	const placed_edit edits[] = {{"a.img", 0x3100, "forward in a...."},
				     {"b.img", 0x3200, "forward in b...."},
				     {"b.img", 0x3400, "backward in b..."},
				     {"a.img", 0x3500, "backward in a..."}};
	run_options forward;
	forward.directory = "forward";
	run_options backward;
	backward.directory = "backward";

	for (int round = 0; round < ROUNDS; round++) {
		dir.write("a.img", image_a);
		dir.write("b.img", image_b);
		start_gate gate;
		forward.gate = &gate;
		backward.gate = &gate;
		const started_run one = dir.start_insert({"../a.img", "../b.img"}, forward);
		const started_run other = dir.start_insert({"../b.img", "../a.img"}, backward);
		gate.open();
		const run_result first_done = finish(one);
		const run_result second_done = finish(other);

		ASSERT_EQ(first_done.status, 0) << first_done.err;
		ASSERT_EQ(second_done.status, 0) << second_done.err;
		ASSERT_EQ(first_done.out, "00.bin\n02.bin\n");
		ASSERT_EQ(second_done.out, "00.bin\n02.bin\n");
		for (const placed_edit &edit : edits)
			ASSERT_EQ(read_file(dir.path(edit.image)).substr(edit.offset, 16),
				  edit.bytes)
				<< "round " << round << ": an edit in " << edit.image
				<< " was lost";
		ASSERT_EQ(dir.snapshot().size(), 4U) << "something was left beside the images";
	}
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
			in_a.prefix = under_strace("rename:delay_exit=20000:when=1");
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
	for (int round = 0; round < ROUNDS; round++) {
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
}

} // namespace
