// The pair as one step: what a run that died leaves, whether on a kill or a
// loss of power, and how the next run of each program deals with it. The
// states are those that real runs leave when killed between their calls,
// and the ones that a lost block, a cut-short write, a bad disk or a
// person's hand can make of them.
#include "korvane_process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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
const std::string RECORD_B = "b.img.korvane-insert-pair";
const std::vector<std::string> PAIR{"../a.img", "../b.img"};
const std::vector<std::string> BACKWARD{"../b.img", "../a.img"};
// The commands of a refusal's advice as the programs under test give them,
// from their POSIX form: joined by && on POSIX, one a line on Windows.
std::string commands(const std::vector<std::string> &posix)
{
	std::string all = WINDOWS_TARGET ? ", one command a line:\n" : ": ";
	for (std::size_t i = 0; i < posix.size(); i++) {
		std::string line = posix[i];
		if (WINDOWS_TARGET) {
			const std::string word = line.substr(0, line.find(' '));
			line.replace(0, word.size(),
				     word == "mv"   ? "move"
				     : word == "rm" ? "del"
						    : "copy");
			if (word == "cp")
				line.erase(line.find(" -p"), 3);
		}
		all += (i == 0 ? "" : WINDOWS_TARGET ? "\n" : " && ") + line;
	}
	return all + (WINDOWS_TARGET ? "\nthen" : ", then");
}

// What a refusal says of a pair whose records lie beside both images.
const std::string REMOVE_BOTH =
	" && rm ../a.img.korvane-insert-pair ../b.img.korvane-insert-pair, then put the edits "
	"back with korvane-insert\n";
// And when new bytes are kept aside.
const std::string REMOVE_BOTH_KEPT =
	" && rm ../a.img.korvane-insert-pair ../b.img.korvane-insert-pair, then put the edits "
	"back with korvane-insert from the folder they were made in, or move the .new files over "
	"their images\n";
// And when the records can't tell where the images stand.
const std::string UNKNOWN_END =
	"; what its images hold can't be told from the records; to end that insertion and keep "
	"what its copies hold: mv ../b.img.korvane-insert ../b.img.korvane-insert.new && rm "
	"../a.img.korvane-insert-pair ../b.img.korvane-insert-pair, then put the edits back with "
	"korvane-insert from the folder they were made in\n";
const std::string NOT_FINISHED_A =
	"an insertion into ../a.img did not finish: run korvane-insert on the pair\n";
const std::string NOT_FINISHED_B =
	"an insertion into ../b.img did not finish: run korvane-insert on the pair\n";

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
	return in_directory(directory);
}

std::string pair_state(const scratch_dir &dir)
{
	return version_of(dir, {{"a.img", "b.img"}, {image_a, image_b}, {new_a, new_b}});
}

// Everything beside the pair and which files the images are: equal before
// and after a run that renamed and removed nothing.
std::string everything(const scratch_dir &dir)
{
	std::string all;
	for (const auto &[name, bytes] : dir.snapshot())
		all += name + " " + identity(dir.path(name)) + " " +
		       std::to_string(std::hash<std::string>()(bytes)) + "\n";
	return all;
}

// A run with the edits, killed by strace where the injection says.
void kill_insertion(const scratch_dir &dir, const std::string &kill,
		    const std::vector<std::string> &pair = PAIR)
{
	run_options killed = in("edits");
	killed.prefix = tampering(kill);
	ASSERT_EQ(dir.run_insert(pair, killed).status, 128 + SIGKILL) << kill;
}

// A pair killed between its two renames: a.img new, b.img old, the records
// beside both and b.img's copy.
void leave_between_the_renames(const scratch_dir &dir)
{
	lay_out(dir);
	kill_insertion(dir, "rename:signal=KILL:when=2");
	ASSERT_EQ(pair_state(dir), "mixed");
}

