// libFuzzer target for the offset-table walk. The input chooses a split
// point in its first four bytes; the bytes before it become the first image,
// the rest the second. After each walk the files left behind are checked
// against an independent reading of the table, byte for byte.
#include "image_space.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct expected_file {
	std::string name;
	std::int64_t start;
	std::int64_t end;
};

// Findings go here: a copy of the original standard error that stays open
// when -close_fd_mask=2 silences the walk's own messages.
std::FILE *findings = stderr;
fs::path listing_path;
fs::path work_path;
fs::path home_path;

[[noreturn]] void fail(const std::string &what)
{
	std::fprintf(findings, "fuzz_walk: %s\n", what.c_str());
	std::fflush(findings);
	std::abort();
}

std::string read_whole(const fs::path &path)
{
	std::ifstream in(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read without get_be32, so that a fault there can't hide in the oracle.
std::int64_t entry(std::size_t k)
{
	const unsigned char *p = image_space + OFFSET_TABLE_POS + 4 * k;
	const std::uint32_t raw = std::uint32_t{p[0]} << 24U | std::uint32_t{p[1]} << 16U |
				  std::uint32_t{p[2]} << 8U | p[3];
	return raw < 0x80000000U ? std::int64_t{raw} : std::int64_t{raw} - 0x100000000LL;
}

// What the walk must do with the table as it stands: which files, and
// whether it must end with a failure.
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

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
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
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 4)
		return 0;
	const std::size_t image_bytes = size - 4;
	const std::uint32_t choice = std::uint32_t{data[0]} << 24U | std::uint32_t{data[1]} << 16U |
				     std::uint32_t{data[2]} << 8U | data[3];
	const std::size_t split = choice % (image_bytes + 1);
	std::memset(image_space, 0, sizeof image_space);
	std::memcpy(image_space, data + 4, std::min(split, IMAGE_SLOT_SIZE));
	std::memcpy(image_space + IMAGE_SLOT_SIZE, data + 4 + split,
		    std::min(image_bytes - split, IMAGE_SLOT_SIZE));

	std::vector<expected_file> files;
	const bool must_succeed = model(files);
	// Only for the walk itself, so that libFuzzer's own relative paths
	// keep their meaning.
	fs::current_path(work_path);
	const bool succeeded = extract_files();
	if (succeeded != must_succeed)
		fail(succeeded ? "the walk accepted offsets outside the space"
			       : "the walk failed on a sound table");

	if (std::fflush(stdout) != 0)
		fail("can't flush the listing");
	std::string listing;
	for (const expected_file &file : files)
		listing += file.name + "\n";
	if (read_whole(listing_path) != listing)
		fail("the listing differs from the files the table delimits");
	if (ftruncate(fileno(stdout), 0) != 0 || std::fseek(stdout, 0, SEEK_SET) != 0)
		fail("can't reset the listing");

	std::size_t found = 0;
	for (const auto &dirent : fs::directory_iterator(".")) {
		const std::string name = dirent.path().filename().string();
		const auto match =
			std::find_if(files.begin(), files.end(),
				     [&](const expected_file &f) { return f.name == name; });
		if (match == files.end())
			fail("unexpected file " + name);
		const std::string bytes = read_whole(dirent.path());
		const auto length = static_cast<std::size_t>(match->end - match->start);
		if (bytes.size() != length ||
		    std::memcmp(bytes.data(), image_space + match->start, length) != 0)
			fail(name + " differs from the image space");
		found++;
	}
	if (found != files.size())
		fail("a delimited file is missing");
	for (const expected_file &file : files)
		fs::remove(file.name);
	fs::current_path(home_path);
	return 0;
}
