/*
 * NVMe helpers: a namespace's block layout from its Identify records, the
 * bytes of the commands built for units, protection-information tuples
 * checked against an independent bit-by-bit CRC, and zone descriptors.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/uio.h>
#include <vector>

#include "bytes_table.h"
#include "engines/nvme.h"
#include "file.h"
#include "io_u.h"
#include "test_util.h"
#include "zbd_types.h"

namespace {

/* The published CRCs, one bit at a time: CRC-16/T10-DIF and CRC-64/NVME. */
uint16_t oracle_crc16(const uint8_t *p, size_t len, uint16_t crc = 0)
{
	for (size_t i = 0; i < len; i++) {
		crc ^= (uint16_t) (p[i] << 8);
		for (int b = 0; b < 8; b++)
			crc = (uint16_t) (crc & 0x8000 ? (crc << 1) ^ 0x8bb7 : crc << 1);
	}
	return crc;
}

uint64_t oracle_crc64(const uint8_t *p, size_t len)
{
	uint64_t crc = ~0ULL;

	for (size_t i = 0; i < len; i++) {
		crc ^= p[i];
		for (int b = 0; b < 8; b++)
			crc = crc & 1 ? (crc >> 1) ^ 0x9a6c9329ac4bc9b5ULL : crc >> 1;
	}
	return ~crc;
}

uint64_t be(const uint8_t *p, unsigned int n)
{
	uint64_t v = 0;

	for (unsigned int i = 0; i < n; i++)
		v = v << 8 | p[i];
	return v;
}

struct nvme_id_ns id_ns(unsigned int ds, unsigned int ms, uint8_t flbas, uint8_t dps,
			uint8_t nlbaf = 0)
{
	struct nvme_id_ns ns = {};
	const unsigned int index = (flbas & 0xf) | (nlbaf > 15 ? ((flbas >> 5) & 3) << 4 : 0);

	ns.nlbaf = nlbaf;
	ns.flbas = flbas;
	ns.dps = dps;
	ns.lbaf[index].ds = (uint8_t) ds;
	ns.lbaf[index].ms = (uint16_t) ms;
	return ns;
}

} /* namespace */

TEST(NvmeOracle, CheckValues)
{
	const uint8_t digits[] = "123456789";

	EXPECT_EQ(oracle_crc16(digits, 9), 0xd0db);
	EXPECT_EQ(oracle_crc64(digits, 9), 0xae8b14860a799888ULL);
}

