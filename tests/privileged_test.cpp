// What only root can set up: flags that refuse a rename even to root, and
// files of another user in a sticky directory. korvane-insert must see each
// before its first rename and refuse the whole run, saying why. The group
// skips, with the reason, when not run as root.
#include "korvane_process.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include <gtest/gtest.h>

namespace {

const crossing_edit fixture;

// Flags that refuse a rename even to root. Only root may set them, and a
// file system may have none; both skip with the reason.
struct flag_case {
	const char *label;
	const char *flagged; // in the working directory
	unsigned flag;
	std::string err;
};

const flag_case flag_cases[] = {
	{"ImmutableImage", "disks/second.img", FS_IMMUTABLE_FL,
	 "can't replace disks/second.img: the file is immutable\n"},
	{"AppendOnlyImage", "disks/second.img", FS_APPEND_FL,
	 "can't replace disks/second.img: the file is append-only\n"},
	{"ImmutableDirectory", "disks", FS_IMMUTABLE_FL,
	 "can't replace disks/second.img: the directory is immutable\n"},
	{"AppendOnlyDirectory", "disks", FS_APPEND_FL,
	 "can't replace disks/second.img: the directory is append-only\n"},
};

PRINTS_ITS_LABEL(flag_case)

bool set_flags(const std::string &path, unsigned flags)
{
	const int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return false;
	int value = 0;
	bool set = ioctl(fd, FS_IOC_GETFLAGS, &value) == 0;
	value = static_cast<int>(
		(static_cast<unsigned>(value) & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags);
	set = set && ioctl(fd, FS_IOC_SETFLAGS, &value) == 0;
	close(fd);
	return set;
}

class flagged : public testing::TestWithParam<flag_case> {};

// Write permission alone would let the run replace the first image and then
// fail on the second, for ever: the flags are looked at before any rename.
TEST_P(flagged, ImageIsRefusedBeforeAnyRename)
{
	SKIP_ON_WINDOWS("file flags");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: only root sets the immutable and append-only flags";
	const flag_case &c = GetParam();
	const scratch_dir dir;
	fixture.lay_out(dir);
	ASSERT_EQ(mkdir(dir.path("disks").c_str(), 0755), 0);
	ASSERT_EQ(rename(dir.path("second.img").c_str(), dir.path("disks/second.img").c_str()), 0);
	if (!set_flags(dir.path(c.flagged), c.flag))
		GTEST_SKIP() << "no such flags on this file system: " << std::strerror(errno);
	const std::string first_before = identity(dir.path("first.img"));

	const run_result result = dir.run_insert({"first.img", "disks/second.img"});

	ASSERT_TRUE(set_flags(dir.path(c.flagged), 0));
	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, c.err);
	EXPECT_EQ(identity(dir.path("first.img")), first_before);
	EXPECT_TRUE(read_file(dir.path("disks/second.img")) == fixture.second);
	EXPECT_EQ(difference(dir.snapshot(), {{"first.img", fixture.first},
					      {"disks", "<dir>"},
					      {"00.bin", fixture.file}}),
		  "");
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("disks")),
				std::filesystem::directory_iterator()),
		  1);
}

INSTANTIATE_TEST_SUITE_P(table, flagged, testing::ValuesIn(flag_cases), case_label());

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

// /tmp's rule: in a sticky directory a user may replace only a file that is
// theirs, or the directory's. Root makes the other user's files; the run is
// nobody's.
struct sticky_case {
	const char *label;
	uid_t image_owner;
	uid_t leftover_owner; // of a copy that a dead run left; 0 for none
	std::string err;
};

const sticky_case sticky_cases[] = {
	{"AnotherUsersImage", 0, NOBODY,
	 "can't replace shared/second.img: the directory is sticky and the file is another "
	 "user's\n"},
	{"AnotherUsersCopyInTheWay", NOBODY, 0,
	 "can't replace shared/second.img: a copy left by another user is in the way\n"},
};

PRINTS_ITS_LABEL(sticky_case)

class sticky : public testing::TestWithParam<sticky_case> {};

TEST_P(sticky, DirectoryRefusesBeforeAnyRename)
{
	SKIP_ON_WINDOWS("sticky directories and other users");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the files of another user are made by root";
	const sticky_case &c = GetParam();
	const scratch_dir dir;
	fixture.lay_out(dir);
	const std::string shared = dir.path("shared");
	ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
	ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
	for (const std::string &reachable : {dir.path(".."), dir.work()})
		ASSERT_EQ(chmod(reachable.c_str(), 0755), 0);
	ASSERT_EQ(chown(dir.work().c_str(), NOBODY, NOGROUP), 0);
	ASSERT_EQ(rename(dir.path("first.img").c_str(), dir.path("shared/first.img").c_str()), 0);
	ASSERT_EQ(rename(dir.path("second.img").c_str(), dir.path("shared/second.img").c_str()), 0);
	ASSERT_EQ(chown(dir.path("shared/first.img").c_str(), NOBODY, NOGROUP), 0);
	ASSERT_EQ(chown(dir.path("shared/second.img").c_str(), c.image_owner, c.image_owner), 0);
	ASSERT_EQ(chmod(dir.path("shared/second.img").c_str(), 0666), 0);
	if (c.leftover_owner == 0) {
		dir.write("shared/second.img.korvane-insert", "a dead run's copy");
		ASSERT_EQ(chown(dir.path("shared/second.img.korvane-insert").c_str(), 0, 0), 0);
	}
	if (!dir.reachable_by(NOBODY, NOGROUP))
		GTEST_SKIP() << "nobody can't reach the scratch directory under " << dir.path("..")
			     << ": set TMPDIR to a directory open to all";
	const std::string first_before = identity(dir.path("shared/first.img"));
	run_options as_nobody;
	as_nobody.user = NOBODY;
	as_nobody.group = NOGROUP;

	const run_result result =
		dir.run_insert({"shared/first.img", "shared/second.img"}, as_nobody);

	EXPECT_EQ(result.status, 1);
	EXPECT_EQ(result.out, "");
	EXPECT_EQ(result.err, c.err);
	EXPECT_EQ(identity(dir.path("shared/first.img")), first_before);
	EXPECT_TRUE(read_file(dir.path("shared/first.img")) == fixture.first);
	EXPECT_TRUE(read_file(dir.path("shared/second.img")) == fixture.second);
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shared),
				std::filesystem::directory_iterator()),
		  c.leftover_owner == 0 ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(table, sticky, testing::ValuesIn(sticky_cases), case_label());

