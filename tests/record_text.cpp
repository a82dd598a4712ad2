/*
 * Turns a file into a short text of its size and a 64-bit digest, and closes a record with a
 * checksum line. The two functions share no state and use different hashes.
 */
#include "record_text.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

constexpr std::uint64_t A = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t B = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t C = 0x165667B19E3779F9ULL;

// r must stay within 1 to 63, since a shift by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int r)
{
	return (x << r) | (x >> (64 - r));
}

// The digest of the first slot's worth of bytes: four lanes take the words
// of each 32-byte stripe in turn, the bytes past the last stripe go in one
// by one.
std::uint64_t digest(const std::vector<unsigned char> &bytes)
{
	std::uint64_t lanes[4] = {A, B, C, A ^ B};
	// 70 bytes make 2 stripes, so 8 words, and leave 6 bytes for the last loop.
	const std::size_t stripes = bytes.size() / 32;
	for (std::size_t word = 0; word < stripes * 4; word++) {
		std::uint64_t value = 0;
		// Reads the word little-endian on any host.
		for (int byte = 7; byte >= 0; byte--)
			value = value << 8 | bytes[word * 8 + static_cast<std::size_t>(byte)];
		std::uint64_t &lane = lanes[word % 4];
		lane = rotl(lane + value * B, 31) * A;
	}
	std::uint64_t h = static_cast<std::uint64_t>(bytes.size()) * C;
	for (const std::uint64_t lane : lanes)
		h = rotl((h ^ lane) * A, 27);
	for (std::size_t i = stripes * 32; i < bytes.size(); i++)
		h = (h ^ bytes[i]) * C;
	h = (h ^ (h >> 33)) * B;
	h = (h ^ (h >> 29)) * C;
	return h ^ (h >> 32);
}

} // namespace

std::string state_of_file(const std::string &path)
{
	struct stat status {};
	if (lstat(path.c_str(), &status) != 0)
		return "missing";
	std::ifstream in(path, std::ios::binary);
	std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
					 std::istreambuf_iterator<char>());
	// The size printed below still counts the bytes cut off here.
	if (bytes.size() > 0x268000)
		bytes.resize(0x268000);
	char text[64];
	std::snprintf(text, sizeof text, "%llu %016llx",
		      static_cast<unsigned long long>(status.st_size),
		      static_cast<unsigned long long>(digest(bytes)));
	return text;
}

std::string with_end_line(const std::string &record)
{
	unsigned long long check = 14695981039346656037ULL;
	// Without the cast, a byte from 0x80 up could sign-extend and flip the high bits of the check.
	for (const char byte : record)
		check = (check ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
	char end[32];
	std::snprintf(end, sizeof end, "end %016llx\n", check);
	return record + end;
}
