/*
 * Block traces: the binary records the kernel's block-layer tracer writes.
 * A replay turns their queue events into the entries a text I/O log gives
 * (iolog.cpp hands them out); the merge interleaves several traces by time.
 */
#include "blktrace.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include "file.h"
#include "init.h"
#include "io_u_error.h"
#include "iolog.h"
#include "libzub.h"
#include "log.h"
#include "options-cb.h"
#include "options.h"
#include "oslib/linux-dev-lookup.h"
#include "zub.h"

static_assert(offsetof(struct blk_io_trace, time) == 8);
static_assert(offsetof(struct blk_io_trace, sector) == 16);
static_assert(offsetof(struct blk_io_trace, bytes) == 24);
static_assert(offsetof(struct blk_io_trace, action) == 28);
static_assert(offsetof(struct blk_io_trace, device) == 36);
static_assert(offsetof(struct blk_io_trace, error) == 44);
static_assert(offsetof(struct blk_io_trace, pdu_len) == 46);

#define blktrace_verror(td, err, func)						\
	zub_job_error((td), (err), (func), nullptr, "blktrace", __LINE__)

/* Categories as the upper half of a record's action word carries them. */
#define TRACE_CAT(c)		((uint32_t) (c) << BLK_TC_SHIFT)
#define CAT_READ		TRACE_CAT(BLK_TC_READ)
#define CAT_WRITE		TRACE_CAT(BLK_TC_WRITE)
#define CAT_FLUSH		TRACE_CAT(BLK_TC_FLUSH)
#define CAT_NOTIFY		TRACE_CAT(BLK_TC_NOTIFY)
#define CAT_DISCARD		TRACE_CAT(BLK_TC_DISCARD)

/* A trace never asks for more than this depth of a direction. */
#define TRACE_MAX_DEPTH		1024

/* Bytes of a 512-byte sector, as trace records count them. */
#define TRACE_SECTOR_SHIFT	9

/* The action code; a record of a cgroup-aware kernel carries a flag beside it. */
static unsigned int trace_act(const struct blk_io_trace *t)
{
	return t->action & 0xffff & ~(uint32_t) __BLK_TA_CGROUP;
}

static bool magic_native(uint32_t magic)
{
	return (magic & 0xffffff00) == BLK_IO_TRACE_MAGIC;
}

static bool magic_swapped(uint32_t magic)
{
	return (__builtin_bswap32(magic) & 0xffffff00) == BLK_IO_TRACE_MAGIC;
}

static void byteswap_trace(struct blk_io_trace *t)
{
	t->magic = __builtin_bswap32(t->magic);
	t->sequence = __builtin_bswap32(t->sequence);
	t->time = __builtin_bswap64(t->time);
	t->sector = __builtin_bswap64(t->sector);
	t->bytes = __builtin_bswap32(t->bytes);
	t->action = __builtin_bswap32(t->action);
	t->pid = __builtin_bswap32(t->pid);
	t->device = __builtin_bswap32(t->device);
	t->cpu = __builtin_bswap32(t->cpu);
	t->error = __builtin_bswap16(t->error);
	t->pdu_len = __builtin_bswap16(t->pdu_len);
}

/* Skips a record's payload; false with the job error set. */
static bool skip_pdu(struct thread_data *td, FILE *f, const struct blk_io_trace *t)
{
	if (!t->pdu_len)
		return true;
	dprint(FD_BLKTRACE, "discard pdu len %u\n", t->pdu_len);
	if (fseeko(f, t->pdu_len, SEEK_CUR) < 0) {
		blktrace_verror(td, errno, "blktrace lseek");
		return false;
	}
	return true;
}

bool is_blktrace(const char *name, int *need_swap)
{
	struct blk_io_trace t;
	struct stat st;
	ssize_t n;
	int fd;

	/* a pipe or socket would lose what this look takes from it */
	if (stat(name, &st) || !S_ISREG(st.st_mode))
		return false;
	fd = open(name, O_RDONLY);
	if (fd < 0)
		return false;
	n = read(fd, &t, sizeof(t));
	close(fd);
	if (n < 0) {
		log_err("read blktrace: %s\n", strerror(errno));
		return false;
	}
	if (n != (ssize_t) sizeof(t)) {
		log_err("zub: short read on blktrace file\n");
		return false;
	}
	if (magic_native(t.magic)) {
		*need_swap = 0;
		return true;
	}
	if (magic_swapped(t.magic)) {
		*need_swap = 1;
		return true;
	}
	return false;
}

