// The one byte space that holds both disk images, the loading that fills it
// and the walk over the offset table that both programs share.
#ifndef KORVANE_IMAGE_SPACE_H
#define KORVANE_IMAGE_SPACE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "storage.h"

constexpr std::size_t IMAGE_SLOTS = 2;
constexpr std::size_t IMAGE_SLOT_SIZE = 0x268000;
constexpr std::size_t IMAGE_SPACE_SIZE = IMAGE_SLOTS * IMAGE_SLOT_SIZE;
constexpr std::size_t OFFSET_TABLE_POS = 0x2C00;
constexpr std::size_t OFFSET_TABLE_ENTRIES = 256;
constexpr std::size_t OFFSET_TABLE_END = OFFSET_TABLE_POS + 4 * OFFSET_TABLE_ENTRIES;

extern unsigned char image_space[IMAGE_SPACE_SIZE];
// How many bytes of each slot its image filled; the rest of the slot is zero.
extern std::size_t image_length[IMAGE_SLOTS];

std::int32_t get_be32(const unsigned char *p);

// The one way failures are told: a line on standard error, in one write.
template <typename... Arguments> void report(const char *format, Arguments... arguments)
{
	static char message[MESSAGE_LIMIT];
	int length = std::snprintf(message, sizeof message, format, arguments...);
	// With standard error gone there is nobody left to tell.
	if (length < 0)
		return;
	if (static_cast<std::size_t>(length) >= sizeof message) {
		(void)std::fprintf(stderr, format, arguments...);
		return;
	}
	write_message(message, static_cast<std::size_t>(length));
}

// The open image files from their opening until release_images; while a run
// holds them, their locks keep the other runs out.
extern std::FILE *image_file[IMAGE_SLOTS];
// Which file each slot was loaded from.
extern file_identity image_identity[IMAGE_SLOTS];

// What korvane-insert writes beside an image: its one copy, named so that
// crashed runs can't pile up copies, and beside the first image the record
// that makes the replacement of both images one step (see pair.h).
constexpr const char *COPY_SUFFIX = ".korvane-insert";
constexpr const char *RECORD_SUFFIX = ".korvane-insert-pair";

// Reads the opened image into its slot, up to one slot's worth, and notes
// its length. Reports "can't read" and returns false.
bool load_image(const char *path, std::size_t slot);

// Opens both images, locks them and loads them into their slots in order.
// A shared lock on the first image is held while both load and released
// after; exclusive locks on both are held until release_images. A lock is
// always of the file that the path names once the lock is granted: when
// another run replaced it meanwhile, the new file is opened and locked.
// With a shared lock, a pair that an insertion did not finish is refused.
// Reports "can't open", "can't read" or the unfinished insertion and
// returns false.
bool load_image_pair(const char *const paths[IMAGE_SLOTS], lock_mode mode);

// The two halves of load_image_pair, for a run that must look at the pair
// between them: opening and locking, then loading. load_opened_images
// releases the images after a shared lock or a failure.
bool open_image_pair(const char *const paths[IMAGE_SLOTS], lock_mode mode);
bool load_opened_images(const char *const paths[IMAGE_SLOTS], lock_mode mode);

// The command line of every program: exactly two images, loaded as
// load_image_pair does, or only opened and locked as open_image_pair does.
// Reports the usage line, or why an image could not be loaded, and returns
// false.
bool load_images(int argc, char *argv[], const char *usage, lock_mode mode);
bool open_images(int argc, char *argv[], const char *usage, lock_mode mode);

// Closes the images, which gives up their locks where locks belong to files.
void close_image_files();
// Closes the images and gives up every lock.
void release_images();

// What a program does with one file of the table: its name and its run of
// the image space, with the program's own state in the context. Returning
// false ends the walk as a failure; the action has reported it.
using file_action = bool (*)(void *context, const char *name, std::size_t start,
			     std::size_t length);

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

// Lists where every file that the offset table delimits lies, one line a
// file, then one line on how the walk ended; writes no file. Returns false
// after reporting the first failure on standard error.
bool map_files();

// The exit status of a run that listed on standard output: 1 after a failure
// (reported already), or when the listing could not be written, which it
// reports; else 0.
int listing_status(bool succeeded);

// Writes every file that the offset table delimits into the working
// directory and lists its name on standard output. Returns false after
// reporting the first failure on standard error; the walk ends there.
bool extract_files();

#endif
