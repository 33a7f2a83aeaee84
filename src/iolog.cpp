#include "iolog.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>
#include "blktrace.h"
#include "dataplacement.h"
#include "diskutil.h"
#include "file.h"
#include "filelock.h"
#include "init.h"
#include "io_u.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "libzub.h"
#include "memory.h"
#include "log.h"
#include "options-cb.h"
#include "options.h"
#include "pshared.h"
#include "ramp.h"
#include "server.h"
#include "smalloc.h"
#include "trim.h"
#include "verify.h"
#include "zub.h"
#include "zub_time.h"

static std::atomic<unsigned int> log_write_errors;
static struct io_log **agg_logs;

unsigned int iolog_write_errors(void)
{
	return log_write_errors.load();
}

void set_agg_logs(struct io_log **logs)
{
	agg_logs = logs;
}

static bool log_compressed(const struct io_log *log)
{
	return log->log_gz || log->log_gz_store;
}

/* Bandwidth and IOPS logs of this kind are fed by the helper thread's windows. */
static bool log_windowed(const struct io_log *log)
{
	return log->avg_msec && !log_compressed(log);
}

static bool log_offloaded(const struct io_log *log)
{
	return log->td && log->td->o.io_submit_mode == IO_MODE_OFFLOAD;
}

static struct io_logs *alloc_chunk(size_t nr, size_t entry_sz)
{
	struct io_logs *c = (struct io_logs *)scalloc(1, sizeof(*c));

	if (!c)
		return nullptr;
	c->log = calloc(nr, entry_sz);
	if (!c->log) {
		sfree(c);
		return nullptr;
	}
	INIT_FLIST_HEAD(&c->list);
	c->max_samples = nr;
	return c;
}

void free_chunk(struct io_logs *c)
{
	free(c->log);
	sfree(c);
}

void setup_log(struct io_log **log, struct log_params *p, const char *filename)
{
	struct io_log *l = (struct io_log *)scalloc(1, sizeof(*l));

	zub_assert(l);
	INIT_FLIST_HEAD(&l->io_logs);
	INIT_FLIST_HEAD(&l->chunk_list);
	l->log_type = (uint32_t)p->log_type;
	l->log_offset = (uint32_t)p->log_offset;
	l->log_prio = (uint32_t)p->log_prio;
	l->log_issue_time = (uint32_t)p->log_issue_time;
	l->log_gz = (uint32_t)p->log_gz;
	l->log_gz_store = (uint32_t)p->log_gz_store;
	l->avg_msec = p->avg_msec;
	l->hist_msec = p->hist_msec;
	l->hist_coarseness = (uint32_t)p->hist_coarseness;
	l->filename = strdup(filename);
	l->td = p->td;

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		struct io_u_plat_entry *e =
			(struct io_u_plat_entry *)calloc(1, sizeof(struct io_u_plat_entry));

		INIT_FLIST_HEAD(&l->hist_window[d].list);
		zub_assert(e);
		flist_add(&e->list, &l->hist_window[d].list);
	}

	if (l->td && l->td->o.io_submit_mode != IO_MODE_OFFLOAD) {
		size_t nr = 1;

		while (nr < l->td->o.iodepth)
			nr <<= 1;
		if (nr < LOG_MIN_ENTRIES)
			nr = LOG_MIN_ENTRIES;
		l->pending = (struct io_logs *)calloc(1, sizeof(*l->pending));
		if (l->pending) {
			l->pending->max_samples = nr;
			l->pending->log = calloc(nr, __log_entry_sz(
				(p->log_offset ? LOG_OFFSET_SAMPLE_BIT : 0) |
				(p->log_issue_time ? LOG_ISSUE_TIME_SAMPLE_BIT : 0)));
			if (!l->pending->log) {
				free(l->pending);
				l->pending = nullptr;
			}
		}
	}

	if (l->log_offset)
		l->log_ddir_mask = LOG_OFFSET_SAMPLE_BIT;
	if (l->log_prio)
		l->log_ddir_mask |= LOG_PRIO_SAMPLE_BIT;
	if (l->td && l->td->o.log_max == IO_LOG_SAMPLE_BOTH)
		l->log_ddir_mask |= LOG_AVG_MAX_SAMPLE_BIT;
	if (l->log_issue_time)
		l->log_ddir_mask |= LOG_ISSUE_TIME_SAMPLE_BIT;

	if (!l->td) {
		l->log_gz = 0;
		l->log_gz_store = 0;
	} else if (log_compressed(l)) {
		zub_assert(!mutex_init_pshared(&l->chunk_lock));
		l->td->flags |= TD_F_COMPRESS_LOG;
	}
	*log = l;
}

struct io_logs *get_new_log(struct io_log *log)
{
	size_t nr;

	if (log->cur_log_max) {
		nr = (size_t)log->cur_log_max * 2;
		if (nr > LOG_MAX_ENTRIES)
			nr = LOG_MAX_ENTRIES;
	} else if (log->td) {
		nr = log->td->o.log_entries;
		if (nr < LOG_MIN_ENTRIES)
			nr = LOG_MIN_ENTRIES;
		if (nr > LOG_MAX_ENTRIES)
			nr = LOG_MAX_ENTRIES;
	} else {
		nr = LOG_MIN_ENTRIES;
	}

	struct io_logs *c = alloc_chunk(nr, log_entry_sz(log));

	if (!c)
		return nullptr;
	flist_add_tail(&c->list, &log->io_logs);
	log->cur_log_max = (uint32_t)nr;
	return c;
}

struct io_logs *iolog_cur_log(struct io_log *log)
{
	if (flist_empty(&log->io_logs))
		return nullptr;
	return flist_last_entry(&log->io_logs, struct io_logs, list);
}

uint64_t iolog_nr_samples(struct io_log *log)
{
	struct flist_head *e;
	uint64_t n = 0;

	flist_for_each(e, &log->io_logs)
		n += flist_entry(e, struct io_logs, list)->nr_samples;
	return n;
}

static bool chunk_full(const struct io_logs *c)
{
	return c->nr_samples == c->max_samples;
}

struct io_logs *regrow_log(struct io_log *log)
{
	if (!log || log->disabled)
		return nullptr;

	struct io_logs *cur = iolog_cur_log(log);

	if (!cur) {
		cur = get_new_log(log);
		if (!cur)
			return nullptr;
	}
	if (!chunk_full(cur))
		return cur;

	if (log->log_gz && iolog_cur_flush(log, cur)) {
		log_err("zub: failed flushing iolog! Will stop logging.\n");
		return nullptr;
	}
	cur = get_new_log(log);
	if (!cur) {
		log_err("zub: failed extending iolog! Will stop logging.\n");
		return nullptr;
	}
	if (log->pending && log->pending->nr_samples) {
		size_t sz = log_entry_sz(log);

		memcpy(cur->log, log->pending->log, log->pending->nr_samples * sz);
		cur->nr_samples = log->pending->nr_samples;
		log->pending->nr_samples = 0;
	}
	return cur;
}

void regrow_logs(struct thread_data *td)
{
	struct io_log *logs[] = { td->slat_log, td->clat_log, td->clat_hist_log,
				  td->lat_log, td->bw_log, td->iops_log };

	for (struct io_log *l : logs) {
		if (l && !regrow_log(l))
			l->disabled = true;
	}
	td->flags &= ~(uint64_t)TD_F_REGROW_LOGS;
}

void regrow_agg_logs(void)
{
	if (!agg_logs)
		return;
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		if (agg_logs[d] && !agg_logs[d]->disabled && !regrow_log(agg_logs[d]))
			agg_logs[d]->disabled = true;
	}
}

struct io_logs *__add_log_sample(struct io_log *log, uint64_t t, const struct log_sample *s)
{
	struct io_logs *cur;

	if (flist_empty(&log->io_logs))
		log->avg_last[s->ddir] = t;

	cur = iolog_cur_log(log);
	if (!cur) {
		cur = get_new_log(log);
		if (!cur) {
			log->disabled = true;
			return nullptr;
		}
	}
	if (chunk_full(cur)) {
		/*
		 * The sample arrays belong to the job's own process; a full chunk
		 * is replaced here only where that is where we run.
		 */
		if (log_offloaded(log) || log_windowed(log) || !log->td) {
			cur = regrow_log(log);
			if (!cur) {
				log->disabled = true;
				return nullptr;
			}
		} else {
			log->td->flags |= TD_F_REGROW_LOGS;
			if (!log->pending) {
				log->disabled = true;
				return nullptr;
			}
			zub_assert(log->pending->nr_samples < log->pending->max_samples);
			cur = log->pending;
		}
	}

	struct io_sample *smp = get_sample(log, cur, cur->nr_samples);
	uint64_t *aux = smp->aux;

	smp->time = t;
	if (log->td && log->td->o.log_alternate_epoch)
		smp->time += log->td->alternate_epoch;
	smp->data = s->data;
	smp->__ddir = s->ddir | log->log_ddir_mask;
	smp->priority = s->priority;
	smp->pad = 0;
	smp->bs = s->bs;
	if (log->log_offset)
		*aux++ = s->offset;
	if (log->log_issue_time)
		*aux = s->issue_time;
	cur->nr_samples++;
	return cur;
}

static void store_window(struct thread_data *td, struct io_log *log, int ddir, uint64_t elapsed)
{
	struct io_stat *w = &log->avg_window[ddir];
	struct log_sample s = {};

	s.ddir = (uint32_t)ddir;
	switch (td->o.log_max) {
	case IO_LOG_SAMPLE_MAX:
		s.data.val.val0 = w->max_val;
		break;
	case IO_LOG_SAMPLE_BOTH:
		s.data.val.val0 = (uint64_t)(w->mean.f + 0.5);
		s.data.val.val1 = w->max_val;
		break;
	default:
		s.data.val.val0 = (uint64_t)(w->mean.f + 0.5);
		break;
	}
	if (!log->disabled)
		__add_log_sample(log, elapsed, &s);
	reset_io_stat(w);
}

unsigned long add_log_sample(struct thread_data *td, struct io_log *log, struct log_sample *s)
{
	if (s->ddir >= ZUB_STAT_DDIRS)
		return 0;

	uint64_t elapsed = mtime_since_now(&td->epoch);
	int ddir = (int)s->ddir;

	if (!log->avg_msec) {
		if (!log->disabled)
			__add_log_sample(log, elapsed, s);
		return 0;
	}

	add_stat_sample(&log->avg_window[ddir], s->data.val.val0);
	if (elapsed < log->avg_last[ddir])
		return log->avg_last[ddir] - elapsed;

	uint64_t this_window = elapsed - log->avg_last[ddir];
	bool early_ok = log->log_type == IO_LOG_TYPE_BW || log->log_type == IO_LOG_TYPE_IOPS ||
			log->log_type == IO_LOG_TYPE_HIST;

	if (this_window < log->avg_msec && !(early_ok && this_window == log->avg_msec - 1))
		return log->avg_msec + log->avg_last[ddir] - elapsed;

	store_window(td, log, ddir, elapsed);
	log->avg_last[ddir] = elapsed - (elapsed % log->avg_msec);
	return log->avg_msec;
}

static void finalize_log(struct thread_data *td, struct io_log *log, uint64_t elapsed)
{
	if (!log || !log->avg_msec)
		return;
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		if (log->avg_window[d].samples)
			store_window(td, log, d, elapsed);
	}
}

/* Windowed uncompressed bandwidth and IOPS logs are written at the very end of the run. */
static bool written_at_end(const struct io_log *log)
{
	return log->avg_msec && !log->log_gz && !log->log_gz_store;
}

