#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "oslib/libmtd_int.h"
#include "test_util.h"

namespace {

/*
 * A fake system: <root>/class/mtd/mtdN/<attribute> files, a proc table and
 * the device directory of legacy mode. Attributes of a good NAND device
 * unless a test says otherwise; its "dev" names /dev/null (1:3), a real
 * character device no MTD call reaches.
 */
class FakeMtd : public ::testing::Test {
protected:
	char root[64] = "/tmp/zub-libmtd-XXXXXX";
	std::string proc;
	libmtd_t lib = nullptr;

	void SetUp() override
	{
		ASSERT_NE(mkdtemp(root), nullptr);
		proc = std::string(root) + "/proc_mtd";
	}

	void TearDown() override
	{
		libmtd_close(lib);
		std::string cmd = std::string("rm -rf ") + root;
		ASSERT_EQ(system(cmd.c_str()), 0);
	}

	static void put(const std::string &path, const std::string &text)
	{
		FILE *f = fopen(path.c_str(), "w");
		ASSERT_NE(f, nullptr) << path;
		fputs(text.c_str(), f);
		fclose(f);
	}

	std::string dev_dir(const std::string &entry)
	{
		std::string d = std::string(root) + "/class";
		mkdir(d.c_str(), 0755);
		d += "/mtd";
		mkdir(d.c_str(), 0755);
		d += "/" + entry;
		mkdir(d.c_str(), 0755);
		return d;
	}

	/* Device entry `entry` with the good attributes, changed by `over`. */
	void device(const std::string &entry, std::map<std::string, std::string> over = {})
	{
		std::map<std::string, std::string> attrs = {
			{ "dev", "1:3\n" }, { "name", "NAND simulator partition 0\n" },
			{ "type", "nand\n" }, { "erasesize", "131072\n" }, { "size", "134217728\n" },
			{ "writesize", "2048\n" }, { "subpagesize", "512\n" }, { "oobsize", "64\n" },
			{ "numeraseregions", "0\n" }, { "flags", "0x400\n" },
		};
		const std::string d = dev_dir(entry);

		for (const auto &[k, v] : over)
			attrs[k] = v;
		for (const auto &[k, v] : attrs)
			if (v != "-")	/* "-": the attribute is missing */
				put(d + "/" + k, v);
	}

	void open_lib()
	{
		lib = libmtd_open_at(root, proc.c_str(), root);
		ASSERT_NE(lib, nullptr);
	}

	void proc_table(const std::string &lines)
	{
		put(proc, PROC_MTD_FIRST + lines);
	}
};

/* The library's answer and its messages. */
struct Outcome {
	int ret;
	int err;
	std::string messages;
};

template <typename F> Outcome outcome(F call)
{
	StderrCapture cap;
	errno = 0;
	int ret = call();
	int err = errno;

	return { ret, err, cap.text() };
}

} /* namespace */

TEST_F(FakeMtd, WithoutMtdSysfsTheProcTableDescribesTheSystem)
{
	struct mtd_info info;

	proc_table("mtd0: 00800000 00020000 \"boot\"\n"
		   "mtd2: 08000000 00020000 \"NAND simulator partition 0\"\n");
	open_lib();
	EXPECT_EQ(lib->sysfs_supported, 0u);
	ASSERT_EQ(mtd_get_info(lib, &info), 0);
	EXPECT_EQ(info.mtd_dev_cnt, 2);
	EXPECT_EQ(info.lowest_mtd_num, 0);
	EXPECT_EQ(info.highest_mtd_num, 2);
	EXPECT_EQ(info.sysfs_supported, 0u);
	EXPECT_EQ(legacy_dev_present(lib, 2), 1);
	EXPECT_EQ(legacy_dev_present(lib, 1), 0);

	/* the node of a missing device: reported, and why nodes must exist here */
	struct mtd_dev_info mtd;
	testing::internal::CaptureStdout();
	Outcome o = outcome([&] { return mtd_get_dev_info1(lib, 0, &mtd); });
	fflush(stdout);
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(o.ret, -1);
	EXPECT_EQ(o.err, ENOENT);
	EXPECT_NE(o.messages.find("libmtd: error!: cannot open \"" + std::string(root) +
				  "/mtd0\"\n        error 2 (No such file or directory)\n"),
		  std::string::npos) << o.messages;
	EXPECT_EQ(out, "libmtd: MTD subsystem is old and does not support sysfs, so MTD "
		       "character device nodes have to exist\n");
	/* a node that is no MTD device */
	o = outcome([&] { return legacy_get_dev_info(lib, "/dev/null", &mtd); });
	EXPECT_EQ(o.err, EINVAL);
	EXPECT_EQ(o.messages, "libmtd: error!: \"/dev/null\" has major number 1, MTD devices "
			      "have major 90\n");
}

