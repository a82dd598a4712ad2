// korvane-insert through the real binaries: korvane cuts the files, the test
// edits some of them, korvane-insert puts them back, and a fresh korvane run
// on the result must give exactly the edited files.
#include "korvane_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

namespace {

const std::vector<std::string> IMAGES{"first.img", "second.img"};

enum class change { overwrite, content, remove, directory };

// What the test does to one cut file before korvane-insert runs.
struct edit {
	std::string name;
	change kind;
	std::size_t offset; // into the file, for overwrite
	std::string bytes;  // overwrite: the new bytes; content: the whole file
};

// These four build the edits in the table below; fields that a kind doesn't use are left at 0 or
// empty.
edit overwrite(const std::string &name, std::size_t offset, const std::string &bytes)
{
	return {name, change::overwrite, offset, bytes};
}
edit content(const std::string &name, const std::string &bytes)
{
	return {name, change::content, 0, bytes};
}
edit removed(const std::string &name)
{
	return {name, change::remove, 0, ""};
}
edit directory(const std::string &name)
{
	return {name, change::directory, 0, ""};
}

// One pair of images, the edits made to the files cut from it, and what korvane-insert must
// answer. The images are generated from the entries and the two lengths; a length below SLOT
// leaves zero padding in that slot, one above it a tail outside the space.
struct insert_case {
	const char *label;
	std::vector<std::uint32_t> entries;
	std::size_t first_length;
	std::size_t second_length;
	std::vector<edit> edits;
	std::string out; // the listing: nothing when the run is refused
	std::string err; // empty: the run succeeds
};

// An entry is a file's start and the next entry its end: 00.bin is 0x10 to 0x20, 01.bin is empty
// and so not a file, 02.bin is 0x20 to 0x30. The 0 after 0x30 ends the list, so 03.bin names
// nothing.
const std::vector<std::uint32_t> gap_table{0x10, 0x20, 0x20, 0x30, 0};
// 00.bin starts in the first image and ends 0x10 into the second. With a first image of 0x3100
// bytes, only the file's first 0x100 bytes exist there; the rest up to the slot boundary is
// padding that must stay zero.
const std::vector<std::uint32_t> crossing_table{0x3000, SLOT + 0x10, 0};
// 00.bin lies over the offset table itself. Offset 0x10 into the file is 0x2C00, where a changed
// byte is refused, and offset 0x410 is 0x3000, where an edit is accepted again.
const std::vector<std::uint32_t> table_covered{0x2BF0, 0x3010, 0};

// clang-format off
const insert_case insert_cases[] = {
	{"NothingEditedChangesNothing", gap_table, 0x3000, 0x100, {},
	 "00.bin\n02.bin\n", ""},
	{"EditInFirstImageLeavesSecondAlone", gap_table, 0x3000, 0x100,
	 {overwrite("02.bin", 3, "edited")}, "00.bin\n02.bin\n", ""},
	{"CrossingFileSplitsOverBothImages", {SLOT - 0x10, SLOT + 0x10, 0}, SLOT, 0x100,
	 {overwrite("00.bin", 0x0C, "ACROSS!!")}, "00.bin\n", ""},
	{"CrossingFileKeepsZeroPaddingOfShortImage", crossing_table, 0x3100, 0x100,
	 {overwrite("00.bin", 0, "head"), overwrite("00.bin", SLOT + 0x10 - 0x3000 - 4, "tail")},
	 "00.bin\n", ""},
	{"EditOnlyInSecondImage", {SLOT, SLOT + 0x80, 0}, 0x3000, 0x100,
	 {overwrite("00.bin", 0x40, "second")}, "00.bin\n", ""},
	{"LongerImagesKeepTheirTails", {SLOT - 0x10, SLOT + 0x10, 2 * SLOT, 0},
	 SLOT + 0x1000, SLOT + 0x1000,
	 {overwrite("00.bin", 0, "front"), overwrite("01.bin", SLOT - 0x10 - 5, "back!")},
	 "00.bin\n01.bin\n", ""},
	{"FileOverTheTableEditedOutsideIt", table_covered, 0x3100, 0x100,
	 {overwrite("00.bin", 0, "before"), overwrite("00.bin", 0x410, "after")}, "00.bin\n", ""},
	{"MissingFilesAndStrayFilesAreLeftAlone", gap_table, 0x3000, 0x100,
	 {removed("00.bin"), content("01.bin", "empty number"), content("03.bin", "past the end"),
	  content("notes.txt", "mine"), overwrite("02.bin", 0, "x")},
	 "02.bin\n", ""},
	{"LongerFile", gap_table, 0x3000, 0x100, {content("00.bin", std::string(17, 'a'))},
	 "", "wrong size for 00.bin: 17 bytes instead of 16; korvane-repack moves the files behind it\n"},
	{"MuchLongerFile", gap_table, 0x3000, 0x100, {content("02.bin", std::string(0x5000, 'a'))},
	 "", "wrong size for 02.bin: 20480 bytes instead of 16; korvane-repack moves the files behind it\n"},
	{"ShorterFile", gap_table, 0x3000, 0x100, {content("02.bin", std::string(15, 'a'))},
	 "", "wrong size for 02.bin: 15 bytes instead of 16; korvane-repack moves the files behind it\n"},
	{"OneByteFile", gap_table, 0x3000, 0x100, {content("00.bin", "a")}, "",
	 "wrong size for 00.bin: 1 byte instead of 16; korvane-repack moves the files behind it\n"},
	{"EmptyFileNamesTheFirstInTableOrder", gap_table, 0x3000, 0x100,
	 {content("00.bin", ""), content("02.bin", "")},
	 "", "wrong size for 00.bin: 0 bytes instead of 16; korvane-repack moves the files behind it\n"},
	{"DirectoryInPlaceOfAFile", gap_table, 0x3000, 0x100,
	 {overwrite("00.bin", 0, "ok"), directory("02.bin")},
	 "", cant_read_directory("02.bin")},
	{"EditInsideTheTable", table_covered, 0x3100, 0x100,
	 {overwrite("00.bin", 0x10 + 4 * 3, "\x01")},
	 "", "00.bin would change the offset table\n"},
	{"LaterRefusalVoidsEarlierEdits", {0x10, 0x20, 0x2BF0, 0x3010, 0}, 0x3100, 0x100,
	 {overwrite("00.bin", 0, "fine"), overwrite("02.bin", 0x10, "\xFF")},
	 "", "02.bin would change the offset table\n"},
	{"ByteInPaddingOfShortFirstImage", crossing_table, 0x3100, 0x100,
	 {overwrite("00.bin", 0x200, "z")}, "", "00.bin reaches past the end of first.img\n"},
	// The padding starts right after the image's last byte, 0x100 into the file.
	{"ByteInTheFirstPositionOfPadding", crossing_table, 0x3100, 0x100,
	 {overwrite("00.bin", 0x100, "z")}, "", "00.bin reaches past the end of first.img\n"},
	{"ByteInPaddingOfShortSecondImage", {SLOT, SLOT + 0x200, 0}, 0x3000, 0x100,
	 {overwrite("00.bin", 0x150, "z")}, "",
	 "00.bin reaches past the end of second.img\n"},
	{"BadOffsetsAfterAnEdit", {0x10, 0x20, 0x20, 0x7FFFFFFF}, 0x3000, 0x100,
	 {overwrite("00.bin", 0, "edit")}, "", "bad offsets for 02.bin\n"},
};
// clang-format on

PRINTS_ITS_LABEL(insert_case)

std::size_t run_start(const std::vector<std::uint32_t> &entries, const std::string &name)
{
	// The first two characters are the hexadecimal number of the table entry: "02.bin" gives
	// entries[2], which is 0x20 in gap_table. A name that doesn't start with a hexadecimal digit
	// makes stoul throw, so it is called for overwrites of numbered files only.
	return entries[std::stoul(name.substr(0, 2), nullptr, 16)];
}

// The two images as they must be after the edits: slot bytes replaced, the
// rest of a longer image as it was.
std::pair<std::string, std::string> edited_images(const std::string &first,
						  const std::string &second,
						  const std::vector<std::uint32_t> &entries,
						  const std::vector<edit> &edits)
{
	// Works on the joined space, so an edit across the boundary needs no splitting here. In
	// CrossingFileSplitsOverBothImages the edit starts at SLOT - 0x10 + 0x0C, so "ACRO" ends the
	// first slot and "SS!!" opens the second.
	std::string space = image_space_of(first, second);
	// Other kinds of edit never reach the images in a run that succeeds: a removed file leaves its
	// old bytes in place, and the whole files written there have names that the table gives no
	// bytes. As many bytes go out as come in, so nothing behind an edit moves.
	for (const edit &e : edits)
		if (e.kind == change::overwrite)
			space.replace(run_start(entries, e.name) + e.offset, e.bytes.size(),
				      e.bytes);
	auto rebuild = [&](const std::string &image, std::size_t slot) {
		std::string result = image;
		// A short image gets back only its own length, never the padding: 0x3100 bytes stay
		// 0x3100. An image of SLOT + 0x1000 bytes takes SLOT bytes from the space and keeps its
		// last 0x1000.
		const std::size_t kept = std::min(image.size(), SLOT);
		result.replace(0, kept, space.substr(slot * SLOT, kept));
		return result;
	};
	return {rebuild(first, 0), rebuild(second, 1)};
}

// The directory without its images, whose expected contents the test works out separately and puts
// in afterwards.
std::map<std::string, std::string> cut_files(const scratch_dir &dir)
{
	auto files = dir.snapshot();
	for (const std::string &image : IMAGES)
		files.erase(image);
	return files;
}

// The ASSERT macros return from the function they stand in, so this one must be void; a failure
// here ends the edit, not the calling test.
void apply(const scratch_dir &dir, const edit &e)
{
	const std::string path = dir.path(e.name);
	switch (e.kind) {
	case change::overwrite: {
		std::string bytes = read_file(path);
		// Replaces in place and keeps the file's length, so an overwrite can't run into the
		// wrong-size refusal; the content edits are there for that.
		bytes.replace(e.offset, e.bytes.size(), e.bytes);
		dir.write(e.name, bytes);
		break;
	}
	// Also creates names the cut did not write, such as 01.bin for an empty number or notes.txt.
	case change::content:
		dir.write(e.name, e.bytes);
		break;
	case change::remove:
		ASSERT_EQ(unlink(path.c_str()), 0);
		break;
	case change::directory:
		// mkdir fails on a name that is taken, so the cut file has to go first.
		ASSERT_EQ(unlink(path.c_str()), 0);
		ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
		break;
	}
}

// Cuts the images of the result in a fresh directory: every file must be
// the edited one, or the original where it was not edited.
void expect_round_trip(const std::string &first, const std::string &second,
		       const std::map<std::string, std::string> &files)
{
	// A directory of its own, so that files of the earlier cut or stray ones can't stand in for
	// files this cut should have written.
	const scratch_dir again;
	again.write("first.img", first);
	again.write("second.img", second);
	const run_result result = again.run(IMAGES);
	// The images belong to the expected listing too: a cut must leave them as they were and add
	// exactly the given files.
	auto expected = files;
	expected["first.img"] = first;
	expected["second.img"] = second;
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(difference(again.snapshot(), expected), "");
}

class insertion : public testing::TestWithParam<insert_case> {};

// Cuts a pair, applies the edits, inserts, and compares the directory with images computed
// independently by edited_images. A refused case goes through the same checks with the original
// images as the expected result.
TEST_P(insertion, PutsEditsInTheirPlacesOrRefusesAndTouchesNothing)
{
	const insert_case &c = GetParam();
	const scratch_dir dir;
	const std::string first = first_image(c.entries, c.first_length);
	const std::string second = pattern(c.second_length, 2);
	dir.write("first.img", first);
	dir.write("second.img", second);
	// Success isn't demanded here: the table of BadOffsetsAfterAnEdit ends in 0x7FFFFFFF, far past
	// both slots, and yet its edit needs the 00.bin that this cut leaves.
	ASSERT_NE(dir.run(IMAGES).status, -1);
	// Taken before the edits, so that it still holds the files an edit removes; the round trip
	// needs their original bytes.
	const auto originals = cut_files(dir);
	for (const edit &e : c.edits)
		apply(dir, e);
	// Taken after the edits and before the insertion, which may change the images but none of
	// these files.
	const auto edited = cut_files(dir);
	const std::string first_identity = identity(dir.path("first.img"));
	const std::string second_identity = identity(dir.path("second.img"));

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
	EXPECT_EQ(result.out, c.out);
	EXPECT_EQ(result.err, c.err);
	// After a refusal both images must be what they were, including where an earlier file's edit
	// was acceptable, as in LaterRefusalVoidsEarlierEdits.
	const auto [new_first, new_second] =
		c.err.empty() ? edited_images(first, second, c.entries, c.edits)
			      : std::pair<std::string, std::string>{first, second};
	auto expected = edited;
	expected["first.img"] = new_first;
	expected["second.img"] = new_second;
	// Nothing beside the images: no copy left over.
	EXPECT_EQ(difference(dir.snapshot(), expected), "");
	// Holds both ways: an image with new bytes must have been replaced by a new file, and an image
	// without any must still be the same file, even when the other one was replaced.
	EXPECT_EQ(identity(dir.path("first.img")) == first_identity, new_first == first);
	EXPECT_EQ(identity(dir.path("second.img")) == second_identity, new_second == second);
	if (c.err.empty()) {
		// Starts from the originals and lays the edited files over them, skipping names the cut
		// never wrote. In MissingFilesAndStrayFilesAreLeftAlone the removed 00.bin returns with
		// its old bytes, 02.bin has the edit, and 01.bin, 03.bin and notes.txt stay out.
		auto round_trip = originals;
		for (const auto &[name, bytes] : edited)
			if (originals.count(name) != 0)
				round_trip[name] = bytes;
		expect_round_trip(new_first, new_second, round_trip);
	}
}

INSTANTIATE_TEST_SUITE_P(table, insertion, testing::ValuesIn(insert_cases), case_label());

// A pair whose one file crosses from the first image into the second, cut
// and edited on both sides, so that both images must change.
struct edited_pair {
	// The file is exactly SLOT bytes long, from 0x3000 in the first image to 0x3000 in the second,
	// which is also the second image's end.
	std::string first = first_image({0x3000, 0x3000 + SLOT, 0}, 0x4000);
	std::string second = pattern(0x3000, 2);
	std::string file;
};

// Leaves the original images and the edited 00.bin on disk, and returns the same three. The edits
// fall at 0x3000 of the first image and on the last four bytes of the second, so an insertion has
// to replace both.
edited_pair cut_and_edit(const scratch_dir &dir, const std::string &first_name,
			 const std::string &second_name)
{
	edited_pair pair;
	dir.write(first_name, pair.first);
	dir.write(second_name, pair.second);
	// EXPECT and not ASSERT, since the latter can't be used in a function that returns a value.
	EXPECT_EQ(dir.run({first_name, second_name}).status, 0);
	pair.file = read_file(dir.path("00.bin"));
	pair.file.replace(0, 4, "EDIT");
	pair.file.replace(pair.file.size() - 4, 4, "EDIT");
	dir.write("00.bin", pair.file);
	return pair;
}

TEST(insertion, SymbolicLinkStaysAndItsTargetIsReplacedWithItsPermissions)
{
	SKIP_ON_WINDOWS("symbolic links and permission bits");
	const scratch_dir dir;
	ASSERT_EQ(mkdir(dir.path("store").c_str(), 0755), 0);
	const edited_pair pair = cut_and_edit(dir, "store/disk1.img", "second.img");
	ASSERT_EQ(symlink("store/disk1.img", dir.path("first.img").c_str()), 0);
	// Two different modes, neither of them the usual default for a new file, so a copy that didn't
	// take over its original's permissions would show.
	ASSERT_EQ(chmod(dir.path("store/disk1.img").c_str(), 0604), 0);
	ASSERT_EQ(chmod(dir.path("second.img").c_str(), 0640), 0);

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "00.bin\n");
	EXPECT_EQ(result.err, "");
	char target[64] = {};
	// readlink writes no terminating zero; the zeroed buffer and the one byte held back supply it.
	ASSERT_GT(readlink(dir.path("first.img").c_str(), target, sizeof target - 1), 0);
	EXPECT_STREQ(target, "store/disk1.img");
	struct stat status {};
	ASSERT_EQ(stat(dir.path("store/disk1.img").c_str(), &status), 0);
	// The mask drops the file type and keeps the permission bits together with set-user-ID,
	// set-group-ID and sticky.
	EXPECT_EQ(status.st_mode & 07777, 0604U);
	ASSERT_EQ(stat(dir.path("second.img").c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0640U);
	const std::string space = image_space_of(read_file(dir.path("store/disk1.img")),
						 read_file(dir.path("second.img")));
	EXPECT_TRUE(space.substr(0x3000, pair.file.size()) == pair.file);
	// The copy belongs beside the link's target, not beside the link, so store is where one could
	// be left over; it must hold disk1.img alone.
	EXPECT_EQ(std::system(("test $(ls '" + dir.path("store") + "' | wc -l) = 1").c_str()), 0);
}

// One file in both places is accepted as long as nothing changes, and refused once an edit would
// have to be written.
TEST(insertion, SamePathTwiceCantTakeAnEdit)
{
	const scratch_dir dir;
	const std::string image = first_image({0x10, 0x20, 0});
	dir.write("image", image);
	ASSERT_EQ(dir.run({"image", "image"}).status, 0);
	const std::string before = identity(dir.path("image"));

	const run_result unedited = dir.run_insert({"image", "image"});
	EXPECT_EQ(unedited.status, 0);
	EXPECT_EQ(unedited.err, "");
	dir.write("00.bin", std::string(16, 'e'));
	// The second path is spelled differently, so comparing the paths as text would not find that
	// they lead to one file.
	const run_result edited = dir.run_insert({"image", "./image"});

	EXPECT_EQ(edited.status, 1);
	EXPECT_EQ(edited.out, "");
	EXPECT_EQ(edited.err, "can't replace image: both images are one file\n");
	EXPECT_EQ(identity(dir.path("image")), before);
	EXPECT_EQ(difference(dir.snapshot(), {{"image", image}, {"00.bin", std::string(16, 'e')}}),
		  "");
}

// Both images changed; the second can't be replaced, so neither may be.
TEST(insertion, SecondImageOnAPipeLeavesTheFirstUntouched)
{
	SKIP_ON_WINDOWS("FIFOs");
	const scratch_dir dir;
	const edited_pair pair = cut_and_edit(dir, "first.img", "second.img");
	ASSERT_EQ(mkfifo(dir.path("second.fifo").c_str(), 0600), 0);
	const std::string before = identity(dir.path("first.img"));
	// The pipe delivers the second image whole, so loading succeeds and the refusal comes only
	// when the image would have to be replaced.
	const pid_t feeder = feed_fifo(dir.path("second.fifo"), pair.second);

	const run_result result = dir.run_insert({"first.img", "second.fifo"});

	int feeder_status = 0;
	ASSERT_EQ(waitpid(feeder, &feeder_status, 0), feeder);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "can't replace second.fifo: not a regular file\n");
	EXPECT_EQ(identity(dir.path("first.img")), before);
	EXPECT_EQ(difference(dir.snapshot(), {{"first.img", pair.first},
					      {"second.img", pair.second},
					      {"second.fifo", "<special>"},
					      {"00.bin", pair.file}}),
		  "");
}

