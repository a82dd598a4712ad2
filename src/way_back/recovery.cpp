// How korvane-insert finishes what a run that died left beside its pair:
// what the records say, what is found, what is done. Files are known by
// what they hold, so a disk that comes back under another device number, a
// touch or a move of the folder changes nothing; a record or a copy is acted
// on only when whoever left it could have replaced the images by their own
// right. Anything else is refused with nothing renamed or removed, and the
// message says what to do so that no new byte is lost.
#include "way_back/recovery.h"
#include "core/message.h"
#include "platform/storage.h"
#include "records/pair.h"
#include "way_back/commit.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>

namespace fs = std::filesystem;

// What was read of the records beside the pair, and where it lies.
struct records_read {
	pair_targets targets;
	records_say said;
	pair_record record;
	bool beside[IMAGE_SLOTS];
	unsigned long long owner[IMAGE_SLOTS];
	// RECORDS_REFUSED: why, and whether the way out of an unknown state
	// follows.
	std::string refusal;
	bool way_out;
	// Whose owner may replace neither image.
	bool stranger[IMAGE_SLOTS];
	// A record whose names no longer lead to this pair (a disk back at
	// another mount point, a folder renamed), held until the other is read.
	bool foreign;
	pair_record foreign_record;
	std::string foreign_refusal;
};

// Whether two records say the same of each image in turn; by slot too,
// unless one's names no longer lead to the pair.
static bool same_record(const pair_record &a, const pair_record &b, bool by_slot = true)
{
	if (a.count != b.count)
		return false;
	for (std::size_t i = 0; i < a.count; i++)
		if ((by_slot && a.entries[i].slot != b.entries[i].slot) ||
		    !same_content(a.entries[i].image, b.entries[i].image) ||
		    !same_content(a.entries[i].copy, b.entries[i].copy) ||
		    !same_state(a.entries[i].image_state, b.entries[i].image_state) ||
		    !same_state(a.entries[i].copy_state, b.entries[i].copy_state))
			return false;
	return a.by_state == b.by_state;
}

// Why a file left beside the pair is not what a run leaves, nullptr when it
// is: a run leaves regular files of one link, and records that only their
// owner may write.
static const char *odd_shape(const file_facts &facts, bool record)
{
	if (!facts.regular)
		return "is not a regular file";
	if (facts.links != 1)
		return "has other links";
	if (record && facts.others_may_write)
		return "may be written by others than its owner";
	return nullptr;
}

// A path as a command line takes it: quoted where a shell would split or
// expand it.
static std::string quoted(const std::string &path)
{
	// A leading dash would be read as an option.
	std::string word =
		!BACKSLASH_SEPARATES && !path.empty() && path[0] == '-' ? "./" + path : path;
	// A backslash is a path's own on Windows, an escape to a POSIX shell.
	const std::string safe = BACKSLASH_SEPARATES ? "/._-+,:@%=\\" : "/._-+,:@%=";
	bool plain = !word.empty();
	for (const char c : word)
		plain = plain && (std::isalnum(static_cast<unsigned char>(c)) != 0 ||
				  safe.find(c) != std::string::npos);
	if (plain)
		return word;
	std::string quote(1, SHELL_QUOTE);
	for (const char c : word)
		quote += c == SHELL_QUOTE ? std::string("'\\''") : std::string(1, c);
	return quote + SHELL_QUOTE;
}

// The steps of a way out, as commands to paste and as words. The words are
// given where a name holds what the shell expands even within quotes (on
// Windows, cmd's % and PowerShell's $ and `), which no quoting that both
// take can keep.
enum step_kind { MOVE_STEP, COPY_STEP, REMOVE_STEP };
constexpr const char *STEP_COMMANDS[] = {MOVE_COMMAND, COPY_COMMAND, REMOVE_COMMAND};
constexpr const char *STEP_WORDS[] = {"move", "copy", "remove"};

struct way_out_steps {
	std::string commands;
	std::string words;
	bool expands;
	bool removing; // the last command removes: rm takes the next file too
};