/* Block sizes, metadata and PI settings a format gives. */
TEST(NvmeLayout, FromIdentify)
{
	struct nvme_nvm_id_ns nvm64 = {}, stag = {};
	const struct {
		const char *what;
		struct nvme_id_ns ns;
		const struct nvme_nvm_id_ns *nvm;
		unsigned int pi_act;
		struct nvme_data want;
		uint32_t interval;
	} cases[] = {
		{ "512+8 type 1, the controller's PI", id_ns(9, 8, 0, 1), nullptr, 1,
		  { 0, 9, 512, 0, 0, 8, 1, NVME_NVM_NS_16B_GUARD, 0 }, 0 },
		{ "512+8 type 1 tuple first, host PI", id_ns(9, 8, 0, 1 | 8), nullptr, 0,
		  { 0, 9, 512, 0, 8, 8, 1, NVME_NVM_NS_16B_GUARD, 8 }, 0 },
		{ "4096+64 extended, tuple last", id_ns(12, 64, 0x10, 1), nullptr, 0,
		  { 0, 0, 4096, 4160, 64, 8, 1, NVME_NVM_NS_16B_GUARD, 0 }, 4160 - 8 },
		{ "512+16 64-bit guard, separate", id_ns(9, 16, 0, 1), &nvm64, 0,
		  { 0, 9, 512, 0, 16, 16, 1, NVME_NVM_NS_64B_GUARD, 0 }, 0 },
		{ "512+16 64-bit guard, the controller's PI", id_ns(9, 16, 0, 1), &nvm64, 1,
		  { 0, 9, 512, 0, 0, 16, 1, NVME_NVM_NS_64B_GUARD, 0 }, 0 },
		{ "4096 no metadata", id_ns(12, 0, 0, 0), nullptr, 1,
		  { 0, 12, 4096, 0, 0, 0, 0, 0, 0 }, 0 },
		/* index 18: bits 0-3 of flbas and bits 5-6 above them */
		{ "format 18 of 20", id_ns(12, 8, 0x2 | 1 << 5, 3, 19), nullptr, 1,
		  { 0, 12, 4096, 0, 0, 8, 3, NVME_NVM_NS_16B_GUARD, 0 }, 0 },
	};

	nvm64.elbaf[0] = NVME_NVM_NS_64B_GUARD << 7;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct nvme_data d = {};

		ASSERT_EQ(zub_nvme_layout(&c.ns, c.nvm, c.pi_act, &d, "ns"), 0);
		EXPECT_EQ(d.lba_shift, c.want.lba_shift);
		EXPECT_EQ(d.lba_size, c.want.lba_size);
		EXPECT_EQ(d.lba_ext, c.want.lba_ext);
		EXPECT_EQ(d.ms, c.want.ms);
		EXPECT_EQ(d.pi_size, c.want.pi_size);
		EXPECT_EQ(d.pi_type, c.want.pi_type);
		EXPECT_EQ(d.guard_type, c.want.guard_type);
		EXPECT_EQ(d.pi_loc, c.want.pi_loc);
		if (d.pi_type) {
			EXPECT_EQ(zub_nvme_pi_interval(&d), c.interval);
		}
	}

	StderrCapture err;
	struct nvme_data d = {};
	struct nvme_id_ns ns = id_ns(9, 16, 0, 1);

	stag.elbaf[0] = 8;	/* a storage tag of 8 bits */
	EXPECT_EQ(zub_nvme_layout(&ns, &stag, 0, &d, "ns"), -EOPNOTSUPP);
	EXPECT_NE(err.text().find("ns: Storage tag not supported"), std::string::npos);
}

namespace {

/* A unit on a namespace record, with a buffer and a metadata area. */
struct NsUnit {
	struct nvme_data data;
	struct zub_file f = {};
	struct io_u io_u = {};
	struct nvme_pi_data pi = {};
	std::vector<uint8_t> buf, md;

	NsUnit(const struct nvme_data &d, enum zub_ddir ddir, uint64_t offset, uint64_t len)
		: data(d), buf(len), md(4096)
	{
		f.file_name = (char *) "ns0";
		f.engine_data = &data;
		io_u.file = &f;
		io_u.ddir = ddir;
		io_u.offset = offset;
		io_u.buflen = io_u.xfer_buflen = len;
		io_u.buf = io_u.xfer_buf = buf.data();
		io_u.mmap_data = md.data();
		io_u.engine_data = &pi;
	}
};

const struct nvme_data ns512 = { 1, 9, 512, 0, 0, 0, 0, 0, 0 };

} /* namespace */

