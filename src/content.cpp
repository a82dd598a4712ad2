#include "content.h"
#include "image_space.h"
#include "storage.h"

#include <cstdint>

bool same_content(const file_content &a, const file_content &b)
{
	return a.size == b.size && a.digest == b.digest;
}

// Odd constants with their bits well spread; four lanes keep the
// multiplier busy, so a slot costs a fraction of a millisecond.
constexpr std::uint64_t MIX_A = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t MIX_B = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t MIX_C = 0x165667B19E3779F9ULL;
constexpr std::size_t LANES = 4;
constexpr std::size_t STRIPE = 8 * LANES;

static std::uint64_t rotate_left(std::uint64_t value, unsigned bits)
{
	return value << bits | value >> (64U - bits);
}

static std::uint64_t little_endian_word(const unsigned char *p)
{
	std::uint64_t word = 0;
	for (unsigned i = 0; i < 8; i++)
		word |= static_cast<std::uint64_t>(p[i]) << (8U * i);
	return word;
}

unsigned long long digest_of(const unsigned char *bytes, std::size_t length)
{
	std::uint64_t lane[LANES] = {MIX_A, MIX_B, MIX_C, MIX_A ^ MIX_B};
	std::size_t at = 0;
	for (; at + STRIPE <= length; at += STRIPE)
		for (std::size_t i = 0; i < LANES; i++)
			lane[i] = rotate_left(lane[i] + little_endian_word(bytes + at + 8 * i) *
								MIX_B,
					      31) *
				  MIX_A;
	std::uint64_t digest = static_cast<std::uint64_t>(length) * MIX_C;
	for (const std::uint64_t value : lane)
		digest = rotate_left((digest ^ value) * MIX_A, 27);
	for (; at < length; at++)
		digest = (digest ^ bytes[at]) * MIX_C;
	digest ^= digest >> 33U;
	digest *= MIX_B;
	digest ^= digest >> 29U;
	digest *= MIX_C;
	digest ^= digest >> 32U;
	return digest;
}

// A slot's worth of a file that the recovery looks at; the image space is
// not loaded yet then, and a run that writes a record has its images open.
static unsigned char slot_bytes[IMAGE_SLOT_SIZE];

bool content_of_file(std::FILE *file, file_content *content)
{
	unsigned long long size = 0;
	if (!regular_file_size(file, &size)) {
		note_reason("not a regular file");
		return false;
	}
	const std::size_t wanted =
		size < IMAGE_SLOT_SIZE ? static_cast<std::size_t>(size) : IMAGE_SLOT_SIZE;
	if (std::fseek(file, 0, SEEK_SET) != 0) {
		note_system_error();
		return false;
	}
	const std::size_t got = std::fread(slot_bytes, 1, wanted, file);
	if (std::ferror(file) != 0) {
		note_system_error();
		return false;
	}
	// One that shrank meanwhile is no state a record can name.
	if (got != wanted) {
		note_reason("it changed while it was read");
		return false;
	}
	*content = {size, digest_of(slot_bytes, got)};
	return true;
}