// The calls of a run as strace logs them, one a line.
std::vector<std::string> trace_lines(const std::string &trace)
{
	std::ifstream in(trace);
	std::vector<std::string> lines;
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The first line at or after `from` that holds the text; lines.size() for none.
std::size_t first_with(const std::vector<std::string> &lines, const std::string &text,
		       std::size_t from = 0)
{
	for (std::size_t i = from; i < lines.size(); i++)
		if (lines[i].find(text) != std::string::npos)
			return i;
	return lines.size();
}

// Whether the directory was opened and flushed between lines `from` and
// `before`.
bool flushed_before(const std::vector<std::string> &lines, const std::string &directory,
		    std::size_t before, std::size_t from = 0)
{
	for (std::size_t i = from; i < before; i++) {
		if (lines[i].find("\"" + directory + "\", O_RDONLY|O_DIRECTORY") ==
		    std::string::npos)
			continue;
		const std::size_t equals = lines[i].rfind("= ");
		const std::string fd = lines[i].substr(equals + 2);
		if (first_with(lines, "fsync(" + fd + ")", i) < before)
			return true;
	}
	return false;
}

enum class afterwards { as_left, cut_short, block_lost, emptied };

struct pending_case {
	const char *label;
	const char *kill;  // where strace kills the run that leaves the state
	afterwards damage; // done to each record
	// What the pair is once korvane-insert has run with no edits.
	std::string finished;
	std::vector<std::string> left; // what the dead run leaves beside the pair
};

const pending_case pending_cases[] = {
	{"KilledBetweenTheRenames",
	 "rename:signal=KILL:when=2",
	 afterwards::as_left,
	 "new",
	 {RECORD, RECORD_B, "b.img.korvane-insert"}},
	{"KilledBeforeTheFirstRename",
	 "rename:signal=KILL:when=1",
	 afterwards::as_left,
	 "new",
	 {RECORD, RECORD_B, "a.img.korvane-insert", "b.img.korvane-insert"}},
	// Both renames done, neither directory flushed yet.
	{"KilledBeforeTheRenamesWereFlushed",
	 "fsync:signal=KILL:when=7",
	 afterwards::as_left,
	 "new",
	 {RECORD, RECORD_B}},
	{"KilledBetweenTheRecords",
	 "fsync:signal=KILL:when=5",
	 afterwards::as_left,
	 "new",
	 {RECORD, RECORD_B, "a.img.korvane-insert", "b.img.korvane-insert"}},
	{"KilledBeforeTheRecord",
	 "fsync:signal=KILL:when=3",
	 afterwards::as_left,
	 "old",
	 {"a.img.korvane-insert", "b.img.korvane-insert"}},
	// A loss of power before the records reached the disk.
	{"RecordCutShort",
	 "rename:signal=KILL:when=1",
	 afterwards::cut_short,
	 "old",
	 {RECORD, RECORD_B, "a.img.korvane-insert", "b.img.korvane-insert"}},
	{"RecordWithABlockLost",
	 "rename:signal=KILL:when=1",
	 afterwards::block_lost,
	 "old",
	 {RECORD, RECORD_B, "a.img.korvane-insert", "b.img.korvane-insert"}},
	{"RecordEmpty",
	 "rename:signal=KILL:when=1",
	 afterwards::emptied,
	 "old",
	 {RECORD, RECORD_B, "a.img.korvane-insert", "b.img.korvane-insert"}},
};

PRINTS_ITS_LABEL(pending_case)

void damage_record(const scratch_dir &dir, const std::string &name, afterwards damage)
{
	std::string record = read_file(dir.path(name));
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
	dir.write(name, record);
}

class pending : public testing::TestWithParam<pending_case> {};

// Whatever a dead run left, korvane and korvane-map never take the pair
// while a record lies beside it, from either image, and korvane-insert with
// nothing to put back, from another directory and given the pair in the
// other order, makes it whole: forward when the record is whole, back when
// it is not.
TEST_P(pending, NextRunFinishesOrTakesBackWhatADeadRunLeft)
{
	SKIP_WITHOUT_STRACE();
	const pending_case &c = GetParam();
	const scratch_dir dir;
	lay_out(dir);
	kill_insertion(dir, c.kill);
	auto left = dir.snapshot();
	for (const std::string &name : c.left) {
		ASSERT_EQ(left.count(name), 1U) << name << " is not left";
		left.erase(name);
	}
	ASSERT_EQ(left.size(), 5U) << "the dead run left something else";
	for (const std::string &record : {RECORD, RECORD_B})
		if (dir.snapshot().count(record) == 1)
			damage_record(dir, record, c.damage);
	const bool recorded = dir.snapshot().count(RECORD) == 1;
	const std::string a_before = identity(dir.path("a.img"));

	const run_result cut = dir.run(PAIR, in("cut"));
	const run_result map = dir.run_map(BACKWARD, in("cut"));
	const run_result finish = dir.run_insert(BACKWARD, in("empty"));

	if (recorded) {
		EXPECT_EQ(cut.status, 1);
		EXPECT_EQ(cut.out, "");
		EXPECT_EQ(cut.err, NOT_FINISHED_A);
		EXPECT_EQ(map.status, 1);
		EXPECT_EQ(map.out, "");
		EXPECT_EQ(map.err, NOT_FINISHED_B);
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

INSTANTIATE_TEST_SUITE_P(table, pending, testing::ValuesIn(pending_cases), case_label());

// What a tampering does to a pair killed between its renames, and what
// korvane-insert must then say; it renames and removes nothing.
struct tamper_case {
	const char *label;
	void (*tamper)(const scratch_dir &dir);
	// strace's injection for the run, aimed at the record; nullptr: none.
	const char *injection;
	std::vector<std::string> images; // as the refused run is given them
	std::string err;
	// Whether a plain run afterwards finishes the pair.
	bool then_finished;
	// The file the injection is aimed at; empty: the record.
	std::string injected_on = "";
};

void as_left(const scratch_dir & /*dir*/) {}

// cp from a backup: the same files, their old bytes written into them.
void restore_in_place(const scratch_dir &dir)
{
	for (const auto &[name, bytes] :
	     {std::pair{"a.img", image_a}, std::pair{"b.img", image_b}}) {
		std::ofstream out(dir.path(name), std::ios::binary | std::ios::trunc);
		out << bytes;
	}
}

// A restore that makes new files, as tar and rsync do.
void restore_as_new_files(const scratch_dir &dir)
{
	for (const auto &[name, bytes] :
	     {std::pair{"a.img", image_a}, std::pair{"b.img", image_b}}) {
		dir.write(std::string(name) + ".restored", bytes);
		ASSERT_EQ(rename(dir.path(std::string(name) + ".restored").c_str(),
				 dir.path(name).c_str()),
			  0);
	}
}

void copy_another_pair_in(const scratch_dir &dir)
{
	for (const char *name : {"a.img", "b.img"}) {
		dir.write(std::string(name) + ".new", first_image({0x3000, 0x3010}, 72));
		ASSERT_EQ(rename(dir.path(std::string(name) + ".new").c_str(),
				 dir.path(name).c_str()),
			  0);
	}
}

void remove_the_copy(const scratch_dir &dir)
{
	ASSERT_EQ(unlink(dir.path("b.img.korvane-insert").c_str()), 0);
}

void write_other_bytes_into_the_copy(const scratch_dir &dir)
{
	std::ofstream(dir.path("b.img.korvane-insert"), std::ios::binary | std::ios::in) << "X";
}

// A record of another version, whole and checked: not taken for one cut short.
void rewrite_records_in_another_version(const scratch_dir &dir)
{
	for (const std::string &record : {RECORD, RECORD_B}) {
		std::string bytes = read_file(dir.path(record));
		bytes = bytes.substr(bytes.find('\n') + 1, bytes.size() - bytes.find('\n') - 22);
		dir.write(record, with_end_line("korvane-insert pair record 9\n" + bytes));
	}
}

void make_the_record_a_link(const scratch_dir &dir)
{
	ASSERT_EQ(rename(dir.path(RECORD).c_str(), dir.path("elsewhere").c_str()), 0);
	ASSERT_EQ(symlink("elsewhere", dir.path(RECORD).c_str()), 0);
}

void link_the_record(const scratch_dir &dir)
{
	ASSERT_EQ(link(dir.path(RECORD).c_str(), dir.path("elsewhere").c_str()), 0);
}

void open_the_record_to_all(const scratch_dir &dir)
{
	ASSERT_EQ(chmod(dir.path(RECORD).c_str(), 0666), 0);
}

void link_the_copy(const scratch_dir &dir)
{
	ASSERT_EQ(link(dir.path("b.img.korvane-insert").c_str(), dir.path("elsewhere").c_str()), 0);
}

void make_the_copy_a_link(const scratch_dir &dir)
{
	ASSERT_EQ(rename(dir.path("b.img.korvane-insert").c_str(), dir.path("elsewhere").c_str()),
		  0);
	ASSERT_EQ(symlink("elsewhere", dir.path("b.img.korvane-insert").c_str()), 0);
}

// Another pair shares the second image: a.img's twin in a folder of its own.
void lay_another_pair(const scratch_dir &dir)
{
	ASSERT_EQ(mkdir(dir.path("other").c_str(), 0755), 0);
	dir.write("other/a.img", image_a);
}

const tamper_case tamper_cases[] = {
	{"ErrorOnOpeningTheRecord", as_left, "openat:error=EIO:when=1", PAIR,
	 "can't read ../a.img.korvane-insert-pair: an input/output error" + UNKNOWN_END, true},
	{"ErrorOnReadingTheRecord", as_left, "read:error=EIO:when=1", PAIR,
	 "can't read ../a.img.korvane-insert-pair: an input/output error" + UNKNOWN_END, true},
	// The disk's error on an image that the record names is no other pair.
	{"ErrorOnLookingUpAnImageTheRecordNames", as_left, "readlink:error=EIO:when=1", PAIR,
	 "can't read ../a.img.korvane-insert-pair: an input/output error" + UNKNOWN_END, true,
	 "b.img"},
	{"ErrorOnReadingTheOtherRecord", as_left, "read:error=EIO:when=1", BACKWARD,
	 "can't read ../b.img.korvane-insert-pair: an input/output error; what its images hold "
	 "can't be told from the records; to end that insertion and keep what its copies hold: mv "
	 "../b.img.korvane-insert ../b.img.korvane-insert.new && rm ../b.img.korvane-insert-pair "
	 "../a.img.korvane-insert-pair, then put the edits back with korvane-insert from the "
	 "folder "
	 "they were made in\n",
	 true},
	{"AnotherPairCopiedIn", copy_another_pair_in, nullptr, PAIR,
	 "../a.img changed since an insertion into it began: it holds neither its old bytes "
	 "nor its new ones; ../b.img holds neither its old bytes nor its new ones, its new bytes "
	 "in ../b.img.korvane-insert; to end that insertion and keep the new bytes: mv "
	 "../b.img.korvane-insert ../b.img.korvane-insert.kept" +
		 REMOVE_BOTH,
	 false},
	{"CopyRemovedByHand", remove_the_copy, nullptr, PAIR,
	 "../b.img changed since an insertion into it began: its copy is missing; ../a.img is "
	 "new; to end that insertion and keep the new bytes: cp -p ../a.img "
	 "../a.img.korvane-insert.new" +
		 REMOVE_BOTH_KEPT,
	 false},
	{"CopyWithOtherBytes", write_other_bytes_into_the_copy, nullptr, PAIR,
	 "../b.img changed since an insertion into it began: its copy holds other bytes than "
	 "the insertion wrote; ../a.img is new; to end that insertion and keep the new bytes: cp "
	 "-p ../a.img ../a.img.korvane-insert.new" +
		 REMOVE_BOTH_KEPT,
	 false},
	{"RecordsOfAnotherVersion", rewrite_records_in_another_version, nullptr, PAIR,
	 "can't read ../a.img.korvane-insert-pair: not a record of this version" + UNKNOWN_END,
	 false},
	{"RecordIsASymbolicLink", make_the_record_a_link, nullptr, PAIR,
	 "../a.img.korvane-insert-pair is not a regular file" + UNKNOWN_END, false},
	{"RecordWithAnotherLink", link_the_record, nullptr, PAIR,
	 "../a.img.korvane-insert-pair has other links, as a copy of its folder made with cp -al "
	 "leaves: give it a name of its own (cp -p ../a.img.korvane-insert-pair "
	 "../a.img.korvane-insert-pair.own && mv ../a.img.korvane-insert-pair.own "
	 "../a.img.korvane-insert-pair), then run korvane-insert again\n",
	 false},
	{"RecordWritableByAll", open_the_record_to_all, nullptr, PAIR,
	 "../a.img.korvane-insert-pair may be written by others than its owner" + UNKNOWN_END,
	 false},
	{"CopyWithAnotherLink", link_the_copy, nullptr, PAIR,
	 "../b.img.korvane-insert has other links, as a copy of its folder made with cp -al "
	 "leaves: give it a name of its own (cp -p ../b.img.korvane-insert "
	 "../b.img.korvane-insert.own && mv ../b.img.korvane-insert.own "
	 "../b.img.korvane-insert), then run korvane-insert again\n",
	 false},
	{"CopyIsASymbolicLink", make_the_copy_a_link, nullptr, PAIR,
	 "../b.img.korvane-insert is not a regular file; ../a.img is new; ../b.img is old, its "
	 "copy no regular file of its own; to end that insertion and keep the new bytes: cp -p "
	 "../a.img ../a.img.korvane-insert.new" +
		 REMOVE_BOTH_KEPT,
	 false},
	{"RunOnAnotherPairSharingTheSecondImage",
	 lay_another_pair,
	 nullptr,
	 {"../other/a.img", "../b.img"},
	 "../b.img.korvane-insert-pair names other files than the copies of this pair: ../a.img "
	 "and ../b.img; run korvane-insert on the pair that it names\n",
	 true},
};

PRINTS_ITS_LABEL(tamper_case)

// The commands that a refusal gives, run as written from where the refused
// run started; then korvane, a run from the folder of an earlier cut and
// one from the folder of the edits. No new byte is lost on the way: while
// new bytes are kept aside, korvane refuses the pair and the earlier cut's
// run changes nothing; the edits' run ends the pair new (unless its images
// were made others by hand) and takes the kept copies away, and a copy kept
// for an image that holds other bytes stays as it was.
void follow_the_advice(const scratch_dir &dir, const std::string &err)
{
	std::string commands;
	bool then_insert = false;
	const std::size_t links = err.find("give it a name of its own (");
	const std::size_t to_end = err.find("; to end that insertion");
	if (links != std::string::npos) {
		commands = err.substr(links + 27, err.find("), then") - links - 27);
	} else if (to_end != std::string::npos) {
		const std::size_t start = err.find(": ", to_end) + 2;
		commands = err.substr(start, err.find(", then put the edits back") - start);
		then_insert = true;
	} else {
		return;
	}
	const std::string copy = std::filesystem::exists(dir.path("b.img.korvane-insert"))
					 ? read_file(dir.path("b.img.korvane-insert"))
					 : "";
	ASSERT_EQ(std::system(("cd '" + dir.path("empty") + "' && " + commands).c_str()), 0)
		<< commands;
	if (commands.find(".korvane-insert.new") != std::string::npos) {
		const run_result cut = dir.run(PAIR, in("cut"));
		EXPECT_EQ(cut.status, 1)
			<< commands << ": a pair with new bytes kept aside was cut";
		EXPECT_NE(cut.err.find("holds its new bytes; put the edits back from the folder "
				       "they were made in"),
			  std::string::npos)
			<< cut.err;
		ASSERT_EQ(mkdir(dir.path("stale").c_str(), 0755), 0);
		dir.write("stale/00.bin", image_a.substr(0x3100, edit_a.size()));
		dir.write("stale/02.bin", image_b.substr(0x3200, edit_b.size()));
		// A copy that no record names is a dead run's, and goes.
		const auto kept = [&dir]() {
			std::string all = everything(dir);
			for (const char *copy : {"a.img.korvane-insert ", "b.img.korvane-insert "})
				if (all.find(copy) != std::string::npos)
					all.erase(all.find(copy), all.find('\n', all.find(copy)) -
									  all.find(copy) + 1);
			return all;
		};
		const std::string before = kept();
		const run_result stale = dir.run_insert(PAIR, in("stale"));
		EXPECT_EQ(stale.status, 1) << commands << ": the earlier cut went back";
		EXPECT_EQ(kept(), before) << commands;
	}
	const run_result after = dir.run_insert(PAIR, in(then_insert ? "edits" : "empty"));
	EXPECT_EQ(after.status, 0) << commands << ": " << after.err;
	// Images that hold other bytes are someone's choice: the edits go into them.
	if (err.find("holds neither its old bytes nor its new ones") == std::string::npos) {
		EXPECT_EQ(pair_state(dir), "new") << commands;
	}
	const auto left = dir.snapshot();
	EXPECT_EQ(left.count(RECORD) + left.count(RECORD_B), 0U) << commands;
	EXPECT_EQ(left.count("a.img.korvane-insert.new") + left.count("b.img.korvane-insert.new"),
		  0U)
		<< commands;
	if (commands.find("korvane-insert.kept") != std::string::npos) {
		EXPECT_EQ(read_file(dir.path("b.img.korvane-insert.kept")), copy) << commands;
	}
}

class tampered : public testing::TestWithParam<tamper_case> {};

// A record is acted on only when it was read whole and its images and
// copies are the very files it names: anything else is refused with one
// line, and nothing is renamed or removed. Where the fault was passing, a
// plain run afterwards finishes the pair.
TEST_P(tampered, RefusedWithNothingRenamedOrRemoved)
{
	SKIP_WITHOUT_STRACE();
	const tamper_case &c = GetParam();
	const scratch_dir dir;
	leave_between_the_renames(dir);
	c.tamper(dir);
	const std::string before = everything(dir);
	run_options run = in("empty");
	if (c.injection != nullptr) {
		const std::string record = !c.injected_on.empty() ? c.injected_on
					   : c.images == BACKWARD ? "b.img.korvane-insert-pair"
								  : RECORD;
		run.prefix = tampering(c.injection);
		// strace matches a name as given, a descriptor by its full path.
		run.prefix.insert(run.prefix.end() - 2,
				  {"-P", "../" + record, "-P", dir.path(record)});
	}

	run_result refused = dir.run_insert(c.images, run);
	// strace says how it resolved the path.
	if (refused.err.compare(0, 8, "strace: ") == 0)
		refused.err.erase(0, refused.err.find('\n') + 1);

	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.out, "");
	EXPECT_EQ(refused.err, c.err);
	EXPECT_EQ(everything(dir), before) << "something was renamed or removed";
	// From either image, korvane sees that the pair is not whole.
	const run_result cut = dir.run(c.images, in("cut"));
	EXPECT_EQ(cut.status, 1);
	EXPECT_EQ(cut.err, c.images[0] == "../a.img" ? NOT_FINISHED_A : NOT_FINISHED_B);
	if (!c.then_finished) {
		follow_the_advice(dir, refused.err);
		return;
	}
	const run_result finish = dir.run_insert(PAIR, in("empty"));
	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(pair_state(dir), "new");
	EXPECT_EQ(dir.snapshot().count(RECORD) + dir.snapshot().count(RECORD_B), 0U);
}

INSTANTIATE_TEST_SUITE_P(table, tampered, testing::ValuesIn(tamper_cases), case_label());

// A file as the records of the first release knew it: which file it is,
// its size and when it was last written.
std::string old_state_of(const std::string &path)
{
	struct stat status {};
	if (stat(path.c_str(), &status) != 0)
		return "0 0 0 0";
	char text[96];
	std::snprintf(text, sizeof text, "%llx %llx %llu %lld",
		      static_cast<unsigned long long>(status.st_dev),
		      static_cast<unsigned long long>(status.st_ino),
		      static_cast<unsigned long long>(status.st_size),
		      static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL +
			      status.st_mtim.tv_nsec);
	return text;
}

// A pair that the first release left between its renames, its records in
// that release's form and bits (0600), is finished by this one as that
// release would: a.img is its copy already, b.img gets its own. As root,
// records left so by the images' owner are finished too.
TEST(upgrade, FirstReleasesPendingPairIsFinished)
{
	SKIP_WITHOUT_STRACE();
	SKIP_ON_WINDOWS("the first release's records name POSIX files");
	for (const bool by_another_user : {false, true}) {
		if (by_another_user && geteuid() != 0)
			continue;
		const scratch_dir dir;
		leave_between_the_renames(dir);
		const std::string record =
			record_of({{"a.img", "0 0 0 0", old_state_of(dir.path("a.img"))},
				   {"b.img", old_state_of(dir.path("b.img")),
				    old_state_of(dir.path("b.img.korvane-insert"))}},
				  "korvane-insert pair record 2\n");
		for (const std::string &name : {RECORD, RECORD_B}) {
			dir.write(name, record);
			ASSERT_EQ(chmod(dir.path(name).c_str(), 0600), 0);
		}
		for (const char *name :
		     {"a.img", "b.img", "b.img.korvane-insert", "a.img.korvane-insert-pair",
		      "b.img.korvane-insert-pair"}) {
			if (by_another_user) {
				ASSERT_EQ(chown(dir.path(name).c_str(), 65534, 65534), 0);
			}
		}

		const run_result cut = dir.run(PAIR, in("cut"));
		const run_result finish = dir.run_insert(PAIR, in("empty"));

		EXPECT_EQ(cut.status, 1) << by_another_user;
		EXPECT_EQ(cut.err, NOT_FINISHED_A) << by_another_user;
		EXPECT_EQ(finish.status, 0) << by_another_user << ": " << finish.err;
		EXPECT_EQ(pair_state(dir), "new") << by_another_user;
		EXPECT_EQ(dir.snapshot().count(RECORD) + dir.snapshot().count(RECORD_B), 0U);
	}
}

// New bytes kept aside beside b.img, as a refusal's advice leaves them: a
// run goes through only when it leaves b.img holding them, and then takes
// the kept copy away; korvane refuses the pair meanwhile.
struct kept_case {
	const char *label;
	const char *program; // korvane, korvane-insert or korvane-repack
	const char *folder;
	bool b_new_already;
	int status;
	std::string err;
	bool pair_new; // else as it was
};

const std::string KEPT_NOT_PUT_BACK =
	"../b.img.korvane-insert.new holds the new bytes of an insertion into ../b.img that did "
	"not finish, and the files here don't put them back: nothing was done; put the edits back "
	"from the folder they were made in, or move it over ../b.img\n";

const kept_case kept_cases[] = {
	{"TheEditsFolderPutsThemBack", "korvane-insert", "edits", false, 0, "", true},
	{"SoDoesKorvaneRepack", "korvane-repack", "edits", false, 0, "", true},
	{"AnotherFolderIsRefused", "korvane-insert", "empty", false, 1, KEPT_NOT_PUT_BACK, false},
	{"SoIsKorvaneRepacksRun", "korvane-repack", "empty", false, 1, KEPT_NOT_PUT_BACK, false},
	{"KorvaneRefusesTheCut", "korvane", "cut", false, 1,
	 "an insertion into ../b.img did not finish: ../b.img.korvane-insert.new holds its new "
	 "bytes; put the edits back from the folder they were made in, or move it over ../b.img\n",
	 false},
	// A run that died after its renames, before the kept copy went.
	{"AnImageHoldingThemAlreadyLetsAnyRunThrough", "korvane-insert", "empty", true, 0, "",
	 false},
};

PRINTS_ITS_LABEL(kept_case)

class kept_aside : public testing::TestWithParam<kept_case> {};

TEST_P(kept_aside, OnlyARunThatPutsThemBackGoesThrough)
{
	const kept_case &c = GetParam();
	const scratch_dir dir;
	lay_out(dir);
	if (c.b_new_already)
		dir.write("b.img", new_b);
	dir.write("b.img.korvane-insert.new", new_b);
	const std::string before = everything(dir);
	const std::string program = c.program;

	const run_result run = program == "korvane"          ? dir.run(PAIR, in(c.folder))
			       : program == "korvane-insert" ? dir.run_insert(PAIR, in(c.folder))
							     : dir.run_repack(PAIR, in(c.folder));

	// On Windows the kept copy is named in full, as the system resolves it.
	std::string err = c.err;
	const std::string kept = "../b.img.korvane-insert.new";
	if (WINDOWS_TARGET && err.find(kept) != std::string::npos)
		err.replace(err.find(kept), kept.size(),
			    windows_path(dir.path("b.img.korvane-insert.new")));
	EXPECT_EQ(run.status, c.status) << run.err;
	EXPECT_EQ(run.err, err);
	if (c.status != 0 || program == "korvane") {
		EXPECT_EQ(everything(dir), before);
		return;
	}
	EXPECT_FALSE(std::filesystem::exists(dir.path("b.img.korvane-insert.new")));
	EXPECT_TRUE(read_file(dir.path("b.img")) == new_b);
	if (c.pair_new) {
		EXPECT_EQ(pair_state(dir), "new");
	}
}

INSTANTIATE_TEST_SUITE_P(table, kept_aside, testing::ValuesIn(kept_cases), case_label());

// A pair under these names that a dead run left with a new and b old, its
// copy gone: a refusal whose advice names both.
void leave_b_changed(const scratch_dir &dir, const std::string &a, const std::string &b)
{
	dir.write(a, new_a);
	dir.write(b, image_b);
	dir.write("state", image_a);
	const std::string old_a = state_of_file(dir.path("state"));
	dir.write("state", new_b);
	const std::string copied_b = state_of_file(dir.path("state"));
	ASSERT_EQ(unlink(dir.path("state").c_str()), 0);
	const std::string record = record_of({{a, old_a, state_of_file(dir.path(a))},
					      {b, state_of_file(dir.path(b)), copied_b}});
	dir.write(a + ".korvane-insert-pair", record);
	dir.write(b + ".korvane-insert-pair", record);
}

// Names that a shell would take for an option or an escape: the advice
// quotes them, and followed as written it ends the pair new.
TEST(advice_quoting, NamesWithADashOrABackslashAreFollowedAsWritten)
{
	SKIP_ON_WINDOWS("POSIX shell quoting");
	const scratch_dir dir;
	lay_out(dir);
	const std::string a = "-a.img";
	const std::string b = "b\\b.img";
	leave_b_changed(dir, a, b);

	const run_result refused = dir.run_insert({a, b});

	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(
		refused.err,
		"b\\b.img changed since an insertion into it began: its copy is missing; -a.img is "
		"new; to end that insertion and keep the new bytes: cp -p ./-a.img "
		"./-a.img.korvane-insert.new && rm ./-a.img.korvane-insert-pair "
		"'b\\b.img.korvane-insert-pair', then put the edits back with korvane-insert from "
		"the folder they were made in, or move the .new files over their images\n");
	const std::size_t start = refused.err.find("new bytes: ") + 11;
	const std::string commands = refused.err.substr(start, refused.err.find(", then") - start);
	ASSERT_EQ(std::system(("cd '" + dir.path("") + "' && " + commands).c_str()), 0) << commands;
	const run_result finish = dir.run_insert({"../" + a, "../" + b}, in("edits"));
	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_TRUE(read_file(dir.path(a)) == new_a);
	EXPECT_TRUE(read_file(dir.path(b)) == new_b);
	EXPECT_FALSE(std::filesystem::exists(dir.path(a + ".korvane-insert.new")));
}

// Names that a shell would split or expand, in each platform's shell: a POSIX
// shell, and on Windows cmd. Followed as written, the advice ends the pair
// new: its commands run in that shell, or, where a name holds what cmd or
// PowerShell expand within quotes, its steps in words done as they say.
struct shell_name_case {
	const char *label;
	const char *a;
	const char *b;
	bool in_words_on_windows;
};

const shell_name_case shell_name_cases[] = {
	{"SpacesAndSigns", "a & (1).img", "b;'b'.img", false},
	{"PercentSigns", "50%a%.img", "b.img", true},
	{"DollarSign", "$a.img", "b.img", true},
	{"Backtick", "a.img", "b`b.img", true},
};

PRINTS_ITS_LABEL(shell_name_case)

#ifdef KORVANE_TARGET_WINDOWS
constexpr const char *WINDOWS_SHELL = KORVANE_EMULATOR " cmd /c";
#else
constexpr const char *WINDOWS_SHELL = "";
#endif

// The file that a path of a message names, from the working directory.
std::string file_named(const scratch_dir &dir, const std::string &shown)
{
	if (WINDOWS_TARGET && shown.compare(0, 2, "Z:") == 0) {
		std::string path = shown.substr(2);
		std::replace(path.begin(), path.end(), '\\', '/');
		return path;
	}
	return dir.path(shown);
}

// The steps of advice in words: "move A to B", "copy A to B", "remove A".
void do_as_it_says(const scratch_dir &dir, const std::string &steps)
{
	std::size_t at = 0;
	while (at < steps.size()) {
		std::size_t end = steps.find("; ", at);
		if (end == std::string::npos)
			end = steps.size();
		const std::string step = steps.substr(at, end - at);
		at = end + 2;
		const std::size_t space = step.find(' ');
		const std::string verb = step.substr(0, space);
		if (verb == "remove") {
			ASSERT_TRUE(
				std::filesystem::remove(file_named(dir, step.substr(space + 1))))
				<< step;
			continue;
		}
		const std::size_t to = step.find(" to ");
		ASSERT_NE(to, std::string::npos) << step;
		const std::string from = file_named(dir, step.substr(space + 1, to - space - 1));
		const std::string into = file_named(dir, step.substr(to + 4));
		if (verb == "move")
			std::filesystem::rename(from, into);
		else if (verb == "copy")
			std::filesystem::copy_file(from, into);
		else
			FAIL() << step;
	}
}

class shell_names : public testing::TestWithParam<shell_name_case> {};

TEST_P(shell_names, AdviceIsFollowedAsWritten)
{
	const shell_name_case &c = GetParam();
	const scratch_dir dir;
	lay_out(dir);
	const std::string a = c.a;
	const std::string b = c.b;
	leave_b_changed(dir, a, b);

	const run_result refused = dir.run_insert({a, b});

	EXPECT_EQ(refused.status, 1);
	const std::string words =
		", by hand, since a name holds a character that a shell expands: ";
	const std::size_t start = refused.err.find("keep the new bytes");
	ASSERT_NE(start, std::string::npos) << refused.err;
	const bool in_words = WINDOWS_TARGET && c.in_words_on_windows;
	const std::string opening = in_words         ? words
				    : WINDOWS_TARGET ? ", one command a line:\n"
						     : ": ";
	ASSERT_EQ(refused.err.compare(start + 18, opening.size(), opening), 0) << refused.err;
	const std::size_t from = start + 18 + opening.size();
	const std::string close = in_words         ? "; put the edits back"
				  : WINDOWS_TARGET ? "\nthen put the edits back"
						   : ", then put the edits back";
	const std::string steps = refused.err.substr(from, refused.err.find(close) - from);
	if (in_words) {
		do_as_it_says(dir, steps);
	} else if (WINDOWS_TARGET) {
		std::string script;
		for (const char c : steps)
			script += c == '\n' ? std::string("\r\n") : std::string(1, c);
		dir.write("advice.cmd", script + "\r\n");
		ASSERT_EQ(std::system(("cd '" + dir.path("") + "' && WINEDEBUG=-all " +
				       std::string(WINDOWS_SHELL) + " advice.cmd >/dev/null")
					      .c_str()),
			  0)
			<< steps;
	} else {
		ASSERT_EQ(std::system(("cd '" + dir.path("") + "' && " + steps).c_str()), 0)
			<< steps;
	}
	EXPECT_FALSE(std::filesystem::exists(dir.path(a + ".korvane-insert-pair"))) << steps;
	const run_result finish = dir.run_insert({"../" + a, "../" + b}, in("edits"));
	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_TRUE(read_file(dir.path(a)) == new_a) << steps;
	EXPECT_TRUE(read_file(dir.path(b)) == new_b) << steps;
	EXPECT_FALSE(std::filesystem::exists(dir.path(a + ".korvane-insert.new")));
}

INSTANTIATE_TEST_SUITE_P(table, shell_names, testing::ValuesIn(shell_name_cases), case_label());

// Whatever leaves the bytes of the pair's files as they were, a later day's
// mount, a touch, a copy made anew, leaves the pending pair to be finished;
// images restored to their old bytes were the dead run's taking back.
struct settled_case {
	const char *label;
	void (*change)(const scratch_dir &dir);
	std::string finished;
};

// Later in time than anything the dead run wrote.
void touch(const scratch_dir &dir, const std::string &name)
{
	const struct timespec later[2] = {{2000000000, 0}, {2000000000, 0}};
	ASSERT_EQ(utimensat(AT_FDCWD, dir.path(name).c_str(), later, 0), 0);
}

void touch_the_old_image(const scratch_dir &dir)
{
	touch(dir, "b.img");
}

void touch_the_copy(const scratch_dir &dir)
{
	touch(dir, "b.img.korvane-insert");
}

void touch_the_new_image(const scratch_dir &dir)
{
	touch(dir, "a.img");
}

// A copy made anew with the same bytes, as a copy to another disk and back.
void make_the_copy_anew(const scratch_dir &dir)
{
	const std::string copy = read_file(dir.path("b.img.korvane-insert"));
	ASSERT_EQ(unlink(dir.path("b.img.korvane-insert").c_str()), 0);
	dir.write("b.img.korvane-insert", copy);
}

const settled_case settled_cases[] = {
	{"OldImageTouched", touch_the_old_image, "new"},
	{"CopyTouched", touch_the_copy, "new"},
	{"NewImageTouched", touch_the_new_image, "new"},
	{"CopyMadeAnew", make_the_copy_anew, "new"},
	{"ImagesRestoredInPlace", restore_in_place, "old"},
	{"ImagesRestoredAsNewFiles", restore_as_new_files, "old"},
};

PRINTS_ITS_LABEL(settled_case)

class settled : public testing::TestWithParam<settled_case> {};

TEST_P(settled, PairKnownByItsBytesIsSettled)
{
	SKIP_WITHOUT_STRACE();
	const settled_case &c = GetParam();
	const scratch_dir dir;
	leave_between_the_renames(dir);
	c.change(dir);

	const run_result finish = dir.run_insert(BACKWARD, in("empty"));

	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(finish.out, "");
	EXPECT_EQ(finish.err, "");
	EXPECT_EQ(pair_state(dir), c.finished);
	EXPECT_EQ(dir.snapshot().size(), 5U) << "something was left beside the pair";
}

INSTANTIATE_TEST_SUITE_P(table, settled, testing::ValuesIn(settled_cases), case_label());

// A run that finishes an earlier insertion puts nothing else back: from the
// folder of a cut made before that insertion, whose unedited files would
// undo it, the edits survive; from the dead run's own folder, whose files
// are what went in, there is nothing to say.
TEST(recovery, FinishingRunPutsNothingElseBack)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	lay_out(dir);
	ASSERT_EQ(dir.run(PAIR, in("cut")).status, 0);
	kill_insertion(dir, "rename:signal=KILL:when=2");
	const run_result advice = dir.run(PAIR, in("cut"));
	ASSERT_EQ(advice.err, NOT_FINISHED_A);

	const run_result stale = dir.run_insert(PAIR, in("cut"));

	EXPECT_EQ(stale.status, 1);
	EXPECT_EQ(stale.out, "");
	EXPECT_EQ(stale.err, "the insertion that an earlier run left is finished; 00.bin here "
			     "differs from what it put in, and nothing here was put back: run "
			     "korvane-insert again only if these files are newer edits\n");
	EXPECT_EQ(pair_state(dir), "new");

	const scratch_dir again;
	lay_out(again);
	kill_insertion(again, "rename:signal=KILL:when=2");
	const run_result same = again.run_insert(PAIR, in("edits"));
	EXPECT_EQ(same.status, 0) << same.err;
	EXPECT_EQ(same.out, "");
	EXPECT_EQ(same.err, "");
	EXPECT_EQ(pair_state(again), "new");
}

// The first copy gone and both images untouched: the run that wrote the
// record stopped before its first rename and was taking its copies back.
// The next run takes back the rest, never renames the second alone.
TEST(recovery, FirstCopyMissingWithBothImagesOldIsTakenBack)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	lay_out(dir);
	kill_insertion(dir, "rename:signal=KILL:when=1");
	ASSERT_EQ(unlink(dir.path("a.img.korvane-insert").c_str()), 0);
	const std::string b_before = identity(dir.path("b.img"));

	const run_result finish = dir.run_insert(BACKWARD, in("empty"));

	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(finish.err, "");
	EXPECT_EQ(pair_state(dir), "old");
	EXPECT_EQ(identity(dir.path("b.img")), b_before);
	EXPECT_EQ(dir.snapshot().size(), 5U) << "something was left beside the pair";
}