dev_t device_of(const std::string &path)
{
	struct stat status {};
	return stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

// A small disk of its own, loop-mounted in the scratch directory, for the
// tests that fill a disk for real or need a file system as it is mounted.
class small_disk {
public:
	// An ext4 of 32 MiB, or a btrfs of 128 MiB: its smallest with room.
	explicit small_disk(const scratch_dir &dir, const std::string &options = "defaults",
			    bool btrfs = false)
	    : mount_point_(dir.path("disk")), file_(dir.path("../disk.img")),
	      spacer_(dir.path("../spacer"))
	{
		const std::string &file = file_;
		const std::string made =
			(btrfs ? "truncate -s 128M '" + file + "' && mkfs.btrfs -q -f '"
			       : "truncate -s 32M '" + file + "' && mkfs.ext4 -q -F -m 0 '") +
			file + "' >/dev/null 2>&1 && mkdir '" + mount_point_ +
			"' && mount -o loop," + options + " '" + file + "' '" + mount_point_ +
			"' 2>/dev/null";
		mounted_ = std::system(made.c_str()) == 0;
	}
	~small_disk()
	{
		// A disk that can't be unmounted here stays for the scratch directory's
		// removal to report.
		if (mounted_ && std::system(("umount '" + mount_point_ + "'").c_str()) != 0)
			mounted_ = false;
		// What a mount again took: the tmpfs mounts between, and the loop devices of
		// the disk's file, which a mount of a device leaves attached.
		const int released =
			std::system(("umount -q '" + spacer_ + "'/* 2>/dev/null; losetup -j '" +
				     file_ + "' -n -O NAME | xargs -r losetup -d 2>/dev/null")
					    .c_str());
		(void)released;
	}
	small_disk(const small_disk &) = delete;
	small_disk &operator=(const small_disk &) = delete;
	bool mounted() const { return mounted_; }
	// Mounted again with these options, as errors=remount-ro does to a
	// disk in trouble.
	bool remount(const char *options) const
	{
		return std::system(("mount -o remount," + std::string(options) + " '" +
				    mount_point_ + "'")
					   .c_str()) == 0;
	}
	long long free_bytes() const
	{
		struct statvfs status {};
		return statvfs(mount_point_.c_str(), &status) == 0
			       ? static_cast<long long>(status.f_bavail) *
					 static_cast<long long>(status.f_frsize)
			       : -1;
	}

	// Unmounted and mounted again under another device number, as a disk
	// plugged in again after a reboot: on a loop device other than the one
	// it had (ext4), and with another anonymous device for btrfs. btrfs
	// takes the lowest free anonymous number, which a tmpfs mounted between
	// holds; other tests mount and unmount at once and may free a lower one,
	// so each try holds one more tmpfs until the number is another.
	// A test that made a mount namespace of its own meanwhile holds a copy
	// of this mount, and the file system lives on there, unwritten, after
	// the umount here: the disk is unplugged only once no loop device holds
	// its file, and a mount before that would read a crashed disk.
	bool mount_again_under_another_number()
	{
		constexpr int TRIES = 16;
		const dev_t before = device_of(mount_point_);
		const std::string mount_point = "'" + mount_point_ + "'";
		const std::string file = "'" + file_ + "'";
		const std::string attached = "\"$(losetup -j " + file + " -n -O NAME)\"";
		for (int held = 0; held < TRIES; held++) {
			const std::string spacer = "'" + spacer_ + "/" + std::to_string(held) + "'";
			const std::string steps[] = {
				"old=$(findmnt -n -o SOURCE " + mount_point + ")",
				"umount " + mount_point,
				// The first loop device is mount's, cleared once free; the
				// later ones are this helper's.
				own_device_ ? "losetup -d \"$old\"" : "true",
				// A minute: far longer than a run that holds a copy lasts.
				"tenths=0",
				"while [ -n " + attached +
					" ] && [ $tenths -lt 600 ]; "
					"do tenths=$((tenths + 1)); sleep 0.1; done",
				"{ [ -z " + attached +
					" ] || "
					"{ echo 'the disk is still held after its umount' >&2; "
					"false; }; }",
				"mkdir -p " + spacer,
				"mount -t tmpfs none " + spacer,
				"dev=$(losetup --show -f " + file + ")",
				"if [ \"$dev\" = \"$old\" ]; then other=$(losetup --show -f " +
					file + ") && losetup -d \"$dev\" && dev=$other; fi",
				"mount \"$dev\" " + mount_point,
			};
			std::string again;
			for (const std::string &step : steps)
				again += (again.empty() ? "" : " && ") + step;
			mounted_ = std::system(again.c_str()) == 0;
			own_device_ = true;
			if (!mounted_)
				return false;
			if (device_of(mount_point_) != before)
				return true;
			std::cout << "mounted again under the same number " << before << ", try "
				  << held + 1 << "\n";
		}
		return false;
	}

private:
	std::string mount_point_;
	std::string file_;
	std::string spacer_;
	bool own_device_ = false;
	bool mounted_ = false;
};

#define SKIP_WITHOUT_SMALL_DISK(disk)                                                              \
	if (geteuid() != 0)                                                                        \
		GTEST_SKIP() << "needs root: the disk is loop-mounted";                            \
	if (!(disk).mounted())                                                                     \
	GTEST_SKIP() << "no loop-mounted ext4 here (mkfs.ext4 or a loop device is missing)"

struct full_disk_case {
	const char *label;
	bool both_change; // else only the second image changes
	bool sparse_tail; // else the second image's tail is data
	std::string err;  // empty: the run fits
};

const full_disk_case full_disk_cases[] = {
	{"DenseCopyDoesNotFit", false, false, "can't replace disk/second.img: no space left\n"},
	{"FirstCopyFitsTheSecondDoesNot", true, false,
	 "can't replace disk/second.img: no space left\n"},
	// A copy that kept no holes would not fit either.
	{"SparseCopyFits", true, true, ""},
};

PRINTS_ITS_LABEL(full_disk_case)

class full_disk : public testing::TestWithParam<full_disk_case> {};

// A disk too small for a copy: the run is refused before any rename, no
// copy is left, and the disk has its room back.
TEST_P(full_disk, RefusesBeforeAnyRenameAndGivesTheRoomBack)
{
	SKIP_ON_WINDOWS("loop-mounted file systems");
	const full_disk_case &c = GetParam();
	const scratch_dir dir;
	const small_disk disk(dir);
	SKIP_WITHOUT_SMALL_DISK(disk);
	// 00.bin crosses from the first image, one slot long, into the second.
	const std::string first = first_image({SLOT - 0x10, SLOT + 0x10, 0}, SLOT);
	const long long room = disk.free_bytes();
	// More than half the disk: its copy can't fit beside it. Sparse, it
	// is 4 GiB long.
	const auto second_length = c.sparse_tail
					   ? (off_t{4} << 30)
					   : static_cast<off_t>(room * 55 / 100) & ~off_t{4095};
	dir.write("disk/first.img", first);
	dir.write("disk/second.img", pattern(SLOT, 2));
	const int fd = open(dir.path("disk/second.img").c_str(), O_WRONLY);
	ASSERT_GE(fd, 0);
	const std::string data = pattern(1 << 20, 3);
	for (off_t at = static_cast<off_t>(SLOT); !c.sparse_tail && at < second_length;
	     at += static_cast<off_t>(data.size()))
		ASSERT_GT(pwrite(fd, data.data(),
				 static_cast<std::size_t>(std::min<off_t>(
					 static_cast<off_t>(data.size()), second_length - at)),
				 at),
			  0);
	ASSERT_EQ(ftruncate(fd, second_length), 0);
	ASSERT_EQ(close(fd), 0);
	std::string file = image_space_of(first, pattern(SLOT, 2)).substr(SLOT - 0x10, 0x20);
	file.replace(0x1C, 4, "EDIT");
	if (c.both_change)
		file.replace(0, 4, "EDIT");
	dir.write("00.bin", file);
	const long long room_before = disk.free_bytes();
	const std::string first_before = identity(dir.path("disk/first.img"));
	const std::string second_before = identity(dir.path("disk/second.img"));

	const run_result result = dir.run_insert({"disk/first.img", "disk/second.img"});

	EXPECT_EQ(result.status, c.err.empty() ? 0 : 1);
	EXPECT_EQ(result.err, c.err);
	const auto left = std::distance(std::filesystem::directory_iterator(dir.path("disk")),
					std::filesystem::directory_iterator());
	// lost+found and the two images.
	EXPECT_EQ(left, 3) << "a copy or a record was left on the disk";
	if (!c.err.empty()) {
		EXPECT_EQ(identity(dir.path("disk/first.img")), first_before);
		EXPECT_EQ(identity(dir.path("disk/second.img")), second_before);
		EXPECT_GE(disk.free_bytes(), room_before - (1 << 20))
			<< "the room did not come back";
	} else {
		EXPECT_NE(identity(dir.path("disk/second.img")), second_before);
	}
}

INSTANTIATE_TEST_SUITE_P(table, full_disk, testing::ValuesIn(full_disk_cases), case_label());

constexpr uid_t DAEMON = 1;
constexpr gid_t USERS = 100;

const std::vector<std::string> SHARED{"shared/first.img", "shared/second.img"};

// Everything in the folder, and which files they are: equal before and
// after a run that renamed and removed nothing.
std::string everything_in(const scratch_dir &dir, const std::string &folder)
{
	std::string all;
	for (const auto &entry : std::filesystem::directory_iterator(dir.path(folder))) {
		const std::string name = entry.path().filename().string();
		all += name + " " + identity(dir.path(folder + "/" + name)) + "\n";
	}
	return all;
}

// The crossing pair in a folder of its own, "shared", of that mode.
void lay_out_shared(const scratch_dir &dir, mode_t mode)
{
	fixture.lay_out(dir);
	ASSERT_EQ(mkdir(dir.path("shared").c_str(), 0755), 0);
	ASSERT_EQ(chmod(dir.path("shared").c_str(), mode), 0);
	for (const std::string &reachable : {dir.path(".."), dir.work()})
		ASSERT_EQ(chmod(reachable.c_str(), 0755), 0);
	for (const char *name : {"first.img", "second.img"})
		ASSERT_EQ(rename(dir.path(name).c_str(),
				 dir.path(std::string("shared/") + name).c_str()),
			  0);
}

#define SKIP_UNLESS_ROOT_WITH_STRACE()                                                             \
	SKIP_ON_WINDOWS("other users");                                                            \
	if (geteuid() != 0)                                                                        \
		GTEST_SKIP() << "needs root: the files of other users are made by root";           \
	if (!have_strace())                                                                        \
	GTEST_SKIP() << why_no_strace()

// A pending pair, its first image new, whose second image, folder or copy
// got a flag since: the recovery names the flag and that the first image
// is new, renames nothing more, and once the flag is gone the next run
// finishes.
struct flagged_recovery_case {
	const char *label;
	const char *flagged;
	unsigned flag;
	std::string err;
};

const flagged_recovery_case flagged_recovery_cases[] = {
	{"ImmutableImage", "disks/second.img", FS_IMMUTABLE_FL,
	 "can't replace disks/second.img after replacing disks/first.img: the file is "
	 "immutable\n"},
	{"AppendOnlyDirectory", "disks", FS_APPEND_FL,
	 "can't replace disks/second.img after replacing disks/first.img: the directory is "
	 "append-only\n"},
	{"ImmutableCopy", "disks/second.img.korvane-insert", FS_IMMUTABLE_FL,
	 "can't replace disks/second.img after replacing disks/first.img: its copy is "
	 "immutable\n"},
};

PRINTS_ITS_LABEL(flagged_recovery_case)

class flagged_recovery : public testing::TestWithParam<flagged_recovery_case> {};

TEST_P(flagged_recovery, FlagIsNamedAndTheNextRunFinishes)
{
	SKIP_ON_WINDOWS("file flags");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: only root sets the immutable and append-only flags";
	if (!have_strace())
		GTEST_SKIP() << why_no_strace();
	const flagged_recovery_case &c = GetParam();
	const scratch_dir dir;
	fixture.lay_out(dir);
	ASSERT_EQ(mkdir(dir.path("disks").c_str(), 0755), 0);
	for (const char *name : {"first.img", "second.img"})
		ASSERT_EQ(rename(dir.path(name).c_str(),
				 dir.path(std::string("disks/") + name).c_str()),
			  0);
	const std::vector<std::string> pair{"disks/first.img", "disks/second.img"};
	run_options killed;
	killed.prefix = tampering("rename:signal=KILL:when=2");
	ASSERT_EQ(dir.run_insert(pair, killed).status, 128 + SIGKILL);
	if (!set_flags(dir.path(c.flagged), c.flag))
		GTEST_SKIP() << "no such flags on this file system: " << std::strerror(errno);

	const run_result refused = dir.run_insert(pair);

	ASSERT_TRUE(set_flags(dir.path(c.flagged), 0));
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.err, c.err);
	EXPECT_TRUE(read_file(dir.path("disks/second.img")) == fixture.second);
	const run_result finished = dir.run_insert(pair);
	EXPECT_EQ(finished.status, 0) << finished.err;
	EXPECT_TRUE(read_file(dir.path("disks/second.img")) == fixture.new_second);
}

