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

// What lies beyond one slot of a longer image passes through here.
static unsigned char tail_buffer[256 * 1024];

constexpr int COPY_NAME_TRIES = 100;

static bool copy_tail(const fs::path &original, std::FILE *out)
{
	std::FILE *in = std::fopen(original.u8string().c_str(), "rb");
	if (in == nullptr)
		return false;
	(void)std::setvbuf(in, nullptr, _IONBF, 0);
	bool copied = std::fseek(in, static_cast<long>(IMAGE_SLOT_SIZE), SEEK_SET) == 0;
	std::size_t got = 0;
	while (copied && (got = std::fread(tail_buffer, 1, sizeof tail_buffer, in)) > 0)
		copied = std::fwrite(tail_buffer, 1, got, out) == got;
	if (std::ferror(in) != 0)
		copied = false;
	if (std::fclose(in) != 0)
		copied = false;
	return copied;
}

// A name of our own beside the target: an existing file is never taken.
static std::FILE *create_copy(std::size_t slot)
{
	for (int n = 0; n < COPY_NAME_TRIES; n++) {
		copies[slot] = targets[slot];
		copies[slot] += ".korvane-insert-" + std::to_string(n);
		errno = 0;
		std::FILE *out = create_new_file(copies[slot].u8string().c_str());
		if (out != nullptr)
			return out;
		if (errno != EEXIST)
			break;
	}
	copies[slot].clear();
	return nullptr;
}

static bool write_copy(std::size_t slot, const char *path)
{
	std::error_code error;
	const fs::path typed = fs::u8path(path);
	const fs::file_status status = fs::status(typed, error);
	if (error || !fs::is_regular_file(status))
		return false;
	targets[slot] = fs::is_symlink(fs::symlink_status(typed, error))
				? fs::canonical(typed, error)
				: typed;
	if (error)
		return false;

	std::FILE *out = create_copy(slot);
	if (out == nullptr)
		return false;
	// Unbuffered: the slot goes to the file in one write from the space.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	const std::size_t length = image_length[slot];
	bool written = std::fwrite(image_space + slot * IMAGE_SLOT_SIZE, 1, length, out) == length;
	// Only an image that filled its slot can go on beyond it.
	if (written && length == IMAGE_SLOT_SIZE) {
		const std::uintmax_t size = fs::file_size(targets[slot], error);
		written = !error && (size <= IMAGE_SLOT_SIZE || copy_tail(targets[slot], out));
	}
	if (written) {
		fs::permissions(copies[slot], status.permissions(), fs::perm_options::replace,
				error);
		written = !error && flush_to_storage(out);
	}
	if (std::fclose(out) != 0)
		written = false;
	return written;
}

static void discard_copies()
{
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

bool replace_images(const char *const paths[IMAGE_SLOTS])
{
	if (!image_changed[0] && !image_changed[1])
		return true;
	std::error_code error;
	// One file can't take two different slots.
	const bool same_file =
		fs::equivalent(fs::u8path(paths[0]), fs::u8path(paths[1]), error) && !error;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (image_changed[slot] && (same_file || !write_copy(slot, paths[slot])))
			return refuse(paths[slot]);

	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!image_changed[slot])
			continue;
		fs::rename(copies[slot], targets[slot], error);
		if (error)
			return refuse(paths[slot]);
		copies[slot].clear();
	}
	fs::path flushed;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!image_changed[slot])
			continue;
		const fs::path directory = targets[slot].parent_path();
		// Both images in one directory: one flush covers both renames.
		if (slot > 0 && image_changed[0] && directory == flushed)
			continue;
		flushed = directory;
		if (!flush_directory(directory.empty() ? "." : directory.u8string().c_str()))
			return refuse(paths[slot]);
	}
	return true;
}