// A refused first rename takes the records back first, and has them off
// the disk before it removes a copy: a crash between can't leave a record
// whose copies are gone.
TEST(recovery, RefusedFirstRenameRemovesTheRecordsAndFlushesBeforeTheCopies)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	lay_out(dir);
	const std::string trace = dir.path("../trace");
	run_options failing = in("edits");
	failing.prefix = {"strace", "-qq",
			  "-o",     trace,
			  "-e",     "trace=openat,fsync,unlink,rename",
			  "-e",     "inject=rename:error=EIO:when=1"};

	const run_result refused = dir.run_insert(PAIR, failing);

	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.err, "can't replace ../a.img: an input/output error\n");
	EXPECT_EQ(pair_state(dir), "old");
	EXPECT_EQ(dir.snapshot().size(), 5U) << "something was left beside the pair";
	const auto lines = trace_lines(trace);
	const std::size_t records_gone =
		std::max(first_with(lines, "unlink(\"../a.img.korvane-insert-pair\")"),
			 first_with(lines, "unlink(\"../b.img.korvane-insert-pair\")"));
	const std::size_t first_copy_gone =
		first_with(lines, "unlink(\"../a.img.korvane-insert\")", records_gone);
	ASSERT_LT(records_gone, lines.size());
	ASSERT_LT(first_copy_gone, lines.size());
	EXPECT_LT(records_gone, first_copy_gone);
	EXPECT_TRUE(flushed_before(lines, "..", first_copy_gone) &&
		    first_with(lines, "fsync(", records_gone) < first_copy_gone)
		<< "the records' directory was not flushed between";
}

