// How korvane-insert finishes what a run that died left beside its pair:
// what the records say, what is found, and one decision of what is done.
#ifndef KORVANE_RECOVERY_H
#define KORVANE_RECOVERY_H

#include "core/image_pair.h"
#include "records/pair.h"

// What the records beside the pair say. Any that can't be read whole or
// trusted, disagree or name another pair refuses the run as it is read.
// Whole records all left by someone who may replace neither image are
// RECORDS_OF_STRANGERS: no dead run of this pair, unless an image already
// holds what they say its copy did.
enum records_say {
	NO_RECORD,
	RECORDS_CUT_SHORT,
	RECORDS_WHOLE,
	RECORDS_OF_STRANGERS,
	RECORDS_REFUSED
};

// What is found of one image that a whole record names.
struct image_found {
	bool image_old; // holds what the record says it held
	bool image_new; // holds what the record says its copy holds: renamed
	bool copy_there;
	bool copy_new;   // holds what the record says it holds
	bool copy_plain; // a regular file with no other link
	// Whether the copy's owner, and the owner of every record, could have
	// replaced the image by their own right.
	bool copy_trusted;
	bool records_trusted;
};

// PASS_OVER: the records are a stranger's, and are neither obeyed nor
// removed.
enum recovery_step { NOTHING_TO_DO, ROLL_BACK, ROLL_FORWARD, REFUSE, PASS_OVER };

// Why a pair is refused, for the entry that the decision names.
enum recovery_refusal {
	NO_REFUSAL,
	RECORDS_REFUSED_AS_READ,
	IMAGE_CHANGED,
	COPY_MISSING,
	COPY_NOT_PLAIN,
	COPY_CHANGED,
	COPY_UNTRUSTED,
	RECORDS_UNTRUSTED
};

struct recovery_decision {
	recovery_step step;
	recovery_refusal refusal;
	std::size_t entry; // the entry refused
};

// What is done, from what the records say and what is found of each image
// that a whole record names, in the order of its renames: nothing without a
// record; passed over when the records are a stranger's and no image is new
// as they say; back when the records were cut short or that run was taking
// its copies back; forward only when every image is either new or old with
// its copy holding the new bytes, and whoever left the copy and the records
// could have replaced it; else refused.
recovery_decision decide_recovery(records_say said, const image_found found[], std::size_t count);

enum earlier_run {
	NOTHING_PENDING,
	// A run that never reached its renames: its records and copies are
	// gone, the pair as it was; this run goes on with its own.
	EARLIER_RUN_TAKEN_BACK,
	// A run whose renames are now all done: the pair is new, and this run
	// puts nothing back over it.
	EARLIER_RUN_FINISHED,
	// Refused or failed, and reported.
	EARLIER_RUN_FAILED
};

// With both images open and locked, before they are loaded: finishes or
// takes back what a run that died left, from its records, and removes any
// copy that a dead run left with no record. After anything but
// NOTHING_PENDING the images must be opened again, since their paths may
// name new files.
// The images' targets are found for the rest of the run.
earlier_run finish_earlier_insertion(image_pair *pair, pair_targets *targets);

#endif
