// korvane-repack's way into the space: NN.bin files of any size, the files
// behind a resized one moved, the table's entries following.
#include "way_back/repack_files.h"

#include "core/content.h"
#include "core/message.h"
#include "core/repack_plan.h"
#include "core/table_walk.h"
#include "core/written.h"
#include "platform/storage.h"
#include "way_back/insert.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

// The bytes of the NN.bin files that are pipes or devices, read as they
// come, since they can't be read again once the layout is known; one byte
// past the space shows one that can't fit.
static unsigned char streamed[IMAGE_SPACE_SIZE + 1];

// Where a plan's move and the files put back write: the files, from the
// first start to the later of the two last ends, and the table.
struct touched {
	std::size_t from;
	std::size_t to;
};

constexpr touched TABLE_TOUCHED = {OFFSET_TABLE_POS, OFFSET_TABLE_END};

static touched files_touched(const repack_plan &plan)
{
	const std::int64_t start = plan.old_entry[0];
	const std::int64_t end = plan.new_end > plan.old_end ? plan.new_end : plan.old_end;
	return {static_cast<std::size_t>(start < 0 ? 0 : start),
		static_cast<std::size_t>(end < 0 ? 0 : end)};
}

// The part of a range that lies in a slot, as offsets into the slot; none
// when they share no byte.
static touched within_slot(std::size_t slot, const touched &range)
{
	const std::size_t base = slot * IMAGE_SLOT_SIZE;
	std::size_t first = 0;
	std::size_t last = 0;
	if (!overlap(base, IMAGE_SLOT_SIZE, range.from, range.to, &first, &last))
		return {0, 0};
	return {first, last};
}

// Whether the image's touched bytes differ now from what it holds on disk,
// which is what was loaded, since the lock is held. The first difference
// ends the reading: a move changes bytes near the start of what it touches.
static bool image_differs(const image_pair &pair, std::size_t slot, const touched &range)
{
	const touched part = within_slot(slot, range);
	const std::size_t end = part.to < pair.length[slot] ? part.to : pair.length[slot];
	return part.from < end &&
	       !file_holds(pair.files[slot], part.from,
			   image_space() + slot * IMAGE_SLOT_SIZE + part.from, end - part.from);
}

// What is known of the NN.bin files once each was opened: their sizes; a
// regular one held open, unread, until the layout is known; for those that
// were streamed, where their bytes lie in `streamed`.
struct given_files {
	std::uint64_t size[OFFSET_TABLE_ENTRIES];
	bool present[OFFSET_TABLE_ENTRIES];
	std::FILE *held[OFFSET_TABLE_ENTRIES];
	std::size_t streamed_at[OFFSET_TABLE_ENTRIES];
	std::size_t streamed_used;
	// The first number not yet looked at: the walk hands out only the
	// numbers that hold a file, and an empty one may be given one.
	std::size_t next;
};

static void name_of(std::size_t k, char (&name)[sizeof "fe.bin"])
{
	(void)std::snprintf(name, sizeof name, "%02x.bin", static_cast<unsigned>(k & 0xFFU));
}

// Whether every NN.bin here is a regular file of its place's length, or
// absent: then the way back is korvane-insert's own. An empty number's
// place is 0 bytes long. Looks at each by its name, opening none: a pipe
// opened here could not be read after.
static bool lengths_all_kept(const repack_plan &as_loaded)
{
	for (std::size_t k = 0; k < as_loaded.walk_end; k++) {
		char name[sizeof "fe.bin"];
		name_of(k, name);
		errno = 0;
		file_facts facts{};
		if (!facts_of_name(name, &facts)) {
			if (errno == ENOENT)
				continue;
			return false;
		}
		if (!facts.regular || facts.size != old_length(as_loaded, k))
			return false;
	}
	return true;
}

// Takes the size of number k's NN.bin when it is present: a regular
// file's from the system, unread and held open; anything else's by reading
// it, at most one byte past the room that is left.
static bool take_size_of(given_files &given, std::size_t k)
{
	char name[sizeof "fe.bin"];
	name_of(k, name);
	std::FILE *in = open_edited_file(name, &given.present[k]);
	if (in == nullptr)
		return !given.present[k];
	unsigned long long size = 0;
	if (regular_file_size(in, &size)) {
		given.size[k] = size;
		given.held[k] = in;
		return true;
	}
	given.streamed_at[k] = given.streamed_used;
	const std::size_t room = sizeof streamed - given.streamed_used;
	const std::size_t got = std::fread(streamed + given.streamed_used, 1, room, in);
	bool read = std::ferror(in) == 0;
	given.size[k] = got;
	given.streamed_used += got;
	if (std::fclose(in) != 0)
		read = false;
	if (!read)
		report("can't read %s\n", name);
	return read;
}

// The empty numbers before `to` that are still to be looked at, in table
// order.
static bool take_sizes_before(given_files &given, std::size_t to)
{
	for (; given.next < to; given.next++)
		if (!take_size_of(given, given.next))
			return false;
	return true;
}

