/*
 * The SCSI generic engine: each unit is one SCSI command (SCSI Block
 * Commands: READ, WRITE, WRITE AND VERIFY, WRITE SAME, WRITE STREAM, VERIFY,
 * UNMAP, SYNCHRONIZE CACHE) in a Linux sg_io_hdr request. A block device
 * takes each command through the SG_IO call and completes it inside queue;
 * an sg character device does that too for synchronous jobs (direct or
 * sync) and for syncs, and otherwise takes up to iodepth requests written
 * to it and hands completed headers back to read. Trims of a file gather
 * into one UNMAP sent at commit.
 *
 * Each file keeps its own block size and capacity, so a job may mix devices.
 */
#include "engines/sg.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "crc/crc_util.h"
#include "file.h"
#include "io_u.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "log.h"
#include "parse.h"
#include "zub_time.h"

#define sg_error(td, err, func, msg)	zub_job_error((td), (err), (func), (msg), "sg", __LINE__)

/* ---- command bytes ---- */

unsigned int zub_sgio_rw_lba(uint8_t *cdb, uint64_t lba, uint64_t nr_blocks, bool force16)
{
	if (lba > SGIO_MAX_10B_LBA || nr_blocks > SGIO_MAX_10B_BLOCKS || force16) {
		if (nr_blocks > UINT32_MAX)
			return 0;
		put_be64(cdb + 2, lba);
		put_be32(cdb + 10, (uint32_t) nr_blocks);
		return 16;
	}
	put_be32(cdb + 2, (uint32_t) lba);
	put_be16(cdb + 7, (uint16_t) nr_blocks);
	return 10;
}

/* A read/write-class command of either form, its opcode matching the form used. */
static int sgio_rw_cmd(struct sgio_command *c, uint8_t op10, uint8_t op16, uint64_t lba,
		       uint64_t nr_blocks, bool force16)
{
	c->cmd_len = zub_sgio_rw_lba(c->cdb, lba, nr_blocks, force16);
	if (!c->cmd_len)
		return EINVAL;
	c->cdb[0] = c->cmd_len == 16 ? op16 : op10;
	return 0;
}

int zub_sgio_build(struct sgio_command *c, enum zub_ddir ddir, uint64_t offset, uint64_t len,
		   uint32_t bs, const struct sg_options *o, uint16_t stream_id)
{
	uint64_t lba, blocks;
	int ret;

	memset(c, 0, sizeof(*c));
	c->dxfer_direction = SG_DXFER_NONE;
	if (!bs)
		return EINVAL;
	lba = offset / bs;

	if (ddir_sync(ddir)) {
		/* the whole medium: address and count 0 */
		const bool l16 = lba > SGIO_MAX_10B_LBA;

		c->cdb[0] = l16 ? SCSI_SYNC_CACHE_16 : SCSI_SYNC_CACHE_10;
		c->cmd_len = l16 ? 16 : 10;
		return 0;
	}
	if (ddir != DDIR_READ && ddir != DDIR_WRITE)
		return EINVAL;
	/*
	 * An address off the block size would land the data on the block
	 * below it. A count of 0 is no transfer at all, and WRITE SAME reads
	 * it as "to the end of the medium".
	 */
	if (len % bs || offset % bs || !len || len > UINT32_MAX)
		return EINVAL;
	blocks = len / bs;

	if (ddir == DDIR_READ) {
		ret = sgio_rw_cmd(c, SCSI_READ_10, SCSI_READ_16, lba, blocks, false);
		c->dxfer_direction = SG_DXFER_FROM_DEV;
		c->dxfer_len = len;
		if (o->hipri)
			c->flags |= SGV4_FLAG_HIPRI;
		if (o->readfua)
			c->cdb[1] |= 0x08;
		return ret;
	}

	c->dxfer_direction = SG_DXFER_TO_DEV;
	c->dxfer_len = len;
	switch (o->write_mode) {
	case ZUB_SG_WRITE:
		ret = sgio_rw_cmd(c, SCSI_WRITE_10, SCSI_WRITE_16, lba, blocks, false);
		if (o->hipri)
			c->flags |= SGV4_FLAG_HIPRI;
		if (o->writefua)
			c->cdb[1] |= 0x08;
		return ret;
	case ZUB_SG_WRITE_VERIFY:
		return sgio_rw_cmd(c, SCSI_WRITE_VERIFY_10, SCSI_WRITE_VERIFY_16, lba, blocks, false);
	case ZUB_SG_WRITE_SAME:
		c->dxfer_len = bs;
		return sgio_rw_cmd(c, SCSI_WRITE_SAME_10, SCSI_WRITE_SAME_16, lba, blocks, false);
	case ZUB_SG_WRITE_SAME_NDOB:
		c->dxfer_direction = SG_DXFER_NONE;
		c->dxfer_len = 0;
		ret = sgio_rw_cmd(c, SCSI_WRITE_SAME_10, SCSI_WRITE_SAME_16, lba, blocks, true);
		c->cdb[1] |= 0x01;
		return ret;
	case ZUB_SG_WRITE_STREAM:
		/* a 16-bit count: more is refused, never cut */
		if (blocks > SGIO_MAX_10B_BLOCKS)
			return EINVAL;
		c->cdb[0] = SCSI_WRITE_STREAM_16;
		c->cmd_len = 16;
		if (o->writefua)
			c->cdb[1] |= 0x08;
		put_be64(c->cdb + 2, lba);
		put_be16(c->cdb + 10, stream_id);
		put_be16(c->cdb + 12, (uint16_t) blocks);
		return 0;
	case ZUB_SG_VERIFY_BYTCHK_00:
		c->dxfer_direction = SG_DXFER_NONE;
		c->dxfer_len = 0;
		return sgio_rw_cmd(c, SCSI_VERIFY_10, SCSI_VERIFY_16, lba, blocks, false);
	case ZUB_SG_VERIFY_BYTCHK_01:
		ret = sgio_rw_cmd(c, SCSI_VERIFY_10, SCSI_VERIFY_16, lba, blocks, false);
		c->cdb[1] |= 0x02;
		return ret;
	case ZUB_SG_VERIFY_BYTCHK_11:
		c->dxfer_len = bs;
		ret = sgio_rw_cmd(c, SCSI_VERIFY_10, SCSI_VERIFY_16, lba, blocks, false);
		c->cdb[1] |= 0x06;
		return ret;
	default:
		return EINVAL;
	}
}

