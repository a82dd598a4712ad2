#include "image_space.h"

#include <cstdio>

unsigned char image_space[IMAGE_SPACE_SIZE];

// Which release this is, for strings, file and a look into the program: the
// programs take no option to print it.
[[gnu::used]] static const char korvane_release[] = "korvane " KORVANE_VERSION;
std::size_t image_length[IMAGE_SLOTS];

std::int32_t get_be32(const unsigned char *p)
{
	const std::uint32_t value =
		static_cast<std::uint32_t>(p[0]) << 24U | static_cast<std::uint32_t>(p[1]) << 16U |
		static_cast<std::uint32_t>(p[2]) << 8U | static_cast<std::uint32_t>(p[3]);
	// The top byte lands in the sign bit: the conversion wraps with every
	// compiler we build with, and by rule from C++20 on.
	return static_cast<std::int32_t>(value);
}

std::FILE *image_file[IMAGE_SLOTS];
file_identity image_identity[IMAGE_SLOTS];

// One request for the whole slot; an unbuffered stream reads straight into
// the image space and keeps reading until the slot is full or the input
// ends, so pipes arrive whole. Short and empty images are normal.
bool load_image(const char *path, std::size_t slot)
{
	std::FILE *in = image_file[slot];
	if (!readable_whole(in)) {
		report("can't read %s: not a file on a disk, which an image must be on Windows\n",
		       path);
		return false;
	}
	(void)std::setvbuf(in, nullptr, _IONBF, 0);
	image_length[slot] =
		std::fread(image_space + slot * IMAGE_SLOT_SIZE, 1, IMAGE_SLOT_SIZE, in);
	if (std::ferror(in) == 0)
		return true;
	report("can't read %s\n", path);
	return false;
}

void close_image_files()
{
	// Read streams: a failing close loses nothing.
	for (std::FILE *&file : image_file) {
		if (file != nullptr)
			(void)std::fclose(file);
		file = nullptr;
	}
}

void release_images()
{
	close_image_files();
	unlock_paths();
}

static bool open_image(const char *path, std::size_t slot)
{
	image_file[slot] = open_for_reading(path);
	if (image_file[slot] != nullptr)
		return true;
	release_images();
	report("can't open %s\n", path);
	return false;
}

// Locks the first `held` images in the order of the files' identities, so
// that two runs given the same pair in either order can't wait on each
// other; one file given twice is locked once. False when a path names
// another file by the time its lock is granted. Where the file system has
// no locks, the run goes on without them.
static bool lock_images(const char *const paths[IMAGE_SLOTS], lock_mode mode, std::size_t held)
{
	for (std::size_t slot = 0; slot < held; slot++)
		if (!identity_of_file(image_file[slot], &image_identity[slot]))
			return true;
	std::size_t order[IMAGE_SLOTS] = {0, 1};
	if (held == 2 && identity_before(image_identity[1], image_identity[0])) {
		order[0] = 1;
		order[1] = 0;
	}
	const bool same_file = held == 2 && same_identity(image_identity[0], image_identity[1]);
	const std::size_t count = same_file ? 1 : held;
	for (std::size_t i = 0; i < count; i++)
		if (!lock_file(image_file[order[i]], mode))
			return true;
	for (std::size_t i = 0; i < count; i++)
		if (!names_file(paths[order[i]], image_identity[order[i]]))
			return false;
	return true;
}

// An insertion locks both images, and each copy before it takes an image's
// name. A cut locks only the first and opens the second once it holds that
// lock, so no insertion can replace the pair between its two loads.
bool open_image_pair(const char *const paths[IMAGE_SLOTS], lock_mode mode)
{
	const std::size_t held = mode == SHARED_LOCK ? 1 : IMAGE_SLOTS;
	lock_paths(paths, held, mode);
	for (;;) {
		if (!open_image(paths[0], 0) || (held == 2 && !open_image(paths[1], 1)))
			return false;
		if (lock_images(paths, mode, held))
			break;
		// Another run replaced an image while this one waited: load the new one.
		close_image_files();
	}
	return held == 2 || open_image(paths[1], 1);
}

