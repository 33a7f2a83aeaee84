/*
 * NVMe for the io_uring engines: namespace identification through the
 * generic character device (/dev/ngXnY), the I/O command of a unit, the
 * protection-information tuples of writes and their checks on reads, and
 * the zone and placement management commands. Multi-byte fields of the
 * device's records are little-endian; PI tuples are big-endian.
 */
#include "engines/nvme.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>
#include "crc/crc64.h"
#include "crc/crc_t10dif.h"
#include "file.h"
#include "io_u.h"
#include "log.h"
#include "zbd_types.h"
#include "zub.h"

/* The report buffer holds at most this many zone descriptors. */
#define NVME_ZONES_PER_REPORT	1024

/* Zone management: report all zones with a partial report; reset one zone. */
#define NVME_ZRA_REPORT_ALL_PARTIAL	0x10000
#define NVME_ZSA_RESET			0x4
// Goes into dword 11 of a dataset management command and marks its ranges for deallocation, which
// is what makes the command a trim.
#define NVME_DSMGMT_AD			0x4
#define NVME_IO_MGMT_RECV_RUHS		0x1

// Compared with the low four bits of a descriptor's zt byte; zub_nvme_zone_from_desc refuses zones
// with another value there.
#define NVME_ZONE_TYPE_SEQWRITE_REQ	0x2

// One Identify record's buffer, aligned to its own 4096 bytes and zeroed, so fields nobody fills
// read as 0. Returns null when memory runs out; the caller releases it with free().
static void *identify_buf(void)
{
	void *p = aligned_alloc(NVME_IDENTIFY_DATA_SIZE, NVME_IDENTIFY_DATA_SIZE);

	if (p)
		memset(p, 0, NVME_IDENTIFY_DATA_SIZE);
	return p;
}

/*
 * A command's answer as an errno result: the driver answers -1 with errno,
 * or the device's status, which is positive.
 */
static int nvme_result(int ret)
{
	// errno is read here, so no other call may come between the ioctl and this function.
	if (ret < 0)
		return -errno;
	return ret ? -EIO : 0;
}

// Only builds the command. nvme_identify sends it silently, while nvme_zns_identify sends it
// through nvme_cmd_checked, which logs a failure. The command set identifier belongs in the top
// byte of dword 11: csi 2 becomes 0x02000000.
static void identify_cmd(struct nvme_passthru_cmd *cmd, uint32_t nsid, uint32_t cns,
			 uint32_t csi, void *data)
{
	memset(cmd, 0, sizeof(*cmd));
	cmd->opcode = nvme_admin_identify;
	cmd->nsid = nsid;
	cmd->addr = (uint64_t) (uintptr_t) data;
	cmd->data_len = NVME_IDENTIFY_DATA_SIZE;
	cmd->cdw10 = cns;
	cmd->cdw11 = csi << 24;
}

/* The driver's answer: -1 with errno, 0, or the device's status. */
static int nvme_identify(int fd, uint32_t nsid, uint32_t cns, uint32_t csi, void *data)
{
	struct nvme_passthru_cmd cmd;

	identify_cmd(&cmd, nsid, cns, csi, data);
	return ioctl(fd, NVME_IOCTL_ADMIN_CMD, &cmd);
}

// Bytes to blocks, rounding down. An extended block is usually no power of two, so it needs the
// division: with 4096 + 8 bytes per block, 8208 / 4104 = 2. Otherwise the shift does it: 8192 >>
// 12 = 2.
static uint64_t nvme_blocks(const struct nvme_data *data, uint64_t bytes)
{
	return data->lba_ext ? bytes / data->lba_ext : bytes >> data->lba_shift;
}

// Rounds down: 4096 has 51 leading zero bits, so 63 - 51 = 12. Zero is handled apart because
// __builtin_clzll is undefined for it.
static unsigned int ilog2(uint64_t v)
{
	return v ? 63U - (unsigned int) __builtin_clzll(v) : 0;
}

