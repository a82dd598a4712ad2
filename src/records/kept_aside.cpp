#include "records/kept_aside.h"

#include "core/content.h"
#include "core/message.h"
#include "platform/storage.h"

#include <cerrno>
#include <string>

// Whether the kept copy beside an image counts: there, and left by someone
// who may replace the image. Whatever has the name and can't be looked at
// counts too, so that nothing is passed over on a guess.
static bool kept_copy_counts(const pair_targets &targets, std::size_t slot, const std::string &kept,
			     const char *path)
{
	file_facts facts{};
	if (!facts_of_name(kept.c_str(), &facts))
		return errno != ENOENT && errno != ENOTDIR;
	const std::string target = u8(targets.image[slot]);
	if (may_replace(facts.owner, target.c_str(), u8(directory_of(targets.image[slot])).c_str()))
		return true;
	user_name owner{};
	name_of_user(facts.owner, &owner);
	report("%s is passed over: it is %s's, who may not replace %s\n", kept.c_str(), owner.text,
	       path);
	return false;
}

// Whether the kept copy holds what the image will: its slot as the space
// has it now, and past a full slot the image's own tail, which no run
// changes, so that only its size is compared there.
static bool holds_the_slot(const image_pair &pair, std::size_t slot, const std::string &kept)
{
	std::FILE *in = open_regular_for_reading(kept.c_str());
	if (in == nullptr)
		return false;
	const std::size_t length = pair.length[slot];
	unsigned long long image_size = 0;
	unsigned long long kept_size = 0;
	const bool with_tail = length == IMAGE_SLOT_SIZE &&
			       regular_file_size(pair.files[slot], &image_size) &&
			       image_size > length;
	const bool holds = regular_file_size(in, &kept_size) &&
			   kept_size == (with_tail ? image_size : length) &&
			   file_holds(in, 0, image_space() + slot * IMAGE_SLOT_SIZE, length);
	(void)std::fclose(in);
	return holds;
}

bool kept_bytes_put_back(const image_pair &pair, const pair_targets &targets,
			 bool kept[IMAGE_SLOTS])
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++) {
		kept[slot] = false;
		if (!own_slot(targets, slot))
			continue;
		const std::string copy = u8(kept_beside(targets, slot));
		kept[slot] = kept_copy_counts(targets, slot, copy, pair.paths[slot]);
		if (!kept[slot] || holds_the_slot(pair, slot, copy))
			continue;
		report("%s holds the new bytes of an insertion into %s that did not finish, "
		       "and the files here don't put them back: nothing was done; "
		       "put the edits back from the folder they were made in, or move it over %s\n",
		       copy.c_str(), pair.paths[slot], pair.paths[slot]);
		return false;
	}
	return true;
}

void remove_kept_copies(const pair_targets &targets, const bool kept[IMAGE_SLOTS])
{
	for (std::size_t slot = 0; slot < IMAGE_SLOTS; slot++)
		if (kept[slot])
			(void)remove_file(u8(kept_beside(targets, slot)).c_str());
}