bool log_written_by_runner(const struct io_log *log)
{
	return written_at_end(log);
}

static void finalize_logs(struct thread_data *td, bool unit_logs)
{
	uint64_t elapsed = mtime_since_now(&td->epoch);

	if (unit_logs) {
		finalize_log(td, td->clat_log, elapsed);
		finalize_log(td, td->slat_log, elapsed);
		finalize_log(td, td->lat_log, elapsed);
		/* the completions since the last snapshot get a last, shorter period */
		for (int d = 0; td->clat_hist_log && d < DDIR_RWDIR_CNT; d++) {
			if (td->clat_hist_log->hist_window[d].samples)
				log_hist_snapshot(td, td->clat_hist_log, d, td->o.min_bs[d],
						  nullptr, elapsed);
		}
	}
	if (td->bw_log && unit_logs != written_at_end(td->bw_log))
		finalize_log(td, td->bw_log, elapsed);
	if (td->iops_log && unit_logs != written_at_end(td->iops_log))
		finalize_log(td, td->iops_log, elapsed);
}

/* ---- Writing ---- */

static int print_sample_fields(char **p, size_t *left, const char *fmt, ...)
	__attribute__((format(printf, 3, 4)));

static int print_sample_fields(char **p, size_t *left, const char *fmt, ...)
{
	va_list ap;
	int ret;

	va_start(ap, fmt);
	ret = vsnprintf(*p, *left, fmt, ap);
	va_end(ap);
	if (ret < 0 || (size_t)ret >= *left) {
		log_err("sample file write failed: %d\n", ret);
		return -1;
	}
	*p += ret;
	*left -= (size_t)ret;
	return 0;
}

static int format_sample(char *line, size_t size, const struct io_sample *s)
{
	char *p = line;
	size_t left = size;
	const uint64_t *aux = s->aux;

	if (print_sample_fields(&p, &left, "%" PRIu64 ", %" PRId64, s->time,
				(int64_t)s->data.val.val0))
		return -1;
	if ((s->__ddir & LOG_AVG_MAX_SAMPLE_BIT) &&
	    print_sample_fields(&p, &left, ", %" PRId64, (int64_t)s->data.val.val1))
		return -1;
	if (print_sample_fields(&p, &left, ", %u, %" PRIu64, s->__ddir & LOG_DDIR_MASK, s->bs))
		return -1;
	if ((s->__ddir & LOG_OFFSET_SAMPLE_BIT) &&
	    print_sample_fields(&p, &left, ", %" PRIu64, *aux++))
		return -1;
	if (s->__ddir & LOG_PRIO_SAMPLE_BIT) {
		if (print_sample_fields(&p, &left, ", 0x%04x", s->priority))
			return -1;
	} else if (print_sample_fields(&p, &left, ", %u", (s->priority >> 13) == 1 ? 1U : 0U)) {
		return -1;
	}
	if ((s->__ddir & LOG_ISSUE_TIME_SAMPLE_BIT) &&
	    print_sample_fields(&p, &left, ", %" PRIu64, *aux))
		return -1;
	return 0;
}

/* Prints nr samples of sz bytes each; non-zero when the stream failed. */
static int print_samples(FILE *f, const void *samples, uint64_t nr, size_t sz)
{
	char line[256];

	for (uint64_t i = 0; i < nr; i++) {
		const struct io_sample *s =
			(const struct io_sample *)((const char *)samples + i * sz);

		if (format_sample(line, sizeof(line), s))
			break;
		if (fprintf(f, "%s\n", line) < 0)
			return -1;
	}
	return 0;
}

int flush_samples(FILE *f, void *samples, uint64_t size)
{
	if (!size)
		return 0;

	const struct io_sample *first = (const struct io_sample *)samples;
	size_t sz = __log_entry_sz(first->__ddir);

	return print_samples(f, samples, size / sz, sz);
}

/* ---- Compression ---- */

/* Inflated samples are printed whenever this much output has collected. */
#define INFLATE_BUF_SZ	(1024U * 1024U)

static struct iolog_compress *new_piece(uint32_t seq)
{
	struct iolog_compress *c = (struct iolog_compress *)calloc(1, sizeof(*c));

	if (!c)
		return nullptr;
	c->buf = malloc(GZ_CHUNK);
	if (!c->buf) {
		free(c);
		return nullptr;
	}
	c->seq = seq;
	return c;
}

static void free_piece(struct iolog_compress *c)
{
	free(c->buf);
	free(c);
}

static void free_pieces(struct flist_head *list)
{
	while (!flist_empty(list)) {
		struct iolog_compress *c = flist_first_entry(list, struct iolog_compress, list);

		flist_del(&c->list);
		free_piece(c);
	}
}

/* Deflates into a new piece appended to list; the zlib result, or Z_MEM_ERROR. */
static int deflate_piece(z_stream *stream, struct flist_head *list, uint32_t seq, int flush,
			 size_t *total)
{
	struct iolog_compress *c = new_piece(seq);

	if (!c)
		return Z_MEM_ERROR;
	flist_add_tail(&c->list, list);
	stream->next_out = (Bytef *)c->buf;
	stream->avail_out = GZ_CHUNK;

	int ret = deflate(stream, flush);

	c->len = GZ_CHUNK - stream->avail_out;
	*total += c->len;
	dprint(FD_COMPRESS, "seq=%u, chunk=%zu\n", seq, c->len);
	return ret;
}

/* A long run keeps many pieces: each keeps only the bytes it holds. */
static void shrink_pieces(struct flist_head *list)
{
	struct flist_head *e;

	flist_for_each(e, list) {
		struct iolog_compress *c = flist_entry(e, struct iolog_compress, list);

		if (c->len && c->len < GZ_CHUNK) {
			void *p = realloc(c->buf, c->len);

			if (p)
				c->buf = p;
		}
	}
}

int gz_work(struct iolog_flush_data *data)
{
	struct io_log *log = data->log;
	size_t sz = log_entry_sz(log), total = 0;
	z_stream stream = {};
	FLIST_HEAD(list);
	uint32_t seq;
	int ret;

	if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
		log_err("zub: failed to init gz stream\n");
		goto err_nostream;
	}

	seq = ++log->chunk_seq;
	stream.next_in = (Bytef *)data->samples;
	stream.avail_in = (uInt)(data->nr_samples * sz);
	dprint(FD_COMPRESS, "deflate input size=%lu, seq=%u, log=%s\n",
	       (unsigned long)stream.avail_in, seq, log->filename);

	do {
		ret = deflate_piece(&stream, &list, seq, Z_NO_FLUSH, &total);
		if (ret < 0 && ret != Z_BUF_ERROR) {
			log_err("zub: deflate log (%d)\n", ret);
			goto err;
		}
	} while (stream.avail_in);

	/* the stream's end goes into the room left in the last piece first */
	{
		struct iolog_compress *c = flist_last_entry(&list, struct iolog_compress, list);

		stream.next_out = (Bytef *)c->buf + c->len;
		stream.avail_out = (uInt)(GZ_CHUNK - c->len);
		ret = deflate(&stream, Z_FINISH);
		total += GZ_CHUNK - c->len - stream.avail_out;
		c->len = GZ_CHUNK - stream.avail_out;
	}
	while (ret != Z_STREAM_END) {
		if (ret < 0 && ret != Z_BUF_ERROR) {
			log_err("zub: deflate log (%d)\n", ret);
			goto err;
		}
		ret = deflate_piece(&stream, &list, seq, Z_FINISH, &total);
		/* a whole empty piece is room enough for progress */
		if (ret == Z_BUF_ERROR) {
			log_err("zub: deflate log (%d)\n", ret);
			goto err;
		}
	}
	dprint(FD_COMPRESS, "deflated to size=%zu\n", total);

	ret = deflateEnd(&stream);
	if (ret != Z_OK)
		log_err("zub: deflateEnd %d\n", ret);

	/* the worker runs in the job's own process: the array is freed right here */
	free(data->samples);
	shrink_pieces(&list);
	pthread_mutex_lock(&log->chunk_lock);
	flist_splice_tail_init(&list, &log->chunk_list);
	pthread_mutex_unlock(&log->chunk_lock);
	if (data->free)
		sfree(data);
	return 0;
err:
	deflateEnd(&stream);
err_nostream:
	free_pieces(&list);
	free(data->samples);
	if (data->free)
		sfree(data);
	return 1;
}

static int gz_work_async(struct submit_worker *, struct workqueue_work *work)
{
	gz_work(container_of(work, struct iolog_flush_data, work));
	return 0;
}

static int gz_init_worker(struct submit_worker *sw)
{
	struct thread_data *td = sw->wq->td;

	if (!zub_option_is_set(&td->o, log_gz_cpumask))
		return 0;
	if (pthread_setaffinity_np(pthread_self(), sizeof(td->o.log_gz_cpumask),
				   &td->o.log_gz_cpumask)) {
		log_err("gz: failed to set CPU affinity\n");
		return 1;
	}
	return 0;
}

static const struct workqueue_ops log_compress_wq_ops = {
	.fn = gz_work_async,
	.pre_sleep_flush_fn = nullptr,
	.pre_sleep_fn = nullptr,
	.update_acct_fn = nullptr,
	.alloc_worker_fn = nullptr,
	.free_worker_fn = nullptr,
	.init_worker_fn = gz_init_worker,
	.exit_worker_fn = nullptr,
	.nice = 1,
};

int iolog_compress_init(struct thread_data *td, struct sk_out *sk_out)
{
	if (!(td->flags & TD_F_COMPRESS_LOG))
		return 0;
	/* a job that cannot compress its logs fails its start */
	return workqueue_init(td, &td->log_compress_wq, &log_compress_wq_ops, 1, sk_out);
}

void iolog_compress_exit(struct thread_data *td)
{
	if (td->flags & TD_F_COMPRESS_LOG)
		workqueue_exit(&td->log_compress_wq);
}

int iolog_cur_flush(struct io_log *log, struct io_logs *cur_log)
{
	if (!cur_log->nr_samples)
		return 0;

	struct iolog_flush_data *data = (struct iolog_flush_data *)smalloc(sizeof(*data));

	if (!data)
		return 1;
	data->log = log;
	data->samples = cur_log->log;
	data->nr_samples = (uint32_t)cur_log->nr_samples;
	data->free = true;
	cur_log->log = nullptr;
	cur_log->nr_samples = 0;
	cur_log->max_samples = 0;

	struct workqueue *wq = &log->td->log_compress_wq;

	if (wq->workers)
		workqueue_enqueue(wq, &data->work);
	else
		gz_work(data);
	return 0;
}

/* Waits for the worker, then compresses what is still kept as plain samples. */
static void compress_remaining(struct thread_data *td, struct io_log *log)
{
	if (td->log_compress_wq.workers)
		workqueue_flush(&td->log_compress_wq);

	while (!flist_empty(&log->io_logs)) {
		struct io_logs *cur = flist_first_entry(&log->io_logs, struct io_logs, list);
		struct iolog_flush_data data = {};

		flist_del(&cur->list);
		if (cur->nr_samples) {
			data.log = log;
			data.samples = cur->log;
			data.nr_samples = (uint32_t)cur->nr_samples;
			gz_work(&data);
		} else {
			free(cur->log);
		}
		sfree(cur);
	}
}

