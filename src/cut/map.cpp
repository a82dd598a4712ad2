// Where every file lies, as lines for cut, awk and spreadsheets: the name,
// start and end (exclusive) in the image space, the length, and the images
// that hold its bytes.
#include "cut/map.h"
#include "core/command_line.h"
#include "core/message.h"
#include "core/walk_facts.h"
#include "records/pair.h"
#include "records/pending.h"

#include <cstdio>

// Whether the run and [from, to) share a byte.
static bool meets(std::size_t start, std::size_t length, std::size_t from, std::size_t to)
{
	std::size_t first = 0;
	std::size_t last = 0;
	return overlap(start, length, from, to, &first, &last);
}

// How much of its slot each image filled: the rest is padding.
static bool print_place(void *context, const char *name, std::size_t start, std::size_t length)
{
	const std::size_t *filled = static_cast<const std::size_t *>(context);
	const std::size_t end = start + length;
	const bool first = meets(start, length, 0, IMAGE_SLOT_SIZE);
	const bool second = meets(start, length, IMAGE_SLOT_SIZE, IMAGE_SPACE_SIZE);
	// The zero padding behind a short image is on no disk.
	const bool padding = meets(start, length, filled[0], IMAGE_SLOT_SIZE) ||
			     meets(start, length, IMAGE_SLOT_SIZE + filled[1], IMAGE_SPACE_SIZE);
	// Failures of the listing are collected by the stream and reported once.
	(void)std::printf("%s\t0x%08llx\t0x%08llx\t%llu\t%s%s%s\n", name,
			  static_cast<unsigned long long>(start),
			  static_cast<unsigned long long>(end),
			  static_cast<unsigned long long>(length),
			  first ? (second ? "first second" : "first") : "second",
			  padding ? " " : "", padding ? "padding" : "");
	return true;
}

bool map_files(const image_pair &pair)
{
	std::size_t filled[IMAGE_SLOTS] = {pair.length[0], pair.length[1]};
	const walk_facts facts = walk_gathering_facts(print_place, filled);
	const walk_ending &ending = facts.ending;
	if (!ending.went_through)
		return false;
	const auto rest = static_cast<unsigned long long>(facts.after);
	const auto room = static_cast<unsigned long long>(facts.free);
	// The comment mark lets a script skip the line.
	if (ending.descended)
		(void)std::printf(
			"# the walk ended at number %02x, whose end entry 0x%08lx is below its "
			"start 0x%08lx; %llu bytes of the space lie after the last file's end, "
			"%llu "
			"of them free for growth\n",
			static_cast<unsigned>(ending.number),
			static_cast<unsigned long>(static_cast<std::uint32_t>(ending.end)),
			static_cast<unsigned long>(static_cast<std::uint32_t>(ending.start)), rest,
			room);
	else
		(void)std::printf(
			"# the walk ended after number fe; %llu bytes of the space lie after "
			"the last file's end, %llu of them free for growth\n",
			rest, room);
	return true;
}

int run_korvane_map(int argc, char *argv[])
{
	image_pair pair{};
	if (!take_image_paths(argc, argv, "korvane-map <disk image> <disk image>", &pair) ||
	    !load_pair_unless_pending(&pair))
		return 1;
	return listing_status(map_files(pair));
}
