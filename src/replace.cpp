#include "insert.h"
#include "pair.h"
#include "storage.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

// Paths are UTF-8 as typed, here and on Windows (the programs' code page);
// u8path and u8string keep them so on both.
namespace fs = std::filesystem;

// For each changed image, the complete new copy beside it until it is
// renamed over the image.
static fs::path copies[IMAGE_SLOTS];
// Each copy open again and locked from when it is complete until after the
// renames: between the two renames the first image's name already names
// its copy, and a cut that takes its lock there must wait for the second.
static std::FILE *copy_locks[IMAGE_SLOTS];

static std::string u8(const fs::path &path)
{
	return path.u8string();
}

// A copy of this name that a run finds while it holds the image's lock was
// left by a run that died, and is removed.
static std::FILE *create_copy(std::size_t slot)
{
	copies[slot] = copy_of(slot);
	const std::string name = u8(copies[slot]);
	errno = 0;
	std::FILE *out = create_new_file(name.c_str());
	if (out == nullptr && errno == EEXIST) {
		if (!remove_leftover(name.c_str())) {
			copies[slot].clear();
			return nullptr;
		}
		out = create_new_file(name.c_str());
	}
	if (out == nullptr) {
		note_system_error();
		copies[slot].clear();
	}
	return out;
}

// Opens the complete copy again and locks it, so that no cut loads it
// before the pair is whole.
static bool lock_copy(std::size_t slot, const fs::path &copy)
{
	if (LOCKS_BY_PATH) {
		hold_lock_of(u8(copy).c_str());
		return true;
	}
	copy_locks[slot] = open_for_reading(u8(copy).c_str());
	if (copy_locks[slot] == nullptr) {
		note_system_error();
		return false;
	}
	(void)lock_file(copy_locks[slot], EXCLUSIVE_LOCK);
	return true;
}

static bool write_copy(std::size_t slot, const char *path)
{
	// The path must still name the file that was loaded and locked.
	if (!names_regular_file(path, image_identity[slot]) || image_target[slot].empty()) {
		note_reason("not a regular file");
		return false;
	}
	const std::string target = u8(image_target[slot]);
	if (!replace_allowed(target.c_str(), u8(directory_of(image_target[slot])).c_str(),
			     image_file[slot]))
		return false;

	std::FILE *out = create_copy(slot);
	if (out == nullptr)
		return false;
	// Unbuffered: the slot goes to the file in one write from the space.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	const std::size_t length = image_length[slot];
	bool written = std::fwrite(image_space + slot * IMAGE_SLOT_SIZE, 1, length, out) == length;
	if (!written)
		note_system_error();
	// Only an image that filled its slot can go on beyond it; the image is
	// still open from its loading.
	if (written && length == IMAGE_SLOT_SIZE)
		written = copy_tail(image_file[slot], out, IMAGE_SLOT_SIZE);
	written = written && carry_over_attributes(image_file[slot], out) && flush_to_storage(out);
	if (std::fclose(out) != 0 && written) {
		note_system_error();
		written = false;
	}
	return written && lock_copy(slot, copies[slot]);
}

static void release_copies()
{
	for (std::FILE *&lock : copy_locks) {
		if (lock != nullptr)
			(void)std::fclose(lock);
		lock = nullptr;
	}
}

static void discard_copies()
{
	release_copies();
	for (fs::path &copy : copies) {
		if (copy.empty())
			continue;
		(void)remove_file(u8(copy).c_str());
		copy.clear();
	}
}

// Reported only once every copy is closed, so that the message can't land
// in one that took the number of a closed standard error.
static bool refuse(const char *path)
{
	release_reservations();
	discard_copies();
	report("can't replace %s: %s\n", path, failure_reason());
	return false;
}

// Flushes each directory of a marked slot's image once. False, with the
// first slot whose directory could not be flushed, when one fails.
static bool flush_directories(const bool slots[IMAGE_SLOTS], std::size_t *failed)
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!slots[slot])
			continue;
		const fs::path directory = directory_of(image_target[slot]);
		// Both images in one directory: one flush covers both.
		if (slot > 0 && slots[0] && directory == directory_of(image_target[0]))
			continue;
		if (!flush_directory(u8(directory).c_str())) {
			*failed = slot;
			return false;
		}
	}
	return true;
}

// After renames, whose durability the message then puts in doubt.
static bool flush_renames(const bool slots[IMAGE_SLOTS], const char *const paths[IMAGE_SLOTS])
{
	std::size_t failed = 0;
	if (flush_directories(slots, &failed))
		return true;
	report("can't flush %s\n", paths[failed]);
	return false;
}

