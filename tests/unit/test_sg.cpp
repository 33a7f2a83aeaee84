/*
 * Checks how sg requests are turned into SCSI command bytes and how device answers and errors are
 * read back. The build cases go through zub_sgio_build, which either fills a command with its
 * bytes, length, transfer direction, transfer size and flags, or returns EINVAL. Other cases cover
 * the UNMAP list, capacity and stream helpers, the error text and the job options. Expected bytes
 * are hex strings compared by bytes_match, with bars setting the fields apart. No device is
 * opened; answers and completed requests are made up in memory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bytes_table.h"
#include "engine_job.h"
#include "engines/sg.h"

using namespace enginetest;

namespace {

// Offsets and lengths below are in bytes while commands count blocks, so 4096 bytes appear in a
// command as 8.
constexpr uint32_t BS = 512;

// Options not named here stay zero, so a row lists only what it depends on; FUA and polling are
// off by default.
struct sg_options opts(unsigned int mode, unsigned int readfua = 0, unsigned int writefua = 0,
		       unsigned int hipri = 0)
{
	struct sg_options o = {};

	o.write_mode = mode;
	o.readfua = readfua;
	o.writefua = writefua;
	o.hipri = hipri;
	return o;
}

} /* namespace */

/*
 * The command of each unit as SCSI Block Commands lays it out: opcode and
 * form by address and count, flags, and what moves how far.
 */
