// How korvane-insert replaces the images, tried the way it breaks in the
// wild: killed at any system call, with calls made to fail, on images of
// other users and with attributes, read-only, with a lost listing.
#include "korvane_process.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <gtest/gtest.h>

namespace {

const std::vector<std::string> IMAGES{"first.img", "second.img"};
const std::string COPY_OF_FIRST = "first.img.korvane-insert";

const crossing_edit fixture;

// Each image is either as it was or as edited, never anything between.
void expect_old_or_new(const scratch_dir &dir, const std::string &when)
{
	const std::string first = read_file(dir.path("first.img"));
	const std::string second = read_file(dir.path("second.img"));
	EXPECT_TRUE(first == fixture.first || first == fixture.new_first) << when << ": first.img";
	EXPECT_TRUE(second == fixture.second || second == fixture.new_second)
		<< when << ": second.img";
}

void expect_replaced_and_nothing_beside(const scratch_dir &dir, const std::string &when)
{
	EXPECT_EQ(difference(dir.snapshot(), fixture.replaced()), "") << when;
}

// Where a normal run makes its system calls from the first edited file on.
std::map<std::string, int> calls_after_loading()
{
	const scratch_dir dir;
	fixture.lay_out(dir);
	const std::string trace = dir.path("../trace");
	run_options traced;
	traced.prefix = {"strace", "-qq", "-o", trace};
	EXPECT_EQ(dir.run_insert(IMAGES, traced).status, 0);
	return first_calls_from(trace, "\"00.bin\"");
}

// Which versions of the pair the images hold: "old", "new", or "mixed".
std::string pair_state(const scratch_dir &dir)
{
	return version_of(dir, {{"first.img", "second.img"},
				{fixture.first, fixture.second},
				{fixture.new_first, fixture.new_second}});
}

// One case of the test below: a run killed at the call, then korvane, a
// run with nothing to put back and a run with the edits. The killed run's
// status.
int kill_then_run_again(const std::string &name, int ordinal, int *mixed)
{
	const std::string when = "killed at " + name + " #" + std::to_string(ordinal);
	const scratch_dir dir;
	fixture.lay_out(dir);
	EXPECT_EQ(mkdir(dir.path("empty").c_str(), 0755), 0);
	EXPECT_EQ(mkdir(dir.path("cut").c_str(), 0755), 0);
	run_options killed;
	killed.prefix = tampering(name + ":signal=KILL:when=" + std::to_string(ordinal));
	const run_options in_empty = in_directory("empty");
	const run_options in_cut = in_directory("cut");
	const std::vector<std::string> from_empty{"../first.img", "../second.img"};

	const run_result crash = dir.run_insert(IMAGES, killed);
	const std::string after_crash = pair_state(dir);
	const run_result cut = dir.run(from_empty, in_cut);
	const run_result finish = dir.run_insert(from_empty, in_empty);
	const std::string after_finish = pair_state(dir);
	std::filesystem::remove_all(dir.path("cut"));
	EXPECT_EQ(rmdir(dir.path("empty").c_str()), 0);
	const auto beside = dir.snapshot();
	const run_result rerun = dir.run_insert(IMAGES);

	expect_old_or_new(dir, when);
	*mixed += after_crash == "mixed" ? 1 : 0;
	if (after_crash == "mixed") {
		EXPECT_EQ(cut.status, 1) << when << ": a mixed pair was cut";
	}
	EXPECT_TRUE(cut.status == 0 || cut.err.find("did not finish") != std::string::npos)
		<< when << ": " << cut.err;
	EXPECT_EQ(finish.status, 0) << when << ": " << finish.err;
	EXPECT_NE(after_finish, "mixed") << when;
	EXPECT_EQ(beside.size(), 3U) << when << ": something was left beside the pair";
	EXPECT_EQ(rerun.status, 0) << when << ": " << rerun.err;
	expect_replaced_and_nothing_beside(dir, when);
	return crash.status;
}

// After a kill anywhere, korvane never cuts a mixed pair, and korvane-insert
// with nothing to put back, from an empty directory, leaves the pair whole
// and nothing beside it; a run with the edits then finishes the job.
TEST(crash, KillAtEveryCallLeavesThePairWholeOnceAnyRunHasSeenIt)
{
	SKIP_WITHOUT_STRACE();
	int mixed = 0;
	const std::size_t killed = kill_at_every_call(
		calls_after_loading(), [&mixed](const std::string &name, int ordinal) {
			return kill_then_run_again(name, ordinal, &mixed);
		});
	std::printf("killed at each of %zu system calls; %d left the pair mixed\n", killed, mixed);
	EXPECT_GT(killed, 20U);
	EXPECT_GT(mixed, 0) << "no kill fell between the renames";
}

TEST(crash, HundredCrashesInARowLeaveOneCopyAndBlockNothing)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	fixture.lay_out(dir);
	run_options killed;
	// The first copy is complete but not yet flushed or renamed.
	killed.prefix = tampering("fsync:signal=KILL:when=1");
	for (int crash = 0; crash < 100; crash++) {
		ASSERT_EQ(dir.run_insert(IMAGES, killed).status, 128 + SIGKILL);
		const auto names = std::distance(std::filesystem::directory_iterator(dir.work()),
						 std::filesystem::directory_iterator());
		ASSERT_EQ(names, 4) << "after crash " << crash;
	}
	EXPECT_EQ(dir.snapshot().count(COPY_OF_FIRST), 1U);