/* Appends the inflated bytes of one piece to *buf; a stream's pieces share its seq. */
static int inflate_piece_raw(z_stream *stream, const struct iolog_compress *c, char **buf,
			     size_t *len, size_t *alloc)
{
	stream->next_in = (Bytef *)c->buf;
	stream->avail_in = (uInt)c->len;
	while (stream->avail_in) {
		int ret;

		if (*alloc - *len < GZ_CHUNK) {
			size_t n = *alloc ? *alloc * 2 : 4 * GZ_CHUNK;
			char *p = (char *)realloc(*buf, n);

			if (!p)
				return 1;
			*buf = p;
			*alloc = n;
		}
		stream->next_out = (Bytef *)(*buf + *len);
		stream->avail_out = (uInt)(*alloc - *len);
		ret = inflate(stream, Z_NO_FLUSH);
		*len = *alloc - stream->avail_out;
		if (ret == Z_STREAM_END) {
			/* pieces hold whole streams: the next one starts afresh */
			if (stream->avail_in && inflateReset(stream) != Z_OK)
				return 1;
			continue;
		}
		if (ret != Z_OK)
			return 1;
	}
	return 0;
}

int iolog_inflate_pieces(struct io_log *log)
{
	FLIST_HEAD(pieces);
	FLIST_HEAD(chunks);
	size_t sample_sz = log_entry_sz(log);
	z_stream stream = {};
	uint32_t seq = 0;
	bool open = false;
	int ret = 0;
	char *buf = nullptr;
	size_t len = 0, alloc = 0;

	pthread_mutex_lock(&log->chunk_lock);
	flist_splice_init(&log->chunk_list, &pieces);
	pthread_mutex_unlock(&log->chunk_lock);

	while (!flist_empty(&pieces)) {
		struct iolog_compress *c = flist_first_entry(&pieces, struct iolog_compress, list);
		bool last;

		flist_del(&c->list);
		if (!ret && (!open || c->seq != seq)) {
			if (open)
				inflateEnd(&stream);
			memset(&stream, 0, sizeof(stream));
			open = inflateInit(&stream) == Z_OK;
			ret = !open;
			seq = c->seq;
		}
		if (!ret)
			ret = inflate_piece_raw(&stream, c, &buf, &len, &alloc);
		free_piece(c);

		last = flist_empty(&pieces) ||
		       flist_first_entry(&pieces, struct iolog_compress, list)->seq != seq;
		if (!ret && last && len >= sample_sz) {
			struct io_logs *cur = (struct io_logs *)scalloc(1, sizeof(*cur));

			if (!cur) {
				ret = 1;
				continue;
			}
			cur->nr_samples = cur->max_samples = len / sample_sz;
			cur->log = buf;
			flist_add_tail(&cur->list, &chunks);
			buf = nullptr;
			len = alloc = 0;
		}
	}
	if (open)
		inflateEnd(&stream);
	free(buf);
	if (ret)
		log_err("zub: failed inflating log %s\n", log->filename);
	/* what was inflated goes ahead of the chunks the log still holds */
	flist_splice_init(&chunks, &log->io_logs);
	return ret;
}

int inflate_chunk_init(struct inflate_chunk_iter *ic, size_t chunk_sz)
{
	memset(ic, 0, sizeof(*ic));
	ic->buf_size = chunk_sz;
	ic->buf = malloc(chunk_sz);
	return ic->buf ? 0 : ENOMEM;
}

/* Prints the whole samples inflated so far; the last call of a stream drops a partial one. */
static void print_inflated(struct inflate_chunk_iter *ic, FILE *f, bool last)
{
	if (!ic->sample_sz && ic->buf_used >= sizeof(struct io_sample))
		ic->sample_sz = __log_entry_sz(((const struct io_sample *)ic->buf)->__ddir);
	if (ic->sample_sz) {
		size_t nr = ic->buf_used / ic->sample_sz, done = nr * ic->sample_sz;

		if (nr && !ic->write_err && print_samples(f, ic->buf, nr, ic->sample_sz))
			ic->write_err = 1;
		memmove(ic->buf, (char *)ic->buf + done, ic->buf_used - done);
		ic->buf_used -= done;
	}
	if (last)
		ic->buf_used = 0;
}

/* Ends the current stream; non-zero when it had not reached its end. */
static int end_stream(struct inflate_chunk_iter *ic, FILE *f)
{
	int ret = 0;

	if (ic->open) {
		print_inflated(ic, f, true);
		ic->open = false;
		ret = Z_BUF_ERROR;
	}
	if (ic->started) {
		int r = inflateEnd(&ic->stream);

		ic->started = false;
		if (r != Z_OK && !ret)
			ret = r;
	}
	/* a stream that failed was reported already */
	if (ret && !ic->err)
		log_err("zub: failed to end log inflation seq %d (%d)\n", (int)ic->seq, ret);
	return ret;
}

size_t inflate_chunk(struct inflate_chunk_iter *ic, bool gz_hdr, FILE *f,
		     const struct iolog_compress *piece)
{
	const Bytef *in = (const Bytef *)piece->buf;
	size_t left = piece->len;

	dprint(FD_COMPRESS, "inflate chunk size=%zu, seq=%u\n", piece->len, piece->seq);
	if (piece->seq != ic->seq) {
		if (ic->open)
			end_stream(ic, f);
		ic->seq = piece->seq;
	}

	while (!ic->err) {
		if (!ic->open) {
			int wbits = gz_hdr ? 15 + 32 : 15;
			int ret;

			if (!left)
				break;
			if (ic->started) {
				ret = inflateReset2(&ic->stream, wbits);
			} else {
				memset(&ic->stream, 0, sizeof(ic->stream));
				ret = inflateInit2(&ic->stream, wbits);
				ic->started = ret == Z_OK;
			}
			if (ret != Z_OK) {
				log_err("zub: failed inflating log: %d\n", ret);
				ic->err = ret;
				break;
			}
			ic->open = true;
			ic->sample_sz = 0;
			ic->buf_used = 0;
		}

		ic->stream.next_in = (Bytef *)in;
		ic->stream.avail_in = (uInt)std::min<size_t>(left, UINT32_MAX);
		ic->stream.next_out = (Bytef *)ic->buf + ic->buf_used;
		ic->stream.avail_out = (uInt)(ic->buf_size - ic->buf_used);

		uInt in_before = ic->stream.avail_in;
		int ret = inflate(&ic->stream, Z_NO_FLUSH);

		in += in_before - ic->stream.avail_in;
		left -= in_before - ic->stream.avail_in;
		ic->buf_used = ic->buf_size - ic->stream.avail_out;

		if (ret == Z_STREAM_END) {
			/* the rest of the input, if any, begins the next stream */
			print_inflated(ic, f, true);
			ic->open = false;
			continue;
		}
		if (ret != Z_OK && ret != Z_BUF_ERROR) {
			log_err("zub: failed inflating log: %d\n", ret);
			ic->err = ret;
			break;
		}

		bool full = ic->stream.avail_out == 0;

		print_inflated(ic, f, false);
		if (!full && !left)
			break;
		if (!full && ret == Z_BUF_ERROR)
			break;
	}
	dprint(FD_COMPRESS, "inflated to size=%zu\n", ic->buf_used);
	return piece->len - left;
}

int inflate_chunk_finish(struct inflate_chunk_iter *ic, FILE *f)
{
	int ret = end_stream(ic, f);

	free(ic->buf);
	ic->buf = nullptr;
	return ret;
}

int iolog_file_inflate(const char *file)
{
	struct inflate_chunk_iter ic;
	struct iolog_compress piece = {};
	FILE *f = fopen(file, "rb");
	int ret = 0;

	if (!f) {
		perror("fopen");
		return 1;
	}
	unsigned char *in = (unsigned char *)malloc(GZ_CHUNK);

	if (!in || inflate_chunk_init(&ic, INFLATE_BUF_SZ)) {
		log_err("zub: no memory to inflate log\n");
		free(in);
		fclose(f);
		return 1;
	}
	piece.buf = in;
	piece.seq = 1;
	/* read in pieces: the file's size says nothing of what it inflates to */
	for (;;) {
		piece.len = fread(in, 1, GZ_CHUNK, f);
		if (!piece.len) {
			if (ferror(f)) {
				perror("fread");
				ret = 1;
			}
			break;
		}
		inflate_chunk(&ic, true, stdout, &piece);
		if (ic.err || ic.write_err)
			break;
	}
	/* a file cut short inside a stream printed what it held, and says so */
	if (inflate_chunk_finish(&ic, stdout) && !ret)
		ret = 1;
	if (fflush(stdout) || ic.write_err) {
		log_err("zub: failed writing inflated log\n");
		ret = 1;
	}
	if (ic.err)
		ret = ic.err;
	free(in);
	fclose(f);
	return ret;
}

uint64_t hist_sum(int j, int stride, const uint64_t *plat, const uint64_t *plat_last)
{
	uint64_t sum = 0;

	for (int k = j; k < j + stride; k++)
		sum += plat_last ? plat[k] - plat_last[k] : plat[k];
	return sum;
}

static int flush_hist_samples(FILE *f, struct io_log *log, struct io_logs *cur)
{
	int stride = 1 << log->hist_coarseness;
	int bins = ZUB_IO_U_PLAT_NR >> log->hist_coarseness;

	for (uint64_t i = 0; i < cur->nr_samples; i++) {
		struct io_sample *s = get_sample(log, cur, i);
		struct io_u_plat_entry *entry = s->data.plat_entry;
		uint32_t ddir = s->__ddir & LOG_DDIR_MASK;
		struct io_u_plat_entry *prev =
			flist_entry(entry->list.next, struct io_u_plat_entry, list);

		if (ddir >= ZUB_STAT_DDIRS)
			continue;
		/* the list is newest first: the entry after this one is the snapshot before it */
		fprintf(f, "%" PRIu64 ", %u, %" PRIu64 ", ", s->time, ddir, s->bs);
		for (int j = 0; j < bins - 1; j++)
			fprintf(f, "%" PRIu64 ", ",
				hist_sum(j * stride, stride, entry->io_u_plat, prev->io_u_plat));
		if (fprintf(f, "%" PRIu64 "\n",
			    hist_sum((bins - 1) * stride, stride, entry->io_u_plat,
				     prev->io_u_plat)) < 0)
			return -1;
		flist_del(&prev->list);
		free(prev);
	}
	return 0;
}

/* Writes the log's compressed pieces, raw or as text; frees them. Non-zero on failure. */
static int flush_compressed(FILE *f, struct io_log *log)
{
	struct inflate_chunk_iter ic;
	FLIST_HEAD(pieces);
	int ret = 0;

	pthread_mutex_lock(&log->chunk_lock);
	flist_splice_init(&log->chunk_list, &pieces);
	pthread_mutex_unlock(&log->chunk_lock);
	if (flist_empty(&pieces))
		return 0;

	if (!log->log_gz_store && inflate_chunk_init(&ic, INFLATE_BUF_SZ)) {
		log_err("zub: no memory to inflate log %s\n", log->filename);
		ret = -1;
	}
	while (!flist_empty(&pieces)) {
		struct iolog_compress *c = flist_first_entry(&pieces, struct iolog_compress, list);

		flist_del(&c->list);
		if (!ret && log->log_gz_store) {
			dprint(FD_COMPRESS, "log write chunk size=%zu, seq=%u\n", c->len, c->seq);
			if (fwrite(c->buf, c->len, 1, f) != 1 && c->len) {
				log_err("zub: error writing compressed log\n");
				ret = -1;
			}
		} else if (!ret) {
			inflate_chunk(&ic, false, f, c);
			if (ic.err || ic.write_err)
				ret = -1;
		}
		free_piece(c);
	}
	if (!log->log_gz_store && ic.buf && inflate_chunk_finish(&ic, f) && !ret)
		ret = -1;
	return ret;
}