unsigned int zub_sgio_unmap_cdb(uint8_t *cdb, unsigned int n)
{
	memset(cdb, 0, 10);
	cdb[0] = SCSI_UNMAP;
	put_be16(cdb + 7, (uint16_t) (SGIO_UNMAP_HDR_LEN + SGIO_UNMAP_DESC_LEN * n));
	return 10;
}

void zub_sgio_unmap_header(uint8_t *param, unsigned int n)
{
	put_be16(param, (uint16_t) (6 + SGIO_UNMAP_DESC_LEN * n));
	put_be16(param + 2, (uint16_t) (SGIO_UNMAP_DESC_LEN * n));
	memset(param + 4, 0, 4);
}

void zub_sgio_unmap_desc(uint8_t *param, unsigned int i, uint64_t lba, uint32_t nr_blocks)
{
	uint8_t *d = param + SGIO_UNMAP_HDR_LEN + SGIO_UNMAP_DESC_LEN * i;

	put_be64(d, lba);
	put_be32(d + 8, nr_blocks);
	memset(d + 12, 0, 4);
}

unsigned int zub_sgio_read_capacity10_cdb(uint8_t *cdb)
{
	memset(cdb, 0, 10);
	cdb[0] = SCSI_READ_CAPACITY_10;
	return 10;
}

unsigned int zub_sgio_read_capacity16_cdb(uint8_t *cdb)
{
	memset(cdb, 0, 16);
	cdb[0] = SCSI_SERVICE_ACTION_IN_16;
	cdb[1] = SCSI_SAI_READ_CAPACITY_16;
	put_be32(cdb + 10, SGIO_CAP16_LEN);
	return 16;
}

int zub_sgio_parse_capacity10(const uint8_t *buf, size_t got, uint32_t *bs, uint64_t *max_lba)
{
	if (got < SGIO_CAP10_LEN)
		return EIO;
	*max_lba = get_be32(buf);
	*bs = get_be32(buf + 4);
	/* the largest 32-bit address says: ask the 16-byte form */
	if (*max_lba == 0xffffffffULL)
		return 1;
	return *bs ? 0 : EIO;
}

int zub_sgio_parse_capacity16(const uint8_t *buf, size_t got, uint32_t *bs, uint64_t *max_lba)
{
	if (got < 12)
		return EIO;
	*max_lba = get_be64(buf);
	*bs = get_be32(buf + 8);
	return *bs ? 0 : EIO;
}

unsigned int zub_sgio_stream_control_cdb(uint8_t *cdb, bool open, uint16_t stream_id)
{
	memset(cdb, 0, 16);
	cdb[0] = SCSI_SERVICE_ACTION_IN_16;
	/* STR_CTL 01b opens, 10b closes */
	cdb[1] = (uint8_t) ((open ? 0x20 : 0x40) | SCSI_SAI_STREAM_CONTROL);
	if (!open)
		put_be16(cdb + 4, stream_id);
	put_be32(cdb + 10, SGIO_STREAM_CTL_LEN);
	return 16;
}

uint16_t zub_sgio_parse_stream_open(const uint8_t *buf, size_t got)
{
	return got < 6 ? 0 : get_be16(buf + 4);
}

/* ---- error reports ---- */

struct text_buf {
	char *p;
	size_t len, at;
};

static void __attribute__((format(printf, 2, 3))) text_add(struct text_buf *t, const char *fmt, ...)
{
	va_list ap;
	int n;

	if (t->at + 1 >= t->len)
		return;
	va_start(ap, fmt);
	n = vsnprintf(t->p + t->at, t->len - t->at, fmt, ap);
	va_end(ap);
	if (n > 0)
		t->at = std::min(t->len - 1, t->at + (size_t) n);
}

static void text_bytes(struct text_buf *t, const char *what, const void *p, size_t n)
{
	const uint8_t *b = (const uint8_t *) p;

	text_add(t, "%s", what);
	for (size_t i = 0; i < n; i++)
		text_add(t, " %02x", b[i]);
	text_add(t, ". ");
}

static const char *sgio_host_status(unsigned int s)
{
	static const char *const names[] = {
		nullptr,
		"SG_ERR_DID_NO_CONNECT",
		"SG_ERR_DID_BUS_BUSY",
		"SG_ERR_DID_TIME_OUT",
		"SG_ERR_DID_BAD_TARGET",
		"SG_ERR_DID_ABORT",
		"SG_ERR_DID_PARITY",
		"SG_ERR_DID_ERROR (internal error)",
		"SG_ERR_DID_RESET",
		"SG_ERR_DID_BAD_INTR (unexpected)",
		"SG_ERR_DID_PASSTHROUGH",
		"SG_ERR_DID_SOFT_ERROR (driver retry?)",
		"SG_ERR_DID_IMM_RETRY",
		"SG_ERR_DID_REQUEUE",
		"SG_ERR_DID_TRANSPORT_DISRUPTED",
		"SG_ERR_DID_TRANSPORT_FAILFAST",
		"SG_ERR_DID_TARGET_FAILURE",
		"SG_ERR_DID_NEXUS_FAILURE",
		"SG_ERR_DID_ALLOC_FAILURE",
		"SG_ERR_DID_MEDIUM_ERROR",
	};

	return s < ZUB_ARRAY_SIZE(names) && names[s] ? names[s] : "Unknown";
}

static const char *sgio_driver_status(unsigned int s)
{
	static const char *const names[] = {
		nullptr,
		"SG_ERR_DRIVER_BUSY",
		"SG_ERR_DRIVER_SOFT",
		"SG_ERR_DRIVER_MEDIA",
		"SG_ERR_DRIVER_ERROR",
		"SG_ERR_DRIVER_INVALID",
		"SG_ERR_DRIVER_TIMEOUT",
		"SG_ERR_DRIVER_HARD",
		"SG_ERR_DRIVER_SENSE",
	};

	return s < ZUB_ARRAY_SIZE(names) && names[s] ? names[s] : "Unknown";
}