	const run_result rerun = dir.run_insert(IMAGES);

	EXPECT_EQ(rerun.status, 0);
	EXPECT_EQ(rerun.err, "");
	expect_replaced_and_nothing_beside(dir, "after a hundred crashes");
}

TEST(crash, CopyIsPrivateUntilItHasTheImagesAttributes)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	fixture.lay_out(dir);
	ASSERT_EQ(chmod(dir.path("first.img").c_str(), 0644), 0);
	run_options killed;
	killed.prefix = tampering("fchown:signal=KILL:when=1");

	ASSERT_EQ(dir.run_insert(IMAGES, killed).status, 128 + SIGKILL);

	struct stat status {};
	ASSERT_EQ(stat(dir.path(COPY_OF_FIRST).c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0600U);
	EXPECT_EQ(status.st_size, static_cast<off_t>(fixture.first.size()));
}

struct fault_case {
	const char *label;
	const char *injection;
	// Where the injection holds, when not everywhere: only the calls on
	// this file of the working directory (strace -P).
	const char *only_on;
	int status;
	std::string err;
	bool first_replaced;
	bool second_replaced;
	// What the failed run leaves beside the images for the next to finish.
	std::vector<std::string> left;
};

const std::string RECORD = "first.img.korvane-insert-pair";
const std::string COPY_OF_SECOND = "second.img.korvane-insert";
const std::string SECOND_RECORD = "second.img.korvane-insert-pair";

