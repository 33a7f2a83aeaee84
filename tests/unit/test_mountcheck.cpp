#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "lib/mountcheck.h"

/* Source of the file system mounted last on "/", read with the C library's own parser. */
static std::string root_source()
{
	std::string src;
	FILE *f = setmntent("/etc/mtab", "r");

	if (!f)
		return src;
	while (struct mntent *m = getmntent(f)) {
		if (!strcmp(m->mnt_dir, "/"))
			src = m->mnt_fsname;
	}
	endmntent(f);
	return src;
}

TEST(Mountcheck, SystemTable)
{
	std::string src = root_source();

	if (src.empty())
		GTEST_SKIP() << "no readable /etc/mtab with a root entry";
	EXPECT_EQ(device_is_mounted(src.c_str()), 1) << src;
	EXPECT_EQ(device_is_mounted("/dev/zub-no-such-device"), 0);
}

class MountTable : public ::testing::Test {
protected:
	char dir[64] = "/tmp/zub-mtab-XXXXXX";
	std::string table;

	void SetUp() override
	{
		ASSERT_NE(mkdtemp(dir), nullptr);
		table = std::string(dir) + "/mtab";
		/* a long option list like overlay's comes before the entries looked for */
		std::string text = "overlay / overlay rw,lowerdir=" + std::string(20000, 'L') +
				   " 0 0\n"
				   "/dev/zubfake1 /mnt/a ext4 rw 0 0\n"
				   "shm /dev/shm tmpfs rw 0 0\n"
				   "/dev/loop0 /mnt/loop ext4 rw 0 0\n";
		FILE *f = fopen(table.c_str(), "w");
		ASSERT_NE(f, nullptr);
		fputs(text.c_str(), f);
		fclose(f);
	}

	void TearDown() override
	{
		std::string alias = std::string(dir) + "/alias";
		unlink(alias.c_str());
		unlink(table.c_str());
		rmdir(dir);
	}
};

TEST_F(MountTable, ExactSourceNames)
{
	static const struct {
		const char *dev;
		int mounted;
	} cases[] = {
		{ "/dev/zubfake1", 1 },
		{ "shm", 1 },
		{ "overlay", 1 },
		/* the mount point is not a source, nor is a prefix or extension of one */
		{ "/mnt/a", 0 },
		{ "/dev/zubfake", 0 },
		{ "/dev/zubfake12", 0 },
		{ "", 0 },
	};

	for (const auto &c : cases)
		EXPECT_EQ(device_is_mounted_in(c.dev, table.c_str()), c.mounted) << c.dev;
}

TEST_F(MountTable, UnreadableTableCountsAsNotMounted)
{
	std::string missing = std::string(dir) + "/missing";

	EXPECT_EQ(device_is_mounted_in("/dev/zubfake1", missing.c_str()), 0);
}

TEST_F(MountTable, AliasOfMountedBlockDevice)
{
	struct stat st0, st1;

	if (stat("/dev/loop0", &st0) || !S_ISBLK(st0.st_mode) || stat("/dev/loop1", &st1) ||
	    !S_ISBLK(st1.st_mode))
		GTEST_SKIP() << "needs block devices /dev/loop0 and /dev/loop1";

	std::string alias = std::string(dir) + "/alias";
	ASSERT_EQ(symlink("/dev/loop0", alias.c_str()), 0);
	EXPECT_EQ(device_is_mounted_in(alias.c_str(), table.c_str()), 1);
	/* another block device is not taken for the mounted one */
	EXPECT_EQ(device_is_mounted_in("/dev/loop1", table.c_str()), 0);
	/* the same by number, as a SCSI generic device's disk is known */
	EXPECT_EQ(blockdev_is_mounted_in(st0.st_rdev, table.c_str()), 1);
	EXPECT_EQ(blockdev_is_mounted_in(st1.st_rdev, table.c_str()), 0);
}

/* A SCSI generic device's disk, as sysfs links them: /sys/dev/char/M:m/device/block/NAME/dev. */
TEST(Mountcheck, DiskBehindACharacterDevice)
{
	char root[] = "/tmp/zub-sysfs-XXXXXX";
	dev_t blk = 0;

	ASSERT_NE(mkdtemp(root), nullptr);
	const std::string r = root;
	const std::string disk = r + "/dev/char/21:3/device/block/sdq";
	ASSERT_EQ(system(("mkdir -p " + disk + " " + r + "/dev/char/10:1/device " + r +
			  "/dev/char/21:4/device/block/sdr").c_str()), 0);
	FILE *f = fopen((disk + "/dev").c_str(), "w");
	ASSERT_NE(f, nullptr);
	fputs("65:0\n", f);
	fclose(f);
	f = fopen((r + "/dev/char/21:4/device/block/sdr/dev").c_str(), "w");
	fputs("65:16 junk\n", f);
	fclose(f);

	EXPECT_EQ(chardev_block_device(root, makedev(21, 3), &blk), 1);
	EXPECT_EQ(blk, makedev(65, 0));
	/* a character device without a disk, one not in the tree, one whose number is malformed */
	EXPECT_EQ(chardev_block_device(root, makedev(10, 1), &blk), 0);
	EXPECT_EQ(chardev_block_device(root, makedev(1, 3), &blk), 0);
	EXPECT_EQ(chardev_block_device(root, makedev(21, 4), &blk), 0);
	ASSERT_EQ(system(("rm -rf " + r).c_str()), 0);
}
