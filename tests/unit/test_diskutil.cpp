/*
 * Device records over fake sysfs trees: partitions, stacked devices with
 * members, counters read around a job's use of a device, and the report
 * forms of a device.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>
#include "diskutil.h"
#include "init.h"
#include "json.h"
#include "lib/output_buffer.h"
#include "smalloc.h"

namespace fs = std::filesystem;

/* An 11-field stat line with the given read/write ios and ticks and io_ticks. */
static std::string stat_line(uint64_t rios, uint64_t wios, uint64_t rticks, uint64_t io_ticks)
{
	return std::to_string(rios) + " 1 " + std::to_string(rios * 8) + " " +
	       std::to_string(rticks) + " " + std::to_string(wios) + " 2 " +
	       std::to_string(wios * 8) + " 5 0 " + std::to_string(io_ticks) + " 7\n";
}

class DiskUtil : public ::testing::Test {
protected:
	void SetUp() override
	{
		static const int pools = sinit();

		ASSERT_EQ(pools, 0);
		char tmpl[] = "/tmp/zub-sysfs-XXXXXX";
		ASSERT_NE(mkdtemp(tmpl), nullptr);
		root = tmpl;
		saved_root = disk_util_sysfs_root;
		disk_util_sysfs_root = root.c_str();
		setup_disk_util();
	}
	void TearDown() override
	{
		disk_util_prune_entries();
		disk_util_sysfs_root = saved_root;
		fs::remove_all(root);
	}
	void put(const std::string &rel, const std::string &text)
	{
		fs::path p = fs::path(root) / rel;
		fs::create_directories(p.parent_path());
		std::ofstream(p) << text;
	}
	/* A whole disk: its numbers, counters and queue directory. */
	void disk(const std::string &name, int maj, int min, const std::string &stat = "")
	{
		put(name + "/dev", std::to_string(maj) + ":" + std::to_string(min) + "\n");
		put(name + "/stat", stat.empty() ? stat_line(0, 0, 0, 0) : stat);
		fs::create_directories(fs::path(root) / name / "queue");
	}
	void slave(const std::string &master, const std::string &member)
	{
		fs::create_directories(fs::path(root) / master / "slaves");
		fs::create_symlink("../../" + member, fs::path(root) / master / "slaves" / member);
	}
	std::string root;
	const char *saved_root = nullptr;
};

static std::string report(struct disk_util *du, int terse)
{
	struct buf_output out;

	buf_output_init(&out);
	print_disk_util(&du->dus, &du->agg, terse, &out);
	std::string s(out.buf ? out.buf : "", out.buflen);
	buf_output_free(&out);
	return s;
}

TEST_F(DiskUtil, PartitionsMapToTheirDiskAndShareItsRecord)
{
	disk("sda", 8, 0);
	put("sda/sda1/dev", "8:1\n");
	put("sda/sda1/stat", stat_line(0, 0, 0, 0));
	put("sda/sda2/dev", "8:2\n");

	struct disk_util *p1 = disk_util_lookup(nullptr, 8, 1);
	ASSERT_NE(p1, nullptr);
	EXPECT_STREQ(p1->dus.name, "sda");
	EXPECT_EQ(std::string(p1->path), root + "/sda/stat");
	/* found by its name through the second partition, and again for a second file there */
	EXPECT_EQ(p1, disk_util_lookup(nullptr, 8, 2));
	EXPECT_EQ(p1, disk_util_lookup(nullptr, 8, 2));
	EXPECT_EQ(p1, disk_util_lookup(nullptr, 8, 0));
	EXPECT_TRUE(flist_empty(&p1->slaves));
	/* numbers nobody has give no record, now and when asked again */
	EXPECT_EQ(disk_util_lookup(nullptr, 9, 9), nullptr);
	EXPECT_EQ(disk_util_lookup(nullptr, 9, 9), nullptr);
}