INSTANTIATE_TEST_SUITE_P(table, flagged_recovery, testing::ValuesIn(flagged_recovery_cases),
			 case_label());

// The owner of a pair, nobody, and the others who may replace it: daemon, a
// member of the images' group (its own, in the user database), and root.
// When one of them dies between the renames, the owner finishes: the records
// are readable by the images' group and of someone who could have replaced
// the pair. A record only its writer can read, as an older run left it, is
// refused, saying who can finish it.
constexpr gid_t DAEMON_GROUP = 1;

struct dead_run_case {
	const char *label;
	uid_t writer;
	gid_t group;         // of the images and of the runs
	mode_t records_made; // the records' bits set afterwards; 0: as left
	std::string err;     // of the owner's run; empty: it finishes
};

const dead_run_case dead_run_cases[] = {
	{"GroupMembersDeadRun", DAEMON, DAEMON_GROUP, 0, ""},
	{"RootsDeadRun", 0, NOGROUP, 0, ""},
	{"RecordOnlyItsWriterCanRead", DAEMON, DAEMON_GROUP, 0600,
	 "can't read shared/first.img.korvane-insert-pair: permission denied; it is daemon's: "
	 "daemon or root can finish it; what its images hold can't be told from the records; to "
	 "end that insertion and keep what its copies hold: mv shared/second.img.korvane-insert "
	 "shared/second.img.korvane-insert.new && rm shared/first.img.korvane-insert-pair "
	 "shared/second.img.korvane-insert-pair, then put the edits back with korvane-insert from "
	 "the folder they were made in\n"},
};

PRINTS_ITS_LABEL(dead_run_case)

class dead_run : public testing::TestWithParam<dead_run_case> {};