TEST(insertion, FailedWriteOfTheSecondCopyLeavesBothOriginals)
{
	SKIP_ON_WINDOWS("a file size limit");
	const scratch_dir dir;
	const edited_pair pair = cut_and_edit(dir, "first.img", "second.img");
	// The added bytes lie behind the end of 00.bin, so the file cut earlier still fits the longer
	// image.
	const std::string big_second = pair.second + pattern(SLOT, 3);
	dir.write("second.img", big_second);
	const std::string first_before = identity(dir.path("first.img"));
	const std::string second_before = identity(dir.path("second.img"));
	run_options limited;
	// The first image's copy, 0x4000 bytes, fits under the limit, while the second's, 0x3000 +
	// SLOT, does not. A copy already written for the first must be gone again at the end.
	limited.file_size_limit = 0x10000;

	const run_result result = dir.run_insert(IMAGES, limited);

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "can't replace second.img: the file is too large\n");
	EXPECT_EQ(identity(dir.path("first.img")), first_before);
	EXPECT_EQ(identity(dir.path("second.img")), second_before);
	EXPECT_EQ(difference(dir.snapshot(), {{"first.img", pair.first},
					      {"second.img", big_second},
					      {"00.bin", pair.file}}),
		  "");
}

TEST(insertion, ReadOnlyDirectoryOfTheSecondImage)
{
	SKIP_ON_WINDOWS("permission bits");
	if (geteuid() == 0)
		GTEST_SKIP() << "root writes into read-only directories";
	const scratch_dir dir;
	ASSERT_EQ(mkdir(dir.path("locked").c_str(), 0755), 0);
	const edited_pair pair = cut_and_edit(dir, "first.img", "locked/second.img");
	// The image can still be read, but creating a copy beside it needs write permission on the
	// directory, even though the image's own mode would allow writing.
	ASSERT_EQ(chmod(dir.path("locked").c_str(), 0555), 0);
	const std::string before = identity(dir.path("first.img"));

	const run_result result = dir.run_insert({"first.img", "locked/second.img"});

	// Undone before any check that could end the test, so the directory doesn't stay locked.
	ASSERT_EQ(chmod(dir.path("locked").c_str(), 0755), 0);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.err, "can't replace locked/second.img: permission denied\n");
	EXPECT_EQ(identity(dir.path("first.img")), before);
	// Read on its own, because the snapshot lists the directory as "<dir>" without its contents.
	EXPECT_EQ(read_file(dir.path("locked/second.img")), pair.second);
	EXPECT_EQ(
		difference(dir.snapshot(),
			   {{"first.img", pair.first}, {"locked", "<dir>"}, {"00.bin", pair.file}}),
		"");
}

