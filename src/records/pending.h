// What korvane and korvane-map see of an insertion that did not finish.
#ifndef KORVANE_PENDING_H
#define KORVANE_PENDING_H

#include "core/image_pair.h"

// Opens the pair as a cut does, refuses it when a record lies beside either
// image (an insertion did not finish, and the pair may be half replaced) or
// new bytes are kept aside beside it, and loads it. Reports and returns
// false.
bool load_pair_unless_pending(image_pair *pair);

#endif
