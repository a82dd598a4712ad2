// The check of korvane and korvane-map for a pair that an insertion did not
// finish. Apart from the rest of the pair's files, it needs nothing of the
// C++ library, so that the two programs load none of it.
#include "message.h"
#include "pair.h"
#include "storage.h"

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
	return load_opened_images(pair, SHARED_LOCK);
}