TEST(SgCommands, UnitCommandsByDirectionAndWriteMode)
{
	// The rows switch to the 16-byte form at this block, not after it: one block at far - BS still
	// gets a 10-byte command. The ULL suffix keeps the product in 64 bits.
	const uint64_t far = (0xffffffffULL) * BS;	/* block 0xffffffff */
	// Rows sit on both sides of each limit. A 10-byte command has a 16-bit block count, so 65535
	// blocks (ff ff) fit, while 65536 need the 16-byte form and its 32-bit count (00 01 00 00).
	const struct {
		const char *what;
		enum zub_ddir ddir;
		struct sg_options o;
		uint64_t offset, len;
		// Ten-byte commands are written out with six trailing zeros because the whole cdb array is
		// compared, not just cmd_len bytes.
		const char *cdb;
		unsigned int cmd_len;
		int dir;
		// Bytes moved over the bus, which can differ from len. WRITE SAME over 65536 bytes counts
		// 0x80 blocks in the command but sends a single 512-byte block, and the forms without a
		// data buffer send 0.
		uint64_t dxfer_len;
		// Polling is expected on plain reads and writes only: the write-and-verify row asks for
		// both FUA and polling, yet expects flags 0 and a second byte of 00.
		unsigned int flags;
	} cases[] = {
		{ "read(10)", DDIR_READ, opts(1), 4096, 4096,
		  "28 00 | 00 00 00 08 | 00 | 00 08 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_FROM_DEV,
		  4096, 0 },
		{ "read fua, polled", DDIR_READ, opts(1, 1, 0, 1), 0, 512,
		  "28 08 | 00 00 00 00 | 00 | 00 01 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_FROM_DEV,
		  512, SGV4_FLAG_HIPRI },
		{ "last 10-byte block", DDIR_READ, opts(1), far - BS, 512,
		  "28 00 | ff ff ff fe | 00 | 00 01 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_FROM_DEV,
		  512, 0 },
		{ "read(16) past it", DDIR_READ, opts(1), far, 4096,
		  "88 00 | 00 00 00 00 ff ff ff ff | 00 00 00 08 | 00 00", 16, SG_DXFER_FROM_DEV,
		  4096, 0 },
		{ "65535 blocks", DDIR_READ, opts(1), 0, 65535ULL * BS,
		  "28 00 | 00 00 00 00 | 00 | ff ff | 00 | 00 00 00 00 00 00", 10, SG_DXFER_FROM_DEV,
		  65535ULL * BS, 0 },
		{ "65536 blocks", DDIR_READ, opts(1), 0, 65536ULL * BS,
		  "88 00 | 00 00 00 00 00 00 00 00 | 00 01 00 00 | 00 00", 16, SG_DXFER_FROM_DEV,
		  65536ULL * BS, 0 },
		{ "write fua, polled", DDIR_WRITE, opts(ZUB_SG_WRITE, 0, 1, 1), 1024, 1024,
		  "2a 08 | 00 00 00 02 | 00 | 00 02 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_TO_DEV,
		  1024, SGV4_FLAG_HIPRI },
		{ "write(16)", DDIR_WRITE, opts(ZUB_SG_WRITE), far, 512,
		  "8a 00 | 00 00 00 00 ff ff ff ff | 00 00 00 01 | 00 00", 16, SG_DXFER_TO_DEV, 512,
		  0 },
		{ "write and verify", DDIR_WRITE, opts(ZUB_SG_WRITE_VERIFY, 0, 1, 1), 0, 4096,
		  "2e 00 | 00 00 00 00 | 00 | 00 08 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_TO_DEV,
		  4096, 0 },
		{ "write and verify(16)", DDIR_WRITE, opts(ZUB_SG_WRITE_VERIFY), far, 4096,
		  "8e 00 | 00 00 00 00 ff ff ff ff | 00 00 00 08 | 00 00", 16, SG_DXFER_TO_DEV, 4096,
		  0 },
		{ "write same: one block sent", DDIR_WRITE, opts(ZUB_SG_WRITE_SAME), 8192, 65536,
		  "41 00 | 00 00 00 10 | 00 | 00 80 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_TO_DEV,
		  BS, 0 },
		{ "write same(16)", DDIR_WRITE, opts(ZUB_SG_WRITE_SAME), far, 65536,
		  "93 00 | 00 00 00 00 ff ff ff ff | 00 00 00 80 | 00 00", 16, SG_DXFER_TO_DEV, BS, 0 },
		{ "write same, no data block", DDIR_WRITE, opts(ZUB_SG_WRITE_SAME_NDOB), 8192, 65536,
		  "93 01 | 00 00 00 00 00 00 00 10 | 00 00 00 80 | 00 00", 16, SG_DXFER_NONE, 0, 0 },
		{ "write stream", DDIR_WRITE, opts(ZUB_SG_WRITE_STREAM, 0, 1), far, 4096,
		  "9a 08 | 00 00 00 00 ff ff ff ff | 12 34 | 00 08 | 00 00", 16, SG_DXFER_TO_DEV,
		  4096, 0 },
		{ "verify, no compare", DDIR_WRITE, opts(ZUB_SG_VERIFY_BYTCHK_00), 512, 4096,
		  "2f 00 | 00 00 00 01 | 00 | 00 08 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_NONE, 0,
		  0 },
		{ "verify against the buffer", DDIR_WRITE, opts(ZUB_SG_VERIFY_BYTCHK_01), 512, 4096,
		  "2f 02 | 00 00 00 01 | 00 | 00 08 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_TO_DEV,
		  4096, 0 },
		{ "verify against one block", DDIR_WRITE, opts(ZUB_SG_VERIFY_BYTCHK_11), 512, 4096,
		  "2f 06 | 00 00 00 01 | 00 | 00 08 | 00 | 00 00 00 00 00 00", 10, SG_DXFER_TO_DEV,
		  BS, 0 },
		{ "verify(16)", DDIR_WRITE, opts(ZUB_SG_VERIFY_BYTCHK_11), far, 4096,
		  "8f 06 | 00 00 00 00 ff ff ff ff | 00 00 00 08 | 00 00", 16, SG_DXFER_TO_DEV, BS, 0 },
		{ "synchronize cache", DDIR_SYNC, opts(1), 4096, 0,
		  "35 00 00 00 00 00 00 00 00 00 | 00 00 00 00 00 00", 10, SG_DXFER_NONE, 0, 0 },
		{ "synchronize cache(16)", DDIR_DATASYNC, opts(1), far, 0,
		  "91 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", 16, SG_DXFER_NONE, 0, 0 },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Left uninitialised on purpose of the comparison: the builder has to set each field
		// checked below, including the unused tail of cdb.
		struct sgio_command cmd;

		// The stream ID 0x1234 is passed for every row but may show up only in the write stream
		// command, as 12 34.
		ASSERT_EQ(zub_sgio_build(&cmd, c.ddir, c.offset, c.len, BS, &c.o, 0x1234), 0);
		EXPECT_TRUE(bytes_match(cmd.cdb, sizeof(cmd.cdb), c.cdb));
		EXPECT_EQ(cmd.cmd_len, c.cmd_len);
		EXPECT_EQ(cmd.dxfer_direction, c.dir);
		EXPECT_EQ(cmd.dxfer_len, c.dxfer_len);
		EXPECT_EQ(cmd.flags, c.flags);
	}
}