TEST_F(FakeMtd, ProcTableLines)
{
	const struct {
		const char *line;
		const char *message;	/* null: the line is good */
	} cases[] = {
		{ "mtd0: 00800000 00020000 \"boot\"\n", nullptr },
		{ "mtd7: 00800000 00020000 \"a \"quoted\" name\"\n", nullptr },
		{ "mtdx: 00800000 00020000 \"boot\"\n", "\"mtd%d: %llx %x\" pattern not found" },
		{ "mtd0: 00800000\n", "\"mtd%d: %llx %x\" pattern not found" },
		{ "mtd0: 00800000 00020000 boot\n", "opening \" not found" },
		{ "mtd0: 00800000 00020000 \"boot\nmtd1: 1 1 \"x\"\n", "closing \" not found" },
		{ "mtd0: 00800000 00020000 \"boot\" extra\n", "opening \"\n\" not found" },
		{ "mtd0: 00800000 00020000 \"boot\"", "opening \"\n\" not found" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		struct proc_parse_info pi;

		proc_table(c.line);
		ASSERT_EQ(proc_parse_start(&pi, proc.c_str()), 0);
		Outcome o = outcome([&] { return proc_parse_next(&pi); });
		if (!c.message) {
			EXPECT_EQ(o.ret, 1);
			EXPECT_EQ(o.messages, "");
		} else {
			EXPECT_EQ(o.ret, -1);
			EXPECT_EQ(o.err, EINVAL);
			EXPECT_EQ(o.messages, std::string("libmtd: error!: ") + c.message + "\n");
		}
		free(pi.buf);
	}

	/* the device 0 of an 8 MiB chip with 128 KiB erase blocks called boot */
	struct proc_parse_info pi;
	proc_table("mtd0: 00800000 00020000 \"boot\"\n");
	ASSERT_EQ(proc_parse_start(&pi, proc.c_str()), 0);
	ASSERT_EQ(proc_parse_next(&pi), 1);
	EXPECT_EQ(pi.mtd_num, 0);
	EXPECT_EQ(pi.size, 8LL << 20);
	EXPECT_EQ(pi.eb_size, 128 << 10);
	EXPECT_STREQ(pi.name, "boot");
	EXPECT_EQ(proc_parse_next(&pi), 0);
	free(pi.buf);

	/* a name of more than 127 bytes, and a table without its header */
	proc_table("mtd3: 1 1 \"" + std::string(128, 'n') + "\"\n");
	ASSERT_EQ(proc_parse_start(&pi, proc.c_str()), 0);
	Outcome o = outcome([&] { return proc_parse_next(&pi); });
	EXPECT_EQ(o.messages, "libmtd: error!: too long mtd3 device name\n");
	free(pi.buf);
	put(proc, "major minor  #blocks  name\n");
	o = outcome([&] { return proc_parse_start(&pi, proc.c_str()); });
	EXPECT_EQ(o.ret, -1);
	EXPECT_EQ(o.messages, "libmtd: error!: \"" + proc + "\" does not start with \"" +
				      PROC_MTD_FIRST + "\"\n");
}

/* Sysfs support is told by the first device entry, whichever number it has. */
TEST_F(FakeMtd, SysfsSupportFromTheFirstDeviceEntry)
{
	struct mtd_info info;

	dev_dir("mtd1ro");
	open_lib();
	EXPECT_EQ(lib->sysfs_supported, 0u) << "an entry that is no device";
	libmtd_close(lib);

	device("mtd1");
	device("mtd4");
	open_lib();
	EXPECT_EQ(lib->sysfs_supported, 1u);
	ASSERT_EQ(mtd_get_info(lib, &info), 0);
	EXPECT_EQ(info.mtd_dev_cnt, 2);
	EXPECT_EQ(info.lowest_mtd_num, 1);
	EXPECT_EQ(info.highest_mtd_num, 4);
	EXPECT_EQ(info.sysfs_supported, 1u);
}

TEST_F(FakeMtd, DeviceFromSysfsAttributes)
{
	struct mtd_dev_info mtd;

	device("mtd1", { { "dev", "1:7\n" } });
	device("mtd2", { { "dev", "-" } });	/* a number without its node is skipped */
	device("mtd3");
	open_lib();
	ASSERT_EQ(mtd_get_dev_info(lib, "/dev/null", &mtd), 0);
	EXPECT_EQ(mtd.mtd_num, 3);
	EXPECT_EQ(mtd.major, 1);
	EXPECT_EQ(mtd.minor, 3);
	EXPECT_STREQ(mtd.name, "NAND simulator partition 0");
	EXPECT_STREQ(mtd.type_str, "nand");
	EXPECT_EQ(mtd.type, 4);
	EXPECT_EQ(mtd.size, 128LL << 20);
	EXPECT_EQ(mtd.eb_size, 128 << 10);
	EXPECT_EQ(mtd.eb_cnt, 1024);
	EXPECT_EQ(mtd.min_io_size, 2048);
	EXPECT_EQ(mtd.subpage_size, 512);
	EXPECT_EQ(mtd.oob_size, 64);
	EXPECT_EQ(mtd.region_cnt, 0);
	EXPECT_EQ(mtd.writable, 1u);
	EXPECT_EQ(mtd.bb_allowed, 1u);

	/* a NOR chip is read-only here and has no bad blocks */
	device("mtd3", { { "type", "nor\n" }, { "flags", "0x0\n" } });
	ASSERT_EQ(mtd_get_dev_info1(lib, 3, &mtd), 0);
	EXPECT_EQ(mtd.type, 3);
	EXPECT_EQ(mtd.writable, 0u);
	EXPECT_EQ(mtd.bb_allowed, 0u);

	Outcome o = outcome([&] { return mtd_get_dev_info1(lib, 9, &mtd); });
	EXPECT_EQ(o.err, ENODEV);

	/* a node that is not a character device */
	const std::string plain = std::string(root) + "/plain";
	put(plain, "");
	o = outcome([&] { return mtd_get_dev_info(lib, plain.c_str(), &mtd); });
	EXPECT_EQ(o.ret, -1);
	EXPECT_EQ(o.err, EINVAL);
	EXPECT_EQ(o.messages, "libmtd: error!: \"" + plain + "\" is not a character device\n");
}

/*
 * What sysfs says is a claim: each malformed attribute fails the device with
 * its message, and a geometry no operation could divide by is refused.
 */
TEST_F(FakeMtd, MalformedAttributesRefuseTheDevice)
{
	const std::string at = std::string(root) + "/class/mtd/mtd0/";
	const struct {
		const char *attr;
		std::string value;
		std::string message;
	} cases[] = {
		{ "erasesize", "-5\n", "negative value -5 in \"" + at + "erasesize\"" },
		{ "erasesize", "12ab\n", "cannot read integer from \"" + at + "erasesize\"\n" },
		{ "erasesize", "4294967296\n",
		  "value 4294967296 read from file \"" + at + "erasesize\" is out of range" },
		{ "size", std::string(60, '1') + "\n",
		  "contents of \"" + at + "size\" is too long" },
		{ "dev", "1-3\n", "\"" + at + "dev\" does not have major:minor format" },
		{ "name", std::string(128, 'n') + "\n", "contents of \"" + at + "name\" is too long" },
		{ "erasesize", "0\n", "mtd0 (NAND simulator partition 0) has insane eraseblock size 0" },
		{ "erasesize", "1024\n",
		  "mtd0 (NAND simulator partition 0) has insane eraseblock size 1024" },
		{ "writesize", "0\n", "mtd0 (NAND simulator partition 0) has insane min. I/O unit size 0" },
		{ "subpagesize", "0\n", "mtd0 (NAND simulator partition 0) has insane sub-page size 0" },
		{ "size", "65536\n", "mtd0 (NAND simulator partition 0) has insane size 65536" },
		{ "size", "281474976710656\n",
		  "mtd0 (NAND simulator partition 0) has insane size 281474976710656" },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.attr) + "=" + c.value);
		struct mtd_dev_info mtd;

		device("mtd0", { { c.attr, c.value } });
		open_lib();
		Outcome o = outcome([&] { return mtd_get_dev_info1(lib, 0, &mtd); });
		EXPECT_EQ(o.ret, -1);
		EXPECT_EQ(o.err, EINVAL);
		EXPECT_EQ(o.messages, "libmtd: error!: " + c.message + "\n");
		libmtd_close(lib);
		lib = nullptr;
	}
}

