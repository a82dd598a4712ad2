// The replacement of the changed images: complete copies written beside
// them, then renamed over them, two renames recorded first.
#ifndef KORVANE_REPLACE_H
#define KORVANE_REPLACE_H

#include "core/image_pair.h"
#include "records/pair.h"

// Writes a complete copy of each changed image beside it and only then
// renames the copies over the originals; the images must be held, as
// load_opened_images with an exclusive lock leaves them, with their targets
// as finish_earlier_insertion finds them. Before the renames a
// failure leaves the originals as they were and no copy behind. When both
// images change, a record of the two renames is on disk before the first,
// so that a run that dies between them is finished by the next.
// The records name `writer` as the program that wrote them.
bool replace_images(image_pair *pair, const pair_targets &targets, const bool changed[IMAGE_SLOTS],
		    record_writer writer);

#endif
