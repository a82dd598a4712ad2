// What the table's rules say of the loaded pair, gathered on one walk: how
// it ended, where the last file ends and the room behind it, and which
// numbers each way back takes an NN.bin for. korvane-map's last line says
// it in words; the page's module gives it as fields.
#ifndef KORVANE_WALK_FACTS_H
#define KORVANE_WALK_FACTS_H

#include "core/image_space.h"
#include "core/table_walk.h"

#include <cstddef>
#include <cstdint>

struct walk_facts {
	walk_ending ending;
	// Where the last file ends, 0 before any; the bytes of the space after
	// it, and how many of them are zero up to the first in use: the room
	// that korvane-repack may grow the files into.
	std::size_t last_end;
	std::uint64_t after;
	std::uint64_t free;
	// A number with a place of its own: korvane-insert takes its NN.bin.
	bool insert_takes[OFFSET_TABLE_ENTRIES];
	// A number before the walk's end, empty or not: korvane-repack takes
	// its NN.bin, and one for an empty number becomes that number's file.
	bool repack_takes[OFFSET_TABLE_ENTRIES];
};

// Walks the table as walk_offset_table does, handing every file to the
// action (nullptr: none), and gathers the facts on the way.
walk_facts walk_gathering_facts(file_action action, void *context);

#endif
