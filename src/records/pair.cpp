#include "records/pair.h"
#include "core/message.h"
#include "core/written.h"
#include "platform/storage.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Paths are UTF-8 as typed, here and on Windows (the programs' code page);
// u8path and u8string keep them so on both.
namespace fs = std::filesystem;

pair_targets find_targets(const char *const paths[IMAGE_SLOTS])
{
	pair_targets targets;
	static path_name target;
	static path_name shown;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		// Without the \\?\ prefix of Windows, whose paths the library can't
		// take apart; storage puts it back where a path needs it.
		const bool named = replacement_target(paths[slot], &target);
		if (named)
			shown_path(target.text, &shown);
		targets.image[slot] = named ? fs::u8path(shown.text) : fs::path();
	}
	return targets;
}

static fs::path with_suffix(const fs::path &file, const char *suffix)
{
	fs::path named = file;
	named += suffix;
	return named;
}

fs::path copy_of(const pair_targets &targets, std::size_t slot)
{
	return with_suffix(targets.image[slot], COPY_SUFFIX);
}

fs::path record_beside(const pair_targets &targets, std::size_t slot)
{
	return with_suffix(targets.image[slot], RECORD_SUFFIX);
}

bool own_slot(const pair_targets &targets, std::size_t slot)
{
	return !targets.image[slot].empty() && (slot == 0 || targets.image[1] != targets.image[0]);
}

fs::path kept_beside(const pair_targets &targets, std::size_t slot)
{
	return with_suffix(targets.image[slot], KEPT_SUFFIX);
}

std::string u8(const fs::path &path)
{
	return path.u8string();
}

bool remove_records(const pair_targets &targets, const bool beside[IMAGE_SLOTS])
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		const std::string record = u8(record_beside(targets, slot));
		failure why{};
		if (beside[slot] && !remove_leftover(record.c_str(), LEFTOVER_RECORD, &why)) {
			report("can't remove %s: %s\n", record.c_str(), why.words);
			return false;
		}
	}
	return true;
}

fs::path directory_of(const fs::path &file)
{
	const fs::path directory = file.parent_path();
	return directory.empty() ? fs::path(".") : directory;
}

// Two image paths of any length, their copies' and a few words: the record
// never needs more. One byte more shows a file that is too long to be one.
static char record_bytes[RECORD_LIMIT + 1];

// "end ", a check of everything before it in 16 hexadecimal digits, "\n":
// a record cut short, or with a block lost, is never taken for whole.
constexpr std::size_t END_LENGTH = 4 + 16 + 1;
// What the record knows of an image and of its copy, in one field: the
// size and digest of each.
constexpr const char *STATES_FORMAT = "%llu %016llx %llu %016llx";
constexpr std::size_t STATES_LENGTH = 4 * 21 + 1;

static unsigned long long check_of(const char *bytes, std::size_t length)
{
	unsigned long long check = 14695981039346656037ULL;
	for (std::size_t i = 0; i < length; i++)
		check = (check ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
	return check;
}

static void put_end(char *at, unsigned long long check)
{
	(void)std::snprintf(at, END_LENGTH + 1, "end %016llx\n", check);
}

// The full name of a file, as the system resolves it; false when it can't
// be had.
static bool canonical(const fs::path &file, fs::path *full)
{
	static path_name name;
	static path_name shown;
	if (!canonical_path(file.u8string().c_str(), &name))
		return false;
	shown_path(name.text, &shown);
	*full = fs::u8path(shown.text);
	return true;
}

// How a record names a slot's image: relative to the record's own
// directory, so that the pair's folder may be moved or its drive renamed;
// from the root where no relative way leads there (another drive).
static bool entry_of(const pair_targets &targets, std::size_t slot, const fs::path &directory,
		     std::string *entry)
{
	fs::path own;
	if (!canonical(directory_of(targets.image[slot]), &own))
		return false;
	const fs::path relative = own.lexically_relative(directory);
	const fs::path name = targets.image[slot].filename();
	if (relative.empty())
		*entry = (own / name).u8string();
	else if (relative == ".")
		*entry = name.u8string();
	else
		*entry = (relative / name).u8string();
	return true;
}

static bool append(std::size_t *length, const char *bytes, std::size_t count, failure *why)
{
	if (*length + count + END_LENGTH > RECORD_LIMIT) {
		*why = failure_of_error(ENAMETOOLONG);
		return false;
	}
	std::memcpy(record_bytes + *length, bytes, count);
	*length += count;
	return true;
}

// The record as it lies beside the slot's image, in record_bytes.
static bool compose(const pair_targets &targets, const pair_record &record, std::size_t beside,
		    std::size_t *length, failure *why)
{
	fs::path directory;
	if (!canonical(directory_of(targets.image[beside]), &directory)) {
		*why = failure_of_error(ENOENT);
		return false;
	}
	*length = 0;
	if (!append(length, RECORD_HEADERS[record.writer], RECORD_HEADER_LENGTH, why))
		return false;
	for (std::size_t i = 0; i < record.count; i++) {
		const record_entry &entry = record.entries[i];
		std::string image;
		if (!entry_of(targets, entry.slot, directory, &image)) {
			*why = failure_of_error(ENOENT);
			return false;
		}
		const std::string copy = image + COPY_SUFFIX;
		char states[STATES_LENGTH];
		const int written =
			std::snprintf(states, sizeof states, STATES_FORMAT, entry.image.size,
				      entry.image.digest, entry.copy.size, entry.copy.digest);
		if (!append(length, copy.c_str(), copy.size() + 1, why) ||
		    !append(length, image.c_str(), image.size() + 1, why) ||
		    !append(length, states, static_cast<std::size_t>(written) + 1, why))
			return false;
	}
	put_end(record_bytes + *length, check_of(record_bytes, *length));
	*length += END_LENGTH;
	return true;
}

static bool write_record_beside(const pair_targets &targets, const pair_record &record,
				std::size_t beside, failure *why)
{
	std::size_t length = 0;
	if (!compose(targets, record, beside, &length, why))
		return false;
	const std::string path = record_beside(targets, beside).u8string();
	errno = 0;
	std::FILE *out = create_new_file(path.c_str());
	// Only a record that the recovery passed over, a stranger's, is left.
	if (out == nullptr && errno == EEXIST) {
		*why = failure_saying("a record left by another user is in the way");
		return false;
	}
	if (out == nullptr) {
		*why = system_failure();
		return false;
	}
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	bool written = share_with_group(targets.image[beside].u8string().c_str(), out, why);
	if (written && std::fwrite(record_bytes, 1, length, out) != length) {
		*why = system_failure();
		written = false;
	}
	written = close_written(out, written && flush_to_storage(out, why), why);
	if (!written)
		(void)remove_file(path.c_str());
	return written;
}

static void remove_records_written(const pair_targets &targets, const bool beside[IMAGE_SLOTS])
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (beside[slot])
			(void)remove_file(record_beside(targets, slot).u8string().c_str());
}

