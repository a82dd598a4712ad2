// The check of korvane and korvane-map for a pair that an insertion did not
// finish. Apart from the rest of the pair's files, it needs nothing of the
// C++ library, so that the two programs load none of it.
#include "records/pending.h"
#include "core/message.h"
#include "platform/storage.h"
#include "records/pair.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// A name of any length the system takes: one past it can't name a record.
static char record_name[65536];
// What each image's path leads to, resolved once for every check below;
// empty where no file can be named. And a name as a message shows it.
static path_name targets[IMAGE_SLOTS];
static path_name shown_name;

static void resolve_targets(const image_pair &pair)
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (!replacement_target(pair.paths[slot], &targets[slot]))
			targets[slot].text[0] = '\0';
}

static const char *shown(const char *name)
{
	shown_path(name, &shown_name);
	return shown_name.text;
}

// Whether a record lies beside the file that the slot's path names: the
// same name as record_beside gives, made without the path library, which
// korvane and korvane-map need for nothing else (the page carries them).
static bool record_lies_beside(std::size_t slot)
{
	if (targets[slot].text[0] == '\0')
		return false;
	const int length = std::snprintf(record_name, sizeof record_name, "%s%s",
					 targets[slot].text, RECORD_SUFFIX);
	return length > 0 && static_cast<std::size_t>(length) < sizeof record_name &&
	       name_in_use(record_name);
}

static char kept_name[65536];
static char folder_name[65536];

// The folder of a target, made without the path library: up to its last
// separator, else the working folder.
static const char *folder_of(const char *target)
{
	const int length = std::snprintf(folder_name, sizeof folder_name, "%s", target);
	if (length <= 0 || static_cast<std::size_t>(length) >= sizeof folder_name)
		return ".";
	for (int at = length; at-- > 0;) {
		if (folder_name[at] == '/' || (BACKSLASH_SEPARATES && folder_name[at] == '\\')) {
			folder_name[at + 1] = '\0';
			return folder_name;
		}
	}
	return ".";
}

// Whether new bytes of an insertion that did not finish are kept aside
// beside the file that the image's path names, by someone who may replace
// it: until a run puts them back, the pair may be mixed. One left by
// anyone else is passed over, with a line.
static bool kept_lies_beside(const char *path, std::size_t slot)
{
	const char *target = targets[slot].text;
	if (target[0] == '\0')
		return false;
	const int length = std::snprintf(kept_name, sizeof kept_name, "%s%s", target, KEPT_SUFFIX);
	if (length <= 0 || static_cast<std::size_t>(length) >= sizeof kept_name)
		return false;
	file_facts facts{};
	if (!facts_of_name(kept_name, &facts))
		return errno != ENOENT && errno != ENOTDIR;
	if (may_replace(facts.owner, target, folder_of(target)))
		return true;
	user_name owner{};
	name_of_user(facts.owner, &owner);
	report("%s is passed over: it is %s's, who may not replace %s\n", shown(kept_name),
	       owner.text, path);
	return false;
}

// The program that wrote the record just found, by its first line: the one
// that finishes its job. korvane-insert for one that is no regular file or
// can't be read as a record of either; no other file is waited on.
static const char *writer_of_record_found()
{
	char header[RECORD_HEADER_LENGTH];
	std::FILE *in = open_regular_for_reading(record_name);
	const std::size_t got = in == nullptr ? 0 : std::fread(header, 1, sizeof header, in);
	if (in != nullptr)
		(void)std::fclose(in);
	record_writer writer = WRITTEN_BY_INSERT;
	(void)writer_of_header(header, got, &writer);
	return WRITER_NAMES[writer];
}

// Whether the record just named was left by someone who may replace
// neither image: no dead run of this pair, unless an image already holds
// what it says a copy held, which only the loaded images tell.
static bool left_by_a_stranger(unsigned long long *owner)
{
	file_facts facts{};
	if (!facts_of_name(record_name, &facts))
		return false;
	*owner = facts.owner;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (targets[slot].text[0] == '\0' ||
		    may_replace(facts.owner, targets[slot].text, folder_of(targets[slot].text)))
			return false;
	}
	return true;
}

static char record_text[RECORD_LIMIT + 1];

// Whether a loaded image holds what the record just named says one of its
// copies held: its size (below a full slot) and its slot's digest. The
// record is its header, then for each image its copy's name, its own and
// their states, each ended by a zero byte.
static bool record_names_a_new_image(const image_pair &pair)
{
	std::FILE *in = open_regular_for_reading(record_name);
	if (in == nullptr)
		return false;
	const std::size_t length = std::fread(record_text, 1, RECORD_LIMIT, in);
	(void)std::fclose(in);
	record_text[length] = '\0';
	record_writer writer = WRITTEN_BY_INSERT;
	if (!writer_of_header(record_text, length, &writer))
		return false;
	unsigned long long digests[IMAGE_SLOTS];
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		digests[slot] =
			digest_of(image_space() + slot * IMAGE_SLOT_SIZE, pair.length[slot]);
	std::size_t at = RECORD_HEADER_LENGTH;
	for (std::size_t field = 0; at < length; field++) {
		const char *text = record_text + at;
		at += std::strlen(text) + 1;
		if (field % 3 != 2)
			continue;
		record_entry entry{};
		if (!parse_states(text, &entry))
			continue;
		for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
			if (digests[slot] == entry.copy.digest &&
			    (pair.length[slot] == IMAGE_SLOT_SIZE ||
			     entry.copy.size == pair.length[slot]))
				return true;
	}
	return false;
}

bool load_pair_unless_pending(image_pair *pair)
{
	if (!open_image_pair(pair, SHARED_LOCK))
		return false;
	resolve_targets(*pair);
	bool strangers[IMAGE_SLOTS] = {};
	unsigned long long owners[IMAGE_SLOTS] = {};
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!record_lies_beside(slot))
			continue;
		strangers[slot] = left_by_a_stranger(&owners[slot]);
		if (strangers[slot])
			continue;
		const char *writer = writer_of_record_found();
		release_images(pair);
		report("an insertion into %s did not finish: run %s on the pair\n",
		       pair->paths[slot], writer);
		return false;
	}
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!kept_lies_beside(pair->paths[slot], slot))
			continue;
		release_images(pair);
		report("an insertion into %s did not finish: %s holds its new bytes; put the edits "
		       "back from the folder they were made in, or move it over %s\n",
		       pair->paths[slot], shown(kept_name), pair->paths[slot]);
		return false;
	}
	if (!load_opened_images(pair, SHARED_LOCK))
		return false;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!strangers[slot] || !record_lies_beside(slot))
			continue;
		if (record_names_a_new_image(*pair)) {
			report("an insertion into %s did not finish: run %s on the pair\n",
			       pair->paths[slot], writer_of_record_found());
			return false;
		}
		user_name owner{};
		name_of_user(owners[slot], &owner);
		const char *user = owner.text;
		report("%s is passed over: it is %s's, who may replace neither image; "
		       "%s or root may remove it\n",
		       shown(record_name), user, user);
	}
	return true;
}