TEST(insertion, UnreadableEditIsCantOpen)
{
	SKIP_ON_WINDOWS("permission bits");
	if (geteuid() == 0)
		GTEST_SKIP() << "root reads every file";
	const scratch_dir dir;
	const edited_pair pair = cut_and_edit(dir, "first.img", "second.img");
	// The file is there but can't be opened. That must be refused, unlike a missing file, which is
	// passed over and leaves its old bytes in the image.
	ASSERT_EQ(chmod(dir.path("00.bin").c_str(), 0), 0);

	const run_result result = dir.run_insert(IMAGES);

	ASSERT_EQ(chmod(dir.path("00.bin").c_str(), 0644), 0);
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "can't open 00.bin\n");
	EXPECT_EQ(read_file(dir.path("first.img")), pair.first);
}

// A name that no one can open, root included: a link to itself.
TEST(insertion, EditThatCantBeOpenedEvenByRootIsCantOpen)
{
	SKIP_ON_WINDOWS("symbolic links");
	const scratch_dir dir;
	const edited_pair pair = cut_and_edit(dir, "first.img", "second.img");
	ASSERT_EQ(unlink(dir.path("00.bin").c_str()), 0);
	// Following the link never arrives at a file, so the open fails whoever runs it. The name
	// exists all the same, and must not pass for a missing file.
	ASSERT_EQ(symlink("00.bin", dir.path("00.bin").c_str()), 0);

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, "can't open 00.bin\n");
	EXPECT_EQ(read_file(dir.path("first.img")), pair.first);
	EXPECT_EQ(read_file(dir.path("second.img")), pair.second);
}