int flush_log(struct io_log *log, bool do_append)
{
	if (!log)
		return 0;

	const char *mode = log->log_gz_store ? (do_append ? "ab" : "wb") : (do_append ? "a" : "w");
	FILE *f = fopen(log->filename, mode);
	int ret = 0;

	/* A log that cannot be opened loses its samples; the job's result stands. */
	if (!f) {
		perror("fopen log");
		return 0;
	}
	char *buf = (char *)malloc(1024 * 1024);

	if (buf)
		setvbuf(f, buf, _IOFBF, 1024 * 1024);

	if (log_compressed(log))
		ret = flush_compressed(f, log);

	while (!flist_empty(&log->io_logs)) {
		struct io_logs *cur = flist_first_entry(&log->io_logs, struct io_logs, list);

		flist_del_init(&cur->list);
		if (!ret) {
			if (log->td && log == log->td->clat_hist_log)
				ret = flush_hist_samples(f, log, cur);
			else
				ret = flush_samples(f, cur->log, cur->nr_samples * log_entry_sz(log));
		}
		free_chunk(cur);
	}
	if (fclose(f) && !ret)
		ret = -1;
	free(buf);
	if (ret) {
		int err = errno ? errno : EIO;

		log_err("zub: failed writing log file %s: %s\n", log->filename, strerror(err));
		return err;
	}
	return 0;
}

void free_job_logs(struct thread_data *td)
{
	struct io_log **logs[] = { &td->lat_log, &td->slat_log, &td->clat_log, &td->clat_hist_log,
				   &td->bw_log,  &td->iops_log };

	for (struct io_log **log : logs) {
		free_log(*log);
		*log = nullptr;
	}
}

void job_log_private_parts(const struct thread_data *td, void (*keep)(void *ptr, void *arg),
			   void *arg)
{
	const struct io_log *logs[] = { td->lat_log, td->slat_log, td->clat_log, td->clat_hist_log,
					td->bw_log,  td->iops_log };

	for (const struct io_log *log : logs) {
		if (!log || ((log == td->bw_log || log == td->iops_log) && written_at_end(log)))
			continue;
		keep(log->filename, arg);
		if (log->pending) {
			keep(log->pending->log, arg);
			keep(log->pending, arg);
		}
		for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
			const struct flist_head *head = &log->hist_window[d].list;

			for (struct flist_head *e = head->next; e && e != head; e = e->next)
				keep(flist_entry(e, struct io_u_plat_entry, list), arg);
		}
	}
}

void free_log(struct io_log *log)
{
	if (!log)
		return;
	while (!flist_empty(&log->io_logs)) {
		struct io_logs *cur = flist_first_entry(&log->io_logs, struct io_logs, list);

		flist_del(&cur->list);
		free_chunk(cur);
	}
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		while (!flist_empty(&log->hist_window[d].list)) {
			struct io_u_plat_entry *e = flist_first_entry(&log->hist_window[d].list,
								      struct io_u_plat_entry, list);

			flist_del(&e->list);
			free(e);
		}
	}
	free_pieces(&log->chunk_list);
	if (log->pending) {
		free(log->pending->log);
		free(log->pending);
	}
	if (log_compressed(log))
		pthread_mutex_destroy(&log->chunk_lock);
	free(log->filename);
	sfree(log);
}

static int finish_log(struct thread_data *td, struct io_log *log, bool trylock)
{
	/* samples parked while a full chunk waited for its replacement */
	if (log->pending && log->pending->nr_samples && !regrow_log(log))
		log->disabled = true;
	if (log_compressed(log))
		compress_remaining(td, log);

	if (trylock) {
		if (zub_trylock_file(log->filename))
			return 1;
	} else {
		zub_lock_file(log->filename);
	}
	/* a server back end's client, or a GUI client, writes the log itself */
	int err = is_backend || td->client_type == ZUB_CLIENT_TYPE_GUI
			  ? zub_send_iolog(td, log, log->filename)
			  : flush_log(log, !td->o.per_job_logs);

	zub_unlock_file(log->filename);
	if (err && !td->error)
		zub_job_error(td, err, "write log", nullptr, "iolog", __LINE__);
	free_log(log);
	return 0;
}

static int write_unit_log(struct thread_data *td, struct io_log **log, bool trylock,
			  bool unit_logs)
{
	if (!unit_logs || !*log)
		return 0;
	if (finish_log(td, *log, trylock))
		return 1;
	*log = nullptr;
	return 0;
}

static int write_sampled_log(struct thread_data *td, struct io_log **log, bool trylock,
			     bool unit_logs)
{
	if (!*log || unit_logs == written_at_end(*log))
		return 0;
	if (finish_log(td, *log, trylock))
		return 1;
	*log = nullptr;
	return 0;
}

static int write_bandw_log(struct thread_data *td, bool trylock, bool unit_logs)
{
	return write_sampled_log(td, &td->bw_log, trylock, unit_logs);
}

static int write_lat_log(struct thread_data *td, bool trylock, bool unit_logs)
{
	return write_unit_log(td, &td->lat_log, trylock, unit_logs);
}

static int write_slat_log(struct thread_data *td, bool trylock, bool unit_logs)
{
	return write_unit_log(td, &td->slat_log, trylock, unit_logs);
}

static int write_clat_log(struct thread_data *td, bool trylock, bool unit_logs)
{
	return write_unit_log(td, &td->clat_log, trylock, unit_logs);
}

static int write_iops_log(struct thread_data *td, bool trylock, bool unit_logs)
{
	return write_sampled_log(td, &td->iops_log, trylock, unit_logs);
}

static int write_clat_hist_log(struct thread_data *td, bool trylock, bool unit_logs)
{
	return write_unit_log(td, &td->clat_hist_log, trylock, unit_logs);
}

static const struct log_type {
	unsigned int mask;
	int (*fn)(struct thread_data *, bool, bool);
} log_types[] = {
	{ 1, write_bandw_log },	 { 2, write_lat_log },	{ 4, write_slat_log },
	{ 8, write_clat_log },	 { 16, write_iops_log }, { 32, write_clat_hist_log },
};

#define ALL_LOG_NR (sizeof(log_types) / sizeof(log_types[0]))

void td_writeout_logs(struct thread_data *td, bool unit_logs)
{
	unsigned int log_mask = 0, all = (1U << ALL_LOG_NR) - 1;

	/* a job whose logs are all written keeps its run state untouched */
	if (!td->bw_log && !td->lat_log && !td->slat_log && !td->clat_log && !td->iops_log &&
	    !td->clat_hist_log)
		return;

	int old_state = td_bump_runstate(td, TD_FINISHING);

	finalize_logs(td, unit_logs);

	while (log_mask != all) {
		unsigned int before = log_mask;

		for (const struct log_type &lt : log_types) {
			if (log_mask & lt.mask)
				continue;
			/* with other logs left, a busy file is tried again after them */
			bool trylock = __builtin_popcount(all & ~log_mask) > 1;

			if (!lt.fn(td, trylock, unit_logs))
				log_mask |= lt.mask;
		}
		if (log_mask == before)
			usleep(5000);
	}
	td_restore_runstate(td, old_state);
}

void zub_writeout_logs(bool unit_logs)
{
	struct thread_data *td;

	for_each_td(td) {
		int before = td->error;

		td_writeout_logs(td, unit_logs);
		/* the job was reaped already: its failure is counted here */
		if (td->error && !before)
			log_write_errors++;
	}
}

/* ---- Bandwidth and IOPS sampling ---- */

static bool stat_lock(struct thread_data *td)
{
	if (!(td->flags & TD_F_NEED_LOCK))
		return false;
	pthread_mutex_lock(&td->io_u_lock);
	return true;
}

static void stat_unlock(struct thread_data *td, bool locked)
{
	if (locked)
		pthread_mutex_unlock(&td->io_u_lock);
}

static bool log_per_unit(const struct io_log *log)
{
	return log && (!log->avg_msec || log_compressed(log));
}

bool bw_log_per_unit(const struct thread_data *td)
{
	return log_per_unit(td->bw_log);
}

bool iops_log_per_unit(const struct thread_data *td)
{
	return log_per_unit(td->iops_log);
}

static void add_unit_sample(struct thread_data *td, struct io_u *io_u, unsigned int bytes,
			    uint64_t val, struct io_stat *stat, struct io_log *log)
{
	struct log_sample s = {};

	add_stat_sample(&stat[io_u->ddir], val);
	if (log) {
		s.data.val.val0 = val;
		s.ddir = (uint32_t)io_u->ddir;
		s.bs = bytes;
		s.offset = io_u->offset;
		s.priority = (uint16_t)io_u->ioprio;
		add_log_sample(td, log, &s);
	}
}

void add_bw_sample(struct thread_data *td, struct io_u *io_u, unsigned int bytes,
		   unsigned long long spent)
{
	if ((unsigned int)io_u->ddir >= ZUB_STAT_DDIRS)
		return;

	bool locked = stat_lock(td);
	uint64_t rate = spent ? (uint64_t)bytes * 1000000ULL / spent : 0;

	add_unit_sample(td, io_u, bytes, rate, td->ts.bw_stat, td->bw_log);
	td->stat_io_bytes[io_u->ddir] = td->this_io_bytes[io_u->ddir];
	stat_unlock(td, locked);
}

void add_iops_sample(struct thread_data *td, struct io_u *io_u, unsigned int bytes)
{
	if ((unsigned int)io_u->ddir >= ZUB_STAT_DDIRS)
		return;

	bool locked = stat_lock(td);

	add_unit_sample(td, io_u, bytes, 1, td->ts.iops_stat, td->iops_log);
	td->stat_io_blocks[io_u->ddir] = td->this_io_blocks[io_u->ddir];
	stat_unlock(td, locked);
}

unsigned long __add_samples(struct thread_data *td, struct timespec *parent_tv,
			    struct timespec *t, unsigned long avg_time, uint64_t *this_io_bytes,
			    uint64_t *stat_io_bytes, struct io_stat *stat, struct io_log *log,
			    bool is_kb)
{
	uint64_t spent = mtime_since(parent_tv, t);

	/*
	 * Windows end on multiples of avg_time from the job's start, a window
	 * being accepted 1 ms early so timer slack does not skip one. Counting
	 * from the last sample instead would carry each late wake-up into every
	 * later window.
	 */
	if (avg_time) {
		/* the window the last sample closed, and the one that ends next */
		const uint64_t from = (mtime_since(&td->epoch, parent_tv) + 1) / avg_time;
		const uint64_t now = mtime_since(&td->epoch, t);

		if ((now + 1) / avg_time <= from)
			return (unsigned long) ((from + 1) * avg_time - now);
	}

	unsigned long next = avg_time;
	bool locked = stat_lock(td);

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		uint64_t delta = this_io_bytes[d] - stat_io_bytes[d];

		if (!delta)
			continue;

		uint64_t rate = spent ? delta * 1000 / spent : 0;

		if (is_kb)
			rate >>= 10;
		add_stat_sample(&stat[d], rate);
		if (log) {
			struct log_sample s = {};

			s.data.val.val0 = rate;
			s.ddir = (uint32_t)d;
			if (td->o.min_bs[d] == td->o.max_bs[d])
				s.bs = td->o.min_bs[d];
			unsigned long n = add_log_sample(td, log, &s);

			if (n < next)
				next = n;
		}
		stat_io_bytes[d] = this_io_bytes[d];
	}
	stat_unlock(td, locked);
	*parent_tv = *t;

	/* the next window ends on the next multiple, however late this one closed */
	if (avg_time) {
		const uint64_t now = mtime_since(&td->epoch, t);
		const unsigned long due =
			(unsigned long) (((now + 1) / avg_time + 1) * avg_time - now);

		if (due < next)
			next = due;
	}
	return next;
}

