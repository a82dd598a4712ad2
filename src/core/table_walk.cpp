/*
 * Neighbouring entries of the big-endian table delimit one file, each end being the next start, so
 * 256 entries give 255 numbers, 00 to fe.
 */
#include "core/table_walk.h"
#include "core/message.h"

#include <cstdio>
#include <cstdlib>

std::size_t number_of_file(const char *name)
{
	// Parsing stops at the dot.
	return static_cast<std::size_t>(std::strtoul(name, nullptr, 16));
}

walk_ending walk_offset_table(file_action action, void *context)
{
	walk_ending ending = {true, false, OFFSET_TABLE_ENTRIES - 2, 0, 0};
	const unsigned char *table = image_space() + OFFSET_TABLE_POS;
	constexpr auto space_end = static_cast<std::int64_t>(IMAGE_SPACE_SIZE);

	for (std::size_t k = 0; k + 1 < OFFSET_TABLE_ENTRIES; k++) {
		// Read afresh each time: an action may write into the space.
		const std::int32_t start = get_be32(table + 4 * k);
		const std::int32_t end = get_be32(table + 4 * k + 4);
		// Skipped before the range check, so an empty number may hold an offset outside the space.
		if (start == end)
			continue;
		// A negative end after a valid start also lands here, not at the bad offsets.
		if (end < start)
			return {true, true, k, start, end};

		char name[sizeof "fe.bin"];
		(void)std::snprintf(name, sizeof name, "%02x.bin", static_cast<unsigned>(k));
		// Checked before any subtraction, so that no pair can overflow.
		if (start < 0 || end > space_end) {
			report("bad offsets for %s\n", name);
			ending.went_through = false;
			return ending;
		}
		if (!action(context, name, static_cast<std::size_t>(start),
			    static_cast<std::size_t>(end - start))) {
			ending.went_through = false;
			return ending;
		}
	}
	return ending;
}