/* ---- Replay ---- */

/* The direction of an event: read, else write, else trim; -1 for none of them. */
static int trace_ddir(const struct blk_io_trace *t)
{
	if (t->action & CAT_READ)
		return DDIR_READ;
	if (t->action & CAT_WRITE)
		return DDIR_WRITE;
	if (t->action & CAT_DISCARD)
		return DDIR_TRIM;
	return -1;
}

/* What one reading pass (the whole trace, or one chunk) counts. */
struct trace_pass {
	int depth[DDIR_RWDIR_CNT];
	int max_depth[DDIR_RWDIR_CNT];
	uint64_t max_len[DDIR_RWDIR_CNT];
	unsigned long ios[DDIR_RWDIR_CNT];
	unsigned long flushes;
	unsigned long skipped_ro;	/* writes dropped under --readonly */
	unsigned long skipped_rw;	/* writes and discards the job's rw= does not allow */
	unsigned long no_device;	/* events before any device of the trace was found */
	/* the device of the last event and its file */
	bool cached;
	unsigned int maj, min;
	int fileno;
};

static bool device_unknown(const struct replay_state *rs, uint32_t device)
{
	for (unsigned int i = 0; i < rs->nr_unknown_devs; i++)
		if (rs->unknown_devs[i] == device)
			return true;
	return false;
}

/*
 * The job file of a trace device, added (with an open entry queued before the
 * events that use it) on first sight; the file of the device seen before for
 * a device that is not found, or -1 while the trace has found none.
 */
static int trace_add_file(struct thread_data *td, uint32_t device, struct trace_pass *p)
{
	struct replay_state *rs = td->replay;
	const unsigned int maj = device >> 20, min = device & 0xfffff;
	char dev[DEV_LOOKUP_PATH_MAX] = "/dev";

	if (p->cached && maj == p->maj && min == p->min)
		return p->fileno;
	p->cached = true;
	p->maj = maj;
	p->min = min;

	for (unsigned int i = 0; i < td->files_index; i++) {
		const struct zub_file *f = td->files[i];

		if (f && f->major == maj && f->minor == min) {
			p->fileno = (int) i;
			return p->fileno;
		}
	}

	if (!device_unknown(rs, device) &&
	    blktrace_lookup_device(td->o.replay_redirect, dev, maj, min)) {
		const bool known = get_fileno(td, dev) >= 0;
		int fileno;

		dprint(FD_BLKTRACE, "device lookup: %d/%d\n", maj, min);
		if (td->o.replay_redirect)
			dprint(FD_BLKTRACE, " overridden with: %s\n", td->o.replay_redirect);
		dprint(FD_BLKTRACE, "add devices %s\n", dev);
		fileno = add_file_exclusive(td, dev);
		if (fileno < 0)
			return -1;
		td->files[fileno]->major = maj;
		td->files[fileno]->minor = min;
		/* redirected devices are one file: it is opened once */
		if (!known) {
			struct io_piece *ipo = new_replay_entry(DDIR_INVAL, fileno, 0);

			if (!ipo)
				return -1;
			ipo->file_action = ZUB_LOG_OPEN_FILE;
			td->o.open_files++;
			queue_io_piece(td, ipo);
		}
		p->fileno = fileno;
		return fileno;
	}
	if (!device_unknown(rs, device) && rs->nr_unknown_devs < REPLAY_UNKNOWN_DEVS)
		rs->unknown_devs[rs->nr_unknown_devs++] = device;
	return td->files_index ? p->fileno : -1;
}

/* The file of an event's device; -1 (the event counted as dropped) before any device was found. */
static int trace_file(struct thread_data *td, const struct blk_io_trace *t, struct trace_pass *p)
{
	const int fileno = trace_add_file(td, t->device, p);

	if (fileno < 0)
		p->no_device++;
	return fileno;
}

