// The pair as one step: what a run that died leaves, whether on a kill or a
// loss of power, and how the next run of each program deals with it. The
// states are those that real runs leave when killed between their calls,
// and the ones that a lost block or a cut-short write can make of them.
#include "korvane_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

namespace {

// The pair may be given in either order; the edits change 00.bin in a.img
// and 02.bin in b.img.
const std::string image_a = pair_with_two_tables().a;
const std::string image_b = pair_with_two_tables().b;
const std::string edit_a = "edited in a.....";
const std::string edit_b = "edited in b.....";

std::string edited(std::string image, std::size_t at, const std::string &bytes)
{
	return image.replace(at, bytes.size(), bytes);
}

const std::string new_a = edited(image_a, 0x3100, edit_a);
const std::string new_b = edited(image_b, 0x3200, edit_b);

const std::string RECORD = "a.img.korvane-insert-pair";
const std::vector<std::string> PAIR{"../a.img", "../b.img"};
const std::vector<std::string> BACKWARD{"../b.img", "../a.img"};

// The scratch directory holds the pair; the edits lie in "edits", and the
// other runs start in directories of their own.
void lay_out(const scratch_dir &dir)
{
	dir.write("a.img", image_a);
	dir.write("b.img", image_b);
	for (const char *sub : {"edits", "cut", "empty"})
		ASSERT_EQ(mkdir(dir.path(sub).c_str(), 0755), 0);
	dir.write("edits/00.bin", edit_a);
	dir.write("edits/02.bin", edit_b);
}

run_options in(const char *directory)
{
	run_options options;
	options.directory = directory;
	return options;
}

std::string pair_state(const scratch_dir &dir)
{
	const std::string a = read_file(dir.path("a.img"));
	const std::string b = read_file(dir.path("b.img"));
	if (a == image_a && b == image_b)
		return "old";
	if (a == new_a && b == new_b)
		return "new";
	return "mixed";
}

// A record as korvane-insert writes it: its header, each copy and image
// with a NUL after each, and an end line with a check of all before it.
std::string record_of(const std::vector<std::pair<std::string, std::string>> &entries)
{
	std::string record = "korvane-insert pair record\n";
	for (const auto &[copy, image] : entries)
		record += copy + '\0' + image + '\0';
	unsigned long long check = 14695981039346656037ULL;
	for (const char byte : record)
		check = (check ^ static_cast<unsigned char>(byte)) * 1099511628211ULL;
	char end[32];
	std::snprintf(end, sizeof end, "end %016llx\n", check);
	return record + end;
}

enum class afterwards { as_left, cut_short, block_lost, emptied };

struct pending_case {
	const char *label;
	const char *kill; // where strace kills the run that leaves the state
	afterwards damage;
	// What the pair is once korvane-insert has run with no edits.
	std::string finished;
	std::vector<std::string> left; // what the dead run leaves beside the pair
};

const pending_case pending_cases[] = {
	{"KilledBetweenTheRenames",
	 "rename:signal=KILL:when=2",
	 afterwards::as_left,
	 "new",
	 {RECORD, "b.img.korvane-insert"}},
	{"KilledBeforeTheFirstRename",
	 "rename:signal=KILL:when=1",
	 afterwards::as_left,
	 "new",
	 {RECORD, "a.img.korvane-insert", "b.img.korvane-insert"}},
	{"KilledBeforeTheRecord",
	 "fsync:signal=KILL:when=3",
	 afterwards::as_left,
	 "old",
	 {"a.img.korvane-insert", "b.img.korvane-insert"}},
	// A loss of power before the record reached the disk.
	{"RecordCutShort",
	 "rename:signal=KILL:when=1",
	 afterwards::cut_short,
	 "old",
	 {RECORD, "a.img.korvane-insert", "b.img.korvane-insert"}},
	{"RecordWithABlockLost",
	 "rename:signal=KILL:when=1",
	 afterwards::block_lost,
	 "old",
	 {RECORD, "a.img.korvane-insert", "b.img.korvane-insert"}},
	{"RecordEmpty",
	 "rename:signal=KILL:when=1",
	 afterwards::emptied,
	 "old",
	 {RECORD, "a.img.korvane-insert", "b.img.korvane-insert"}},
};

void PrintTo(const pending_case &c, std::ostream *os)
{
	*os << c.label;
}

void damage_record(const scratch_dir &dir, afterwards damage)
{
	if (damage == afterwards::as_left)
		return;
	std::string record = read_file(dir.path(RECORD));
	switch (damage) {
	case afterwards::as_left:
		return;
	case afterwards::cut_short:
		record.resize(record.size() - 5);
		break;
	case afterwards::block_lost:
		// In the entries: the header and the end line stay as written.
		record.replace(record.size() / 2, 8, 8, '\0');
		break;
	case afterwards::emptied:
		record.clear();
		break;
	}
	dir.write(RECORD, record);
}

class pending : public testing::TestWithParam<pending_case> {};

// Whatever a dead run left, korvane and korvane-map never take the pair
// while a record lies beside it, and korvane-insert with nothing to put
// back, from another directory and given the pair in the other order, makes
// it whole: forward when the record is whole, back when it is not.
TEST_P(pending, NextRunFinishesOrTakesBackWhatADeadRunLeft)
{
	if (WINDOWS_TARGET || !have_strace())
		GTEST_SKIP() << "strace kills the run that leaves the state";
	const pending_case &c = GetParam();
	const scratch_dir dir;
	lay_out(dir);
	run_options killed = in("edits");
	killed.prefix = under_strace(c.kill);
	ASSERT_EQ(dir.run_insert(PAIR, killed).status, 128 + SIGKILL);
	auto left = dir.snapshot();
	for (const std::string &name : c.left) {
		ASSERT_EQ(left.count(name), 1U) << name << " is not left";
		left.erase(name);
	}
	ASSERT_EQ(left.size(), 5U) << "the dead run left something else";
	damage_record(dir, c.damage);
	const bool recorded = dir.snapshot().count(RECORD) == 1;
	const std::string a_before = identity(dir.path("a.img"));

	const run_result cut = dir.run(PAIR, in("cut"));
	const run_result map = dir.run_map(BACKWARD, in("cut"));
	const run_result finish = dir.run_insert(BACKWARD, in("empty"));

	if (recorded) {
		EXPECT_EQ(cut.status, 1);
		EXPECT_EQ(cut.out, "");
		EXPECT_EQ(cut.err, "an insertion into ../a.img did not finish: run korvane-insert "
				   "on the pair\n");
		EXPECT_EQ(map.status, 1);
		EXPECT_EQ(map.out, "");
		EXPECT_EQ(map.err, "an insertion into ../a.img did not finish: run korvane-insert "
				   "on the pair\n");
	} else {
		// Copies without a record: the pair is old and whole.
		EXPECT_EQ(cut.status, 0) << cut.err;
		EXPECT_EQ(map.status, 0) << map.err;
	}
	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(finish.out, "");
	EXPECT_EQ(finish.err, "");
	EXPECT_EQ(pair_state(dir), c.finished);
	if (c.finished == "old") {
		EXPECT_EQ(identity(dir.path("a.img")), a_before) << "an image was rewritten";
	}
	std::filesystem::remove_all(dir.path("cut"));
	ASSERT_EQ(rmdir(dir.path("empty").c_str()), 0);
	EXPECT_EQ(dir.snapshot().size(), 3U) << "something was left beside the pair";
	EXPECT_EQ(dir.run(PAIR, in("edits")).status, 0) << "the pair can't be cut again";
}

INSTANTIATE_TEST_SUITE_P(table, pending, testing::ValuesIn(pending_cases),
			 [](const testing::TestParamInfo<pending_case> &info) {
				 return info.param.label;
			 });

// States that only a loss of power makes, laid out by hand: the first
// image renamed, the record and the second copy beside it; and then the
// second rename done as well, the record not yet removed.
TEST(power_loss, RecordWithOneRenameDoneIsFinished)
{
	const scratch_dir dir;
	lay_out(dir);
	dir.write("a.img", new_a);
	dir.write("b.img.korvane-insert", new_b);
	dir.write(RECORD, record_of({{"a.img.korvane-insert", "a.img"},
				     {"b.img.korvane-insert", "b.img"}}));

	const run_result cut = dir.run(BACKWARD, in("cut"));
	const run_result finish = dir.run_insert(PAIR, in("empty"));

	EXPECT_EQ(cut.status, 1);
	EXPECT_EQ(cut.err,
		  "an insertion into ../a.img did not finish: run korvane-insert on the pair\n");
	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(pair_state(dir), "new");
	EXPECT_EQ(dir.snapshot().count(RECORD), 0U);
	EXPECT_EQ(dir.snapshot().count("b.img.korvane-insert"), 0U);
}

TEST(power_loss, RecordWithBothRenamesDoneIsRemoved)
{
	const scratch_dir dir;
	lay_out(dir);
	dir.write("a.img", new_a);
	dir.write("b.img", new_b);
	dir.write(RECORD, record_of({{"a.img.korvane-insert", "a.img"},
				     {"b.img.korvane-insert", "b.img"}}));
	const std::string a_before = identity(dir.path("a.img"));

	const run_result finish = dir.run_insert(BACKWARD, in("empty"));

	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(pair_state(dir), "new");
	EXPECT_EQ(identity(dir.path("a.img")), a_before);
	EXPECT_EQ(dir.snapshot().count(RECORD), 0U);
}

// A whole record that names anything but this pair's own copies is not
// this pair's to finish: it is refused, and nothing is removed or renamed.
TEST(power_loss, RecordNamingOtherFilesIsRefusedAndRemovesNothing)
{
	const std::vector<std::pair<std::string, std::string>> foreign[] = {
		{{"other.img.korvane-insert", "other.img"}},
		{{"a.img.korvane-insert", "a.img"}, {"other.img.korvane-insert", "other.img"}},
		{{"../outside.korvane-insert", "../outside"}},
		{{"b.img.copy", "b.img"}},
		{},
	};
	for (const auto &entries : foreign) {
		const scratch_dir dir;
		lay_out(dir);
		dir.write("other.img", "not an image of the pair");
		dir.write("other.img.korvane-insert", "not a copy of the pair");
		dir.write("a.img.korvane-insert", new_a);
		dir.write("b.img.korvane-insert", new_b);
		const std::string record = record_of(entries);
		dir.write(RECORD, record);
		const auto before = dir.snapshot();

		const run_result finish = dir.run_insert(PAIR, in("empty"));

		EXPECT_EQ(finish.status, 1);
		EXPECT_EQ(finish.out, "");
		// On Windows the record is named in full, as the system resolves it.
		const std::string shown =
			WINDOWS_TARGET ? windows_path(dir.path(RECORD)) : "../" + RECORD;
		EXPECT_EQ(finish.err, shown + " names other files than the copies of this pair\n");
		EXPECT_EQ(difference(dir.snapshot(), before), "") << entries.size() << " entries";
	}
}

// The record lies beside the first image of the run that wrote it, and is
// found from the other image too, when the pair is given the other way: here
// a run given b.img first died after renaming its copy.
TEST(power_loss, RecordBesideTheSecondImageOfThisRunIsFound)
{
	const scratch_dir dir;
	lay_out(dir);
	dir.write("b.img", new_b);
	dir.write("a.img.korvane-insert", new_a);
	dir.write("b.img.korvane-insert-pair", record_of({{"b.img.korvane-insert", "b.img"},
							  {"a.img.korvane-insert", "a.img"}}));

	const run_result cut = dir.run(PAIR, in("cut"));
	const run_result finish = dir.run_insert(PAIR, in("empty"));

	EXPECT_EQ(cut.status, 1);
	EXPECT_EQ(cut.err,
		  "an insertion into ../b.img did not finish: run korvane-insert on the pair\n");
	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(pair_state(dir), "new");
}

// The images in two directories: the record names the second by a path
// relative to its own, so that the pair's folder may move between the crash
// and the next run.
TEST(power_loss, PairInTwoDirectoriesMovedAfterTheCrash)
{
	if (WINDOWS_TARGET || !have_strace())
		GTEST_SKIP() << "strace kills the run that leaves the state";
	const scratch_dir dir;
	lay_out(dir);
	ASSERT_EQ(mkdir(dir.path("disks").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.path("disks/two").c_str(), 0755), 0);
	ASSERT_EQ(rename(dir.path("b.img").c_str(), dir.path("disks/two/b.img").c_str()), 0);
	ASSERT_EQ(rename(dir.path("a.img").c_str(), dir.path("disks/a.img").c_str()), 0);
	run_options killed = in("edits");
	killed.prefix = under_strace("rename:signal=KILL:when=2");
	ASSERT_EQ(dir.run_insert({"../disks/a.img", "../disks/two/b.img"}, killed).status,
		  128 + SIGKILL);
	ASSERT_EQ(rename(dir.path("disks").c_str(), dir.path("moved").c_str()), 0);

	const run_result finish =
		dir.run_insert({"../moved/two/b.img", "../moved/a.img"}, in("empty"));

	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(read_file(dir.path("moved/a.img")), new_a);
	EXPECT_EQ(read_file(dir.path("moved/two/b.img")), new_b);
	EXPECT_EQ(dir.snapshot().count("moved"), 1U);
	EXPECT_FALSE(std::filesystem::exists(dir.path("moved/a.img.korvane-insert-pair")));
	EXPECT_FALSE(std::filesystem::exists(dir.path("moved/two/b.img.korvane-insert")));
}

} // namespace
