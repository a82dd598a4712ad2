// korvane-repack through the real programs: files of other sizes go back,
// the files behind them move, the images grow where they must, and a cut
// after it gives back exactly the files put back; every refusal leaves the
// pair and its folder as they were.
#include "korvane_process.h"

#include <sys/stat.h>

#include <csignal>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t SLOT = 0x268000;
constexpr std::size_t TABLE = 0x2C00;
const std::vector<std::string> IMAGES{"first.img", "second.img"};

// A number's file name, as korvane writes it.
std::string name_of(std::size_t number)
{
	char name[sizeof "ff.bin"];
	std::snprintf(name, sizeof name, "%02x.bin", static_cast<unsigned>(number & 0xFF));
	return name;
}

// Bytes of which none is zero, so that an image's last byte in use is the
// last byte of a file.
std::string nonzero(std::size_t length, unsigned seed)
{
	std::string bytes = pattern(length, seed);
	for (char &byte : bytes)
		byte = byte == '\0' ? '\1' : byte;
	return bytes;
}

// The space of a pair: the table holds the entries, each file's bytes are
// never zero, and everything else is.
std::string space_with(const std::vector<std::int64_t> &entries)
{
	std::string space(2 * SLOT, '\0');
	for (std::size_t k = 0; k + 1 < entries.size(); k++)
		if (entries[k] < entries[k + 1] &&
		    entries[k + 1] <= static_cast<std::int64_t>(2 * SLOT))
			space.replace(entries[k], entries[k + 1] - entries[k],
				      nonzero(entries[k + 1] - entries[k], 10 + k));
	// A file across the table holds the table, and zeros after its entries.
	space.replace(TABLE, 1024, 1024, '\0');
	for (std::size_t k = 0; k < entries.size(); k++)
		for (int i = 0; i < 4; i++)
			space[TABLE + 4 * k + i] = static_cast<char>(
				static_cast<std::uint32_t>(entries[k]) >> (24 - 8 * i));
	return space;
}

struct repack_case {
	const char *label;
	std::vector<std::int64_t> entries;
	std::size_t lengths[2];                   // of the images
	std::map<std::size_t, std::size_t> edits; // number: new size
	std::string err;                          // empty: it goes through
	std::vector<std::int64_t> expected;       // the new entries
	std::size_t new_lengths[2];               // of the images after
	std::map<std::size_t, char> in_use = {};  // bytes in use past the files
	std::size_t tail = 0;                     // bytes past the first slot
};
PRINTS_ITS_LABEL(repack_case)

// The entries, then the rest of the table's 256 filled with this one.
std::vector<std::int64_t> then_all(std::vector<std::int64_t> entries, std::int64_t rest)
{
	entries.resize(256, rest);
	return entries;
}

// `count` entries `step` apart from `from`, those from number `moved` on
// one step further.
std::vector<std::int64_t> evenly(std::int64_t from, std::int64_t step, std::size_t count,
				 std::size_t moved)
{
	std::vector<std::int64_t> entries;
	for (std::size_t k = 0; k < count; k++)
		entries.push_back(from +
				  step * static_cast<std::int64_t>(k + (k >= moved ? 1 : 0)));
	return entries;
}

const std::string NO_ROOM_0x800 =
	"no room for the new sizes: the files need 2048 more bytes after the last one, and 256 "
	"bytes are free there; files start on 2048-byte boundaries, so the edits must shrink by at "
	"least 256 bytes\n";