// The recovery of a pair in two directories flushes both itself before a
// record goes, whatever the dead run did: after a kill before the renames
// were flushed, and after "can't flush".
TEST(recovery, RecordsGoOnlyOnceThisRunHasFlushedBothDirectories)
{
	SKIP_WITHOUT_STRACE();
	for (const char *injection : {"fsync:signal=KILL:when=9", "fsync:error=EIO:when=9"}) {
		const scratch_dir dir;
		lay_out(dir);
		for (const char *sub : {"one", "two"})
			ASSERT_EQ(mkdir(dir.path(sub).c_str(), 0755), 0);
		ASSERT_EQ(rename(dir.path("a.img").c_str(), dir.path("one/a.img").c_str()), 0);
		ASSERT_EQ(rename(dir.path("b.img").c_str(), dir.path("two/b.img").c_str()), 0);
		const std::vector<std::string> split{"../one/a.img", "../two/b.img"};
		run_options dying = in("edits");
		dying.prefix = tampering(injection);
		EXPECT_NE(dir.run_insert(split, dying).status, 0) << injection;
		ASSERT_TRUE(std::filesystem::exists(dir.path("two/b.img.korvane-insert-pair")))
			<< injection;
		const std::string trace = dir.path("../trace");
		run_options traced = in("empty");
		traced.prefix = {"strace", "-qq", "-o", trace, "-e", "trace=openat,fsync,unlink"};

		const run_result finish = dir.run_insert(split, traced);

		EXPECT_EQ(finish.status, 0) << finish.err;
		EXPECT_EQ(read_file(dir.path("one/a.img")), new_a);
		EXPECT_EQ(read_file(dir.path("two/b.img")), new_b);
		const auto lines = trace_lines(trace);
		const std::size_t first_gone =
			std::min(first_with(lines, "unlink(\"../one/a.img.korvane-insert-pair\")"),
				 first_with(lines, "unlink(\"../two/b.img.korvane-insert-pair\")"));
		ASSERT_LT(first_gone, lines.size()) << injection << ": no record was removed";
		EXPECT_TRUE(flushed_before(lines, "../one", first_gone)) << injection;
		EXPECT_TRUE(flushed_before(lines, "../two", first_gone)) << injection;
	}
}

