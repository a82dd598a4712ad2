// libFuzzer target for the round trip through korvane-insert. The input
// makes a pair of images as for fuzz_walk, and a hash of it chooses what
// happens to each cut file: removed, kept, or one byte flipped. Insertion
// must refuse exactly the edits that would change the offset table or the
// padding of a short image, put every other edit in its place, leave all
// other bytes as they were, and write nothing when nothing changed.
#include "core/image_space.h"
#include "cut/extract.h"
#include "fuzz_support.h"
#include "records/pair.h"
#include "way_back/insert.h"
#include "way_back/replace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace fs = std::filesystem;

namespace {

const char *const image_names[IMAGE_SLOTS] = {"first.img", "second.img"};
image_pair pair{{image_names[0], image_names[1]}, {}, {}, {}, {}, {}};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	set_up_scratch("fuzz_insert");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	std::string images[IMAGE_SLOTS];
	if (!split_input(data, size, &images[0], &images[1]))
		return 0;
	std::vector<expected_file> files;
	const bool table_sound = model(files);
	fs::current_path(work_path);
	write_whole(image_names[0], images[0]);
	write_whole(image_names[1], images[1]);
	(void)extract_files();
	(void)take_listing();

	fuzz_random random = seeded_by(data, size);
	std::string space(reinterpret_cast<const char *>(image_space()), IMAGE_SPACE_SIZE);
	std::map<std::string, std::string> contents; // what each file must be after the trip
	std::string listing;
	bool refused = !table_sound;
	for (const expected_file &file : files) {
		contents[file.name] = read_whole(file.name);
		const std::uint32_t choice = random.next() % 4;
		if (choice == 0) {
			fs::remove(file.name);
			continue;
		}
		listing += file.name + "\n";
		if (choice == 1)
			continue;
		const auto length = static_cast<std::size_t>(file.end - file.start);
		const std::size_t at = random.next() % length;
		const auto flip = static_cast<char>(1 + random.next() % 255);
		std::string &bytes = contents[file.name];
		bytes[at] = static_cast<char>(bytes[at] ^ flip);
		write_whole(file.name, bytes);
		const std::size_t offset = static_cast<std::size_t>(file.start) + at;
		const std::size_t slot = offset / IMAGE_SLOT_SIZE;
		const std::size_t image_end = std::min(images[slot].size(), IMAGE_SLOT_SIZE);
		if ((offset >= OFFSET_TABLE_POS && offset < OFFSET_TABLE_END) ||
		    offset - slot * IMAGE_SLOT_SIZE >= image_end) {
			refused = true;
			break;
		}
		space[offset] = static_cast<char>(space[offset] ^ flip);
	}
	const std::string before[IMAGE_SLOTS] = {file_identity_of(image_names[0]),
						 file_identity_of(image_names[1])};

	load_pair(&pair);
	bool changed[IMAGE_SLOTS] = {};
	bool present[OFFSET_TABLE_ENTRIES] = {};
	const bool inserted = insert_files(&pair, changed, present);
	std::string marked;
	for (unsigned number = 0; number < OFFSET_TABLE_ENTRIES; number++) {
		char name[sizeof "fe.bin\n"];
		(void)std::snprintf(name, sizeof name, "%02x.bin\n", number);
		marked += present[number] ? name : "";
	}
	if (inserted && marked != listing)
		fail("the files marked present differ from the files present");
	if (inserted == refused)
		fail(inserted ? "an edit outside the images was taken"
			      : "a sound edit was refused");
	// What a run finds before it loads: where a replacement renames to.
	if (inserted &&
	    !replace_images(&pair, find_targets(image_names), changed, WRITTEN_BY_INSERT))
		fail("the images could not be replaced");

	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		std::string expected = images[slot];
		if (inserted) {
			const std::size_t kept = std::min(expected.size(), IMAGE_SLOT_SIZE);
			expected.replace(0, kept, space, slot * IMAGE_SLOT_SIZE, kept);
		}
		if (read_whole(image_names[slot]) != expected)
			fail(std::string(image_names[slot]) + " differs from the edits");
		if ((file_identity_of(image_names[slot]) == before[slot]) !=
		    (expected == images[slot]))
			fail(std::string(image_names[slot]) + " was rewritten without a change");
	}
	for (const auto &dirent : fs::directory_iterator("."))
		if (dirent.path().filename().string().find("korvane-insert") != std::string::npos)
			fail("a copy was left behind");

	for (const expected_file &file : files)
		fs::remove(file.name);
	if (inserted) {
		load_pair(&pair);
		(void)extract_files();
		(void)take_listing();
		for (const expected_file &file : files)
			if (read_whole(file.name) != contents[file.name])
				fail(file.name + " came back other than edited");
		for (const expected_file &file : files)
			fs::remove(file.name);
	}
	release_images(&pair);
	fs::remove(image_names[0]);
	fs::remove(image_names[1]);
	fs::current_path(home_path);
	return 0;
}