// The PI part must come before the choice of extended or separate blocks, because it may set ms to
// 0. With 4096 data bytes, 8 metadata bytes and an 8-byte tuple, pi_act 1 gives ms 0, lba_ext 0
// and lba_shift 12; pi_act 0 on an extended format gives lba_ext 4104 and lba_shift 0. The PI
// fields are written only when the format has PI, so the caller passes a zeroed record.
int zub_nvme_layout(const struct nvme_id_ns *ns, const struct nvme_nvm_id_ns *nvm_ns,
		    unsigned int pi_act, struct nvme_data *data, const char *name)
{
	const unsigned int index = nvme_lbaf_index(ns);
	const unsigned int ds = ns->lbaf[index].ds;

	/* a claimed block size past 2^31 bytes is no format a host can use */
	data->lba_size = ds < 32 ? 1U << ds : 0;
	data->ms = le16toh(ns->lbaf[index].ms);

	if (data->ms && (ns->dps & NVME_NS_DPS_PI_MASK)) {
		data->pi_type = ns->dps & NVME_NS_DPS_PI_MASK;
		if (nvm_ns) {
			const uint32_t elbaf = le32toh(nvm_ns->elbaf[index]);

			// A storage tag would take bits from the tuple's reference field, which the tuple code
			// here treats as a whole reference tag. Without one, bits 7-8 give the guard: 0x100 >>
			// 7 = 2, the 64-bit guard.
			if (elbaf & 0x7f) {
				log_err("%s: Storage tag not supported\n", name);
				return -EOPNOTSUPP;
			}
			data->guard_type = (uint8_t) ((elbaf >> 7) & 0x3);
		} else {
			data->guard_type = NVME_NVM_NS_16B_GUARD;
		}
		// A 32-bit guard matches neither size and leaves pi_size as it was; pi_guard_known keeps
		// such formats out of tuple generation and checking.
		if (data->guard_type == NVME_NVM_NS_16B_GUARD)
			data->pi_size = 8;
		else if (data->guard_type == NVME_NVM_NS_64B_GUARD)
			data->pi_size = 16;
		data->pi_loc = ns->dps & NVME_NS_DPS_PI_FIRST;
		/* the controller inserts and strips a tuple that is all the metadata */
		if (pi_act && data->ms == data->pi_size)
			data->ms = 0;
	}

	// Uses ms as the PI step left it. Later code tells the two layouts apart by these fields:
	// nvme_blocks divides when lba_ext is set, and a non-zero lba_shift together with ms means
	// metadata in a buffer of its own.
	if (data->ms && (ns->flbas & NVME_NS_FLBAS_META_EXT)) {
		data->lba_ext = data->lba_size + data->ms;
		data->lba_shift = 0;
	} else {
		data->lba_ext = 0;
		data->lba_shift = ilog2(data->lba_size);
	}
	return 0;
}

/*
 * Identify controller and namespace on fd, and the NVM command set record
 * when the controller has extended LBA formats.
 */
static int nvme_identify_layout(int fd, const char *name, uint32_t nsid, unsigned int pi_act,
				struct nvme_data *data, struct nvme_id_ns *ns)
{
	struct nvme_id_ctrl *ctrl = (struct nvme_id_ctrl *) identify_buf();
	struct nvme_nvm_id_ns *nvm_ns = nullptr;
	int ret = -ENOMEM;

	if (!ctrl)
		return -ENOMEM;
	// The controller goes first because its ctratt field decides whether the third Identify
	// command may be sent at all. It is no namespace's record, hence namespace ID 0.
	ret = nvme_result(nvme_identify(fd, 0, NVME_IDENTIFY_CNS_CTRL, NVME_CSI_NVM, ctrl));
	if (ret) {
		log_err("%s: failed to fetch identify ctrl\n", name);
		goto out;
	}
	ret = nvme_result(nvme_identify(fd, nsid, NVME_IDENTIFY_CNS_NS, NVME_CSI_NVM, ns));
	if (ret) {
		log_err("%s: failed to fetch identify namespace\n", name);
		goto out;
	}
	// Without this attribute nvm_ns stays null, which zub_nvme_layout takes as a 16-bit guard and
	// no storage tag.
	if (le32toh(ctrl->ctratt) & NVME_CTRL_CTRATT_ELBAS) {
		nvm_ns = (struct nvme_nvm_id_ns *) identify_buf();
		if (!nvm_ns) {
			ret = -ENOMEM;
			goto out;
		}
		ret = nvme_result(nvme_identify(fd, nsid, NVME_IDENTIFY_CNS_CSI_NS, NVME_CSI_NVM,
						nvm_ns));
		if (ret) {
			log_err("%s: failed to fetch identify nvm namespace\n", name);
			goto out;
		}
	}
	data->nsid = nsid;
	ret = zub_nvme_layout(ns, nvm_ns, pi_act, data, name);
out:
	// Reached on success and on failure alike; free() accepts the null nvm_ns of a controller
	// without extended formats. ns belongs to the caller and stays alive.
	free(nvm_ns);
	free(ctrl);
	return ret;
}

// *nlba is written only on success, while data may already be partly filled when an error comes
// back. The descriptor serves identification only and is closed on each path.
int zub_nvme_get_info(struct zub_file *f, uint64_t *nlba, unsigned int pi_act,
		      struct nvme_data *data)
{
	struct nvme_id_ns *ns;
	int fd, nsid, ret;

	if (f->filetype != ZUB_TYPE_CHAR) {
		log_err("ioengine io_uring_cmd only works with nvme ns generic char devices "
			"(/dev/ngXnY)\n");
		return 1;
	}
	fd = open(f->file_name, O_RDONLY);
	if (fd < 0)
		return -errno;
	// This ioctl hands the namespace ID back as its return value, so a negative answer is the
	// error.
	nsid = ioctl(fd, NVME_IOCTL_ID);
	if (nsid < 0) {
		// Saved before log_err and close, either of which may change errno.
		ret = -errno;
		log_err("%s: failed to fetch namespace-id\n", f->file_name);
		close(fd);
		return ret;
	}
	ns = (struct nvme_id_ns *) identify_buf();
	if (!ns) {
		close(fd);
		return -ENOMEM;
	}
	ret = nvme_identify_layout(fd, f->file_name, (uint32_t) nsid, pi_act, data, ns);
	if (!ret)
		*nlba = le64toh(ns->nsze);
	free(ns);
	close(fd);
	return ret;
}

/* ---- commands of units ---- */

