// What the fuzz targets share: a scratch directory that catches the listing,
// a way to report findings, and an independent reading of the table.
#ifndef KORVANE_FUZZ_SUPPORT_H
#define KORVANE_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct expected_file {
	std::string name;
	std::int64_t start;
	std::int64_t end;
};

// The scratch directory for runs, and where standard output goes.
extern std::filesystem::path work_path;
extern std::filesystem::path listing_path;
extern std::filesystem::path home_path;

// Sends standard output to a file in a fresh scratch directory and keeps a
// copy of standard error for findings; for LLVMFuzzerInitialize.
void set_up_scratch(const char *target);

[[noreturn]] void fail(const std::string &what);

std::string read_whole(const std::filesystem::path &path);

// Writes the bytes as the whole file, or fails.
void write_whole(const std::filesystem::path &path, const std::string &bytes);

// The listing written since the last call, which empties it.
std::string take_listing();

// Fills the image space from a fuzz input: four bytes choose the split
// point, the bytes before it are the first image, the rest the second.
// Returns false for an input too short to split.
bool split_input(const std::uint8_t *data, std::size_t size, std::string *first,
		 std::string *second);

// What the walk must do with the table in the image space as it stands:
// which files, and whether it must end without a failure.
bool model(std::vector<expected_file> &files);

// Numbers that follow from the input alone, so that a finding repeats.
struct fuzz_random {
	std::uint64_t state;
	std::uint32_t next();
};
fuzz_random seeded_by(const std::uint8_t *data, std::size_t size);

// A file's inode and modification time: the same only while nothing
// replaced or wrote it.
std::string file_identity_of(const char *path);

struct image_pair;
// Loads the pair afresh into an emptied space, holding it as an insertion
// does, or fails.
void load_pair(image_pair *pair);

#endif