static bool sampled_state(int state)
{
	return state == TD_RUNNING || state == TD_VERIFYING || state == TD_FINISHING ||
	       state == TD_EXITED;
}

unsigned int calc_log_samples(void)
{
	unsigned long log_avg_min = ~0UL, next = ~0UL, last = 0;
	uint64_t e = 0;
	struct thread_data *td;

	for_each_td(td) {
		struct timespec now;

		zub_gettime(&now, nullptr);
		e = mtime_since(&td->epoch, &now);
		if (!td->o.stats)
			continue;
		if (in_ramp_period(td) || !sampled_state(td->runstate)) {
			next = std::min(td->o.bw_avg_time, td->o.iops_avg_time);
			continue;
		}
		if (!td->bw_log || log_windowed(td->bw_log)) {
			last = __add_samples(td, &td->bw_sample_time, &now, td->o.bw_avg_time,
					     td->this_io_bytes, td->stat_io_bytes, td->ts.bw_stat,
					     td->bw_log, true);
			if (td->bw_log)
				log_avg_min = std::min<unsigned long>(log_avg_min,
								      td->bw_log->avg_msec);
		}
		if (!td->iops_log || log_windowed(td->iops_log)) {
			last = __add_samples(td, &td->iops_sample_time, &now, td->o.iops_avg_time,
					     td->this_io_blocks, td->stat_io_blocks,
					     td->ts.iops_stat, td->iops_log, false);
			if (td->iops_log)
				log_avg_min = std::min<unsigned long>(log_avg_min,
								      td->iops_log->avg_msec);
		}
		next = std::min(next, last);
	}

	if (log_avg_min && log_avg_min != ~0UL)
		next = std::min(next, log_avg_min - (unsigned long)(e % log_avg_min));
	else
		next = std::min<unsigned long>(next, (uint32_t)-e);
	return next == ~0UL ? 0 : (unsigned int)next;
}

void add_agg_sample(union io_sample_data data, int ddir, uint64_t bs)
{
	if (!agg_logs || (unsigned int)ddir >= ZUB_STAT_DDIRS)
		return;

	struct io_log *log = agg_logs[ddir];

	if (!log || log->disabled)
		return;

	struct log_sample s = {};

	s.data = data;
	s.ddir = (uint32_t)ddir;
	s.bs = bs;
	__add_log_sample(log, mtime_since_genesis(), &s);
}

/* ---- I/O logs and the written-piece history ---- */

/*
 * The text I/O log: "zub version 3 iolog", then one line per file action
 * ("<usec> <file> add|open|close") and per issued unit ("<usec> <file>
 * <direction> <offset> <length>"). Version 2 lines have no time field and
 * know "wait" lines instead.
 */
const char iolog_ver3[] = "zub version 3 iolog";
static const char iolog_ver2[] = "zub version 2 iolog";
#define IOLOG_HDR_LEN		(sizeof(iolog_ver3) - 1)

/* The recorded log's stream buffer: lines reach the file in blocks of this size. */
#define IOLOG_BUF_SIZE		8192
/* Longest line the replay reads at once; a longer one is read in pieces. */
#define IOLOG_LINE_MAX		4096
/* Longest file or action name a line may hold. */
#define IOLOG_NAME_MAX		256
/* Most entries one refill of a chunked replay reads. */
#define IOLOG_CHUNK_MAX		65536

#define iolog_verror(td, err, func) zub_job_error((td), (err), (func), nullptr, "iolog", __LINE__)

static const char *const file_act_names[] = { "add", "open", "close" };

/* ---- Recording ---- */

/* Writes all of buf to fd; false when the descriptor fails. */
static bool write_all(int fd, const char *buf, size_t len)
{
	while (len) {
		ssize_t n = write(fd, buf, len);

		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		buf += n;
		len -= (size_t) n;
	}
	return true;
}

/*
 * Adds one whole line to the log. When the line does not fit in what is left
 * of the stream's buffer, the buffer goes out first, so every write the log
 * makes ends at the end of a line and jobs that append to one log never tear
 * each other's lines. Offload workers write to the owner's stream, hence the
 * stream lock. 0, or -1 when the stream failed.
 */
static int iolog_put_line(struct thread_data *td, const char *fmt, ...)
	zub_printf_fmt(2, 3);
static int iolog_put_line(struct thread_data *td, const char *fmt, ...)
{
	FILE *f = td->iolog_f;
	char line[IOLOG_BUF_SIZE];
	va_list ap;
	int n, ret = 0;

	va_start(ap, fmt);
	n = vsnprintf(line, sizeof(line), fmt, ap);
	va_end(ap);
	if (n < 0)
		return -1;

	flockfile(f);
	if ((size_t) n < sizeof(line)) {
		if (__fpending(f) + (size_t) n > IOLOG_BUF_SIZE)
			fflush_unlocked(f);
		if (fwrite_unlocked(line, 1, (size_t) n, f) != (size_t) n)
			ret = -1;
	} else {
		/* longer than the buffer (a very long file name): a write of its own */
		char *big = nullptr;

		va_start(ap, fmt);
		n = vasprintf(&big, fmt, ap);
		va_end(ap);
		fflush_unlocked(f);
		if (n < 0 || !write_all(fileno(f), big, (size_t) n))
			ret = -1;
		free(big);
	}
	if (ferror_unlocked(f))
		ret = -1;
	funlockfile(f);
	return ret;
}

static unsigned long long iolog_usec(const struct thread_data *td)
{
	return (unsigned long long) utime_since_now(&td->io_log_start_time);
}

void __log_io_u(struct thread_data *td, const struct io_u *io_u)
{
	if (!td->o.write_iolog_file)
		return;
	iolog_put_line(td, "%llu %s %s %llu %llu\n", iolog_usec(td), io_u->file->file_name,
		       io_ddir_name(io_u->ddir), io_u->offset, io_u->buflen);
}

void log_file(struct thread_data *td, const struct zub_file *f, enum file_log_act what)
{
	zub_assert(what < ZUB_ARRAY_SIZE(file_act_names));

	if (!td->o.write_iolog_file || !td->iolog_f)
		return;
	iolog_put_line(td, "%llu %s %s\n", iolog_usec(td), f->file_name, file_act_names[what]);
}

static bool init_iolog_write(struct thread_data *td)
{
	FILE *f = fopen(td->o.write_iolog_file, "a");

	if (!f) {
		log_err("fopen write iolog: %s\n", strerror(errno));
		return false;
	}
	td->iolog_buf = malloc(IOLOG_BUF_SIZE);
	if (!td->iolog_buf || setvbuf(f, (char *) td->iolog_buf, _IOFBF, IOLOG_BUF_SIZE)) {
		log_err("iolog init\n: %s\n", strerror(ENOMEM));
		fclose(f);
		free(td->iolog_buf);
		td->iolog_buf = nullptr;
		return false;
	}
	td->iolog_f = f;
	zub_gettime(&td->io_log_start_time, nullptr);

	if (iolog_put_line(td, "%s\n", iolog_ver3)) {
		log_err("iolog init\n: %s\n", strerror(errno ? errno : EIO));
		write_iolog_close(td);
		return false;
	}
	for (unsigned int i = 0; i < td->o.nr_files && i < td->files_index; i++) {
		if (!td->files[i])
			break;
		log_file(td, td->files[i], ZUB_LOG_ADD_FILE);
	}
	return true;
}

void write_iolog_close(struct thread_data *td)
{
	if (!td->iolog_f)
		return;
	fflush(td->iolog_f);
	fclose(td->iolog_f);
	free(td->iolog_buf);
	td->iolog_f = nullptr;
	td->iolog_buf = nullptr;
}

/* ---- Replay: the queue and its timing ---- */

void queue_io_piece(struct thread_data *td, struct io_piece *ipo)
{
	flist_add_tail(&ipo->list, &td->io_log_list);
	td->total_io_size += ipo->len;
	/* in chunked mode io_log_current is the length of the queue */
	if (td->o.read_iolog_chunked)
		td->io_log_current++;
}

struct io_piece *new_replay_entry(enum zub_ddir ddir, int fileno, uint64_t delay)
{
	struct io_piece *ipo = (struct io_piece *) calloc(1, sizeof(*ipo));

	if (!ipo)
		return nullptr;
	INIT_FLIST_HEAD(&ipo->trim_list);
	ipo->ddir = ddir;
	ipo->fileno = fileno;
	ipo->delay = delay;
	return ipo;
}

static void free_replay_entry(struct thread_data *td, struct io_piece *ipo)
{
	if (!flist_empty(&ipo->trim_list)) {
		flist_del_init(&ipo->trim_list);
		td->trim_entries--;
	}
	free(ipo);
}

/* A gap of the log scaled by replay_time_scale; beyond 64 bits it stays at the largest. */
static uint64_t scale_replay_time(const struct thread_data *td, uint64_t gap)
{
	const unsigned int scale = td->o.replay_time_scale ? td->o.replay_time_scale : 100;
	double d;

	if (scale == 100)
		return gap;
	d = (100.0 / scale) * (double) gap;
	return d >= 18446744073709551615.0 ? UINT64_MAX : (uint64_t) d;
}

uint64_t delay_since_ttime(const struct thread_data *td, uint64_t time)
{
	if (!td->io_log_last_ttime || td->o.no_stall || time < td->io_log_last_ttime)
		return 0;
	return scale_replay_time(td, time - td->io_log_last_ttime);
}

int64_t iolog_items_to_fetch(struct thread_data *td)
{
	int64_t items = 10;

	if (td->io_log_highmark) {
		const uint64_t elapsed = ntime_since_now(&td->io_log_highmark_time);

		items = 0;
		if (elapsed) {
			const uint64_t taken = td->io_log_highmark > td->io_log_current ?
					       td->io_log_highmark - td->io_log_current : 0;
			const uint64_t per_sec = taken * 1000000000ULL / elapsed;

			items = (int64_t) per_sec - (int64_t) td->io_log_current;
		}
		/* a slow log refills too: one entry at least, or the replay ends early */
		items = std::clamp<int64_t>(items, 1, IOLOG_CHUNK_MAX);
	}
	td->io_log_highmark = td->io_log_current + (unsigned int) items;
	td->io_log_checkmark = (td->io_log_highmark + 1) / 2;
	zub_gettime(&td->io_log_highmark_time, nullptr);
	return items;
}

/* After a chunk: the next refill comes when half of what is queued was taken. */
static void set_chunk_marks(struct thread_data *td)
{
	td->io_log_highmark = td->io_log_current;
	td->io_log_checkmark = (td->io_log_current + 1) / 2;
	zub_gettime(&td->io_log_highmark_time, nullptr);
}

/*
 * Waits usec microseconds in slices, reaping completions between them, so
 * that a long gap of the log neither spins a CPU nor keeps a job that is told
 * to stop, or whose run time is over, from stopping.
 */
static void replay_wait(struct thread_data *td, uint64_t usec)
{
	struct timespec start;

	zub_gettime(&start, nullptr);
	while (!td->terminate) {
		const uint64_t done = utime_since_now(&start);
		const bool in_flight = td->io_u_in_flight || td->io_u_queued;
		uint64_t slice;

		if (in_flight) {
			int ret = io_u_queued_complete(td, 0);

			if (ret < 0)
				iolog_verror(td, -ret, "io_u_queued_complete");
		}
		if (td->flags & TD_F_REGROW_LOGS)
			regrow_logs(td);
		if (done >= usec)
			break;
		if (td->o.timeout && utime_since_now(&td->epoch) >= td->o.timeout)
			break;
		/* units in flight are reaped often; an idle job sleeps longer */
		slice = std::min<uint64_t>(usec - done, in_flight ? 1000 : 100000);
		usec_sleep(td, (unsigned long) slice);
	}
}