// With the images in two directories, each record and its name are on disk
// before the first rename: a crash right after it finds them from either
// image.
TEST(recovery, BothRecordsAreFlushedBeforeTheFirstRename)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	lay_out(dir);
	for (const char *sub : {"one", "two"})
		ASSERT_EQ(mkdir(dir.path(sub).c_str(), 0755), 0);
	ASSERT_EQ(rename(dir.path("a.img").c_str(), dir.path("one/a.img").c_str()), 0);
	ASSERT_EQ(rename(dir.path("b.img").c_str(), dir.path("two/b.img").c_str()), 0);
	const std::string trace = dir.path("../trace");
	run_options traced = in("edits");
	traced.prefix = {"strace", "-qq", "-o", trace, "-e", "trace=openat,fsync,rename"};

	const run_result run = dir.run_insert({"../one/a.img", "../two/b.img"}, traced);

	EXPECT_EQ(run.status, 0) << run.err;
	const auto lines = trace_lines(trace);
	const std::size_t rename = first_with(lines, "rename(");
	const std::size_t last_record =
		first_with(lines, "\"../two/b.img.korvane-insert-pair\", O_WRONLY");
	ASSERT_LT(last_record, rename);
	EXPECT_TRUE(flushed_before(lines, "../one", rename, last_record));
	EXPECT_TRUE(flushed_before(lines, "../two", rename, last_record));
}

