// How korvane-insert finishes what a run that died left beside its pair, in
// three steps: what the records say, what is found, what is done. A record
// or a copy is acted on only when it is provably this pair's and this
// run's to act on; anything else is refused with nothing renamed or
// removed, never guessed at.
#include "insert.h"
#include "pair.h"
#include "storage.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

static std::string u8(const fs::path &path)
{
	return path.u8string();
}

static const char *shown(const fs::path &path)
{
	static std::string name;
	name = u8(path);
	return shown_path(name.c_str());
}

// Whom a file beside the pair may belong to: the user of this run, or the
// owner of either image, who could replace the image anyway. The owners are
// taken once a run, while the images are open.
static unsigned long long parties[1 + IMAGE_SLOTS];

static void note_parties()
{
	parties[0] = running_user();
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		file_facts image{};
		parties[1 + slot] =
			image_file[slot] != nullptr && facts_of_file(image_file[slot], &image)
				? image.owner
				: parties[0];
	}
}

static bool owned_by_a_party(const file_facts &facts)
{
	return std::any_of(std::begin(parties), std::end(parties),
			   [&facts](unsigned long long party) { return party == facts.owner; });
}

// Why a file beside the pair can't be trusted, nullptr when it can.
static const char *distrust(const file_facts &facts, bool record)
{
	if (!facts.regular)
		return "is not a regular file";
	if (facts.links != 1)
		return "has other links";
	if (!owned_by_a_party(facts))
		return "is another user's";
	if (record && facts.others_may_write)
		return "may be written by others than its owner";
	return nullptr;
}

// What the records say. The records beside both images were written alike
// by one run; any that can't be read or trusted stops the run.
enum records_say { NO_RECORD, RECORDS_CUT_SHORT, RECORDS_WHOLE, RECORDS_REFUSED };

static bool records_beside[IMAGE_SLOTS];

// A slot whose image has files of its own beside it: one file given twice
// has them beside the first slot alone.
static bool own_slot(std::size_t slot)
{
	return !image_target[slot].empty() && (slot == 0 || image_target[1] != image_target[0]);
}

static bool same_record(const pair_record &a, const pair_record &b)
{
	if (a.count != b.count)
		return false;
	for (std::size_t i = 0; i < a.count; i++)
		if (a.entries[i].slot != b.entries[i].slot ||
		    !same_state(a.entries[i].image, b.entries[i].image) ||
		    !same_state(a.entries[i].copy, b.entries[i].copy))
			return false;
	return true;
}

static records_say read_records(pair_record *record)
{
	bool whole = false;
	bool any = false;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		records_beside[slot] = false;
		if (!own_slot(slot))
			continue;
		const fs::path path = record_beside(slot);
		file_facts facts{};
		const bool found = facts_of_name(u8(path).c_str(), &facts);
		// Whatever has the name and can't be looked at is there too.
		if (!found && (errno == ENOENT || errno == ENOTDIR))
			continue;
		records_beside[slot] = true;
		if (!any)
			note_parties();
		any = true;
		if (!found) {
			note_system_error();
			report("can't read %s: %s\n", shown(path), failure_reason());
			return RECORDS_REFUSED;
		}
		if (const char *why = distrust(facts, true)) {
			report("%s %s\n", shown(path), why);
			return RECORDS_REFUSED;
		}
		pair_record read{};
		const record_state state = read_record(slot, facts, &read);
		if (state == RECORD_UNREADABLE) {
			report("can't read %s: %s\n", shown(path), failure_reason());
			return RECORDS_REFUSED;
		}
		if (state == RECORD_FOREIGN ||
		    (state == RECORD_COMPLETE && whole && !same_record(read, *record))) {
			report("%s names other files than the copies of this pair\n", shown(path));
			return RECORDS_REFUSED;
		}
		if (state == RECORD_COMPLETE) {
			*record = read;
			whole = true;
		}
	}
	if (!any)
		return NO_RECORD;
	return whole ? RECORDS_WHOLE : RECORDS_CUT_SHORT;
}

// What is found of one image that a whole record names.
struct entry_found {
	bool image_there;
	bool image_old;  // still the file that the record names
	bool image_done; // its copy already renamed over it
	bool copy_there;
	bool copy_as_recorded;
	// Why the copy there can't be trusted, nullptr when it can.
	const char *copy_distrust;
};

static bool look_at(const record_entry &entry, entry_found *found)
{
	*found = entry_found{};
	file_facts image{};
	found->image_there = facts_of_name(u8(image_target[entry.slot]).c_str(), &image);
	if (found->image_there) {
		found->image_old = same_state(state_of(image), entry.image);
		found->image_done = same_state(state_of(image), entry.copy);
	} else if (errno != ENOENT) {
		note_system_error();
		return false;
	}
	file_facts copy{};
	found->copy_there = facts_of_name(u8(copy_of(entry.slot)).c_str(), &copy);
	if (!found->copy_there && errno != ENOENT) {
		note_system_error();
		return false;
	}
	found->copy_as_recorded = found->copy_there && same_state(state_of(copy), entry.copy);
	found->copy_distrust = found->copy_there ? distrust(copy, false) : nullptr;
	return true;
}