const repack_case repack_cases[] = {
	{"GrowAMiddleFileOnSectors",
	 {0x3000, 0x3800, 0x4000, 0x4800},
	 {0x6000, 0x100},
	 {{1, 0x900}},
	 "",
	 {0x3000, 0x3800, 0x4800, 0x5000},
	 {0x6000, 0x100}},
	{"ShrinkAMiddleFileBySectors",
	 {0x3000, 0x3800, 0x5000, 0x5800},
	 {0x6000, 0x100},
	 {{1, 0x10}},
	 "",
	 {0x3000, 0x3800, 0x4000, 0x4800},
	 {0x6000, 0x100}},
	{"GrowTheLastFile",
	 {0x3000, 0x3800, 0x4000, 0x4800},
	 {0x6000, 0x100},
	 {{2, 0x801}},
	 "",
	 {0x3000, 0x3800, 0x4000, 0x4801},
	 {0x6000, 0x100}},
	{"SectorsOf0x200",
	 {0x3200, 0x3400, 0x3600},
	 {0x4000, 0x100},
	 {{0, 0x201}},
	 "",
	 {0x3200, 0x3600, 0x3800},
	 {0x4000, 0x100}},
	{"UnalignedFiles",
	 {0x3001, 0x3011, 0x3021},
	 {0x4000, 0x100},
	 {{0, 0x20}},
	 "",
	 {0x3001, 0x3021, 0x3031},
	 {0x4000, 0x100}},
	{"ZeroBytesEmptyTheNumber",
	 {0x3000, 0x3800, 0x4000, 0x4800},
	 {0x6000, 0x100},
	 {{1, 0}},
	 "",
	 {0x3000, 0x3800, 0x3800, 0x4000},
	 {0x6000, 0x100}},
	// The last file moves into the second image, which grows to hold it.
	{"AMoveAcrossTheSlots",
	 {0x3000, 0x3800, SLOT - 0x800, SLOT},
	 {SLOT, 0x100},
	 {{0, 0x1000}},
	 "",
	 {0x3000, 0x4000, SLOT, SLOT + 0x800},
	 {SLOT, 0x800}},
	{"AResizedFileCrossesTheSlots",
	 {0x3000, SLOT - 0x800, SLOT - 0x400},
	 {SLOT, 0},
	 {{1, 0x1000}},
	 "",
	 {0x3000, SLOT - 0x800, SLOT + 0x800},
	 {SLOT, 0x800}},
	{"AShortFirstImageGrows",
	 {0x3000, 0x3800, 0x4000},
	 {0x4000, 0x100},
	 {{1, 0x900}},
	 "",
	 {0x3000, 0x3800, 0x4100},
	 {0x4100, 0x100}},
	{"AShortSecondImageGrows",
	 {0x3000, SLOT + 0x10, SLOT + 0x20},
	 {SLOT, 0x20},
	 {{1, 0x30}},
	 "",
	 {0x3000, SLOT + 0x10, SLOT + 0x40},
	 {SLOT, 0x40}},
	// The tail past the first slot comes along, untouched.
	{"AnImageLongerThanItsSlotKeepsItsTail",
	 {0x3000, 0x3800, 0x4000},
	 {SLOT, 0x100},
	 {{1, 0x900}},
	 "",
	 {0x3000, 0x3800, 0x4100},
	 {SLOT, 0x100},
	 {},
	 0x2000},
	{"NoRoomForAByteInUse",
	 {0x3000, 0x3800, 0x4000},
	 {0x6000, 0x100},
	 {{0, 0x900}},
	 NO_ROOM_0x800,
	 {},
	 {},
	 {{0x4100, 'x'}}},
	{"NoRoomPastTheSpace",
	 {0x3000, 0x3800, 0x4000},
	 {0x6000, 0x100},
	 {{1, 2 * SLOT - 0x3800 + 1}},
	 "no room for the new sizes: the files need 5029889 more bytes after the last one, and "
	 "5029888 bytes are free there; files start on 2048-byte boundaries, so the edits must "
	 "shrink by at least 1 byte\n",
	 {},
	 {}},
	// One byte past a boundary costs a whole sector, and one byte less gives it back.
	{"NoRoomForAByteMoreOnSectors",
	 {0x3000, 0x3800, 0x4000},
	 {0x6000, 0x100},
	 {{0, 0x801}},
	 "no room for the new sizes: the files need 2048 more bytes after the last one, and 0 "
	 "bytes "
	 "are free there; files start on 2048-byte boundaries, so the edits must shrink by at "
	 "least 1 "
	 "byte\n",
	 {},
	 {},
	 {{0x4000, 'x'}}},
	{"TableAmongTheFiles",
	 {0x2000, 0x4000, 0x5000},
	 {0x6000, 0x100},
	 {{1, 0x10}},
	 "the offset table lies among the files: the new sizes would move it or change it inside "
	 "a file; sizes that keep each place as it is: 01.bin 4096 bytes\n",
	 {},
	 {}},
	// A place rounded up to sectors keeps its length for any size past the
	// boundary before its end.
	{"TableAmongTheFilesNamesTheSizesThatFit",
	 {0x2000, 0x2800, 0x4000, 0x4800},
	 {0x6000, 0x100},
	 {{0, 0x900}},
	 "the offset table lies among the files: the new sizes would move it or change it inside "
	 "a file; sizes that keep each place as it is: 00.bin 1 to 2048 bytes\n",
	 {},
	 {}},
	// An empty number given a file is resized from 0 bytes: its place is
	// rounded up, and the files behind it move.
	{"AnEmptyNumberTakesAFile",
	 {0x3000, 0x3800, 0x3800, 0x4000, 0x4800},
	 {0x6000, 0x100},
	 {{1, 0x100}},
	 "",
	 {0x3000, 0x3800, 0x4000, 0x4800, 0x5000},
	 {0x6000, 0x100}},
	// Given after the last file, it is the last and takes its exact length;
	// the old last one's place is rounded up, so that it starts on a sector.
	{"AnEmptyNumberAfterTheLastFileTakesAFile",
	 {0x3000, 0x3801, 0x3801, 0x100},
	 {0x6000, 0x100},
	 {{1, 0x10}},
	 "",
	 {0x3000, 0x4000, 0x4010, 0x100},
	 {0x6000, 0x100}},
	// A file for a number past the walk's end is no file of the table.
	{"ANumberPastTheWalksEndIsIgnored",
	 {0x3000, 0x3800, 0x100},
	 {0x6000, 0x100},
	 {{2, 0x10}},
	 "",
	 {0x3000, 0x3800, 0x100},
	 {0x6000, 0x100}},
	// Numbers past 0f, told apart by their names in base 16.
	{"TwentyEightFilesWithTwoResized",
	 evenly(0x3000, 0x100, 29, 29),
	 {0x6000, 0x100},
	 {{0x0f, 0x180}, {0x1a, 0x80}},
	 "",
	 evenly(0x3000, 0x100, 29, 0x10),
	 {0x6000, 0x100}},
	// A true figure however large the file.
	{"NoRoomForAHundredMillionBytes",
	 {0x3000, 0x3800, 0x4000},
	 {0x6000, 0x100},
	 {{1, 100000000}},
	 "no room for the new sizes: the files need 99997952 more bytes after the last one, and "
	 "5029888 bytes are free there; files start on 2048-byte boundaries, so the edits must "
	 "shrink by at least 94968064 bytes\n",
	 {},
	 {}},
	// Number 01's place holds the table, whose entries past the walk's end
	// are not zero: a shrink that keeps the place would pad them to zeros.
	{"ShrinkWhosePaddingWouldCoverTheTable",
	 then_all({0x2000, 0x2800, 0x3000, 0x3800, 0x100}, -1),
	 {0x6000, 0x100},
	 {{1, 0x300}},
	 "01.bin would change the offset table\n",
	 {},
	 {}},
	// The walk ends at 0x3900, below 0x4000; a last end of 0x3900 lets it on.
	{"ShrinkLetsTheWalkRunOn",
	 {0x3000, 0x3800, 0x4000, 0x3900},
	 {0x6000, 0x100},
	 {{1, 0x100}},
	 "the new sizes would let the walk run on past number 02, where it ends now\n",
	 {},
	 {}},
};