static int nvme_trim_prep(struct nvme_uring_cmd *cmd, const struct io_u *io_u,
			  const struct nvme_data *data, struct nvme_dsm *dsm)
{
	// nr_ranges is the capacity of the range list and also selects the source: with 1 the unit's
	// own offset and length are the trim, with more the unit's buffer holds an array of trim_range
	// records. The command points into dsm, so dsm must stay valid until the command is done.
	cmd->opcode = nvme_cmd_dsm;
	cmd->cdw11 = NVME_DSMGMT_AD;
	cmd->addr = (uint64_t) (uintptr_t) dsm->range;
	// Dword 10 keeps the 0 from the caller's memset, which stands for one range. The block count
	// inside a range is not 0-based, unlike that of reads and writes: 8192 bytes of 4096-byte
	// blocks give nlb 2.
	if (dsm->nr_ranges == 1) {
		dsm->range[0].cattr = 0;
		dsm->range[0].slba = htole64(nvme_blocks(data, io_u->offset));
		dsm->range[0].nlb = htole32((uint32_t) nvme_blocks(data, io_u->xfer_buflen));
		cmd->data_len = sizeof(struct nvme_dsm_range);
	} else {
		const struct trim_range *tr = (const struct trim_range *) io_u->buf;

		/* the range list has room for num_range ranges, and one at least is sent */
		if (!io_u->number_trim || io_u->number_trim > dsm->nr_ranges)
			return -EINVAL;
		for (uint32_t i = 0; i < io_u->number_trim; i++) {
			dsm->range[i].cattr = 0;
			dsm->range[i].slba = htole64(nvme_blocks(data, tr[i].start));
			dsm->range[i].nlb = htole32((uint32_t) nvme_blocks(data, tr[i].len));
		}
		// The number of ranges is 0-based: three ranges give cdw10 = 2 and 3 * 16 = 48 bytes of
		// data.
		cmd->cdw10 = io_u->number_trim - 1;
		cmd->data_len = io_u->number_trim * (uint32_t) sizeof(struct nvme_dsm_range);
	}
	cmd->nsid = data->nsid;
	return 0;
}

// Needs the file's engine_data to be its nvme_data. A non-null iov selects the vectored form of
// the command, null the plain buffer. dsm is used by trims only.
int zub_nvme_uring_cmd_prep(struct nvme_uring_cmd *cmd, struct io_u *io_u, struct iovec *iov,
			    struct nvme_dsm *dsm, uint8_t read_opcode, uint8_t write_opcode,
			    unsigned int cdw12_flags)
{
	const struct nvme_data *data = (const struct nvme_data *) io_u->file->engine_data;
	uint64_t slba, nlb;

	// Clears what an earlier command left in the slot; the branches below set only the fields they
	// need and rely on zero in the others. zub_nvme_pi_fill must therefore run after this
	// function.
	memset(cmd, 0, sizeof(*cmd));
	switch (io_u->ddir) {
	case DDIR_READ:
		cmd->opcode = read_opcode;
		break;
	case DDIR_WRITE:
		cmd->opcode = write_opcode;
		break;
	case DDIR_TRIM:
		return nvme_trim_prep(cmd, io_u, data, dsm);
	case DDIR_SYNC:
	case DDIR_DATASYNC:
		// A flush covers the namespace and carries no block range or data, so it leaves before the
		// offset and length are turned into blocks.
		cmd->opcode = nvme_cmd_flush;
		cmd->nsid = data->nsid;
		return 0;
	default:
		return -EOPNOTSUPP;
	}

	slba = nvme_blocks(data, io_u->offset);
	nlb = nvme_blocks(data, io_u->xfer_buflen);
	// The start block is split over two dwords: 0x123456789 becomes 0x23456789 here and 0x1 in
	// dword 11.
	cmd->cdw10 = (uint32_t) slba;
	cmd->cdw11 = (uint32_t) (slba >> 32);
	/* the block count is 0-based */
	cmd->cdw12 = cdw12_flags | io_u->dtype << 20 | (uint32_t) (nlb - 1);
	// The directive's value sits in the upper half of dword 13; its type went into dword 12 from
	// bit 20 up.
	cmd->cdw13 = io_u->dspec << 16;
	if (iov) {
		iov->iov_base = io_u->xfer_buf;
		iov->iov_len = io_u->xfer_buflen;
		cmd->addr = (uint64_t) (uintptr_t) iov;
		// In the vectored form this field counts iovec entries, not bytes. The entry is the
		// caller's storage and has to outlive this call.
		cmd->data_len = 1;
	} else {
		cmd->addr = cmd->opcode == nvme_cmd_write_zeroes ? 0 :
			    (uint64_t) (uintptr_t) io_u->xfer_buf;
		cmd->data_len = (uint32_t) io_u->xfer_buflen;
	}
	// Separate metadata only: extended blocks have lba_shift 0 and carry theirs inside the data
	// buffer. Four blocks with 8 metadata bytes each need 32 bytes at mmap_data.
	if (data->lba_shift && data->ms) {
		cmd->metadata = (uint64_t) (uintptr_t) io_u->mmap_data;
		cmd->metadata_len = (uint32_t) (nlb * data->ms);
	}
	cmd->nsid = data->nsid;
	return 0;
}

