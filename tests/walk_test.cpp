// The offset-table walk, seen through the real binary: which files appear,
// with which bytes, what is listed, and how each run ends.
#include "korvane_process.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint32_t SPACE_END = 2 * SLOT;

struct walk_case {
	const char *label;
	std::vector<std::uint32_t> entries;
	std::size_t first_length;
	std::size_t second_length;
	std::vector<cut> files; // in the order they are listed
	int status;
	std::string err;
};

// clang-format off
const walk_case walk_cases[] = {
	{"TableOfZerosInShortImage", {}, 0x100, 0x100, {}, 0, ""},
	{"EmptyFirstImage", {}, 0, 0x100, {}, 0, ""},
	{"EmptyNumberLeavesGapThenStopsAtDescent", {0x10, 0x20, 0x20, 0x30, 0}, 0x3000, 0x100,
	 {{"00.bin", 0x10, 0x20}, {"02.bin", 0x20, 0x30}}, 0, ""},
	{"StopsAtFirstDescentDespiteLaterValidPairs", {0x10, 0x20, 0x18, 0x30, 0x40}, 0x3000, 0x100,
	 {{"00.bin", 0x10, 0x20}}, 0, ""},
	{"NegativeBoundaryAfterPositiveStops", {0x10, 0x20, 0xFFFFFFFF, 0x30}, 0x3000, 0x100,
	 {{"00.bin", 0x10, 0x20}}, 0, ""},
	{"SignedDescentAtTopOfRangeStops", {0x7FFFFFFF, 0x80000000, 0x10, 0x20}, 0x3000, 0x100,
	 {}, 0, ""},
	{"StrictlyAscendingTableGives255Files", ascending_entries(), 0x3100, 0x100,
	 ascending_cuts(), 0, ""},
	{"NamesAreLowerCaseHex", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, 0x3000, 0x100,
	 {{"0a.bin", 0, 0x10}}, 0, ""},
	{"RunIncludesTheTableItself", {0x2BF0, 0x3010, 0}, 0x3100, 0x100,
	 {{"00.bin", 0x2BF0, 0x3010}}, 0, ""},
	{"CrossingRunKeepsZeroTailOfShortFirstImage", {0x2FF0, SLOT + 0x10, 0}, 0x3000, 0x100,
	 {{"00.bin", 0x2FF0, SLOT + 0x10}}, 0, ""},
	{"CrossingRunFromFullFirstImage", {SLOT - 0x10, SLOT + 0x10, 0}, SLOT, 0x100,
	 {{"00.bin", SLOT - 0x10, SLOT + 0x10}}, 0, ""},
	{"OverlongImagesContributeOneSlotEach", {SLOT - 0x10, SLOT + 0x10, 2 * SLOT, 0},
	 SLOT + 0x1000, SLOT + 0x1000,
	 {{"00.bin", SLOT - 0x10, SLOT + 0x10}, {"01.bin", SLOT + 0x10, 2 * SLOT}}, 0, ""},
	{"RunEndingExactlyAtSpaceEnd", {SPACE_END - 0x10, SPACE_END, 0}, 0x3000, SLOT,
	 {{"00.bin", SPACE_END - 0x10, SPACE_END}}, 0, ""},
	{"WholeSpaceInOneFile", {0, SPACE_END, 0}, SLOT, SLOT,
	 {{"00.bin", 0, SPACE_END}}, 0, ""},
	{"NegativeStartIsRejected", {0xFFFFFFF0, 0x10}, 0x3000, 0x100,
	 {}, 1, "bad offsets for 00.bin\n"},
	{"MostNegativeStartCannotOverflow", {0x80000000, 0x7FFFFFFF}, 0x3000, 0x100,
	 {}, 1, "bad offsets for 00.bin\n"},
	{"EndPastSpaceIsRejected", {0x10, SPACE_END + 1}, 0x3000, 0x100,
	 {}, 1, "bad offsets for 00.bin\n"},
	{"StartAtSpaceEndIsRejected", {SPACE_END, SPACE_END + 1}, 0x3000, 0x100,
	 {}, 1, "bad offsets for 00.bin\n"},
	{"BadPairEndsWalkAfterEarlierFiles", {0x10, 0x20, 0x20, 0x7FFFFFFF}, 0x3000, 0x100,
	 {{"00.bin", 0x10, 0x20}}, 1, "bad offsets for 02.bin\n"},
};
// clang-format on

void PrintTo(const walk_case &c, std::ostream *os)
{
	*os << c.label;
}

class walk : public testing::TestWithParam<walk_case> {};

TEST_P(walk, CutsExactlyTheDelimitedFiles)
{
	const walk_case &c = GetParam();
	const scratch_dir dir;
	const std::string first = first_image(c.entries, c.first_length);
	const std::string second = pattern(c.second_length, 2);
	dir.write("first.img", first);
	dir.write("second.img", second);

	const run_result result = dir.run({"first.img", "second.img"});

	EXPECT_EQ(result.status, c.status);
	EXPECT_EQ(result.out, listing_of(c.files));
	EXPECT_EQ(result.err, c.err);
	EXPECT_EQ(difference(dir.snapshot(), expected_files(first, second, c.files)), "");
}

INSTANTIATE_TEST_SUITE_P(table, walk, testing::ValuesIn(walk_cases),
			 [](const testing::TestParamInfo<walk_case> &info) {
				 return info.param.label;
			 });

// Output names may collide with the inputs or with files from an earlier
// run; both images are in memory before anything is written.
TEST(walk, ReplacesExistingFilesIncludingItsOwnInputs)
{
	const scratch_dir dir;
	const std::string first = first_image({0x10, 0x20, SLOT + 0x10, 0});
	const std::string second = pattern(0x100, 2);
	dir.write("00.bin", first);
	dir.write("01.bin", second);
	dir.write("02.bin", "left alone");

	const run_result result = dir.run({"00.bin", "01.bin"});

	const std::string space = image_space_of(first, second);
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "00.bin\n01.bin\n");
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(difference(dir.snapshot(), {{"00.bin", space.substr(0x10, 0x10)},
					      {"01.bin", space.substr(0x20, SLOT - 0x10)},
					      {"02.bin", "left alone"}}),
		  "");
}

TEST(walk, ExistingLongerFileIsTruncated)
{
	const scratch_dir dir;
	const std::string first = first_image({0x10, 0x14, 0});
	dir.write("first.img", first);
	dir.write("00.bin", pattern(0x1000, 9));

	const run_result result = dir.run({"first.img", "first.img"});

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(read_file(dir.path("00.bin")), first.substr(0x10, 4));
}

TEST(walk, SamePathTwiceFillsBothSlots)
{
	const scratch_dir dir;
	const std::string first = first_image({SLOT - 8, SLOT + 0x3000, 0});
	dir.write("image", first);

	const run_result result = dir.run({"image", "image"});

	const std::string space = image_space_of(first, first);
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "00.bin\n");
	EXPECT_EQ(read_file(dir.path("00.bin")), space.substr(SLOT - 8, 0x3008));
	EXPECT_EQ(space.substr(SLOT, 0x3000), first);
}

} // namespace
