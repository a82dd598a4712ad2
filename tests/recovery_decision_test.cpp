// The recovery's one decision, as a table: what the records say and what is
// found of each image, in the order of the renames, to what is done.
#include "case_label.h"
#include "way_back/recovery.h"

#include <gtest/gtest.h>

namespace {

// What is found of one image, fact by fact: the facts named hold, the
// others don't.
enum found_fact : unsigned {
	IMAGE_OLD = 1U << 0U,
	IMAGE_NEW = 1U << 1U,
	COPY_THERE = 1U << 2U,
	COPY_NEW = 1U << 3U,
	COPY_PLAIN = 1U << 4U,
	COPY_TRUSTED = 1U << 5U,
	RECORDS_TRUSTED = 1U << 6U,
};

constexpr image_found found_with(unsigned facts)
{
	image_found found{};
	found.image_old = (facts & IMAGE_OLD) != 0;
	found.image_new = (facts & IMAGE_NEW) != 0;
	found.copy_there = (facts & COPY_THERE) != 0;
	found.copy_new = (facts & COPY_NEW) != 0;
	found.copy_plain = (facts & COPY_PLAIN) != 0;
	found.copy_trusted = (facts & COPY_TRUSTED) != 0;
	found.records_trusted = (facts & RECORDS_TRUSTED) != 0;
	return found;
}

constexpr unsigned TRUSTED = COPY_TRUSTED | RECORDS_TRUSTED;
constexpr unsigned WHOLE_COPY = COPY_THERE | COPY_NEW | COPY_PLAIN;

// What is found of one image, in a few words.
constexpr image_found NEW = found_with(IMAGE_NEW | TRUSTED);
constexpr image_found READY = found_with(IMAGE_OLD | WHOLE_COPY | TRUSTED);
constexpr image_found OLD_NO_COPY = found_with(IMAGE_OLD | TRUSTED);
constexpr image_found OTHER_BYTES = found_with(WHOLE_COPY | TRUSTED);
constexpr image_found COPY_CHANGED_BYTES =
	found_with(IMAGE_OLD | COPY_THERE | COPY_PLAIN | TRUSTED);
constexpr image_found COPY_LINKED = found_with(IMAGE_OLD | COPY_THERE | COPY_NEW | TRUSTED);
constexpr image_found COPY_OF_ANOTHER = found_with(IMAGE_OLD | WHOLE_COPY | RECORDS_TRUSTED);
constexpr image_found RECORDS_OF_ANOTHER = found_with(IMAGE_OLD | WHOLE_COPY | COPY_TRUSTED);

struct decision_case {
	const char *label;
	records_say said;
	image_found first;
	image_found second;
	recovery_decision expected;
};

const decision_case decision_cases[] = {
	{"NoRecord", NO_RECORD, {}, {}, {NOTHING_TO_DO, NO_REFUSAL, 0}},
	// Records of someone who may replace neither image are no dead run's,
	// unless an image already holds what they say its copy did.
	{"StrangersRecordsWithNoImageNew",
	 RECORDS_OF_STRANGERS,
	 RECORDS_OF_ANOTHER,
	 RECORDS_OF_ANOTHER,
	 {PASS_OVER, NO_REFUSAL, 0}},
	{"StrangersRecordsWithAnImageNew",
	 RECORDS_OF_STRANGERS,
	 NEW,
	 RECORDS_OF_ANOTHER,
	 {REFUSE, RECORDS_UNTRUSTED, 1}},
	{"RecordsCutShort", RECORDS_CUT_SHORT, {}, {}, {ROLL_BACK, NO_REFUSAL, 0}},
	{"RecordsRefusedAsRead", RECORDS_REFUSED, {}, {}, {REFUSE, RECORDS_REFUSED_AS_READ, 0}},
	{"BeforeTheFirstRename", RECORDS_WHOLE, READY, READY, {ROLL_FORWARD, NO_REFUSAL, 0}},
	{"BetweenTheRenames", RECORDS_WHOLE, NEW, READY, {ROLL_FORWARD, NO_REFUSAL, 0}},
	{"BothRenamesDone", RECORDS_WHOLE, NEW, NEW, {ROLL_FORWARD, NO_REFUSAL, 0}},
	// The dead run was taking its copies back, or the images were restored.
	{"FirstCopyGoneBothOld", RECORDS_WHOLE, OLD_NO_COPY, READY, {ROLL_BACK, NO_REFUSAL, 0}},
	{"BothCopiesGoneBothOld",
	 RECORDS_WHOLE,
	 OLD_NO_COPY,
	 OLD_NO_COPY,
	 {ROLL_BACK, NO_REFUSAL, 0}},
	{"SecondCopyGone", RECORDS_WHOLE, NEW, OLD_NO_COPY, {REFUSE, COPY_MISSING, 1}},
	{"FirstImageWithOtherBytes", RECORDS_WHOLE, OTHER_BYTES, READY, {REFUSE, IMAGE_CHANGED, 0}},
	{"SecondImageWithOtherBytes", RECORDS_WHOLE, NEW, OTHER_BYTES, {REFUSE, IMAGE_CHANGED, 1}},
	{"CopyWithOtherBytes", RECORDS_WHOLE, NEW, COPY_CHANGED_BYTES, {REFUSE, COPY_CHANGED, 1}},
	{"CopyWithOtherLinks", RECORDS_WHOLE, READY, COPY_LINKED, {REFUSE, COPY_NOT_PLAIN, 1}},
	{"CopyOfSomeoneWithoutTheRight",
	 RECORDS_WHOLE,
	 COPY_OF_ANOTHER,
	 NEW,
	 {REFUSE, COPY_UNTRUSTED, 0}},
	{"RecordsOfSomeoneWithoutTheRight",
	 RECORDS_WHOLE,
	 RECORDS_OF_ANOTHER,
	 NEW,
	 {REFUSE, RECORDS_UNTRUSTED, 0}},
	// Only what is to be replaced needs the right: an image that is new is
	// replaced no more.
	{"NewImageNeedsNoRight",
	 RECORDS_WHOLE,
	 found_with(IMAGE_NEW),
	 READY,
	 {ROLL_FORWARD, NO_REFUSAL, 0}},
	// An untrusted copy is no reason to take back what is old.
	{"FirstCopyGoneSecondUntrusted",
	 RECORDS_WHOLE,
	 OLD_NO_COPY,
	 COPY_OF_ANOTHER,
	 {ROLL_BACK, NO_REFUSAL, 0}},
	{"FirstCopyGoneSecondLinked",
	 RECORDS_WHOLE,
	 OLD_NO_COPY,
	 COPY_LINKED,
	 {REFUSE, COPY_MISSING, 0}},
};

PRINTS_ITS_LABEL(decision_case)

class decision : public testing::TestWithParam<decision_case> {};

TEST_P(decision, FollowsFromWhatIsSaidAndFound)
{
	const decision_case &c = GetParam();
	const image_found found[IMAGE_SLOTS] = {c.first, c.second};

	const recovery_decision made = decide_recovery(c.said, found, IMAGE_SLOTS);

	EXPECT_EQ(made.step, c.expected.step);
	EXPECT_EQ(made.refusal, c.expected.refusal);
	if (made.step == REFUSE && made.refusal != RECORDS_REFUSED_AS_READ) {
		EXPECT_EQ(made.entry, c.expected.entry);
	}
}

INSTANTIATE_TEST_SUITE_P(table, decision, testing::ValuesIn(decision_cases), case_label());

} // namespace
