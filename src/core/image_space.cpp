#include "core/image_space.h"

// The one space: each image in its slot, the second behind the first.
static unsigned char space[IMAGE_SPACE_SIZE];

unsigned char *image_space()
{
	return space;
}

// Which release this is, for strings, file and a look into the program: the
// programs take no option to print it.
[[gnu::used]] static const char korvane_release[] = "korvane " KORVANE_VERSION;

std::int32_t get_be32(const unsigned char *p)
{
	const std::uint32_t value =
		static_cast<std::uint32_t>(p[0]) << 24U | static_cast<std::uint32_t>(p[1]) << 16U |
		static_cast<std::uint32_t>(p[2]) << 8U | static_cast<std::uint32_t>(p[3]);
	// The top byte lands in the sign bit: the conversion wraps with every
	// compiler we build with, and by rule from C++20 on.
	return static_cast<std::int32_t>(value);
}

bool all_zero(const unsigned char *bytes, std::size_t length)
{
	for (std::size_t i = 0; i < length; i++)
		if (bytes[i] != 0)
			return false;
	return true;
}

// The bounds pair up as two ranges.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
bool overlap(std::size_t start, std::size_t length, std::size_t from, std::size_t to,
	     std::size_t *first, std::size_t *last)
{
	const std::size_t lo = start > from ? start : from;
	const std::size_t hi = start + length < to ? start + length : to;
	if (lo >= hi)
		return false;
	*first = lo - start;
	*last = hi - start;
	return true;
}