/* ---- protection information ---- */

static bool pi_guard_known(const struct nvme_data *data)
{
	// The guard types pi_guard can compute. The 32-bit guard is left out, so its tuples are
	// neither made nor checked.
	return data->guard_type == NVME_NVM_NS_16B_GUARD ||
	       data->guard_type == NVME_NVM_NS_64B_GUARD;
}

// Also the number of bytes the guard covers, counted from the block's start when extended and from
// the metadata's start when separate. With 4096 data bytes, 64 metadata bytes and an 8-byte tuple,
// an extended block gives 4152 (tuple last) or 4096 (tuple first); separate metadata gives 56 or
// 0.
uint32_t zub_nvme_pi_interval(const struct nvme_data *data)
{
	/* the controller's own tuples never reach the host's buffers */
	if (data->ms < data->pi_size)
		return 0;
	if (data->pi_loc)
		return data->lba_ext ? data->lba_ext - data->ms : 0;
	return data->lba_ext ? data->lba_ext - data->pi_size : (uint32_t) (data->ms - data->pi_size);
}

// Fills from the last byte backwards, so higher bits that do not fit are dropped: block
// 0x100000005 in 4 bytes is stored as 00 00 00 05. The reference tag relies on this truncation.
static void put_be(uint8_t *p, uint64_t v, unsigned int bytes)
{
	for (unsigned int i = bytes; i-- > 0; v >>= 8)
		p[i] = (uint8_t) v;
}

static uint64_t get_be(const uint8_t *p, unsigned int bytes)
{
	uint64_t v = 0;

	for (unsigned int i = 0; i < bytes; i++)
		v = v << 8 | p[i];
	return v;
}

/*
 * One block's tuple: where it is and the fields of its guard type (16-bit:
 * guard 2 bytes, application tag, reference tag 4 bytes; 64-bit: guard 8
 * bytes, application tag, reference tag 6 bytes).
 */
struct pi_block {
	const uint8_t *data;	/* the block's data (and, extended, its metadata) */
	const uint8_t *md;	/* the block's separate metadata, or null */
	// Points interval bytes into data for extended blocks, into md otherwise. pi_generate writes
	// through it and zub_nvme_pi_verify reads.
	uint8_t *tuple;
};

// Doubles as the offset of the application tag, which follows the guard directly. Other guard
// types also get 2 here, so callers check pi_guard_known before touching a tuple.
static unsigned int guard_bytes(const struct nvme_data *data)
{
	return data->guard_type == NVME_NVM_NS_64B_GUARD ? 8 : 2;
}

// With the guard and the 2-byte application tag this adds up to pi_size: 2 + 2 + 4 = 8, or 8 + 2 +
// 6 = 16.
static unsigned int ref_bytes(const struct nvme_data *data)
{
	return data->guard_type == NVME_NVM_NS_64B_GUARD ? 6 : 4;
}

/* The guard over the block's data and its metadata bytes before the tuple. */
static uint64_t pi_guard(const struct nvme_data *data, const struct pi_block *b,
			 uint32_t interval)
{
	if (data->guard_type == NVME_NVM_NS_64B_GUARD) {
		// An extended block is contiguous, so one pass over interval bytes covers the data and any
		// metadata before the tuple. Separate metadata takes two passes, the first CRC seeding the
		// second; with the tuple leading, interval is 0 and the second pass adds no bytes.
		if (data->lba_ext)
			return zub_crc64_nvme(0, b->data, interval);
		return zub_crc64_nvme(zub_crc64_nvme(0, b->data, data->lba_size), b->md, interval);
	}
	if (data->lba_ext)
		return zub_crc_t10dif(0, b->data, interval);
	return zub_crc_t10dif(zub_crc_t10dif(0, b->data, data->lba_size), b->md, interval);
}

/* Calls fn for each block of the unit, with its block number; stops at a non-zero answer. */
template <typename Fn>
static int pi_for_each_block(const struct nvme_data *data, struct io_u *io_u, uint32_t interval,
			     Fn fn)
{
	const uint64_t slba = nvme_blocks(data, io_u->offset);
	const uint64_t nlb = nvme_blocks(data, io_u->xfer_buflen);
	uint8_t *buf = (uint8_t *) io_u->xfer_buf;
	uint8_t *md = (uint8_t *) io_u->mmap_data;

	for (uint64_t i = 0; i < nlb; i++) {
		struct pi_block b = { buf, md, data->lba_ext ? buf + interval : md + interval };
		int ret = fn(&b, slba + i);

		if (ret)
			return ret;
		// The step to the next block: extended buffers move by data plus metadata, say 4104, and
		// md is not used. Otherwise the buffers move apart, by 4096 and 8 for example.
		if (data->lba_ext) {
			buf += data->lba_ext;
		} else {
			buf += data->lba_size;
			md += data->ms;
		}
	}
	return 0;
}

