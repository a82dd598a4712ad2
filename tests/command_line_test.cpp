// The command line of every program and the loading of the two images.
#include "korvane_process.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include <gtest/gtest.h>

namespace {

// The programs share their command line, so every refusal holds for each.
struct program {
	const char *label;
	// A pointer to a member carries no default arguments, so a call through it has to pass the
	// options too, even when they are empty.
	run_result (scratch_dir::*run)(const std::vector<std::string> &args,
				       const run_options &options) const;
	std::string usage;
};

// Crossed with the refusal cases below: 4 programs and 11 cases make 44 tests.
const program programs[] = {
	{"korvane", &scratch_dir::run, "korvane <disk image> <disk image>\n"},
	{"insert", &scratch_dir::run_insert, "korvane-insert <disk image> <disk image>\n"},
	{"map", &scratch_dir::run_map, "korvane-map <disk image> <disk image>\n"},
	{"repack", &scratch_dir::run_repack, "korvane-repack <disk image> <disk image>\n"},
};

// A table that would write 00.bin, so that a run which must write nothing
// shows it.
const std::string valid_first = first_image({0x10, 0x20, 0});

// One command line and the single line it must bring on standard error. The names in `args` refer
// to what the test creates: first.img, second.img and a-directory; any other name must fail to
// open.
struct refusal_case {
	const char *label;
	std::vector<std::string> args;
	std::string err;                      // empty: the program's usage line
	const char *not_on_windows = nullptr; // why the case does not hold there
};

const refusal_case refusal_cases[] = {
	{"NoArgument", {}, ""},
	{"OneArgument", {"first.img"}, ""},
	{"ThreeArguments", {"first.img", "second.img", "first.img"}, ""},
	{"MissingFirstImage", {"missing.img", "second.img"}, "can't open missing.img\n"},
	{"MissingSecondImage", {"first.img", "missing.img"}, "can't open missing.img\n"},
	{"BothMissingNamesTheFirst", {"gone-1", "gone-2"}, "can't open gone-1\n"},
	{"PathIsReportedAsTyped",
	 {"./nowhere/../first.img", "second.img"},
	 "can't open ./nowhere/../first.img\n",
	 "Windows resolves .. by name, so the path opens"},
	{"EmptyPath", {"", "second.img"}, "can't open \n"},
	{"PathNotInAscii", {"ディスク.img", "second.img"}, "can't open ディスク.img\n"},
	{"FirstImageUnreadable", {"a-directory", "second.img"}, cant_read_directory("a-directory")},
	{"SecondImageUnreadable", {"first.img", "a-directory"}, cant_read_directory("a-directory")},
};

// A test's parameter is a tuple of both structs, and gtest prints each element by its own type.
// Without a PrintTo for each, a failure would show raw bytes in place of the label.
PRINTS_ITS_LABEL(program)

PRINTS_ITS_LABEL(refusal_case)

class refusal : public testing::TestWithParam<std::tuple<program, refusal_case>> {};

// Runs one program on one refused command line in a directory where a successful run would leave a
// trace, then demands status 1, the exact message and an untouched directory.
TEST_P(refusal, ReportsOneLineAndWritesNothing)
{
	const auto &[tested, c] = GetParam();
	if (c.not_on_windows != nullptr)
		SKIP_ON_WINDOWS(c.not_on_windows);
	const scratch_dir dir;
	dir.write("first.img", valid_first);
	dir.write("second.img", pattern(0x100, 2));
	// korvane would overwrite it, korvane-insert would take it.
	dir.write("00.bin", std::string(16, 'e'));
	// Opens on the tested systems but can't be read as a file, which tells the "can't read"
	// refusals from the "can't open" ones.
	ASSERT_EQ(mkdir(dir.path("a-directory").c_str(), 0755), 0);
	const auto before = dir.snapshot();
	// The snapshot compares contents only, so an image replaced by an equal copy would pass it;
	// the identity is compared as well.
	const std::string first_identity = identity(dir.path("first.img"));

	const run_result result = (dir.*tested.run)(c.args, {});

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	// An empty `err` stands for the usage line of the program under test: OneArgument run with
	// insert expects "korvane-insert <disk image> <disk image>".
	EXPECT_EQ(result.err, c.err.empty() ? tested.usage : c.err);
	EXPECT_EQ(difference(dir.snapshot(), before), "");
	EXPECT_EQ(identity(dir.path("first.img")), first_identity);
}

INSTANTIATE_TEST_SUITE_P(table, refusal,
			 testing::Combine(testing::ValuesIn(programs),
					  testing::ValuesIn(refusal_cases)),
			 [](const testing::TestParamInfo<refusal::ParamType> &info) {
				 // gtest wants unique names made of letters, digits and underscores. A case's
				 // label comes back for each program, so the program's goes before it, as in
				 // "insert_OneArgument".
				 return std::string(std::get<0>(info.param).label) + "_" +
					std::get<1>(info.param).label;
			 });

// A message past the buffer of one write is still written whole.
TEST(loading, MessageLongerThanItsBufferIsWrittenWhole)
{
	const scratch_dir dir;
	// Far past the usual 255-byte limit for one file name, so the open fails and the message has
	// to carry the whole path. second.img is never created, but the first image is the one
	// reported.
	const std::string path(13000, 'x');

	const run_result result = dir.run({path, "second.img"});

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.err, "can't open " + path + "\n");
}