static void add_step(way_out_steps *steps, step_kind kind, const std::string &from,
		     const std::string &to = "")
{
	steps->expands = steps->expands ||
			 from.find_first_of(EXPANDED_WITHIN_QUOTES) != std::string::npos ||
			 to.find_first_of(EXPANDED_WITHIN_QUOTES) != std::string::npos;
	steps->words += (steps->words.empty() ? "" : "; ") + std::string(STEP_WORDS[kind]) + " " +
			from + (to.empty() ? "" : " to " + to);
	// PowerShell's del takes one file a command.
	if (kind == REMOVE_STEP && steps->removing && REMOVE_TAKES_MANY) {
		steps->commands += " " + quoted(from);
		return;
	}
	steps->removing = kind == REMOVE_STEP;
	steps->commands += (steps->commands.empty() ? "" : COMMAND_SEPARATOR) +
			   std::string(STEP_COMMANDS[kind]) + " " + quoted(from) +
			   (to.empty() ? "" : " " + quoted(to));
}

// The steps after the words that lead to them, and the words that follow.
static std::string written_out(const way_out_steps &steps, const char *close)
{
	if (steps.expands)
		return ", by hand, since a name holds a character that a shell expands: " +
		       steps.words + "; " + close;
	return COMMANDS_OPEN + steps.commands + COMMANDS_CLOSE + " " + close;
}

// The way out of a file with other links, as a copy of the folder made
// with cp -al leaves it.
static std::string odd_shape_words(const std::string &file, const char *why)
{
	if (std::string(why) != "has other links")
		return file + " " + why;
	way_out_steps steps{};
	add_step(&steps, COPY_STEP, file, file + ".own");
	add_step(&steps, MOVE_STEP, file + ".own", file);
	return file +
	       " has other links, as a copy of its folder made with cp -al leaves: give it a name "
	       "of "
	       "its own " +
	       (steps.expands ? "by hand (" + steps.words : "(" + steps.commands) +
	       "), then run korvane-insert again";
}

// Who wrote a file, for a refusal that someone else must settle.
static std::string written_by(const file_facts &facts)
{
	if (facts.owner == running_user())
		return "";
	user_name owner{};
	name_of_user(facts.owner, &owner);
	const std::string user = owner.text;
	return "; it is " + user + "'s: " + user + (facts.owner == 0 ? "" : " or root") +
	       " can finish it";
}

// Whether the user may replace neither image of the pair.
static bool left_by_a_stranger(const pair_targets &targets, unsigned long long owner)
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		const std::string target = u8(targets.image[slot]);
		if (!targets.image[slot].empty() &&
		    may_replace(owner, target.c_str(),
				u8(directory_of(targets.image[slot])).c_str()))
			return false;
	}
	return true;
}

// A stranger's record, neither obeyed nor removed: said once, with who may
// remove it.
static void pass_over(records_read *read, std::size_t slot)
{
	read->beside[slot] = false;
	read->way_out = false;
	user_name owner{};
	name_of_user(read->owner[slot], &owner);
	const std::string user = owner.text;
	report("%s is passed over: it is %s's, who may replace neither image; %s or root may "
	       "remove it\n",
	       u8(record_beside(read->targets, slot)).c_str(), user.c_str(), user.c_str());
}