static void pi_generate(const struct nvme_data *data, struct io_u *io_u,
			const struct nvme_pi_data *pi)
{
	const unsigned int gb = guard_bytes(data);

	// Formats without PI or with a guard that can't be computed leave the buffers untouched.
	if (!data->pi_type || !pi_guard_known(data))
		return;
	// The unit's check flags also select what is written; a field whose flag is off keeps the
	// bytes already in the buffer. The guard covers only bytes before the tuple, so the order of
	// the three writes doesn't matter. Type 3 gets no reference tag because it isn't tied to the
	// block number.
	pi_for_each_block(data, io_u, pi->interval, [&](struct pi_block *b, uint64_t lba) {
		if (pi->io_flags & NVME_IO_PRINFO_PRCHK_GUARD)
			put_be(b->tuple, pi_guard(data, b, pi->interval), gb);
		if (pi->io_flags & NVME_IO_PRINFO_PRCHK_APP)
			put_be(b->tuple + gb, pi->apptag, 2);
		if ((pi->io_flags & NVME_IO_PRINFO_PRCHK_REF) &&
		    (data->pi_type == 1 || data->pi_type == 2))
			put_be(b->tuple + gb + 2, lba, ref_bytes(data));
		return 0;
	});
}

void zub_nvme_pi_fill(struct nvme_uring_cmd *cmd, struct io_u *io_u,
		      const struct nvme_cmd_ext_io_opts *opts)
{
	const struct nvme_data *data = (const struct nvme_data *) io_u->file->engine_data;
	struct nvme_pi_data *pi = (struct nvme_pi_data *) io_u->engine_data;
	uint64_t slba;

	// ORed in, because dword 12 already holds the block count and flags from
	// zub_nvme_uring_cmd_prep.
	cmd->cdw12 |= opts->io_flags;
	if (!data->pi_type)
		return;
	if (!(opts->io_flags & NVME_IO_PRINFO_PRACT) && pi) {
		// Stored for reads too: zub_nvme_pi_verify takes the interval from the unit once the data
		// has arrived. The flags and application tag in pi must be set before this call, since
		// pi_generate uses them.
		pi->interval = zub_nvme_pi_interval(data);
		if (io_u->ddir == DDIR_WRITE)
			pi_generate(data, io_u, pi);
	}
	slba = nvme_blocks(data, io_u->offset);
	/*
	 * Types 1 and 2 tie each block's reference tag to its block number. The
	 * tag a controller inserts (PRACT) starts from this value too, also when
	 * the job does not check it: without it the blocks would carry tags the
	 * block layer refuses when it reads them later.
	 */
	if (data->pi_type == 1 || data->pi_type == 2) {
		// Low 32 bits of the start block. The 64-bit guard's 48-bit tag needs the next 16 bits in
		// dword 3: block 0x123456789a gives cdw14 = 0x3456789a and cdw3 = 0x12.
		cmd->cdw14 = (uint32_t) slba;
		if (data->guard_type == NVME_NVM_NS_64B_GUARD)
			cmd->cdw3 = (uint32_t) ((slba >> 32) & 0xffff);
	}
	if (opts->io_flags & NVME_IO_PRINFO_PRCHK_APP)
		cmd->cdw15 = (uint32_t) opts->apptag_mask << 16 | opts->apptag;
}

// Does the host's share of zub_nvme_pi_fill without a command to fill in. Call it before a write
// is submitted, as it puts the tuples into the unit's buffers; for other directions it only
// records the interval.
void zub_nvme_generate_guard(struct io_u *io_u, const struct nvme_cmd_ext_io_opts *opts)
{
	const struct nvme_data *data = (const struct nvme_data *) io_u->file->engine_data;
	struct nvme_pi_data *pi = (struct nvme_pi_data *) io_u->engine_data;

	// With PRACT the controller makes the tuples, so the host has none to write.
	if (!data || !data->pi_type || (opts->io_flags & NVME_IO_PRINFO_PRACT) || !pi)
		return;
	pi->interval = zub_nvme_pi_interval(data);
	if (io_u->ddir == DDIR_WRITE)
		pi_generate(data, io_u, pi);
}

