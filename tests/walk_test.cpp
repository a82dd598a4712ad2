// The offset-table walk, seen through the real binary: which files appear,
// with which bytes, what is listed, and how each run ends.
#include "korvane_process.h"

#include <gtest/gtest.h>

namespace {

// Both slots laid end to end form one space, here up to 0x4d0000. The bound is exclusive: a file
// may end exactly on it, while an end of SPACE_END + 1 makes the pair bad.
constexpr std::uint32_t SPACE_END = 2 * SLOT;

// One row of the table: the images to build, and what korvane and korvane-map must both make of
// them. A file's number picks two neighbouring entries, its start and its exclusive end. With
// {0x10, 0x20, 0x20, 0x30, 0}, number 00 is 0x10 to 0x20, 01 is empty and yields no file, 02 is
// 0x20 to 0x30, and 03 falls from 0x30 to 0, which ends the walk.
struct walk_case {
	const char *label;
	// Kept unsigned to spell out bit patterns, but the expectations follow a signed reading:
	// 0xFFFFFFFF counts as -1, so after 0x20 it is a descent and not a huge end.
	std::vector<std::uint32_t> entries;
	// A length below SLOT leaves the rest of that slot zero, which the map calls padding; of a
	// length above SLOT only the first SLOT bytes count.
	std::size_t first_length;
	std::size_t second_length;
	std::vector<cut> files; // in the order they are listed
	// A descent is a normal end with status 0, even when its start lies outside the space, as with
	// 0x7FFFFFFF followed by 0x80000000. Only a pair that ascends but doesn't fit the space gives
	// status 1, and files cut before it stay.
	int status;
	std::string err;
	// korvane-map: the images each file lies in, and the line on how the
	// walk ended (none after a failure).
	std::vector<std::string> places;
	std::string ending;
};

// Expected ending when no descent occurs. Number fe is the 255th and last, as its end is entry 255
// of a 256-entry table.
std::string after_fe(std::size_t rest)
{
	return "# the walk ended after number fe; " + std::to_string(rest) +
	       " bytes of the space lie after the last file's end\n";
}

// Expected ending at a descent. The offsets are passed as finished text, so each row pins the
// eight lower-case hex digits itself. The rest counts from the last file's end, not from the
// descending start: with no file cut it is the whole SPACE_END.
std::string descent(const char *number, const char *end, const char *start, std::size_t rest)
{
	return std::string("# the walk ended at number ") + number + ", whose end entry " + end +
	       " is below its start " + start + "; " + std::to_string(rest) +
	       " bytes of the space lie after the last file's end\n";
}

const std::vector<std::string> in_first{"first"};

// clang-format off
const walk_case walk_cases[] = {
	{"TableOfZerosInShortImage", {}, 0x100, 0x100, {}, 0, "", {}, after_fe(SPACE_END)},
	{"EmptyFirstImage", {}, 0, 0x100, {}, 0, "", {}, after_fe(SPACE_END)},
	{"EmptyNumberLeavesGapThenStopsAtDescent", {0x10, 0x20, 0x20, 0x30, 0}, 0x3000, 0x100,
	 {{"00.bin", 0x10, 0x20}, {"02.bin", 0x20, 0x30}}, 0, "", {"first", "first"},
	 descent("03", "0x00000000", "0x00000030", SPACE_END - 0x30)},
	{"StopsAtFirstDescentDespiteLaterValidPairs", {0x10, 0x20, 0x18, 0x30, 0x40}, 0x3000, 0x100,
	 {{"00.bin", 0x10, 0x20}}, 0, "", in_first,
	 descent("01", "0x00000018", "0x00000020", SPACE_END - 0x20)},
	{"NegativeBoundaryAfterPositiveStops", {0x10, 0x20, 0xFFFFFFFF, 0x30}, 0x3000, 0x100,
	 {{"00.bin", 0x10, 0x20}}, 0, "", in_first,
	 descent("01", "0xffffffff", "0x00000020", SPACE_END - 0x20)},
	{"SignedDescentAtTopOfRangeStops", {0x7FFFFFFF, 0x80000000, 0x10, 0x20}, 0x3000, 0x100,
	 {}, 0, "", {}, descent("00", "0x80000000", "0x7fffffff", SPACE_END)},
	{"StrictlyAscendingTableGives255Files", ascending_entries(), 0x3100, 0x100,
	 ascending_cuts(), 0, "", std::vector<std::string>(255, "first"), after_fe(SPACE_END - 0x10F0)},
	{"OneByteFileAtTheVeryStart", {0, 1, 0}, 0x3000, 0x100, {{"00.bin", 0, 1}}, 0, "", in_first,
	 descent("01", "0x00000000", "0x00000001", SPACE_END - 1)},
	{"NamesAreLowerCaseHex", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, 0x3000, 0x100,
	 {{"0a.bin", 0, 0x10}}, 0, "", in_first,
	 descent("0b", "0x00000000", "0x00000010", SPACE_END - 0x10)},
	{"RunIncludesTheTableItself", {0x2BF0, 0x3010, 0}, 0x3100, 0x100,
	 {{"00.bin", 0x2BF0, 0x3010}}, 0, "", in_first,
	 descent("01", "0x00000000", "0x00003010", SPACE_END - 0x3010)},
	{"CrossingRunKeepsZeroTailOfShortFirstImage", {0x2FF0, SLOT + 0x10, 0}, 0x3000, 0x100,
	 {{"00.bin", 0x2FF0, SLOT + 0x10}}, 0, "", {"first second padding"},
	 descent("01", "0x00000000", "0x00268010", SLOT - 0x10)},
	{"RunInPaddingOfShortFirstImage", {0x3000, 0x3100, 0}, 0x3000, 0x100,
	 {{"00.bin", 0x3000, 0x3100}}, 0, "", {"first padding"},
	 descent("01", "0x00000000", "0x00003100", SPACE_END - 0x3100)},
	{"RunIntoPaddingOfShortSecondImage", {SLOT + 0x80, SLOT + 0x200, 0}, 0x3000, 0x100,
	 {{"00.bin", SLOT + 0x80, SLOT + 0x200}}, 0, "", {"second padding"},
	 descent("01", "0x00000000", "0x00268200", SLOT - 0x200)},
	// Ends, exclusive, right at the slot's end or the short image's: no byte
	// beyond.
	{"RunEndingAtTheSlotsEndLiesInTheFirstAlone", {SLOT - 0x10, SLOT, 0}, SLOT, 0x100,
	 {{"00.bin", SLOT - 0x10, SLOT}}, 0, "", in_first,
	 descent("01", "0x00000000", "0x00268000", SLOT)},
	{"RunEndingAtTheShortImagesEndHasNoPadding", {0x2FF0, 0x3000, 0}, 0x3000, 0x100,
	 {{"00.bin", 0x2FF0, 0x3000}}, 0, "", in_first,
	 descent("01", "0x00000000", "0x00003000", SPACE_END - 0x3000)},
	{"CrossingRunFromFullFirstImage", {SLOT - 0x10, SLOT + 0x10, 0}, SLOT, 0x100,
	 {{"00.bin", SLOT - 0x10, SLOT + 0x10}}, 0, "", {"first second"},
	 descent("01", "0x00000000", "0x00268010", SLOT - 0x10)},
	{"OverlongImagesContributeOneSlotEach", {SLOT - 0x10, SLOT + 0x10, 2 * SLOT, 0},
	 SLOT + 0x1000, SLOT + 0x1000,
	 {{"00.bin", SLOT - 0x10, SLOT + 0x10}, {"01.bin", SLOT + 0x10, 2 * SLOT}}, 0, "",
	 {"first second", "second"}, descent("02", "0x00000000", "0x004d0000", 0)},
	{"RunEndingExactlyAtSpaceEnd", {SPACE_END - 0x10, SPACE_END, 0}, 0x3000, SLOT,
	 {{"00.bin", SPACE_END - 0x10, SPACE_END}}, 0, "", {"second"},
	 descent("01", "0x00000000", "0x004d0000", 0)},
	{"WholeSpaceInOneFile", {0, SPACE_END, 0}, SLOT, SLOT,
	 {{"00.bin", 0, SPACE_END}}, 0, "", {"first second"},
	 descent("01", "0x00000000", "0x004d0000", 0)},
	{"NegativeStartIsRejected", {0xFFFFFFF0, 0x10}, 0x3000, 0x100,
	 {}, 1, "bad offsets for 00.bin\n", {}, ""},
	{"MostNegativeStartCannotOverflow", {0x80000000, 0x7FFFFFFF}, 0x3000, 0x100,
	 {}, 1, "bad offsets for 00.bin\n", {}, ""},
	{"EndPastSpaceIsRejected", {0x10, SPACE_END + 1}, 0x3000, 0x100,
	 {}, 1, "bad offsets for 00.bin\n", {}, ""},
	{"StartAtSpaceEndIsRejected", {SPACE_END, SPACE_END + 1}, 0x3000, 0x100,
	 {}, 1, "bad offsets for 00.bin\n", {}, ""},
	{"BadPairEndsWalkAfterEarlierFiles", {0x10, 0x20, 0x20, 0x7FFFFFFF}, 0x3000, 0x100,
	 {{"00.bin", 0x10, 0x20}}, 1, "bad offsets for 02.bin\n", in_first, ""},
};
// clang-format on

PRINTS_ITS_LABEL(walk_case)

// The last line's room for growth: the zero bytes of the space from the
// last file's end up to the first byte in use.
std::string with_room(const std::string &ending, const std::string &space, std::size_t from)
{
	// A failed walk prints no ending, so there is no line to extend; going on would also make
	// size() - 1 wrap around.
	if (ending.empty())
		return ending;
	std::size_t zero = from;
	// The size check matters when the last file ends at SPACE_END: nothing is left to read, and
	// the count is 0.
	while (zero < space.size() && space[zero] == 0)
		zero++;
	// Drops the ending's newline so that the count joins the same line, then puts a newline back.
	return ending.substr(0, ending.size() - 1) + ", " + std::to_string(zero - from) +
	       " of them free for growth\n";
}

// korvane-map's lines for the files of a case.
std::string map_of(const walk_case &c, const std::string &space)
{
	std::string lines;
	for (std::size_t i = 0; i < c.files.size(); i++) {
		const cut &file = c.files[i];
		// Even with 64-bit values at full width the text takes 60 characters and the terminator,
		// so 64 is enough.
		char place[64];
		// For a file from 0x10 to 0x20 this gives 0x00000010, 0x00000020 and 16, each followed by
		// a tab; the length is decimal.
		std::snprintf(place, sizeof place, "\t0x%08zx\t0x%08zx\t%zu\t", file.start,
			      file.end, file.end - file.start);
		// at() throws when a row names fewer places than files, so a badly written row fails
		// instead of reading past the vector.
		lines += file.name + place + c.places.at(i) + "\n";
	}
	// Entries of successful pairs never fall, so the last file has the highest end. Without files
	// the free room is counted from offset 0.
	return lines + with_room(c.ending, space, c.files.empty() ? 0 : c.files.back().end);
}

// Each case's pair, laid into a fresh directory.
class walk : public testing::TestWithParam<walk_case> {
protected:
	// Must stay declared before the images: members are initialised in declaration order, and both
	// images are built from this row.
	const walk_case &c = GetParam();
	const scratch_dir dir;
	const std::string first = first_image(c.entries, c.first_length);
	const std::string second = pattern(c.second_length, 2);

