#include "pair.h"
#include "storage.h"

#include <cstring>
#include <string>

// Paths are UTF-8 as typed, here and on Windows (the programs' code page);
// u8path and u8string keep them so on both.
namespace fs = std::filesystem;

fs::path image_target[IMAGE_SLOTS];

void find_targets(const char *const paths[IMAGE_SLOTS])
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		const char *target = replacement_target(paths[slot]);
		image_target[slot] = target != nullptr ? fs::u8path(target) : fs::path();
	}
}

static fs::path with_suffix(const fs::path &file, const char *suffix)
{
	fs::path named = file;
	named += suffix;
	return named;
}

fs::path copy_of(std::size_t slot)
{
	return with_suffix(image_target[slot], COPY_SUFFIX);
}

fs::path record_beside(std::size_t slot)
{
	return with_suffix(image_target[slot], RECORD_SUFFIX);
}

fs::path directory_of(const fs::path &file)
{
	const fs::path directory = file.parent_path();
	return directory.empty() ? fs::path(".") : directory;
}

std::size_t slot_with_record()
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (image_target[slot].empty())
			continue;
		// Whatever has the name, even a dangling link, is there.
		if (name_taken(record_beside(slot).u8string().c_str()))
			return slot;
	}
	return IMAGE_SLOTS;
}

// Two image paths of any length, their copies' and a few words: the record
// never needs more.
static char record_bytes[8 * 32768];

constexpr char RECORD_HEADER[] = "korvane-insert pair record\n";
constexpr std::size_t HEADER_LENGTH = sizeof RECORD_HEADER - 1;
// "end ", a check of everything before it in 16 hexadecimal digits, "\n":
// a record cut short, or with a block lost, is never taken for whole.
constexpr std::size_t END_LENGTH = 4 + 16 + 1;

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
	const char *name = canonical_path(file.u8string().c_str());
	if (name == nullptr)
		return false;
	*full = fs::u8path(name);
	return true;
}

// How the record names a slot's image: relative to its own directory, so
// that the pair's folder may be moved; from the root where no relative way
// leads there (another drive).
static bool entry_of(std::size_t slot, const fs::path &directory, std::string *entry)
{
	fs::path own;
	if (!canonical(directory_of(image_target[slot]), &own))
		return false;
	const fs::path relative = own.lexically_relative(directory);
	const fs::path name = image_target[slot].filename();
	if (relative.empty())
		*entry = (own / name).u8string();
	else if (relative == ".")
		*entry = name.u8string();
	else
		*entry = (relative / name).u8string();
	return true;
}

bool write_record(const bool names_copy[IMAGE_SLOTS])
{
	fs::path directory;
	if (!canonical(directory_of(image_target[0]), &directory)) {
		note_reason("no such file or directory");
		return false;
	}
	std::size_t length = HEADER_LENGTH;
	std::memcpy(record_bytes, RECORD_HEADER, HEADER_LENGTH);
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		std::string entry;
		if (!names_copy[slot])
			continue;
		if (!entry_of(slot, directory, &entry)) {
			note_reason("no such file or directory");
			return false;
		}
		const std::string copy = entry + COPY_SUFFIX;
		if (length + copy.size() + entry.size() + 2 + END_LENGTH > sizeof record_bytes) {
			note_reason("the name is too long");
			return false;
		}
		std::memcpy(record_bytes + length, copy.c_str(), copy.size() + 1);
		length += copy.size() + 1;
		std::memcpy(record_bytes + length, entry.c_str(), entry.size() + 1);
		length += entry.size() + 1;
	}
	put_end(record_bytes + length, check_of(record_bytes, length));
	length += END_LENGTH;

	const std::string path = record_beside(0).u8string();
	std::FILE *out = create_new_file(path.c_str());
	if (out == nullptr) {
		note_system_error();
		return false;
	}
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	bool written = std::fwrite(record_bytes, 1, length, out) == length;
	if (!written)
		note_system_error();
	written = written && flush_to_storage(out);
	if (std::fclose(out) != 0 && written) {
		note_system_error();
		written = false;
	}
	// On disk before any rename, or a crash could leave a pair half
	// replaced with nothing to say so.
	if (written && !flush_directory(directory_of(image_target[0]).u8string().c_str()))
		written = false;
	if (!written)
		(void)remove_file(path.c_str());
	return written;
}

// Which of this pair's images the entry names, IMAGE_SLOTS for none.
static std::size_t slot_named(const fs::path &directory, const char *entry)
{
	fs::path named;
	if (!canonical(directory / fs::u8path(entry), &named))
		return IMAGE_SLOTS;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		fs::path own;
		if (!image_target[slot].empty() && canonical(image_target[slot], &own) &&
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

record_state read_record(std::size_t slot, bool names_copy[IMAGE_SLOTS])
{
	for (std::size_t i = 0; i < IMAGE_SLOTS; i++)
		names_copy[i] = false;
	std::FILE *in = open_for_reading(record_beside(slot).u8string().c_str());
	if (in == nullptr)
		return RECORD_INCOMPLETE;
	(void)std::setvbuf(in, nullptr, _IONBF, 0);
	const std::size_t length = std::fread(record_bytes, 1, sizeof record_bytes, in);
	(void)std::fclose(in);
	if (length < HEADER_LENGTH + END_LENGTH ||
	    std::memcmp(record_bytes, RECORD_HEADER, HEADER_LENGTH) != 0)
		return RECORD_INCOMPLETE;
	char end[END_LENGTH + 1];
	put_end(end, check_of(record_bytes, length - END_LENGTH));
	if (std::memcmp(record_bytes + length - END_LENGTH, end, END_LENGTH) != 0)
		return RECORD_INCOMPLETE;

	// Whole: every entry must be the copy of one of this pair's images.
	fs::path directory;
	if (!canonical(directory_of(image_target[slot]), &directory))
		return RECORD_FOREIGN;
	const std::size_t entries_end = length - END_LENGTH;
	std::size_t at = HEADER_LENGTH;
	bool foreign = at == entries_end;
	while (at < entries_end) {
		const char *copy = field(&at, entries_end);
		const char *image = copy == nullptr ? nullptr : field(&at, entries_end);
		if (image == nullptr)
			return RECORD_FOREIGN;
		const std::size_t named = slot_named(directory, image);
		if (named == IMAGE_SLOTS || names_copy[named] ||
		    std::string(copy) != std::string(image) + COPY_SUFFIX) {
			foreign = true;
			continue;
		}
		names_copy[named] = true;
	}
	return foreign ? RECORD_FOREIGN : RECORD_COMPLETE;
}