// Each case's pair, laid into a fresh directory, cut into "cut", and the
// edits made there.
class repack : public testing::TestWithParam<repack_case> {
protected:
	const repack_case &c = GetParam();
	const scratch_dir dir;
	std::string space;
	std::string first;
	std::string second;
	std::map<std::size_t, std::string> edited;

	void SetUp() override
	{
		space = space_with(c.entries);
		for (const auto &[at, byte] : c.in_use)
			space[at] = byte;
		first = space.substr(0, c.lengths[0]) + nonzero(c.tail, 99);
		second = space.substr(SLOT, c.lengths[1]);
		dir.write("first.img", first);
		dir.write("second.img", second);
		ASSERT_EQ(mkdir(dir.path("cut").c_str(), 0755), 0);
		const run_options in_cut = in_directory("cut");
		ASSERT_EQ(dir.run({"../first.img", "../second.img"}, in_cut).status, 0);
		for (const auto &[number, size] : c.edits) {
			edited[number] = nonzero(size, 50 + number);
			dir.write("cut/" + name_of(number), edited[number]);
		}
	}
};

TEST_P(repack, PutsBackFilesOfAnySizeAndACutGivesThemBack)
{
	const std::string before_first = identity(dir.path("first.img"));
	const std::string before_second = identity(dir.path("second.img"));
	const auto before = dir.snapshot();
	const run_options in_cut = in_directory("cut");

	const run_result run = dir.run_repack({"../first.img", "../second.img"}, in_cut);

	EXPECT_EQ(run.err, c.err);
	if (!c.err.empty()) {
		EXPECT_EQ(run.status, 1);
		EXPECT_EQ(run.out, "") << "a refused run listed names";
		EXPECT_EQ(difference(dir.snapshot(), before), "");
		EXPECT_EQ(identity(dir.path("first.img")), before_first);
		EXPECT_EQ(identity(dir.path("second.img")), before_second);
		return;
	}
	ASSERT_EQ(run.status, 0);
	// An image whose bytes stay is not replaced.
	if (read_file(dir.path("first.img")) == first) {
		EXPECT_EQ(identity(dir.path("first.img")), before_first);
	}
	if (read_file(dir.path("second.img")) == second) {
		EXPECT_EQ(identity(dir.path("second.img")), before_second);
	}
	// Every file cut or given to an empty number is listed, in table order.
	std::string listed;
	for (std::size_t k = 0; k + 1 < c.entries.size(); k++) {
		const bool held = c.entries[k] < c.entries[k + 1];
		const bool holds = k + 1 < c.expected.size() && c.expected[k] < c.expected[k + 1];
		if (held || holds)
			listed += name_of(k) + "\n";
	}
	EXPECT_EQ(run.out, listed);
	EXPECT_EQ(read_file(dir.path("first.img")).size(), c.new_lengths[0] + c.tail);
	EXPECT_EQ(read_file(dir.path("second.img")).size(), c.new_lengths[1]);
	if (c.tail > 0) {
		EXPECT_EQ(read_file(dir.path("first.img")).substr(SLOT), first.substr(SLOT));
	}

	// A new cut gives each file as put back, then its place's zero padding.
	ASSERT_EQ(mkdir(dir.path("again").c_str(), 0755), 0);
	const run_options in_again = in_directory("again");
	ASSERT_EQ(dir.run({"../first.img", "../second.img"}, in_again).status, 0);
	std::map<std::string, std::string> expected;
	for (std::size_t k = 0; k + 1 < c.expected.size(); k++) {
		// The entry that ends the walk holds no file.
		if (c.expected[k + 1] < c.expected[k])
			continue;
		const std::size_t place = c.expected[k + 1] - c.expected[k];
		if (place == 0)
			continue;
		std::string file =
			edited.count(k) != 0
				? edited[k]
				: space.substr(c.entries[k], c.entries[k + 1] - c.entries[k]);
		file.resize(place, '\0');
		expected[name_of(k)] = file;
	}
	std::map<std::string, std::string> again;
	for (const auto &entry : std::filesystem::directory_iterator(dir.path("again")))
		again[entry.path().filename().string()] = read_file(entry.path().string());
	EXPECT_EQ(difference(again, expected), "");
}