/* What no command can say is refused, never cut or rounded. */
TEST(SgCommands, UnitsNoCommandCanCarry)
{
	const struct {
		const char *what;
		enum zub_ddir ddir;
		unsigned int mode;
		uint64_t offset, len;
		// Varies by row: size 1 lets 0x100000000 bytes mean 2^32 blocks, one more than a 32-bit
		// count holds, and size 0 must be refused before anything is divided by it.
		uint32_t bs;
	} cases[] = {
		{ "length off the block size", DDIR_READ, 1, 0, 4000, BS },
		{ "offset off the block size", DDIR_WRITE, 1, 256, 4096, BS },
		{ "no blocks: WRITE SAME would write to the end", DDIR_WRITE, ZUB_SG_WRITE_SAME, 0, 0,
		  BS },
		{ "a stream write of 65536 blocks", DDIR_WRITE, ZUB_SG_WRITE_STREAM, 0, 65536ULL * BS,
		  BS },
		{ "more than 32-bit blocks", DDIR_READ, 1, 0, 0x100000000ULL, 1 },
		{ "no block size", DDIR_READ, 1, 0, 4096, 0 },
		{ "a trim is an UNMAP", DDIR_TRIM, 1, 0, 4096, BS },
		{ "an unknown write mode", DDIR_WRITE, 9, 0, 4096, BS },
	};

	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct sg_options o = opts(c.mode);
		struct sgio_command cmd;

		EXPECT_EQ(zub_sgio_build(&cmd, c.ddir, c.offset, c.len, c.bs, &o, 1), EINVAL);
	}
	/* the stream write's 16-bit count holds 65535 */
	struct sg_options o = opts(ZUB_SG_WRITE_STREAM);
	struct sgio_command cmd;
	ASSERT_EQ(zub_sgio_build(&cmd, DDIR_WRITE, 0, 65535ULL * BS, BS, &o, 1), 0);
	// Bytes 10 and 11 carry the stream ID, 1 here, and bytes 12 and 13 the block count.
	EXPECT_TRUE(bytes_match(cmd.cdb + 10, 4, "00 01 | ff ff"));
}

/* Three trims become one UNMAP of three descriptors and a 56-byte list. */
TEST(SgCommands, UnmapOfThreeTrims)
{
	uint8_t cdb[10], param[SGIO_UNMAP_HDR_LEN + 3 * SGIO_UNMAP_DESC_LEN];

	// The non-zero fill shows that the helpers write the reserved bytes too; a skipped one would
	// still read ee.
	memset(param, 0xee, sizeof(param));
	zub_sgio_unmap_desc(param, 0, 8, 8);
	zub_sgio_unmap_desc(param, 1, 0x123456789aULL, 1);
	zub_sgio_unmap_desc(param, 2, 0, 0xffffffff);
	// Both lengths follow from the descriptor count: three descriptors of 16 bytes give 0x30, and
	// the whole 56-byte list less its own 2-byte length field gives 0x36.
	zub_sgio_unmap_header(param, 3);
	EXPECT_EQ(zub_sgio_unmap_cdb(cdb, 3), 10u);
	EXPECT_TRUE(bytes_match(cdb, sizeof(cdb), "42 00 | 00 00 00 00 00 | 00 38 | 00"));
	EXPECT_TRUE(bytes_match(param, sizeof(param),
				"00 36 | 00 30 | 00 00 00 00 |"
				"00 00 00 00 00 00 00 08 | 00 00 00 08 | 00 00 00 00 |"
				"00 00 00 12 34 56 78 9a | 00 00 00 01 | 00 00 00 00 |"
				"00 00 00 00 00 00 00 00 | ff ff ff ff | 00 00 00 00"));
}