/* Queues an I/O entry of the trace; false when the event cannot be replayed. */
static bool store_trace_io(struct thread_data *td, const struct blk_io_trace *t, enum zub_ddir ddir,
			   int fileno, uint64_t bytes, uint64_t delay)
{
	struct io_piece *ipo;
	uint64_t offset;

	if (t->sector > (UINT64_MAX >> TRACE_SECTOR_SHIFT)) {
		log_err("zub: blktrace event at sector %llu is beyond any device\n",
			(unsigned long long) t->sector);
		return false;
	}
	offset = t->sector << TRACE_SECTOR_SHIFT;
	if (td->o.replay_scale)
		offset /= td->o.replay_scale;
	if (td->o.replay_align)
		offset &= ~((uint64_t) td->o.replay_align - 1);
	if (bytes > UINT64_MAX - offset) {
		log_err("zub: blktrace event at sector %llu passes the largest offset\n",
			(unsigned long long) t->sector);
		return false;
	}

	ipo = new_replay_entry(ddir, fileno, delay);
	if (!ipo)
		return false;
	ipo->offset = offset;
	ipo->len = bytes;
	queue_io_piece(td, ipo);
	return true;
}

static void trace_notify(const struct blk_io_trace *t)
{
	switch (trace_act(t)) {
	case __BLK_TN_TIMESTAMP:
		dprint(FD_BLKTRACE, "got timestamp notify: %x, %d\n", t->action, t->pid);
		break;
	case __BLK_TN_PROCESS:
		dprint(FD_BLKTRACE, "got process notify: %x, %d\n", t->action, t->pid);
		break;
	default:
		dprint(FD_BLKTRACE, "unknown trace act %x\n", t->action);
		break;
	}
}

/*
 * One event that is not a notification. *queued tells whether it became an
 * entry; false when the trace cannot be replayed.
 */
static bool handle_trace(struct thread_data *td, const struct blk_io_trace *t, struct trace_pass *p,
			 bool *queued)
{
	const unsigned int skip = td->o.replay_skip, may = td->replay->trace_ddir;
	const bool changes_data = t->action & (CAT_WRITE | CAT_DISCARD);
	const unsigned int act = trace_act(t);
	const int ddir = trace_ddir(t);
	enum zub_ddir rw;
	uint64_t bytes, delay;
	int fileno;

	*queued = false;
	if (act != __BLK_TA_QUEUE) {
		if (ddir >= 0) {
			if (act == __BLK_TA_BACKMERGE || act == __BLK_TA_FRONTMERGE) {
				p->depth[ddir]--;
			} else if (act == __BLK_TA_COMPLETE) {
				p->max_depth[ddir] = std::max(p->max_depth[ddir], p->depth[ddir]);
				p->depth[ddir] = 0;
			}
		}
		if (read_only && changes_data)
			p->skipped_ro++;
		return true;
	}

	if (ddir >= 0)
		p->depth[ddir]++;
	if (read_only && changes_data) {
		p->skipped_ro++;
		return true;
	}

	delay = delay_since_ttime(td, t->time) / 1000;
	td->io_log_last_ttime = t->time;
	bytes = t->bytes;
	if (td->o.replay_align)
		bytes = (bytes + td->o.replay_align - 1) & ~((uint64_t) td->o.replay_align - 1);
	if (bytes > ZUB_REPLAY_MAX_LEN) {
		log_err("zub: blktrace event of %llu bytes is above the largest replayed unit "
			"(%llu)\n", (unsigned long long) bytes, ZUB_REPLAY_MAX_LEN);
		return false;
	}

	if (t->action & CAT_DISCARD) {
		if (skip & (1U << DDIR_TRIM))
			return true;
		/* a trace's devices lose data only when the job was told to change data */
		if (!(may & (TD_DDIR_WRITE | TD_DDIR_TRIM))) {
			p->skipped_rw++;
			return true;
		}
		fileno = trace_file(td, t, p);
		if (fileno < 0)
			return true;
		dprint(FD_BLKTRACE, "store discard, off=%llu, len=%lu, delay=%lu\n",
		       (unsigned long long) t->sector << TRACE_SECTOR_SHIFT, (unsigned long) bytes,
		       (unsigned long) delay);
		rw = DDIR_TRIM;
	} else if (t->action & CAT_FLUSH) {
		struct io_piece *ipo;

		if (skip & (1U << DDIR_SYNC))
			return true;
		fileno = trace_file(td, t, p);
		if (fileno < 0)
			return true;
		p->flushes++;
		dprint(FD_BLKTRACE, "store flush delay=%lu\n", (unsigned long) delay);
		ipo = new_replay_entry(DDIR_SYNC, fileno, delay);
		if (!ipo)
			return false;
		queue_io_piece(td, ipo);
		td->flags |= TD_F_SYNCS;
		*queued = true;
		return true;
	} else {
		rw = (t->action & CAT_READ) ? DDIR_READ : DDIR_WRITE;
		if (rw == DDIR_WRITE && !(may & TD_DDIR_WRITE)) {
			p->skipped_rw++;
			return true;
		}
		fileno = trace_file(td, t, p);
		if (fileno < 0 || (skip & (1U << rw)))
			return true;
		if (!bytes) {
			if (zub_warn_once(ZUB_WARN_BTRACE_ZERO))
				log_err("blktrace: ignoring zero byte trace: action=%x\n",
					t->action);
			return true;
		}
		dprint(FD_BLKTRACE, "store ddir=%d, off=%llu, len=%lu, delay=%lu\n", (int) rw,
		       (unsigned long long) t->sector << TRACE_SECTOR_SHIFT, (unsigned long) bytes,
		       (unsigned long) delay);
	}
	p->ios[rw]++;
	p->max_len[rw] = std::max(p->max_len[rw], bytes);
	td->o.size += bytes;
	if (!store_trace_io(td, t, rw, fileno, bytes, delay))
		return false;
	*queued = true;
	return true;
}