/* Read, write, flush and trim commands, byte for byte in the published layout. */
TEST(NvmeCmd, UnitCommands)
{
	struct nvme_uring_cmd cmd;
	struct iovec iov;
	alignas(8) uint8_t dsm_room[sizeof(struct nvme_dsm) + 3 * sizeof(struct nvme_dsm_range)];
	struct nvme_dsm *dsm = (struct nvme_dsm *) dsm_room;

	/* 8 blocks at block 8, FUA, placement type 2 and specifier 5 */
	NsUnit r(ns512, DDIR_READ, 4096, 4096);
	r.io_u.dtype = 2;
	r.io_u.dspec = 5;
	ASSERT_EQ(zub_nvme_uring_cmd_prep(&cmd, &r.io_u, nullptr, dsm, nvme_cmd_read,
					  nvme_cmd_write, NVME_IO_FUA), 0);
	EXPECT_TRUE(bytes_match(&cmd, sizeof(cmd),
		"02 00 0000 | 01 00 00 00 | 00000000 00000000 | 00000000 00000000 |"
		".. .. .. .. .. .. .. .. | 00000000 | 00 10 00 00 |"
		"08 00 00 00 | 00 00 00 00 | 07 00 20 40 | 00 00 05 00 | 00000000 00000000 |"
		"00000000 00000000"));
	EXPECT_EQ(cmd.addr, (uint64_t) (uintptr_t) r.buf.data());

	/* vectored: one vector entry names the buffer */
	NsUnit w(ns512, DDIR_WRITE, 0, 1024);
	ASSERT_EQ(zub_nvme_uring_cmd_prep(&cmd, &w.io_u, &iov, dsm, nvme_cmd_read,
					  nvme_cmd_write_zeroes, NVME_IO_DEAC | NVME_IO_FUA), 0);
	EXPECT_EQ(cmd.opcode, nvme_cmd_write_zeroes);
	EXPECT_EQ(cmd.cdw12, NVME_IO_DEAC | NVME_IO_FUA | 1);
	EXPECT_EQ(cmd.data_len, 1u);
	EXPECT_EQ(cmd.addr, (uint64_t) (uintptr_t) &iov);
	EXPECT_EQ(iov.iov_base, w.buf.data());
	EXPECT_EQ(iov.iov_len, 1024u);

	NsUnit s(ns512, DDIR_SYNC, 0, 0);
	ASSERT_EQ(zub_nvme_uring_cmd_prep(&cmd, &s.io_u, nullptr, dsm, 2, 1, 0), 0);
	EXPECT_TRUE(bytes_match(&cmd, 8, "00 00 0000 | 01 00 00 00"));

	/* one range: 8192 bytes at 4096 on 512-byte blocks */
	dsm->nr_ranges = 1;
	NsUnit t(ns512, DDIR_TRIM, 4096, 8192);
	ASSERT_EQ(zub_nvme_uring_cmd_prep(&cmd, &t.io_u, nullptr, dsm, 2, 1, 0), 0);
	EXPECT_EQ(cmd.opcode, nvme_cmd_dsm);
	EXPECT_EQ(cmd.cdw10, 0u);
	EXPECT_EQ(cmd.cdw11, 4u);
	EXPECT_EQ(cmd.data_len, 16u);
	EXPECT_EQ(cmd.addr, (uint64_t) (uintptr_t) dsm->range);
	EXPECT_TRUE(bytes_match(dsm->range, 16, "00000000 | 10 00 00 00 | 08 00 00 00 00 00 00 00"));

	/* several ranges come from the unit's buffer */
	const struct trim_range ranges[2] = { { 0, 512 }, { 1 << 20, 4096 } };
	dsm->nr_ranges = 3;
	NsUnit m(ns512, DDIR_TRIM, 0, sizeof(ranges));
	memcpy(m.buf.data(), ranges, sizeof(ranges));
	m.io_u.number_trim = 2;
	ASSERT_EQ(zub_nvme_uring_cmd_prep(&cmd, &m.io_u, nullptr, dsm, 2, 1, 0), 0);
	EXPECT_EQ(cmd.cdw10, 1u);
	EXPECT_EQ(cmd.data_len, 32u);
	EXPECT_TRUE(bytes_match(dsm->range, 32,
		"00000000 | 01 00 00 00 | 00 00 00 00 00 00 00 00 |"
		"00000000 | 08 00 00 00 | 00 08 00 00 00 00 00 00"));
	m.io_u.number_trim = 4;	/* more ranges than the list holds */
	EXPECT_EQ(zub_nvme_uring_cmd_prep(&cmd, &m.io_u, nullptr, dsm, 2, 1, 0), -EINVAL);

	NsUnit other(ns512, DDIR_SYNCFS, 0, 0);
	EXPECT_EQ(zub_nvme_uring_cmd_prep(&cmd, &other.io_u, nullptr, dsm, 2, 1, 0), -EOPNOTSUPP);
}