// The listing is lost, but the images are replaced all the same.
TEST(insertion, LostListingStillReplacesTheImages)
{
	SKIP_ON_WINDOWS("standard output closed or full");
	for (const stream_setup setup : {stream_setup::closed, stream_setup::dev_full}) {
		const scratch_dir dir;
		const edited_pair pair = cut_and_edit(dir, "first.img", "second.img");
		run_options options;
		options.out = setup;

		const run_result result = dir.run_insert(IMAGES, options);

		// The status reports the lost listing alone; the checks below show that both images took
		// their edits.
		EXPECT_EQ(result.status, 1);
		EXPECT_EQ(result.err, "can't write standard output\n");
		const std::string space = image_space_of(read_file(dir.path("first.img")),
							 read_file(dir.path("second.img")));
		EXPECT_TRUE(space.substr(0x3000, pair.file.size()) == pair.file);
		// The two images and 00.bin: no copy is left, although the run ended with status 1.
		EXPECT_EQ(dir.snapshot().size(), 3U);
	}
}

// Names beyond ASCII open, and print exactly as typed, on every system.
TEST(insertion, ImagesNamedBeyondAscii)
{
	const scratch_dir dir;
	const std::vector<std::string> images{"дискA.img", "ディスク.img"};
	const std::string first = first_image({0x3000, SLOT + 0x80, 0}, 0x3100);
	// Only 0x40 bytes, while 00.bin reaches 0x80 into the second slot, so the file's last 0x40
	// bytes are padding.
	const std::string second = pattern(0x40, 2);
	dir.write(images[0], first);
	dir.write(images[1], second);
	ASSERT_EQ(dir.run(images).out, "00.bin\n");
	std::string file = read_file(dir.path("00.bin"));
	// This is 0x70 into the second slot, past the image's 0x40 bytes, so there is no place to put
	// the byte.
	file[SLOT + 0x70 - 0x3000] = 'z';
	dir.write("00.bin", file);

	const run_result refused = dir.run_insert(images);
	// With the padding zero again the file is acceptable. The two new bytes go to 0x3000 of the
	// first image and 0x10 of the second, so both files with non-ASCII names are replaced.
	file[SLOT + 0x70 - 0x3000] = '\0';
	file[0] = 'A';
	file[SLOT + 0x10 - 0x3000] = 'B';
	dir.write("00.bin", file);
	const run_result replaced = dir.run_insert(images);

	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.err, "00.bin reaches past the end of ディスク.img\n");
	EXPECT_EQ(replaced.status, 0);
	EXPECT_EQ(replaced.err, "");
	// Only the start of 00.bin is looked up, so a table of one entry is enough.
	const auto [new_first, new_second] = edited_images(
		first, second, {0x3000},
		{overwrite("00.bin", 0, "A"), overwrite("00.bin", SLOT + 0x10 - 0x3000, "B")});
	EXPECT_EQ(difference(dir.snapshot(),
			     {{images[0], new_first}, {images[1], new_second}, {"00.bin", file}}),
		  "");
}