// One record: its state, or a refusal in read->refusal, and whether the
// safe way out of a pair whose state is unknown follows it.
static bool read_one(std::size_t slot, records_read *read, bool *whole)
{
	const std::string path = u8(record_beside(read->targets, slot));
	file_facts facts{};
	const bool found = facts_of_name(path.c_str(), &facts);
	// Whatever has the name and can't be looked at is there too.
	if (!found && (errno == ENOENT || errno == ENOTDIR))
		return true;
	read->beside[slot] = true;
	read->way_out = true;
	if (!found) {
		read->refusal = "can't read " + path + ": " + system_failure().words;
		return false;
	}
	read->owner[slot] = facts.owner;
	const char *why = odd_shape(facts, true);
	pair_record record{};
	std::string named;
	failure unreadable{};
	const record_state state = why == nullptr ? read_record(read->targets, slot, facts, &record,
								&named, &unreadable)
						  : RECORD_UNREADABLE;
	// A stranger's file that is no whole record of this pair is no dead
	// run's at all.
	read->stranger[slot] = left_by_a_stranger(read->targets, facts.owner);
	if (read->stranger[slot] && state != RECORD_COMPLETE) {
		pass_over(read, slot);
		return true;
	}
	if (why != nullptr) {
		read->refusal = odd_shape_words(path, why);
		// A name of its own is the way out, and the run then finishes.
		read->way_out = facts.links == 1;
		return false;
	}
	if (state == RECORD_UNREADABLE) {
		read->refusal = "can't read " + path + ": " + unreadable.words + written_by(facts);
		return false;
	}
	if (state == RECORD_FOREIGN) {
		read->refusal = path + " names other files than the copies of this pair: " +
				(named.empty() ? "no image" : named) +
				"; run korvane-insert on the pair that it names";
		// It is that pair's to finish: nothing here is this pair's to move.
		read->way_out = false;
		if (!record.states_read || read->foreign)
			return false;
		read->foreign = true;
		read->foreign_record = record;
		read->foreign_refusal = read->refusal;
		read->refusal.clear();
		return true;
	}
	if (state == RECORD_COMPLETE && *whole && !same_record(record, read->record)) {
		read->refusal = u8(record_beside(read->targets, 0)) + " and " + path +
				" disagree: nothing was done";
		return false;
	}
	if (state == RECORD_COMPLETE) {
		read->record = record;
		*whole = true;
	}
	read->way_out = false;
	return true;
}

// What the records say. The records beside both images were written alike
// by one run; one whole record is enough, and one cut short beside a whole
// one was being written when the power went.
static void read_records(const pair_targets &targets, records_read *read)
{
	*read = records_read{};
	read->targets = targets;
	bool whole = false;
	bool any = false;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!own_slot(targets, slot))
			continue;
		if (!read_one(slot, read, &whole)) {
			read->said = RECORDS_REFUSED;
			return;
		}
		any = any || read->beside[slot];
	}
	// A record whose names no longer lead here is this pair's when the
	// other one, whole, says the same of each image in turn.
	if (read->foreign && (!whole || !same_record(read->foreign_record, read->record, false))) {
		read->refusal = read->foreign_refusal;
		read->said = RECORDS_REFUSED;
		return;
	}
	bool strangers = any;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		strangers = strangers && (!read->beside[slot] || read->stranger[slot]);
	read->said = !any        ? NO_RECORD
		     : !whole    ? RECORDS_CUT_SHORT
		     : strangers ? RECORDS_OF_STRANGERS
				 : RECORDS_WHOLE;
}

// What the copy beside one image holds, and who left it.
static bool look_at_copy(const pair_targets &targets, std::size_t slot, const pair_record &record,
			 const record_entry &entry, image_found *found, file_facts *copy,
			 failure *why)
{
	const std::string name = copy_of(targets, slot).u8string();
	found->copy_there = facts_of_name(name.c_str(), copy);
	if (!found->copy_there) {
		if (errno == ENOENT)
			return true;
		*why = system_failure();
		return false;
	}
	found->copy_plain = odd_shape(*copy, false) == nullptr;
	if (!found->copy_plain)
		return true;
	// 1.0.0 knew its copy by its state alone.
	if (record.by_state) {
		found->copy_new = same_state(state_of(*copy), entry.copy_state);
		return true;
	}
	// Swapped for a link or a FIFO since it was looked at: no plain copy.
	errno = 0;
	std::FILE *in = open_regular_for_reading(name.c_str());
	if (in == nullptr && (errno == 0 || errno == ELOOP)) {
		found->copy_plain = false;
		return true;
	}
	if (in == nullptr) {
		*why = system_failure();
		return false;
	}
	file_content content{};
	file_facts opened{};
	const bool read = content_of_file(in, &content, why);
	// Another file by the time it was open is none that can be named here.
	found->copy_new = read && facts_of_file(in, &opened) &&
			  same_identity(opened.identity, copy->identity) &&
			  same_content(content, entry.copy);
	(void)std::fclose(in);
	return read;
}

