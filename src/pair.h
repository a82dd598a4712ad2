// The pair on disk beyond its two images: the copy that a replacement
// writes beside each image, and the record that makes the replacement of
// both images one step. korvane-insert writes the record beside the first
// image once both copies are complete and removes it once both are renamed;
// a record found means that a run died between, or just before, the renames.
#ifndef KORVANE_PAIR_H
#define KORVANE_PAIR_H

#include "image_space.h"

#include <filesystem>

// The file that each image's path names, past a symbolic link: what its
// replacement renames over. Empty where no file can be named (a pipe).
extern std::filesystem::path image_target[IMAGE_SLOTS];
void find_targets(const char *const paths[IMAGE_SLOTS]);

std::filesystem::path copy_of(std::size_t slot);
std::filesystem::path record_beside(std::size_t slot);
// The directory that holds the file, "." for a bare name.
std::filesystem::path directory_of(const std::filesystem::path &file);

// The slot beside whose image a record lies, IMAGE_SLOTS when none does.
std::size_t slot_with_record();

enum record_state {
	// Cut short, or not a record at all: its run never reached the renames.
	RECORD_INCOMPLETE,
	// Written whole: its run committed, and its copies are complete.
	RECORD_COMPLETE,
	// Whole, but naming other files than the copies of this pair's images.
	RECORD_FOREIGN
};

// Reads the record beside the slot's image; for a complete one, sets which
// images' copies it names.
record_state read_record(std::size_t slot, bool names_copy[IMAGE_SLOTS]);

// Writes the record beside the first image, naming the copy of every slot
// marked, and flushes it and its directory. Notes the reason and returns
// false when it can't.
bool write_record(const bool names_copy[IMAGE_SLOTS]);

#endif