/* Waits until delay microseconds have passed since the last issue. */
static void iolog_delay(struct thread_data *td, uint64_t delay)
{
	const uint64_t usec = utime_since_now(&td->last_issue);
	const uint64_t offset = td->time_offset > 0 ? (uint64_t) td->time_offset : 0;
	struct timespec start;
	uint64_t waited;

	if (delay < offset) {
		td->time_offset = 0;
		return;
	}
	if (usec > delay - offset)
		return;

	zub_gettime(&start, nullptr);
	replay_wait(td, delay - offset - usec);
	waited = utime_since_now(&start);
	td->time_offset = waited > delay ? (long) (waited - delay) : 0;
}

/* ---- Replay: reading a text log ---- */

struct replay_state *new_replay_state(struct thread_data *td)
{
	free(td->replay ? td->replay->opens : nullptr);
	free(td->replay);
	td->replay = (struct replay_state *) calloc(1, sizeof(*td->replay));
	if (td->replay)
		td->replay->at_line_start = true;
	return td->replay;
}

/* The logged-open count of file i, the table grown to hold it; null without memory. */
static unsigned int *logged_opens(struct replay_state *rs, unsigned int i)
{
	if (i >= rs->nr_opens) {
		unsigned int n = std::max(i + 1, rs->nr_opens * 2);
		unsigned int *o = (unsigned int *) realloc(rs->opens, n * sizeof(*o));

		if (!o)
			return nullptr;
		memset(o + rs->nr_opens, 0, (n - rs->nr_opens) * sizeof(*o));
		rs->opens = o;
		rs->nr_opens = n;
	}
	return &rs->opens[i];
}

/* One body line, converted field by field in the version's order until one does not fit. */
struct iolog_line {
	unsigned long long ttime;
	char fname[IOLOG_NAME_MAX + 1];
	char act[IOLOG_NAME_MAX + 1];
	unsigned long long offset;
	unsigned int bytes;
};

static bool scan_u64(const char **p, unsigned long long *v)
{
	const char *s = *p;
	unsigned long long n = 0;

	while (isspace((unsigned char) *s))
		s++;
	if (!isdigit((unsigned char) *s))
		return false;
	for (; isdigit((unsigned char) *s); s++) {
		const unsigned int d = (unsigned int) (*s - '0');

		if (n > (ULLONG_MAX - d) / 10)
			return false;
		n = n * 10 + d;
	}
	if (*s && !isspace((unsigned char) *s))
		return false;
	*v = n;
	*p = s;
	return true;
}

static bool scan_name(const char **p, char *name)
{
	const char *s = *p;
	size_t len = 0;

	while (isspace((unsigned char) *s))
		s++;
	while (s[len] && !isspace((unsigned char) s[len]))
		len++;
	if (!len || len > IOLOG_NAME_MAX)
		return false;
	memcpy(name, s, len);
	name[len] = '\0';
	*p = s + len;
	return true;
}

/* Fields converted: version 3 reads time, file, action, offset, length; version 2 no time. */
static int scan_iolog_line(const char *p, unsigned int version, struct iolog_line *l)
{
	unsigned long long bytes;
	int r = 0;

	if (version == 3) {
		if (!scan_u64(&p, &l->ttime))
			return r;
		r++;
	}
	if (!scan_name(&p, l->fname))
		return r;
	r++;
	if (!scan_name(&p, l->act))
		return r;
	r++;
	if (!scan_u64(&p, &l->offset))
		return r;
	r++;
	if (!scan_u64(&p, &bytes) || bytes > UINT32_MAX)
		return r;
	l->bytes = (unsigned int) bytes;
	return r + 1;
}

/* A line the replay cannot go on from: reported with its number, and the reading fails. */
static bool iolog_line_error(struct thread_data *td, const char *fmt, ...) zub_printf_fmt(2, 3);
static bool iolog_line_error(struct thread_data *td, const char *fmt, ...)
{
	char what[512];
	va_list ap;

	va_start(ap, fmt);
	vsnprintf(what, sizeof(what), fmt, ap);
	va_end(ap);
	log_err("zub: %s: iolog line %lu: %s\n", td->o.name, td->replay->lineno, what);
	td->replay->failed = true;
	return false;
}

/*
 * The file of an entry: known to the job, and open in the log for I/O and
 * closes. False (after the error is reported) when the log breaks that.
 */
static bool replay_file_ok(struct thread_data *td, const char *fname, const char *act,
			   int fileno, bool must_be_open)
{
	const unsigned int *opens;

	if (fileno < 0)
		return iolog_line_error(td, "%s of file %s, which the log did not add", act, fname);
	opens = logged_opens(td->replay, (unsigned int) fileno);
	if (!opens)
		return iolog_line_error(td, "out of memory");
	if (must_be_open && !*opens)
		return iolog_line_error(td, "%s of file %s, which is not open", act, fname);
	return true;
}

/* The file of an "add" line: an index in the job's table, or -1. */
static int replay_add_file(struct thread_data *td, const char *fname)
{
	int i = add_file(td, fname, (int) td->subjob_number, 1);

	/* a copy of a job with numjobs replays the file itself, like the first one */
	if (i < 0)
		i = add_file(td, fname, 0, 1);
	return i;
}

/* What reading a chunk or a whole log has counted. */
struct iolog_counts {
	unsigned long reads, writes, trims, syncs, waits;
	unsigned long skipped_writes;
	bool realloc;
};

/* Actions of an I/O line: the replay_skip bit that drops it, and whether --readonly does. */
static const struct iolog_action {
	const char *name;
	enum zub_ddir ddir;
	unsigned int skip_bit;
	bool changes_data;
} iolog_actions[] = {
	{ "wait",	DDIR_WAIT,	0,			false },
	{ "read",	DDIR_READ,	1U << DDIR_READ,	false },
	{ "write",	DDIR_WRITE,	1U << DDIR_WRITE,	true },
	{ "sync",	DDIR_SYNC,	1U << DDIR_SYNC,	false },
	{ "datasync",	DDIR_DATASYNC,	0,			false },
	{ "trim",	DDIR_TRIM,	1U << DDIR_TRIM,	true },
};

/* An I/O line; false when the log cannot be replayed on. */
static bool iolog_io_line(struct thread_data *td, const struct iolog_line *l, uint64_t delay,
			  struct iolog_counts *c, bool *queued)
{
	const struct iolog_action *a = nullptr;
	enum zub_ddir rw;
	struct io_piece *ipo;
	uint64_t offset;
	int fileno = -1;

	*queued = false;
	for (const auto &act : iolog_actions)
		if (!strcmp(l->act, act.name))
			a = &act;
	if (!a) {
		log_err("zub: bad iolog file action: %s\n", l->act);
		return true;
	}
	if ((a->ddir == DDIR_WAIT && td->o.no_stall) || (td->o.replay_skip & a->skip_bit))
		return true;
	if (a->changes_data && read_only) {
		if (a->ddir == DDIR_WRITE)
			c->skipped_writes++;
		return true;
	}
	rw = a->ddir;

	if (rw == DDIR_WAIT) {
		/* a wait names a file but touches none */
		ipo = new_replay_entry(rw, -1, l->offset);
		if (!ipo)
			return iolog_line_error(td, "out of memory");
		queue_io_piece(td, ipo);
		c->waits++;
		*queued = true;
		return true;
	}

	if (ddir_rw(rw) && !l->bytes) {
		log_err("zub: %s: iolog line %lu: %s of no bytes dropped\n", td->o.name,
			td->replay->lineno, l->act);
		return true;
	}
	if (l->bytes > ZUB_REPLAY_MAX_LEN)
		return iolog_line_error(td, "length %u is above the largest replayed unit (%llu)",
					l->bytes, ZUB_REPLAY_MAX_LEN);
	fileno = get_fileno(td, l->fname);
	if (!replay_file_ok(td, l->fname, l->act, fileno, true))
		return false;

	offset = l->offset;
	if (td->o.replay_scale)
		offset /= td->o.replay_scale;
	if (td->o.replay_align)
		offset &= ~((uint64_t) td->o.replay_align - 1);
	if (l->bytes > UINT64_MAX - offset)
		return iolog_line_error(td, "offset %llu and length %u pass the largest offset",
					(unsigned long long) offset, l->bytes);

	ipo = new_replay_entry(rw, fileno, delay);
	if (!ipo)
		return iolog_line_error(td, "out of memory");
	ipo->offset = offset;
	ipo->len = l->bytes;
	if (ddir_rw(rw) && ipo->len > td->o.max_bs[rw]) {
		td->o.max_bs[rw] = ipo->len;
		c->realloc = true;
	}
	td->o.size += ipo->len;
	queue_io_piece(td, ipo);
	*queued = true;

	switch (rw) {
	case DDIR_READ:
		c->reads++;
		break;
	case DDIR_WRITE:
		c->writes++;
		break;
	case DDIR_TRIM:
		c->trims++;
		break;
	default:
		c->syncs++;
		break;
	}
	return true;
}

/*
 * A file action line. Opens and closes are counted per file, so an entry is
 * queued only for the first open and the last close: with replay_redirect
 * all logged files are one file, which must stay open while any is.
 */
static bool iolog_file_line(struct thread_data *td, const struct iolog_line *l, uint64_t delay,
			    bool *queued)
{
	struct io_piece *ipo;
	enum file_log_act act;
	unsigned int *opens;
	int fileno;

	*queued = false;
	fileno = get_fileno(td, l->fname);
	if (!strcmp(l->act, "add")) {
		if (td->o.replay_redirect && fileno >= 0) {
			dprint(FD_FILE, "iolog: ignoring re-add of file %s\n", l->fname);
			return true;
		}
		fileno = replay_add_file(td, l->fname);
		act = ZUB_LOG_ADD_FILE;
		if (!replay_file_ok(td, l->fname, l->act, fileno, false))
			return false;
	} else if (!strcmp(l->act, "open")) {
		if (!replay_file_ok(td, l->fname, l->act, fileno, false))
			return false;
		opens = logged_opens(td->replay, (unsigned int) fileno);
		if ((*opens)++) {
			dprint(FD_FILE, "iolog: ignoring re-open of file %s\n", l->fname);
			return true;
		}
		act = ZUB_LOG_OPEN_FILE;
	} else if (!strcmp(l->act, "close")) {
		if (!replay_file_ok(td, l->fname, l->act, fileno, true))
			return false;
		opens = logged_opens(td->replay, (unsigned int) fileno);
		if (--(*opens))
			return true;
		act = ZUB_LOG_CLOSE_FILE;
	} else {
		log_err("zub: bad iolog file action: %s\n", l->act);
		return true;
	}

	ipo = new_replay_entry(DDIR_INVAL, fileno, delay);
	if (!ipo)
		return iolog_line_error(td, "out of memory");
	ipo->file_action = act;
	queue_io_piece(td, ipo);
	*queued = true;
	return true;
}

/* Directions a chunked replay may meet before it has read them. */
static unsigned int chunked_replay_ddir(unsigned int may_change)
{
	if (read_only)
		return TD_DDIR_READ;
	return TD_DDIR_READ | (may_change & (TD_DDIR_WRITE | TD_DDIR_TRIM));
}

