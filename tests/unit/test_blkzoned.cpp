/*
 * Linux zone access without a zoned device: sysfs attributes read from a
 * tree of the test's own that stands for /sys, and zone reports converted
 * from records laid out as the kernel fills them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "file.h"
#include "oslib/blkzoned.h"
#include "zbd_types.h"

namespace fs = std::filesystem;

/* A fake /sys in which the device holding a file of the test is a disk or a partition. */
class FakeSysfs : public ::testing::Test {
protected:
	void SetUp() override
	{
		char tmpl[] = "/tmp/zub-sysfs-XXXXXX";

		root = mkdtemp(tmpl);
		file = root / "data";
		std::ofstream(file) << "x";
		struct stat st;
		ASSERT_EQ(stat(file.c_str(), &st), 0);
		devno = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
		fs::create_directories(root / "dev/block");
		fs::create_directories(root / "devices/virtual/block/disk/disk2");
		blkzoned_set_sysfs_root(root.c_str());
		f = {};
		f.filetype = ZUB_TYPE_BLOCK;
		f.fd = -1;
		f.file_name = (char *) file.c_str();
	}

	void TearDown() override
	{
		blkzoned_set_sysfs_root(nullptr);
		fs::remove_all(root);
	}

	/* The device of the file is the disk itself, or its partition number n. */
	void link_to(int partition)
	{
		const fs::path link = root / "dev/block" / devno;
		std::string target = "../../devices/virtual/block/disk";

		fs::remove(link);
		if (partition) {
			target += "/disk2";
			std::ofstream(root / "devices/virtual/block/disk/disk2/partition") << partition
											     << "\n";
		}
		fs::create_symlink(target, link);
	}

	void disk_attr(const std::string &name, const std::string &text)
	{
		fs::create_directories((root / "devices/virtual/block/disk" / name).parent_path());
		std::ofstream(root / "devices/virtual/block/disk" / name) << text;
	}

	fs::path root, file;
	std::string devno;
	struct zub_file f;
};

TEST_F(FakeSysfs, AttributesOfTheWholeDisk)
{
	disk_attr("queue/zoned", "host-managed\n");
	disk_attr("queue/max_open_zones", "14\nsecond line\n");
	// the disk itself, and partitions whatever their number, read the disk's attributes
	for (int partition : { 0, 1, 2, 12 }) {
		link_to(partition);
		char *s = blkzoned_get_sysfs_attr(file.c_str(), "queue/zoned");
		ASSERT_NE(s, nullptr) << partition;
		EXPECT_STREQ(s, "host-managed") << partition;
		free(s);
		s = blkzoned_get_sysfs_attr(file.c_str(), "queue/max_open_zones");
		ASSERT_NE(s, nullptr);
		EXPECT_STREQ(s, "14");
		free(s);
		EXPECT_EQ(blkzoned_get_sysfs_attr(file.c_str(), "queue/missing"), nullptr);
	}
	// a line longer than 256 bytes is cut there
	disk_attr("queue/long", std::string(300, 'a') + "\n");
	char *s = blkzoned_get_sysfs_attr(file.c_str(), "queue/long");
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(strlen(s), 256u);
	free(s);
	// no link for the device: nothing
	fs::remove(root / "dev/block" / devno);
	EXPECT_EQ(blkzoned_get_sysfs_attr(file.c_str(), "queue/zoned"), nullptr);
}

TEST_F(FakeSysfs, ModelAndLimits)
{
	link_to(0);
	// (queue/zoned, or null for none; the model)
	const struct {
		const char *zoned;
		int model;
	} models[] = {
		{ "host-managed\n", ZBD_HOST_MANAGED },
		{ "host-aware\n", ZBD_HOST_AWARE },
		{ "host-managed-not\n", ZBD_NONE },
		{ "host-manage\n", ZBD_NONE },
		{ "none\n", ZBD_NONE },
		{ nullptr, ZBD_NONE },
	};
	for (const auto &m : models) {
		fs::remove(root / "devices/virtual/block/disk/queue/zoned");
		if (m.zoned)
			disk_attr("queue/zoned", m.zoned);
		int model = -1;
		EXPECT_EQ(blkzoned_get_zoned_model(nullptr, &f, &model), 0);
		EXPECT_EQ(model, m.model) << (m.zoned ? m.zoned : "(none)");
	}

	const struct {
		const char *text;
		unsigned int limit;
	} limits[] = { { "14\n", 14 }, { "0\n", 0 }, { "many\n", 0 }, { "99999999999\n", 0 },
		       { nullptr, 0 } };
	for (const auto &l : limits) {
		fs::remove(root / "devices/virtual/block/disk/queue/max_active_zones");
		if (l.text)
			disk_attr("queue/max_active_zones", l.text);
		unsigned int v = 77;
		EXPECT_EQ(blkzoned_get_max_active_zones(nullptr, &f, &v), 0);
		EXPECT_EQ(v, l.limit) << (l.text ? l.text : "(none)");
	}

	// only block devices have zones; a regular file gets no zone command either
	f.filetype = ZUB_TYPE_FILE;
	int model;
	unsigned int v;
	struct zbd_zone z;
	EXPECT_EQ(blkzoned_get_zoned_model(nullptr, &f, &model), -EINVAL);
	EXPECT_EQ(blkzoned_get_max_open_zones(nullptr, &f, &v), -EIO);
	EXPECT_EQ(blkzoned_report_zones(nullptr, &f, 0, &z, 1), -EINVAL);
	EXPECT_EQ(blkzoned_reset_wp(nullptr, &f, 0, 4096), -EINVAL);
	EXPECT_EQ(blkzoned_finish_zone(nullptr, &f, 0, 4096), -EINVAL);
}