INSTANTIATE_TEST_SUITE_P(table, repack, testing::ValuesIn(repack_cases), case_label());

// With every size kept, korvane-repack leaves what korvane-insert leaves,
// and says what it says: an edit in a short image's padding is refused.
TEST(repack_as_insert, EqualSizesGiveKorvaneInsertsResult)
{
	const std::string space = space_with({0x3000, 0x3800, 0x4000, 0x4800});
	for (const bool into_padding : {false, true}) {
		std::map<std::string, std::string> left[2];
		run_result runs[2];
		for (int program = 0; program < 2; program++) {
			const scratch_dir dir;
			dir.write("first.img", space.substr(0, into_padding ? 0x3C00 : 0x6000));
			dir.write("second.img", space.substr(SLOT, 0x100));
			ASSERT_EQ(mkdir(dir.path("cut").c_str(), 0755), 0);
			const run_options in_cut = in_directory("cut");
			ASSERT_EQ(dir.run({"../first.img", "../second.img"}, in_cut).status, 0);
			dir.write("cut/01.bin", nonzero(0x800, 7));
			const std::vector<std::string> pair{"../first.img", "../second.img"};
			runs[program] = program == 0 ? dir.run_insert(pair, in_cut)
						     : dir.run_repack(pair, in_cut);
			left[program] = dir.snapshot();
		}
		EXPECT_EQ(runs[1].status, runs[0].status) << into_padding;
		EXPECT_EQ(runs[1].out, runs[0].out) << into_padding;
		EXPECT_EQ(runs[1].err, runs[0].err) << into_padding;
		EXPECT_EQ(difference(left[1], left[0]), "") << into_padding;
		EXPECT_EQ(runs[0].status, into_padding ? 1 : 0);
	}
}

