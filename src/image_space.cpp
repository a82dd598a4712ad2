#include "image_space.h"

#include <cstdio>

unsigned char image_space[IMAGE_SPACE_SIZE];

std::int32_t get_be32(const unsigned char *p)
{
	const std::uint32_t value =
		static_cast<std::uint32_t>(p[0]) << 24U | static_cast<std::uint32_t>(p[1]) << 16U |
		static_cast<std::uint32_t>(p[2]) << 8U | static_cast<std::uint32_t>(p[3]);
	// The top byte lands in the sign bit: the conversion wraps with every
	// compiler we build with, and by rule from C++20 on.
	return static_cast<std::int32_t>(value);
}

void report(const char *format, const char *subject)
{
	// With standard error gone there is nobody left to tell.
	(void)std::fprintf(stderr, format, subject);
}

// One open, one write and one close: the stream is unbuffered, so the run
// goes to the kernel straight out of the image space. A file that did not
// get every byte is removed, so that nothing truncated looks complete.
static bool write_file(const char *name, const unsigned char *bytes, std::size_t length)
{
	std::FILE *out = std::fopen(name, "wb");
	if (out == nullptr) {
		report("can't create %s\n", name);
		return false;
	}
	// Without a buffer the stream cannot fail here, and a buffered stream
	// would still write every byte; nothing hangs on the result.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	bool written = std::fwrite(bytes, 1, length, out) == length;
	if (std::fclose(out) != 0)
		written = false;
	if (!written) {
		(void)std::remove(name);
		report("can't write %s\n", name);
	}
	return written;
}

bool extract_files()
{
	const unsigned char *table = image_space + OFFSET_TABLE_POS;
	constexpr auto space_end = static_cast<std::int64_t>(IMAGE_SPACE_SIZE);

	for (std::size_t k = 0; k + 1 < OFFSET_TABLE_ENTRIES; k++) {
		const std::int32_t start = get_be32(table + 4 * k);
		const std::int32_t end = get_be32(table + 4 * k + 4);
		if (start == end)
			continue;
		if (end < start)
			break;

		char name[sizeof "fe.bin"];
		(void)std::snprintf(name, sizeof name, "%02x.bin", static_cast<unsigned>(k));
		// Checked before any subtraction, so that no pair can overflow.
		if (start < 0 || end > space_end) {
			report("bad offsets for %s\n", name);
			return false;
		}
		// Failures of the listing are collected by the stream and reported
		// once at the end; the files matter more than the names.
		(void)std::printf("%s\n", name);
		const auto length = static_cast<std::size_t>(end - start);
		if (!write_file(name, image_space + start, length))
			return false;
	}
	return true;
}
