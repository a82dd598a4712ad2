/*
 * Carries a replacement from opened images to flushed renames. The reservations are shared state
 * kept behind the platform calls, so reserve_images and rename_copies must run as a pair, while
 * the copy locks travel in the caller's struct until release_copies.
 */
#include "way_back/commit.h"
#include "core/message.h"
#include "core/written.h"
#include "platform/storage.h"
#include "records/pair.h"

#include <string>

namespace fs = std::filesystem;

bool reserve_images(image_pair *pair, const pair_targets &targets, const bool slots[IMAGE_SLOTS],
		    std::size_t *refused, failure *why)
{
	if (LOCKS_BY_PATH)
		close_image_files(pair);
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (slots[slot] &&
		    !reserve_for_rename(targets.image[slot].u8string().c_str(), why)) {
			// With both slots marked and slot 1 refused, slot 0 is already held and must be let go
			// too.
			release_reservations();
			*refused = slot;
			return false;
		}
	}
	return true;
}

static bool lock_copy(copy_locks *locks, std::size_t slot, const std::string &copy, failure *why)
{
	if (LOCKS_BY_PATH) {
		hold_lock_of(copy.c_str());
		return true;
	}
	locks->file[slot] = open_for_reading(copy.c_str());
	if (locks->file[slot] == nullptr) {
		*why = system_failure();
		return false;
	}
	(void)lock_file(locks->file[slot], EXCLUSIVE_LOCK);
	return true;
}

// Passes every entry, though unmarked slots are never filled, so the caller must start from a
// zeroed copy_locks.
void release_copies(copy_locks *locks)
{
	close_read_streams(locks->file, IMAGE_SLOTS);
}

bool rename_copies(const pair_targets &targets, const bool slots[IMAGE_SLOTS], copy_locks *locks,
		   std::size_t *failed, failure *why)
{
	release_reservations();
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!slots[slot])
			continue;
		const std::string copy = copy_of(targets, slot).u8string();
		// A failure at slot 1 leaves slot 0 renamed if marked; nothing is undone, and callers
		// count the marked slots below `failed` as replaced.
		if (!lock_copy(locks, slot, copy, why) ||
		    !replace_file(copy.c_str(), targets.image[slot].u8string().c_str(), why)) {
			*failed = slot;
			return false;
		}
	}
	return true;
}

bool flush_or_report(const pair_targets &targets, const bool slots[IMAGE_SLOTS],
		     const char *const paths[IMAGE_SLOTS])
{
	std::size_t failed = 0;
	failure why{};
	if (flush_directories(targets, slots, &failed, &why))
		return true;
	report("can't flush %s\n", paths[failed]);
	return false;
}