// What is found of each image that the whole record names; false after a
// failure to look, with its reason and the file that failed.
static bool look_at_pair(const image_pair &pair, const records_read &read,
			 image_found found[IMAGE_SLOTS], file_facts copies[IMAGE_SLOTS],
			 std::string *failed, failure *why)
{
	for (std::size_t i = 0; i < read.record.count; i++) {
		const record_entry &entry = read.record.entries[i];
		const std::size_t slot = entry.slot;
		found[i] = image_found{};
		file_content image{};
		file_facts facts{};
		*failed = u8(read.targets.image[slot]);
		if (read.record.by_state ? !facts_of_file(pair.files[slot], &facts)
					 : !content_of_file(pair.files[slot], &image, why)) {
			if (read.record.by_state)
				*why = system_failure();
			return false;
		}
		*failed = u8(copy_of(read.targets, slot));
		if (!look_at_copy(read.targets, slot, read.record, entry, &found[i], &copies[i],
				  why))
			return false;
		// A rename keeps the file's state: a new image is its old copy.
		found[i].image_old = read.record.by_state
					     ? same_state(state_of(facts), entry.image_state)
					     : same_content(image, entry.image);
		found[i].image_new = read.record.by_state
					     ? same_state(state_of(facts), entry.copy_state)
					     : same_content(image, entry.copy);
		const std::string target = read.targets.image[slot].u8string();
		const std::string directory = directory_of(read.targets.image[slot]).u8string();
		found[i].copy_trusted =
			found[i].copy_there &&
			may_replace(copies[i].owner, target.c_str(), directory.c_str());
		found[i].records_trusted = true;
		for (std::size_t beside = 0; beside < IMAGE_SLOTS; beside++)
			if (read.beside[beside] &&
			    !may_replace(read.owner[beside], target.c_str(), directory.c_str()))
				found[i].records_trusted = false;
	}
	return true;
}

// The first copy gone with every image old: that run stopped before its
// first rename and was taking its copies back, or the images were restored.
static bool taking_back(const image_found found[], std::size_t count)
{
	if (count == 0 || found[0].copy_there)
		return false;
	for (std::size_t i = 0; i < count; i++)
		if (!found[i].image_old ||
		    (found[i].copy_there && !(found[i].copy_plain && found[i].copy_new)))
			return false;
	return true;
}

// Why an image that is not new yet can't get its copy, NO_REFUSAL when it can.
static recovery_refusal refusal_of(const image_found &found)
{
	if (!found.image_old)
		return IMAGE_CHANGED;
	if (!found.copy_there)
		return COPY_MISSING;
	if (!found.copy_plain)
		return COPY_NOT_PLAIN;
	if (!found.copy_new)
		return COPY_CHANGED;
	if (!found.copy_trusted)
		return COPY_UNTRUSTED;
	return found.records_trusted ? NO_REFUSAL : RECORDS_UNTRUSTED;
}

recovery_decision decide_recovery(records_say said, const image_found found[], std::size_t count)
{
	switch (said) {
	case NO_RECORD:
		return {NOTHING_TO_DO, NO_REFUSAL, 0};
	case RECORDS_CUT_SHORT:
		return {ROLL_BACK, NO_REFUSAL, 0};
	case RECORDS_REFUSED:
		return {REFUSE, RECORDS_REFUSED_AS_READ, 0};
	case RECORDS_OF_STRANGERS: {
		bool any_new = false;
		for (std::size_t i = 0; i < count; i++)
			any_new = any_new || found[i].image_new;
		if (!any_new)
			return {PASS_OVER, NO_REFUSAL, 0};
		break;
	}
	case RECORDS_WHOLE:
		break;
	}
	if (taking_back(found, count))
		return {ROLL_BACK, NO_REFUSAL, 0};
	for (std::size_t i = 0; i < count; i++) {
		const recovery_refusal refusal =
			found[i].image_new ? NO_REFUSAL : refusal_of(found[i]);
		if (refusal != NO_REFUSAL)
			return {REFUSE, refusal, i};
	}
	return {ROLL_FORWARD, NO_REFUSAL, 0};
}

