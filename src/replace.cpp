#include "insert.h"
#include "storage.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

// Paths are UTF-8 as typed, here and on Windows (the programs' code page);
// u8path and u8string keep them so on both.
namespace fs = std::filesystem;

// For each changed image: the file to replace, past a symbolic link, and
// the complete new copy beside it until it is renamed over that file.
static fs::path targets[IMAGE_SLOTS];
static fs::path copies[IMAGE_SLOTS];
// Each copy open again and locked from when it is complete until after the
// renames: between the two renames the first image's name already names
// its copy, and a cut that takes its lock there must wait for the second.
static std::FILE *copy_locks[IMAGE_SLOTS];

// What lies beyond one slot of a longer image passes through here.
static unsigned char tail_buffer[256 * 1024];

// One name per image, so that crashed runs can't pile up copies: a copy of
// this name that a run finds while it holds the image's lock was left by a
// run that died, and is removed.
constexpr const char *COPY_SUFFIX = ".korvane-insert";

// The image is still open from its loading; its bytes past the slot follow.
static bool copy_tail(std::size_t slot, std::FILE *out)
{
	std::FILE *in = image_file[slot];
	bool copied = std::fseek(in, static_cast<long>(IMAGE_SLOT_SIZE), SEEK_SET) == 0;
	std::size_t got = 0;
	while (copied && (got = std::fread(tail_buffer, 1, sizeof tail_buffer, in)) > 0)
		copied = std::fwrite(tail_buffer, 1, got, out) == got;
	return copied && std::ferror(in) == 0;
}

static std::FILE *create_copy(std::size_t slot)
{
	copies[slot] = targets[slot];
	copies[slot] += COPY_SUFFIX;
	const std::string name = copies[slot].u8string();
	errno = 0;
	std::FILE *out = create_new_file(name.c_str());
	if (out == nullptr && errno == EEXIST && std::remove(name.c_str()) == 0)
		out = create_new_file(name.c_str());
	if (out == nullptr)
		copies[slot].clear();
	return out;
}

static bool write_copy(std::size_t slot, const char *path)
{
	// The path must still name the file that was loaded and locked.
	if (!names_regular_file(path, image_identity[slot]))
		return false;
	std::error_code error;
	const fs::path typed = fs::u8path(path);
	targets[slot] = fs::is_symlink(fs::symlink_status(typed, error))
				? fs::canonical(typed, error)
				: typed;
	if (error || !writable_in_place(targets[slot].u8string().c_str(), image_file[slot]))
		return false;

	std::FILE *out = create_copy(slot);
	if (out == nullptr)
		return false;
	// Unbuffered: the slot goes to the file in one write from the space.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	const std::size_t length = image_length[slot];
	bool written = std::fwrite(image_space + slot * IMAGE_SLOT_SIZE, 1, length, out) == length;
	// Only an image that filled its slot can go on beyond it.
	if (written && length == IMAGE_SLOT_SIZE)
		written = copy_tail(slot, out);
	written = written && carry_over_attributes(image_file[slot], out) && flush_to_storage(out);
	if (std::fclose(out) != 0)
		written = false;
	if (!written)
		return false;
	if (LOCKS_BY_PATH)
		return true;
	copy_locks[slot] = open_image_file(copies[slot].u8string().c_str());
	if (copy_locks[slot] == nullptr)
		return false;
	(void)lock_file(copy_locks[slot], EXCLUSIVE_LOCK);
	return true;
}

static void release_copies()
{
	for (std::FILE *&lock : copy_locks) {
		if (lock != nullptr)
			(void)std::fclose(lock);
		lock = nullptr;
	}
}

static void discard_copies()
{
	release_copies();
	for (fs::path &copy : copies) {
		if (copy.empty())
			continue;
		std::error_code ignored;
		fs::remove(copy, ignored);
		copy.clear();
	}
}

// Reported only once every copy is closed, so that the message can't land
// in one that took the number of a closed standard error.
static bool refuse(const char *path)
{
	discard_copies();
	report("can't replace %s\n", path);
	return false;
}

// Flushes each directory that took a rename once; names the first image
// whose directory could not be flushed.
static bool flush_directories(const char *const paths[IMAGE_SLOTS])
{
	bool flushed = true;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!image_changed[slot])
			continue;
		const fs::path directory = targets[slot].parent_path();
		// Both images in one directory: one flush covers both renames.
		if (slot > 0 && image_changed[0] && directory == targets[0].parent_path())
			continue;
		if (!flush_directory(directory.empty() ? "." : directory.u8string().c_str()) &&
		    flushed) {
			report("can't flush %s\n", paths[slot]);
			flushed = false;
		}
	}
	return flushed;
}

bool replace_images(const char *const paths[IMAGE_SLOTS])
{
	if (!image_changed[0] && !image_changed[1])
		return true;
	// One file can't take two different slots.
	const bool same_file = same_identity(image_identity[0], image_identity[1]);
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (image_changed[slot] && (same_file || !write_copy(slot, paths[slot])))
			return refuse(paths[slot]);

	// Windows renames nothing over an open file; the path locks still hold.
	if (LOCKS_BY_PATH)
		close_image_files();
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!image_changed[slot])
			continue;
		if (replace_file(copies[slot].u8string().c_str(),
				 targets[slot].u8string().c_str())) {
			copies[slot].clear();
			continue;
		}
		discard_copies();
		// A rename can't be taken back safely; a second run finishes the job.
		if (slot > 0 && image_changed[0])
			report("can't replace %s after replacing %s\n", paths[slot], paths[0]);
		else
			report("can't replace %s\n", paths[slot]);
		return false;
	}
	release_copies();
	return flush_directories(paths);
}