TEST(loading, UnreadablePermissionIsCantOpen)
{
	SKIP_ON_WINDOWS("permission bits");
	// Root ignores permission bits, so the open would succeed and there would be no refusal to
	// test.
	if (geteuid() == 0)
		GTEST_SKIP() << "root reads every file";
	const scratch_dir dir;
	dir.write("first.img", valid_first);
	dir.write("locked.img", "x");
	ASSERT_EQ(chmod(dir.path("locked.img").c_str(), 0), 0);

	const run_result result = dir.run({"first.img", "locked.img"});

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.err, "can't open locked.img\n");
	// The permission comes back before the snapshot, which has to read the file. The expected
	// listing has no 00.bin, though the valid first image alone would yield one.
	ASSERT_EQ(chmod(dir.path("locked.img").c_str(), 0644), 0);
	EXPECT_EQ(difference(dir.snapshot(), {{"first.img", valid_first}, {"locked.img", "x"}}),
		  "");
}

TEST(loading, ImagesArriveWholeThroughPipes)
{
	SKIP_ON_WINDOWS("FIFOs");
	const scratch_dir dir;
	// Both images fill their slots, so no padding is involved. 00.bin runs from 0x2FF0 to 0x10
	// past the slot boundary, SLOT - 0x2FE0 bytes, and 01.bin takes the remaining SLOT - 0x10. At
	// about 2.5 million bytes an image is larger than a pipe holds by default, so one read can't
	// fetch it.
	const std::string first = first_image({0x2FF0, SLOT + 0x10, 2 * SLOT, 0}, SLOT);
	const std::string second = pattern(SLOT, 2);
	ASSERT_EQ(mkfifo(dir.path("first.fifo").c_str(), 0600), 0);
	ASSERT_EQ(mkfifo(dir.path("second.fifo").c_str(), 0600), 0);
	// The feeders must be running before the program starts: opening a FIFO waits for its other
	// end.
	const pid_t first_feeder = feed_fifo(dir.path("first.fifo"), first);
	const pid_t second_feeder = feed_fifo(dir.path("second.fifo"), second);

	const run_result result = dir.run({"first.fifo", "second.fifo"});

	int feeder_status = 0;
	// Reaps the feeder; its status 0 is checked before the output, so that a feeding failure isn't
	// mistaken for a fault in the program.
	ASSERT_EQ(waitpid(first_feeder, &feeder_status, 0), first_feeder);
	EXPECT_EQ(feeder_status, 0);
	ASSERT_EQ(waitpid(second_feeder, &feeder_status, 0), second_feeder);
	EXPECT_EQ(feeder_status, 0);
	const std::string space = image_space_of(first, second);
	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "00.bin\n01.bin\n");
	EXPECT_EQ(result.err, "");
	EXPECT_EQ(difference(dir.snapshot(), {{"first.fifo", "<special>"},
					      {"second.fifo", "<special>"},
					      {"00.bin", space.substr(0x2FF0, SLOT - 0x2FE0)},
					      {"01.bin", space.substr(SLOT + 0x10, SLOT - 0x10)}}),
		  "");
}

