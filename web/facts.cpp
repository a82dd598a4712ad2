// korvane-facts, the page's own program: what the table's rules say of the
// pair, from the core that the programs run on, as fields for machines, a
// line each: its name, a space, then its values.
//
//   descended 1                   whether an end entry fell below its start
//   number 05                     the number where the walk ended (fe: ran through)
//   end_entry 0x00000000          that number's end and start entries
//   start_entry 0x00268048
//   last_end 0x00268048           where the last file ends, 0 before any
//   after 2523064                 the bytes of the space after it
//   free 2523064                  of them free for growth
//   insert_takes 00 02 03 04      the numbers korvane-insert takes an NN.bin for
//   repack_takes 00 01 02 03 04   the numbers korvane-repack takes one for
//
// A walk that fails says so as korvane-map does, and prints nothing.
#include "facts.h"

#include "core/command_line.h"
#include "core/message.h"
#include "core/walk_facts.h"
#include "records/pending.h"

#include <cstdio>

static void print_numbers(const char *name, const bool takes[OFFSET_TABLE_ENTRIES])
{
	(void)std::printf("%s", name);
	for (std::size_t k = 0; k < OFFSET_TABLE_ENTRIES; k++)
		if (takes[k])
			(void)std::printf(" %02x", static_cast<unsigned>(k));
	(void)std::printf("\n");
}

int run_korvane_facts(int argc, char *argv[])
{
	image_pair pair{};
	if (!take_image_paths(argc, argv, "korvane-facts <disk image> <disk image>", &pair) ||
	    !load_pair_unless_pending(&pair))
		return 1;
	const walk_facts facts = walk_gathering_facts(nullptr, nullptr);
	if (!facts.ending.went_through)
		return 1;
	(void)std::printf(
		"descended %d\nnumber %02x\nend_entry 0x%08lx\nstart_entry 0x%08lx\n"
		"last_end 0x%08llx\nafter %llu\nfree %llu\n",
		facts.ending.descended ? 1 : 0, static_cast<unsigned>(facts.ending.number),
		static_cast<unsigned long>(static_cast<std::uint32_t>(facts.ending.end)),
		static_cast<unsigned long>(static_cast<std::uint32_t>(facts.ending.start)),
		static_cast<unsigned long long>(facts.last_end),
		static_cast<unsigned long long>(facts.after),
		static_cast<unsigned long long>(facts.free));
	print_numbers("insert_takes", facts.insert_takes);
	print_numbers("repack_takes", facts.repack_takes);
	return listing_status(true);
}
