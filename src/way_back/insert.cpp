#include "way_back/insert.h"
#include "core/message.h"
#include "core/table_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// An edited file lands here first, so that it can be checked against the
// space before it replaces anything. One byte more than the largest run
// shows a file that is too long.
static unsigned char edited[IMAGE_SPACE_SIZE + 1];

// Where a file of another size can go back.
constexpr const char *OTHER_SIZES = "korvane-repack moves the files behind it";

// Open, a look at its size, at most one read, close. A regular file of the
// wrong size is refused unread (a sparse one of gigabytes, say); anything
// else is read one byte past its place at most, so that a device that never
// ends (/dev/zero) is refused at once.
std::FILE *open_edited_file(const char *name, bool *present)
{
	errno = 0;
	std::FILE *in = open_for_reading(name);
	*present = in != nullptr || errno != ENOENT;
	if (!*present)
		return nullptr;
	if (in == nullptr) {
		report("can't open %s\n", name);
		return nullptr;
	}
	(void)std::setvbuf(in, nullptr, _IONBF, 0);
	return in;
}

static bool read_edited_file(const char *name, std::size_t length, bool *present)
{
	std::FILE *in = open_edited_file(name, present);
	if (in == nullptr)
		return !*present;
	unsigned long long size = 0;
	const bool sized = regular_file_size(in, &size);
	std::size_t got = 0;
	if (!sized || size == length)
		got = std::fread(edited, 1, sized ? length : length + 1, in);
	bool read = std::ferror(in) == 0;
	if (std::fclose(in) != 0)
		read = false;
	if (!read) {
		report("can't read %s\n", name);
		return false;
	}
	const auto expected = static_cast<unsigned long long>(length);
	if (!sized && got > length) {
		report("wrong size for %s: more than %llu %s instead of %llu; %s\n", name, expected,
		       byte_count_noun(expected), expected, OTHER_SIZES);
		return false;
	}
	// A regular file that shrank since its size was taken counts as read.
	if (!sized || size == length)
		size = got;
	if (size != length) {
		report("wrong size for %s: %llu %s instead of %llu; %s\n", name, size,
		       byte_count_noun(size), expected, OTHER_SIZES);
		return false;
	}
	return true;
}

// What the walk of an insertion carries: the pair, for its paths and the
// lengths of its images, and which of them the edits changed.
struct insertion {
	image_pair &pair;
	bool *changed;
	bool *present;
};

static bool insert_file(void *context, const char *name, std::size_t start, std::size_t length)
{
	const insertion &run = *static_cast<insertion *>(context);
	bool present = false;
	if (!read_edited_file(name, length, &present))
		return false;
	if (!present)
		return true;
	run.present[number_of_file(name)] = true;

	std::size_t first = 0;
	std::size_t last = 0;
	// The walk goes on reading the table from the space, so it must stay.
	if (overlap(start, length, OFFSET_TABLE_POS, OFFSET_TABLE_END, &first, &last) &&
	    std::memcmp(edited + first, image_space() + start + first, last - first) != 0) {
		report("%s would change the offset table\n", name);
		return false;
	}
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		const std::size_t base = slot * IMAGE_SLOT_SIZE;
		// A short image has no place for bytes in its zero padding.
		if (overlap(start, length, base + run.pair.length[slot], base + IMAGE_SLOT_SIZE,
			    &first, &last) &&
		    !all_zero(edited + first, last - first)) {
			report("%s reaches past the end of %s\n", name, run.pair.paths[slot]);
			return false;
		}
		if (overlap(start, length, base, base + run.pair.length[slot], &first, &last) &&
		    std::memcmp(edited + first, image_space() + start + first, last - first) != 0) {
			take_loaded_content(&run.pair, slot);
			run.changed[slot] = true;
		}
	}
	std::memcpy(image_space() + start, edited, length);
	return true;
}

bool insert_files(image_pair *pair, bool changed[IMAGE_SLOTS], bool present[OFFSET_TABLE_ENTRIES])
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		changed[slot] = false;
	std::fill(present, present + OFFSET_TABLE_ENTRIES, false);
	insertion run{*pair, changed, present};
	return walk_offset_table(insert_file, &run).went_through;
}

// After a run that finished an earlier insertion: the files here may be
// older than the pair now is (a folder of an earlier cut), so none is put
// back over it; one that holds what its place holds now is no loss.
static bool same_as_its_place(void * /*context*/, const char *name, std::size_t start,
			      std::size_t length)
{
	errno = 0;
	std::FILE *in = open_for_reading(name);
	if (in == nullptr && errno == ENOENT)
		return true;
	std::size_t got = 0;
	if (in != nullptr) {
		(void)std::setvbuf(in, nullptr, _IONBF, 0);
		got = std::fread(edited, 1, length + 1, in);
		if (std::ferror(in) != 0)
			got = 0;
		(void)std::fclose(in);
	}
	if (in != nullptr && got == length &&
	    std::memcmp(edited, image_space() + start, length) == 0)
		return true;
	// A file of another size goes back only by korvane-repack.
	report("the insertion that an earlier run left is finished; %s here differs from what it "
	       "put in, and nothing here was put back: run %s again only if these files are newer "
	       "edits\n",
	       name, WRITER_NAMES[got == length ? WRITTEN_BY_INSERT : WRITTEN_BY_REPACK]);
	return false;
}

bool nothing_else_to_put_back()
{
	// A folder with no file of any number needs no walk, which a pair given
	// in the other order would fail.
	bool any = false;
	for (unsigned number = 0; number + 1 < OFFSET_TABLE_ENTRIES && !any; number++) {
		char name[sizeof "fe.bin"];
		(void)std::snprintf(name, sizeof name, "%02x.bin", number);
		any = name_in_use(name);
	}
	return !any || walk_offset_table(same_as_its_place, nullptr).went_through;
}