static const char *sgio_driver_suggestion(unsigned int s)
{
	switch (s) {
	case 0x10:	return "SG_ERR_SUGGEST_RETRY";
	case 0x20:	return "SG_ERR_SUGGEST_ABORT";
	case 0x30:	return "SG_ERR_SUGGEST_REMAP";
	case 0x40:	return "SG_ERR_SUGGEST_DIE";
	case 0x80:	return "SG_ERR_SUGGEST_SENSE";
	default:	return "";
	}
}

static const char *sgio_scsi_status(unsigned int s)
{
	switch (s) {
	case 0x02:	return "CHECK_CONDITION";
	case 0x04:	return "CONDITION_MET";
	case 0x08:	return "BUSY";
	case 0x10:	return "INTERMEDIATE";
	case 0x14:	return "INTERMEDIATE_CONDITION_MET";
	case 0x18:	return "RESERVATION_CONFLICT";
	case 0x22:	return "COMMAND_TERMINATED";
	case 0x28:	return "TASK_SET_FULL";
	case 0x30:	return "ACA_ACTIVE";
	case 0x40:	return "TASK_ABORTED";
	default:	return "Unknown";
	}
}

char *zub_sgio_errdetails_text(const struct sg_io_hdr *hdr, bool trim)
{
	const size_t maxlen = 1024;
	struct text_buf t = { (char *) calloc(1, maxlen), maxlen, 0 };

	if (!t.p)
		return nullptr;
	if (!(hdr->info & SG_INFO_CHECK)) {
		text_add(&t, "SG Driver did not report a Host, Driver or Device check");
		return t.p;
	}
	if (hdr->host_status)
		text_add(&t, "SG Host Status: 0x%02x; %s. ", hdr->host_status,
			 sgio_host_status(hdr->host_status));
	if (hdr->driver_status)
		text_add(&t, "SG Driver Status: 0x%02x; %s; %s. ", hdr->driver_status,
			 sgio_driver_status(hdr->driver_status & 0x0f),
			 sgio_driver_suggestion(hdr->driver_status & 0xf0));
	if (hdr->status)
		text_add(&t, "SG SCSI Status: 0x%02x; %s. ", hdr->status,
			 sgio_scsi_status(hdr->status));
	if (hdr->sb_len_wr && hdr->sbp) {
		/* the driver's count, bounded by the buffer it was given */
		const size_t n = std::min<size_t>(std::min<size_t>(hdr->sb_len_wr, hdr->mx_sb_len),
						  SGIO_SENSE_LEN);
		char what[32];

		snprintf(what, sizeof(what), "Sense Data (%d bytes):", (int) n);
		text_bytes(&t, what, hdr->sbp, n);
	}
	if (hdr->resid)
		text_add(&t, "SG Driver: %d bytes out of %d not transferred. ", hdr->resid,
			 (int) hdr->dxfer_len);
	if (hdr->cmdp) {
		text_bytes(&t, "cdb:", hdr->cmdp, std::min<size_t>(hdr->cmd_len, SGIO_CDB_LEN));
		if (trim && hdr->dxferp)
			text_bytes(&t, "dxferp:", hdr->dxferp, hdr->dxfer_len);
	}
	return t.p;
}

/* ---- the engine ---- */

/* Per unit: its command, sense buffer and request header. */
struct sgio_cmd {
	uint8_t cdb[SGIO_CDB_LEN];
	uint8_t sb[SGIO_SENSE_LEN];
	struct sg_io_hdr hdr;
	/* the unit whose request a character device holds under this index, or null */
	struct io_u *outstanding;
};

/* A batch of trims sent as one UNMAP; indexed by the unit that opened it. */
struct sgio_trim {
	uint8_t *unmap_param;
	unsigned int unmap_range_count;
	struct io_u **trim_io_us;
};

/* Per file of the job (by fileno): the device's own geometry and stream. */
struct sgio_file {
	uint32_t bs;
	uint64_t max_lba;
	uint16_t stream_id;
	bool stream_opened;	/* opened here, so closed here */
	bool is_char;		/* requests written and read back, not SG_IO */
	int current_queue;	/* the trim batch being filled, -1 none */
};

struct sgio_data {
	unsigned int depth;
	struct sgio_cmd *cmds;
	struct io_u **events;
	/*
	 * Completions read from a device and not yet handed to the core, in
	 * order. The core hands out no more than it counts in flight: a unit
	 * it still counts as queued (not committed) waits here.
	 */
	struct io_u **done;
	unsigned int done_head, done_nr;
	struct pollfd *pfds;
	struct sgio_file *files;
	unsigned int nr_files;
	struct sgio_trim *trim_queues;
};

static struct sg_options *sgio_opts(struct thread_data *td)
{
	return (struct sg_options *) td->eo;
}

static struct sgio_file *sgio_file_of(struct sgio_data *sd, const struct zub_file *f)
{
	return &sd->files[f->fileno];
}

/* Whether a unit (or, without one, the file's reads and writes) completes inside queue. */
static bool sgio_synchronous(const struct thread_data *td, const struct sgio_file *sf,
			     const struct io_u *io_u)
{
	return !sf->is_char || td->o.odirect || td->o.sync_io || (io_u && ddir_sync(io_u->ddir));
}

static void sgio_done_push(struct sgio_data *sd, struct io_u *io_u)
{
	/* every unit is at most once outstanding, so the ring cannot overflow */
	sd->done[(sd->done_head + sd->done_nr) % sd->depth] = io_u;
	sd->done_nr++;
}

static struct io_u *sgio_done_pop(struct sgio_data *sd)
{
	struct io_u *io_u = sd->done[sd->done_head];

	sd->done_head = (sd->done_head + 1) % sd->depth;
	sd->done_nr--;
	return io_u;
}

/* A completed request's outcome for its unit: a check condition or a short transfer is EIO. */
static void sgio_finish(struct io_u *io_u, const struct sg_io_hdr *done)
{
	struct sg_io_hdr *hdr = (struct sg_io_hdr *) io_u->hdr;

	if (done != hdr)
		memcpy(hdr, done, sizeof(*hdr));
	if ((hdr->info & SG_INFO_CHECK) || hdr->status) {
		io_u->error = EIO;
		io_u->resid = (unsigned long long) std::max(hdr->resid, 0);
	} else if (hdr->resid) {
		/* the device moved less than the command names: that is no success either */
		io_u->error = EIO;
	}
}

