#include "way_back/replace.h"
#include "core/content.h"
#include "core/message.h"
#include "core/written.h"
#include "platform/storage.h"
#include "records/pair.h"
#include "way_back/commit.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

// Paths are UTF-8 as typed, here and on Windows (the programs' code page);
// u8path and u8string keep them so on both.
namespace fs = std::filesystem;

// A replacement as it goes: the images as typed, for the messages, their
// targets, which of them changed, and for each changed image the complete
// new copy beside it until it is renamed over the image.
struct replacement {
	image_pair *pair;
	const char *const *paths;
	const pair_targets &targets;
	const bool *changed;
	fs::path copies[IMAGE_SLOTS];
	copy_locks locks;
};

// A copy of this name that a run finds while it holds the image's lock,
// with no record naming it, was left by a run that died, and is removed.
static std::FILE *create_copy(replacement *run, std::size_t slot, failure *why)
{
	fs::path *copies = run->copies;
	copies[slot] = copy_of(run->targets, slot);
	const std::string name = u8(copies[slot]);
	errno = 0;
	std::FILE *out = create_new_file(name.c_str());
	if (out == nullptr && errno == EEXIST) {
		if (!remove_leftover(name.c_str(), LEFTOVER_COPY, why)) {
			copies[slot].clear();
			return nullptr;
		}
		out = create_new_file(name.c_str());
	}
	if (out == nullptr) {
		*why = system_failure();
		copies[slot].clear();
	}
	return out;
}

static bool write_copy(replacement *run, std::size_t slot, failure *why)
{
	const char *path = run->paths[slot];
	const fs::path &image = run->targets.image[slot];
	// The path must still name the file that was loaded and locked.
	std::FILE *original = run->pair->files[slot];
	if (!still_names_regular_file(path, run->pair->identity[slot]) || image.empty()) {
		*why = failure_saying("not a regular file");
		return false;
	}
	if (!replace_allowed(u8(image).c_str(), u8(directory_of(image)).c_str(), original, why))
		return false;

	std::FILE *out = create_copy(run, slot, why);
	if (out == nullptr)
		return false;
	// Unbuffered: the slot goes to the file in one write from the space.
	(void)std::setvbuf(out, nullptr, _IONBF, 0);
	const std::size_t length = run->pair->length[slot];
	bool written =
		std::fwrite(image_space() + slot * IMAGE_SLOT_SIZE, 1, length, out) == length;
	if (!written)
		*why = system_failure();
	// Only an image that filled its slot can go on beyond it; the image is
	// still open from its loading.
	if (written && length == IMAGE_SLOT_SIZE)
		written = copy_tail(original, out, IMAGE_SLOT_SIZE, why);
	return close_written(out,
			     written && carry_over_attributes(original, out, why) &&
				     flush_to_storage(out, why),
			     why);
}

// What the record says of a changed image: what it holds on disk, as it was
// taken before the edits went into the space, else read again; and what its
// complete copy holds, which is the space's slot and the copy's size.
static bool note_contents(const replacement &run, std::size_t slot, pair_record *renames,
			  failure *why)
{
	file_content image = run.pair->loaded[slot];
	file_facts copy{};
	if (!run.pair->loaded_known[slot] && !content_of_file(run.pair->files[slot], &image, why))
		return false;
	if (!facts_of_name(u8(run.copies[slot]).c_str(), &copy)) {
		*why = system_failure();
		return false;
	}
	const file_content copied = {copy.size, digest_of(image_space() + slot * IMAGE_SLOT_SIZE,
							  run.pair->length[slot])};
	renames->entries[renames->count++] = {slot, image, copied, {}, {}};
	return true;
}

static void discard_copies(replacement *run)
{
	release_copies(&run->locks);
	for (fs::path &copy : run->copies) {
		if (copy.empty())
			continue;
		(void)remove_file(u8(copy).c_str());
		copy.clear();
	}
}

// Reported only once every copy is closed, so that the message can't land
// in one that took the number of a closed standard error.
static bool refuse(replacement *run, std::size_t slot, const failure &why)
{
	const char *path = run->paths[slot];
	release_reservations();
	discard_copies(run);
	report("can't replace %s: %s\n", path, why.words);
	return false;
}

// The records go before the copies, and are off the disk first: a record
// whose copies are gone would otherwise be left to a next run.
static bool take_back_records(replacement *run, std::size_t refused, const failure &why)
{
	// Failures here change nothing of what is reported: the refusal's own.
	failure ignored{};
	bool beside[IMAGE_SLOTS] = {};
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		beside[slot] = run->changed[slot] &&
			       remove_leftover(u8(record_beside(run->targets, slot)).c_str(),
					       LEFTOVER_RECORD, &ignored);
	std::size_t failed = 0;
	(void)flush_directories(run->targets, beside, &failed, &ignored);
	return refuse(run, refused, why);
}

// A rename can't be taken back safely: after the first, a failed second
// leaves the records and its copy for the next run to finish.
static bool commit(replacement *run, bool recorded)
{
	std::size_t failed = 0;
	failure why{};
	if (rename_copies(run->targets, run->changed, &run->locks, &failed, &why)) {
		for (fs::path &copy : run->copies)
			copy.clear();
		return true;
	}
	if (failed > 0 && recorded) {
		run->copies[0].clear();
		release_copies(&run->locks);
		report("can't replace %s after replacing %s: %s\n", run->paths[failed],
		       run->paths[0], why.words);
		return false;
	}
	return recorded ? take_back_records(run, failed, why) : refuse(run, failed, why);
}

bool replace_images(image_pair *pair, const pair_targets &targets, const bool changed[IMAGE_SLOTS],
		    record_writer writer)
{
	if (!changed[0] && !changed[1])
		return true;
	replacement run{pair, pair->paths, targets, changed, {}, {}};
	// One file can't take two different slots.
	if (same_identity(pair->identity[0], pair->identity[1]))
		return refuse(&run, changed[0] ? 0 : 1, failure_saying("both images are one file"));
	const bool recorded = changed[0] && changed[1];
	pair_record renames{};
	renames.writer = writer;
	failure why{};
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (changed[slot] && !write_copy(&run, slot, &why))
			return refuse(&run, slot, why);
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (recorded && !note_contents(run, slot, &renames, &why))
			return refuse(&run, slot, why);
	// Another program may hold an image open against its rename (Windows):
	// better refused now than after the first rename.
	std::size_t failed = 0;
	if (!reserve_images(pair, targets, changed, &failed, &why))
		return refuse(&run, failed, why);

	// Two renames are one step only with a record of them on disk first,
	// after the copies' names: a crash between them is then finished by the
	// next run, and no cut takes the pair meanwhile.
	if (recorded && !flush_directories(targets, changed, &failed, &why))
		return refuse(&run, failed, why);
	if (recorded && !write_records(targets, renames, &failed, &why))
		return refuse(&run, failed, why);
	if (!commit(&run, recorded))
		return false;
	// Until the renames are on disk, the records must stay to finish them.
	// The copies stay locked until they are gone, or a cut that took the
	// new first image would find it.
	const bool done = flush_or_report(targets, changed, pair->paths) &&
			  (!recorded || remove_records(targets, changed));
	release_copies(&run.locks);
	return done;
}