static void remove_record()
{
	// Left behind, it would only make the next run look for copies to finish.
	(void)remove_file(u8(record_beside(0)).c_str());
}

// Renames every copy over its image in slot order. A rename can't be taken
// back safely: after the first, a failed second leaves the record and its
// copy for the next run to finish.
static bool rename_copies(const char *const paths[IMAGE_SLOTS], bool recorded)
{
	// Windows renames nothing over an open file; the path locks still hold.
	if (LOCKS_BY_PATH)
		close_image_files();
	release_reservations();
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!image_changed[slot])
			continue;
		if (replace_file(u8(copies[slot]).c_str(), u8(image_target[slot]).c_str())) {
			copies[slot].clear();
			continue;
		}
		if (slot > 0 && recorded) {
			release_copies();
			report("can't replace %s after replacing %s\n", paths[slot], paths[0]);
			return false;
		}
		if (recorded)
			remove_record();
		return refuse(paths[slot]);
	}
	return true;
}

bool replace_images(const char *const paths[IMAGE_SLOTS])
{
	if (!image_changed[0] && !image_changed[1])
		return true;
	// One file can't take two different slots.
	if (same_identity(image_identity[0], image_identity[1])) {
		note_reason("both images are one file");
		return refuse(paths[image_changed[0] ? 0 : 1]);
	}
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (image_changed[slot] && !write_copy(slot, paths[slot]))
			return refuse(paths[slot]);
	// Another program may hold an image open against its rename (Windows):
	// better refused now than after the first rename.
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (image_changed[slot] && !reserve_for_rename(u8(image_target[slot]).c_str()))
			return refuse(paths[slot]);

	// Two renames are one step only with a record of them on disk first,
	// after the copies' names: a crash between them is then finished by the
	// next run, and no cut takes the pair meanwhile.
	const bool recorded = image_changed[0] && image_changed[1];
	std::size_t failed = 0;
	if (recorded && !flush_directories(image_changed, &failed))
		return refuse(paths[failed]);
	if (recorded && !write_record(image_changed))
		return refuse(paths[0]);
	if (!rename_copies(paths, recorded))
		return false;
	// Until the renames are on disk, the record must stay to finish them.
	// The copies stay locked until it is gone, or a cut that took the new
	// first image would find it.
	const bool flushed = flush_renames(image_changed, paths);
	if (flushed && recorded)
		remove_record();
	release_copies();
	return flushed;
}

// Renames each copy that the record names, and that still exists, over its
// image; the copies are locked first, as in a run of its own.
static bool roll_forward(const bool names_copy[IMAGE_SLOTS], const char *const paths[IMAGE_SLOTS])
{
	bool renamed[IMAGE_SLOTS] = {};
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!names_copy[slot])
			continue;
		const fs::path copy = copy_of(slot);
		if (!name_taken(u8(copy).c_str()))
			continue;
		if (LOCKS_BY_PATH)
			close_image_files();
		if (!lock_copy(slot, copy) ||
		    !replace_file(u8(copy).c_str(), u8(image_target[slot]).c_str())) {
			report("can't replace %s: %s\n", paths[slot], failure_reason());
			return false;
		}
		renamed[slot] = true;
	}
	return flush_renames(renamed, paths);
}

static void remove_leftover_copies()
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (!image_target[slot].empty() &&
		    (slot == 0 || image_target[1] != image_target[0]))
			(void)remove_leftover(u8(copy_of(slot)).c_str());
}

earlier_run finish_earlier_insertion(const char *const paths[IMAGE_SLOTS])
{
	find_targets(paths);
	const std::size_t slot = slot_with_record();
	// The locks are held: any copy of the fixed name is a dead run's.
	if (slot == IMAGE_SLOTS) {
		remove_leftover_copies();
		return NOTHING_PENDING;
	}
	bool names_copy[IMAGE_SLOTS];
	const record_state state = read_record(slot, names_copy);
	if (state == RECORD_FOREIGN) {
		report("%s names other files than the copies of this pair\n",
		       shown_path(u8(record_beside(slot)).c_str()));
		return EARLIER_RUN_FAILED;
	}
	// A complete record: that run committed, so its renames are finished.
	// Cut short: it never reached them, and its copies go.
	if (state == RECORD_COMPLETE && !roll_forward(names_copy, paths)) {
		release_copies();
		return EARLIER_RUN_FAILED;
	}
	remove_leftover_copies();
	(void)remove_file(u8(record_beside(slot)).c_str());
	// Locked until the record is gone, as in a run of its own.
	release_copies();
	return EARLIER_RUN_FINISHED;
}
