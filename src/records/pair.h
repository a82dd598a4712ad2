// The pair on disk beyond its two images: the copy that a replacement
// writes beside each image, and the record that makes the replacement of
// both images one step. korvane-insert writes the record beside each image
// once both copies are complete and removes it once both are renamed and
// on disk; a record found means that a run died between, or just before,
// the renames, whichever image a later run is given with.
#ifndef KORVANE_PAIR_H
#define KORVANE_PAIR_H

#include "core/content.h"
#include "core/image_pair.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

// What korvane-insert writes beside an image: its one copy, named so that
// crashed runs can't pile up copies, and the record that makes the
// replacement of both images one step.
constexpr const char *COPY_SUFFIX = ".korvane-insert";
constexpr const char *RECORD_SUFFIX = ".korvane-insert-pair";
// Where a refusal's advice keeps an image's new bytes aside, the copy
// that held them moved there or the image copied there, until a run puts
// them back.
constexpr const char *KEPT_SUFFIX = ".korvane-insert.new";

// The file that each image's path names, past a symbolic link: what its
// replacement renames over, and what its copy and record lie beside. Empty
// where no file can be named (a pipe).
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the compiler's copy
struct pair_targets {
	std::filesystem::path image[IMAGE_SLOTS];
};
pair_targets find_targets(const char *const paths[IMAGE_SLOTS]);

std::filesystem::path copy_of(const pair_targets &targets, std::size_t slot);
std::filesystem::path record_beside(const pair_targets &targets, std::size_t slot);
std::filesystem::path kept_beside(const pair_targets &targets, std::size_t slot);
// A slot whose image has files of its own beside it: one file given twice
// has them beside the first slot alone.
bool own_slot(const pair_targets &targets, std::size_t slot);
// A path as the system and the messages take it, UTF-8 on every platform.
std::string u8(const std::filesystem::path &path);

// Removes the record beside each marked slot's image, one that is done with;
// reports "can't remove RECORD: REASON" of the first that can't go and
// returns false.
bool remove_records(const pair_targets &targets, const bool beside[IMAGE_SLOTS]);

// The directory that holds the file, "." for a bare name.
std::filesystem::path directory_of(const std::filesystem::path &file);

// What a record says: for each image that it replaces, in the order of the
// renames, what that image held and what its complete copy holds. A
// finished rename leaves the image holding what the copy did.
// A record of 1.0.0 knew files instead by which file they were, their size
// and when they were last written: a rename keeps all three.
struct file_state {
	file_identity identity;
	unsigned long long size;
	long long modified;
};

struct record_entry {
	std::size_t slot;
	file_content image;
	file_content copy;
	// by_state records only.
	file_state image_state;
	file_state copy_state;
};
// The program whose run writes a record, and which a refusal of its pair
// names: korvane-insert, or korvane-repack.
enum record_writer { WRITTEN_BY_INSERT, WRITTEN_BY_REPACK };

struct pair_record {
	std::size_t count;
	record_entry entries[IMAGE_SLOTS];
	record_writer writer;
	// Written by 1.0.0, whose records know files by their state: finished as
	// 1.0.0 finished them.
	bool by_state;
	// Whether every entry's states were read, whether or not its names lead
	// to this pair.
	bool states_read;
};

// 1.0.0's first line, of korvane-insert's records, the only ones it wrote.
constexpr const char *STATE_RECORD_HEADER = "korvane-insert pair record 2\n";

file_state state_of(const file_facts &facts);
bool same_state(const file_state &a, const file_state &b);

// Each program's name, and the first line of a record it writes. The
// version is part of it: a record of another one is refused, never taken
// for one cut short.
constexpr const char *WRITER_NAMES[] = {"korvane-insert", "korvane-repack"};
constexpr const char *RECORD_HEADERS[] = {"korvane-insert pair record 3\n",
					  "korvane-repack pair record 3\n"};
constexpr std::size_t RECORD_HEADER_LENGTH = sizeof "korvane-insert pair record 3\n" - 1;
// The longest record a run writes or reads.
constexpr std::size_t RECORD_LIMIT = std::size_t{8} * 32768;

// Which program's header the bytes begin with; false for neither. Needs
// nothing of the C++ library: korvane and korvane-map ask it too.
inline bool writer_of_header(const char *bytes, std::size_t length, record_writer *writer)
{
	if (length < RECORD_HEADER_LENGTH)
		return false;
	const bool by_insert =
		std::memcmp(bytes, RECORD_HEADERS[WRITTEN_BY_INSERT], RECORD_HEADER_LENGTH) == 0;
	const bool by_repack = !by_insert && std::memcmp(bytes, RECORD_HEADERS[WRITTEN_BY_REPACK],
							 RECORD_HEADER_LENGTH) == 0;
	*writer = by_repack ? WRITTEN_BY_REPACK : WRITTEN_BY_INSERT;
	return by_insert || by_repack;
}

// One number of a state and the blank after it (none after the last);
// strtoull alone would take blanks before it and a sign.
inline bool parse_number(const char **at, int base, bool last, unsigned long long *number)
{
	const char *start = *at;
	if (!(std::isdigit(static_cast<unsigned char>(*start)) != 0 ||
	      (base == 16 && std::isxdigit(static_cast<unsigned char>(*start)) != 0) ||
	      (*start == '-' && base == 10)))
		return false;
	char *end = nullptr;
	errno = 0;
	*number = *start == '-' ? static_cast<unsigned long long>(std::strtoll(start, &end, base))
				: std::strtoull(start, &end, base);
	if (errno != 0 || end == start || *end != (last ? '\0' : ' '))
		return false;
	*at = last ? end : end + 1;
	return true;
}

// The field of states as a record holds it: the size and digest of the
// image as it was, then of its copy, every number whole. Needs nothing of
// the C++ library, as writer_of_header.
inline bool parse_states(const char *text, record_entry *entry)
{
	unsigned long long numbers[4];
	const int bases[4] = {10, 16, 10, 16};
	for (std::size_t i = 0; i < 4; i++)
		if (!parse_number(&text, bases[i], i == 3, &numbers[i]))
			return false;
	entry->image = {numbers[0], numbers[1]};
	entry->copy = {numbers[2], numbers[3]};
	return true;
}

enum record_state {
	// There, but not read whole (an error, another user's): never guessed at.
	RECORD_UNREADABLE,
	// Read whole and plainly cut short (no end mark, a bad check): its run
	// never reached the renames.
	RECORD_INCOMPLETE,
	// Written whole: its run committed, and its copies were complete.
	RECORD_COMPLETE,
	// Whole, but naming other files than the copies of this pair's images.
	RECORD_FOREIGN
};

// Reads the record beside the slot's image, which was found with these facts;
// a file that is another by the time it is open is unreadable. `why` gets
// the reason when it is unreadable; for a foreign one, `named` gets the
// images that it names, as paths from the record's folder.
record_state read_record(const pair_targets &targets, std::size_t beside, const file_facts &found,
			 pair_record *record, std::string *named, failure *why);

// Writes the record beside each image it names, with that image's group
// where the user may give it, readable by the group and written by its
// owner alone, so that whoever shares the pair can read what is left to
// finish; then flushes each and its directory. When it can't, removes what
// it wrote and returns false with the slot whose record or directory failed
// and the reason.
bool write_records(const pair_targets &targets, const pair_record &record, std::size_t *failed,
		   failure *why);

// Flushes each directory of a marked slot's image once. False, with the
// first slot whose directory could not be flushed and the reason, when one
// fails.
bool flush_directories(const pair_targets &targets, const bool slots[IMAGE_SLOTS],
		       std::size_t *failed, failure *why);

#endif