// Whether the copy of an image not yet new holds its new bytes.
static bool copy_holds_new(const image_found &found)
{
	return !found.image_new && found.copy_there && found.copy_plain && found.copy_new;
}

static bool holds_neither(const image_found &found)
{
	return !found.image_new && !found.image_old;
}

// Where one image stands, as a refusal tells it.
static std::string standing(const image_found &found, const std::string &copy)
{
	if (found.image_new)
		return " is new";
	const std::string in_copy = copy_holds_new(found) ? ", its new bytes in " + copy : "";
	if (holds_neither(found))
		return " holds neither its old bytes nor its new ones" + in_copy;
	if (!in_copy.empty())
		return " is old" + in_copy;
	return found.copy_there && !found.copy_plain
		       ? " is old, its copy no regular file of its own"
		       : " is old, its new bytes lost";
}

// The records beside the pair, as the advice removes them.
static void add_record_removals(way_out_steps *steps, const records_read &read)
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (read.beside[slot])
			add_step(steps, REMOVE_STEP, u8(record_beside(read.targets, slot)));
}

// No entry is told by the caller.
constexpr std::size_t EVERY_ENTRY = SIZE_MAX;

// Where each image stands, from the record and what was found, and the way
// out that keeps every new byte: each image's new bytes go aside to
// IMAGE.korvane-insert.new before the records go (a copy holding them moved
// there, an image holding them copied there), and then only a run that
// puts them back, or a move of them over the images, gets the pair past
// korvane. A copy holding new bytes for an image that holds neither its old
// bytes nor its new ones is kept as COPY.kept: the edits go into what that
// image holds now. The entry `told` is told by the caller.
static std::string safe_end(const records_read &read, const image_found found[], std::size_t told,
			    const char *const paths[IMAGE_SLOTS])
{
	std::string states;
	way_out_steps steps{};
	bool keep = false;
	bool kept_new = false;
	for (std::size_t i = 0; i < read.record.count; i++) {
		const std::size_t slot = read.record.entries[i].slot;
		const std::string copy = u8(copy_of(read.targets, slot));
		const std::string kept = u8(kept_beside(read.targets, slot));
		if (found[i].image_new)
			add_step(&steps, COPY_STEP, u8(read.targets.image[slot]), kept);
		else if (copy_holds_new(found[i]))
			add_step(&steps, MOVE_STEP, copy,
				 holds_neither(found[i]) ? copy + ".kept" : kept);
		keep = keep || found[i].image_new || copy_holds_new(found[i]);
		kept_new = kept_new || found[i].image_new ||
			   (copy_holds_new(found[i]) && !holds_neither(found[i]));
		if (i != told)
			states += std::string("; ") + paths[slot] + standing(found[i], copy);
	}
	add_record_removals(&steps, read);
	const std::string close =
		std::string("put the edits back with ") + WRITER_NAMES[read.record.writer] +
		(kept_new ? " from the folder they were made in, or move the .new files over their "
			    "images"
			  : "");
	return states + "; to end that insertion" + (keep ? " and keep the new bytes" : "") +
	       written_out(steps, close.c_str());
}

// The way out of a pair whose records can't be read or trusted as they are:
// where its images stand can't be told, so every copy beside it is kept
// aside as IMAGE.korvane-insert.new before the records go, and the folder
// of the edits then finishes the pair.
static std::string unknown_end(const records_read &read)
{
	way_out_steps steps{};
	std::string records[IMAGE_SLOTS];
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!own_slot(read.targets, slot))
			continue;
		const std::string copy = u8(copy_of(read.targets, slot));
		const std::string record = u8(record_beside(read.targets, slot));
		if (name_in_use(copy.c_str()))
			add_step(&steps, MOVE_STEP, copy, u8(kept_beside(read.targets, slot)));
		if (name_in_use(record.c_str()))
			records[slot] = record;
	}
	const bool keep = !steps.commands.empty();
	for (const std::string &record : records)
		if (!record.empty())
			add_step(&steps, REMOVE_STEP, record);
	return "; what its images hold can't be told from the records; to end that insertion" +
	       std::string(keep ? " and keep what its copies hold" : "") +
	       written_out(steps, "put the edits back with korvane-insert from the folder they "
				  "were made in");
}