TEST_P(dead_run, OwnerFinishesWhatSomeoneWhoMayReplaceThePairLeft)
{
	SKIP_UNLESS_ROOT_WITH_STRACE();
	const dead_run_case &c = GetParam();
	const scratch_dir dir;
	lay_out_shared(dir, 02775);
	ASSERT_EQ(chown(dir.path("shared").c_str(), NOBODY, c.group), 0);
	ASSERT_EQ(chmod(dir.path("shared").c_str(), 02775), 0);
	for (const char *name : {"shared/first.img", "shared/second.img"}) {
		ASSERT_EQ(chown(dir.path(name).c_str(), NOBODY, c.group), 0);
		ASSERT_EQ(chmod(dir.path(name).c_str(), 0664), 0);
	}
	if (!dir.reachable_by(NOBODY, c.group) || !dir.reachable_by(DAEMON, DAEMON_GROUP))
		GTEST_SKIP() << "the scratch directory under " << dir.path("..")
			     << " is out of reach: set TMPDIR to a directory open to all";
	run_options killed;
	killed.user = c.writer;
	killed.group = c.writer == 0 ? 0 : c.group;
	killed.prefix = tampering("rename:signal=KILL:when=2");
	ASSERT_EQ(dir.run_insert(SHARED, killed).status, 128 + SIGKILL);
	const std::string record = dir.path("shared/first.img.korvane-insert-pair");
	struct stat status {};
	ASSERT_EQ(stat(record.c_str(), &status), 0);
	EXPECT_EQ(status.st_uid, c.writer);
	EXPECT_EQ(status.st_gid, c.group);
	EXPECT_EQ(status.st_mode & 07777, 0640U);
	for (const char *name :
	     {"shared/first.img.korvane-insert-pair", "shared/second.img.korvane-insert-pair"}) {
		if (c.records_made != 0) {
			ASSERT_EQ(chmod(dir.path(name).c_str(), c.records_made), 0);
		}
	}
	const std::string before = everything_in(dir, "shared");
	run_options owner;
	owner.user = NOBODY;
	owner.group = c.group;

	const run_result result = dir.run_insert(SHARED, owner);

	EXPECT_EQ(result.out, "");
	if (!c.err.empty()) {
		EXPECT_EQ(result.status, 1);
		EXPECT_EQ(result.err, c.err);
		EXPECT_EQ(everything_in(dir, "shared"), before);
		return;
	}
	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(result.err, "");
	EXPECT_TRUE(read_file(dir.path("shared/first.img")) == fixture.new_first);
	EXPECT_TRUE(read_file(dir.path("shared/second.img")) == fixture.new_second);
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("shared")),
				std::filesystem::directory_iterator()),
		  2);
}

INSTANTIATE_TEST_SUITE_P(table, dead_run, testing::ValuesIn(dead_run_cases), case_label());

// The folder's access ACL (and, when asked, its default one) as setfacl -m
// writes it: the mode's own entries, one named user or group with every
// right, and a mask of every right. False where the file system keeps none.
bool give_named_rights(const std::string &path, bool group, unsigned id, bool as_default)
{
	struct stat status {};
	if (stat(path.c_str(), &status) != 0)
		return false;
	std::string acl;
	const auto add = [&acl](std::uint16_t tag, unsigned rights, std::uint32_t who) {
		for (unsigned i = 0; i < 2; i++)
			acl += static_cast<char>((tag >> (8 * i)) & 0xFF);
		for (unsigned i = 0; i < 2; i++)
			acl += static_cast<char>((rights >> (8 * i)) & 0xFF);
		for (unsigned i = 0; i < 4; i++)
			acl += static_cast<char>((who >> (8 * i)) & 0xFF);
	};
	acl = std::string("\2\0\0\0", 4);
	constexpr std::uint32_t NO_ONE = 0xFFFFFFFF;
	add(0x01, (status.st_mode >> 6) & 7, NO_ONE);
	if (!group)
		add(0x02, 7, id);
	add(0x04, (status.st_mode >> 3) & 7, NO_ONE);
	if (group)
		add(0x08, 7, id);
	add(0x10, 7, NO_ONE);
	add(0x20, status.st_mode & 7, NO_ONE);
	for (const char *name : {"system.posix_acl_access", "system.posix_acl_default"})
		if ((std::string(name) == "system.posix_acl_access" || as_default) &&
		    setxattr(path.c_str(), name, acl.data(), acl.size(), 0) != 0)
			return false;
	return true;
}

// A dead run of someone the system lets rename over the images, though no
// mode bit says so, is finished by the images' owner: a user named in the
// folder's ACL, a group named in a team folder's default ACL, the owner of a
// sticky folder, a member of the folder's group by a supplementary group
// of the user database's. One whom the user database no longer knows can't
// be judged when only a group could have given the right, and one who has
// left that group since may not: both refused, saying so, with the way out.
struct rights_case {
	const char *label;
	mode_t folder;
	uid_t folder_owner;
	int named; // 0: no ACL; 1: the writer named; 2: the writer's group, default too
	uid_t writer;
	gid_t writer_group;
	uid_t finisher;  // the images' owner, or root where the sticky rule keeps the owner out
	std::string err; // empty: it finishes
	// The group of the folder (not setgid) and the images, which the writer
	// was a member of by a supplementary group as it ran; 0: nogroup, of
	// which the writer is no member.
	gid_t team = 0;
	bool still_in_team = true; // as the user database lists it now
};

constexpr uid_t UNKNOWN_USER = 4242;
// Made up for a run, in a user database of its own.
constexpr uid_t TESTER = 4243;
constexpr gid_t TEAM = 4244;

const rights_case rights_cases[] = {
	{"WriterNamedInTheFoldersACL", 0755, NOBODY, 1, DAEMON, DAEMON_GROUP, NOBODY, ""},
	{"TeamFolderWithADefaultACL", 0755, NOBODY, 2, DAEMON, DAEMON_GROUP, NOBODY, ""},
	{"StickyFoldersOwner", 01777, DAEMON, 0, DAEMON, DAEMON_GROUP, 0, ""},
	// The others may write the folder, its group may not: whether the writer
	// was in the group decides.
	{"UserTheDatabaseNoLongerKnows", 0707, NOBODY, 0, UNKNOWN_USER, DAEMON_GROUP, NOBODY,
	 "shared/second.img.korvane-insert is left by user 4242, whom the user database does not "
	 "know, so whether they may replace shared/second.img can't be told: nothing was done; "
	 "shared/first.img is new; shared/second.img is old, its new bytes in "
	 "shared/second.img.korvane-insert; to end that insertion and keep the new bytes: cp -p "
	 "shared/first.img shared/first.img.korvane-insert.new && mv "
	 "shared/second.img.korvane-insert shared/second.img.korvane-insert.new && rm "
	 "shared/first.img.korvane-insert-pair shared/second.img.korvane-insert-pair, then put the "
	 "edits back with korvane-insert from the folder they were made in, or move the .new files "
	 "over their images\n"},
	{"SupplementaryGroupMember", 0775, NOBODY, 0, TESTER, TESTER, NOBODY, "", TEAM, true},
	{"MemberWhoLeftTheGroupSince", 0775, NOBODY, 0, TESTER, TESTER, NOBODY,
	 "shared/second.img.korvane-insert is left by korvanetester, who may not replace "
	 "shared/second.img: nothing was done; shared/first.img is new; shared/second.img is old, "
	 "its new bytes in shared/second.img.korvane-insert; to end that insertion and keep the "
	 "new "
	 "bytes: cp -p shared/first.img shared/first.img.korvane-insert.new && mv "
	 "shared/second.img.korvane-insert shared/second.img.korvane-insert.new && rm "
	 "shared/first.img.korvane-insert-pair shared/second.img.korvane-insert-pair, then put the "
	 "edits back with korvane-insert from the folder they were made in, or move the .new files "
	 "over their images\n",
	 TEAM, false},
};