static void report_skips(const struct thread_data *td, const struct trace_pass *p)
{
	if (p->skipped_ro)
		log_err("zub: %s skips replay of %lu writes due to read-only\n", td->o.name,
			p->skipped_ro);
	if (p->skipped_rw)
		log_err("zub: %s skips replay of %lu writes and discards of the trace: its rw= "
			"does not write\n", td->o.name, p->skipped_rw);
	if (p->no_device)
		log_err("zub: %s skips replay of %lu events on devices not found\n", td->o.name,
			p->no_device);
}

/* Whole trace read: close entries, the directions, block sizes and depth it asks for. */
static bool trace_done(struct thread_data *td, struct trace_pass *p)
{
	int depth = 1;

	report_skips(td, p);
	for (unsigned int i = 0; i < td->o.nr_files && i < td->files_index; i++) {
		struct io_piece *ipo;

		if (!td->files[i])
			break;
		ipo = new_replay_entry(DDIR_INVAL, (int) i, 0);
		if (!ipo)
			return false;
		ipo->file_action = ZUB_LOG_CLOSE_FILE;
		queue_io_piece(td, ipo);
	}
	fclose(td->io_log_rfile);
	td->io_log_rfile = nullptr;

	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		p->max_depth[d] = std::min(p->max_depth[d], TRACE_MAX_DEPTH);
		if (!p->max_depth[d] && p->ios[d])
			p->max_depth[d] = 1;
		depth = std::max(depth, p->max_depth[d]);
	}
	if (!td->files_index) {
		log_err("zub: did not find replay device(s)\n");
		return false;
	}
	if (!p->ios[DDIR_READ] && !p->ios[DDIR_WRITE] && !p->ios[DDIR_TRIM] && !p->flushes) {
		log_err("zub: found no ios in blktrace data\n");
		return false;
	}

	unsigned int ddir = 0;

	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		static const unsigned int bit[DDIR_RWDIR_CNT] = { TD_DDIR_READ, TD_DDIR_WRITE,
								  TD_DDIR_TRIM };

		if (!p->ios[d])
			continue;
		ddir |= bit[d];
		td->o.max_bs[d] = p->max_len[d];
	}
	td->o.td_ddir = (enum td_ddir) ddir;
	/* flushes alone still need one unit */
	if (!zub_option_is_set(&td->o, iodepth)) {
		td->o.iodepth = (unsigned int) depth;
		td->o.iodepth_low = (unsigned int) depth;
	}
	return true;
}