// Both images lie in one directory. The flushes: each copy; the copies'
// names; the record beside each image; their names; the renames.
const fault_case fault_cases[] = {
	{"FirstRenameFails",
	 "rename:error=EIO:when=1",
	 nullptr,
	 1,
	 "can't replace first.img: an input/output error\n",
	 false,
	 false,
	 {}},
	{"SecondRenameFails",
	 "rename:error=EIO:when=2",
	 nullptr,
	 1,
	 "can't replace second.img after replacing first.img: an input/output error\n",
	 true,
	 false,
	 {RECORD, SECOND_RECORD, COPY_OF_SECOND}},
	{"SecondCopyCantBeFlushed",
	 "fsync:error=EIO:when=2",
	 nullptr,
	 1,
	 "can't replace second.img: an input/output error\n",
	 false,
	 false,
	 {}},
	{"CopiesNamesCantBeFlushed",
	 "fsync:error=EIO:when=3",
	 nullptr,
	 1,
	 "can't replace first.img: an input/output error\n",
	 false,
	 false,
	 {}},
	{"RecordCantBeFlushed",
	 "fsync:error=EIO:when=4",
	 nullptr,
	 1,
	 "can't replace first.img: an input/output error\n",
	 false,
	 false,
	 {}},
	{"RecordsNameRunsOutOfRoom",
	 "fsync:error=ENOSPC:when=6",
	 nullptr,
	 1,
	 "can't replace first.img: no space left\n",
	 false,
	 false,
	 {}},
	{"RecordCantBeWritten",
	 "write:error=ENOSPC",
	 "first.img.korvane-insert-pair",
	 1,
	 "can't replace first.img: no space left\n",
	 false,
	 false,
	 {}},
	{"SecondRecordCantBeWritten",
	 "write:error=ENOSPC",
	 "second.img.korvane-insert-pair",
	 1,
	 "can't replace second.img: no space left\n",
	 false,
	 false,
	 {}},
	{"SecondRecordCantBeFlushed",
	 "fsync:error=EIO:when=5",
	 nullptr,
	 1,
	 "can't replace second.img: an input/output error\n",
	 false,
	 false,
	 {}},
	{"CopyOnAFullDisk",
	 "write:error=ENOSPC",
	 "first.img.korvane-insert",
	 1,
	 "can't replace first.img: no space left\n",
	 false,
	 false,
	 {}},
	{"CopyOverQuota",
	 "write:error=EDQUOT",
	 "second.img.korvane-insert",
	 1,
	 "can't replace second.img: the disk quota is used up\n",
	 false,
	 false,
	 {}},
	{"CopyOnAReadOnlyFileSystem",
	 "openat:error=EROFS",
	 "second.img.korvane-insert",
	 1,
	 "can't replace second.img: read-only file system\n",
	 false,
	 false,
	 {}},
	{"CopyWithoutPermission",
	 "openat:error=EACCES",
	 "first.img.korvane-insert",
	 1,
	 "can't replace first.img: permission denied\n",
	 false,
	 false,
	 {}},
	{"DirectoryFlushFails",
	 "fsync:error=EIO:when=7",
	 nullptr,
	 1,
	 "can't flush first.img\n",
	 true,
	 true,
	 {RECORD, SECOND_RECORD}},
	{"DirectoryFlushRunsOutOfRoom",
	 "fsync:error=ENOSPC:when=7",
	 nullptr,
	 1,
	 "can't flush first.img\n",
	 true,
	 true,
	 {RECORD, SECOND_RECORD}},
	{"DirectoryCantBeFlushedAtAll",
	 "fsync:error=EINVAL:when=3",
	 nullptr,
	 0,
	 "",
	 true,
	 true,
	 {}},
	{"CopyCantBeClosed",
	 "close:error=EIO:when=1",
	 "first.img.korvane-insert",
	 1,
	 "can't replace first.img: an input/output error\n",
	 false,
	 false,
	 {}},
	{"RecordCantBeCreated",
	 "openat:error=EACCES",
	 "first.img.korvane-insert-pair",
	 1,
	 "can't replace first.img: permission denied\n",
	 false,
	 false,
	 {}},
	// FUSE and some network shares keep no extended attributes: nothing to
	// carry over.
	{"ExtendedAttributesNotSupported",
	 "flistxattr:error=EOPNOTSUPP",
	 nullptr,
	 0,
	 "",
	 true,
	 true,
	 {}},
	// A file system without locks: the run goes on without them, once.
	{"LocksNotSupported", "flock:error=ENOLCK", nullptr, 0, "", true, true, {}},
	{"DirectoryFlushNotSupported",
	 "fsync:error=EOPNOTSUPP:when=7",
	 nullptr,
	 0,
	 "",
	 true,
	 true,
	 {}},
};

PRINTS_ITS_LABEL(fault_case)

class fault : public testing::TestWithParam<fault_case> {};

// A failure before the renames leaves both images old and nothing beside
// them. One after the first leaves what the next run needs to finish; until
// it does, korvane refuses the pair, and a run with no edits at all, from
// another directory, is enough.
TEST_P(fault, TellsWhatHappenedAndTheNextRunFinishes)
{
	SKIP_WITHOUT_STRACE();
	const fault_case &c = GetParam();
	const scratch_dir dir;
	fixture.lay_out(dir);
	run_options injected;
	injected.prefix = tampering(c.injection);
	if (c.only_on != nullptr)
		// strace matches a name in a call as given, a descriptor by its
		// full path.
		injected.prefix.insert(injected.prefix.end() - 2,
				       {"-P", c.only_on, "-P", dir.path(c.only_on)});

	const run_result result = dir.run_insert(IMAGES, injected);

	EXPECT_EQ(result.status, c.status);
	// Listed only once the images are replaced.
	EXPECT_EQ(result.out, c.status == 0 ? "00.bin\n" : "");
	EXPECT_EQ(result.err, c.err);
	auto expected = std::map<std::string, std::string>{
		{"first.img", c.first_replaced ? fixture.new_first : fixture.first},
		{"second.img", c.second_replaced ? fixture.new_second : fixture.second},
		{"00.bin", fixture.file}};
	auto left = dir.snapshot();
	for (const std::string &name : c.left) {
		EXPECT_EQ(left.count(name), 1U) << name << " is not left";
		left.erase(name);
	}
	EXPECT_EQ(difference(left, expected), "");
	if (c.left.empty()) {
		const run_result again = dir.run_insert(IMAGES);
		EXPECT_EQ(again.status, 0);
		EXPECT_EQ(again.err, "");
		expect_replaced_and_nothing_beside(dir, "after a second run");
		return;
	}
	ASSERT_EQ(mkdir(dir.path("elsewhere").c_str(), 0755), 0);
	run_options elsewhere;
	elsewhere.directory = "elsewhere";
	const run_result cut = dir.run({"../first.img", "../second.img"}, elsewhere);
	const run_result finished = dir.run_insert({"../first.img", "../second.img"}, elsewhere);

	EXPECT_EQ(cut.status, 1);
	EXPECT_EQ(cut.out, "");
	EXPECT_EQ(cut.err, "an insertion into ../first.img did not finish: run korvane-insert on "
			   "the pair\n");
	EXPECT_EQ(finished.status, 0);
	EXPECT_EQ(finished.out, "");
	EXPECT_EQ(finished.err, "");
	ASSERT_EQ(rmdir(dir.path("elsewhere").c_str()), 0);
	expect_replaced_and_nothing_beside(dir, "after a run from elsewhere");
}