bool write_records(const pair_targets &targets, const pair_record &record, std::size_t *failed,
		   failure *why)
{
	bool beside[IMAGE_SLOTS] = {};
	for (std::size_t i = 0; i < record.count; i++) {
		const std::size_t slot = record.entries[i].slot;
		if (!write_record_beside(targets, record, slot, why)) {
			remove_records_written(targets, beside);
			*failed = slot;
			return false;
		}
		beside[slot] = true;
	}
	// On disk before any rename, or a crash could leave a pair half
	// replaced with nothing to say so.
	if (flush_directories(targets, beside, failed, why))
		return true;
	remove_records_written(targets, beside);
	return false;
}

// Whether a name that could not be resolved failed for another reason than
// that nothing has it: the disk's error, not another pair's name.
static bool lookup_failed(int *error)
{
	*error = errno;
	return errno != ENOENT && errno != ENOTDIR;
}

// Which of this pair's images the entry names, IMAGE_SLOTS for none.
static std::size_t slot_named(const pair_targets &targets, const fs::path &directory,
			      const char *entry, int *failed)
{
	fs::path named;
	errno = 0;
	int error = 0;
	if (!canonical(directory / fs::u8path(entry), &named)) {
		if (lookup_failed(&error) && *failed == 0)
			*failed = error;
		return IMAGE_SLOTS;
	}
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		fs::path own;
		if (!targets.image[slot].empty() && canonical(targets.image[slot], &own) &&
		    own == named)
			return slot;
	}
	return IMAGE_SLOTS;
}

// The field that starts at `at`, up to its NUL; nullptr when the record
// ends first.
static const char *field(std::size_t *at, std::size_t length)
{
	const char *start = record_bytes + *at;
	const void *nul = std::memchr(start, '\0', length - *at);
	if (nul == nullptr)
		return nullptr;
	*at += std::strlen(start) + 1;
	return start;
}

// The field as 1.0.0 wrote it: which file the image and its copy were,
// their sizes and when they were last written.
static bool parse_old_states(const char *text, record_entry *entry)
{
	unsigned long long numbers[8];
	const int bases[8] = {16, 16, 10, 10, 16, 16, 10, 10};
	for (std::size_t i = 0; i < 8; i++)
		if (!parse_number(&text, bases[i], i == 7, &numbers[i]))
			return false;
	entry->image_state = {
		{numbers[0], numbers[1]}, numbers[2], static_cast<long long>(numbers[3])};
	entry->copy_state = {
		{numbers[4], numbers[5]}, numbers[6], static_cast<long long>(numbers[7])};
	return true;
}

file_state state_of(const file_facts &facts)
{
	return {facts.identity, facts.size, facts.modified};
}

bool same_state(const file_state &a, const file_state &b)
{
	return same_identity(a.identity, b.identity) && a.size == b.size &&
	       a.modified == b.modified;
}

