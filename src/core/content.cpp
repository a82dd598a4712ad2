#include "core/content.h"
#include "core/image_space.h"
#include "platform/storage.h"

#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>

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

// The host's own byte order, which compilers fold to a constant.
static bool little_endian_host()
{
	const std::uint16_t one = 1;
	unsigned char first = 0;
	std::memcpy(&first, &one, 1);
	return first == 1;
}

// One load on a little-endian host: a word put together byte by byte costs
// a slot's digest five times as long.
static std::uint64_t little_endian_word(const unsigned char *p)
{
	std::uint64_t word = 0;
	if (little_endian_host()) {
		std::memcpy(&word, p, sizeof word);
		return word;
	}
	for (unsigned i = 0; i < 8; i++)
		word |= static_cast<std::uint64_t>(p[i]) << (8U * i);
	return word;
}

// The lanes take the words of each 32-byte stripe in turn; the bytes past
// the last whole stripe are mixed in at the end, one by one.
struct digest_lanes {
	std::uint64_t lane[LANES];
};

static digest_lanes first_lanes()
{
	return {{MIX_A, MIX_B, MIX_C, MIX_A ^ MIX_B}};
}

static std::uint64_t mixed_lane(std::uint64_t lane, const unsigned char *word)
{
	return rotate_left(lane + little_endian_word(word) * MIX_B, 31) * MIX_A;
}

// Takes the whole stripes of the bytes; returns how many bytes they were.
// The lanes stay in registers: bytes may alias them through a pointer, so
// the compiler would store and load each lane on every word.
static std::size_t take_stripes(digest_lanes *lanes, const unsigned char *bytes, std::size_t length)
{
	std::uint64_t first = lanes->lane[0];
	std::uint64_t second = lanes->lane[1];
	std::uint64_t third = lanes->lane[2];
	std::uint64_t fourth = lanes->lane[3];
	std::size_t at = 0;
	for (; at + STRIPE <= length; at += STRIPE) {
		first = mixed_lane(first, bytes + at);
		second = mixed_lane(second, bytes + at + 8);
		third = mixed_lane(third, bytes + at + 16);
		fourth = mixed_lane(fourth, bytes + at + 24);
	}
	*lanes = {{first, second, third, fourth}};
	return at;
}

static std::uint64_t finish(const digest_lanes &lanes, std::uint64_t length,
			    const unsigned char *tail, std::size_t tail_length)
{
	std::uint64_t digest =
		std::accumulate(std::begin(lanes.lane), std::end(lanes.lane), length * MIX_C,
				[](std::uint64_t sum, std::uint64_t lane) {
					return rotate_left((sum ^ lane) * MIX_A, 27);
				});
	for (std::size_t i = 0; i < tail_length; i++)
		digest = (digest ^ tail[i]) * MIX_C;
	digest ^= digest >> 33U;
	digest *= MIX_B;
	digest ^= digest >> 29U;
	digest *= MIX_C;
	digest ^= digest >> 32U;
	return digest;
}

unsigned long long digest_of(const unsigned char *bytes, std::size_t length)
{
	digest_lanes lanes = first_lanes();
	const std::size_t striped = take_stripes(&lanes, bytes, length);
	return finish(lanes, length, bytes + striped, length - striped);
}

// A file is read in pieces of whole stripes, so that looking at one costs
// no memory of the size of a slot.
static unsigned char piece[64 * STRIPE * 128];

bool content_of_file(std::FILE *file, file_content *content, failure *why)
{
	unsigned long long size = 0;
	if (!regular_file_size(file, &size)) {
		*why = failure_saying("not a regular file");
		return false;
	}
	if (std::fseek(file, 0, SEEK_SET) != 0) {
		*why = system_failure();
		return false;
	}
	const std::size_t wanted =
		size < IMAGE_SLOT_SIZE ? static_cast<std::size_t>(size) : IMAGE_SLOT_SIZE;
	digest_lanes lanes = first_lanes();
	std::size_t done = 0;
	std::size_t got = 0;
	do {
		const std::size_t asked =
			wanted - done < sizeof piece ? wanted - done : sizeof piece;
		got = std::fread(piece, 1, asked, file);
		if (std::ferror(file) != 0) {
			*why = system_failure();
			return false;
		}
		done += got;
		// Only the last piece has bytes past its whole stripes.
		if (got == sizeof piece)
			(void)take_stripes(&lanes, piece, got);
	} while (got == sizeof piece && done < wanted);
	// One that shrank meanwhile is no state a record can name.
	if (done != wanted) {
		*why = failure_saying("it changed while it was read");
		return false;
	}
	const std::size_t striped = got == sizeof piece ? got : take_stripes(&lanes, piece, got);
	*content = {size, finish(lanes, wanted, piece + striped, got - striped)};
	return true;
}

bool file_holds(std::FILE *file, std::size_t offset, const unsigned char *bytes, std::size_t length)
{
	unsigned long long size = 0;
	// A slot's offsets fit a long everywhere.
	if (!regular_file_size(file, &size) || size < offset + length ||
	    std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0)
		return false;
	for (std::size_t done = 0; done < length;) {
		const std::size_t asked =
			length - done < sizeof piece ? length - done : sizeof piece;
		if (std::fread(piece, 1, asked, file) != asked ||
		    std::memcmp(piece, bytes + done, asked) != 0)
			return false;
		done += asked;
	}
	return true;
}