TEST_F(DiskUtil, StackedDeviceBringsItsMembers)
{
	disk("dm-0", 253, 0);
	disk("sdb", 8, 16);
	/* a member that keeps its numbers under device/ */
	put("nvme0n1/device/dev", "259:0\n");
	put("nvme0n1/stat", stat_line(0, 0, 0, 0));
	fs::create_directories(fs::path(root) / "nvme0n1" / "queue");
	slave("dm-0", "sdb");
	slave("dm-0", "nvme0n1");

	struct disk_util *dm = disk_util_lookup(nullptr, 253, 0);
	ASSERT_NE(dm, nullptr);
	EXPECT_STREQ(dm->dus.name, "dm-0");

	std::vector<std::string> names;
	struct flist_head *e;
	flist_for_each(e, &dm->slaves) {
		struct disk_util *s = flist_entry(e, struct disk_util, slavelist);
		names.push_back(s->dus.name);
		EXPECT_EQ(s->users, 1u) << s->dus.name;
	}
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{ "nvme0n1", "sdb" }));
	EXPECT_EQ(dm->users, 0u);

	/* three records in all: the members are found by their own numbers */
	EXPECT_NE(disk_util_lookup(nullptr, 8, 16), nullptr);
	EXPECT_NE(disk_util_lookup(nullptr, 259, 0), nullptr);

	/* a job's file on the master counts for its members too */
	disk_util_inc(dm);
	flist_for_each(e, &dm->slaves)
		EXPECT_EQ(flist_entry(e, struct disk_util, slavelist)->users, 2u);
	disk_util_dec(dm);
	EXPECT_EQ(dm->users, 0u);
	flist_for_each(e, &dm->slaves)
		EXPECT_EQ(flist_entry(e, struct disk_util, slavelist)->users, 1u);
}

TEST_F(DiskUtil, UnreadableMembersStopTheScanWithoutARecordForThem)
{
	disk("md0", 9, 0);
	fs::create_directories(fs::path(root) / "md0" / "slaves");
	/* a link to nothing: its numbers cannot be opened */
	fs::create_symlink("../../gone", fs::path(root) / "md0" / "slaves" / "gone");

	struct disk_util *md = disk_util_lookup(nullptr, 9, 0);
	ASSERT_NE(md, nullptr);
	EXPECT_TRUE(flist_empty(&md->slaves));
}

TEST_F(DiskUtil, CountersAddUpWhileUsedAndAcrossA32BitWrap)
{
	disk("sdc", 8, 32, stat_line(10, 20, 4294967000ULL, 100));
	struct disk_util *du = disk_util_lookup(nullptr, 8, 32);
	ASSERT_NE(du, nullptr);

	disk_util_inc(du);
	/* 5 reads and 7 writes later; read ticks wrapped at 32 bits */
	put("sdc/stat", stat_line(15, 27, 200, 160));
	/* the last user's close takes the last sample */
	disk_util_dec(du);

	const struct disk_util_stats *s = &du->dus.s;
	EXPECT_EQ(s->ios[0], 5u);
	EXPECT_EQ(s->ios[1], 7u);
	EXPECT_EQ(s->sectors[0], 40u);
	EXPECT_EQ(s->sectors[1], 56u);
	EXPECT_EQ(s->merges[0], 0u);
	EXPECT_EQ(s->ticks[0], 496u);
	EXPECT_EQ(s->io_ticks, 60u);

	EXPECT_EQ(disk_util_delta32(4294967000ULL, 200), 496u);
	EXPECT_EQ(disk_util_delta32(5, 9), 4u);
	/* a counter past 32 bits never wraps */
	EXPECT_EQ(disk_util_delta32(1ULL << 33, 5), 5 - (1ULL << 33));
}

TEST(DiskUtilStat, ParsesTheKernelsLines)
{
	struct disk_util_stats s = {};

	/* the 17 fields of newer kernels; the in-flight count is skipped */
	ASSERT_EQ(disk_util_parse_stat("  1135 2 23832 69 1096 3845 41564 57 4 160 159 114 0 45186 25 15 6\n",
				       &s), 0);
	EXPECT_EQ(s.ios[0], 1135u);
	EXPECT_EQ(s.merges[0], 2u);
	EXPECT_EQ(s.sectors[0], 23832u);
	EXPECT_EQ(s.ticks[0], 69u);
	EXPECT_EQ(s.ios[1], 1096u);
	EXPECT_EQ(s.merges[1], 3845u);
	EXPECT_EQ(s.sectors[1], 41564u);
	EXPECT_EQ(s.ticks[1], 57u);
	EXPECT_EQ(s.io_ticks, 160u);
	EXPECT_EQ(s.time_in_queue, 159u);
	EXPECT_NE(disk_util_parse_stat("1 2 3 4 5 6 7 8 9 10\n", &s), 0);
	EXPECT_NE(disk_util_parse_stat("", &s), 0);
	EXPECT_NE(disk_util_parse_stat("a b c\n", &s), 0);
}