// What an NN.bin can be besides a regular file, and a regular file too big
// to read: each is judged without reading more than one byte past its place.
enum class edit_source { fifo, link_to_zero_device, sparse };

// 00.bin has a place of 0x1000 bytes in every case; the length says how much the source offers for
// it.
struct unusual_edit_case {
	const char *label;
	edit_source source;
	std::size_t length; // of the FIFO's bytes, or the sparse file's size
	std::string err;    // empty: put back
};

const unusual_edit_case unusual_edit_cases[] = {
	{"FifoOfTheRightSizeArrivesWhole", edit_source::fifo, 0x1000, ""},
	{"FifoOneByteTooLong", edit_source::fifo, 0x1001,
	 "wrong size for 00.bin: more than 4096 bytes instead of 4096; korvane-repack moves the "
	 "files behind it\n"},
	{"FifoMuchTooLong", edit_source::fifo, 0x100000,
	 "wrong size for 00.bin: more than 4096 bytes instead of 4096; korvane-repack moves the "
	 "files behind it\n"},
	{"FifoTooShort", edit_source::fifo, 0xFFF,
	 "wrong size for 00.bin: 4095 bytes instead of 4096; korvane-repack moves the files behind "
	 "it\n"},
	{"LinkToADeviceThatNeverEnds", edit_source::link_to_zero_device, 0,
	 "wrong size for 00.bin: more than 4096 bytes instead of 4096; korvane-repack moves the "
	 "files behind it\n"},
	{"SparseFileOfEightGibibytes", edit_source::sparse, std::size_t{8} << 30U,
	 "wrong size for 00.bin: 8589934592 bytes instead of 4096; korvane-repack moves the files "
	 "behind it\n"},
};