/* Extended blocks count the metadata of each block; separate metadata goes beside the data. */
TEST(NvmeCmd, BlockCountsAndMetadata)
{
	const struct nvme_data ext = { 1, 0, 512, 520, 8, 8, 1, NVME_NVM_NS_16B_GUARD, 0 };
	const struct nvme_data sep = { 1, 9, 512, 0, 8, 8, 1, NVME_NVM_NS_16B_GUARD, 0 };
	struct nvme_uring_cmd cmd;

	NsUnit e(ext, DDIR_WRITE, 520 * 3, 520 * 2);
	ASSERT_EQ(zub_nvme_uring_cmd_prep(&cmd, &e.io_u, nullptr, nullptr, 2, 1, 0), 0);
	EXPECT_EQ(cmd.cdw10, 3u);
	EXPECT_EQ(cmd.cdw12, 1u);
	EXPECT_EQ(cmd.metadata_len, 0u);

	NsUnit s(sep, DDIR_READ, 512 * 4, 512 * 4);
	ASSERT_EQ(zub_nvme_uring_cmd_prep(&cmd, &s.io_u, nullptr, nullptr, 2, 1, 0), 0);
	EXPECT_EQ(cmd.cdw10, 4u);
	EXPECT_EQ(cmd.metadata, (uint64_t) (uintptr_t) s.md.data());
	EXPECT_EQ(cmd.metadata_len, 32u);
}

namespace {

const uint32_t ALL_CHECKS = NVME_IO_PRINFO_PRCHK_GUARD | NVME_IO_PRINFO_PRCHK_APP |
			    NVME_IO_PRINFO_PRCHK_REF;

struct PiFormat {
	const char *what;
	struct nvme_data data;
};

const PiFormat pi_formats[] = {
	{ "16-bit guard, separate, tuple first", { 1, 9, 512, 0, 8, 8, 1, 0, 8 } },
	{ "16-bit guard, separate 16 bytes, tuple last", { 1, 9, 512, 0, 16, 8, 1, 0, 0 } },
	{ "16-bit guard, extended 4096+64, tuple last", { 1, 0, 4096, 4160, 64, 8, 1, 0, 0 } },
	{ "16-bit guard, type 3", { 1, 9, 512, 0, 8, 8, 3, 0, 8 } },
	{ "64-bit guard, separate, tuple last", { 1, 9, 512, 0, 16, 16, 1, 2, 0 } },
	{ "64-bit guard, extended 512+16, tuple first", { 1, 0, 512, 528, 16, 16, 1, 2, 8 } },
	{ "64-bit guard, type 3, extended", { 1, 0, 512, 528, 16, 16, 3, 2, 0 } },
};

/* Where block i's tuple and the bytes its guard covers are. */
struct BlockView {
	const uint8_t *tuple;
	std::vector<uint8_t> covered;
};

BlockView block_view(const NsUnit &u, unsigned int i)
{
	const struct nvme_data &d = u.data;
	const uint32_t at = zub_nvme_pi_interval(&d);
	BlockView v;

	if (d.lba_ext) {
		const uint8_t *b = u.buf.data() + (size_t) i * d.lba_ext;

		v.tuple = b + at;
		v.covered.assign(b, b + at);
	} else {
		const uint8_t *b = u.buf.data() + (size_t) i * d.lba_size;
		const uint8_t *m = u.md.data() + (size_t) i * d.ms;

		v.tuple = m + at;
		v.covered.assign(b, b + d.lba_size);
		v.covered.insert(v.covered.end(), m, m + at);
	}
	return v;
}

std::unique_ptr<NsUnit> pi_write(const struct nvme_data &d, uint64_t first_block,
				 struct nvme_uring_cmd *cmd, uint32_t checks = ALL_CHECKS)
{
	const uint64_t bb = d.lba_ext ? d.lba_ext : d.lba_size;
	auto u = std::make_unique<NsUnit>(d, DDIR_WRITE, first_block * bb, 3 * bb);
	const struct nvme_cmd_ext_io_opts opts = { checks, 0x1234, 0xffff };

	for (size_t i = 0; i < u->buf.size(); i++)
		u->buf[i] = (uint8_t) (i * 7 + 3);
	for (size_t i = 0; i < u->md.size(); i++)
		u->md[i] = (uint8_t) (i * 13 + 1);
	u->pi = { 0, checks, 0x1234, 0xffff };
	memset(cmd, 0, sizeof(*cmd));
	zub_nvme_pi_fill(cmd, &u->io_u, &opts);
	return u;
}

} /* namespace */