/* A chunk read: the marks, and block sizes raised to what it holds. */
static bool trace_chunk_done(struct thread_data *td, const struct trace_pass *p)
{
	unsigned int may = read_only ? 0 : td->replay->trace_ddir;
	bool realloc = false;

	report_skips(td, p);
	for (int d = 0; d < DDIR_RWDIR_CNT; d++) {
		if (p->max_len[d] > td->o.max_bs[d]) {
			td->o.max_bs[d] = p->max_len[d];
			realloc = true;
		}
	}
	/* a trim needs the trim bit, whichever of rw= allowed it */
	if (may & (TD_DDIR_WRITE | TD_DDIR_TRIM))
		may |= TD_DDIR_TRIM;
	return replay_chunk_done(td, realloc, may);
}

bool read_blktrace(struct thread_data *td)
{
	const bool chunked = td->o.read_iolog_chunked;
	FILE *f = td->io_log_rfile;
	struct trace_pass p = {};
	int64_t items = 0;

	if (!f || !td->replay)
		return false;
	if (chunked) {
		items = iolog_items_to_fetch(td);
		if (!items)
			return true;
	}

	for (;;) {
		struct blk_io_trace t;
		const size_t n = fread(&t, 1, sizeof(t), f);
		bool queued;

		if (n != sizeof(t)) {
			if (ferror(f)) {
				blktrace_verror(td, errno ? errno : EIO, "read blktrace file");
				goto fail;
			}
			if (n)
				log_err("zub: iolog short read\n");
			break;
		}
		if (td->io_log_blktrace_swap)
			byteswap_trace(&t);
		if (!magic_native(t.magic)) {
			log_err("zub: bad magic in blktrace data: %x\n", t.magic);
			goto fail;
		}
		if ((t.magic & 0xff) != BLK_IO_TRACE_VERSION) {
			log_err("zub: bad blktrace version %d\n", (int) (t.magic & 0xff));
			goto fail;
		}
		if (!skip_pdu(td, f, &t))
			goto fail;
		if (t.action & CAT_NOTIFY) {
			trace_notify(&t);
			continue;
		}
		if (!handle_trace(td, &t, &p, &queued))
			goto fail;
		if (chunked && queued && !--items)
			break;
	}

	if (chunked)
		return trace_chunk_done(td, &p);
	return trace_done(td, &p);
fail:
	td->replay->failed = true;
	fclose(td->io_log_rfile);
	td->io_log_rfile = nullptr;
	return false;
}

bool init_blktrace_read(struct thread_data *td, const char *name, int need_swap)
{
	const unsigned int user_ddir = td->o.td_ddir;
	int old_state;

	td->io_log_rfile = fopen(name, "rb");
	if (!td->io_log_rfile) {
		blktrace_verror(td, errno, "open blktrace file");
		return false;
	}
	td->io_log_blktrace_swap = (unsigned int) need_swap;
	td->io_log_last_ttime = 0;
	td->o.size = 0;
	free_release_files(td);
	if (!new_replay_state(td))
		return false;
	td->replay->trace_ddir = user_ddir & (TD_DDIR_WRITE | TD_DDIR_TRIM);

	old_state = td_bump_runstate(td, TD_SETTING_UP);
	const bool ok = read_blktrace(td);
	td_restore_runstate(td, old_state);
	if (ok && !td->files_index) {
		log_err("zub: did not find replay device(s)\n");
		return false;
	}
	return ok;
}

/* ---- Merging ---- */

/* One input of a merge and its current record. */
struct blktrace_cursor {
	FILE *f;
	const char *name;
	uint64_t length;	/* time span of one pass: the raw time of its last record */
	uint64_t last_time;	/* raw time of the record read last */
	struct blk_io_trace t;
	int swap;
	uint64_t scalar;	/* percent applied to the times */
	uint64_t iter;		/* passes done */
	uint64_t nr_iter;	/* passes wanted */
};

/*
 * Reads the cursor's next queued read, write or discard, its time shifted by
 * the passes done and scaled: 1, 0 at the end of the input, negative on error.
 */