static void sgio_hdr_init(struct sgio_cmd *sc, struct io_u *io_u)
{
	struct sg_io_hdr *hdr = &sc->hdr;

	memset(hdr, 0, sizeof(*hdr));
	memset(sc->cdb, 0, sizeof(sc->cdb));
	hdr->interface_id = 'S';
	hdr->cmdp = sc->cdb;
	hdr->cmd_len = SGIO_CDB_LEN;
	hdr->sbp = sc->sb;
	hdr->mx_sb_len = SGIO_SENSE_LEN;
	hdr->pack_id = (int) io_u->index;
	hdr->usr_ptr = io_u;
	hdr->timeout = SGIO_TIMEOUT_MS;
	hdr->dxfer_direction = SG_DXFER_NONE;
}

static int zub_sgio_prep(struct thread_data *td, struct io_u *io_u)
{
	struct sgio_data *sd = (struct sgio_data *) td->io_ops_data;
	struct sgio_file *sf = sgio_file_of(sd, io_u->file);
	struct sgio_cmd *sc = &sd->cmds[io_u->index];
	struct sg_io_hdr *hdr = &sc->hdr;
	const uint64_t bs = sf->bs;

	io_u->hdr = hdr;
	sgio_hdr_init(sc, io_u);

	/* a failed preparation ends the job's I/O: it must not end it as a success */
	if (ddir_rw(io_u->ddir) &&
	    (io_u->xfer_buflen % bs || io_u->offset % bs || !io_u->xfer_buflen)) {
		log_err("read/write not sector aligned\n");
		sg_error(td, EINVAL, "zub_sgio_prep", "read/write not sector aligned");
		return EINVAL;
	}

	if (io_u->ddir == DDIR_TRIM) {
		const uint64_t blocks = io_u->xfer_buflen / bs;
		struct sgio_trim *st;

		if (blocks > UINT32_MAX) {
			log_err("zub: sg: a trim of %llu blocks does not fit one UNMAP descriptor\n",
				(unsigned long long) blocks);
			sg_error(td, EINVAL, "zub_sgio_prep", nullptr);
			return EINVAL;
		}
		if (sf->current_queue == -1) {
			/* this unit's request carries the batch */
			sf->current_queue = (int) io_u->index;
			st = &sd->trim_queues[io_u->index];
			hdr->dxfer_direction = SG_DXFER_TO_DEV;
			hdr->dxferp = st->unmap_param;
			hdr->cmd_len = 10;
			sc->cdb[0] = SCSI_UNMAP;
		}
		st = &sd->trim_queues[sf->current_queue];
		dprint(FD_IO, "sg: adding io_u %d to trim queue %d\n", io_u->index, sf->current_queue);
		st->trim_io_us[st->unmap_range_count] = io_u;
		zub_sgio_unmap_desc(st->unmap_param, st->unmap_range_count, io_u->offset / bs,
				    (uint32_t) blocks);
		st->unmap_range_count++;
		return 0;
	}

	struct sgio_command c;
	int ret = zub_sgio_build(&c, io_u->ddir, io_u->offset, io_u->xfer_buflen, sf->bs,
				 sgio_opts(td), sf->stream_id);

	if (ret) {
		if (sgio_opts(td)->write_mode == ZUB_SG_WRITE_STREAM && io_u->ddir == DDIR_WRITE)
			log_err("zub: sg: a WRITE STREAM carries at most %llu blocks, not %llu\n",
				SGIO_MAX_10B_BLOCKS, (unsigned long long) (io_u->xfer_buflen / bs));
		else
			log_err("zub: sg: no SCSI command moves %llu bytes at offset %llu\n",
				io_u->xfer_buflen, io_u->offset);
		sg_error(td, ret, "zub_sgio_prep", nullptr);
		return ret;
	}
	memcpy(sc->cdb, c.cdb, sizeof(sc->cdb));
	hdr->cmd_len = (unsigned char) c.cmd_len;
	hdr->dxfer_direction = c.dxfer_direction;
	hdr->flags = c.flags;
	if (c.dxfer_len) {
		hdr->dxferp = io_u->xfer_buf;
		hdr->dxfer_len = (unsigned int) c.dxfer_len;
	}
	return 0;
}

/* The batch that starts with its opener's request, its length and list header filled in. */
static struct sgio_trim *sgio_close_batch(struct sgio_data *sd, struct sgio_file *sf)
{
	struct sgio_trim *st = &sd->trim_queues[sf->current_queue];
	struct sg_io_hdr *hdr = (struct sg_io_hdr *) st->trim_io_us[0]->hdr;
	const unsigned int n = st->unmap_range_count;

	hdr->dxfer_len = SGIO_UNMAP_DESC_LEN * n + SGIO_UNMAP_HDR_LEN;
	zub_sgio_unmap_cdb((uint8_t *) hdr->cmdp, n);
	zub_sgio_unmap_header(st->unmap_param, n);
	sf->current_queue = -1;
	return st;
}

/* SG_IO of one request: 0, or the errno value of the call. */
static int sgio_doio(int fd, struct io_u *io_u)
{
	struct sg_io_hdr *hdr = (struct sg_io_hdr *) io_u->hdr;

	if (ioctl(fd, SG_IO, hdr) < 0)
		return errno;
	sgio_finish(io_u, hdr);
	return 0;
}

static enum zub_q_status zub_sgio_queue(struct thread_data *td, struct io_u *io_u)
{
	struct sgio_data *sd = (struct sgio_data *) td->io_ops_data;
	struct zub_file *f = io_u->file;
	struct sgio_file *sf = sgio_file_of(sd, f);
	const bool sync = sgio_synchronous(td, sf, io_u);
	struct sg_io_hdr *hdr = (struct sg_io_hdr *) io_u->hdr;
	int err;

	zub_ro_check(td, io_u);

	if (io_u->ddir == DDIR_TRIM) {
		if (!sync)
			return ZUB_Q_QUEUED;	/* sent at commit */
		/* a synchronous trim is the only unit of its batch, opened by its prep */
		if (sf->current_queue != (int) io_u->index) {
			err = EINVAL;
			goto failed;
		}
		sgio_close_batch(sd, sf);
	}

	if (!sync) {
		if (write(f->fd, hdr, sizeof(*hdr)) < 0) {
			err = errno;
			goto failed;
		}
		sd->cmds[io_u->index].outstanding = io_u;
		io_u_mark_submit(td, 1);
		io_u_queued(td, io_u);
		return ZUB_Q_QUEUED;
	}