INSTANTIATE_TEST_SUITE_P(table, fault, testing::ValuesIn(fault_cases), case_label());

// Every extended attribute of a file, the ACL among them, by name.
std::map<std::string, std::string> attributes_of(const std::string &path)
{
	std::map<std::string, std::string> attributes;
	char names[4096];
	const ssize_t listed = listxattr(path.c_str(), names, sizeof names);
	for (ssize_t at = 0; at < listed; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
		char value[4096];
		const ssize_t length = getxattr(path.c_str(), names + at, value, sizeof value);
		attributes[names + at] =
			std::string(value, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
	}
	return attributes;
}

// An ACL as the kernel stores it: the owner, one named user, the owning
// group, the mask and others, with these permissions each.
std::string acl_of(std::uint32_t user, const std::uint16_t (&permissions)[5])
{
	const std::uint16_t tags[] = {0x01, 0x02, 0x04, 0x10, 0x20};
	const std::uint32_t ids[] = {0xFFFFFFFF, user, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
	std::string acl;
	auto put = [&acl](const void *bytes, std::size_t size) {
		acl.append(static_cast<const char *>(bytes), size);
	};
	const std::uint32_t version = 2;
	put(&version, sizeof version);
	for (std::size_t i = 0; i < 5; i++) {
		put(&tags[i], sizeof tags[i]);
		put(&permissions[i], sizeof permissions[i]);
		put(&ids[i], sizeof ids[i]);
	}
	return acl;
}

// An access ACL: the owner rw, user 1 (daemon) r, the owning group r, mask
// r, others nothing.
std::string acl_with_one_user()
{
	return acl_of(1, {6, 4, 4, 4, 0});
}

// Run as root, the image belongs to another user (nobody), whom it must
// still belong to; run as a user, it is theirs and stays so.
TEST(ownership, ImageKeepsOwnerGroupModeAttributesAndAcl)
{
	SKIP_ON_WINDOWS("owners, groups and ACLs");
	const uid_t owner = geteuid() == 0 ? 65534 : geteuid();
	const gid_t group = geteuid() == 0 ? 65534 : getegid();
	const scratch_dir dir;
	fixture.lay_out(dir);
	const std::string first = dir.path("first.img");
	ASSERT_EQ(chown(first.c_str(), owner, group), 0);
	ASSERT_EQ(chmod(first.c_str(), 0640), 0);
	if (setxattr(first.c_str(), "user.origin", "dump of disk 1", 14, 0) != 0)
		GTEST_SKIP() << "no user attributes on this file system: " << std::strerror(errno);
	const std::string acl = acl_with_one_user();
	if (setxattr(first.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
		GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
	ASSERT_EQ(chmod(dir.path("second.img").c_str(), 0600), 0);
	struct stat before {};
	ASSERT_EQ(stat(first.c_str(), &before), 0);
	const auto attributes = attributes_of(first);
	// A file system may list more, such as its own name for the ACL.
	ASSERT_EQ(attributes.count("user.origin"), 1U);
	ASSERT_EQ(attributes.count("system.posix_acl_access"), 1U);

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.err, "");
	expect_replaced_and_nothing_beside(dir, "replaced");
	struct stat after {};
	ASSERT_EQ(stat(first.c_str(), &after), 0);
	EXPECT_NE(after.st_ino, before.st_ino);
	EXPECT_EQ(after.st_uid, owner);
	EXPECT_EQ(after.st_gid, group);
	EXPECT_EQ(after.st_mode & 07777, 0640U);
	EXPECT_EQ(attributes_of(first), attributes);
	ASSERT_EQ(stat(dir.path("second.img").c_str(), &after), 0);
	EXPECT_EQ(after.st_mode & 07777, 0600U);
}

// The tail past the first image's slot, copied with the clone refused: by
// the kernel, else through a buffer when the kernel refuses too. A read or
// a truncation that fails refuses the run with neither image changed; the
// buffer's copy is exact.
TEST(tail, CopiedExactlyOrTheRunIsRefused)
{
	SKIP_WITHOUT_STRACE();
	const struct {
		std::vector<std::string> injections;
		std::string err; // empty: the run succeeds
	} cases[] = {
		{{"ioctl:error=EOPNOTSUPP", "copy_file_range:error=EXDEV"}, ""},
		{{"ioctl:error=EOPNOTSUPP", "copy_file_range:error=EXDEV", "pread64:error=EIO"},
		 "can't replace first.img: an input/output error\n"},
		// Holes that can't be asked for, or their end: the rest is data.
		{{"ioctl:error=EOPNOTSUPP", "copy_file_range:error=EXDEV",
		  "lseek:error=EINVAL:when=1"},
		 ""},
		{{"ioctl:error=EOPNOTSUPP", "copy_file_range:error=EXDEV",
		  "lseek:error=EINVAL:when=2"},
		 ""},
		{{"ioctl:error=EOPNOTSUPP", "ftruncate:error=EIO"},
		 "can't replace first.img: an input/output error\n"},
	};
	for (const auto &c : cases) {
		const scratch_dir dir;
		fixture.lay_out(dir);
		run_options injected;
		// Only the calls on the image and its copy: the loader reads too. strace
		// matches a name as given, a descriptor by its full path.
		injected.prefix = tampering(c.injections);
		for (const std::string &name : {std::string("first.img"), COPY_OF_FIRST})
			injected.prefix.insert(injected.prefix.begin() + 1,
					       {"-P", name, "-P", dir.path(name)});

		run_result result = dir.run_insert(IMAGES, injected);
		// strace says how it resolved each path.
		while (result.err.compare(0, 8, "strace: ") == 0)
			result.err.erase(0, result.err.find('\n') + 1);

		const std::string what = c.injections.back();
		EXPECT_EQ(result.err, c.err) << what;
		if (c.err.empty()) {
			EXPECT_EQ(result.status, 0) << what;
			expect_replaced_and_nothing_beside(dir, what);
			continue;
		}
		EXPECT_EQ(result.status, 1) << what;
		EXPECT_EQ(difference(dir.snapshot(), {{"first.img", fixture.first},
						      {"second.img", fixture.second},
						      {"00.bin", fixture.file}}),
			  "")
			<< what;
	}
}

// An attribute with an empty value is carried as it is, and one that the
// system refuses to set on the copy (a security label and the like) is left
// to the system: neither refuses the run.
TEST(ownership, EmptyAttributeIsCarriedAndARefusedOneIsLeft)
{
	SKIP_WITHOUT_STRACE();
	for (const bool refused : {false, true}) {
		const scratch_dir dir;
		fixture.lay_out(dir);
		const std::string first = dir.path("first.img");
		if (setxattr(first.c_str(), "user.empty", "", 0, 0) != 0)
			GTEST_SKIP() << "no user attributes on this file system: "
				     << std::strerror(errno);
		run_options options;
		if (refused)
			options.prefix = tampering("fsetxattr:error=EPERM");

		const run_result result = dir.run_insert(IMAGES, options);

		EXPECT_EQ(result.status, 0) << refused << ": " << result.err;
		EXPECT_EQ(result.err, "");
		expect_replaced_and_nothing_beside(dir, refused ? "refused" : "carried");
		EXPECT_EQ(attributes_of(first).count("user.empty"), refused ? 0U : 1U);
	}
}

// Without its ACL the copy could open the image to its group: an ACL that
// can't be set refuses the run, with neither image changed.
TEST(ownership, AclThatCantBeSetOnTheCopyRefusesTheRun)
{
	SKIP_WITHOUT_STRACE();
	const scratch_dir dir;
	fixture.lay_out(dir);
	const std::string first = dir.path("first.img");
	const std::string acl = acl_with_one_user();
	if (setxattr(first.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
		GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
	const std::string before = identity(first);
	run_options injected;
	injected.prefix = tampering("fsetxattr:error=EPERM");

	const run_result result = dir.run_insert(IMAGES, injected);

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.err, "can't replace first.img: its ACL can't be carried over\n");
	EXPECT_EQ(identity(first), before);
	EXPECT_EQ(pair_state(dir), "old");
	EXPECT_EQ(dir.snapshot().size(), 3U) << "something was left beside the pair";
}

struct read_only_case {
	const char *label;
	const char *read_only;
	bool edit_second; // else only the first image changes
	std::string err;
};

const read_only_case read_only_cases[] = {
	{"FirstImage", "first.img", true, "can't replace first.img: the file is read-only\n"},
	{"SecondImage", "second.img", true, "can't replace second.img: the file is read-only\n"},
	{"UnchangedImageMayBeReadOnly", "second.img", false, ""},
};

PRINTS_ITS_LABEL(read_only_case)

class read_only : public testing::TestWithParam<read_only_case> {};

// Keeping the pristine dump read-only is how people protect it, root too.
TEST_P(read_only, ImageIsRefusedUntouched)
{
	const read_only_case &c = GetParam();
	const scratch_dir dir;
	fixture.lay_out(dir);
	std::string file = fixture.file;
	if (!c.edit_second)
		file.replace(file.size() - 4, 4, fixture.second.substr(0xFC, 4));
	dir.write("00.bin", file);
	ASSERT_EQ(chmod(dir.path(c.read_only).c_str(), 0444), 0);
	const std::string first_before = identity(dir.path("first.img"));
	const std::string second_before = identity(dir.path("second.img"));

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
	EXPECT_EQ(result.err, c.err);
	if (c.err.empty()) {
		EXPECT_EQ(difference(dir.snapshot(), {{"first.img", fixture.new_first},
						      {"second.img", fixture.second},
						      {"00.bin", file}}),
			  "");
		EXPECT_EQ(identity(dir.path("second.img")), second_before);
		return;
	}
	EXPECT_EQ(identity(dir.path("first.img")), first_before);
	EXPECT_EQ(identity(dir.path("second.img")), second_before);
	EXPECT_EQ(difference(dir.snapshot(), {{"first.img", fixture.first},
					      {"second.img", fixture.second},
					      {"00.bin", file}}),
		  "");
}

INSTANTIATE_TEST_SUITE_P(table, read_only, testing::ValuesIn(read_only_cases), case_label());

// A crashed run's copy, or anything else of that name (here a link that
// would lead the new bytes elsewhere), is removed, not written through.
TEST(leftovers, CopyNameTakenBeforeTheRunIsCleared)
{
	const scratch_dir dir;
	fixture.lay_out(dir);
	dir.write("elsewhere", "not to be touched");
	dir.write("second.img.korvane-insert", "half a copy from a crash");
	if (!WINDOWS_TARGET) {
		ASSERT_EQ(symlink("elsewhere", dir.path(COPY_OF_FIRST).c_str()), 0);
	}

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.err, "");
	auto expected = fixture.replaced();
	expected["elsewhere"] = "not to be touched";
	EXPECT_EQ(difference(dir.snapshot(), expected), "");
}

// A directory, even an empty one, is nobody's leftover copy.
TEST(leftovers, DirectoryWithTheCopysNameIsRefusedAndKept)
{
	const scratch_dir dir;
	fixture.lay_out(dir);
	ASSERT_EQ(mkdir(dir.path(COPY_OF_FIRST).c_str(), 0755), 0);

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.err,
		  WINDOWS_TARGET ? "can't replace first.img: permission denied\n"
				 : "can't replace first.img: a directory has the copy's name\n");
	auto expected = std::map<std::string, std::string>{{"first.img", fixture.first},
							   {"second.img", fixture.second},
							   {"00.bin", fixture.file},
							   {COPY_OF_FIRST, "<dir>"}};
	EXPECT_EQ(difference(dir.snapshot(), expected), "");
}

TEST(leftovers, UneditedRunCreatesAndRemovesNothing)
{
	const scratch_dir dir;
	fixture.lay_out(dir);
	dir.write(
		"00.bin",
		image_space_of(fixture.first, fixture.second).substr(0x3000, fixture.file.size()));
	const auto before = dir.snapshot();
	const std::string directory = identity(dir.work());
	const std::string first = identity(dir.path("first.img"));
	const std::string second = identity(dir.path("second.img"));

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.out, "00.bin\n");
	EXPECT_EQ(difference(dir.snapshot(), before), "");
	EXPECT_EQ(identity(dir.work()), directory);
	EXPECT_EQ(identity(dir.path("first.img")), first);
	EXPECT_EQ(identity(dir.path("second.img")), second);
}

// `korvane-insert a b | head -1`: the reader is gone before the listing
// leaves. korvane, a filter like any other, ends by the signal.
TEST(lost_listing, ClosedPipeStillLetsTheImagesBeReplaced)
{
	SKIP_ON_WINDOWS("SIGPIPE");
	const scratch_dir dir;
	fixture.lay_out(dir);
	run_options piped;
	piped.out = stream_setup::broken_pipe;

	const run_result result = dir.run_insert(IMAGES, piped);
	const run_result cut = dir.run(IMAGES, piped);

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.err, "can't write standard output\n");
	expect_replaced_and_nothing_beside(dir, "after the lost listing");
	EXPECT_EQ(cut.status, 128 + SIGPIPE);
}