static int read_trace(struct thread_data *td, struct blktrace_cursor *bc)
{
	for (;;) {
		const size_t n = fread(&bc->t, 1, sizeof(bc->t), bc->f);

		if (n != sizeof(bc->t)) {
			if (ferror(bc->f)) {
				blktrace_verror(td, errno ? errno : EIO, "read blktrace file");
				return -1;
			}
			if (!n) {
				/* the raw time: a pass scaled twice would overlap the one before */
				if (!bc->length)
					bc->length = bc->last_time;
				return 0;
			}
			log_err("zub: iolog short read\n");
			return -1;
		}
		if (bc->swap)
			byteswap_trace(&bc->t);
		if (!magic_native(bc->t.magic)) {
			log_err("zub: bad magic in blktrace data: %x\n", bc->t.magic);
			return -1;
		}
		bc->last_time = bc->t.time;
		if (trace_act(&bc->t) == __BLK_TA_QUEUE &&
		    (bc->t.action & (CAT_READ | CAT_WRITE | CAT_DISCARD)))
			break;
		if (!skip_pdu(td, bc->f, &bc->t))
			return -errno;
	}
	bc->t.time = (bc->t.time + bc->iter * bc->length) * bc->scalar / 100;
	return 1;
}

/*
 * Count of the leading non-zero values of an option list, each in [1,
 * UINT32_MAX] and truncated into out; -1 (after saying so) for a value
 * that is not.
 */
static int merge_list(const zub_fp64_t *list, uint64_t *out, const char *opt)
{
	int n = 0;

	for (; n < 20 && list[n].f != 0.0; n++) {
		const double v = list[n].f;

		if (!std::isfinite(v) || v < 1.0 || v > (double) UINT32_MAX) {
			log_err("zub: %s: %g is not a usable value\n", opt, v);
			return -1;
		}
		out[n] = (uint64_t) v;
	}
	return n;
}

/* True when path names the same file as one of the inputs. */
static bool output_is_input(const char *path, char **names, int nr)
{
	struct stat out, in;
	const bool exists = !stat(path, &out);

	for (int i = 0; i < nr; i++) {
		if (!strcmp(path, names[i]))
			return true;
		if (exists && !stat(names[i], &in) && in.st_dev == out.st_dev &&
		    in.st_ino == out.st_ino)
			return true;
	}
	return false;
}

/* Opens an input and checks that it is a trace; false after saying why not. */
static bool open_merge_input(struct blktrace_cursor *bc)
{
	struct blk_io_trace t;
	size_t n;

	bc->f = fopen(bc->name, "rb");
	if (!bc->f) {
		log_err("zub: could not open file: %s\n", bc->name);
		return false;
	}
	n = fread(&t, 1, sizeof(t), bc->f);
	if (n != sizeof(t)) {
		if (ferror(bc->f))
			log_err("read blktrace: %s\n", strerror(errno));
		else
			log_err("zub: short read on blktrace file\n");
		return false;
	}
	if (magic_native(t.magic)) {
		bc->swap = 0;
	} else if (magic_swapped(t.magic)) {
		bc->swap = 1;
	} else {
		log_err("zub: file is not a blktrace: %s\n", bc->name);
		return false;
	}
	/* the first record is merged too */
	rewind(bc->f);
	return true;
}

/*
 * The cursor's next record, in this pass or, at its end, in the passes still
 * wanted: 1 with one, 0 when the input is done, -1 on error.
 */
static int next_record(struct thread_data *td, struct blktrace_cursor *bc)
{
	int r = read_trace(td, bc);

	while (!r && ++bc->iter < bc->nr_iter) {
		rewind(bc->f);
		r = read_trace(td, bc);
	}
	return r < 0 ? -1 : r;
}

