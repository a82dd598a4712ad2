// The new layout of a table whose files change size, as a table of
// layouts: the entries planned or the refusal, and then the space after the
// move, byte for byte.
#include "case_label.h"
#include "core/repack_plan.h"

#include <cstdint>
#include <map>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::int64_t SLOT = IMAGE_SLOT_SIZE;

// A space whose table holds the entries, then zeros; each file's bytes are
// never zero, and so is nothing else but the table.
std::vector<unsigned char> space_with(const std::vector<std::int64_t> &entries)
{
	std::vector<unsigned char> space(IMAGE_SPACE_SIZE, 0);
	for (std::size_t k = 0; k < entries.size(); k++)
		for (int i = 0; i < 4; i++)
			space[OFFSET_TABLE_POS + 4 * k + i] = static_cast<unsigned char>(
				static_cast<std::uint32_t>(entries[k]) >> (24 - 8 * i));
	for (std::size_t k = 0; k + 1 < entries.size(); k++)
		for (std::int64_t at = entries[k]; at < entries[k + 1] && at >= 0 && at < 2 * SLOT;
		     at++)
			if (at < static_cast<std::int64_t>(OFFSET_TABLE_POS) ||
			    at >= static_cast<std::int64_t>(OFFSET_TABLE_END))
				space[at] = static_cast<unsigned char>(1 + (at * 7 + k) % 251);
	return space;
}

struct layout_case {
	const char *label;
	std::vector<std::int64_t> entries;
	std::map<std::size_t, std::uint64_t> sizes; // the numbers given a file
	repack_refusal refusal;
	std::vector<std::int64_t> expected; // the new entries, as many as given
	std::int64_t in_use = -1;           // a byte in use after the files
};
PRINTS_ITS_LABEL(layout_case)

const layout_case layout_cases[] = {
	{"GrowAMiddleFileOnSectors",
	 {0x3000, 0x3800, 0x4000, 0x4800},
	 {{1, 0x900}},
	 REPACK_FITS,
	 {0x3000, 0x3800, 0x4800, 0x5000}},
	{"ShrinkAMiddleFileWithinItsSector",
	 {0x3000, 0x3800, 0x4000, 0x4800},
	 {{1, 0x10}},
	 REPACK_FITS,
	 {0x3000, 0x3800, 0x4000, 0x4800}},
	{"ShrinkAMiddleFileBySectors",
	 {0x3000, 0x3800, 0x5000, 0x5800},
	 {{1, 0x10}},
	 REPACK_FITS,
	 {0x3000, 0x3800, 0x4000, 0x4800}},
	{"GrowTheLastFileByAByte",
	 {0x3000, 0x3800, 0x4000, 0x4800},
	 {{2, 0x801}},
	 REPACK_FITS,
	 {0x3000, 0x3800, 0x4000, 0x4801}},
	{"SectorsOf0x200",
	 {0x3200, 0x3400, 0x3600},
	 {{0, 0x201}},
	 REPACK_FITS,
	 {0x3200, 0x3600, 0x3800}},
	{"UnalignedFiles",
	 {0x3001, 0x3011, 0x3021},
	 {{0, 0x20}},
	 REPACK_FITS,
	 {0x3001, 0x3021, 0x3031}},
	{"ZeroBytesMakeTheNumberEmpty",
	 {0x3000, 0x3800, 0x4000, 0x4800},
	 {{1, 0}},
	 REPACK_FITS,
	 {0x3000, 0x3800, 0x3800, 0x4000}},
	{"EqualSizesChangeNothing",
	 {0x3000, 0x3800, 0x4000},
	 {{0, 0x800}, {1, 0x800}},
	 REPACK_FITS,
	 {0x3000, 0x3800, 0x4000}},
	{"AnEmptyNumberGivenNoByteStaysEmpty",
	 {0x3000, 0x3000, 0x3800, 0x4000},
	 {{0, 0}, {1, 0x900}},
	 REPACK_FITS,
	 {0x3000, 0x3000, 0x4000, 0x4800}},
	// A file for an empty number is one resized from 0 bytes.
	{"AnEmptyNumberGivenBytesTakesAPlace",
	 {0x3000, 0x3000, 0x3800, 0x4000},
	 {{0, 0x10}, {1, 0x900}},
	 REPACK_FITS,
	 {0x3000, 0x3800, 0x4800, 0x5000}},
	{"AFileMovesAcrossTheSlots",
	 {0x3000, 0x3800, SLOT - 0x800, SLOT},
	 {{0, 0x1000}},
	 REPACK_FITS,
	 {0x3000, 0x4000, SLOT, SLOT + 0x800}},
	{"AResizedFileCrossesTheSlots",
	 {0x3000, SLOT - 0x800, SLOT - 0x400},
	 {{1, 0x1000}},
	 REPACK_FITS,
	 {0x3000, SLOT - 0x800, SLOT + 0x800}},
	{"NoRoomForAByteInUse", {0x3000, 0x3800, 0x4000}, {{0, 0x900}}, REPACK_NO_ROOM, {}, 0x4100},
	{"NoRoomPastTheSpace", {0x3000, 0x3800, 0x4000}, {{1, 2 * SLOT}}, REPACK_NO_ROOM, {}},
	{"TableAmongTheFiles", {0x2000, 0x4000, 0x5000}, {{1, 0x10}}, REPACK_TABLE_IN_THE_WAY, {}},
	// The walk stopped at 0x3900 < 0x4000; a last end of 0x3900 lets it on.
	{"ShrinkLetsTheWalkRunOn",
	 {0x3000, 0x3800, 0x4000, 0x3900},
	 {{1, 0x100}},
	 REPACK_WALK_RUNS_ON,
	 {}},
	{"BadOffsets", {0x3000, 2 * SLOT + 1}, {{0, 0x10}}, REPACK_BAD_OFFSETS, {}},
};

