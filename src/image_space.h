// The one byte space that holds both disk images, the loading that fills it
// and the walk over the offset table that every program shares.
#ifndef KORVANE_IMAGE_SPACE_H
#define KORVANE_IMAGE_SPACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "content.h"
#include "storage.h"

constexpr std::size_t IMAGE_SLOTS = 2;
constexpr std::size_t IMAGE_SLOT_SIZE = 0x268000;
constexpr std::size_t IMAGE_SPACE_SIZE = IMAGE_SLOTS * IMAGE_SLOT_SIZE;
constexpr std::size_t OFFSET_TABLE_POS = 0x2C00;
constexpr std::size_t OFFSET_TABLE_ENTRIES = 256;
constexpr std::size_t OFFSET_TABLE_END = OFFSET_TABLE_POS + 4 * OFFSET_TABLE_ENTRIES;

// The one space, filled by loading a pair; the rest of each slot past its
// image is zero.
extern unsigned char image_space[IMAGE_SPACE_SIZE];

std::int32_t get_be32(const unsigned char *p);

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

// Whether every byte of the run is zero.
bool all_zero(const unsigned char *bytes, std::size_t length);

// The part of the run [start, start + length) that lies in [from, to), as
// offsets into the run; false when they share no byte.
bool overlap(std::size_t start, std::size_t length, std::size_t from, std::size_t to,
	     std::size_t *first, std::size_t *last);

// What a program does with one file of the table: its name and its run of
// the image space, with the program's own state in the context. Returning
// false ends the walk as a failure; the action has reported it.
using file_action = bool (*)(void *context, const char *name, std::size_t start,
			     std::size_t length);
// The number that a name handed to an action stands for: 15 for "0f.bin".
std::size_t number_of_file(const char *name);

// How a walk ended: whether it went through, and then where: at the number
// whose end entry lies below its start (descended), or after the last
// number.
struct walk_ending {
	bool walked;
	bool descended;
	std::size_t number;
	std::int32_t start;
	std::int32_t end;
};

// Hands every file that the offset table delimits to the action, in table
// order. Not walked after a failure: a pair that leaves the space ("bad
// offsets") or a failed action.
walk_ending walk_offset_table(file_action action, void *context);

#endif