/*
 * Operations on an open device, against a regular file: addresses land
 * where the erase block and offset say, and the library's checks refuse
 * before any call is made (a descriptor of -1 would answer EBADF).
 */
TEST_F(FakeMtd, OperationsAddressEraseBlocks)
{
	struct mtd_dev_info mtd = {};
	char page[2048], back[2048];

	mtd.mtd_num = 1;
	mtd.eb_size = 128 << 10;
	mtd.eb_cnt = 4;
	mtd.size = 4LL * mtd.eb_size;
	mtd.min_io_size = 2048;
	mtd.subpage_size = 512;
	mtd.oob_size = 64;
	open_lib();

	const std::string path = std::string(root) + "/chip";
	int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, mtd.size), 0);

	memset(page, 'p', sizeof(page));
	ASSERT_EQ(mtd_write(lib, &mtd, fd, 2, 4096, page, 2048, nullptr, 0, 0), 0);
	ASSERT_EQ(pread(fd, back, sizeof(back), 2 * (128 << 10) + 4096), 2048);
	EXPECT_EQ(memcmp(back, page, sizeof(page)), 0);
	memset(back, 0, sizeof(back));
	ASSERT_EQ(mtd_read(&mtd, fd, 2, 4096, back, 2048), 0);
	EXPECT_EQ(memcmp(back, page, sizeof(page)), 0);
	/* a device without bad blocks answers "good" without asking */
	EXPECT_EQ(mtd_is_bad(&mtd, -1, 3), 0);

	const struct {
		const char *what;
		std::function<int()> call;
		std::string message;
	} refused[] = {
		{ "erase past the end", [&] { return mtd_erase(lib, &mtd, -1, 4); },
		  "bad eraseblock number 4, mtd1 has 4 eraseblocks" },
		{ "negative block", [&] { return mtd_is_bad(&mtd, -1, -1); },
		  "bad eraseblock number -1, mtd1 has 4 eraseblocks" },
		{ "read across the block", [&] { return mtd_read(&mtd, -1, 0, 129024, back, 4096); },
		  "bad offset 129024 or length 4096, mtd1 eraseblock size is 131072" },
		{ "write off the sub-page", [&] {
			  return mtd_write(lib, &mtd, -1, 0, 256, page, 512, nullptr, 0, 0); },
		  "write offset 256 is not aligned to mtd1 min. I/O size 512" },
		{ "write of part of a sub-page", [&] {
			  return mtd_write(lib, &mtd, -1, 0, 0, page, 100, nullptr, 0, 0); },
		  "write length 100 is not aligned to mtd1 min. I/O size 512" },
	};
	for (const auto &r : refused) {
		SCOPED_TRACE(r.what);
		Outcome o = outcome(r.call);
		EXPECT_EQ(o.ret, -1);
		EXPECT_EQ(o.err, EINVAL);
		EXPECT_EQ(o.messages, "libmtd: error!: " + r.message + "\n");
	}
	/* marking a bad block where none can be is refused, silently */
	Outcome o = outcome([&] { return mtd_mark_bad(&mtd, -1, 0); });
	EXPECT_EQ(o.err, EINVAL);
	EXPECT_EQ(o.messages, "");
	close(fd);
}