// Needs the interval stored at submission and the data already in the buffers. Checks block by
// block, guard first, then application tag, then reference tag; the first mismatch is logged and
// ends the walk.
int zub_nvme_pi_verify(const struct nvme_data *data, struct io_u *io_u)
{
	const struct nvme_pi_data *pi = (const struct nvme_pi_data *) io_u->engine_data;
	const char *name = io_u->file->file_name;
	const bool wide = data->guard_type == NVME_NVM_NS_64B_GUARD;
	const unsigned int gb = guard_bytes(data), rb = ref_bytes(data);
	// All ones over the tag's width: 4 bytes give 0xffffffff, 6 bytes give 48 one bits. It serves
	// both as the type 3 escape value and to cut block numbers to what a tuple can hold.
	const uint64_t ref_mask = (1ULL << (rb * 8)) - 1;

	if (!pi_guard_known(data) || !pi)
		return 0;
	return pi_for_each_block(data, io_u, pi->interval, [&](struct pi_block *b, uint64_t lba) {
		const uint16_t apptag = (uint16_t) get_be(b->tuple + gb, 2);
		const uint64_t ref = get_be(b->tuple + gb + 2, rb);

		/* blocks whose tags say "do not check" */
		if ((data->pi_type == 1 || data->pi_type == 2) && apptag == 0xffff)
			return 0;
		// Type 3 needs both tags at all ones to skip a block; for types 1 and 2 the application
		// tag alone is enough.
		if (data->pi_type == 3 && apptag == 0xffff && ref == ref_mask)
			return 0;

		if (pi->io_flags & NVME_IO_PRINFO_PRCHK_GUARD) {
			const uint64_t want = pi_guard(data, b, pi->interval);
			const uint64_t have = get_be(b->tuple, gb);

			if (want != have) {
				if (wide)
					log_err("%s: Guard compare error: LBA: %llu Expected=%llx, "
						"Actual=%llx\n", name, (unsigned long long) lba,
						(unsigned long long) want, (unsigned long long) have);
				else
					log_err("%s: Guard compare error: LBA: %llu Expected=%x, "
						"Actual=%x\n", name, (unsigned long long) lba,
						(unsigned int) want, (unsigned int) have);
				return -EIO;
			}
		}
		if (pi->io_flags & NVME_IO_PRINFO_PRCHK_APP) {
			// Both sides are masked, so tag bits outside the mask may differ without an error; a
			// mask of 0 accepts any tag.
			const unsigned int want = pi->apptag & pi->apptag_mask;
			const unsigned int have = apptag & pi->apptag_mask;

			if (want != have) {
				log_err("%s: APPTAG compare error: LBA: %llu Expected=%x, Actual=%x\n",
					name, (unsigned long long) lba, want, have);
				return -EIO;
			}
		}
		// Compared modulo the tag's width: with a 4-byte tag, block 0x100000005 must carry 5.
		if ((pi->io_flags & NVME_IO_PRINFO_PRCHK_REF) &&
		    (data->pi_type == 1 || data->pi_type == 2) && ref != (lba & ref_mask)) {
			if (wide)
				log_err("%s: REFTAG compare error: LBA: %llu Expected=%llx, "
					"Actual=%llx\n", name, (unsigned long long) lba,
					(unsigned long long) (lba & ref_mask), (unsigned long long) ref);
			else
				log_err("%s: REFTAG compare error: LBA: %llu Expected=%x, Actual=%x\n",
					name, (unsigned long long) lba, (unsigned int) lba,
					(unsigned int) ref);
			return -EIO;
		}
		return 0;
	});
}

/* ---- zones and placement ---- */

/*
 * A management command's answer as an errno result, saying what failed
 * (what: the command's name) with the driver's or the device's answer.
 */
static int nvme_cmd_checked(int fd, unsigned long req, struct nvme_passthru_cmd *cmd,
			    const char *name, const char *what)
{
	// The raw answer is kept for the log, because nvme_result folds each device status into -EIO
	// and the status itself would be lost.
	int raw = ioctl(fd, req, cmd);
	int ret = nvme_result(raw);

	if (ret)
		log_err("%s: %s failed, err=%d\n", name, what, raw < 0 ? ret : raw);
	return ret;
}

/* The namespace ID of an open descriptor: the ID, or a negative errno. */
static int nvme_nsid(int fd)
{
	int nsid = ioctl(fd, NVME_IOCTL_ID);

	return nsid < 0 ? -errno : nsid;
}

// The model is inferred from whether the device answers both zoned Identify commands; the records
// themselves are ignored, so one buffer serves both. Once the file is open the answer is 0, and a
// failed step leaves ZBD_NONE.
int zub_nvme_get_zoned_model(struct thread_data *, struct zub_file *f, int *model)
{
	void *buf;
	int fd, nsid;

	if (f->filetype != ZUB_TYPE_CHAR)
		return -EINVAL;
	fd = open(f->file_name, O_RDONLY);
	if (fd < 0)
		return -errno;
	buf = identify_buf();
	nsid = nvme_nsid(fd);
	*model = ZBD_NONE;
	if (buf && nsid > 0 &&
	    !nvme_identify(fd, 0, NVME_IDENTIFY_CNS_CSI_CTRL, NVME_CSI_ZNS, buf) &&
	    !nvme_identify(fd, (uint32_t) nsid, NVME_IDENTIFY_CNS_CSI_NS, NVME_CSI_ZNS, buf))
		*model = ZBD_HOST_MANAGED;
	free(buf);
	close(fd);
	return 0;
}

int zub_nvme_zone_from_desc(const struct nvme_zns_desc *desc, uint64_t zone_bytes,
			    uint64_t block_bytes, struct zbd_zone *z)
{
	// Descriptor positions count blocks and become bytes here: zslba 0x8000 with 4096-byte blocks
	// is 128 MiB. These fields are already written when an unsupported zone type returns -EIO.
	z->start = le64toh(desc->zslba) * block_bytes;
	z->wp = le64toh(desc->wp) * block_bytes;
	z->len = zone_bytes;
	z->capacity = le64toh(desc->zcap) * block_bytes;
	if ((desc->zt & 0xf) != NVME_ZONE_TYPE_SEQWRITE_REQ)
		return -EIO;
	z->type = ZBD_ZONE_TYPE_SWR;
	// The state is the upper four bits: 0x20 gives 2. The cast relies on the ZBD_ZONE_COND values
	// being numbered like the device's states.
	switch (desc->zs >> 4) {
	case ZBD_ZONE_COND_EMPTY:
	case ZBD_ZONE_COND_IMP_OPEN:
	case ZBD_ZONE_COND_EXP_OPEN:
	case ZBD_ZONE_COND_CLOSED:
	case ZBD_ZONE_COND_FULL:
		z->cond = (enum zbd_zone_cond) (desc->zs >> 4);
		break;
	default:
		// The remaining states are treated as unusable, and the write pointer is put at the zone's
		// start rather than taken from the device.
		z->cond = ZBD_ZONE_COND_OFFLINE;
		z->wp = z->start;
		break;
	}
	return 0;
}

