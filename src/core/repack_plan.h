// A layout whose files change size: where every number of the table goes
// when the files behind a resized one move, decided before anything is
// moved, and then the move itself within the space.
#ifndef KORVANE_REPACK_H
#define KORVANE_REPACK_H

#include "core/image_space.h"

#include <cstddef>
#include <cstdint>

// A number whose file is not given keeps its length and its bytes.
constexpr std::uint64_t KEEP_LENGTH = UINT64_MAX;
// Files that all start on sectors of this size stay on them.
constexpr std::size_t LARGEST_ALIGNMENT = 0x800;

enum repack_refusal {
	REPACK_FITS,
	// A walked, non-empty number outside the space.
	REPACK_BAD_OFFSETS,
	// The files would run past the space, or over a byte in use after them.
	REPACK_NO_ROOM,
	// The offset table lies among the files while an entry changes.
	REPACK_TABLE_IN_THE_WAY,
	// The last end would fall to the entry that stopped the walk, or below.
	REPACK_WALK_RUNS_ON,
};

// Where the walked numbers lie before and after. `walk_end` is the number
// that ended the walk, or 255 after the last; old_end and new_end are
// where the last file ends. The entries hold the new table; entries past
// the walk are as they were.
struct repack_plan {
	repack_refusal refusal;
	std::size_t walk_end;
	std::size_t alignment;
	std::int64_t old_entry[OFFSET_TABLE_ENTRIES];
	std::int64_t entry[OFFSET_TABLE_ENTRIES];
	std::uint64_t length[OFFSET_TABLE_ENTRIES]; // the new length of each number
	// The number whose place is its file's length alone: the last file.
	std::size_t exact;
	std::int64_t old_end;
	std::int64_t new_end;
	// The bytes of every new place added up, as large as the files are: a
	// place past the space ends its entry there.
	std::uint64_t placed;
	std::uint64_t needed; // REPACK_NO_ROOM: the bytes the files need past old_end
	std::uint64_t free;   // and the zero bytes there, up to the first in use
	// REPACK_NO_ROOM: the fewest bytes the resized files must lose together
	// for the layout to fit, as far as shrinking them can make it.
	std::uint64_t shrink;
};

// The zero bytes of the space from `from` on, up to the first in use or the
// end of the space: the room the files have to grow into.
std::uint64_t room_after(const unsigned char *space, std::int64_t from);

// The plan for the space's table when number k's file is sizes[k] bytes
// long, or KEEP_LENGTH. Reads the space only.
repack_plan plan_repack(const unsigned char *space,
			const std::uint64_t sizes[OFFSET_TABLE_ENTRIES]);

// Number k's length in the old table, and whether the plan keeps it.
std::uint64_t old_length(const repack_plan &plan, std::size_t k);
bool keeps_length(const repack_plan &plan, std::size_t k);

// Moves the files of a plan that fits to their new places in the space,
// their old bytes with them, zeroes what no file holds any longer up to the
// old end, and writes the new entries. A resized file's place is left as
// zeros for its new bytes, which the caller reads into it.
void apply_repack(unsigned char *space, const repack_plan &plan);

#endif
