// The new bytes of an insertion that did not finish, kept aside beside an
// image (IMAGE.korvane-insert.new) by the advice of its refusal. Until a
// run puts them back the pair may be mixed: korvane refuses it, and a way
// back that would leave the image holding other bytes is refused; one that
// leaves it holding them takes the kept copy away. A kept copy whose owner
// may not replace the image is nobody's advice, and is passed over.
#ifndef KORVANE_KEPT_ASIDE_H
#define KORVANE_KEPT_ASIDE_H

#include "core/image_pair.h"
#include "records/pair.h"

// Which images have new bytes kept aside that the space now holds, once
// the files are put back; false after a refusal, reported, when the space
// holds other bytes for one of them.
bool kept_bytes_put_back(const image_pair &pair, const pair_targets &targets,
			 bool kept[IMAGE_SLOTS]);

// The kept copies of images that now hold their bytes, removed.
void remove_kept_copies(const pair_targets &targets, const bool kept[IMAGE_SLOTS]);

#endif