// Why an image can't be finished, in words for the message; nullptr when
// it is done or its copy is ready to go.
static const char *what_changed(const entry_found &found)
{
	if (found.image_done)
		return nullptr;
	// Written to, restored, replaced: a freed inode may come back with its
	// number, so no finer word is sure.
	if (!found.image_old)
		return found.image_there ? "it is not the file it was" : "it is gone";
	if (!found.copy_there)
		return "its copy is missing";
	return found.copy_as_recorded ? nullptr : "its copy is another file";
}

// The records, each checked; false after the one that can't go is reported.
static bool remove_found_records()
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		const fs::path record = record_beside(slot);
		if (records_beside[slot] && !remove_leftover(u8(record).c_str())) {
			report("can't remove %s: %s\n", shown(record), failure_reason());
			return false;
		}
	}
	return true;
}

static void remove_leftover_copies()
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (own_slot(slot))
			(void)remove_leftover(u8(copy_of(slot)).c_str());
}

// A run that never reached its renames: the records go and are off the
// disk before the copies, which then are a dead run's.
static earlier_run roll_back(const char *const paths[IMAGE_SLOTS])
{
	if (!remove_found_records())
		return EARLIER_RUN_FAILED;
	std::size_t failed = 0;
	if (!flush_directories(records_beside, &failed)) {
		report("can't flush %s\n", paths[failed]);
		return EARLIER_RUN_FAILED;
	}
	remove_leftover_copies();
	return EARLIER_RUN_FINISHED;
}

// The message for a pair that can't be finished as its record says: what
// changed, and the way out once the user has seen to the pair.
static void refuse_changed(const char *path, const char *change)
{
	std::string records;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!records_beside[slot])
			continue;
		records += records.empty() ? "" : " and ";
		records += shown(record_beside(slot));
	}
	report("%s changed since an insertion into it began: %s; once the pair is as it "
	       "should be, remove %s\n",
	       path, change, records.c_str());
}

// What is done with a whole record: each image still old gets its copy,
// in the order of the record; nothing is renamed unless every image is
// either done or ready.
static earlier_run roll_forward(const pair_record &record, const char *const paths[IMAGE_SLOTS])
{
	entry_found found[IMAGE_SLOTS] = {};
	for (std::size_t i = 0; i < record.count; i++) {
		if (!look_at(record.entries[i], &found[i])) {
			report("can't read %s: %s\n", paths[record.entries[i].slot],
			       failure_reason());
			return EARLIER_RUN_FAILED;
		}
	}
	// The first copy gone with its image untouched: that run stopped before
	// its first rename and took its copies back.
	if (found[0].image_old && !found[0].copy_there && found[1].image_old &&
	    (!found[1].copy_there || found[1].copy_as_recorded))
		return roll_back(paths);

	for (std::size_t i = 0; i < record.count; i++) {
		const std::size_t slot = record.entries[i].slot;
		if (!found[i].image_done && found[i].copy_distrust != nullptr) {
			report("%s %s\n", shown(copy_of(slot)), found[i].copy_distrust);
			return EARLIER_RUN_FAILED;
		}
		if (const char *change = what_changed(found[i])) {
			refuse_changed(paths[slot], change);
			return EARLIER_RUN_FAILED;
		}
	}
	// Another program holding an image (Windows) refuses the run here, not
	// between the renames.
	if (LOCKS_BY_PATH)
		close_image_files();
	for (std::size_t i = 0; i < record.count; i++) {
		const std::size_t slot = record.entries[i].slot;
		if (!found[i].image_done && !reserve_for_rename(u8(image_target[slot]).c_str())) {
			release_reservations();
			report("can't replace %s: %s\n", paths[slot], failure_reason());
			return EARLIER_RUN_FAILED;
		}
	}
	release_reservations();
	for (std::size_t i = 0; i < record.count; i++) {
		const std::size_t slot = record.entries[i].slot;
		if (found[i].image_done)
			continue;
		if (!lock_copy(slot, copy_of(slot)) ||
		    !replace_file(u8(copy_of(slot)).c_str(), u8(image_target[slot]).c_str())) {
			report("can't replace %s: %s\n", paths[slot], failure_reason());
			return EARLIER_RUN_FAILED;
		}
	}
	// Whatever the dead run flushed or not, the records go only once this
	// run has put every rename on disk.
	const bool both[IMAGE_SLOTS] = {true, true};
	std::size_t failed = 0;
	if (!flush_directories(both, &failed)) {
		report("can't flush %s\n", paths[failed]);
		return EARLIER_RUN_FAILED;
	}
	return remove_found_records() ? EARLIER_RUN_FINISHED : EARLIER_RUN_FAILED;
}

earlier_run finish_earlier_insertion(const char *const paths[IMAGE_SLOTS])
{
	find_targets(paths);
	pair_record record{};
	earlier_run done = EARLIER_RUN_FAILED;
	switch (read_records(&record)) {
	case NO_RECORD:
		// The locks are held and no record names them: any copy of the
		// fixed name is a dead run's.
		remove_leftover_copies();
		return NOTHING_PENDING;
	case RECORDS_REFUSED:
		return EARLIER_RUN_FAILED;
	case RECORDS_CUT_SHORT:
		return roll_back(paths);
	case RECORDS_WHOLE:
		done = roll_forward(record, paths);
		break;
	}
	// Locked until the records are gone, as in a run of its own.
	release_copies();
	return done;
}