	err = sgio_doio(f->fd, io_u);
	if (io_u->ddir == DDIR_TRIM)
		sd->trim_queues[io_u->index].unmap_range_count = 0;
	io_u_mark_submit(td, 1);
	io_u_mark_complete(td, 1);
	if (err)
		goto failed_counted;
	if (io_u->error)
		sg_error(td, (int) io_u->error, "zub_sgio_doio", nullptr);
	return ZUB_Q_COMPLETED;

failed:
	io_u_mark_submit(td, 1);
	io_u_mark_complete(td, 1);
failed_counted:
	io_u->error = (unsigned int) err;
	sg_error(td, err, "xfer", nullptr);
	return ZUB_Q_COMPLETED;
}

/* Sends each file's open trim batch as one UNMAP. */
static int zub_sgio_commit(struct thread_data *td)
{
	struct sgio_data *sd = (struct sgio_data *) td->io_ops_data;
	int ret = 0;

	for (unsigned int i = 0; i < td->files_index && i < sd->nr_files; i++) {
		struct sgio_file *sf = &sd->files[i];
		struct zub_file *f = td->files[i];
		struct sgio_trim *st;
		struct io_u *first;
		struct timespec now;

		if (sf->current_queue == -1)
			continue;
		st = sgio_close_batch(sd, sf);
		first = st->trim_io_us[0];

		if (write(f->fd, first->hdr, sizeof(struct sg_io_hdr)) < 0) {
			const int err = errno;

			/*
			 * The core counts these units as submitted: they come back
			 * as failed completions, not as units it never sent.
			 */
			for (unsigned int j = 0; j < st->unmap_range_count; j++) {
				st->trim_io_us[j]->error = (unsigned int) err;
				sgio_done_push(sd, st->trim_io_us[j]);
			}
			st->unmap_range_count = 0;
			sg_error(td, err, "xfer", nullptr);
			ret = -err;
			continue;
		}
		sd->cmds[first->index].outstanding = first;
		if (issue_time_wanted(td))
			zub_gettime(&now, nullptr);
		for (unsigned int j = 0; j < st->unmap_range_count; j++) {
			if (issue_time_wanted(td))
				st->trim_io_us[j]->issue_time = now;
			io_u_queued(td, st->trim_io_us[j]);
		}
		io_u_mark_submit(td, st->unmap_range_count);
	}
	return ret;
}

/*
 * One completed header from a character device: its unit (and, for an
 * UNMAP, every unit of the batch) goes on the done ring. A header that names
 * no request of this job is dropped: it is the device's claim, not ours.
 */
static void sgio_take_header(struct thread_data *td, struct sgio_data *sd,
			     const struct sg_io_hdr *h, const struct zub_file *f)
{
	struct sgio_cmd *sc;
	struct io_u *io_u;

	if (h->pack_id < 0 || (unsigned int) h->pack_id >= sd->depth ||
	    !sd->cmds[h->pack_id].outstanding || sd->cmds[h->pack_id].outstanding != h->usr_ptr) {
		log_err("zub: sg: %s: a completion for no request of job %s\n", f->file_name,
			td->o.name ? td->o.name : "");
		return;
	}
	sc = &sd->cmds[h->pack_id];
	io_u = sc->outstanding;
	sc->outstanding = nullptr;
	sgio_finish(io_u, h);
	sgio_done_push(sd, io_u);

	if (io_u->ddir == DDIR_TRIM) {
		struct sgio_trim *st = &sd->trim_queues[io_u->index];

		for (unsigned int j = 1; j < st->unmap_range_count; j++) {
			sgio_finish(st->trim_io_us[j], h);
			sgio_done_push(sd, st->trim_io_us[j]);
		}
		st->unmap_range_count = 0;
	}
}

/*
 * Reads what the character devices have completed, without waiting. 0, or
 * the negative errno of a failed read (job error "sg_read").
 */
static int sgio_read_completions(struct thread_data *td, struct sgio_data *sd)
{
	for (unsigned int i = 0; i < td->files_index && i < sd->nr_files; i++) {
		struct zub_file *f = td->files[i];
		struct sg_io_hdr h;

		if (!sd->files[i].is_char || !f || f->fd == -1)
			continue;
		while (sd->done_nr < sd->depth) {
			ssize_t ret = read(f->fd, &h, sizeof(h));

			if (ret == (ssize_t) sizeof(h)) {
				dprint(FD_IO, "sgio_getevents: sg_fd_read ret: %d\n", (int) ret);
				sgio_take_header(td, sd, &h, f);
				continue;
			}
			if (ret < 0 && errno == EINTR)
				continue;
			if (ret == 0 || (ret < 0 && errno == EAGAIN))
				break;
			/* the driver hands back whole headers; a part of one is no completion */
			const int err = ret < 0 ? errno : EIO;

			sg_error(td, err, "sg_read", nullptr);
			return -err;
		}
	}
	return 0;
}

/* Waits until a character device has a completion; 0 or a negative errno. */
static int sgio_wait(struct thread_data *td, struct sgio_data *sd)
{
	unsigned int n = 0;

	for (unsigned int i = 0; i < td->files_index && i < sd->nr_files; i++) {
		struct zub_file *f = td->files[i];

		if (!sd->files[i].is_char || !f || f->fd == -1)
			continue;
		sd->pfds[n].fd = f->fd;
		sd->pfds[n].events = POLLIN;
		n++;
	}
	if (!n)
		return -EIO;	/* nothing could ever complete */
	while (poll(sd->pfds, n, -1) < 0) {
		if (errno == EINTR)
			continue;
		const int err = errno;

		sg_error(td, err, "poll", nullptr);
		return -err;
	}
	return 0;
}

static int zub_sgio_getevents(struct thread_data *td, unsigned int min, unsigned int max,
			      const struct timespec *)
{
	struct sgio_data *sd = (struct sgio_data *) td->io_ops_data;
	/* the core counts no more units in flight than it committed */
	const unsigned int room = std::min(max, td->io_u_in_flight);
	const unsigned int want = std::min(min, room);
	unsigned int events = 0;
	int ret;

	for (;;) {
		ret = sgio_read_completions(td, sd);
		while (events < room && sd->done_nr)
			sd->events[events++] = sgio_done_pop(sd);
		dprint(FD_IO, "sgio_getevents: sd %p: min=%d, max=%d, left=%d\n", (void *) sd,
		       (int) min, (int) max, (int) (room - events));
		if (ret < 0)
			return events ? (int) events : ret;
		/* with a minimum of 0, what has completed, not a wait for more */
		if (events >= want)
			return (int) events;
		ret = sgio_wait(td, sd);
		if (ret < 0)
			return events ? (int) events : ret;
	}
}

