// libFuzzer target for the round trip through korvane-repack. The input
// makes a pair of images as for fuzz_walk, and a hash of it chooses what
// happens to each cut file: removed, kept, or given another size and other
// bytes. A repack that goes through must give back, on the next cut, every
// file as put back followed by zeros up to its place, with no image shorter
// than before; one that refuses must leave both images as they were. No
// copy is ever left beside them.
#include "core/image_space.h"
#include "cut/extract.h"
#include "fuzz_support.h"
#include "records/pair.h"
#include "way_back/insert.h"
#include "way_back/repack_files.h"
#include "way_back/replace.h"

#include <cstring>
#include <map>

namespace fs = std::filesystem;

namespace {

const char *const image_names[IMAGE_SLOTS] = {"first.img", "second.img"};
image_pair pair{{image_names[0], image_names[1]}, {}, {}, {}, {}, {}};

// Each cut file's bytes, by name.
std::map<std::string, std::string> cut_files()
{
	(void)extract_files();
	(void)take_listing();
	std::map<std::string, std::string> files;
	for (const auto &dirent : fs::directory_iterator(".")) {
		const std::string name = dirent.path().filename().string();
		if (name.size() == 6 && name.compare(2, 4, ".bin") == 0) {
			files[name] = read_whole(name);
			fs::remove(name);
		}
	}
	return files;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	set_up_scratch("fuzz_repack");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string images[IMAGE_SLOTS];
	if (!split_input(data, size, &images[0], &images[1]))
		return 0;
	std::vector<expected_file> files;
	if (!model(files))
		return 0;
	fs::current_path(work_path);
	write_whole(image_names[0], images[0]);
	write_whole(image_names[1], images[1]);
	const std::map<std::string, std::string> old_files = cut_files();

	fuzz_random random = seeded_by(data, size);
	std::map<std::string, std::string> given; // what each file must hold after
	for (const expected_file &file : files) {
		const std::uint32_t choice = random.next() % 4;
		if (choice == 0)
			continue;
		std::string bytes = old_files.at(file.name);
		if (choice >= 2) {
			const std::size_t length = random.next() % (2 * bytes.size() + 64);
			bytes.assign(length, '\0');
			for (char &byte : bytes)
				byte = static_cast<char>(random.next());
		}
		write_whole(file.name, bytes);
		given[file.name] = bytes;
	}
	const std::string before[IMAGE_SLOTS] = {file_identity_of(image_names[0]),
						 file_identity_of(image_names[1])};

	load_pair(&pair);
	bool changed[IMAGE_SLOTS] = {};
	bool present[OFFSET_TABLE_ENTRIES] = {};
	const bool repacked = repack_files(&pair, changed, present);
	if (repacked &&
	    !replace_images(&pair, find_targets(image_names), changed, WRITTEN_BY_REPACK))
		fail("the images could not be replaced");
	release_images(&pair);
	for (const auto &[name, bytes] : given)
		fs::remove(name);
	for (const auto &dirent : fs::directory_iterator("."))
		if (dirent.path().filename().string().find("korvane-insert") != std::string::npos)
			fail("a copy was left behind");

	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		const std::string now = read_whole(image_names[slot]);
		if (!repacked &&
		    (now != images[slot] || file_identity_of(image_names[slot]) != before[slot]))
			fail(std::string(image_names[slot]) + " changed in a refused run");
		if (now.size() < images[slot].size())
			fail(std::string(image_names[slot]) + " shrank");
	}
	if (repacked) {
		load_pair(&pair);
		const std::map<std::string, std::string> again = cut_files();
		for (const expected_file &file : files) {
			const auto put = given.find(file.name);
			const std::string &bytes =
				put != given.end() ? put->second : old_files.at(file.name);
			const auto cut = again.find(file.name);
			if (bytes.empty() && cut == again.end())
				continue;
			if (cut == again.end() || cut->second.size() < bytes.size() ||
			    cut->second.compare(0, bytes.size(), bytes) != 0 ||
			    cut->second.find_first_not_of('\0', bytes.size()) != std::string::npos)
				fail(file.name + " came back other than put back");
		}
		release_images(&pair);
	}
	fs::remove(image_names[0]);
	fs::remove(image_names[1]);
	fs::current_path(home_path);
	return 0;
}