TEST_F(DiskUtil, FilesFindTheDeviceTheyLiveOn)
{
	struct stat st;
	ASSERT_EQ(stat(root.c_str(), &st), 0);
	/* the device that holds this test's directory, as a disk of the fake tree */
	disk("here", (int) major(st.st_dev), (int) minor(st.st_dev));
	put("file", "x");

	struct disk_util *du = init_per_file_disk_util(nullptr, (root + "/file").c_str());
	ASSERT_NE(du, nullptr);
	EXPECT_STREQ(du->dus.name, "here");
	/* a file not made yet belongs to its directory's device */
	EXPECT_EQ(init_per_file_disk_util(nullptr, (root + "/later").c_str()), du);
	/* a name given through a link is measured where the link leads */
	fs::create_symlink("/dev/null", fs::path(root) / "to-null");
	EXPECT_EQ(init_per_file_disk_util(nullptr, "/dev/null"), nullptr);
	EXPECT_EQ(init_per_file_disk_util(nullptr, (root + "/to-null").c_str()), nullptr);
	EXPECT_EQ(init_per_file_disk_util(nullptr, "/nonexistent-dir/x"), nullptr);
}

TEST_F(DiskUtil, ReportFormsOfADeviceWithMembers)
{
	disk("dm-1", 253, 1, stat_line(0, 0, 0, 0));
	disk("sdd", 8, 48, stat_line(0, 0, 0, 0));
	disk("sde", 8, 64, stat_line(0, 0, 0, 0));
	slave("dm-1", "sdd");
	slave("dm-1", "sde");
	struct disk_util *dm = disk_util_lookup(nullptr, 253, 1);
	ASSERT_NE(dm, nullptr);

	dm->dus.s = { { 10, 20 }, { 1, 2 }, { 80, 160 }, { 3, 4 }, 50, 60, 100 };
	struct flist_head *e;
	flist_for_each(e, &dm->slaves) {
		struct disk_util *s = flist_entry(e, struct disk_util, slavelist);
		const uint64_t busy = !strcmp(s->dus.name, "sdd") ? 30 : 80;
		s->dus.s = { { 5, 10 }, { 1, 1 }, { 40, 80 }, { 2, 2 }, busy, 30, 100 };
	}

	struct buf_output out;
	buf_output_init(&out);
	output_format = ZUB_OUTPUT_NORMAL;
	show_disk_util(0, nullptr, &out);
	std::string normal(out.buf, out.buflen);
	buf_output_free(&out);
	EXPECT_EQ(normal.substr(0, normal.find('\n', 1) + 1), "\nDisk stats (read/write):\n");
	EXPECT_NE(normal.find("    dm-1: ios=10/20, sectors=80/160, merge=1/2, ticks=3/4, in_queue=60, "
			      "util=50.00%, aggrios=5/10, aggsectors=40/80, aggrmerge=1/1, "
			      "aggrticks=2/2, aggrin_queue=30, aggrutil=80.00%\n"),
		  std::string::npos) << normal;
	EXPECT_NE(normal.find("\n  sdd: ios=5/10, sectors=40/80, merge=1/1, ticks=2/2, in_queue=30, "
			      "util=30.00%\n"),
		  std::string::npos) << normal;

	EXPECT_EQ(report(dm, 1), ";dm-1;10;20;1;2;3;4;60;50.00%;slaves;5;10;1;1;2;2;30;80.00%");
	/* a second report forms the sums afresh */
	EXPECT_EQ(report(dm, 1), ";dm-1;10;20;1;2;3;4;60;50.00%;slaves;5;10;1;1;2;2;30;80.00%");

	output_format = ZUB_OUTPUT_JSON;
	struct json_object *root_obj = json_create_object();
	show_disk_util(0, root_obj, nullptr);
	buf_output_init(&out);
	json_print_object(root_obj, &out);
	std::string js(out.buf, out.buflen);
	buf_output_free(&out);
	json_free_object(root_obj);
	EXPECT_NE(js.find("\"disk_util\""), std::string::npos);
	EXPECT_NE(js.find("\"aggr_write_merge\" : 1,"), std::string::npos) << js;
	EXPECT_NE(js.find("\"aggr_util\" : 80.000000"), std::string::npos) << js;
	EXPECT_NE(js.find("\"util\" : 50.000000"), std::string::npos) << js;
	output_format = ZUB_OUTPUT_NORMAL;
}

TEST(DiskUtilReport, NoTimeCoveredIsNoUtilisationAndNamesStayInTheirField)
{
	struct disk_util_stat dus = {};
	struct disk_util_agg agg = {};

	/* a name from a peer without its terminator */
	memset(dus.name, 'x', sizeof(dus.name));
	dus.s.io_ticks = 5;
	struct buf_output out;
	buf_output_init(&out);
	print_disk_util(&dus, &agg, 1, &out);
	std::string s(out.buf, out.buflen);
	buf_output_free(&out);
	EXPECT_EQ(s, ";" + std::string(64, 'x') + ";0;0;0;0;0;0;0;0.00%");

	dus.s.msec = 1;
	dus.s.io_ticks = 7;
	EXPECT_EQ(disk_util_percent(&dus.s), 100.0);
}