class layout : public testing::TestWithParam<layout_case> {};

TEST_P(layout, PlannedAsTheTableAndTheSizesSay)
{
	const layout_case &c = GetParam();
	std::vector<unsigned char> space = space_with(c.entries);
	if (c.in_use >= 0)
		space[c.in_use] = 0xAA;
	std::uint64_t sizes[OFFSET_TABLE_ENTRIES];
	for (std::uint64_t &size : sizes)
		size = KEEP_LENGTH;
	for (const auto &[number, size] : c.sizes)
		sizes[number] = size;

	const repack_plan plan = plan_repack(space.data(), sizes);

	ASSERT_EQ(plan.refusal, c.refusal);
	if (c.refusal != REPACK_FITS)
		return;
	for (std::size_t k = 0; k < c.expected.size(); k++)
		EXPECT_EQ(plan.entry[k], c.expected[k]) << "entry " << k;
	for (std::size_t k = c.expected.size(); k < OFFSET_TABLE_ENTRIES; k++)
		EXPECT_EQ(plan.entry[k], plan.old_entry[k]) << "entry " << k;

	// After the move every file that keeps its length holds its old bytes
	// in its new place, every byte of a place past its file is zero, and
	// so is every byte from the new last end on that was a file's.
	const std::vector<unsigned char> before = space;
	apply_repack(space.data(), plan);
	for (std::size_t k = 0; k < plan.walk_end; k++) {
		const std::int64_t place = plan.entry[k + 1] - plan.entry[k];
		const bool kept =
			plan.length[k] ==
			static_cast<std::uint64_t>(plan.old_entry[k + 1] - plan.old_entry[k]);
		for (std::int64_t i = 0; i < place; i++) {
			const unsigned char expected =
				kept && i < static_cast<std::int64_t>(plan.length[k])
					? before[plan.old_entry[k] + i]
					: 0;
			ASSERT_EQ(space[plan.entry[k] + i], expected)
				<< "number " << k << ", byte " << i;
		}
	}
	for (std::int64_t at = plan.new_end; at < 2 * SLOT; at++)
		ASSERT_EQ(space[at], at < plan.old_end ? 0 : before[at]) << "byte " << at;
	for (std::int64_t at = 0; at < plan.entry[0]; at++) {
		if (at < static_cast<std::int64_t>(OFFSET_TABLE_POS) ||
		    at >= static_cast<std::int64_t>(OFFSET_TABLE_END)) {
			ASSERT_EQ(space[at], before[at]) << "byte " << at;
		}
	}
	for (std::size_t k = 0; k < OFFSET_TABLE_ENTRIES; k++)
		EXPECT_EQ(get_be32(space.data() + OFFSET_TABLE_POS + 4 * k),
			  static_cast<std::int32_t>(plan.entry[k]))
			<< "entry " << k;
}

