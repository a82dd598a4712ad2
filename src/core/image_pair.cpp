#include "core/image_pair.h"
#include "core/message.h"
#include "core/written.h"

#include <cstdio>

// One request for the whole slot; an unbuffered stream reads straight into
// the image space and keeps reading until the slot is full or the input
// ends, so pipes arrive whole. Short and empty images are normal.
static bool load_image(image_pair *pair, std::size_t slot)
{
	std::FILE *in = pair->files[slot];
	if (!readable_whole(in)) {
		report("can't read %s: not a file on a disk, which an image must be on Windows\n",
		       pair->paths[slot]);
		return false;
	}
	(void)std::setvbuf(in, nullptr, _IONBF, 0);
	// From its start, whatever a recovery read of it first; a pipe can't
	// seek, and has given nothing yet.
	(void)std::fseek(in, 0, SEEK_SET);
	pair->loaded_known[slot] = false;
	pair->length[slot] =
		std::fread(image_space() + slot * IMAGE_SLOT_SIZE, 1, IMAGE_SLOT_SIZE, in);
	if (std::ferror(in) == 0)
		return true;
	report("can't read %s\n", pair->paths[slot]);
	return false;
}

void take_loaded_content(image_pair *pair, std::size_t slot)
{
	unsigned long long size = 0;
	if (pair->loaded_known[slot] || !regular_file_size(pair->files[slot], &size))
		return;
	const std::size_t length = pair->length[slot];
	if (size < IMAGE_SLOT_SIZE ? size != length : length != IMAGE_SLOT_SIZE)
		return;
	pair->loaded[slot] = {size, digest_of(image_space() + slot * IMAGE_SLOT_SIZE, length)};
	pair->loaded_known[slot] = true;
}

void close_image_files(image_pair *pair)
{
	close_read_streams(pair->files, IMAGE_SLOTS);
}

void release_images(image_pair *pair)
{
	close_image_files(pair);
	unlock_paths();
}

static bool open_image(image_pair *pair, std::size_t slot)
{
	pair->files[slot] = open_for_reading(pair->paths[slot]);
	if (pair->files[slot] != nullptr)
		return true;
	release_images(pair);
	report("can't open %s\n", pair->paths[slot]);
	return false;
}

// Locks the first `held` images in the order of the files' identities, so
// that two runs given the same pair in either order can't wait on each
// other; one file given twice is locked once. False when a path names
// another file by the time its lock is granted. Where the file system has
// no locks, the run goes on without them.
static bool lock_images(image_pair *pair, lock_mode mode, std::size_t held)
{
	for (std::size_t slot = 0; slot < held; slot++)
		if (!identity_of_file(pair->files[slot], &pair->identity[slot]))
			return true;
	std::size_t order[IMAGE_SLOTS] = {0, 1};
	locking_order(pair->identity, held, order);
	const bool same_file = held == 2 && same_identity(pair->identity[0], pair->identity[1]);
	const std::size_t count = same_file ? 1 : held;
	for (std::size_t i = 0; i < count; i++)
		if (!lock_file(pair->files[order[i]], mode))
			return true;
	for (std::size_t i = 0; i < count; i++)
		if (!still_names_file(pair->paths[order[i]], pair->identity[order[i]]))
			return false;
	return true;
}

bool open_image_pair(image_pair *pair, lock_mode mode)
{
	const std::size_t held = mode == SHARED_LOCK ? 1 : IMAGE_SLOTS;
	lock_paths(pair->paths, held, mode);
	for (;;) {
		if (!open_image(pair, 0) || (held == 2 && !open_image(pair, 1)))
			return false;
		if (lock_images(pair, mode, held))
			break;
		// Another run replaced an image while this one waited: load the new one.
		close_image_files(pair);
	}
	return held == 2 || open_image(pair, 1);
}

bool load_opened_images(image_pair *pair, lock_mode mode)
{
	const bool loaded = load_image(pair, 0) && load_image(pair, 1);
	if (!loaded || mode == SHARED_LOCK)
		release_images(pair);
	return loaded;
}
