// libFuzzer target for the pair record, which another user may write: any
// bytes as a record beside a pair whose copies lie beside it, and a run of
// the recovery. It must never crash, and it may rename or remove nothing but
// this pair's own copies and records: every image ends either as it was or
// as its copy, and every other file stays as it was.
//
// The first input byte says beside which images a record lies; the rest is
// the record, where @A, @a, @B and @b stand for the states of a.img, its
// copy, b.img and its copy, and a final @E for the end line that makes the
// bytes before it whole, so that the search reaches records that are.
#include "core/image_space.h"
#include "fuzz_support.h"
#include "record_text.h"
#include "records/pair.h"
#include "way_back/insert.h"
#include "way_back/recovery.h"

#include <map>

namespace fs = std::filesystem;

namespace {

const char *const pair_names[IMAGE_SLOTS] = {"a.img", "b.img"};

// Every file of the scratch directory and its bytes.
std::map<std::string, std::string> files()
{
	std::map<std::string, std::string> all;
	for (const auto &entry : fs::recursive_directory_iterator("."))
		if (entry.is_regular_file())
			all[entry.path().string()] = read_whole(entry.path());
	return all;
}

bool ours(const std::string &name)
{
	for (const char *image : pair_names) {
		const std::string own = std::string("./") + image;
		if (name == own + COPY_SUFFIX || name == own + RECORD_SUFFIX)
			return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	set_up_scratch("fuzz_record");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 1)
		return 0;
	fs::current_path(work_path);
	const std::string old_images[IMAGE_SLOTS] = {"the first image", "the second image"};
	write_whole("a.img", old_images[0]);
	write_whole("b.img", old_images[1]);
	write_whole("a.img.korvane-insert", "the first copy");
	write_whole("b.img.korvane-insert", "the second copy");
	write_whole("other.img", "another pair's image");
	write_whole("other.img.korvane-insert", "another pair's copy");
	fs::create_directories("outside");
	write_whole("outside/a.img.korvane-insert", "outside the pair");

	const std::map<std::string, std::string> tokens{
		{"@A", state_of_file("a.img")},
		{"@a", state_of_file("a.img.korvane-insert")},
		{"@B", state_of_file("b.img")},
		{"@b", state_of_file("b.img.korvane-insert")}};
	std::string record;
	for (std::size_t i = 1; i < size; i++) {
		const std::string two(reinterpret_cast<const char *>(data + i),
				      i + 1 < size ? 2 : 1);
		if (tokens.count(two) == 1) {
			record += tokens.at(two);
			i++;
		} else if (two == "@E" && i + 2 == size) {
			record = with_end_line(record);
			i++;
		} else {
			record += static_cast<char>(data[i]);
		}
	}
	if ((data[0] & 1U) != 0 || (data[0] & 2U) == 0)
		write_whole("a.img.korvane-insert-pair", record);
	if ((data[0] & 2U) != 0)
		write_whole("b.img.korvane-insert-pair", record);
	const auto before = files();

	image_pair pair{{pair_names[0], pair_names[1]}, {}, {}, {}, {}, {}};
	if (open_image_pair(&pair, EXCLUSIVE_LOCK)) {
		pair_targets targets;
		(void)finish_earlier_insertion(&pair, &targets);
		release_images(&pair);
	}

	const auto after = files();
	for (const auto &[name, bytes] : before) {
		if (ours(name))
			continue;
		const auto found = after.find(name);
		const std::size_t slot = name == "./a.img"   ? 0
					 : name == "./b.img" ? 1
							     : IMAGE_SLOTS;
		if (slot < IMAGE_SLOTS) {
			const std::string copy = before.at(name + COPY_SUFFIX);
			if (found == after.end() ||
			    (found->second != bytes && found->second != copy))
				fail(name + " is neither as it was nor its copy");
			continue;
		}
		if (found == after.end() || found->second != bytes)
			fail(name + " was renamed over or removed");
	}
	for (const auto &entry : after)
		if (before.count(entry.first) == 0)
			fail(entry.first + " appeared");
	fs::remove_all(work_path);
	fs::create_directory(work_path);
	fs::current_path(home_path);
	return 0;
}