// A number the walk hands out, after the empty ones before it.
static bool take_given_file(void *context, const char *name, std::size_t /*start*/,
			    std::size_t /*length*/)
{
	given_files &given = *static_cast<given_files *>(context);
	const std::size_t k = number_of_file(name);
	if (!take_sizes_before(given, k))
		return false;
	given.next = k + 1;
	return take_size_of(given, k);
}

// No room, with what it asks of the edits: the bytes they must lose, and
// the boundaries that files start on, which a byte past one costs a step of.
static void report_no_room(const repack_plan &plan)
{
	char boundaries[sizeof "files start on 18446744073709551615-byte boundaries, so "] = "";
	if (plan.alignment > 1)
		(void)std::snprintf(boundaries, sizeof boundaries,
				    "files start on %zu-byte boundaries, so ", plan.alignment);
	report("no room for the new sizes: the files need %llu more %s after the last one, and "
	       "%llu %s "
	       "are free there; %sthe edits must shrink by at least %llu %s\n",
	       static_cast<unsigned long long>(plan.needed), byte_count_noun(plan.needed),
	       static_cast<unsigned long long>(plan.free), byte_count_noun(plan.free), boundaries,
	       static_cast<unsigned long long>(plan.shrink), byte_count_noun(plan.shrink));
}

// The table in the way, with the sizes of each resized file that keep its
// place, and so every entry, as it is: its old length, or, for a place
// rounded up to the alignment, anything past the boundary before its end.
static void report_table_in_the_way(const repack_plan &plan)
{
	char sizes[OFFSET_TABLE_ENTRIES *
		   sizeof ", fe.bin 18446744073709551615 to 18446744073709551615 bytes"] = "";
	std::size_t used = 0;
	for (std::size_t k = 0; k < plan.walk_end; k++) {
		if (keeps_length(plan, k))
			continue;
		const std::uint64_t most = old_length(plan, k);
		const std::uint64_t fewest =
			k == plan.exact || most < plan.alignment ? most : most - plan.alignment + 1;
		char range[sizeof "18446744073709551615 to "] = "";
		if (fewest < most)
			(void)std::snprintf(range, sizeof range, "%llu to ",
					    static_cast<unsigned long long>(fewest));
		const int wrote =
			std::snprintf(sizes + used, sizeof sizes - used, "%s%02x.bin %s%llu %s",
				      used == 0 ? "" : ", ", static_cast<unsigned>(k), range,
				      static_cast<unsigned long long>(most), byte_count_noun(most));
		if (wrote > 0)
			used = std::min(sizeof sizes - 1, used + static_cast<std::size_t>(wrote));
	}
	report("the offset table lies among the files: the new sizes would move it or change it "
	       "inside a file; sizes that keep each place as it is: %s\n",
	       sizes);
}

static bool refuse_plan(const repack_plan &plan)
{
	switch (plan.refusal) {
	case REPACK_FITS:
		return true;
	case REPACK_BAD_OFFSETS:
		// The walk that listed the files has said so already.
		return false;
	case REPACK_NO_ROOM:
		report_no_room(plan);
		return false;
	case REPACK_TABLE_IN_THE_WAY:
		report_table_in_the_way(plan);
		return false;
	case REPACK_WALK_RUNS_ON:
		report("the new sizes would let the walk run on past number %02x, where it ends "
		       "now\n",
		       static_cast<unsigned>(plan.walk_end));
		return false;
	}
	return false;
}

// A regular file is read into its new place once the layout is known, in
// one read; one that shrank meanwhile can't be read whole.
static bool read_into_place(const char *name, std::FILE *in, unsigned char *place,
			    std::uint64_t size)
{
	const bool read = std::fread(place, 1, static_cast<std::size_t>(size), in) == size &&
			  std::ferror(in) == 0;
	if (!read)
		report("can't read %s\n", name);
	return read;
}

// What of a given file's new place can meet a range: its bytes, or its
// bytes and the padding of its place.
enum place_part { FILE_BYTES, WHOLE_PLACE };

// The first file given whose new place meets [from, to).
static std::size_t given_across(const repack_plan &plan, const given_files &given, place_part part,
				std::size_t from, std::size_t to)
{
	std::size_t first = 0;
	std::size_t last = 0;
	for (std::size_t k = 0; k < plan.walk_end; k++) {
		const auto length =
			part == FILE_BYTES
				? given.size[k]
				: static_cast<std::uint64_t>(plan.entry[k + 1] - plan.entry[k]);
		if (given.present[k] &&
		    overlap(static_cast<std::size_t>(plan.entry[k]),
			    static_cast<std::size_t>(length), from, to, &first, &last))
			return k;
	}
	return OFFSET_TABLE_ENTRIES;
}

