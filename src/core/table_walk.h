// The walk over the offset table that every program shares.
#ifndef KORVANE_TABLE_WALK_H
#define KORVANE_TABLE_WALK_H

#include "core/image_space.h"

#include <cstddef>
#include <cstdint>

// What a program does with one file of the table: its name and its run of
// the image space, with the program's own state in the context. Returning
// false ends the walk as a failure; the action has reported it.
using file_action = bool (*)(void *context, const char *name, std::size_t start,
			     std::size_t length);
// The number that a name handed to an action stands for: 15 for "0f.bin".
std::size_t number_of_file(const char *name);

// How a walk ended: whether it went through, and then where: at the number
// whose end entry lies below its start (descended), or after the last
// number.
struct walk_ending {
	bool went_through;
	bool descended;
	std::size_t number;
	std::int32_t start;
	std::int32_t end;
};

// Hands every file that the offset table delimits to the action, in table
// order. Not gone through after a failure: a pair that leaves the space ("bad
// offsets") or a failed action.
walk_ending walk_offset_table(file_action action, void *context);

#endif