int merge_blktrace_iologs(struct thread_data *td)
{
	const int nr_logs = get_max_str_idx(td->o.read_iolog_file);
	const size_t out_buf_size = 128 * 1024;
	struct blktrace_cursor *bcs = nullptr;
	uint64_t scalars[20], iters[20];
	char **names = nullptr;
	char *out_buf = nullptr;
	FILE *out = nullptr;
	int nr_scalars, nr_iters, active = 0, ret = 1;

	if (nr_logs <= 0) {
		log_err("zub: merge_blktrace_file needs the traces to merge in read_iolog\n");
		return 1;
	}
	nr_scalars = merge_list(td->o.merge_blktrace_scalars, scalars, "merge_blktrace_scalars");
	nr_iters = merge_list(td->o.merge_blktrace_iters, iters, "merge_blktrace_iters");
	if (nr_scalars < 0 || nr_iters < 0)
		return 1;
	if (nr_scalars && nr_scalars != nr_logs) {
		log_err("zub: merge_blktrace_scalars(%d) != nr_logs(%d)\n", nr_scalars, nr_logs);
		return 1;
	}
	if (nr_iters && nr_iters != nr_logs) {
		log_err("zub: merge_blktrace_iters(%d) != nr_logs(%d)\n", nr_iters, nr_logs);
		return 1;
	}

	names = (char **) calloc((size_t) nr_logs, sizeof(*names));
	bcs = (struct blktrace_cursor *) calloc((size_t) nr_logs, sizeof(*bcs));
	if (!names || !bcs)
		goto out;
	for (int i = 0; i < nr_logs; i++) {
		names[i] = get_name_by_idx(td->o.read_iolog_file, i);
		if (!names[i])
			goto out;
	}
	/* writing the output would destroy that input before it is read */
	if (output_is_input(td->o.merge_blktrace_file, names, nr_logs)) {
		log_err("zub: merge_blktrace_file %s is one of the traces it merges\n",
			td->o.merge_blktrace_file);
		goto out;
	}

	out = fopen(td->o.merge_blktrace_file, "w");
	out_buf = (char *) malloc(out_buf_size);
	if (!out || !out_buf || setvbuf(out, out_buf, _IOFBF, out_buf_size)) {
		log_err("zub: could not create merge_blktrace_file %s: %s\n",
			td->o.merge_blktrace_file, strerror(out ? ENOMEM : errno));
		goto out;
	}

	for (int i = 0; i < nr_logs; i++) {
		struct blktrace_cursor *bc = &bcs[active];
		int r;

		*bc = {};
		bc->name = names[i];
		bc->scalar = nr_scalars ? scalars[i] : 100;
		bc->nr_iter = nr_iters ? iters[i] : 1;
		if (!open_merge_input(bc))
			goto out;
		r = next_record(td, bc);
		if (r < 0)
			goto out;
		if (!r) {
			fclose(bc->f);
			bc->f = nullptr;
			continue;
		}
		active++;
	}

	while (active) {
		struct blktrace_cursor *bc = &bcs[0];
		int r;

		/* the earliest record; on equal times the input named first */
		for (int i = 1; i < active; i++)
			if (bcs[i].t.time < bc->t.time)
				bc = &bcs[i];
		if (!skip_pdu(td, bc->f, &bc->t))
			goto out;
		bc->t.pdu_len = 0;
		if (fwrite(&bc->t, sizeof(bc->t), 1, out) != 1)
			break;
		r = next_record(td, bc);
		if (r < 0)
			goto out;
		if (!r) {
			fclose(bc->f);
			*bc = bcs[--active];
			bcs[active].f = nullptr;
		}
	}

	if (fflush(out) || ferror(out)) {
		log_err("zub: writing merge_blktrace_file %s failed: %s\n",
			td->o.merge_blktrace_file, strerror(errno));
		goto out;
	}
	free(td->o.read_iolog_file);
	td->o.read_iolog_file = strdup(td->o.merge_blktrace_file);
	ret = td->o.read_iolog_file ? 0 : 1;
out:
	for (int i = 0; bcs && i < nr_logs; i++)
		if (bcs[i].f)
			fclose(bcs[i].f);
	if (out && fclose(out) && !ret) {
		log_err("zub: writing merge_blktrace_file %s failed: %s\n",
			td->o.merge_blktrace_file, strerror(errno));
		ret = 1;
	}
	free(out_buf);
	for (int i = 0; names && i < nr_logs; i++)
		free(names[i]);
	free(names);
	free(bcs);
	return ret;
}