PRINTS_ITS_LABEL(rights_case)

class rights : public testing::TestWithParam<rights_case> {};

TEST_P(rights, DeadRunOfWhomTheSystemLetsReplaceIsFinished)
{
	SKIP_UNLESS_ROOT_WITH_STRACE();
	const rights_case &c = GetParam();
	const scratch_dir dir;
	const gid_t images_group = c.team != 0 ? c.team : NOGROUP;
	std::string users;
	if (c.team != 0) {
		if (const char *why = why_no_made_up_users())
			GTEST_SKIP() << why;
		users = dir.made_up_users(
			"korvanetester:x:4243:4243::/:/bin/false\n",
			std::string("korvanetester:x:4243:\nkorvaneteam:x:4244:") +
				(c.still_in_team ? "korvanetester\n" : "\n"));
	}
	lay_out_shared(dir, c.folder);
	ASSERT_EQ(chown(dir.path("shared").c_str(), c.folder_owner, images_group), 0);
	ASSERT_EQ(chmod(dir.path("shared").c_str(), c.folder), 0);
	for (const char *name : {"shared/first.img", "shared/second.img"}) {
		ASSERT_EQ(chown(dir.path(name).c_str(), NOBODY, images_group), 0);
		ASSERT_EQ(chmod(dir.path(name).c_str(), c.team != 0 ? 0664 : 0666), 0);
	}
	if (c.named != 0 &&
	    !give_named_rights(dir.path("shared"), c.named == 2,
			       c.named == 2 ? c.writer_group : c.writer, c.named == 2))
		GTEST_SKIP() << "no ACLs on this file system: " << std::strerror(errno);
	if (!dir.reachable_by(NOBODY, NOGROUP) || !dir.reachable_by(c.writer, c.writer_group))
		GTEST_SKIP() << "the scratch directory under " << dir.path("..")
			     << " is out of reach: set TMPDIR to a directory open to all";
	run_options killed;
	killed.user = c.writer;
	killed.group = c.writer_group;
	killed.member_of = c.team;
	killed.user_database = users;
	killed.prefix = tampering("rename:signal=KILL:when=2");
	const run_result died = dir.run_insert(SHARED, killed);
	ASSERT_EQ(died.status, 128 + SIGKILL) << died.err;
	// The records are the images' group's to read, as any run leaves them:
	// given that group though the folder would give them the writer's own,
	// or, where the writer was no member, given it here.
	for (const char *name :
	     {"shared/first.img.korvane-insert-pair", "shared/second.img.korvane-insert-pair"}) {
		struct stat status {};
		if (c.team != 0) {
			ASSERT_EQ(stat(dir.path(name).c_str(), &status), 0);
			EXPECT_EQ(status.st_gid, c.team) << name;
		} else {
			ASSERT_EQ(chown(dir.path(name).c_str(), c.writer, NOGROUP), 0);
		}
	}
	const std::string before = everything_in(dir, "shared");
	run_options finisher;
	finisher.user = c.finisher;
	finisher.group = c.finisher == 0 ? 0 : images_group;
	finisher.user_database = users;

	const run_result result = dir.run_insert(SHARED, finisher);

	EXPECT_EQ(result.err, c.err);
	if (!c.err.empty()) {
		EXPECT_EQ(result.status, 1);
		EXPECT_EQ(everything_in(dir, "shared"), before);
		return;
	}
	EXPECT_EQ(result.status, 0);
	EXPECT_TRUE(read_file(dir.path("shared/first.img")) == fixture.new_first);
	EXPECT_TRUE(read_file(dir.path("shared/second.img")) == fixture.new_second);
}

INSTANTIATE_TEST_SUITE_P(table, rights, testing::ValuesIn(rights_cases), case_label());

// Files put beside a pair by someone who could not replace its first image
// by their own right: another user in a sticky directory, or the owner of
// the other image, a co-owner, who can't replace the first either (a sticky
// folder of root's, or the first owner's own 3775 folder). A copy of 14
// bytes open to all and a whole record that names the first image's real
// bytes and the second as done would make the copy the first image. Never
// acted on, by root or by the first image's owner.
struct forged_case {
	const char *label;
	mode_t folder;
	uid_t folder_owner;
	uid_t first_owner;
	uid_t second_owner;
	uid_t record_owner;
	uid_t copy_owner;
	uid_t runner;
	std::string err;
};

// The refusal of a forged pair: who left it, where each image stands as
// the record says, and the way out that keeps what the copy holds aside.
std::string left_by(const std::string &what, const char *who)
{
	return what + " is left by " + who +
	       ", who may not replace shared/first.img: nothing was done; shared/first.img is "
	       "old, its new bytes in shared/first.img.korvane-insert; shared/second.img is new; "
	       "to end that insertion and keep the new bytes: mv shared/first.img.korvane-insert "
	       "shared/first.img.korvane-insert.new && cp -p shared/second.img "
	       "shared/second.img.korvane-insert.new && rm shared/first.img.korvane-insert-pair, "
	       "then put the edits back with korvane-insert from the folder they were made in, or "
	       "move the .new files over their images\n";
}

const std::string COPY_LEFT_BY_NOBODY = left_by("shared/first.img.korvane-insert", "nobody");
const std::string COPY_LEFT_BY_DAEMON = left_by("shared/first.img.korvane-insert", "daemon");

const forged_case forged_cases[] = {
	{"AnotherUsersRecordAndCopy", 01777, 0, 0, 0, NOBODY, NOBODY, 0, COPY_LEFT_BY_NOBODY},
	{"AnotherUsersRecord", 01777, 0, 0, 0, NOBODY, 0, 0,
	 left_by("shared/first.img.korvane-insert-pair", "nobody")},
	{"AnotherUsersCopy", 01777, 0, 0, 0, 0, NOBODY, 0, COPY_LEFT_BY_NOBODY},
	{"CoOwnersPlantInAStickyFolderRunByRoot", 01777, 0, NOBODY, DAEMON, DAEMON, DAEMON, 0,
	 COPY_LEFT_BY_DAEMON},
	{"CoOwnersPlantInTheOwnersFolderRunByTheOwner", 03775, NOBODY, NOBODY, DAEMON, DAEMON,
	 DAEMON, NOBODY, COPY_LEFT_BY_DAEMON},
};

PRINTS_ITS_LABEL(forged_case)

class forged : public testing::TestWithParam<forged_case> {};