/* READ CAPACITY: the CDBs, and the answers read as the device wrote them. */
TEST(SgCommands, ReadCapacity)
{
	uint8_t cdb[16];

	EXPECT_EQ(zub_sgio_read_capacity10_cdb(cdb), 10u);
	EXPECT_TRUE(bytes_match(cdb, 10, "25 00 00 00 00 00 00 00 00 00"));
	EXPECT_EQ(zub_sgio_read_capacity16_cdb(cdb), 16u);
	EXPECT_TRUE(bytes_match(cdb, 16, "9e 10 | 00 00 00 00 00 00 00 00 | 00 00 00 20 | 00 00"));

	// A return of 1 means the 10-byte answer is saturated at ffffffff and the 16-byte command has
	// to be asked. When the block size is zero, the last block is still stored alongside EIO; a
	// short answer leaves both results at 0.
	const struct {
		const char *what;
		bool sixteen;
		// Its size is the number of bytes received. Values are big-endian and name the last block,
		// not the count: 0x1ffff means 0x20000 blocks, which at 512 bytes is 64 MiB. The parsers
		// need 8 and 12 bytes respectively.
		std::vector<uint8_t> answer;
		int ret;
		uint32_t bs;
		uint64_t max_lba;
	} cases[] = {
		{ "64 MiB of 512-byte blocks", false, { 0, 1, 0xff, 0xff, 0, 0, 2, 0 }, 0, 512,
		  0x1ffff },
		{ "too large for (10)", false, { 0xff, 0xff, 0xff, 0xff, 0, 0, 2, 0 }, 1, 512,
		  0xffffffff },
		{ "no block size", false, { 0, 0, 0, 1, 0, 0, 0, 0 }, EIO, 0, 1 },
		{ "a short answer", false, { 0, 1, 0xff, 0xff, 0, 0, 2 }, EIO, 0, 0 },
		{ "(16)", true, { 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0, 0 }, 0, 4096, 0x100000000ULL },
		{ "(16) short", true, { 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10 }, EIO, 0, 0 },
		{ "(16) no block size", true, { 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0 }, EIO, 0, 9 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		uint32_t bs = 0;
		uint64_t max_lba = 0;
		int ret = c.sixteen ? zub_sgio_parse_capacity16(c.answer.data(), c.answer.size(), &bs,
								&max_lba)
				    : zub_sgio_parse_capacity10(c.answer.data(), c.answer.size(), &bs,
								&max_lba);

		EXPECT_EQ(ret, c.ret);
		EXPECT_EQ(bs, c.bs);
		EXPECT_EQ(max_lba, c.max_lba);
	}
}

// Opening (9e 34) leaves the ID field zero even though 0x4321 is passed, since the device picks
// the ID; closing (9e 54) must name it.
TEST(SgCommands, StreamControl)
{
	uint8_t cdb[16];

	EXPECT_EQ(zub_sgio_stream_control_cdb(cdb, true, 0x4321), 16u);
	EXPECT_TRUE(bytes_match(cdb, 16, "9e 34 | 00 00 | 00 00 | 00 00 00 00 | 00 00 00 08 | 00 00"));
	zub_sgio_stream_control_cdb(cdb, false, 0x4321);
	EXPECT_TRUE(bytes_match(cdb, 16, "9e 54 | 00 00 | 43 21 | 00 00 00 00 | 00 00 00 08 | 00 00"));

	// The ID is in bytes 4 and 5, so a 5-byte answer holds only half of it. A result of 0 stands
	// for no stream.
	const uint8_t opened[8] = { 0, 0, 0, 8, 0, 7, 0, 0 }, none[8] = {};
	EXPECT_EQ(zub_sgio_parse_stream_open(opened, 8), 7);
	EXPECT_EQ(zub_sgio_parse_stream_open(opened, 5), 0);	/* the ID was not sent */
	EXPECT_EQ(zub_sgio_parse_stream_open(none, 8), 0);
}

/* The error report of a completed request, field by field as the driver filled it. */
TEST(SgCommands, ErrorDetails)
{
	uint8_t cdb[10] = { 0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0 };
	uint8_t sense[SGIO_SENSE_LEN] = { 0x70, 0, 0x05, 0 };
	uint8_t param[24] = { 0, 0x16, 0, 0x10 };
	struct sg_io_hdr h = {};
	char *text;

	h.cmdp = cdb;
	h.cmd_len = sizeof(cdb);
	h.sbp = sense;
	h.mx_sb_len = sizeof(sense);
	// The caller owns the returned text and frees it. With info still zero, the report is this one
	// sentence.
	text = zub_sgio_errdetails_text(&h, false);
	EXPECT_STREQ(text, "SG Driver did not report a Host, Driver or Device check");
	free(text);

	h.info = SG_INFO_CHECK;
	h.host_status = 3;
	// The driver status is read as two halves: 8 names the sense error and 0x20 the suggestion to
	// abort. In 0x0c below, the low half is unknown and the empty high half prints nothing, hence
	// "Unknown; . ".
	h.driver_status = 0x28;
	h.status = 0x02;
	h.sb_len_wr = 4;
	h.resid = 512;
	h.dxfer_len = 4096;
	text = zub_sgio_errdetails_text(&h, false);
	EXPECT_STREQ(text, "SG Host Status: 0x03; SG_ERR_DID_TIME_OUT. "
			   "SG Driver Status: 0x28; SG_ERR_DRIVER_SENSE; SG_ERR_SUGGEST_ABORT. "
			   "SG SCSI Status: 0x02; CHECK_CONDITION. "
			   "Sense Data (4 bytes): 70 00 05 00. "
			   "SG Driver: 512 bytes out of 4096 not transferred. "
			   "cdb: 28 00 00 00 00 08 00 00 08 00. ");
	free(text);

	/* codes no table names; a sense count beyond its buffer; an UNMAP's list */
	h.host_status = 99;
	h.driver_status = 0x0c;
	h.status = 0x60;
	// The count is limited to mx_sb_len, so 64 bytes are reported instead of reading past the
	// sense buffer.
	h.sb_len_wr = 200;
	h.resid = 0;
	h.dxferp = param;
	h.dxfer_len = 24;
	h.cmd_len = 10;
	cdb[0] = 0x42;
	text = zub_sgio_errdetails_text(&h, true);
	const std::string t = text;
	free(text);
	// 97 is the exact length of the expected text; change the two together.
	EXPECT_EQ(t.substr(0, 97), "SG Host Status: 0x63; Unknown. SG Driver Status: 0x0c; Unknown; . "
				     "SG SCSI Status: 0x60; Unknown. ");
	EXPECT_NE(t.find("Sense Data (64 bytes): 70 00 05 00 00"), std::string::npos) << t;
	// With resid at 0 the "not transferred" sentence is dropped, so cdb directly follows the sense
	// bytes. Passing true adds the dxferp bytes.
	EXPECT_NE(t.find(". cdb: 42 00 00 00 00 08 00 00 08 00. dxferp: 00 16 00 10 00"),
		  std::string::npos) << t;

	/* a list longer than the report holds is cut at the report's end */
	static uint8_t big[8 + 16 * 128];
	h.dxferp = big;
	h.dxfer_len = sizeof(big);
	text = zub_sgio_errdetails_text(&h, true);
	// 2056 bytes at three characters each would far exceed this; 1023 characters plus the
	// terminator make 1024.
	EXPECT_EQ(strlen(text), 1023u);
	free(text);
}

/* The engine's options as a job file gives them. */
TEST(SgCommands, WriteModeNames)
{
	// Two modes have a second spelling: "verify" selects write and verify, not one of the
	// VERIFY-only modes, and "same" selects write same.
	const struct {
		const char *name;
		unsigned int mode;
	} names[] = {
		{ "write", ZUB_SG_WRITE }, { "write_and_verify", ZUB_SG_WRITE_VERIFY },
		{ "verify", ZUB_SG_WRITE_VERIFY }, { "write_same", ZUB_SG_WRITE_SAME },
		{ "same", ZUB_SG_WRITE_SAME }, { "write_same_ndob", ZUB_SG_WRITE_SAME_NDOB },
		{ "verify_bytchk_00", ZUB_SG_VERIFY_BYTCHK_00 },
		{ "verify_bytchk_01", ZUB_SG_VERIFY_BYTCHK_01 },
		{ "verify_bytchk_11", ZUB_SG_VERIFY_BYTCHK_11 },
		{ "write_stream", ZUB_SG_WRITE_STREAM },
	};

	setup_once();
	for (const auto &n : names) {
		SCOPED_TRACE(n.name);
		Job job({ "ioengine=sg", std::string("sg_write_mode=") + n.name, "stream_id=65535" });

		ASSERT_EQ(job.parse_ret, 0);
		// The options are read through td->eo only after parsing is known to have succeeded.
		const struct sg_options *o = (const struct sg_options *) job.td->eo;
		EXPECT_EQ(o->write_mode, n.mode);
		EXPECT_EQ(o->stream_id, 65535u);
	}
	Job defaults({ "ioengine=sg" });
	ASSERT_EQ(defaults.parse_ret, 0);
	EXPECT_EQ(((const struct sg_options *) defaults.td->eo)->write_mode, (unsigned) ZUB_SG_WRITE);
	/* a stream ID the 16-bit field cannot hold, and a mode that does not exist */
	EXPECT_NE(Job({ "ioengine=sg", "stream_id=65536" }).parse_ret, 0);
	EXPECT_NE(Job({ "ioengine=sg", "sg_write_mode=erase" }).parse_ret, 0);
}