// Images given as /dev/fd/N, as bash's <(zcat ...) gives them: every program
// reads them whole; korvane-insert can't replace a pipe and says so.
TEST(loading, ImagesGivenAsProcessSubstitutions)
{
	SKIP_ON_WINDOWS("bash and /dev/fd");
	const scratch_dir dir;
	const std::string first = first_image({0x3000, 0x3100, 0}, 0x4000);
	const std::string second = pattern(0x100, 2);
	dir.write("first.img", first);
	dir.write("second.img", second);
	run_options substituted;
	// The word after the script becomes bash's $0 and the program becomes "$@". Bash then appends
	// the two /dev/fd paths itself, which is why the runs below pass no arguments.
	substituted.prefix = {"bash", "-c", "exec \"$@\" <(cat first.img) <(cat second.img)",
			      "bash"};

	const run_result cut = dir.run({}, substituted);
	const run_result map = dir.run_map({}, substituted);
	// Written after the cut, which makes its own 00.bin. The new bytes force a change to the first
	// image; without one nothing would need replacing and the run would not be refused.
	dir.write("00.bin", std::string(0x100, 'e'));
	const run_result insert = dir.run_insert({}, substituted);

	EXPECT_EQ(cut.status, 0) << cut.err;
	EXPECT_EQ(cut.out, "00.bin\n");
	EXPECT_EQ(map.status, 0) << map.err;
	EXPECT_EQ(map.out.substr(0, map.out.find('\n') + 1),
		  "00.bin\t0x00003000\t0x00003100\t256\tfirst\n");
	EXPECT_EQ(insert.status, 1);
	EXPECT_EQ(insert.out, "") << "a refused run lists nothing";
	// The descriptor's number is bash's choice, so only the 22 characters before it and the 21
	// after it are compared.
	EXPECT_EQ(insert.err.compare(0, 22, "can't replace /dev/fd/"), 0) << insert.err;
	EXPECT_EQ(insert.err.substr(insert.err.size() - 21), ": not a regular file\n")
		<< insert.err;
	EXPECT_EQ(read_file(dir.path("first.img")), first);
}

// Images in a folder whose full path is far past the 260 characters that
// Windows once allowed: all three programs open them, and korvane-insert's
// copies beside them follow. Given relative and in full.
TEST(loading, ImagesInAFolderWithAPathOfOverThreeHundredCharacters)
{
	const scratch_dir dir;
	std::string folder;
	// Each part stays under the usual 255-byte limit for a name, while the three with their
	// slashes add 303 characters.
	for (const char part : {'a', 'b', 'c'})
		folder += std::string(100, part) + "/";
	ASSERT_EQ(std::system(("mkdir -p '" + dir.path(folder) + "'").c_str()), 0);
	ASSERT_GT(dir.path(folder).size(), 300U);
	const std::string first = first_image({0x3000, SLOT + 0x80, 0}, 0x3100);
	const std::string second = pattern(0x100, 2);
	dir.write(folder + "first.img", first);
	dir.write(folder + "second.img", second);
	// The file takes 0x100 bytes from the first image, zero padding up to the slot's end, then
	// 0x80 bytes from the second. The edits touch its two ends, so both images must be replaced.
	const std::string file = image_space_of(first, second).substr(0x3000, SLOT + 0x80 - 0x3000);
	std::string edited = file;
	edited.replace(0, 4, "EDIT");
	edited.replace(edited.size() - 4, 4, "EDIT");

	for (const bool in_full : {false, true}) {
		const std::string at = in_full ? dir.path(folder) : folder;
		const std::vector<std::string> images{at + "first.img", at + "second.img"};
		// The previous round's insertion changed both images, and 00.bin must be gone so that only
		// this round's cut can supply it.
		dir.write(folder + "first.img", first);
		dir.write(folder + "second.img", second);
		std::remove(dir.path("00.bin").c_str());

		const run_result cut = dir.run(images);
		const run_result map = dir.run_map(images);
		// Read now, because the edited version overwrites it before the checks.
		const std::string cut_file = read_file(dir.path("00.bin"));
		dir.write("00.bin", edited);
		const run_result insert = dir.run_insert(images);

		EXPECT_EQ(cut.status, 0) << cut.err;
		EXPECT_EQ(cut.out, "00.bin\n");
		EXPECT_TRUE(cut_file == file);
		EXPECT_EQ(map.status, 0) << map.err;
		EXPECT_EQ(map.out.substr(0, map.out.find('\n')),
			  "00.bin\t0x00003000\t0x00268080\t2510976\tfirst second padding");
		EXPECT_EQ(insert.status, 0) << insert.err;
		std::string new_first = first;
		new_first.replace(0x3000, 4, "EDIT");
		std::string new_second = second;
		// The file ends 0x80 into the second image, so its last four bytes land at 0x7C.
		new_second.replace(0x7C, 4, "EDIT");
		EXPECT_TRUE(read_file(dir.path(folder + "first.img")) == new_first);
		EXPECT_TRUE(read_file(dir.path(folder + "second.img")) == new_second);
		// Two entries are the images themselves; a third would be a copy or a record not removed.
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path(folder)),
					std::filesystem::directory_iterator()),
			  2)
			<< "a copy was left beside the images";
	}
}

} // namespace