// A file that loses only the zeros at its end keeps its place, rounded up
// to the sector, and the place's padding gives them back: the images hold
// the same bytes, and neither is replaced.
TEST(repack_unchanged, AFileShornOfItsEndingZerosReplacesNothing)
{
	const scratch_dir dir;
	std::string space = space_with({0x3000, 0x3800, 0x4000});
	space.replace(0x3700, 0x100, 0x100, '\0');
	dir.write("first.img", space.substr(0, 0x6000));
	dir.write("second.img", space.substr(SLOT, 0x100));
	dir.write("00.bin", space.substr(0x3000, 0x700));
	const std::string before_first = identity(dir.path("first.img"));
	const std::string before_second = identity(dir.path("second.img"));

	const run_result run = dir.run_repack(IMAGES);

	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "00.bin\n");
	EXPECT_EQ(identity(dir.path("first.img")), before_first);
	EXPECT_EQ(identity(dir.path("second.img")), before_second);
	EXPECT_TRUE(read_file(dir.path("first.img")) == space.substr(0, 0x6000));
}

// A file given through a pipe is read as it comes, and goes back as a
// regular file does.
TEST(repack_stream, FileFromAPipeGoesBack)
{
	SKIP_ON_WINDOWS("FIFOs");
	const scratch_dir dir;
	const std::string space = space_with({0x3000, 0x3800, 0x4000});
	dir.write("first.img", space.substr(0, 0x6000));
	dir.write("second.img", space.substr(SLOT, 0x100));
	const std::string bytes = nonzero(0x900, 3);
	ASSERT_EQ(mkfifo(dir.path("00.bin").c_str(), 0644), 0);
	const pid_t feeder = feed_fifo(dir.path("00.bin"), bytes);

	const run_result run = dir.run_repack(IMAGES);
	waitpid(feeder, nullptr, 0);

	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "00.bin\n");
	EXPECT_EQ(read_file(dir.path("first.img")).substr(0x3000, 0x900), bytes);
}

// A file from a pipe is no regular file of its place's length, so
// korvane-repack takes it its own way even when every length is kept: it
// goes back as korvane-insert would put it, and a byte of it in a short
// image's padding is refused, naming the file.
TEST(repack_stream, PipeWithItsLengthKeptGoesBackOrIsRefusedInThePadding)
{
	SKIP_ON_WINDOWS("FIFOs");
	const std::string space = space_with({0x3000, 0x3800, 0x4000, 0x4800});
	const struct {
		std::size_t first_length; // the first image ends in 02's place when short
		std::string err;
	} cases[] = {{0x6000, ""}, {0x4400, "02.bin reaches past the end of first.img\n"}};
	for (const auto &c : cases) {
		const scratch_dir dir;
		const std::string first = space.substr(0, c.first_length);
		dir.write("first.img", first);
		dir.write("second.img", space.substr(SLOT, 0x100));
		const std::string bytes = nonzero(0x800, 4);
		ASSERT_EQ(mkfifo(dir.path("02.bin").c_str(), 0644), 0);
		const pid_t feeder = feed_fifo(dir.path("02.bin"), bytes);

		const run_result run = dir.run_repack(IMAGES);
		waitpid(feeder, nullptr, 0);

		EXPECT_EQ(run.err, c.err);
		EXPECT_EQ(run.status, c.err.empty() ? 0 : 1);
		EXPECT_EQ(run.out, c.err.empty() ? "02.bin\n" : "");
		const std::string left = read_file(dir.path("first.img"));
		if (c.err.empty()) {
			EXPECT_EQ(left.substr(0x4000, 0x800), bytes);
			EXPECT_EQ(left.size(), first.size());
		} else {
			EXPECT_TRUE(left == first) << "a refused run changed first.img";
		}
	}
}

} // namespace

namespace {

// A pair where the resized file crosses into the second image, so that
// both images change and the renames are one step with its record.
struct crossing_growth {
	std::string first;
	std::string second;
	std::string file; // 01.bin, grown
	std::string new_first;
	std::string new_second;