// A run that takes back a dead run's records cut short and then writes
// records of its own: the new ones hold what this run's files hold, and
// nothing of the ones read before.
TEST(recovery, RecordReadEarlierNeverLeaksIntoTheNextOne)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	lay_out(dir);
	kill_insertion(dir, "rename:signal=KILL:when=1");
	for (const std::string &record : {RECORD, RECORD_B})
		damage_record(dir, record, afterwards::cut_short);
	ASSERT_EQ(mkdir(dir.path("again").c_str(), 0755), 0);
	dir.write("again/00.bin", "edited again: a.");
	dir.write("again/02.bin", "edited again: b.");
	run_options killed = in("again");
	killed.prefix = tampering("rename:signal=KILL:when=1");

	ASSERT_EQ(dir.run_insert(PAIR, killed).status, 128 + SIGKILL);

	const std::vector<record_entry> entries{{"a.img", state_of_file(dir.path("a.img")),
						 state_of_file(dir.path("a.img.korvane-insert"))},
						{"b.img", state_of_file(dir.path("b.img")),
						 state_of_file(dir.path("b.img.korvane-insert"))}};
	EXPECT_EQ(read_file(dir.path(RECORD)), record_of(entries));
	EXPECT_EQ(read_file(dir.path(RECORD_B)), record_of(entries));
	EXPECT_EQ(read_file(dir.path("a.img.korvane-insert")),
		  edited(image_a, 0x3100, "edited again: a."));
}