	void SetUp() override
	{
		dir.write("first.img", first);
		dir.write("second.img", second);
	}
};

// The snapshot is compared as a whole, inputs included, so a stray extra file fails the test just
// as a missing or wrong one does.
TEST_P(walk, CutsExactlyTheDelimitedFiles)
{
	const run_result result = dir.run({"first.img", "second.img"});

	EXPECT_EQ(result.status, c.status);
	EXPECT_EQ(result.out, listing_of(c.files));
	EXPECT_EQ(result.err, c.err);
	EXPECT_EQ(difference(dir.snapshot(), expected_files(first, second, c.files)), "");
}

// Runs on the same rows as the cutting test, so both programs are held to the same files, status
// and error text.
TEST_P(walk, MapShowsWhereEachFileLiesAndWritesNothing)
{
	const run_result result = dir.run_map({"first.img", "second.img"});

	EXPECT_EQ(result.status, c.status);
	EXPECT_EQ(result.out, map_of(c, image_space_of(first, second)));
	EXPECT_EQ(result.err, c.err);
	EXPECT_EQ(difference(dir.snapshot(), {{"first.img", first}, {"second.img", second}}), "");
}

// The prefix names the suite table/walk, which keeps it apart from the plain TEST(walk, ...) tests
// below; those don't use the fixture.
INSTANTIATE_TEST_SUITE_P(table, walk, testing::ValuesIn(walk_cases), case_label());

// Output names may collide with the inputs or with files from an earlier
// run; both images are in memory before anything is written.
TEST(walk, ReplacesExistingFilesIncludingItsOwnInputs)
{
	const scratch_dir dir;
	// Number 00 is 0x10 to 0x20, and 01 runs from 0x20 to SLOT + 0x10, across both images. Number
	// 02 descends to 0, so no 02.bin is cut.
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
	// 00.bin is replaced before 01.bin is cut, so reading the first image again at that point
	// would give wrong bytes. The old 02.bin shows that leftovers beyond the walk's end aren't
	// removed.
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
	// The old file has 0x1000 bytes and the new one 4, so any bytes left over would show in the
	// comparison.
	dir.write("00.bin", pattern(0x1000, 9));

	const run_result result = dir.run({"first.img", "first.img"});

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(read_file(dir.path("00.bin")), first.substr(0x10, 4));
}

TEST(walk, SamePathTwiceFillsBothSlots)
{
	const scratch_dir dir;
	// The run takes the last 8 bytes of the first slot, which are padding, and then the second
	// slot's 0x3000 bytes: 0x3008 in all.
	const std::string first = first_image({SLOT - 8, SLOT + 0x3000, 0});
	dir.write("image", first);

	const run_result result = dir.run({"image", "image"});

	const std::string space = image_space_of(first, first);
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "00.bin\n");
	EXPECT_EQ(read_file(dir.path("00.bin")), space.substr(SLOT - 8, 0x3008));
	// Checks the expected space itself: the second slot must hold the whole image again, or the
	// comparison above would prove little.
	EXPECT_EQ(space.substr(SLOT, 0x3000), first);
}

// Lines that can't be written are told, as for korvane's listing.
TEST(map, LostListingIsReported)
{
	SKIP_ON_WINDOWS("standard output closed or full");
	// Each setup gets a directory of its own, so the file count at the end isn't affected by the
	// other round.
	for (const stream_setup setup : {stream_setup::closed, stream_setup::dev_full}) {
		const scratch_dir dir;
		dir.write("first.img", first_image({0x10, 0x20, 0}));
		dir.write("second.img", "");
		run_options options;
		options.out = setup;

		const run_result result = dir.run_map({"first.img", "second.img"}, options);

		// The table itself is good and would end with status 0; the lost output alone turns it
		// into a failure.
		EXPECT_EQ(result.status, 1);
		EXPECT_EQ(result.err, "can't write standard output\n");
		// Just the two inputs: the map leaves no file behind on this path either.
		EXPECT_EQ(dir.snapshot().size(), 2U);
	}
}

} // namespace