	crossing_growth()
	{
		const std::string space = space_with({0x3000, SLOT - 0x800, SLOT + 0x10});
		first = space.substr(0, SLOT);
		second = space.substr(SLOT, 0x100);
		file = nonzero(0x900, 77);
		std::string grown = space;
		grown.replace(SLOT - 0x800, 0x900, file);
		for (int i = 0; i < 4; i++)
			grown[TABLE + 8 + i] = static_cast<char>(
				static_cast<std::uint32_t>(SLOT + 0x100) >> (24 - 8 * i));
		new_first = grown.substr(0, SLOT);
		new_second = grown.substr(SLOT, 0x100);
	}

	void lay_out(const scratch_dir &dir) const
	{
		dir.write("first.img", first);
		dir.write("second.img", second);
		dir.write("01.bin", file);
	}

	std::string state(const scratch_dir &dir) const
	{
		return version_of(
			dir,
			{{"first.img", "second.img"}, {first, second}, {new_first, new_second}});
	}
};

const crossing_growth growth;

TEST(repack_crossing, BothImagesChangeAsOneStep)
{
	const scratch_dir dir;
	growth.lay_out(dir);

	const run_result run = dir.run_repack(IMAGES);

	EXPECT_EQ(run.status, 0) << run.err;
	EXPECT_EQ(run.out, "01.bin\n");
	EXPECT_EQ(growth.state(dir), "new");
}

// One case of the test below: a run killed at the call, then korvane, a
// run with nothing to put back and a run with the edit. The killed run's
// status.
int kill_repack_then_run_again(const std::string &name, int ordinal, int *mixed)
{
	const std::string when = "killed at " + name + " #" + std::to_string(ordinal);
	const scratch_dir dir;
	growth.lay_out(dir);
	for (const char *sub : {"empty", "cut"})
		EXPECT_EQ(mkdir(dir.path(sub).c_str(), 0755), 0);
	run_options killed;
	killed.prefix = tampering(name + ":signal=KILL:when=" + std::to_string(ordinal));
	const run_options in_empty = in_directory("empty");
	const run_options in_cut = in_directory("cut");
	const std::vector<std::string> from_below{"../first.img", "../second.img"};

	const run_result crash = dir.run_repack(IMAGES, killed);
	const std::string after_crash = growth.state(dir);
	const run_result cut = dir.run(from_below, in_cut);
	const run_result finish = dir.run_repack(from_below, in_empty);
	const std::string after_finish = growth.state(dir);
	std::filesystem::remove_all(dir.path("cut"));
	EXPECT_EQ(rmdir(dir.path("empty").c_str()), 0);
	const auto beside = dir.snapshot();
	const run_result rerun = dir.run_repack(IMAGES);

	*mixed += after_crash == "mixed" ? 1 : 0;
	if (after_crash == "mixed") {
		EXPECT_EQ(cut.status, 1) << when << ": a mixed pair was cut";
	}
	EXPECT_EQ(finish.status, 0) << when << ": " << finish.err;
	EXPECT_NE(after_finish, "mixed") << when;
	EXPECT_EQ(beside.size(), 3U) << when << ": something was left beside the pair";
	EXPECT_EQ(rerun.status, 0) << when << ": " << rerun.err;
	EXPECT_EQ(growth.state(dir), "new") << when;
	return crash.status;
}

// A run that died between its renames is finished by whichever of the two
// programs finds it: korvane-insert finishes a repack, korvane-repack an
// insertion, with nothing of their own put back.
TEST(repack_recovery, EitherProgramFinishesTheOthersRun)
{
	SKIP_WITHOUT_STRACE();
	for (const bool repack_died : {true, false}) {
		const scratch_dir dir;
		growth.lay_out(dir);
		const std::string label =
			repack_died ? "korvane-repack died" : "korvane-insert died";
		if (!repack_died) {
			// An edit of 01.bin's own length, at both ends: both images change.
			std::string edit =
				growth.first.substr(SLOT - 0x800) + growth.second.substr(0, 0x10);
			edit.front() = static_cast<char>(edit.front() ^ 1);
			edit.back() = static_cast<char>(edit.back() ^ 1);
			dir.write("01.bin", edit);
		}
		ASSERT_EQ(mkdir(dir.path("empty").c_str(), 0755), 0);
		run_options killed;
		killed.prefix = tampering("rename:signal=KILL:when=2");
		const run_result crash = repack_died ? dir.run_repack(IMAGES, killed)
						     : dir.run_insert(IMAGES, killed);
		ASSERT_EQ(crash.status, 128 + SIGKILL) << label;
		const std::string first_after = read_file(dir.path("first.img"));
		ASSERT_NE(first_after, growth.first) << label << ": the first rename was not done";
		const std::string copy = read_file(dir.path("second.img.korvane-insert"));

		const std::vector<std::string> from_below{"../first.img", "../second.img"};
		// A cut names the program that left the records.
		const run_result cut = dir.run(from_below, in_directory("empty"));
		EXPECT_EQ(cut.status, 1) << label;
		EXPECT_EQ(cut.err,
			  std::string("an insertion into ../first.img did not finish: run ") +
				  (repack_died ? "korvane-repack" : "korvane-insert") +
				  " on the pair\n")
			<< label;
		const run_result finish =
			repack_died ? dir.run_insert(from_below, in_directory("empty"))
				    : dir.run_repack(from_below, in_directory("empty"));

		EXPECT_EQ(finish.status, 0) << label << ": " << finish.err;
		EXPECT_EQ(finish.out, "") << label;
		EXPECT_EQ(read_file(dir.path("first.img")), first_after) << label;
		EXPECT_EQ(read_file(dir.path("second.img")), copy) << label;
		EXPECT_EQ(dir.snapshot().size(), 4U)
			<< label << ": something was left beside the pair";
	}
}

// After a killed korvane-repack, a finishing run from the folder of the cut
// before it, whose 01.bin has its old size, puts nothing back and names the
// program that takes a file of another size; one with the old bytes at the
// new size names korvane-insert.
TEST(repack_recovery, FinishingRunNamesTheProgramForTheFilesItFinds)
{
	SKIP_WITHOUT_STRACE();
	const std::string old_file =
		growth.first.substr(SLOT - 0x800) + growth.second.substr(0, 0x10);
	const struct {
		const char *label;
		std::string file; // 01.bin in the folder of the finishing run
		const char *names;
	} cases[] = {{"OldSize", old_file, "korvane-repack"},
		     {"NewSizeOtherBytes", std::string(growth.file.size(), 'x'), "korvane-insert"}};
	for (const auto &c : cases) {
		const scratch_dir dir;
		growth.lay_out(dir);
		ASSERT_EQ(mkdir(dir.path("earlier").c_str(), 0755), 0);
		dir.write("earlier/01.bin", c.file);
		run_options killed;
		killed.prefix = tampering("rename:signal=KILL:when=2");
		ASSERT_EQ(dir.run_repack(IMAGES, killed).status, 128 + SIGKILL) << c.label;

		const run_result finish =
			dir.run_insert({"../first.img", "../second.img"}, in_directory("earlier"));

		EXPECT_EQ(finish.status, 1) << c.label;
		EXPECT_EQ(finish.err,
			  std::string("the insertion that an earlier run left is finished; "
				      "01.bin here differs from what it put in, and "
				      "nothing here was put back: run ") +
				  c.names + " again only if these files are newer edits\n")
			<< c.label;
		EXPECT_EQ(growth.state(dir), "new") << c.label;
	}
}

// After a kill at any call of korvane-repack, korvane never cuts a mixed
// pair, a run with nothing to put back leaves it whole and nothing beside
// it, and a run with the edit finishes the job.
TEST(repack_crash, KillAtEveryCallLeavesThePairWhole)
{
	SKIP_WITHOUT_STRACE();
	std::map<std::string, int> first;
	{
		const scratch_dir dir;
		growth.lay_out(dir);
		const std::string trace = dir.path("../trace");
		run_options traced;
		traced.prefix = {"strace", "-qq", "-o", trace};
		ASSERT_EQ(dir.run_repack(IMAGES, traced).status, 0);
		first = first_calls_from(trace, "\"01.bin\"");
	}
	int mixed = 0;
	const std::size_t killed =
		kill_at_every_call(first, [&mixed](const std::string &name, int ordinal) {
			return kill_repack_then_run_again(name, ordinal, &mixed);
		});
	std::printf("killed at each of %zu system calls; %d left the pair mixed\n", killed, mixed);
	EXPECT_GT(killed, 20U);
	EXPECT_GT(mixed, 0) << "no kill fell between the renames";
}

} // namespace