PRINTS_ITS_LABEL(unusual_edit_case)

class unusual_edit : public testing::TestWithParam<unusual_edit_case> {};

TEST_P(unusual_edit, IsJudgedWithoutReadingPastItsPlace)
{
	SKIP_ON_WINDOWS("FIFOs, devices and strace");
	const unusual_edit_case &c = GetParam();
	const scratch_dir dir;
	// No cut is needed: the table alone gives 00.bin its place, 0x3000 to 0x4000 in the first
	// image, and the test creates the file itself.
	const std::string first = first_image({0x3000, 0x4000, 0}, 0x5000);
	const std::string second = pattern(0x100, 2);
	dir.write("first.img", first);
	dir.write("second.img", second);
	// Kept for the comparison at the end, where a FIFO of the right size must have put exactly
	// these bytes into the first image.
	const std::string edit = c.source == edit_source::fifo ? pattern(c.length, 9) : "";
	pid_t feeder = -1;
	switch (c.source) {
	case edit_source::fifo:
		ASSERT_EQ(mkfifo(dir.path("00.bin").c_str(), 0600), 0);
		feeder = feed_fifo(dir.path("00.bin"), edit);
		break;
	case edit_source::link_to_zero_device:
		ASSERT_EQ(symlink("/dev/zero", dir.path("00.bin").c_str()), 0);
		break;
	case edit_source::sparse:
		dir.write("00.bin", "");
		// Extends the empty file to eight gibibytes without writing them, so on a file system with
		// sparse files it takes next to no space.
		ASSERT_EQ(truncate(dir.path("00.bin").c_str(), static_cast<off_t>(c.length)), 0);
		break;
	}
	// A read that never ends would hold the test up to this bound; the reads
	// of the edit are counted where strace can count them.
	run_options bounded;
	// When the time runs out, timeout ends with a status other than 0 or 1, so a hanging run fails
	// the status check.
	bounded.prefix = {"timeout", "20"};
	const std::string trace = dir.path("../trace");
	// -y prints the path behind each descriptor, which is how the reads of 00.bin are told from
	// those of the images and libraries.
	if (have_strace())
		bounded.prefix.insert(bounded.prefix.end(),
				      {"strace", "-qq", "-y", "-o", trace, "-e", "trace=read"});

	const run_result result = dir.run_insert(IMAGES, bounded);

	if (feeder > 0) {
		// The feeder's status is not checked: when the program stops reading a FIFO that is too
		// long, the feeder's write fails.
		ASSERT_EQ(waitpid(feeder, nullptr, 0), feeder);
	}
	EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
	EXPECT_EQ(result.out, c.err.empty() ? "00.bin\n" : "");
	EXPECT_EQ(result.err, c.err);
	std::string new_first = first;
	if (c.err.empty())
		new_first.replace(0x3000, 0x1000, edit);
	EXPECT_EQ(read_file(dir.path("first.img")), new_first);
	EXPECT_EQ(read_file(dir.path("second.img")), second);
	// Without strace there is no trace to count; the checks above have already run.
	if (!have_strace())
		return;
	std::size_t bytes_read = 0;
	std::ifstream lines(trace);
	for (std::string line; std::getline(lines, line);) {
		// The last "= " on the line precedes the result, since the quoted data may hold one too. A
		// line ending in "= 4096" adds 4096 to the sum.
		const std::size_t equals = line.rfind("= ");
		// The link is printed as the device it leads to, so both names count as the edit.
		const bool of_the_edit = line.find("/00.bin>") != std::string::npos ||
					 line.find("</dev/zero>") != std::string::npos;
		if (of_the_edit && line.compare(0, 5, "read(") == 0 && equals != std::string::npos)
			bytes_read += std::stoul(line.substr(equals + 2));
	}
	// One byte past the 0x1000 is what tells a source that is too long from one that fits. The
	// sparse file's size can be had without reading, so not a single byte of it may be read.
	EXPECT_LE(bytes_read, c.source == edit_source::sparse ? 0 : 0x1001U);
}

