// The pair of images as a run holds them: opened, locked and loaded into
// the space.
#ifndef KORVANE_IMAGE_PAIR_H
#define KORVANE_IMAGE_PAIR_H

#include "core/content.h"
#include "core/image_space.h"
#include "platform/storage.h"

#include <cstddef>
#include <cstdio>

// The pair as a run holds it: the paths as typed, for the messages; the open
// files from their opening until release_images (while a run holds them,
// their locks keep the other runs out); which file each slot was loaded
// from; how many bytes of its slot each image filled; and what an image
// held as loaded, once a way back has taken it, before its slot changed.
struct image_pair {
	const char *paths[IMAGE_SLOTS];
	std::FILE *files[IMAGE_SLOTS];
	file_identity identity[IMAGE_SLOTS];
	std::size_t length[IMAGE_SLOTS];
	file_content loaded[IMAGE_SLOTS];
	bool loaded_known[IMAGE_SLOTS];
};

// Opens both images and locks them, then loads them into their slots. A
// cut (SHARED_LOCK) locks the first image only and opens the second once it
// holds that lock, and load_opened_images gives the lock up once both are
// loaded; an insertion (EXCLUSIVE_LOCK) locks both until release_images. A
// lock is always of the file that the path names once the lock is granted:
// when another run replaced it meanwhile, the new file is opened and locked.
// Each reports "can't open" or "can't read", releases the images and
// returns false.
bool open_image_pair(image_pair *pair, lock_mode mode);
bool load_opened_images(image_pair *pair, lock_mode mode);

// Takes what an image held as loaded, its size and its slot's digest,
// while the slot still holds it: a record of the two renames names it then
// without reading the image again. Once per load; nothing is taken of an
// image that is no regular file or that changed while it was loaded.
void take_loaded_content(image_pair *pair, std::size_t slot);

// Closes the images, which gives up their locks where locks belong to files.
void close_image_files(image_pair *pair);
// Closes the images and gives up every lock.
void release_images(image_pair *pair);

#endif