// A default ACL as setfacl -d -m u:ID:r leaves it on a directory of mode 0755.
std::string default_acl_naming(std::uint32_t user)
{
	return acl_of(user, {7, 4, 5, 5, 5});
}

bool has_access_acl(const std::string &path)
{
	char value[4096];
	return getxattr(path.c_str(), "system.posix_acl_access", value, sizeof value) >= 0;
}

// A new file in a directory with a default ACL inherits that ACL; the
// image's replacement must not, or users it names could read what they
// could not read before. An image with an ACL of its own keeps exactly it.
TEST(ownership, DefaultAclOfTheDirectoryNeverReachesTheImage)
{
	SKIP_ON_WINDOWS("ACLs");
	const scratch_dir dir;
	fixture.lay_out(dir);
	const std::string first = dir.path("first.img");
	const std::string second = dir.path("second.img");
	ASSERT_EQ(chmod(first.c_str(), 0640), 0);
	const std::string own_acl = acl_with_one_user();
	if (setxattr(second.c_str(), "system.posix_acl_access", own_acl.data(), own_acl.size(),
		     0) != 0)
		GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
	const std::string inherited = default_acl_naming(65534);
	ASSERT_EQ(setxattr(dir.work().c_str(), "system.posix_acl_default", inherited.data(),
			   inherited.size(), 0),
		  0);
	ASSERT_FALSE(has_access_acl(first));
	char second_acl_before[4096];
	const ssize_t second_acl_length = getxattr(second.c_str(), "system.posix_acl_access",
						   second_acl_before, sizeof second_acl_before);
	struct stat second_before {};
	ASSERT_EQ(stat(second.c_str(), &second_before), 0);

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, 0);
	EXPECT_EQ(result.err, "");
	expect_replaced_and_nothing_beside(dir, "replaced");
	EXPECT_FALSE(has_access_acl(first)) << "the replaced image took the directory's ACL";
	struct stat status {};
	ASSERT_EQ(stat(first.c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, 0640U);
	char second_acl[4096];
	ASSERT_EQ(
		getxattr(second.c_str(), "system.posix_acl_access", second_acl, sizeof second_acl),
		second_acl_length);
	EXPECT_EQ(std::memcmp(second_acl, second_acl_before,
			      static_cast<std::size_t>(second_acl_length)),
		  0);
	ASSERT_EQ(stat(second.c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, second_before.st_mode & 07777);
}

// A whole-disk dump as the second image: its slot, then a tail of 64 MiB
// that is mostly holes, with data at its start, in its middle and at its
// end. The first image's table puts 00.bin inside the second's slot.
struct long_pair {
	std::string first = first_image({SLOT + 0x1000, SLOT + 0x1010, 0}, 0x4000);
	std::string slot = pattern(SLOT, 5);
	static constexpr off_t LENGTH = static_cast<off_t>(SLOT) + (off_t{64} << 20);
	static constexpr std::size_t CHUNK = 0x10000;
	std::vector<off_t> chunks{static_cast<off_t>(SLOT),
				  static_cast<off_t>(SLOT) + (off_t{24} << 20),
				  LENGTH - static_cast<off_t>(CHUNK)};

	// Ending in a hole, the last data lies 4 MiB before the end.
	void lay_out(const scratch_dir &dir, bool ends_in_hole = false) const
	{
		dir.write("first.img", first);
		dir.write("second.img", slot);
		const int fd = open(dir.path("second.img").c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		for (std::size_t i = 0; i < chunks.size(); i++) {
			const std::string data = pattern(CHUNK, 10 + static_cast<unsigned>(i));
			const off_t at = ends_in_hole && i + 1 == chunks.size()
						 ? LENGTH - (off_t{4} << 20)
						 : chunks[i];
			ASSERT_EQ(pwrite(fd, data.data(), data.size(), at),
				  static_cast<ssize_t>(data.size()));
		}
		ASSERT_EQ(ftruncate(fd, LENGTH), 0);
		ASSERT_EQ(close(fd), 0);
		dir.write("00.bin", "sixteen edited b");
	}

	// The second image as it must be after the run, byte for byte.
	std::string edited(const std::string &before) const
	{
		std::string after = before;
		after.replace(0x1000, 16, "sixteen edited b");
		return after;
	}
};

long long allocated(const std::string &path)
{
	struct stat status {};
	return stat(path.c_str(), &status) == 0 ? static_cast<long long>(status.st_blocks) * 512
						: -1;
}

struct tail_case {
	const char *label;
	std::vector<std::string> injections; // strace -e inject=...
	std::string err;                     // empty: replaced
	bool ends_in_hole = false;
};

const tail_case tail_cases[] = {
	{"AsTheFileSystemCan", {}, ""},
	{"CloneRefused", {"ioctl:error=EOPNOTSUPP"}, ""},
	{"KernelCopyRefusedAcrossFileSystems",
	 {"ioctl:error=EOPNOTSUPP", "copy_file_range:error=EXDEV"},
	 ""},
	{"KernelCopyRefusedByTheFileSystem",
	 {"ioctl:error=EOPNOTSUPP", "copy_file_range:error=EINVAL"},
	 ""},
	{"KernelCopyUnknownToTheKernel",
	 {"ioctl:error=EOPNOTSUPP", "copy_file_range:error=ENOSYS"},
	 ""},
	{"KernelCopyRunsOutOfRoom",
	 {"ioctl:error=EOPNOTSUPP", "copy_file_range:error=ENOSPC"},
	 "can't replace second.img: no space left\n"},
	// The copy must still end where the image does.
	{"ImageEndingInAHole", {}, "", true},
	{"ImageEndingInAHoleThroughTheBuffer",
	 {"ioctl:error=EOPNOTSUPP", "copy_file_range:error=EXDEV"},
	 "",
	 true},
	{"BufferRunsOutOfRoom",
	 {"ioctl:error=EOPNOTSUPP", "copy_file_range:error=EXDEV", "pwrite64:error=ENOSPC"},
	 "can't replace second.img: no space left\n"},
};

PRINTS_ITS_LABEL(tail_case)

class long_tail : public testing::TestWithParam<tail_case> {};

// Whichever way the tail gets into the copy (a clone, the kernel's copy, a
// buffer), the image comes back with exactly its bytes and its holes: its
// allocated size grows by the rewritten slot at most. A copy that fails on
// the way is refused like any other, and nothing is left beside the pair.
TEST_P(long_tail, SparseImageKeepsItsBytesAndItsHoles)
{
	SKIP_ON_WINDOWS("wine shows the programs no sparse file");
	const tail_case &c = GetParam();
	if (!c.injections.empty() && !have_strace())
		GTEST_SKIP() << why_no_strace();
	const scratch_dir dir;
	const long_pair pair;
	pair.lay_out(dir, c.ends_in_hole);
	const std::string before = read_file(dir.path("second.img"));
	const long long allocated_before = allocated(dir.path("second.img"));
	ASSERT_EQ(before.size(), static_cast<std::size_t>(long_pair::LENGTH));
	ASSERT_LT(allocated_before, long_pair::LENGTH / 4) << "this file system keeps no holes";
	run_options injected;
	if (!c.injections.empty())
		injected.prefix = tampering(c.injections);

	const run_result result = dir.run_insert(IMAGES, injected);

	EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
	EXPECT_EQ(result.err, c.err);
	const std::string after = read_file(dir.path("second.img"));
	EXPECT_TRUE(after == (c.err.empty() ? pair.edited(before) : before));
	EXPECT_LE(allocated(dir.path("second.img")),
		  allocated_before + static_cast<long long>(SLOT) + (1 << 20));
	EXPECT_EQ(dir.snapshot().size(), 3U) << "something was left beside the pair";
}

INSTANTIATE_TEST_SUITE_P(table, long_tail, testing::ValuesIn(tail_cases), case_label());

// tmpfs clones nothing: the kernel's copy of the data ranges takes over.
TEST(long_tail_on_tmpfs, SparseImageKeepsItsBytesAndItsHoles)
{
	SKIP_ON_WINDOWS("wine shows the programs no sparse file");
	struct statfs shared {};
	if (statfs("/dev/shm", &shared) != 0 || shared.f_type != TMPFS_MAGIC)
		GTEST_SKIP() << "/dev/shm is not a tmpfs here";
	const scratch_dir dir("/dev/shm");
	const long_pair pair;
	pair.lay_out(dir);
	const std::string before = read_file(dir.path("second.img"));
	const long long allocated_before = allocated(dir.path("second.img"));

	const run_result result = dir.run_insert(IMAGES);

	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_TRUE(read_file(dir.path("second.img")) == pair.edited(before));
	EXPECT_LE(allocated(dir.path("second.img")),
		  allocated_before + static_cast<long long>(SLOT) + (1 << 20));
}

} // namespace