// A pair that can't be finished as its records say: what changed, then the
// way out.
static void refuse_changed(const records_read &read, const image_found found[], std::size_t refused,
			   const char *const paths[IMAGE_SLOTS])
{
	const image_found &f = found[refused];
	const char *change = !f.image_old ? "it holds neither its old bytes nor its new ones"
			     : !f.copy_there
				     ? "its copy is missing"
				     : "its copy holds other bytes than the insertion wrote";
	report("%s changed since an insertion into it began: %s%s\n",
	       paths[read.record.entries[refused].slot], change,
	       safe_end(read, found, refused, paths).c_str());
}

static void refuse(const records_read &read, const recovery_decision &decision,
		   const image_found found[], const file_facts copies[],
		   const char *const paths[IMAGE_SLOTS])
{
	const std::size_t slot = read.record.entries[decision.entry].slot;
	const std::string copy = u8(copy_of(read.targets, slot));
	switch (decision.refusal) {
	case NO_REFUSAL:
		return;
	case RECORDS_REFUSED_AS_READ:
		report("%s%s\n", read.refusal.c_str(),
		       read.way_out ? unknown_end(read).c_str() : "");
		return;
	case COPY_NOT_PLAIN: {
		const file_facts &facts = copies[decision.entry];
		// A file swapped in after it was looked at shows no odd shape.
		const char *why = odd_shape(facts, false);
		report("%s%s\n",
		       odd_shape_words(copy, why != nullptr ? why : "is not a regular file")
			       .c_str(),
		       facts.links == 1 ? safe_end(read, found, EVERY_ENTRY, paths).c_str() : "");
		return;
	}
	case COPY_UNTRUSTED:
	case RECORDS_UNTRUSTED: {
		const std::string target = read.targets.image[slot].u8string();
		const std::string directory = directory_of(read.targets.image[slot]).u8string();
		unsigned long long owner = copies[decision.entry].owner;
		std::string left = copy;
		for (std::size_t beside = 0; beside < IMAGE_SLOTS; beside++) {
			if (decision.refusal == RECORDS_UNTRUSTED && read.beside[beside] &&
			    !may_replace(read.owner[beside], target.c_str(), directory.c_str())) {
				owner = read.owner[beside];
				left = u8(record_beside(read.targets, beside));
			}
		}
		user_name writer{};
		name_of_user(owner, &writer);
		const bool unknown =
			right_to_replace(owner, target.c_str(), directory.c_str()) == RIGHT_UNKNOWN;
		report(unknown ? "%s is left by %s, whom the user database does not know, so "
				 "whether "
				 "they may replace %s can't be told: nothing was done%s\n"
			       : "%s is left by %s, who may not replace %s: nothing was done%s\n",
		       left.c_str(), writer.text, paths[slot],
		       safe_end(read, found, EVERY_ENTRY, paths).c_str());
		return;
	}
	case IMAGE_CHANGED:
	case COPY_MISSING:
	case COPY_CHANGED:
		refuse_changed(read, found, decision.entry, paths);
		return;
	}
}

static void remove_leftover_copies(const pair_targets &targets)
{
	// One that stays is a dead run's for the next run to remove.
	failure ignored{};
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (own_slot(targets, slot))
			(void)remove_leftover(copy_of(targets, slot).u8string().c_str(),
					      LEFTOVER_COPY, &ignored);
}

// A run that never reached its renames: the records go and are off the
// disk before the copies, which then are a dead run's.
static earlier_run roll_back(const records_read &read, const char *const paths[IMAGE_SLOTS])
{
	if (!remove_records(read.targets, read.beside))
		return EARLIER_RUN_FAILED;
	if (!flush_or_report(read.targets, read.beside, paths))
		return EARLIER_RUN_FAILED;
	remove_leftover_copies(read.targets);
	return EARLIER_RUN_TAKEN_BACK;
}