// Runs that keep leaving records on the pair, here records whose removal
// the system claims and never does: the first pass finishes the dead run,
// and after eight passes the run gives up, refused.
TEST(recovery, RunGivesUpAfterEightPassesThatFindMore)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	lay_out(dir);
	kill_insertion(dir, "rename:signal=KILL:when=1");
	run_options claimed = in("empty");
	claimed.prefix = tampering("unlink:retval=0");

	const run_result run = dir.run_insert(PAIR, claimed);

	EXPECT_EQ(run.status, 1);
	EXPECT_EQ(run.out, "");
	EXPECT_EQ(run.err,
		  "an insertion into ../a.img did not finish: runs keep dying on the pair\n");
	EXPECT_EQ(pair_state(dir), "new");
	EXPECT_TRUE(std::filesystem::exists(dir.path(RECORD)));
}

// A rename of the recovery's own that fails: the message says whether the
// first image is new already, and the next run finishes.
TEST(recovery, FailedRenameSaysWhetherAnImageIsNew)
{
	SKIP_WITHOUT_STRACE();
	const struct {
		const char *left;   // where the dead run was killed
		const char *failed; // the recovery's rename that fails
		std::string err;
		std::string pair;
	} cases[] = {
		{"rename:signal=KILL:when=1", "rename:error=EIO:when=1",
		 "can't replace ../a.img: an input/output error\n", "old"},
		{"rename:signal=KILL:when=1", "rename:error=EIO:when=2",
		 "can't replace ../b.img after replacing ../a.img: an input/output error\n",
		 "mixed"},
		{"rename:signal=KILL:when=2", "rename:error=EIO:when=1",
		 "can't replace ../b.img after replacing ../a.img: an input/output error\n",
		 "mixed"},
	};
	for (const auto &c : cases) {
		const scratch_dir dir;
		lay_out(dir);
		kill_insertion(dir, c.left);
		run_options failing = in("empty");
		failing.prefix = tampering(c.failed);

		const run_result refused = dir.run_insert(PAIR, failing);
		const std::string left = pair_state(dir);
		const run_result cut = dir.run(PAIR, in("cut"));
		const run_result finish = dir.run_insert(PAIR, in("empty"));

		EXPECT_EQ(refused.status, 1) << c.left << ", " << c.failed;
		EXPECT_EQ(refused.err, c.err) << c.left << ", " << c.failed;
		EXPECT_EQ(left, c.pair) << c.left << ", " << c.failed;
		EXPECT_EQ(cut.status, 1) << c.left << ", " << c.failed;
		EXPECT_EQ(finish.status, 0) << finish.err;
		EXPECT_EQ(pair_state(dir), "new") << c.left << ", " << c.failed;
	}
}

// One case of the test below: the recovery killed at the call, then
// korvane and a further run. The killed run's status.
int kill_recovery_then_finish(const std::string &name, int ordinal)
{
	const std::string when = "killed at " + name + " #" + std::to_string(ordinal);
	const scratch_dir dir;
	leave_between_the_renames(dir);
	run_options killed = in("empty");
	killed.prefix = tampering(name + ":signal=KILL:when=" + std::to_string(ordinal));

	const run_result crash = dir.run_insert(PAIR, killed);
	const run_result cut = dir.run(PAIR, in("cut"));
	const run_result finish = dir.run_insert(BACKWARD, in("empty"));

	EXPECT_TRUE(cut.status == 1 || pair_state(dir) != "mixed")
		<< when << ": a mixed pair was cut";
	EXPECT_EQ(finish.status, 0) << when << ": " << finish.err;
	EXPECT_EQ(pair_state(dir), "new") << when;
	std::filesystem::remove_all(dir.path("cut"));
	EXPECT_EQ(dir.snapshot().size(), 4U) << when << ": something was left beside the pair";
	return crash.status;
}

// A kill at any call of a recovery run leaves what a further run finishes;
// korvane never cuts the pair in between.
TEST(recovery, KillAtEveryCallOfARecoveryIsFinishedByTheNext)
{
	SKIP_WITHOUT_STRACE();
	std::map<std::string, int> first;
	{
		const scratch_dir dir;
		leave_between_the_renames(dir);
		const std::string trace = dir.path("../trace");
		run_options traced = in("empty");
		traced.prefix = {"strace", "-qq", "-o", trace};
		ASSERT_EQ(dir.run_insert(PAIR, traced).status, 0);
		// From the look at the first record on.
		first = first_calls_from(trace, "korvane-insert-pair");
	}
	EXPECT_GT(kill_at_every_call(first, kill_recovery_then_finish), 10U);
}

// The states of a pair whose copies lie beside it, as a record names them.
std::vector<record_entry> entries_of(const scratch_dir &dir, const std::string &prefix = "")
{
	std::vector<record_entry> entries;
	for (const char *name : {"a.img", "b.img"})
		entries.push_back({prefix + name, state_of_file(dir.path(name)),
				   state_of_file(dir.path(std::string(name) + ".korvane-insert"))});
	return entries;
}

// States that only a loss of power makes, laid out by hand: copies of both
// images beside them, some renamed already, and the records as the power
// left them. Whole records are finished; records that disagree are refused
// with nothing touched.
// Whole, cut short, whole with the entries the other way round, whole with
// one state another, or none.
enum class record_left { whole, cut_short, swapped, one_state_other, none };

struct power_loss_case {
	const char *label;
	int renamed; // how many of the copies were renamed, in slot order
	record_left beside_a;
	record_left beside_b;
	const char *given_first; // the image the run is given first
	std::string err;         // empty: the run finishes
};

const power_loss_case power_loss_cases[] = {
	{"RecordWithOneRenameDoneIsFinished", 1, record_left::whole, record_left::whole, "a", ""},
	// Only one record left, as when a run died between removing the two.
	{"RecordWithBothRenamesDoneIsRemoved", 2, record_left::none, record_left::whole, "b", ""},
	// One cut short by a loss of power before the renames: the whole one
	// holds, and both copies were complete.
	{"OneRecordWholeTheOtherCutShortIsFinished", 0, record_left::whole, record_left::cut_short,
	 "b", ""},
	{"RecordsThatDisagreeAreRefused", 0, record_left::whole, record_left::swapped, "a",
	 "../a.img.korvane-insert-pair and ../b.img.korvane-insert-pair disagree: nothing was "
	 "done; what its images hold can't be told from the records; to end that insertion and "
	 "keep what its copies hold" +
		 commands({"mv ../a.img.korvane-insert ../a.img.korvane-insert.new",
			   "mv ../b.img.korvane-insert ../b.img.korvane-insert.new",
			   "rm ../a.img.korvane-insert-pair ../b.img.korvane-insert-pair"}) +
		 " put the edits back with korvane-insert from the folder they were made in\n"},
	{"RecordsThatDisagreeOnOneStateAreRefused", 0, record_left::whole,
	 record_left::one_state_other, "b",
	 "../b.img.korvane-insert-pair and ../a.img.korvane-insert-pair disagree: nothing was "
	 "done; what its images hold can't be told from the records; to end that insertion and "
	 "keep what its copies hold" +
		 commands({"mv ../b.img.korvane-insert ../b.img.korvane-insert.new",
			   "mv ../a.img.korvane-insert ../a.img.korvane-insert.new",
			   "rm ../b.img.korvane-insert-pair ../a.img.korvane-insert-pair"}) +
		 " put the edits back with korvane-insert from the folder they were made in\n"},
};

PRINTS_ITS_LABEL(power_loss_case)

class power_loss_state : public testing::TestWithParam<power_loss_case> {};