/*
 * A kernel without MEMERASE64 (a regular file answers ENOTTY to both calls):
 * the first erase falls back to MEMERASE, and the handle remembers it; a
 * block past what MEMERASE addresses is then refused.
 */
TEST_F(FakeMtd, EraseFallsBackToThe32BitCallOnce)
{
	struct mtd_dev_info mtd = {};

	mtd.mtd_num = 0;
	mtd.eb_size = 128 << 10;
	mtd.eb_cnt = 65536;
	mtd.size = (long long) mtd.eb_cnt * mtd.eb_size;
	mtd.min_io_size = mtd.subpage_size = 2048;
	mtd.bb_allowed = 1;
	open_lib();

	const std::string path = std::string(root) + "/chip";
	int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
	ASSERT_GE(fd, 0);

	EXPECT_EQ(lib->offs64_ioctls, 0);
	Outcome o = outcome([&] { return mtd_erase(lib, &mtd, fd, 1); });
	EXPECT_EQ(o.ret, -1);
	EXPECT_EQ(o.err, ENOTTY);
	EXPECT_EQ(o.messages, "libmtd: error!: MEMERASE ioctl failed for eraseblock 1 (mtd0)\n"
			      "        error 25 (Inappropriate ioctl for device)\n");
	EXPECT_EQ(lib->offs64_ioctls, 1);

	o = outcome([&] { return mtd_erase(lib, &mtd, fd, 40000); });
	EXPECT_EQ(o.err, EINVAL);
	EXPECT_EQ(o.messages, "libmtd: error!: this system can address only 32767 eraseblocks\n");

	o = outcome([&] { return mtd_is_bad(&mtd, fd, 0); });
	EXPECT_EQ(o.ret, -1);
	EXPECT_EQ(o.messages, "libmtd: error!: MEMGETBADBLOCK ioctl failed for eraseblock 0 (mtd0)\n"
			      "        error 25 (Inappropriate ioctl for device)\n");
	close(fd);
}
