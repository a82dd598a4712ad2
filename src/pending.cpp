// The check of korvane and korvane-map for a pair that an insertion did not
// finish. Apart from the rest of the pair's files, it needs nothing of the
// C++ library, so that the two programs load none of it.
#include "message.h"
#include "pair.h"
#include "storage.h"

#include <cerrno>
#include <cstdio>

// A name of any length the system takes: one past it can't name a record.
static char record_name[65536];

// Whether a record lies beside the file that the image's path names: the
// same name as record_beside gives, made without the path library, which
// korvane and korvane-map need for nothing else (the page carries them).
static bool record_lies_beside(const char *path)
{
	const char *target = replacement_target(path);
	if (target == nullptr)
		return false;
	const int length =
		std::snprintf(record_name, sizeof record_name, "%s%s", target, RECORD_SUFFIX);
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
static bool kept_lies_beside(const char *path)
{
	const char *target = replacement_target(path);
	if (target == nullptr)
		return false;
	const int length = std::snprintf(kept_name, sizeof kept_name, "%s%s", target, KEPT_SUFFIX);
	if (length <= 0 || static_cast<std::size_t>(length) >= sizeof kept_name)
		return false;
	file_facts facts{};
	if (!facts_of_name(kept_name, &facts))
		return errno != ENOENT && errno != ENOTDIR;
	if (may_replace(facts.owner, target, folder_of(target)))
		return true;
	report("%s is passed over: it is %s's, who may not replace %s\n", kept_name,
	       name_of_user(facts.owner), target);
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

bool load_pair_for_a_cut(image_pair *pair)
{
	if (!open_image_pair(pair, SHARED_LOCK))
		return false;
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!record_lies_beside(pair->paths[slot]))
			continue;
		const char *writer = writer_of_record_found();
		release_images(pair);
		report("an insertion into %s did not finish: run %s on the pair\n",
		       pair->paths[slot], writer);
		return false;
	}
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		if (!kept_lies_beside(pair->paths[slot]))
			continue;
		release_images(pair);
		report("an insertion into %s did not finish: %s holds its new bytes; put the edits "
		       "back from the folder they were made in, or move it over %s\n",
		       pair->paths[slot], kept_name, pair->paths[slot]);
		return false;
	}
	return load_opened_images(pair, SHARED_LOCK);
}