// A rename refused: in words that say whether an image is new already.
static void report_not_replaced(std::size_t slot, const bool replaced[IMAGE_SLOTS],
				const char *const paths[IMAGE_SLOTS], const failure &why)
{
	for (std::size_t other = 0; other < IMAGE_SLOTS; other++) {
		if (other != slot && replaced[other]) {
			report("can't replace %s after replacing %s: %s\n", paths[slot],
			       paths[other], why.words);
			return;
		}
	}
	report("can't replace %s: %s\n", paths[slot], why.words);
}

// Every image not yet new gets its copy, in the order of the record, by the
// path that a run of its own takes; the records go once every directory of
// the pair is flushed by this run, whatever the dead one flushed.
static earlier_run roll_forward(image_pair *pair, const records_read &read,
				const image_found found[], copy_locks *locks)
{
	const char *const *paths = pair->paths;
	bool pending[IMAGE_SLOTS] = {};
	bool replaced[IMAGE_SLOTS] = {};
	for (std::size_t i = 0; i < read.record.count; i++) {
		const std::size_t slot = read.record.entries[i].slot;
		pending[slot] = !found[i].image_new;
		replaced[slot] = found[i].image_new;
	}
	failure why{};
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (pending[slot] &&
		    (!replace_allowed(read.targets.image[slot].u8string().c_str(),
				      directory_of(read.targets.image[slot]).u8string().c_str(),
				      pair->files[slot], &why) ||
		     !copy_movable(copy_of(read.targets, slot).u8string().c_str(), &why))) {
			report_not_replaced(slot, replaced, paths, why);
			return EARLIER_RUN_FAILED;
		}
	}
	std::size_t failed = 0;
	if (!reserve_images(pair, read.targets, pending, &failed, &why) ||
	    !rename_copies(read.targets, pending, locks, &failed, &why)) {
		for (std::size_t slot = 0; slot < failed; slot++)
			replaced[slot] = replaced[slot] || pending[slot];
		report_not_replaced(failed, replaced, paths, why);
		return EARLIER_RUN_FAILED;
	}
	const bool both[IMAGE_SLOTS] = {true, true};
	if (!flush_or_report(read.targets, both, paths))
		return EARLIER_RUN_FAILED;
	return remove_records(read.targets, read.beside) ? EARLIER_RUN_FINISHED
							 : EARLIER_RUN_FAILED;
}

earlier_run finish_earlier_insertion(image_pair *pair, pair_targets *targets)
{
	const char *const *paths = pair->paths;
	*targets = find_targets(paths);
	records_read read{};
	read_records(*targets, &read);
	image_found found[IMAGE_SLOTS] = {};
	file_facts copies[IMAGE_SLOTS] = {};
	std::string failed;
	failure why{};
	if ((read.said == RECORDS_WHOLE || read.said == RECORDS_OF_STRANGERS) &&
	    !look_at_pair(*pair, read, found, copies, &failed, &why)) {
		report("can't read %s: %s\n", failed.c_str(), why.words);
		return EARLIER_RUN_FAILED;
	}
	const recovery_decision decision = decide_recovery(read.said, found, read.record.count);
	earlier_run done = EARLIER_RUN_FAILED;
	copy_locks locks{};
	switch (decision.step) {
	case NOTHING_TO_DO:
		// The locks are held and no record names them: any copy of the
		// fixed name is a dead run's.
		remove_leftover_copies(read.targets);
		return NOTHING_PENDING;
	case ROLL_BACK:
		return roll_back(read, paths);
	case REFUSE:
		refuse(read, decision, found, copies, paths);
		return EARLIER_RUN_FAILED;
	case PASS_OVER:
		for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
			if (read.beside[slot])
				pass_over(&read, slot);
		return NOTHING_PENDING;
	case ROLL_FORWARD:
		done = roll_forward(pair, read, found, &locks);
		break;
	}
	// Locked until the records are gone, as in a run of its own.
	release_copies(&locks);
	return done;
}