INSTANTIATE_TEST_SUITE_P(table, unusual_edit, testing::ValuesIn(unusual_edit_cases), case_label());

// A pipe whose read fails is no edit to put back: both programs say so and
// change nothing, whichever way each reads a pipe.
TEST(unusual_edit, PipeWhoseReadFailsChangesNothing)
{
	SKIP_ON_WINDOWS("FIFOs and strace");
	SKIP_WITHOUT_STRACE();
	for (const bool repack : {false, true}) {
		const scratch_dir dir;
		const std::string first = first_image({0x3000, 0x4000, 0}, 0x5000);
		const std::string second = pattern(0x100, 2);
		dir.write("first.img", first);
		dir.write("second.img", second);
		ASSERT_EQ(mkfifo(dir.path("00.bin").c_str(), 0600), 0);
		const pid_t feeder = feed_fifo(dir.path("00.bin"), pattern(0x1000, 9));
		run_options failing;
		// Makes the first read that strace matches fail with EIO. Matching is narrowed to 00.bin
		// next; otherwise that first read would be one made long before the edit is opened.
		failing.prefix = tampering("read:error=EIO:when=1");
		// strace matches a descriptor by its full path.
		failing.prefix.insert(failing.prefix.end() - 2, {"-P", dir.path("00.bin")});

		const run_result result =
			repack ? dir.run_repack(IMAGES, failing) : dir.run_insert(IMAGES, failing);
		(void)kill(feeder, SIGKILL);
		// The feeder may have ended already or been killed, so its status says nothing. Until this
		// wait its process number can't be reused, so the signal before it couldn't reach another
		// process.
		ASSERT_EQ(waitpid(feeder, nullptr, 0), feeder);

		// The loop's flag is printed on failure: 0 means korvane-insert, 1 korvane-repack.
		EXPECT_EQ(result.status, 1) << repack;
		EXPECT_EQ(result.out, "") << repack;
		EXPECT_EQ(result.err, "can't read 00.bin\n") << repack;
		EXPECT_EQ(read_file(dir.path("first.img")), first) << repack;
		EXPECT_EQ(read_file(dir.path("second.img")), second) << repack;
	}
}

} // namespace