bool load_opened_images(const char *const paths[IMAGE_SLOTS], lock_mode mode)
{
	const bool loaded = load_image(paths[0], 0) && load_image(paths[1], 1);
	if (!loaded || mode == SHARED_LOCK)
		release_images();
	return loaded;
}

static char record_name[65536];

// Beside the file that the image's path names, where korvane-insert puts it.
static bool record_beside(const char *path)
{
	const char *target = replacement_target(path);
	if (target == nullptr)
		return false;
	const int length =
		std::snprintf(record_name, sizeof record_name, "%s%s", target, RECORD_SUFFIX);
	// No record can have a name too long for any call.
	return length > 0 && static_cast<std::size_t>(length) < sizeof record_name &&
	       name_taken(record_name);
}

// For korvane and korvane-map, once the images are open and the first is
// locked: a record beside either image means the pair may be half replaced.
static bool no_unfinished_insertion(const char *const paths[IMAGE_SLOTS])
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!record_beside(paths[slot]))
			continue;
		report("an insertion into %s did not finish: run korvane-insert on the pair\n",
		       paths[slot]);
		return false;
	}
	return true;
}

// A cut never takes a pair that an insertion may have left half replaced.
static bool load_checked(const char *const paths[IMAGE_SLOTS], lock_mode mode)
{
	if (mode == SHARED_LOCK && !no_unfinished_insertion(paths)) {
		release_images();
		return false;
	}
	return load_opened_images(paths, mode);
}

bool load_image_pair(const char *const paths[IMAGE_SLOTS], lock_mode mode)
{
	return open_image_pair(paths, mode) && load_checked(paths, mode);
}

bool open_images(int argc, char *argv[], const char *usage, lock_mode mode)
{
	if (argc != 3) {
		report("%s\n", usage);
		return false;
	}
	const char *const paths[IMAGE_SLOTS] = {argv[1], argv[2]};
	return open_image_pair(paths, mode);
}

bool load_images(int argc, char *argv[], const char *usage, lock_mode mode)
{
	if (!open_images(argc, argv, usage, mode))
		return false;
	const char *const paths[IMAGE_SLOTS] = {argv[1], argv[2]};
	return load_checked(paths, mode);
}

walk_ending walk_offset_table(file_action action, void *context)
{
	walk_ending ending = {true, false, OFFSET_TABLE_ENTRIES - 2, 0, 0};
	const unsigned char *table = image_space + OFFSET_TABLE_POS;
	constexpr auto space_end = static_cast<std::int64_t>(IMAGE_SPACE_SIZE);

	for (std::size_t k = 0; k + 1 < OFFSET_TABLE_ENTRIES; k++) {
		// Read afresh each time: an action may write into the space.
		const std::int32_t start = get_be32(table + 4 * k);
		const std::int32_t end = get_be32(table + 4 * k + 4);
		if (start == end)
			continue;
		if (end < start)
			return {true, true, k, start, end};

		char name[sizeof "fe.bin"];
		(void)std::snprintf(name, sizeof name, "%02x.bin", static_cast<unsigned>(k));
		// Checked before any subtraction, so that no pair can overflow.
		if (start < 0 || end > space_end) {
			report("bad offsets for %s\n", name);
			ending.walked = false;
			return ending;
		}
		if (!action(context, name, static_cast<std::size_t>(start),
			    static_cast<std::size_t>(end - start))) {
			ending.walked = false;
			return ending;
		}
	}
	return ending;
}

int listing_status(bool succeeded)
{
	// The walk may have failed already; one message per run is enough.
	if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
		if (succeeded)
			report("can't write %s\n", "standard output");
		return 1;
	}
	return succeeded ? 0 : 1;
}