TEST_P(power_loss_state, IsFinishedOrRefusedWithNothingTouched)
{
	SKIP_ON_WINDOWS("the records laid out here name what POSIX lays out");
	const power_loss_case &c = GetParam();
	const scratch_dir dir;
	lay_out(dir);
	dir.write("a.img.korvane-insert", new_a);
	dir.write("b.img.korvane-insert", new_b);
	auto entries = entries_of(dir);
	const std::string record = record_of(entries);
	auto other_state = entries;
	char &last = other_state[1].copy_state.back();
	last = last == '0' ? '1' : '0';
	const std::string one_state_other = record_of(other_state);
	std::swap(entries[0], entries[1]);
	const std::string swapped = record_of(entries);
	for (int i = 0; i < c.renamed; i++) {
		const std::string image = i == 0 ? "a.img" : "b.img";
		ASSERT_EQ(rename(dir.path(image + ".korvane-insert").c_str(),
				 dir.path(image).c_str()),
			  0);
	}
	for (const auto &[name, left] :
	     {std::pair{RECORD, c.beside_a}, std::pair{RECORD_B, c.beside_b}}) {
		if (left == record_left::whole)
			dir.write(name, record);
		else if (left == record_left::cut_short)
			dir.write(name, record.substr(0, record.size() / 2));
		else if (left == record_left::swapped)
			dir.write(name, swapped);
		else if (left == record_left::one_state_other)
			dir.write(name, one_state_other);
	}
	const std::string before = everything(dir);
	const std::string a_before = identity(dir.path("a.img"));
	const std::vector<std::string> &pair = std::string(c.given_first) == "a" ? PAIR : BACKWARD;

	const run_result cut = dir.run(pair, in("cut"));
	const run_result finish = dir.run_insert(pair, in("empty"));
	// What the runs saw, for a failure.
	std::string seen = "the cut ended with " + std::to_string(cut.status) + ": " + cut.err +
			   "the finishing run with " + std::to_string(finish.status) + ": " +
			   finish.err + "left:";
	for (const auto &[name, bytes] : dir.snapshot())
		seen += " " + name;

	EXPECT_EQ(cut.status, 1) << seen;
	EXPECT_EQ(finish.err, c.err) << seen;
	if (!c.err.empty()) {
		EXPECT_EQ(finish.status, 1) << seen;
		EXPECT_EQ(everything(dir), before) << seen;
		return;
	}
	EXPECT_EQ(finish.status, 0) << seen;
	EXPECT_EQ(pair_state(dir), "new") << seen;
	if (c.renamed > 0) {
		EXPECT_EQ(identity(dir.path("a.img")), a_before)
			<< "a new image was rewritten; " << seen;
	}
	EXPECT_EQ(dir.snapshot().size(), 5U) << "something was left beside the pair; " << seen;
}

INSTANTIATE_TEST_SUITE_P(table, power_loss_state, testing::ValuesIn(power_loss_cases),
			 case_label());

// A whole record that names anything but this pair's own copies, both of
// them, is not this pair's to finish: it is refused, and nothing is removed
// or renamed.
TEST(power_loss, RecordNamingOtherFilesIsRefusedAndRemovesNothing)
{
	const std::vector<record_entry> foreign[] = {
		{{"other.img", "1 2 3 4", "5 6 7 8"}},
		{{"a.img", "1 2 3 4", "5 6 7 8"}, {"other.img", "1 2 3 4", "5 6 7 8"}},
		{{"a.img", "1 2 3 4", "5 6 7 8"}},
		{{"a.img", "1 2 3 4", "5 6 7 8"}, {"a.img", "1 2 3 4", "5 6 7 8"}},
		{{"../outside", "1 2 3 4", "5 6 7 8"}},
		{{"a.img", "1 2 3 4", "5 6 7 8"}, {"b.img", "1 2 3 x", "5 6 7 8"}},
		{{"a.img", "1 2 3 4", "5 6 7 8"}, {"b.img", "1 2 3", "5 6 7 8"}},
		{},
	};
	for (const auto &entries : foreign) {
		const scratch_dir dir;
		lay_out(dir);
		dir.write("other.img", "not an image of the pair");
		dir.write("other.img.korvane-insert", "not a copy of the pair");
		dir.write("a.img.korvane-insert", new_a);
		dir.write("b.img.korvane-insert", new_b);
		dir.write(RECORD, record_of(entries));
		const std::string before = everything(dir);

		const run_result finish = dir.run_insert(PAIR, in("empty"));

		EXPECT_EQ(finish.status, 1);
		EXPECT_EQ(finish.out, "");
		// On Windows the record is named in full, as the system resolves it.
		const std::string shown =
			WINDOWS_TARGET ? windows_path(dir.path(RECORD)) : "../" + RECORD;
		const std::string names = finish.err.substr(0, finish.err.find(": ") + 2);
		EXPECT_EQ(names, shown + " names other files than the copies of this pair: ");
		EXPECT_NE(finish.err.find("; run korvane-insert on the pair that it names\n"),
			  std::string::npos)
			<< finish.err;
		EXPECT_EQ(everything(dir), before) << entries.size() << " entries";
	}
}

// The images in two directories: each record names the other image by a
// path relative to its own, so that the pair's folder may move between the
// crash and the next run.
TEST(power_loss, PairInTwoDirectoriesMovedAfterTheCrash)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	lay_out(dir);
	ASSERT_EQ(mkdir(dir.path("disks").c_str(), 0755), 0);
	ASSERT_EQ(mkdir(dir.path("disks/two").c_str(), 0755), 0);
	ASSERT_EQ(rename(dir.path("b.img").c_str(), dir.path("disks/two/b.img").c_str()), 0);
	ASSERT_EQ(rename(dir.path("a.img").c_str(), dir.path("disks/a.img").c_str()), 0);
	kill_insertion(dir, "rename:signal=KILL:when=2", {"../disks/a.img", "../disks/two/b.img"});
	ASSERT_EQ(rename(dir.path("disks").c_str(), dir.path("moved").c_str()), 0);

	const run_result finish =
		dir.run_insert({"../moved/two/b.img", "../moved/a.img"}, in("empty"));

	EXPECT_EQ(finish.status, 0) << finish.err;
	EXPECT_EQ(read_file(dir.path("moved/a.img")), new_a);
	EXPECT_EQ(read_file(dir.path("moved/two/b.img")), new_b);
	EXPECT_EQ(dir.snapshot().count("moved"), 1U);
	EXPECT_FALSE(std::filesystem::exists(dir.path("moved/a.img.korvane-insert-pair")));
	EXPECT_FALSE(std::filesystem::exists(dir.path("moved/two/b.img.korvane-insert-pair")));
	EXPECT_FALSE(std::filesystem::exists(dir.path("moved/two/b.img.korvane-insert")));
}

// Two folders of one pair, and after the crash one of them is somewhere else
// (its disk back at another mount point, or the folder renamed): the record
// beside the other image no longer leads to it, while the one beside it
// names the pair right, and says the same of each image. It settles both,
// given either way round, and the pair is finished.
TEST(power_loss, PairAcrossTwoFoldersOneOfThemMovedIsFinished)
{
	SKIP_WITHOUT_STRACE();
	for (const bool a_first : {true, false}) {
		const scratch_dir dir;
		lay_out(dir);
		for (const char *folder : {"fa", "m1"})
			ASSERT_EQ(mkdir(dir.path(folder).c_str(), 0755), 0);
		ASSERT_EQ(rename(dir.path("a.img").c_str(), dir.path("fa/a.img").c_str()), 0);
		ASSERT_EQ(rename(dir.path("b.img").c_str(), dir.path("m1/b.img").c_str()), 0);
		kill_insertion(dir, "rename:signal=KILL:when=2", {"../fa/a.img", "../m1/b.img"});
		ASSERT_EQ(rename(dir.path("m1").c_str(), dir.path("m2").c_str()), 0);
		const std::vector<std::string> pair =
			a_first ? std::vector<std::string>{"../fa/a.img", "../m2/b.img"}
				: std::vector<std::string>{"../m2/b.img", "../fa/a.img"};

		const run_result cut = dir.run(pair, in("cut"));
		const run_result finish = dir.run_insert(pair, in("empty"));

		EXPECT_EQ(cut.status, 1) << a_first;
		EXPECT_EQ(finish.status, 0) << a_first << ": " << finish.err;
		EXPECT_EQ(read_file(dir.path("fa/a.img")), new_a) << a_first;
		EXPECT_EQ(read_file(dir.path("m2/b.img")), new_b) << a_first;
		for (const char *left : {"fa/a.img.korvane-insert-pair",
					 "m2/b.img.korvane-insert-pair", "m2/b.img.korvane-insert"})
			EXPECT_FALSE(std::filesystem::exists(dir.path(left)))
				<< a_first << " " << left;
	}
}

} // namespace