/* The namespace's layout and zone size in bytes, from its Identify records. */
static int nvme_zns_identify(int fd, const char *name, struct nvme_data *data,
			     uint64_t *zone_bytes, struct nvme_zns_id_ns **zns_out)
{
	struct nvme_id_ns *ns = (struct nvme_id_ns *) identify_buf();
	struct nvme_zns_id_ns *zns = (struct nvme_zns_id_ns *) identify_buf();
	struct nvme_passthru_cmd cmd;
	int nsid = nvme_nsid(fd), ret;

	if (!ns || !zns) {
		ret = -ENOMEM;
		goto out;
	}
	if (nsid < 0) {
		ret = nsid;
		goto out;
	}
	identify_cmd(&cmd, (uint32_t) nsid, NVME_IDENTIFY_CNS_NS, NVME_CSI_NVM, ns);
	ret = nvme_cmd_checked(fd, NVME_IOCTL_ADMIN_CMD, &cmd, name, "nvme_identify_ns");
	if (ret)
		goto out;
	identify_cmd(&cmd, (uint32_t) nsid, NVME_IDENTIFY_CNS_CSI_NS, NVME_CSI_ZNS, zns);
	ret = nvme_cmd_checked(fd, NVME_IOCTL_ADMIN_CMD, &cmd, name, "nvme_zns_identify_ns");
	if (ret)
		goto out;
	data->nsid = (uint32_t) nsid;
	// The null record means a 16-bit guard is assumed; pi_act 1 leaves metadata made up of the
	// tuple alone out of the block size.
	ret = zub_nvme_layout(ns, nullptr, 1, data, name);
	/* the zone size counts blocks as the host moves them, metadata included */
	*zone_bytes = le64toh(zns->lbafe[nvme_lbaf_index(ns)].zsze) * nvme_block_bytes(data);
out:
	free(ns);
	// On success the zoned record passes to a caller that asked for it, who must free it. In all
	// other cases it is released here and *zns_out stays untouched.
	if (zns_out && !ret)
		*zns_out = zns;
	else
		free(zns);
	return ret;
}

// Returns how many zones were stored, possibly fewer than nr_zones, or a negative errno. An offset
// at or past the end of the device gives 0.
int zub_nvme_report_zones(struct thread_data *, struct zub_file *f, uint64_t offset,
			  struct zbd_zone *zones, unsigned int nr_zones)
{
	const size_t buf_len = sizeof(struct nvme_zone_report) +
			       NVME_ZONES_PER_REPORT * sizeof(struct nvme_zns_desc);
	struct nvme_zone_report *report = nullptr;
	struct nvme_data data = {};
	uint64_t zone_bytes = 0, block_bytes, left;
	unsigned int done = 0;
	int fd, ret;

	fd = open(f->file_name, O_RDONLY);
	if (fd < 0)
		return -errno;
	report = (struct nvme_zone_report *) calloc(1, buf_len);
	if (!report) {
		close(fd);
		return -ENOMEM;
	}
	ret = nvme_zns_identify(fd, f->file_name, &data, &zone_bytes, nullptr);
	if (ret)
		goto out;
	block_bytes = nvme_block_bytes(&data);
	if (!zone_bytes || !block_bytes || offset >= f->real_file_size)
		goto out;
	// Whole zones from offset to the end; a shorter remainder is not reported.
	left = (f->real_file_size - offset) / zone_bytes;
	if (left > nr_zones)
		left = nr_zones;

	while (done < left) {
		const unsigned int batch = (unsigned int) std::min<uint64_t>(left - done,
									     NVME_ZONES_PER_REPORT);
		// The report header is as large as one descriptor, 64 bytes, hence batch + 1. A full batch
		// takes 1025 * 64 = 65600 bytes, exactly buf_len.
		const uint32_t len = (batch + 1) * (uint32_t) sizeof(struct nvme_zns_desc);
		const uint64_t slba = offset / block_bytes;
		struct nvme_passthru_cmd cmd = {};
		uint64_t got;

		cmd.opcode = nvme_cmd_zone_mgmt_recv;
		cmd.nsid = data.nsid;
		cmd.addr = (uint64_t) (uintptr_t) report;
		cmd.data_len = len;
		cmd.cdw10 = (uint32_t) slba;
		cmd.cdw11 = (uint32_t) (slba >> 32);
		// Length in dwords, 0-based: 65600 / 4 - 1 = 16399.
		cmd.cdw12 = len / 4 - 1;
		cmd.cdw13 = NVME_ZRA_REPORT_ALL_PARTIAL;
		ret = nvme_cmd_checked(fd, NVME_IOCTL_IO_CMD, &cmd, f->file_name,
				       "nvme_zns_report_zones");
		if (ret)
			goto out;
		/* the device's count is a claim: never more than the buffer asked for */
		got = std::min<uint64_t>(le64toh(report->nr_zones), batch);
		// Without this stop an empty report would repeat the same request forever.
		if (!got)
			break;
		for (uint64_t i = 0; i < got; i++) {
			if (zub_nvme_zone_from_desc(&report->entries[i], zone_bytes, block_bytes,
						    &zones[done + i])) {
				log_err("%s: invalid type for zone at offset %llu.\n", f->file_name,
					(unsigned long long) le64toh(report->entries[i].zslba));
				ret = -EIO;
				goto out;
			}
		}
		// Advances by what arrived, not by what was asked, so a short report resumes at the first
		// zone not yet seen.
		done += (unsigned int) got;
		offset += got * zone_bytes;
	}
	ret = (int) done;
out:
	free(report);
	close(fd);
	return ret;
}

