/*
 * Gives the fuzz targets their scratch files, their images and the result to check the programs
 * against. set_up_scratch must run first, since it sets the paths and sends standard output to the
 * file that take_listing reads. For each input split_input fills the image space, and model reads
 * the table from that same space, so its answer holds only while the table there is unchanged.
 */
#include "fuzz_support.h"

#include "core/image_pair.h"
#include "core/image_space.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

fs::path work_path;
fs::path listing_path;
fs::path home_path;

// Findings go here: a copy of the original standard error that stays open
// when -close_fd_mask=2 silences the programs' own messages.
static std::FILE *findings = stderr;
static const char *target_name = "fuzz";

void fail(const std::string &what)
{
	std::fprintf(findings, "%s: %s\n", target_name, what.c_str());
	std::fflush(findings);
	std::abort();
}

void set_up_scratch(const char *target)
{
	target_name = target;
	const int report_fd = dup(STDERR_FILENO);
	if (report_fd >= 0)
		findings = fdopen(report_fd, "w");
	if (findings == nullptr)
		findings = stderr;
	const fs::path base =
		fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
	std::string templ = (base / "korvane-fuzz-XXXXXX").string();
	if (mkdtemp(templ.data()) == nullptr)
		fail("can't make a scratch directory");
	const fs::path scratch = templ;
	fs::create_directory(scratch / "work");
	listing_path = scratch / "listing";
	if (std::freopen(listing_path.c_str(), "w", stdout) == nullptr)
		fail("can't catch the listing");
	work_path = scratch / "work";
	home_path = fs::current_path();
}

// A file that can't be opened reads as empty, so here a missing file looks like an empty one.
std::string read_whole(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const fs::path &path, const std::string &bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	if (!out.flush())
		fail("can't write " + path.string());
}

std::string take_listing()
{
	if (std::fflush(stdout) != 0)
		fail("can't flush the listing");
	std::string listing = read_whole(listing_path);
	// Truncating alone would leave the stream's position where it was, and the next listing would
	// start after a gap of zero bytes.
	if (ftruncate(fileno(stdout), 0) != 0 || std::fseek(stdout, 0, SEEK_SET) != 0)
		fail("can't reset the listing");
	return listing;
}

bool split_input(const std::uint8_t *data, std::size_t size, std::string *first,
		 std::string *second)
{
	if (size < 4)
		return false;
	const std::size_t image_bytes = size - 4;
	const std::uint32_t choice = std::uint32_t{data[0]} << 24U | std::uint32_t{data[1]} << 16U |
				     std::uint32_t{data[2]} << 8U | data[3];
	// The + 1 lets either image be empty. With 10 image bytes and a choice of 25, 25 % 11 = 3
	// gives three bytes to the first image and seven to the second.
	const std::size_t split = choice % (image_bytes + 1);
	const char *bytes = reinterpret_cast<const char *>(data + 4);
	first->assign(bytes, split);
	second->assign(bytes + split, image_bytes - split);
	std::memset(image_space(), 0, IMAGE_SPACE_SIZE);
	std::memcpy(image_space(), first->data(), std::min(first->size(), IMAGE_SLOT_SIZE));
	std::memcpy(image_space() + IMAGE_SLOT_SIZE, second->data(),
		    std::min(second->size(), IMAGE_SLOT_SIZE));
	return true;
}

// Read without get_be32, so that a fault there can't hide in the oracle.
static std::int64_t entry(std::size_t k)
{
	const unsigned char *p = image_space() + OFFSET_TABLE_POS + 4 * k;
	const std::uint32_t raw = std::uint32_t{p[0]} << 24U | std::uint32_t{p[1]} << 16U |
				  std::uint32_t{p[2]} << 8U | p[3];
	// Entries are signed: 0xFFFFFFFF becomes -1.
	return raw < 0x80000000U ? std::int64_t{raw} : std::int64_t{raw} - 0x100000000LL;
}

// Entries 0x10, 0x20, 0x20, 0x08 give 00.bin from 0x10 to 0x20, skip 01 as empty and stop with
// true at the fall to 0x08. The fall is tested before the range, so a negative end after a larger
// start ends the walk without a failure. Files found before a false return stay in the list.
bool model(std::vector<expected_file> &files)
{
	for (std::size_t k = 0; k < OFFSET_TABLE_ENTRIES - 1; k++) {
		const std::int64_t start = entry(k);
		const std::int64_t end = entry(k + 1);
		if (start == end)
			continue;
		if (end < start)
			return true;
		if (start < 0 || end > static_cast<std::int64_t>(IMAGE_SPACE_SIZE))
			return false;
		char name[16];
		std::snprintf(name, sizeof name, "%02zx.bin", k);
		files.push_back({name, start, end});
	}
	return true;
}

std::uint32_t fuzz_random::next()
{
	state = state * 6364136223846793005ULL + 1442695040888963407ULL;
	// The low bits of such a generator repeat in short cycles, so the top 31 are returned.
	return static_cast<std::uint32_t>(state >> 33U);
}

fuzz_random seeded_by(const std::uint8_t *data, std::size_t size)
{
	fuzz_random random{14695981039346656037ULL};
	for (std::size_t i = 0; i < size; i++)
		random.state = (random.state ^ data[i]) * 1099511628211ULL;
	return random;
}

std::string file_identity_of(const char *path)
{
	struct stat status {};
	if (stat(path, &status) != 0)
		fail(std::string("can't stat ") + path);
	return std::to_string(status.st_ino) + "@" + std::to_string(status.st_mtim.tv_sec) + "." +
	       std::to_string(status.st_mtim.tv_nsec);
}

void load_pair(image_pair *pair)
{
	std::memset(image_space(), 0, IMAGE_SPACE_SIZE);
	// fuzz_insert loads the same pair twice for one input, so what the earlier load holds is
	// released before the images are opened and locked again.
	release_images(pair);
	if (!open_image_pair(pair, EXCLUSIVE_LOCK) || !load_opened_images(pair, EXCLUSIVE_LOCK))
		fail("can't load the images");
}
