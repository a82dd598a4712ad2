// libFuzzer target for the offset-table walk. The input chooses a split
// point in its first four bytes; the bytes before it become the first image,
// the rest the second. After each walk the files left behind are checked
// against an independent reading of the table, byte for byte, and so are
// the lines of the map.
#include "core/image_space.h"
#include "cut/extract.h"
#include "cut/map.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	set_up_scratch("fuzz_walk");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string first;
	std::string second;
	if (!split_input(data, size, &first, &second))
		return 0;

	std::vector<expected_file> files;
	const bool must_succeed = model(files);
	// Only for the walk itself, so that libFuzzer's own relative paths
	// keep their meaning.
	fs::current_path(work_path);
	const bool succeeded = extract_files();
	if (succeeded != must_succeed)
		fail(succeeded ? "the walk accepted offsets outside the space"
			       : "the walk failed on a sound table");

	std::string listing;
	for (const expected_file &file : files)
		listing += file.name + "\n";
	if (take_listing() != listing)
		fail("the listing differs from the files the table delimits");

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
		    std::memcmp(bytes.data(), image_space() + match->start, length) != 0)
			fail(name + " differs from the image space");
		found++;
	}
	if (found != files.size())
		fail("a delimited file is missing");

	// The map describes exactly the files the walk wrote: the same names in
	// the same order, each with its place and a length equal to the file's.
	image_pair pair{};
	pair.length[0] = std::min(first.size(), IMAGE_SLOT_SIZE);
	pair.length[1] = std::min(second.size(), IMAGE_SLOT_SIZE);
	const bool mapped = map_files(pair);
	std::istringstream lines(take_listing());
	if (mapped != must_succeed)
		fail("the map and the walk disagree on the table");
	std::size_t listed = 0;
	for (std::string line; std::getline(lines, line);) {
		if (line.compare(0, 2, "# ") == 0) {
			if (!mapped || lines.peek() != EOF)
				fail("the map's last line is not its only comment");
			continue;
		}
		if (listed == files.size())
			fail("the map lists a file the walk did not write: " + line);
		const expected_file &file = files[listed++];
		char name[8] = {};
		unsigned long long start = 0;
		unsigned long long end = 0;
		unsigned long long length = 0;
		if (std::sscanf(line.c_str(), "%7[^\t]\t0x%llx\t0x%llx\t%llu\t", name, &start, &end,
				&length) != 4 ||
		    file.name != name || start != static_cast<unsigned long long>(file.start) ||
		    end != static_cast<unsigned long long>(file.end) ||
		    length != read_whole(file.name).size())
			fail("the map's line differs from " + file.name + ": " + line);
	}
	if (listed != files.size())
		fail("the map leaves out a file");
	for (const expected_file &file : files)
		fs::remove(file.name);
	fs::current_path(home_path);
	return 0;
}