static struct io_u *zub_sgio_event(struct thread_data *td, int event)
{
	struct sgio_data *sd = (struct sgio_data *) td->io_ops_data;

	return sd->events[event];
}

static char *zub_sgio_errdetails(struct thread_data *, struct io_u *io_u)
{
	if (!io_u->hdr)
		return nullptr;
	return zub_sgio_errdetails_text((const struct sg_io_hdr *) io_u->hdr,
					io_u->ddir == DDIR_TRIM);
}

/* One SCSI command that moves len bytes from the device into buf: 0 or an errno value. */
static int sgio_command_in(int fd, const uint8_t *cdb, unsigned int cdb_len, uint8_t *buf,
			   unsigned int len, size_t *got, bool *check)
{
	uint8_t cmd[SGIO_CDB_LEN], sb[SGIO_SENSE_LEN];
	struct sg_io_hdr hdr;

	memcpy(cmd, cdb, cdb_len);
	memset(&hdr, 0, sizeof(hdr));
	memset(buf, 0, len);
	hdr.interface_id = 'S';
	hdr.cmdp = cmd;
	hdr.cmd_len = (unsigned char) cdb_len;
	hdr.sbp = sb;
	hdr.mx_sb_len = sizeof(sb);
	hdr.dxfer_direction = SG_DXFER_FROM_DEV;
	hdr.dxferp = buf;
	hdr.dxfer_len = len;
	hdr.timeout = SGIO_TIMEOUT_MS;
	if (ioctl(fd, SG_IO, &hdr) < 0)
		return errno;
	*check = (hdr.info & SG_INFO_CHECK) || hdr.status;
	/* what the device sent: the residual is its claim, bounded by what was asked */
	*got = len - (hdr.resid > 0 ? std::min((unsigned int) hdr.resid, len) : 0);
	return 0;
}

/*
 * Block size and largest block address of file f, asked of the device
 * itself: 0, the failing call's errno, or EIO.
 */