TEST_P(forged, RecordOrCopyOfSomeoneWithoutTheRightIsNeverActedOn)
{
	SKIP_ON_WINDOWS("other users");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the files of another user are made by root";
	const forged_case &c = GetParam();
	const scratch_dir dir;
	lay_out_shared(dir, c.folder);
	ASSERT_EQ(chown(dir.path("shared").c_str(), c.folder_owner, DAEMON_GROUP), 0);
	ASSERT_EQ(chmod(dir.path("shared").c_str(), c.folder), 0);
	ASSERT_EQ(chown(dir.path("shared/first.img").c_str(), c.first_owner, DAEMON_GROUP), 0);
	ASSERT_EQ(chown(dir.path("shared/second.img").c_str(), c.second_owner, DAEMON_GROUP), 0);
	if (c.runner != 0 && !dir.reachable_by(c.runner, DAEMON_GROUP))
		GTEST_SKIP() << "the scratch directory under " << dir.path("..")
			     << " is out of reach: set TMPDIR to a directory open to all";
	const std::string copy = "shared/first.img.korvane-insert";
	const std::string record = "shared/first.img.korvane-insert-pair";
	dir.write(copy, "not the image!");
	ASSERT_EQ(chown(dir.path(copy).c_str(), c.copy_owner, c.copy_owner), 0);
	ASSERT_EQ(chmod(dir.path(copy).c_str(), 0666), 0);
	const std::string second = state_of_file(dir.path("shared/second.img"));
	dir.write(record, record_of({{"first.img", state_of_file(dir.path("shared/first.img")),
				      state_of_file(dir.path(copy))},
				     {"second.img", second, second}}));
	ASSERT_EQ(chown(dir.path(record).c_str(), c.record_owner, c.record_owner), 0);
	ASSERT_EQ(chmod(dir.path(record).c_str(), 0644), 0);
	const std::string before = everything_in(dir, "shared");
	run_options run;
	run.user = c.runner;
	run.group = c.runner == 0 ? 0 : DAEMON_GROUP;

	const run_result cut = dir.run(SHARED, run);
	const run_result refused = dir.run_insert(SHARED, run);

	EXPECT_EQ(cut.status, 1);
	EXPECT_EQ(cut.err, "an insertion into shared/first.img did not finish: run korvane-insert "
			   "on the pair\n");
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.out, "");
	EXPECT_EQ(refused.err, c.err);
	EXPECT_EQ(everything_in(dir, "shared"), before);
	EXPECT_TRUE(read_file(dir.path("shared/first.img")) == fixture.first);

	// The advice followed keeps the plant aside, where no run obeys it: a
	// run with nothing to put back passes over one left by someone without
	// the right, and is refused by one of root's, which only a person can
	// settle. The second image holds its kept bytes, which then go.
	const std::size_t start = refused.err.find("new bytes: ") + 11;
	const std::string commands =
		refused.err.substr(start, refused.err.find(", then put") - start);
	ASSERT_EQ(std::system(("cd '" + dir.path("") + "' && " + commands).c_str()), 0) << commands;
	ASSERT_EQ(mkdir(dir.path("quiet").c_str(), 0755), 0);
	run.directory = "quiet";
	const run_result after =
		dir.run_insert({"../shared/first.img", "../shared/second.img"}, run);
	EXPECT_TRUE(read_file(dir.path("shared/first.img")) == fixture.first);
	if (c.copy_owner == 0) {
		EXPECT_EQ(after.status, 1);
		EXPECT_NE(
			after.err.find("shared/first.img.korvane-insert.new holds the new bytes of "
				       "an insertion into ../shared/first.img that did not finish"),
			std::string::npos)
			<< after.err;
		return;
	}
	EXPECT_EQ(after.status, 0) << after.err;
	EXPECT_NE(after.err.find("shared/first.img.korvane-insert.new is passed over: it is "),
		  std::string::npos)
		<< after.err;
	EXPECT_FALSE(std::filesystem::exists(dir.path("shared/second.img.korvane-insert.new")));
}

INSTANTIATE_TEST_SUITE_P(table, forged, testing::ValuesIn(forged_cases), case_label());

// A file named as a record beside the first image, put in a sticky folder by
// someone who may replace neither image: no dead run of this pair, however
// it looks. The images' owner's cut passes it over with a line that names
// who may remove it, and never waits on it.
struct stray_case {
	const char *label;
	void (*plant)(const std::string &path);
};

void plant_empty(const std::string &path)
{
	std::ofstream(path, std::ios::binary).flush();
}

void plant_link(const std::string &path)
{
	ASSERT_EQ(symlink("/etc/hostname", path.c_str()), 0);
}

void plant_fifo(const std::string &path)
{
	ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
}

void plant_a_gibibyte(const std::string &path)
{
	std::ofstream(path, std::ios::binary).flush();
	ASSERT_EQ(truncate(path.c_str(), 1LL << 30), 0);
}

// Whole, and naming this pair, but no image as it is.
void plant_a_whole_record(const std::string &path)
{
	std::ofstream(path, std::ios::binary)
		<< record_of({{"first.img", "1 0000000000000002", "3 0000000000000004"},
			      {"second.img", "5 0000000000000006", "7 0000000000000008"}});
}

const stray_case stray_cases[] = {
	{"Empty", plant_empty},          {"AWholeRecordNamingNoImageAsItIs", plant_a_whole_record},
	{"SymbolicLink", plant_link},    {"FIFO", plant_fifo},
	{"AGibibyte", plant_a_gibibyte},
};

PRINTS_ITS_LABEL(stray_case)

class stray : public testing::TestWithParam<stray_case> {};