int zub_nvme_reset_wp(struct thread_data *td, struct zub_file *f, uint64_t offset,
		      uint64_t length)
{
	const uint64_t zone_size = td->o.zone_size;
	struct nvme_data layout = {};
	const struct nvme_data *data = (const struct nvme_data *) f->engine_data;
	int fd = f->fd, ret = 0, nsid;
	uint64_t zones, block_bytes;

	// A file that isn't open gets a descriptor of its own, which the end of the function
	// recognizes by fd differing from f->fd and closes.
	if (fd < 0) {
		fd = open(f->file_name, O_RDWR);
		if (fd < 0)
			return -errno;
	}
	// Without the file's stored record the layout is identified now, into a local copy that lasts
	// for this call.
	if (!data) {
		struct nvme_id_ns *ns = (struct nvme_id_ns *) identify_buf();

		nsid = nvme_nsid(fd);
		ret = !ns ? -ENOMEM : nsid < 0 ? nsid :
		      nvme_identify_layout(fd, f->file_name, (uint32_t) nsid, 1, &layout, ns);
		free(ns);
		data = &layout;
	}
	block_bytes = nvme_block_bytes(data);
	if (!ret && (!zone_size || !block_bytes))
		ret = -EINVAL;
	if (ret)
		goto out;

	// Rounded up, so a partly covered last zone is reset too: 300 MiB with 256 MiB zones makes 2.
	// A length of 0 sends nothing and returns 0.
	zones = (length + zone_size - 1) / zone_size;
	/* every zone of the range gets its reset; the first failure is the answer */
	for (uint64_t i = 0; i < zones; i++) {
		// Each command names one zone by its first block, so offset is expected to lie on a zone
		// boundary.
		const uint64_t slba = (offset + i * zone_size) / block_bytes;
		struct nvme_passthru_cmd cmd = {};
		int r;

		cmd.opcode = nvme_cmd_zone_mgmt_send;
		cmd.nsid = data->nsid;
		cmd.cdw10 = (uint32_t) slba;
		cmd.cdw11 = (uint32_t) (slba >> 32);
		cmd.cdw13 = NVME_ZSA_RESET;
		r = nvme_result(ioctl(fd, NVME_IOCTL_IO_CMD, &cmd));
		if (r && !ret)
			ret = r;
	}
out:
	if (fd != f->fd)
		close(fd);
	return ret;
}

int zub_nvme_get_max_open_zones(struct thread_data *, struct zub_file *f,
				unsigned int *max_open_zones)
{
	struct nvme_zns_id_ns *zns = nullptr;
	struct nvme_data data = {};
	uint64_t zone_bytes;
	int fd, ret;

	fd = open(f->file_name, O_RDONLY);
	if (fd < 0)
		return -errno;
	// Passing &zns takes over the zoned record, which is valid, and ours to free, only when the
	// answer is 0.
	ret = nvme_zns_identify(fd, f->file_name, &data, &zone_bytes, &zns);
	if (!ret) {
		/* 0-based; all ones (no limit) becomes 0, which means no limit too */
		*max_open_zones = le32toh(zns->mor) + 1;
		free(zns);
	}
	close(fd);
	return ret;
}

int zub_nvme_iomgmt_ruhs(struct thread_data *, struct zub_file *f, void *buf, unsigned int len)
{
	struct nvme_passthru_cmd cmd = {};
	int fd, nsid, ret;

	fd = open(f->file_name, O_RDONLY);
	if (fd < 0)
		return -errno;
	nsid = nvme_nsid(fd);
	cmd.opcode = nvme_cmd_io_mgmt_recv;
	cmd.nsid = nsid < 0 ? 0 : (uint32_t) nsid;
	cmd.addr = (uint64_t) (uintptr_t) buf;
	cmd.data_len = len;
	cmd.cdw10 = NVME_IO_MGMT_RECV_RUHS;
	// Dwords, 0-based: 4096 bytes give 1023. len must be a multiple of 4 and at least 4, or the
	// subtraction wraps.
	cmd.cdw11 = len / 4 - 1;
	ret = nvme_cmd_checked(fd, NVME_IOCTL_IO_CMD, &cmd, f->file_name,
			       "nvme_fdp_reclaim_unit_handle_status");
	close(fd);
	// A failed command is reported as unsupported whatever its cause; the actual error is only in
	// the log.
	return ret ? -EOPNOTSUPP : 0;
}
