// Failures on the output side: files that can't be created or written, and
// a listing that can't be delivered. Finished files stay, a damaged one is
// removed, and the run ends with one line on standard error and status 1.
#include "korvane_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Drives one run per table row and compares its exit status, both output streams and the whole
// working directory with what the row expects. A row names the offsets that go into the first
// image, an obstacle put under an output name, and how the run's streams and limits are set. The
// obstacle must be in place before the run, and the expected listing is adjusted along with it. A
// separate test covers a directory without write permission, which needs a user other than root.
constexpr std::uint32_t SPACE_END = 2 * SLOT;

enum class obstacle { none, directory, full_device, link_to_file };

struct failure_case {
	const char *label;
	// An end past SPACE_END is a bad offset: in {0x10, 0x20, SPACE_END + 1}, 00.bin is still cut
	// and 01.bin is refused.
	std::vector<std::uint32_t> entries;
	obstacle in_the_way;
	// Must be a name the run will write to, or the obstacle is never met; empty when there is
	// none.
	std::string obstacle_name;
	run_options options;
	// Only the files that must survive whole; the one that failed is left out, so finding it fails
	// the test.
	std::vector<cut> files;
	std::string out;
	std::string err;
	int status;
};

run_options out_as(stream_setup setup)
{
	run_options options;
	options.out = setup;
	return options;
}

// With a limit of 0x800, a file from 0x10 to 0x20 fits, but one from 0x20 to 0x2000 needs 0x1FE0
// bytes and breaks off partway.
run_options size_limit(long bytes)
{
	run_options options;
	options.file_size_limit = bytes;
	return options;
}

// POSIX open returns the lowest free descriptor, so with both streams closed the run's own files
// can land on 0 and 2.
run_options silent()
{
	run_options options;
	options.err = stream_setup::closed;
	options.close_stdin = true;
	return options;
}

// Neighbouring offsets bound one file and 0 ends the list, so five offsets give four files of 0x10
// bytes.
const std::vector<std::uint32_t> four_files{0x10, 0x20, 0x30, 0x40, 0x50, 0};

// clang-format off
const failure_case failure_cases[] = {
	{"CreateFailsOnDirectory", four_files, obstacle::directory, "01.bin", {},
	 {{"00.bin", 0x10, 0x20}}, "00.bin\n01.bin\n", "can't create 01.bin\n", 1},
	{"WriteFailsOnFullDevice", four_files, obstacle::full_device, "00.bin", {},
	 {}, "00.bin\n", "can't write 00.bin\n", 1},
	{"LaterWriteFailsKeepsEarlierFiles", four_files, obstacle::full_device, "02.bin", {},
	 {{"00.bin", 0x10, 0x20}, {"01.bin", 0x20, 0x30}}, "00.bin\n01.bin\n02.bin\n",
	 "can't write 02.bin\n", 1},
	{"ShortWriteRemovesPartialFile", {0x10, 0x20, 0x2000, 0x2010, 0}, obstacle::none, "",
	 size_limit(0x800), {{"00.bin", 0x10, 0x20}}, "00.bin\n01.bin\n", "can't write 01.bin\n", 1},
	// The link goes, and the file it led to keeps no part of the file.
	{"ShortWriteThroughALinkEmptiesItsFile", {0x10, 0x20, 0x2000, 0x2010, 0}, obstacle::link_to_file,
	 "01.bin", size_limit(0x800), {{"00.bin", 0x10, 0x20}}, "00.bin\n01.bin\n", "can't write 01.bin\n", 1},
	{"ListingOnFullDevice", four_files, obstacle::none, "", out_as(stream_setup::dev_full),
	 {{"00.bin", 0x10, 0x20}, {"01.bin", 0x20, 0x30}, {"02.bin", 0x30, 0x40}, {"03.bin", 0x40, 0x50}},
	 "", "can't write standard output\n", 1},
	{"ListingOnClosedStream", four_files, obstacle::none, "", out_as(stream_setup::closed),
	 {{"00.bin", 0x10, 0x20}, {"01.bin", 0x20, 0x30}, {"02.bin", 0x30, 0x40}, {"03.bin", 0x40, 0x50}},
	 "", "can't write standard output\n", 1},
	{"LongListingOnClosedStream", ascending_entries(), obstacle::none, "",
	 out_as(stream_setup::closed), ascending_cuts(), "", "can't write standard output\n", 1},
	{"NothingToListOnClosedStream", {}, obstacle::none, "", out_as(stream_setup::closed),
	 {}, "", "", 0},
	{"WalkFailureIsTheOnlyMessage", {0x10, 0x20, SPACE_END + 1}, obstacle::none, "",
	 out_as(stream_setup::dev_full), {{"00.bin", 0x10, 0x20}}, "", "bad offsets for 01.bin\n", 1},
	{"ClosedErrorStreamStillFails", four_files, obstacle::directory, "01.bin", silent(),
	 {{"00.bin", 0x10, 0x20}}, "00.bin\n01.bin\n", "", 1},
};
// clang-format on