/* After block sizes grew in a chunk: the units' buffers, rebuilt for the new size. */
static bool replay_rebuild_buffers(struct thread_data *td)
{
	io_u_quiesce(td);
	free_io_mem(td);
	return init_io_u_buffers(td) == 0;
}

bool replay_chunk_done(struct thread_data *td, bool realloc, unsigned int may_change)
{
	set_chunk_marks(td);
	if (!td->io_log_current)
		return false;
	td->o.td_ddir = (enum td_ddir) chunked_replay_ddir(may_change);
	if (realloc && td->orig_buffer)
		return replay_rebuild_buffers(td);
	return true;
}

static bool read_iolog(struct thread_data *td)
{
	struct replay_state *rs = td->replay;
	const bool chunked = td->o.read_iolog_chunked;
	struct iolog_counts c = {};
	int64_t items_to_fetch = 0;
	char *line;
	bool ok = true;

	if (chunked) {
		items_to_fetch = iolog_items_to_fetch(td);
		if (!items_to_fetch)
			return true;
	}

	line = (char *) malloc(IOLOG_LINE_MAX);
	if (!line)
		return false;
	while (fgets(line, IOLOG_LINE_MAX, td->io_log_rfile)) {
		struct iolog_line l;
		uint64_t delay = 0;
		bool queued = false;
		int r;

		if (rs->at_line_start)
			rs->lineno++;
		rs->at_line_start = strchr(line, '\n') != nullptr;

		r = scan_iolog_line(line, td->io_log_version, &l);
		if (td->io_log_version == 3 && r >= 1) {
			delay = delay_since_ttime(td, l.ttime);
			td->io_log_last_ttime = l.ttime;
		}
		if (td->io_log_version == 3 && r >= 3 && !strcmp(l.act, "wait")) {
			log_err("iolog: ignoring wait command with version 3 for file %s\n",
				l.fname);
			continue;
		}
		if (td->o.replay_redirect && r >= (td->io_log_version == 3 ? 2 : 1))
			snprintf(l.fname, sizeof(l.fname), "%s", td->o.replay_redirect);

		if (r == (td->io_log_version == 3 ? 5 : 4))
			ok = iolog_io_line(td, &l, delay, &c, &queued);
		else if (r == (td->io_log_version == 3 ? 3 : 2))
			ok = iolog_file_line(td, &l, delay, &queued);
		else
			log_err("bad iolog%d: %s\n", (int) td->io_log_version, line);
		if (!ok)
			break;
		if (chunked && queued && !--items_to_fetch)
			break;
	}
	free(line);

	if (c.skipped_writes)
		log_err("zub: <%s> skips replay of %lu writes due to read-only\n", td->o.name,
			c.skipped_writes);
	if (c.syncs)
		td->flags |= TD_F_SYNCS;
	if (!ok) {
		if (chunked)
			set_chunk_marks(td);
		return false;
	}
	if (chunked)
		return replay_chunk_done(td, c.realloc, TD_DDIR_WRITE | TD_DDIR_TRIM);

	if (!c.reads && !c.writes && !c.waits && !c.trims)
		return false;
	td->o.td_ddir = (enum td_ddir) ((c.reads ? TD_DDIR_READ : 0) | (c.writes ? TD_DDIR_WRITE : 0) |
					(c.trims ? TD_DDIR_TRIM : 0));
	return true;
}

/* A stream on the Unix socket at path; null (errno set) when it cannot be connected. */
static FILE *open_socket_stream(const char *path)
{
	struct sockaddr_un addr = {};
	int fd;
	FILE *f;

	if (strlen(path) >= sizeof(addr.sun_path)) {
		log_err("%s: path name %s is too long for a Unix socket\n", "open_socket", path);
		errno = ENAMETOOLONG;
		return nullptr;
	}
	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return nullptr;
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, path);
	if (connect(fd, (struct sockaddr *) &addr, sizeof(addr)) < 0 || !(f = fdopen(fd, "r"))) {
		const int err = errno;

		close(fd);
		errno = err;
		return nullptr;
	}
	return f;
}

static bool is_socket(const char *path)
{
	struct stat st;

	return !stat(path, &st) && S_ISSOCK(st.st_mode);
}

static bool init_iolog_read(struct thread_data *td, const char *fname)
{
	char buffer[256];
	FILE *f;

	dprint(FD_IO, "iolog: name=%s\n", fname);
	if (is_socket(fname)) {
		f = open_socket_stream(fname);
	} else if (!strcmp(fname, "-")) {
		const int fd = dup(STDIN_FILENO);

		f = fd < 0 ? nullptr : fdopen(fd, "r");
		if (!f && fd >= 0)
			close(fd);
	} else {
		f = fopen(fname, "r");
	}
	if (!f) {
		log_err("fopen read iolog: %s\n", strerror(errno));
		return false;
	}

	if (!fgets(buffer, sizeof(buffer), f)) {
		iolog_verror(td, ferror(f) && errno ? errno : EINVAL, "iolog read");
		log_err("zub: unable to read iolog\n");
		fclose(f);
		return false;
	}
	if (!strncmp(buffer, iolog_ver3, IOLOG_HDR_LEN)) {
		td->io_log_version = 3;
	} else if (!strncmp(buffer, iolog_ver2, IOLOG_HDR_LEN)) {
		td->io_log_version = 2;
	} else {
		log_err("zub: iolog version 1 is no longer supported\n");
		fclose(f);
		return false;
	}

	free_release_files(td);
	if (!new_replay_state(td)) {
		fclose(f);
		return false;
	}
	td->replay->lineno = 1;
	td->replay->at_line_start = strchr(buffer, '\n') != nullptr;
	td->io_log_rfile = f;
	return read_iolog(td);
}

void read_iolog_close(struct thread_data *td)
{
	if (td->io_log_rfile) {
		fclose(td->io_log_rfile);
		td->io_log_rfile = nullptr;
	}
	/* entries a job did not get to: it stopped early, or its set-up failed */
	while (td->io_log_list.next && !flist_empty(&td->io_log_list)) {
		struct io_piece *ipo = flist_first_entry(&td->io_log_list, struct io_piece, list);

		flist_del(&ipo->list);
		free_replay_entry(td, ipo);
	}
	if (td->replay) {
		free(td->replay->opens);
		free(td->replay);
		td->replay = nullptr;
	}
}

/* ---- Replay: handing out entries ---- */

static struct zub_file *replay_entry_file(struct thread_data *td, const struct io_piece *ipo)
{
	if (ipo->fileno < 0 || (unsigned int) ipo->fileno >= td->files_index)
		return nullptr;
	return td->files[ipo->fileno];
}

/* Ends the replay with a job error; 1, for read_iolog_get to hand on. */
static int replay_failed(struct thread_data *td, int err, const char *func)
{
	iolog_verror(td, err, func);
	td->done = 1;
	return 1;
}

/* Carries out a file action entry; 0, or 1 when the replay cannot go on. */
static int replay_file_action(struct thread_data *td, struct io_piece *ipo)
{
	struct zub_file *f = replay_entry_file(td, ipo);

	if (!f)
		return replay_failed(td, EINVAL, "iolog file action");
	if (ipo->delay)
		iolog_delay(td, ipo->delay);
	if (td->o.read_iolog_file || !td->o.disable_clat || !td->o.disable_slat ||
	    !td->o.disable_bw)
		zub_gettime(&td->last_issue, nullptr);

	switch (ipo->file_action) {
	case ZUB_LOG_ADD_FILE:
		break;
	case ZUB_LOG_OPEN_FILE:
		/* an open file is opened once: a second open would not be balanced by a close */
		if (zub_file_flag(f, ZUB_FILE_open) && !zub_file_flag(f, ZUB_FILE_closing)) {
			dprint(FD_FILE, "iolog: ignoring re-open of file %s\n", f->file_name);
			break;
		}
		if (td_io_open_file(td, f))
			return replay_failed(td, td->error ? td->error : EIO, "iolog open file");
		break;
	case ZUB_LOG_CLOSE_FILE:
		if (zub_file_flag(f, ZUB_FILE_open))
			td_io_close_file(td, f);
		break;
	case ZUB_LOG_UNLINK_FILE:
		td_io_unlink_file(td, f);
		break;
	default:
		log_err("zub: bad file action %d\n", (int) ipo->file_action);
		break;
	}
	return 0;
}

int read_iolog_get(struct thread_data *td, struct io_u *io_u)
{
	while (!flist_empty(&td->io_log_list)) {
		struct io_piece *ipo;

		if (td->o.read_iolog_chunked) {
			if (td->io_log_current == td->io_log_checkmark) {
				const bool more = td->io_log_blktrace ? read_blktrace(td) :
									read_iolog(td);

				if (!more) {
					if (td->replay && td->replay->failed)
						return replay_failed(td, EINVAL, "read iolog");
					return 1;
				}
			}
			if (td->io_log_current)
				td->io_log_current--;
		}

		ipo = flist_first_entry(&td->io_log_list, struct io_piece, list);
		flist_del(&ipo->list);

		if (ipo->ddir == DDIR_INVAL) {
			const int ret = replay_file_action(td, ipo);

			free_replay_entry(td, ipo);
			if (ret)
				return ret;
			continue;
		}

		io_u->ddir = ipo->ddir;
		if (ipo->ddir == DDIR_WAIT) {
			const uint64_t now = mtime_since_genesis();

			if (now < ipo->delay) {
				const uint64_t ms = ipo->delay - now;

				replay_wait(td, ms > UINT64_MAX / 1000 ? UINT64_MAX : ms * 1000);
			}
			free_replay_entry(td, ipo);
			continue;
		}

		struct zub_file *f = replay_entry_file(td, ipo);

		/* the log's own opens and closes were checked as it was read */
		if (!f || !zub_file_flag(f, ZUB_FILE_open)) {
			log_err("zub: %s: replayed %s on a file that is not open\n", td->o.name,
				io_ddir_name(ipo->ddir));
			free_replay_entry(td, ipo);
			return replay_failed(td, EINVAL, "iolog file not open");
		}
		io_u->offset = ipo->offset;
		io_u->verify_offset = ipo->offset;
		io_u->buflen = ipo->len;
		io_u->file = f;
		get_file(f);
		dprint(FD_IO, "iolog: get %llu/%llu/%s\n", io_u->offset, io_u->buflen,
		       f->file_name);
		if (ipo->delay)
			iolog_delay(td, ipo->delay);
		if (td->o.dp_type != ZUB_DP_NONE)
			dp_fill_dspec_data(td, io_u);
		free_replay_entry(td, ipo);
		return 0;
	}

	td->done = 1;
	return 1;
}

/* ---- Setting up the job's I/O log ---- */

bool init_iolog(struct thread_data *td)
{
	bool ret = true;

	if (td->o.read_iolog_file) {
		char *name = get_name_by_idx(td->o.read_iolog_file, (int) td->subjob_number);
		int need_swap = 0;

		if (!name) {
			ret = false;
		} else if (is_blktrace(name, &need_swap)) {
			td->io_log_blktrace = 1;
			ret = init_blktrace_read(td, name, need_swap);
		} else {
			td->io_log_blktrace = 0;
			ret = init_iolog_read(td, name);
		}
		free(name);
		/* the log named the files: they get the check every job target gets */
		if (ret && td_writes_mounted_device(td))
			ret = false;
	} else if (td->o.write_iolog_file) {
		ret = init_iolog_write(td);
	}

	if (!ret)
		iolog_verror(td, EINVAL, "failed initializing iolog");
	init_disk_util(td);
	return ret;
}

/*
 * The written-piece history. It belongs to the job's own thread, except that
 * the offload workers of a job complete its writes: then every change of
 * the history is made under the owner's unit lock.
 */