// Reads the whole file into record_bytes: a failed open or read, a file
// that changed meanwhile or one too long is unreadable, never short.
static bool read_whole(const char *path, const file_facts &found, std::size_t *length, failure *why)
{
	// What was looked at may be swapped for a link or a FIFO before the
	// open: neither is followed or waited on.
	errno = 0;
	std::FILE *in = open_regular_for_reading(path);
	if (in == nullptr) {
		*why = errno == 0 || errno == ELOOP ? failure_saying("not a regular file")
						    : system_failure();
		return false;
	}
	(void)std::setvbuf(in, nullptr, _IONBF, 0);
	*length = std::fread(record_bytes, 1, sizeof record_bytes, in);
	bool read = std::ferror(in) == 0;
	if (!read)
		*why = system_failure();
	file_facts opened{};
	if (read && *length > RECORD_LIMIT) {
		*why = failure_saying("too long to be a record");
		read = false;
	} else if (read &&
		   (!facts_of_file(in, &opened) ||
		    !same_identity(opened.identity, found.identity) || opened.size != *length)) {
		*why = failure_saying("it changed while it was read");
		read = false;
	}
	(void)std::fclose(in);
	return read;
}

// What the message of a foreign record names: paths from where the user is,
// with no byte that could start another line.
static void add_name(const pair_targets &targets, std::string *named, std::size_t beside,
		     const char *image)
{
	std::string name = (directory_of(targets.image[beside]) / fs::u8path(image)).u8string();
	std::replace_if(
		name.begin(), name.end(),
		[](char c) { return static_cast<unsigned char>(c) < 0x20; }, '?');
	*named += named->empty() ? "" : " and ";
	*named += name;
}

// The entries between the header and the end line: every one must be the
// copy of one of this pair's images, each image at most once, and both
// images are named.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): named for their roles
static record_state read_entries(const pair_targets &targets, std::size_t beside,
				 std::size_t entries_end, pair_record *record, std::string *named,
				 failure *why)
{
	fs::path directory;
	errno = 0;
	bool own = canonical(directory_of(targets.image[beside]), &directory);
	int error = 0;
	// The first error that is the disk's, not a missing name.
	int failed = !own && lookup_failed(&error) ? error : 0;
	std::size_t at = RECORD_HEADER_LENGTH;
	bool seen[IMAGE_SLOTS] = {};
	bool read = true;
	while (at < entries_end) {
		const char *copy = field(&at, entries_end);
		const char *image = copy == nullptr ? nullptr : field(&at, entries_end);
		const char *states = image == nullptr ? nullptr : field(&at, entries_end);
		if (states == nullptr)
			return RECORD_FOREIGN;
		add_name(targets, named, beside, image);
		if (record->count == IMAGE_SLOTS) {
			own = read = false;
			continue;
		}
		// The states are read whatever the names: a record whose names no
		// longer lead to the pair may still be its own, as the other
		// record beside it tells.
		record_entry &entry = record->entries[record->count++];
		const bool states_read = std::string(copy) == std::string(image) + COPY_SUFFIX &&
					 (record->by_state ? parse_old_states(states, &entry)
							   : parse_states(states, &entry));
		read = read && states_read;
		entry.slot = own ? slot_named(targets, directory, image, &failed) : IMAGE_SLOTS;
		own = own && states_read && entry.slot != IMAGE_SLOTS && !seen[entry.slot];
		if (own)
			seen[entry.slot] = true;
	}
	record->states_read = read && record->count == IMAGE_SLOTS;
	if (failed != 0) {
		*why = failure_of_error(failed);
		return RECORD_UNREADABLE;
	}
	return own && record->count == IMAGE_SLOTS ? RECORD_COMPLETE : RECORD_FOREIGN;
}

record_state read_record(const pair_targets &targets, std::size_t beside, const file_facts &found,
			 pair_record *record, std::string *named, failure *why)
{
	*record = pair_record{};
	named->clear();
	const std::string path = record_beside(targets, beside).u8string();
	std::size_t length = 0;
	if (!read_whole(path.c_str(), found, &length, why))
		return RECORD_UNREADABLE;
	char end[END_LENGTH + 1];
	if (length < END_LENGTH)
		return RECORD_INCOMPLETE;
	put_end(end, check_of(record_bytes, length - END_LENGTH));
	if (std::memcmp(record_bytes + length - END_LENGTH, end, END_LENGTH) != 0)
		return RECORD_INCOMPLETE;
	record->by_state =
		length >= RECORD_HEADER_LENGTH &&
		std::memcmp(record_bytes, STATE_RECORD_HEADER, RECORD_HEADER_LENGTH) == 0;
	if (length < RECORD_HEADER_LENGTH + END_LENGTH ||
	    (!record->by_state && !writer_of_header(record_bytes, length, &record->writer))) {
		*why = failure_saying("not a record of this version");
		return RECORD_UNREADABLE;
	}
	return read_entries(targets, beside, length - END_LENGTH, record, named, why);
}

bool flush_directories(const pair_targets &targets, const bool slots[IMAGE_SLOTS],
		       std::size_t *failed, failure *why)
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!slots[slot])
			continue;
		const fs::path directory = directory_of(targets.image[slot]);
		// Both images in one directory: one flush covers both.
		if (slot > 0 && slots[0] && directory == directory_of(targets.image[0]))
			continue;
		if (!flush_directory(directory.u8string().c_str(), why)) {
			*failed = slot;
			return false;
		}
	}
	return true;
}