static int zub_sgio_read_capacity(struct thread_data *td, struct zub_file *f, uint32_t *bs,
				  uint64_t *max_lba)
{
	uint8_t cdb[SGIO_CDB_LEN], buf[SGIO_CAP16_LEN];
	bool check = false;
	unsigned int len;
	size_t got = 0;
	int fd, ret;

	fd = open(f->file_name, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return errno;

	len = zub_sgio_read_capacity10_cdb(cdb);
	ret = sgio_command_in(fd, cdb, len, buf, SGIO_CAP10_LEN, &got, &check);
	if (!ret)
		ret = check ? 1 : zub_sgio_parse_capacity10(buf, got, bs, max_lba);
	if (ret == 1) {
		len = zub_sgio_read_capacity16_cdb(cdb);
		ret = sgio_command_in(fd, cdb, len, buf, SGIO_CAP16_LEN, &got, &check);
		if (!ret && check) {
			sg_error(td, EIO, "read capacity", nullptr);
			ret = EIO;
		} else if (!ret) {
			ret = zub_sgio_parse_capacity16(buf, got, bs, max_lba);
		}
	}
	close(fd);
	return ret;
}

/*
 * STREAM CONTROL on the open file: 0, a negative errno of the call, or 1
 * when the device refused or named no stream.
 */
static int zub_sgio_stream_control(struct zub_file *f, bool open, uint16_t *stream_id)
{
	uint8_t cdb[SGIO_CDB_LEN], buf[SGIO_STREAM_CTL_LEN];
	const unsigned int len = zub_sgio_stream_control_cdb(cdb, open, *stream_id);
	bool check = false;
	size_t got = 0;
	int ret;

	ret = sgio_command_in(f->fd, cdb, len, buf, sizeof(buf), &got, &check);
	if (ret)
		return -ret;
	if (check) {
		log_err("zub: sg: %s: the device refused to %s a stream\n", f->file_name,
			open ? "open" : "close");
		return 1;
	}
	if (open) {
		*stream_id = zub_sgio_parse_stream_open(buf, got);
		if (!*stream_id) {
			log_err("zub: sg: %s: the device opened stream 0, which no write may use\n",
				f->file_name);
			return 1;
		}
		dprint(FD_IO, "sgio_stream_control: opened stream %u\n", (unsigned int) *stream_id);
	} else {
		dprint(FD_IO, "sgio_stream_control: closed stream %u\n", (unsigned int) *stream_id);
	}
	return 0;
}

/* The per-file state of f, grown when the job has more files than at init. */
static struct sgio_file *sgio_file_state(struct sgio_data *sd, const struct zub_file *f)
{
	const unsigned int need = (unsigned int) f->fileno + 1;

	if (f->fileno < 0)
		return nullptr;
	if (need > sd->nr_files) {
		struct sgio_file *files = (struct sgio_file *) realloc(sd->files,
								       need * sizeof(*files));
		struct pollfd *pfds;

		if (!files)
			return nullptr;
		sd->files = files;
		pfds = (struct pollfd *) realloc(sd->pfds, need * sizeof(*pfds));
		if (!pfds)
			return nullptr;
		sd->pfds = pfds;
		for (unsigned int i = sd->nr_files; i < need; i++) {
			memset(&sd->files[i], 0, sizeof(sd->files[i]));
			sd->files[i].current_queue = -1;
		}
		sd->nr_files = need;
	}
	return &sd->files[f->fileno];
}

/* What device f is, and the block size its commands use. Non-zero with the job error set. */
static int sgio_type_check(struct thread_data *td, struct zub_file *f, struct sgio_file *sf)
{
	struct stat st;
	int version, ret;

	if (fstat(f->fd, &st) < 0) {
		sg_error(td, errno, "fstat", nullptr);
		return 1;
	}
	sf->is_char = false;
	sf->max_lba = 0;
	if (S_ISBLK(st.st_mode)) {
		unsigned int bs = 0;

		if (ioctl(f->fd, BLKSSZGET, &bs) < 0) {
			sg_error(td, errno, "ioctl", nullptr);
			return 1;
		}
		if (!bs) {
			sg_error(td, EIO, "ioctl", "logical block size 0");
			return 1;
		}
		sf->bs = bs;
	} else if (S_ISCHR(st.st_mode)) {
		if (ioctl(f->fd, SG_GET_VERSION_NUM, &version) < 0) {
			sg_error(td, errno, "ioctl", nullptr);
			return 1;
		}
		ret = zub_sgio_read_capacity(td, f, &sf->bs, &sf->max_lba);
		if (ret) {
			log_err("ioengine sg unable to read capacity successfully\n");
			sg_error(td, ret, "read capacity", nullptr);
			return 1;
		}
		sf->is_char = true;
	} else {
		sg_error(td, EINVAL, "wrong file type", nullptr);
		log_err("ioengine sg only works on block or character devices\n");
		return 1;
	}
	if (sf->max_lba > SGIO_MAX_10B_LBA)
		dprint(FD_IO, "sgio_type_check: using 16 byte read/write commands for lba above "
		       "0x%016llx/0x%016llx\n", SGIO_MAX_10B_LBA, (unsigned long long) sf->max_lba);
	return 0;
}

static int zub_sgio_open(struct thread_data *td, struct zub_file *f)
{
	struct sgio_data *sd = (struct sgio_data *) td->io_ops_data;
	const struct sg_options *o = sgio_opts(td);
	struct sgio_file *sf;
	int flags;

	/*
	 * A character device takes no O_DIRECT open; direct=1 only makes its
	 * commands synchronous.
	 */
	if (f->filetype == ZUB_TYPE_CHAR && td->o.odirect) {
		const unsigned int odirect = td->o.odirect;
		int ret;

		td->o.odirect = 0;
		ret = generic_open_file(td, f);
		td->o.odirect = odirect;
		if (ret)
			return 1;
	} else if (generic_open_file(td, f)) {
		return 1;
	}

	sf = sgio_file_state(sd, f);
	if (!sf) {
		sg_error(td, ENOMEM, "sg file state", nullptr);
		goto err;
	}
	sf->stream_opened = false;
	sf->stream_id = 0;
	sf->current_queue = -1;
	if (sgio_type_check(td, f, sf))
		goto err;

	/*
	 * The sg driver holds SGIO_MAX_QUEUE commands per open device and
	 * refuses more with EDOM: a deeper queue is refused before it runs.
	 */
	if (sf->is_char && !sgio_synchronous(td, sf, nullptr) && td->o.iodepth > SGIO_MAX_QUEUE) {
		log_err("zub: sg: %s: the sg driver queues at most %d commands per open device, "
			"not iodepth=%u\n", f->file_name, SGIO_MAX_QUEUE, td->o.iodepth);
		sg_error(td, EINVAL, "iodepth", nullptr);
		goto err;
	}

	/* completions are read without waiting; waits are polls */
	if (sf->is_char) {
		flags = fcntl(f->fd, F_GETFL);
		if (flags < 0 || fcntl(f->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
			sg_error(td, errno, "fcntl", nullptr);
			goto err;
		}
	}

	if (o->write_mode == ZUB_SG_WRITE_STREAM && (td->o.td_ddir & TD_DDIR_WRITE)) {
		const unsigned long long most = td->o.max_bs[DDIR_WRITE] / sf->bs;

		if (most > SGIO_MAX_10B_BLOCKS) {
			log_err("zub: sg: %s: a WRITE STREAM carries at most %llu blocks of %u bytes, "
				"bs asks for %llu\n", f->file_name, SGIO_MAX_10B_BLOCKS, sf->bs, most);
			sg_error(td, EINVAL, "write stream", nullptr);
			goto err;
		}
		if (o->stream_id) {
			sf->stream_id = (uint16_t) o->stream_id;
		} else {
			int ret = zub_sgio_stream_control(f, true, &sf->stream_id);

			if (ret) {
				sg_error(td, ret < 0 ? -ret : EIO, "stream control", nullptr);
				goto err;
			}
			sf->stream_opened = true;
		}
	}
	return 0;

err:
	generic_close_file(td, f);
	return 1;
}

static int zub_sgio_close(struct thread_data *td, struct zub_file *f)
{
	struct sgio_data *sd = (struct sgio_data *) td->io_ops_data;
	int ret = 0, cret;

	if (sd && f->fileno >= 0 && (unsigned int) f->fileno < sd->nr_files) {
		struct sgio_file *sf = sgio_file_of(sd, f);

		if (sf->stream_opened && f->fd != -1) {
			ret = zub_sgio_stream_control(f, false, &sf->stream_id);
			if (ret < 0)
				ret = -ret;
			else if (ret)
				ret = EIO;
			sf->stream_opened = false;
		}
	}
	cret = generic_close_file(td, f);
	return ret ? ret : cret;
}

static int zub_sgio_get_file_size(struct thread_data *td, struct zub_file *f)
{
	uint64_t max_lba = 0, size;
	uint32_t bs = 0;

	if (zub_file_flag(f, ZUB_FILE_size_known))
		return 0;
	if (f->filetype != ZUB_TYPE_BLOCK && f->filetype != ZUB_TYPE_CHAR) {
		sg_error(td, EINVAL, "wrong file type", nullptr);
		log_err("ioengine sg only works on block or character devices\n");
		return 1;
	}
	int ret = zub_sgio_read_capacity(td, f, &bs, &max_lba);

	if (!ret && (max_lba == UINT64_MAX || __builtin_mul_overflow(max_lba + 1, bs, &size)))
		ret = EIO;	/* a capacity no byte offset can address */
	if (ret) {
		log_err("ioengine sg unable to successfully execute read capacity to get block size "
			"and maximum lba\n");
		sg_error(td, ret, "read capacity", nullptr);
		return 1;
	}
	f->real_file_size = size;
	zub_file_set_flag(f, ZUB_FILE_size_known);
	return 0;
}

static void zub_sgio_cleanup(struct thread_data *td)
{
	struct sgio_data *sd = (struct sgio_data *) td->io_ops_data;

	if (!sd)
		return;
	if (sd->trim_queues) {
		for (unsigned int i = 0; i < sd->depth; i++) {
			free(sd->trim_queues[i].unmap_param);
			free(sd->trim_queues[i].trim_io_us);
		}
	}
	free(sd->trim_queues);
	free(sd->files);
	free(sd->pfds);
	free(sd->done);
	free(sd->events);
	free(sd->cmds);
	free(sd);
	td->io_ops_data = nullptr;
}

static int zub_sgio_init(struct thread_data *td)
{
	struct sgio_data *sd = (struct sgio_data *) calloc(1, sizeof(*sd));
	unsigned int depth = td->o.iodepth ? td->o.iodepth : 1;
	bool ok;

	if (!sd)
		return ENOMEM;
	td->io_ops_data = sd;
	sd->depth = depth;
	sd->cmds = (struct sgio_cmd *) calloc(depth, sizeof(*sd->cmds));
	sd->events = (struct io_u **) calloc(depth, sizeof(*sd->events));
	sd->done = (struct io_u **) calloc(depth, sizeof(*sd->done));
	sd->trim_queues = (struct sgio_trim *) calloc(depth, sizeof(*sd->trim_queues));
	ok = sd->cmds && sd->events && sd->done && sd->trim_queues;
	for (unsigned int i = 0; ok && i < depth; i++) {
		struct sgio_trim *st = &sd->trim_queues[i];

		st->unmap_param = (uint8_t *) calloc(1, SGIO_UNMAP_HDR_LEN +
							SGIO_UNMAP_DESC_LEN * (size_t) depth);
		st->trim_io_us = (struct io_u **) calloc(depth, sizeof(struct io_u *));
		ok = st->unmap_param && st->trim_io_us;
	}
	for (unsigned int i = 0; ok && i < td->files_index; i++)
		ok = sgio_file_state(sd, td->files[i]) != nullptr;
	if (!ok) {
		log_err("zub: sg: out of memory for %u requests\n", depth);
		zub_sgio_cleanup(td);
		return ENOMEM;
	}
	/* the engine runs syncs itself, whether the job writes or not */
	td->o.override_sync = 1;
	return 0;
}

static struct zub_option options[] = {
	{
		.name		= "hipri",
		.lname		= "High Priority",
		.type		= ZUB_OPT_STR_SET,
		.off1		= offsetof(struct sg_options, hipri),
		.help		= "Use polled IO completions",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_SG,
	},
	{
		.name		= "readfua",
		.lname		= "sg engine read fua flag support",
		.type		= ZUB_OPT_BOOL,
		.off1		= offsetof(struct sg_options, readfua),
		.help		= "Set FUA flag (force unit access) for all Read operations",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_SG,
	},
	{
		.name		= "writefua",
		.lname		= "sg engine write fua flag support",
		.type		= ZUB_OPT_BOOL,
		.off1		= offsetof(struct sg_options, writefua),
		.help		= "Set FUA flag (force unit access) for all Write operations",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_SG,
	},
	{
		.name		= "sg_write_mode",
		.lname		= "specify sg write mode",
		.type		= ZUB_OPT_STR,
		.off1		= offsetof(struct sg_options, write_mode),
		.help		= "Specify SCSI WRITE mode",
		.def		= "write",
		.posval		= {
			{ .ival = "write", .oval = ZUB_SG_WRITE,
			  .help = "Issue standard SCSI WRITE commands" },
			{ .ival = "write_and_verify", .oval = ZUB_SG_WRITE_VERIFY,
			  .help = "Issue SCSI WRITE AND VERIFY commands" },
			{ .ival = "verify", .oval = ZUB_SG_WRITE_VERIFY,
			  .help = "Issue SCSI WRITE AND VERIFY commands" },
			{ .ival = "write_same", .oval = ZUB_SG_WRITE_SAME,
			  .help = "Issue SCSI WRITE SAME commands" },
			{ .ival = "same", .oval = ZUB_SG_WRITE_SAME,
			  .help = "Issue SCSI WRITE SAME commands" },
			{ .ival = "write_same_ndob", .oval = ZUB_SG_WRITE_SAME_NDOB,
			  .help = "Issue SCSI WRITE SAME(16) commands with NDOB flag set" },
			{ .ival = "verify_bytchk_00", .oval = ZUB_SG_VERIFY_BYTCHK_00,
			  .help = "Issue SCSI VERIFY commands with BYTCHK set to 00" },
			{ .ival = "verify_bytchk_01", .oval = ZUB_SG_VERIFY_BYTCHK_01,
			  .help = "Issue SCSI VERIFY commands with BYTCHK set to 01" },
			{ .ival = "verify_bytchk_11", .oval = ZUB_SG_VERIFY_BYTCHK_11,
			  .help = "Issue SCSI VERIFY commands with BYTCHK set to 11" },
			{ .ival = "write_stream", .oval = ZUB_SG_WRITE_STREAM,
			  .help = "Issue SCSI WRITE STREAM(16) commands" },
		},
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_SG,
	},
	{
		.name		= "stream_id",
		.lname		= "stream id for WRITE STREAM(16) commands",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct sg_options, stream_id),
		.maxval		= 0xffff,
		.help		= "Stream ID for WRITE STREAM(16) commands",
		.def		= "0",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_SG,
	},
	{
		.name		= nullptr,
	},
};

static struct ioengine_ops ioengine = {
	.name			= "sg",
	.version		= ZUB_IOOPS_VERSION,
	/*
	 * Units are prepared into the job's own request slots and trim batches,
	 * which an offload worker's engine state does not share: no offload.
	 */
	.flags			= ZUB_SYNCIO | ZUB_RAWIO | ZUB_RO_NEEDS_RW_OPEN | ZUB_NO_OFFLOAD,
	.init			= zub_sgio_init,
	.prep			= zub_sgio_prep,
	.queue			= zub_sgio_queue,
	.commit			= zub_sgio_commit,
	.getevents		= zub_sgio_getevents,
	.event			= zub_sgio_event,
	.errdetails		= zub_sgio_errdetails,
	.cleanup		= zub_sgio_cleanup,
	.open_file		= zub_sgio_open,
	.close_file		= zub_sgio_close,
	.get_file_size		= zub_sgio_get_file_size,
	.option_struct_size	= sizeof(struct sg_options),
	.options		= options,
};

void zub_sgio_register(void)
{
	register_ioengine(&ioengine);
}

void zub_sgio_unregister(void)
{
	unregister_ioengine(&ioengine);
}