static struct thread_data *hist_owner(struct thread_data *td)
{
	return (td->flags & TD_F_CHILD) && td->parent ? td->parent : td;
}

void io_hist_lock(struct thread_data *td)
{
	if (td->o.io_submit_mode == IO_MODE_OFFLOAD)
		pthread_mutex_lock(&td->io_u_lock);
}

void io_hist_unlock(struct thread_data *td)
{
	if (td->o.io_submit_mode == IO_MODE_OFFLOAD)
		pthread_mutex_unlock(&td->io_u_lock);
}

static void trim_list_del(struct thread_data *td, struct io_piece *ipo)
{
	if (!flist_empty(&ipo->trim_list)) {
		flist_del_init(&ipo->trim_list);
		td->trim_entries--;
	}
}

/* Tree order: by file record, then by offset. */
static bool piece_before(const struct io_piece *a, const struct io_piece *b)
{
	if (a->file != b->file)
		return (uintptr_t)a->file < (uintptr_t)b->file;
	return a->offset < b->offset;
}

static bool pieces_overlap(const struct io_piece *a, const struct io_piece *b)
{
	const struct io_piece *lo = a->offset <= b->offset ? a : b;
	const struct io_piece *hi = lo == a ? b : a;

	return a->file == b->file &&
	       (lo->offset == hi->offset || lo->offset + lo->len > hi->offset);
}

/*
 * A piece leaves the tree or list: whoever of the history and the write's
 * completion lets go of it last frees it, so it is freed exactly once.
 */
static void piece_off_history(struct thread_data *td, struct io_piece *ipo, unsigned int on)
{
	unsigned int old = __atomic_fetch_and(&ipo->flags, ~on, __ATOMIC_ACQ_REL);

	if (!(old & on))
		return;
	td->io_hist_len--;
	trim_list_del(td, ipo);
	if (!(old & IP_F_IN_FLIGHT))
		free(ipo);
}

static void insert_in_tree(struct thread_data *td, struct io_piece *ipo)
{
	struct zub_rb_node **p, *parent;

restart:
	p = &td->io_hist_tree.rb_node;
	parent = nullptr;
	while (*p) {
		struct io_piece *__ipo = rb_entry(*p, struct io_piece, rb_node);

		parent = *p;
		if (pieces_overlap(__ipo, ipo)) {
			dprint(FD_IO, "iolog: overlap %llu/%lu, %llu/%lu\n", __ipo->offset,
			       __ipo->len, ipo->offset, ipo->len);
			rb_erase(parent, &td->io_hist_tree);
			piece_off_history(td, __ipo, IP_F_ONRB);
			goto restart;
		}
		p = piece_before(ipo, __ipo) ? &(*p)->rb_left : &(*p)->rb_right;
	}
	rb_link_node(&ipo->rb_node, parent, p);
	rb_insert_color(&ipo->rb_node, &td->io_hist_tree);
	ipo->flags |= IP_F_ONRB;
	td->io_hist_len++;
}

/* Offsets may repeat: only the newest write of a range is read back. */
static bool history_needs_tree(const struct thread_data *td)
{
	const struct thread_options *o = &td->o;

	return o->norandommap || o->softrandommap || o->ddir_seq_add || o->ddir_seq_nr > 1 ||
	       o->size < o->io_size;
}

void log_io_piece(struct thread_data *td, struct io_u *io_u)
{
	struct io_piece *ipo = (struct io_piece *)calloc(1, sizeof(*ipo));

	if (!ipo) {
		zub_job_error(td, ENOMEM, "log_io_piece", nullptr, "iolog", __LINE__);
		return;
	}
	INIT_FLIST_HEAD(&ipo->trim_list);
	INIT_FLIST_HEAD(&ipo->list);
	ipo->file = io_u->file;
	ipo->offset = io_u->offset;
	ipo->numberio = io_u->numberio;
	ipo->rand_seed = io_u->rand_seed;
	ipo->len = io_u->buflen;
	ipo->flags = IP_F_IN_FLIGHT;
	io_u->ipo = ipo;

	io_hist_lock(td);
	if (io_u_should_trim(td, io_u)) {
		flist_add_tail(&ipo->trim_list, &td->trim_list);
		td->trim_entries++;
	}
	if (history_needs_tree(td)) {
		insert_in_tree(td, ipo);
	} else {
		flist_add_tail(&ipo->list, &td->io_hist_list);
		ipo->flags |= IP_F_ONLIST;
		td->io_hist_len++;
	}
	io_hist_unlock(td);
}

void unlog_io_piece(struct thread_data *td, struct io_u *io_u)
{
	struct io_piece *ipo = io_u->ipo;

	if (td->ts.nr_block_infos) {
		uint32_t *info = __io_u_block_info(td, io_u->offset, io_u->file->file_offset);
		const uint32_t state = BLOCK_INFO_STATE(*info);

		if (state <= BLOCK_STATE_WRITTEN)
			*info = BLOCK_INFO(io_u->ddir == DDIR_TRIM ? BLOCK_STATE_TRIM_FAILURE
								   : BLOCK_STATE_WRITE_FAILURE,
					   BLOCK_INFO_TRIMS(*info));
	}
	if (!ipo)
		return;

	td = hist_owner(td);
	io_hist_lock(td);
	if (ipo->flags & IP_F_ONRB)
		rb_erase(&ipo->rb_node, &td->io_hist_tree);
	else if (ipo->flags & IP_F_ONLIST)
		flist_del(&ipo->list);
	/* an evicted piece is no longer counted: it left the history when evicted */
	if (ipo->flags & (IP_F_ONRB | IP_F_ONLIST))
		td->io_hist_len--;
	trim_list_del(td, ipo);
	io_hist_unlock(td);
	free(ipo);
	io_u->ipo = nullptr;
}

void trim_io_piece(const struct io_u *io_u)
{
	struct io_piece *ipo = io_u->ipo;

	/* what is written so far; the completion of the rest restores the whole */
	if (ipo)
		ipo->len = io_u->offset + io_u->xfer_buflen - io_u->resid - ipo->offset;
}

void io_piece_written(struct thread_data *td, struct io_u *io_u, unsigned long long end)
{
	struct io_piece *ipo = io_u->ipo;
	unsigned int old;

	if (!ipo)
		return;
	/* nothing of it was written after all */
	if (end <= ipo->offset) {
		unlog_io_piece(td, io_u);
		return;
	}
	td = hist_owner(td);
	io_hist_lock(td);
	ipo->len = end - ipo->offset;
	old = __atomic_fetch_and(&ipo->flags, ~IP_F_IN_FLIGHT, __ATOMIC_ACQ_REL);
	io_hist_unlock(td);
	if (!(old & (IP_F_ONRB | IP_F_ONLIST)))
		free(ipo);
	io_u->ipo = nullptr;
}

void prune_io_piece_log(struct thread_data *td)
{
	struct zub_rb_node *n;

	io_hist_lock(td);
	while ((n = rb_first(&td->io_hist_tree)) != nullptr) {
		struct io_piece *ipo = rb_entry(n, struct io_piece, rb_node);

		rb_erase(n, &td->io_hist_tree);
		piece_off_history(td, ipo, IP_F_ONRB);
	}
	while (!flist_empty(&td->io_hist_list)) {
		struct io_piece *ipo = flist_first_entry(&td->io_hist_list, struct io_piece, list);

		flist_del(&ipo->list);
		piece_off_history(td, ipo, IP_F_ONLIST);
	}
	io_hist_unlock(td);
}

void io_piece_drop(struct thread_data *td, struct io_piece *ipo)
{
	if (ipo->flags & IP_F_ONRB) {
		rb_erase(&ipo->rb_node, &td->io_hist_tree);
		piece_off_history(td, ipo, IP_F_ONRB);
	} else if (ipo->flags & IP_F_ONLIST) {
		flist_del(&ipo->list);
		piece_off_history(td, ipo, IP_F_ONLIST);
	}
}

/*
 * The unit takes the piece's file, with a reference of its own. A file that
 * cannot be opened is an error of the job: what cannot be read back must
 * never pass for verified.
 */
int io_piece_take_file(struct thread_data *td, struct io_u *io_u, struct zub_file *f)
{
	if (!zub_file_flag(f, ZUB_FILE_open) && td_io_open_file(td, f)) {
		dprint(FD_VERIFY, "failed file %s open\n", f->file_name);
		if (!td->error)
			zub_job_error(td, EBADF, "open(%s)", nullptr, "iolog", __LINE__);
		return 1;
	}
	get_file(f);
	zub_assert(zub_file_flag(f, ZUB_FILE_open));
	io_u->file = f;
	return 0;
}

/*
 * The seed of a piece's data. Reads made in write order draw the seeds the
 * writes drew; a write that failed, or a block trimmed and not read, would
 * put every later draw out of step, so the seed the write used is kept with
 * its piece. Only a dry run's pieces, which wrote nothing, draw in order.
 */
static uint64_t piece_seed(struct thread_data *td, const struct io_piece *ipo)
{
	const uint64_t drawn = __rand(&td->verify_state) * __rand(&td->verify_state);

	return td->o.verify_only ? drawn : ipo->rand_seed;
}

int get_next_verify(struct thread_data *td, struct io_u *io_u)
{
	struct io_piece *ipo = nullptr;
	struct zub_rb_node *n;
	int ret = 0;

	/* a requeued verify read is already set up */
	if (io_u->file)
		return 0;

again:
	ipo = nullptr;
	io_hist_lock(td);
	if ((n = rb_first(&td->io_hist_tree)) != nullptr)
		ipo = rb_entry(n, struct io_piece, rb_node);
	else if (!flist_empty(&td->io_hist_list))
		ipo = flist_first_entry(&td->io_hist_list, struct io_piece, list);
	if (!ipo || (__atomic_load_n(&ipo->flags, __ATOMIC_ACQUIRE) & IP_F_IN_FLIGHT)) {
		io_hist_unlock(td);
		dprint(FD_VERIFY, "get_next_verify: empty\n");
		return 1;
	}
	if (n) {
		zub_assert(ipo->flags & IP_F_ONRB);
		rb_erase(n, &td->io_hist_tree);
		ipo->flags &= ~IP_F_ONRB;
	} else {
		zub_assert(ipo->flags & IP_F_ONLIST);
		flist_del(&ipo->list);
		ipo->flags &= ~IP_F_ONLIST;
	}
	td->io_hist_len--;
	trim_list_del(td, ipo);
	io_hist_unlock(td);

	/* a trimmed block that need not read back as zeros is not read at all */
	if ((ipo->flags & IP_F_TRIMMED) && !td->o.trim_zero) {
		piece_seed(td, ipo);
		free(ipo);
		goto again;
	}

	io_u->offset = io_u->verify_offset = ipo->offset;
	io_u->buflen = ipo->len;
	io_u->numberio = ipo->numberio;
	io_u_set_flags(td, io_u, IO_U_F_VER_LIST);
	if (ipo->flags & IP_F_TRIMMED)
		io_u_set_flags(td, io_u, IO_U_F_TRIMMED);

	if (io_piece_take_file(td, io_u, ipo->file)) {
		ret = 1;
	} else {
		io_u->ddir = DDIR_READ;
		io_u->xfer_buf = io_u->buf;
		io_u->xfer_buflen = io_u->buflen;
		dprint(FD_VERIFY, "get_next_verify: ret io_u %p\n", (void *)io_u);
		if (!td->o.verify_pattern_bytes)
			io_u->rand_seed = piece_seed(td, ipo);
	}
	free(ipo);
	return ret;
}