INSTANTIATE_TEST_SUITE_P(table, layout, testing::ValuesIn(layout_cases), case_label());

// No room: the bytes the files need past their old end, and the zero bytes
// there up to the first in use.
TEST(layout_room, RefusalSaysTheBytesNeededAndFree)
{
	std::vector<unsigned char> space = space_with({0x3000, 0x3800, 0x4000});
	space[0x4100] = 1;
	std::uint64_t sizes[OFFSET_TABLE_ENTRIES];
	for (std::uint64_t &size : sizes)
		size = KEEP_LENGTH;
	sizes[0] = 0x900;

	const repack_plan plan = plan_repack(space.data(), sizes);

	EXPECT_EQ(plan.refusal, REPACK_NO_ROOM);
	EXPECT_EQ(plan.needed, 0x800U);
	EXPECT_EQ(plan.free, 0x100U);
}

// A shrink and a growth in one run: files move down and up, and none lands
// on bytes that have yet to move.
TEST(layout_move, FilesMovingBothWaysKeepTheirBytes)
{
	std::vector<unsigned char> space = space_with({0x3000, 0x3800, 0x4000, 0x4800, 0x5000});
	std::uint64_t sizes[OFFSET_TABLE_ENTRIES];
	for (std::uint64_t &size : sizes)
		size = KEEP_LENGTH;
	sizes[0] = 0;
	sizes[2] = 0x1800;
	const std::vector<unsigned char> before = space;

	const repack_plan plan = plan_repack(space.data(), sizes);
	ASSERT_EQ(plan.refusal, REPACK_FITS);
	apply_repack(space.data(), plan);

	EXPECT_EQ(plan.entry[1], 0x3000);
	EXPECT_EQ(plan.entry[2], 0x3800);
	EXPECT_EQ(plan.entry[3], 0x5000);
	EXPECT_EQ(plan.entry[4], 0x5800);
	EXPECT_TRUE(std::equal(space.begin() + 0x3000, space.begin() + 0x3800,
			       before.begin() + 0x3800));
	EXPECT_TRUE(std::equal(space.begin() + 0x5000, space.begin() + 0x5800,
			       before.begin() + 0x4800));
	EXPECT_EQ(room_after(space.data(), 0x3800), 0x1800U);
}

// The room that growth has: the zero bytes after the last file's end, up to
// the first byte in use.
TEST(layout_room, ZerosUpToTheFirstByteInUse)
{
	std::vector<unsigned char> space(IMAGE_SPACE_SIZE, 0);
	EXPECT_EQ(room_after(space.data(), 0x3000), IMAGE_SPACE_SIZE - 0x3000);
	space[0x3010] = 1;
	EXPECT_EQ(room_after(space.data(), 0x3000), 0x10U);
	EXPECT_EQ(room_after(space.data(), 0x3010), 0U);
	EXPECT_EQ(room_after(space.data(), IMAGE_SPACE_SIZE), 0U);
}

} // namespace