// Each file's bytes into its new place. The walk reads the table, so no
// file nor the padding of its place may change a byte of it but the entries
// that the plan rewrote: `table_bytes` are the table as it must be, the loaded one
// with those entries. When no length changes, a short image's padding takes
// no byte, as korvane-insert refuses it.
static bool fill_places(const image_pair &pair, const repack_plan &plan, const given_files &given,
			const unsigned char *table_bytes, bool resized)
{
	char name[sizeof "fe.bin"];
	for (std::size_t k = 0; k < plan.walk_end; k++) {
		if (!given.present[k])
			continue;
		unsigned char *place = image_space() + plan.entry[k];
		name_of(k, name);
		if (given.held[k] == nullptr)
			std::memcpy(place, streamed + given.streamed_at[k], given.size[k]);
		else if (!read_into_place(name, given.held[k], place, given.size[k]))
			return false;
	}
	if (std::memcmp(table_bytes, image_space() + OFFSET_TABLE_POS,
			OFFSET_TABLE_END - OFFSET_TABLE_POS) != 0) {
		name_of(given_across(plan, given, WHOLE_PLACE, OFFSET_TABLE_POS, OFFSET_TABLE_END),
			name);
		report("%s would change the offset table\n", name);
		return false;
	}
	for (std::size_t slot = 0; slot < IMAGE_SLOTS && !resized; slot++) {
		const std::size_t base = slot * IMAGE_SLOT_SIZE;
		const std::size_t end = base + IMAGE_SLOT_SIZE;
		const std::size_t padding = base + pair.length[slot];
		if (!all_zero(image_space() + padding, end - padding)) {
			name_of(given_across(plan, given, FILE_BYTES, padding, end), name);
			report("%s reaches past the end of %s\n", name, pair.paths[slot]);
			return false;
		}
	}
	return true;
}

// Which images the space now holds other bytes for; an image grows to hold
// the last byte in use of its slot. Only the touched bytes can differ, and
// only they can be in use in a padding that was all zero.
static void note_changes(image_pair *pair, const touched &files, bool changed[IMAGE_SLOTS])
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		const std::size_t base = slot * IMAGE_SLOT_SIZE;
		std::size_t length = pair->length[slot];
		const std::size_t last_file = within_slot(slot, files).to;
		const std::size_t last_table = within_slot(slot, TABLE_TOUCHED).to;
		for (std::size_t at = last_file > last_table ? last_file : last_table; at > length;
		     at--) {
			if (image_space()[base + at - 1] != 0) {
				length = at;
				break;
			}
		}
		changed[slot] = length != pair->length[slot] ||
				image_differs(*pair, slot, TABLE_TOUCHED) ||
				image_differs(*pair, slot, files);
		pair->length[slot] = length;
	}
}

// The given files into the space by their plan, once it fits.
static bool put_given(image_pair *pair, const given_files &given, bool changed[IMAGE_SLOTS])
{
	const repack_plan plan = plan_repack(image_space(), given.size);
	if (!refuse_plan(plan))
		return false;
	bool resized = false;
	for (std::size_t k = 0; k < plan.walk_end; k++)
		resized = resized || !keeps_length(plan, k);
	// The table as it must be once the files are in: as loaded, but for the
	// entries that the move wrote, up to the one that ends the walk.
	unsigned char table_bytes[OFFSET_TABLE_END - OFFSET_TABLE_POS];
	std::memcpy(table_bytes, image_space() + OFFSET_TABLE_POS, sizeof table_bytes);
	const touched files = files_touched(plan);
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (within_slot(slot, files).to > 0 || within_slot(slot, TABLE_TOUCHED).to > 0)
			take_loaded_content(pair, slot);
	apply_repack(image_space(), plan);
	const std::size_t rewritten = 4 * std::min(plan.walk_end + 1, OFFSET_TABLE_ENTRIES);
	std::memcpy(table_bytes, image_space() + OFFSET_TABLE_POS, rewritten);
	if (!fill_places(*pair, plan, given, table_bytes, resized))
		return false;
	note_changes(pair, files, changed);
	return true;
}

bool repack_files(image_pair *pair, bool changed[IMAGE_SLOTS], bool present[OFFSET_TABLE_ENTRIES])
{
	std::uint64_t kept[OFFSET_TABLE_ENTRIES];
	std::fill(std::begin(kept), std::end(kept), KEEP_LENGTH);
	const repack_plan as_loaded = plan_repack(image_space(), kept);
	if (as_loaded.refusal != REPACK_BAD_OFFSETS && lengths_all_kept(as_loaded))
		return insert_files(pair, changed, present);

	given_files given{};
	std::fill(std::begin(given.size), std::end(given.size), KEEP_LENGTH);
	// The empty numbers after the last file, up to the walk's end, come last.
	const bool put = walk_offset_table(take_given_file, &given).went_through &&
			 take_sizes_before(given, as_loaded.walk_end) &&
			 put_given(pair, given, changed);
	close_read_streams(given.held, OFFSET_TABLE_ENTRIES);
	std::copy(std::begin(given.present), std::end(given.present), present);
	return put;
}