/*
 * Tuples of a write against the oracle: the guard over the block's data and
 * the metadata before the tuple, the application tag, and the reference tag
 * counting blocks from the command's first (types 1 and 2 only); the command
 * carries the checks and the tags the device compares with.
 */
TEST(NvmePi, WriteTuplesMatchTheOracle)
{
	const uint64_t first = 0x123456789aULL;

	for (const auto &fmt : pi_formats) {
		SCOPED_TRACE(fmt.what);
		const struct nvme_data &d = fmt.data;
		const bool wide = d.guard_type == NVME_NVM_NS_64B_GUARD;
		const unsigned int gb = wide ? 8 : 2, rb = wide ? 6 : 4;
		struct nvme_uring_cmd cmd;
		auto u = pi_write(d, first, &cmd);

		for (unsigned int i = 0; i < 3; i++) {
			BlockView v = block_view(*u, i);
			const uint64_t guard = wide ? oracle_crc64(v.covered.data(), v.covered.size()) :
						      oracle_crc16(v.covered.data(), v.covered.size());

			EXPECT_EQ(be(v.tuple, gb), guard) << "block " << i;
			EXPECT_EQ(be(v.tuple + gb, 2), 0x1234u);
			if (d.pi_type != 3) {
				EXPECT_EQ(be(v.tuple + gb + 2, rb), (first + i) & ((1ULL << (8 * rb)) - 1));
			}
		}
		EXPECT_EQ(cmd.cdw12 & ALL_CHECKS, ALL_CHECKS);
		EXPECT_EQ(cmd.cdw15, 0xffff1234u);
		if (d.pi_type != 3) {
			EXPECT_EQ(cmd.cdw14, (uint32_t) first);
			EXPECT_EQ(cmd.cdw3, wide ? 0x12u : 0u);
		} else {
			EXPECT_EQ(cmd.cdw14, 0u);
		}
	}
}

/*
 * The controller makes the tuples when asked to act: the buffers stay as
 * they were, and the reference tags it makes start at the command's first
 * block even when they are not checked, so the block layer can read the
 * blocks later.
 */
TEST(NvmePi, ControllerActionLeavesBuffers)
{
	const struct nvme_data &d = pi_formats[0].data;
	struct nvme_uring_cmd cmd;
	auto u = pi_write(d, 5, &cmd, NVME_IO_PRINFO_PRACT | NVME_IO_PRINFO_PRCHK_GUARD);

	EXPECT_EQ(u->md[0], 1);
	EXPECT_EQ(cmd.cdw12, NVME_IO_PRINFO_PRACT | NVME_IO_PRINFO_PRCHK_GUARD);
	EXPECT_EQ(cmd.cdw14, 5u);
}

/*
 * A read of what was written passes; a changed data byte, application tag
 * or reference tag fails with the check that caught it named, also when
 * only that check is asked for; a block whose tags say "do not check" passes
 * whatever its data.
 */
