// The sample pairs that newcomers and the benchmark rely on, cut by the
// real binary.
#include "korvane_process.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

// Writes the pair of that mode into the directory and cuts it.
run_result cut_sample(const scratch_dir &dir, const std::string &mode)
{
	// A cross-build's sample maker is the target's, as the programs are.
	std::string maker = "'" MAKE_SAMPLE_IMAGES "'";
#ifdef KORVANE_TARGET_EMULATED
	maker = KORVANE_EMULATOR " " + maker;
#endif
	const std::string command =
		"cd '" + dir.work() + "' && " + maker + " " + mode + " first.img second.img";
	if (std::system(command.c_str()) != 0)
		return {-1, "", "make_sample_images failed"};
	return dir.run({"first.img", "second.img"});
}

TEST(sample, SmallPairHasAGapAndAFileAcrossTheImages)
{
	const scratch_dir dir;
	const run_result result = cut_sample(dir, "");

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "00.bin\n02.bin\n03.bin\n04.bin\n");
	EXPECT_EQ(result.err, "");
	const std::string crossing =
		"file 03: begins in the first image ... and ends in the second\n";
	EXPECT_EQ(read_file(dir.path("03.bin")), crossing);
	// Half of it at the end of the full first image, half in the second.
	const std::string first = read_file(dir.path("first.img"));
	const std::size_t half = crossing.size() / 2;
	EXPECT_EQ(first.size(), SLOT);
	EXPECT_EQ(first.substr(SLOT - half), crossing.substr(0, half));
	EXPECT_EQ(read_file(dir.path("second.img")).substr(0, crossing.size() - half),
		  crossing.substr(half));
}

TEST(sample, WorstCaseFilesCoverTheWholeSpaceInOrder)
{
	const scratch_dir dir;
	const run_result result = cut_sample(dir, "--worst-case");

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.err, "");
	std::string joined;
	std::string listing;
	for (const auto &[name, bytes] : dir.snapshot())
		if (name != "first.img" && name != "second.img") {
			joined += bytes;
			listing += name + "\n";
		}
	EXPECT_EQ(result.out, listing);
	EXPECT_EQ(listing.size(), 255 * sizeof "00.bin\n" - 255);
	EXPECT_TRUE(joined == read_file(dir.path("first.img")) + read_file(dir.path("second.img")));
}

// The files in the working directory, the images left out.
std::map<std::string, std::string> files_beside_the_pair(const scratch_dir &dir)
{
	auto files = dir.snapshot();
	files.erase("first.img");
	files.erase("second.img");
	return files;
}

// What a fresh cut of the pair in `dir` lists and gives, in a directory of
// its own.
std::map<std::string, std::string> cut_again(const scratch_dir &dir, std::string *listing)
{
	const scratch_dir again;
	again.write("first.img", read_file(dir.path("first.img")));
	again.write("second.img", read_file(dir.path("second.img")));
	const run_result cut = again.run({"first.img", "second.img"});
	EXPECT_EQ(cut.status, 0) << cut.err;
	*listing = cut.out;
	return files_beside_the_pair(again);
}

// Every one of the 255 files edited, both images full: korvane-insert puts
// each edit in its place, and a fresh cut gives back exactly the edits.
TEST(sample, WorstCaseRoundTripWithEveryFileEdited)
{
	const scratch_dir dir;
	ASSERT_EQ(cut_sample(dir, "--worst-case").status, 0);
	auto files = files_beside_the_pair(dir);
	for (auto &[name, bytes] : files) {
		bytes.back() = static_cast<char>(~bytes.back());
		dir.write(name, bytes);
	}

	const run_result result = dir.run_insert({"first.img", "second.img"});

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.err, "");
	std::string listing;
	EXPECT_EQ(difference(cut_again(dir, &listing), files), "");
}

// The sample's empty number 01 given a file: korvane-repack puts it in,
// moves 02 to 04 behind it, and a fresh cut gives every file back.
TEST(sample, EmptyNumberTakesAFileBack)
{
	const scratch_dir dir;
	ASSERT_EQ(cut_sample(dir, "").status, 0);
	auto files = files_beside_the_pair(dir);
	files["01.bin"] = "number 01 was empty, and now it holds this file\n";
	dir.write("01.bin", files["01.bin"]);

	const run_result result = dir.run_repack({"first.img", "second.img"});

	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(result.out, "00.bin\n01.bin\n02.bin\n03.bin\n04.bin\n");
	std::string listing;
	EXPECT_EQ(difference(cut_again(dir, &listing), files), "");
	EXPECT_EQ(listing, "00.bin\n01.bin\n02.bin\n03.bin\n04.bin\n");
}

} // namespace