TEST_P(stray, CutAndInsertionPassOverAStrangersRecord)
{
	SKIP_ON_WINDOWS("other users");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the files of other users are made by root";
	const stray_case &c = GetParam();
	const scratch_dir dir;
	lay_out_shared(dir, 01777);
	for (const char *name : {"shared/first.img", "shared/second.img"})
		ASSERT_EQ(chown(dir.path(name).c_str(), DAEMON, DAEMON_GROUP), 0);
	ASSERT_EQ(mkdir(dir.path("cut").c_str(), 0755), 0);
	ASSERT_EQ(chown(dir.path("cut").c_str(), DAEMON, DAEMON_GROUP), 0);
	if (!dir.reachable_by(DAEMON, DAEMON_GROUP))
		GTEST_SKIP() << "the scratch directory under " << dir.path("..")
			     << " is out of reach: set TMPDIR to a directory open to all";
	ASSERT_EQ(mkdir(dir.path("before").c_str(), 0755), 0);
	const run_result before =
		dir.run({"../shared/first.img", "../shared/second.img"}, in_directory("before"));
	ASSERT_EQ(before.status, 0) << before.err;
	const std::string record = dir.path("shared/first.img.korvane-insert-pair");
	c.plant(record);
	ASSERT_EQ(lchown(record.c_str(), NOBODY, NOGROUP), 0);
	run_options owner = in_directory("cut");
	owner.user = DAEMON;
	owner.group = DAEMON_GROUP;

	const run_result cut = dir.run({"../shared/first.img", "../shared/second.img"}, owner);

	EXPECT_EQ(cut.status, 0) << cut.err;
	EXPECT_EQ(cut.err,
		  "../shared/first.img.korvane-insert-pair is passed over: it is nobody's, "
		  "who may replace neither image; nobody or root may remove it\n");
	EXPECT_EQ(cut.out, before.out);
	for (const auto &entry : std::filesystem::directory_iterator(dir.path("before"))) {
		const std::string name = entry.path().filename().string();
		EXPECT_TRUE(read_file(dir.path("cut/" + name)) == read_file(entry.path().string()))
			<< name;
	}

	// An insertion goes past it too: an edit of the first image alone needs
	// no record. One that changes both needs the record's name, which the
	// stranger's file holds: refused, with nothing changed.
	const std::vector<std::string> pair{"../shared/first.img", "../shared/second.img"};
	const std::string passed_over =
		"../shared/first.img.korvane-insert-pair is passed over: it is nobody's, who may "
		"replace neither image; nobody or root may remove it\n";
	std::string first_only = read_file(dir.path("before/00.bin"));
	first_only.replace(0, 4, "EDIT");
	dir.write("cut/00.bin", first_only);
	const run_result one = dir.run_insert(pair, owner);
	EXPECT_EQ(one.status, 0) << one.err;
	EXPECT_EQ(one.err, passed_over);
	EXPECT_EQ(read_file(dir.path("shared/first.img")).substr(0x3000, 4), "EDIT");
	std::string both_images = fixture.file;
	both_images.replace(0, 4, "BOTH");
	dir.write("cut/00.bin", both_images);
	const std::string second = read_file(dir.path("shared/second.img"));
	const run_result both = dir.run_insert(pair, owner);
	EXPECT_EQ(both.status, 1);
	EXPECT_EQ(both.err, passed_over + "can't replace ../shared/first.img: a record left by "
					  "another user is in the way\n");
	EXPECT_TRUE(read_file(dir.path("shared/second.img")) == second);
}

INSTANTIATE_TEST_SUITE_P(table, stray, testing::ValuesIn(stray_cases), case_label());

// A record that can't be removed once its renames are done: the run says
// so and ends, never tries for ever, and once the flag is gone the next run
// finishes.
struct kept_case {
	const char *label;
	const char *flagged; // in the working directory
	unsigned flag;
	std::string err;
};

const kept_case kept_cases[] = {
	{"ImmutableRecord", "shared/first.img.korvane-insert-pair", FS_IMMUTABLE_FL,
	 "can't remove shared/first.img.korvane-insert-pair: the file is immutable\n"},
	{"AppendOnlyDirectory", "shared", FS_APPEND_FL,
	 "can't remove shared/first.img.korvane-insert-pair: the directory is append-only\n"},
};

PRINTS_ITS_LABEL(kept_case)

class kept : public testing::TestWithParam<kept_case> {};

TEST_P(kept, RecordThatCantBeRemovedEndsTheRun)
{
	SKIP_UNLESS_ROOT_WITH_STRACE();
	const kept_case &c = GetParam();
	const scratch_dir dir;
	lay_out_shared(dir, 0755);
	run_options killed;
	// Both renames done, their directory not yet flushed.
	killed.prefix = tampering("fsync:signal=KILL:when=7");
	ASSERT_EQ(dir.run_insert(SHARED, killed).status, 128 + SIGKILL);
	if (!set_flags(dir.path(c.flagged), c.flag))
		GTEST_SKIP() << "no such flags on this file system: " << std::strerror(errno);
	run_options bounded;
	bounded.prefix = {"timeout", "-s", "KILL", "60"};

	const run_result refused = dir.run_insert(SHARED, bounded);
	const run_result cut = dir.run(SHARED);

	ASSERT_TRUE(set_flags(dir.path(c.flagged), 0));
	EXPECT_EQ(refused.status, 1);
	EXPECT_EQ(refused.out, "");
	EXPECT_EQ(refused.err, c.err);
	EXPECT_EQ(cut.status, 1);
	const run_result finished = dir.run_insert(SHARED);
	EXPECT_EQ(finished.status, 0) << finished.err;
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("shared")),
				std::filesystem::directory_iterator()),
		  2);
}

INSTANTIATE_TEST_SUITE_P(table, kept, testing::ValuesIn(kept_cases), case_label());

// A disk that went read-only under a pending pair (errors=remount-ro): the
// run says what it could not do and ends; back read-write, the next run
// finishes.
TEST(read_only_remount, PendingPairIsRefusedThenFinished)
{
	SKIP_ON_WINDOWS("loop-mounted file systems");
	const struct {
		const char *kill;
		std::string err;
	} states[] = {
		{"rename:signal=KILL:when=2",
		 "can't replace disk/second.img after replacing disk/first.img: read-only file "
		 "system\n"},
		{"fsync:signal=KILL:when=7",
		 "can't remove disk/first.img.korvane-insert-pair: read-only file system\n"},
	};
	for (const auto &state : states) {
		const scratch_dir dir;
		const small_disk disk(dir);
		SKIP_WITHOUT_SMALL_DISK(disk);
		if (!have_strace())
			GTEST_SKIP() << why_no_strace();
		// Written in place: a rename can't cross onto the disk.
		fixture.lay_out(dir);
		dir.write("disk/first.img", fixture.first);
		dir.write("disk/second.img", fixture.second);
		const std::vector<std::string> pair{"disk/first.img", "disk/second.img"};
		run_options killed;
		killed.prefix = tampering(state.kill);
		ASSERT_EQ(dir.run_insert(pair, killed).status, 128 + SIGKILL) << state.kill;
		ASSERT_TRUE(disk.remount("ro"));
		run_options bounded;
		bounded.prefix = {"timeout", "-s", "KILL", "60"};

		const run_result refused = dir.run_insert(pair, bounded);

		ASSERT_TRUE(disk.remount("rw"));
		EXPECT_EQ(refused.status, 1) << state.kill;
		EXPECT_EQ(refused.err, state.err) << state.kill;
		const run_result finished = dir.run_insert(pair);
		EXPECT_EQ(finished.status, 0) << finished.err;
		EXPECT_TRUE(read_file(dir.path("disk/second.img")) == fixture.new_second);
		// lost+found and the two images.
		EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("disk")),
					std::filesystem::directory_iterator()),
			  3)
			<< state.kill;
	}
}

// A process that holds a copy of every mount, as one in a mount namespace
// of its own does, for the given milliseconds; 0 where no namespace can be
// made.
static pid_t hold_a_copy_of_the_mounts(int milliseconds)
{
	int ready[2];
	if (pipe(ready) != 0)
		return 0;
	const pid_t holder = fork();
	if (holder == 0) {
		close(ready[0]);
		const char made = 1;
		if (unshare(CLONE_NEWNS) != 0 || write(ready[1], &made, 1) != 1)
			_exit(1);
		usleep(static_cast<useconds_t>(milliseconds) * 1000);
		_exit(0);
	}
	close(ready[1]);
	char made = 0;
	const bool holding = holder > 0 && read(ready[0], &made, 1) == 1;
	close(ready[0]);
	if (holder > 0 && !holding)
		waitpid(holder, nullptr, 0);
	return holding ? holder : 0;
}