TEST(NvmePi, ReadChecksCatchEachField)
{
	for (const auto &fmt : pi_formats) {
		SCOPED_TRACE(fmt.what);
		const struct nvme_data &d = fmt.data;
		const unsigned int gb = d.guard_type == NVME_NVM_NS_64B_GUARD ? 8 : 2;
		struct nvme_uring_cmd cmd;
		auto u = pi_write(d, 77, &cmd);

		u->io_u.ddir = DDIR_READ;
		EXPECT_EQ(zub_nvme_pi_verify(&u->data, &u->io_u), 0);

		const struct {
			const char *field;
			uint32_t check;
			uint8_t *byte;
			const char *message;
		} faults[] = {
			{ "data", NVME_IO_PRINFO_PRCHK_GUARD,
			  &u->buf[(d.lba_ext ? d.lba_ext : d.lba_size) + 100],
			  "ns0: Guard compare error: LBA: 78" },
			{ "apptag", NVME_IO_PRINFO_PRCHK_APP,
			  (uint8_t *) block_view(*u, 2).tuple + gb + 1, "ns0: APPTAG compare error: LBA: 79" },
			{ "reftag", NVME_IO_PRINFO_PRCHK_REF,
			  (uint8_t *) block_view(*u, 0).tuple + gb + 3, "ns0: REFTAG compare error: LBA: 77" },
		};
		for (const auto &f : faults) {
			SCOPED_TRACE(f.field);
			if (f.check == NVME_IO_PRINFO_PRCHK_REF && d.pi_type == 3)
				continue;
			*f.byte ^= 0x40;
			for (uint32_t checks : { ALL_CHECKS, f.check }) {
				StderrCapture err;

				u->pi.io_flags = checks;
				EXPECT_EQ(zub_nvme_pi_verify(&u->data, &u->io_u), -EIO);
				EXPECT_NE(err.text().find(f.message), std::string::npos);
			}
			/* the other checks alone do not see it */
			u->pi.io_flags = ALL_CHECKS & ~f.check;
			EXPECT_EQ(zub_nvme_pi_verify(&u->data, &u->io_u), 0);
			*f.byte ^= 0x40;
			u->pi.io_flags = ALL_CHECKS;
		}

		/* escape tags: types 1 and 2 by the application tag, type 3 by both tags */
		BlockView v = block_view(*u, 1);
		uint8_t *tuple = (uint8_t *) v.tuple;
		u->buf[d.lba_ext ? d.lba_ext + 1 : d.lba_size + 1] ^= 1;
		memset(tuple + gb, 0xff, 2);
		if (d.pi_type == 3) {
			StderrCapture err;

			EXPECT_EQ(zub_nvme_pi_verify(&u->data, &u->io_u), -EIO);
			memset(tuple + gb + 2, 0xff, gb == 8 ? 6 : 4);
		}
		EXPECT_EQ(zub_nvme_pi_verify(&u->data, &u->io_u), 0);
	}
}

/* Zone descriptors: start, write pointer and capacity in bytes of the host's blocks. */
TEST(NvmeZones, DescriptorsBecomeZoneRecords)
{
	const struct {
		uint8_t zt, zs;
		uint64_t zslba, wp, zcap, block;
		int ret;
		struct zbd_zone want;
	} cases[] = {
		{ 2, 1 << 4, 4096, 4096, 4000, 4096, 0,
		  { 4096ULL * 4096, 4096ULL * 4096, 1 << 24, 4000ULL * 4096, ZBD_ZONE_TYPE_SWR,
		    ZBD_ZONE_COND_EMPTY } },
		{ 2, 2 << 4, 0, 128, 4096, 4096, 0,
		  { 0, 128 * 4096, 1 << 24, 4096ULL * 4096, ZBD_ZONE_TYPE_SWR, ZBD_ZONE_COND_IMP_OPEN } },
		{ 2, 0xe << 4, 8, 16, 8, 520, 0,
		  { 8 * 520, 16 * 520, 1 << 24, 8 * 520, ZBD_ZONE_TYPE_SWR, ZBD_ZONE_COND_FULL } },
		/* read-only and offline zones are offline, their write pointer at the start */
		{ 2, 0xd << 4, 4096, 5000, 4096, 4096, 0,
		  { 4096ULL * 4096, 4096ULL * 4096, 1 << 24, 4096ULL * 4096, ZBD_ZONE_TYPE_SWR,
		    ZBD_ZONE_COND_OFFLINE } },
		{ 1, 1 << 4, 0, 0, 0, 4096, -EIO, {} },
	};

	for (const auto &c : cases) {
		struct nvme_zns_desc desc = {};
		struct zbd_zone z = {};

		desc.zt = c.zt;
		desc.zs = c.zs;
		desc.zslba = htole64(c.zslba);
		desc.wp = htole64(c.wp);
		desc.zcap = htole64(c.zcap);
		ASSERT_EQ(zub_nvme_zone_from_desc(&desc, 1 << 24, c.block, &z), c.ret);
		if (c.ret)
			continue;
		EXPECT_EQ(z.start, c.want.start);
		EXPECT_EQ(z.wp, c.want.wp);
		EXPECT_EQ(z.len, c.want.len);
		EXPECT_EQ(z.capacity, c.want.capacity);
		EXPECT_EQ(z.type, c.want.type);
		EXPECT_EQ(z.cond, c.want.cond);
	}
}