/* A report as the kernel fills it: header and records, sectors of 512 bytes. */
static std::vector<uint8_t> report(uint32_t flags, const std::vector<struct blk_zone_v2> &zones,
				   uint32_t claimed)
{
	std::vector<uint8_t> buf(sizeof(struct blk_zone_report_v2) +
				 zones.size() * sizeof(struct blk_zone_v2));
	auto *hdr = (struct blk_zone_report_v2 *) buf.data();

	hdr->nr_zones = claimed;
	hdr->flags = flags;
	memcpy(hdr->zones, zones.data(), zones.size() * sizeof(zones[0]));
	return buf;
}

static struct blk_zone_v2 bz(uint64_t start, uint64_t wp, uint8_t type, uint8_t cond,
			     uint64_t cap = 2048)
{
	struct blk_zone_v2 z = {};

	z.start = start;
	z.len = 4096;
	z.wp = wp;
	z.type = type;
	z.cond = cond;
	z.capacity = cap;
	return z;
}

TEST(BlkzonedReport, RecordsBecomeZones)
{
	const std::vector<struct blk_zone_v2> zones = {
		bz(0, 0, 1, 0),			/* conventional */
		bz(4096, 4096 + 8, 2, 2),	/* sequential, implicitly open */
		bz(8192, 8192, 3, 1),		/* sequential write preferred, empty */
		bz(12288, 12290, 2, 13),	/* read-only */
		bz(16384, 16400, 2, 15),	/* offline */
		bz(20480, 20500, 2, 9),		/* a condition not known here */
		bz(24576, 24576 + 4096, 2, 14),	/* full */
	};
	struct zbd_zone out[8];

	auto with_cap = report(BLK_ZONE_REP_CAPACITY_FLAG, zones, 7);
	ASSERT_EQ(blkzoned_zones_from_report((struct blk_zone_report_v2 *) with_cap.data(), 8, out), 7);
	const struct {
		enum zbd_zone_type type;
		enum zbd_zone_cond cond;
		uint64_t wp;
	} want[] = {
		{ ZBD_ZONE_TYPE_CNV, ZBD_ZONE_COND_NOT_WP, 0 },
		{ ZBD_ZONE_TYPE_SWR, ZBD_ZONE_COND_IMP_OPEN, (4096 + 8) << 9 },
		{ ZBD_ZONE_TYPE_SWP, ZBD_ZONE_COND_EMPTY, 8192ULL << 9 },
		{ ZBD_ZONE_TYPE_SWR, ZBD_ZONE_COND_OFFLINE, 12288ULL << 9 },
		{ ZBD_ZONE_TYPE_SWR, ZBD_ZONE_COND_OFFLINE, 16384ULL << 9 },
		{ ZBD_ZONE_TYPE_SWR, ZBD_ZONE_COND_OFFLINE, 20480ULL << 9 },
		{ ZBD_ZONE_TYPE_SWR, ZBD_ZONE_COND_FULL, (24576ULL + 4096) << 9 },
	};
	for (int i = 0; i < 7; i++) {
		EXPECT_EQ(out[i].start, zones[i].start << 9) << i;
		EXPECT_EQ(out[i].len, 4096ULL << 9) << i;
		EXPECT_EQ(out[i].capacity, 2048ULL << 9) << i;
		EXPECT_EQ(out[i].type, want[i].type) << i;
		EXPECT_EQ(out[i].cond, want[i].cond) << i;
		EXPECT_EQ(out[i].wp, want[i].wp) << i;
	}

	// without the capacity flag the capacity is the length
	auto no_cap = report(0, zones, 2);
	ASSERT_EQ(blkzoned_zones_from_report((struct blk_zone_report_v2 *) no_cap.data(), 8, out), 2);
	EXPECT_EQ(out[1].capacity, 4096ULL << 9);

	// a count beyond the room asked for is cut to the room
	auto claimed = report(0, zones, 1000);
	EXPECT_EQ(blkzoned_zones_from_report((struct blk_zone_report_v2 *) claimed.data(), 3, out), 3);

	// a zone type not known here fails the report
	auto bad = report(0, { bz(0, 0, 2, 1), bz(4096, 4096, 4, 1) }, 2);
	EXPECT_EQ(blkzoned_zones_from_report((struct blk_zone_report_v2 *) bad.data(), 8, out), -EIO);
}