// A run that died between its renames on a disk that comes back under
// another device number, ext4 on another loop device, btrfs with another
// anonymous device: nothing in the pair changed, and it is finished. The
// same where another process holds a copy of the disk's mount as it is
// unmounted, which keeps the file system in use, unwritten, until that
// process ends.
TEST(replugged_disk, PendingPairIsFinished)
{
	SKIP_ON_WINDOWS("loop-mounted file systems");
	const struct {
		bool btrfs;
		bool held;
	} disks[] = {{false, false}, {true, false}, {false, true}, {true, true}};
	for (const auto &kind : disks) {
		const std::string fs =
			std::string(kind.btrfs ? "btrfs" : "ext4") + (kind.held ? ", held" : "");
		const scratch_dir dir;
		small_disk disk(dir, "defaults", kind.btrfs);
		if (geteuid() != 0)
			GTEST_SKIP() << "needs root: the disk is loop-mounted";
		if (!disk.mounted()) {
			std::cout << fs << ": no loop-mounted disk here, skipped\n";
			continue;
		}
		if (!have_strace())
			GTEST_SKIP() << why_no_strace();
		fixture.lay_out(dir);
		dir.write("disk/first.img", fixture.first);
		dir.write("disk/second.img", fixture.second);
		const std::vector<std::string> pair{"disk/first.img", "disk/second.img"};
		run_options killed;
		killed.prefix = tampering("rename:signal=KILL:when=2");
		ASSERT_EQ(dir.run_insert(pair, killed).status, 128 + SIGKILL) << fs;
		const dev_t before = device_of(dir.path("disk/first.img"));
		const pid_t holder = kind.held ? hold_a_copy_of_the_mounts(300) : 0;
		if (kind.held && holder == 0) {
			std::cout << fs << ": no mount namespace here, skipped\n";
			continue;
		}
		const bool mounted_again = disk.mount_again_under_another_number();
		if (holder != 0)
			waitpid(holder, nullptr, 0);
		ASSERT_TRUE(mounted_again) << fs;
		ASSERT_NE(device_of(dir.path("disk/first.img")), before) << fs;

		const run_result cut = dir.run(pair);
		const run_result finished = dir.run_insert(pair);

		EXPECT_EQ(cut.status, 1) << fs << ": " << cut.err;
		EXPECT_EQ(finished.status, 0) << fs << ": " << finished.err;
		EXPECT_EQ(finished.err, "") << fs;
		EXPECT_TRUE(read_file(dir.path("disk/first.img")) == fixture.new_first) << fs;
		EXPECT_TRUE(read_file(dir.path("disk/second.img")) == fixture.new_second) << fs;
		for (const char *left :
		     {"disk/first.img.korvane-insert-pair", "disk/second.img.korvane-insert-pair",
		      "disk/second.img.korvane-insert"})
			EXPECT_FALSE(std::filesystem::exists(dir.path(left))) << fs << ": " << left;
	}
}

// The folder of a pending pair moved with mv onto another file system, so
// that every file is a new one there: the pair is finished where it lies.
TEST(moved_folder, PendingPairMovedToAnotherFileSystemIsFinished)
{
	SKIP_ON_WINDOWS("loop-mounted file systems");
	const scratch_dir dir;
	const small_disk disk(dir);
	SKIP_WITHOUT_SMALL_DISK(disk);
	if (!have_strace())
		GTEST_SKIP() << why_no_strace();
	fixture.lay_out(dir);
	ASSERT_EQ(mkdir(dir.path("pair").c_str(), 0755), 0);
	for (const char *name : {"first.img", "second.img"})
		ASSERT_EQ(rename(dir.path(name).c_str(),
				 dir.path(std::string("pair/") + name).c_str()),
			  0);
	run_options killed;
	killed.prefix = tampering("rename:signal=KILL:when=2");
	ASSERT_EQ(dir.run_insert({"pair/first.img", "pair/second.img"}, killed).status,
		  128 + SIGKILL);
	ASSERT_EQ(
		std::system(("mv '" + dir.path("pair") + "' '" + dir.path("disk") + "/'").c_str()),
		0);

	const run_result finished = dir.run_insert({"disk/pair/first.img", "disk/pair/second.img"});

	EXPECT_EQ(finished.status, 0) << finished.err;
	EXPECT_TRUE(read_file(dir.path("disk/pair/first.img")) == fixture.new_first);
	EXPECT_TRUE(read_file(dir.path("disk/pair/second.img")) == fixture.new_second);
	EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path("disk/pair")),
				std::filesystem::directory_iterator()),
		  2);
}

// A member of the image's group who may write it, but is not its owner:
// the new image can't be given to its owner, but keeps its group and bits.
TEST(other_users, GroupMemberKeepsTheImagesGroup)
{
	SKIP_ON_WINDOWS("other users");
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the files of another user are made by root";
	const scratch_dir dir;
	lay_out_shared(dir, 0777);
	for (const char *name : {"shared/first.img", "shared/second.img"}) {
		ASSERT_EQ(chown(dir.path(name).c_str(), NOBODY, USERS), 0);
		ASSERT_EQ(chmod(dir.path(name).c_str(), 0664), 0);
	}
	if (!dir.reachable_by(DAEMON, DAEMON))
		GTEST_SKIP() << "daemon can't reach the scratch directory under " << dir.path("..");
	run_options member;
	member.user = DAEMON;
	member.group = DAEMON;
	member.member_of = USERS;

	const run_result result = dir.run_insert(SHARED, member);

	EXPECT_EQ(result.status, 0) << result.err;
	for (const char *name : {"shared/first.img", "shared/second.img"}) {
		struct stat status {};
		ASSERT_EQ(stat(dir.path(name).c_str(), &status), 0);
		EXPECT_EQ(status.st_uid, DAEMON) << name;
		EXPECT_EQ(status.st_gid, USERS) << name;
		EXPECT_EQ(status.st_mode & 07777, 0664U) << name;
	}
	EXPECT_TRUE(read_file(dir.path("shared/second.img")) == fixture.new_second);
}

// A file system with extended attributes but no ACLs: the copy gets the
// attributes, no ACL is asked for, and the image is replaced.
TEST(no_acls, ImageIsReplacedWithItsAttributes)
{
	SKIP_ON_WINDOWS("loop-mounted file systems");
	const scratch_dir dir;
	const small_disk disk(dir, "noacl", true);
	SKIP_WITHOUT_SMALL_DISK(disk);
	fixture.lay_out(dir);
	dir.write("disk/first.img", fixture.first);
	dir.write("disk/second.img", fixture.second);
	const std::string first = dir.path("disk/first.img");
	ASSERT_EQ(setxattr(first.c_str(), "user.origin", "dump of disk 1", 14, 0), 0);
	ASSERT_NE(setxattr(first.c_str(), "system.posix_acl_access", "x", 1, 0), 0)
		<< "this disk takes ACLs";

	const run_result result = dir.run_insert({"disk/first.img", "disk/second.img"});

	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_TRUE(read_file(first) == fixture.new_first);
	char value[64] = {};
	EXPECT_EQ(getxattr(first.c_str(), "user.origin", value, sizeof value), 14);
	EXPECT_STREQ(value, "dump of disk 1");
}

} // namespace