PRINTS_ITS_LABEL(failure_case)

class output_failure : public testing::TestWithParam<failure_case> {};

TEST_P(output_failure, KeepsFinishedFilesAndRemovesDamagedOnes)
{
	const failure_case &c = GetParam();
	if (c.in_the_way == obstacle::full_device || c.in_the_way == obstacle::link_to_file ||
	    rests_on_posix(c.options))
		SKIP_ON_WINDOWS("/dev/full, standard streams closed or full, or a file size limit");
	const scratch_dir dir;
	const std::string first = first_image(c.entries);
	const std::string second = pattern(0x100, 2);
	dir.write("first.img", first);
	dir.write("second.img", second);
	auto expected = expected_files(first, second, c.files);
	if (c.in_the_way == obstacle::directory) {
		ASSERT_EQ(mkdir(dir.path(c.obstacle_name).c_str(), 0755), 0);
		expected[c.obstacle_name] = "<dir>";
	} else if (c.in_the_way == obstacle::full_device) {
		// Opening /dev/full succeeds and writing to it fails, so this reaches the write error, not
		// the create error. Nothing is added to the expected files: the link itself must be gone.
		ASSERT_EQ(symlink("/dev/full", dir.path(c.obstacle_name).c_str()), 0);
	} else if (c.in_the_way == obstacle::link_to_file) {
		dir.write("elsewhere.bin", "what was there before");
		ASSERT_EQ(symlink("elsewhere.bin", dir.path(c.obstacle_name).c_str()), 0);
		// Empty, not the old text: opening through the link reaches this file, and none of the
		// partial output may stay in it.
		expected["elsewhere.bin"] = "";
	}

	const run_result result = dir.run({"first.img", "second.img"}, c.options);

	EXPECT_EQ(result.status, c.status);
	EXPECT_EQ(result.out, c.out);
	EXPECT_EQ(result.err, c.err);
	EXPECT_EQ(difference(dir.snapshot(), expected), "");
}

INSTANTIATE_TEST_SUITE_P(table, output_failure, testing::ValuesIn(failure_cases), case_label());

TEST(output_failure, ReadOnlyDirectory)
{
	SKIP_ON_WINDOWS("permission bits");
	// Root passes over permission bits, so the create would succeed.
	if (geteuid() == 0)
		GTEST_SKIP() << "root writes into read-only directories";
	const scratch_dir dir;
	const std::string first = first_image(four_files);
	dir.write("first.img", first);
	dir.write("second.img", "");
	// Comes after both images are written, since no file can be created from here on; 0555 still
	// lets the run read them.
	ASSERT_EQ(chmod(dir.work().c_str(), 0555), 0);

	const run_result result = dir.run({"first.img", "second.img"});

	EXPECT_EQ(result.status, 1);
	// The name is listed even though the create fails.
	EXPECT_EQ(result.out, "00.bin\n");
	EXPECT_EQ(result.err, "can't create 00.bin\n");
	EXPECT_EQ(difference(dir.snapshot(), {{"first.img", first}, {"second.img", ""}}), "");
}

} // namespace
