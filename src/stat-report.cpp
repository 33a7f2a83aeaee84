/*
 * The reports: normal text, terse lines and JSON of the result records, and
 * the driver that folds jobs into records at the end of a run or while
 * jobs run.
 */
#include "stat.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>
#include "diskutil.h"
#include "eta.h"
#include "helper_thread.h"
#include "idletime.h"
#include "init.h"
#include "json.h"
#include "lib/num2str.h"
#include "lib/output_buffer.h"
#include "log.h"
#include "server.h"
#include "zbd.h"
#include "zub.h"
#include "zub_sem.h"
#include "zub_time.h"

struct zub_sem *stat_sem;
bool status_file_disabled;

/* Waiting longer than this for a job's CPU counters would let a job stuck in I/O stall the report. */
static const unsigned int rusage_wait_msec = 1000;

static const char *const ddir_names[] = {
	"read", "write", "trim", "sync", "datasync", "sync_file_range", "wait",
};

static const char *ddir_name(const struct thread_stat *ts, int ddir)
{
	if (ts->unified_rw_rep == UNIFIED_MIXED)
		return "mixed";
	return ddir_names[ddir];
}

/* Direction numbers from sync to syncfs all report the sync-type statistic. */
static bool is_sync_ddir(int ddir)
{
	return ddir >= 3 && ddir <= 6;
}

static bool is_power_of_2(uint64_t v)
{
	return v && !(v & (v - 1));
}

/* Record text may come from a peer: never read past its field. */
#define FIELD_STR(f)	(int) strnlen((f), sizeof(f)), (f)

/* A num2str result freed with its scope; prints as "" when out of memory. */
struct n2s {
	char *p;
	n2s(uint64_t num, int maxlen, int base, bool pow2, int unit)
		: p(num2str(num, maxlen, base, pow2, (enum n2s_unit) unit)) {}
	~n2s() { free(p); }
	n2s(const n2s &) = delete;
	n2s &operator=(const n2s &) = delete;
	const char *s() const { return p ? p : ""; }
};

static bool calc_lat(const struct io_stat *is, unsigned long long *min, unsigned long long *max,
		     double *mean, double *dev)
{
	double n = (double) is->samples;

	if (n == 0)
		return false;

	*min = is->min_val;
	*max = is->max_val;
	*mean = is->mean.f;
	*dev = n > 1.0 ? sqrt(is->S.f / (n - 1.0)) : 0.0;
	return true;
}

static uint64_t issued_total(const struct thread_stat *ts)
{
	return ts->total_io_u[0] + ts->total_io_u[1] + ts->total_io_u[2];
}

/* The depth buckets also count sync-type units, so their shares must divide by them too. */
static uint64_t depth_total(const struct thread_stat *ts)
{
	return issued_total(ts) + ts->total_io_u[3];
}

/* Percentages of a bucket set; a non-zero bucket never shows as 0. */
static void calc_dist(const uint64_t *buckets, unsigned int nr, uint64_t total, double floor_frac,
		      double *out)
{
	for (unsigned int i = 0; i < nr; i++) {
		out[i] = 0.0;
		if (!total)
			continue;
		double e = (double) buckets[i] * (1.0 / (double) total);
		if (buckets[i] && e < floor_frac)
			e = floor_frac;
		out[i] = e * 100.0;
	}
}

static void stat_calc_dist(const uint64_t *map, uint64_t total, double *out)
{
	calc_dist(map, ZUB_IO_U_MAP_NR, total, 0.001, out);
}

static void stat_calc_lat(const uint64_t *lat, unsigned int nr, uint64_t total, double *out)
{
	calc_dist(lat, nr, total, 0.0001, out);
}

static void calc_cpu(const struct thread_stat *ts, double *usr, double *sys)
{
	*usr = *sys = 0.0;
	if (ts->total_run_time) {
		double runt = (double) ts->total_run_time;
		*usr = (double) ts->usr_time * 100.0 / runt;
		*sys = (double) ts->sys_time * 100.0 / runt;
	}
}

static int prio_records_with_samples(const struct thread_stat *ts, int ddir)
{
	int n = 0;

	if (!ts->clat_prio[ddir])
		return 0;
	for (uint32_t i = 0; i < ts->nr_clat_prio[ddir]; i++)
		if (ts->clat_prio[ddir][i].clat_stat.samples)
			n++;
	return n;
}

static void prio_name(char *buf, size_t size, const struct thread_stat *ts, uint32_t ioprio)
{
	snprintf(buf, size, "%s prio %u/%u/%u", ts->lat_percentiles ? "lat" : "clat",
		 ioprio >> 13, ioprio & 7, (ioprio >> 3) & 0x3ff);
}

/* ---- normal report ---- */

void display_lat(const char *name, unsigned long long min, unsigned long long max,
		 double mean, double dev, struct buf_output *out)
{
	const char *base = "(nsec)";

	if (min > 2000000 && dev > 1000000.0 && max >= 100000000ULL) {
		min /= 1000000;
		max /= 1000000;
		mean *= 1e-6;
		dev *= 1e-6;
		base = "(msec)";
	} else if (min > 2000 && dev > 1000.0 && max >= 100000) {
		min /= 1000;
		max /= 1000;
		mean *= 0.001;
		dev *= 0.001;
		base = "(usec)";
	}

	n2s minp(min, 6, 1, false, N2S_NONE);
	n2s maxp(max, 6, 1, false, N2S_NONE);
	__log_buf(out, "    %s %s: min=%s, max=%s, avg=%5.02f, stdev=%5.02f\n", name, base,
		  minp.s(), maxp.s(), mean, dev);
}

static void display_io_stat(const char *name, const struct io_stat *is, struct buf_output *out)
{
	unsigned long long min, max;
	double mean, dev;

	if (calc_lat(is, &min, &max, &mean, &dev))
		display_lat(name, min, max, mean, dev, out);
}

void show_clat_percentiles(const uint64_t *io_u_plat, unsigned long long nr,
			   const zub_fp64_t *plist, unsigned int precision,
			   const char *pre, struct buf_output *out)
{
	zub_fp64_t list[ZUB_STAT_PLIST_LEN];
	unsigned long long *ovals = nullptr, maxv, minv;
	unsigned int divisor = 1, scale_down = 0, len;
	const char *unit = "nsec";

	memcpy(list, plist, sizeof(list));
	len = calc_clat_percentiles(io_u_plat, nr, list, &ovals, &maxv, &minv);
	if (!len || !ovals) {
		free(ovals);
		return;
	}

	if (minv > 2000000 && maxv > 99999999ULL) {
		scale_down = 2;
		divisor = 1000000;
		unit = "msec";
	} else if (minv > 2000 && maxv >= 100000) {
		scale_down = 1;
		divisor = 1000;
		unit = "usec";
	}
	__log_buf(out, "    %s percentiles (%s):\n     |", pre, unit);

	unsigned long long q = maxv / divisor;
	int width = 5;
	if (q) {
		int digits = (int) (log10((double) q) + 1);
		if (digits > width)
			width = digits;
	}
	unsigned int per_line = 73 / (width + precision + 10);
	if (!per_line)
		per_line = 1;

	for (unsigned int j = 0; j < len; j++) {
		unsigned long long v = ovals[j];
		bool last = j == len - 1;

		if (j && !(j % per_line))
			__log_buf(out, "     |");
		for (unsigned int k = 0; k < scale_down; k++)
			v = (v + 999) / 1000;
		__log_buf(out, " %*.*fth=[%*llu]%c", (int) precision + 3, (int) precision,
			  list[j].f, width, v, last ? '\n' : ',');
		if (last)
			break;
		if (j % per_line == per_line - 1)
			__log_buf(out, "\n");
	}
	free(ovals);
}

/* Rows of at most five non-zero buckets under one "lat (unit)" prefix. */
static void show_lat(const double *io_u_lat, unsigned int nr, const char *const *ranges,
		     const char *msg, struct buf_output *out)
{
	bool new_line = true, shown = false;
	unsigned int line = 0;

	for (unsigned int i = 0; i < nr; i++) {
		if (io_u_lat[i] <= 0.0)
			continue;
		shown = true;
		if (new_line) {
			if (line)
				__log_buf(out, "\n");
			__log_buf(out, "  lat (%s)   : ", msg);
			new_line = false;
			line = 0;
		}
		if (line)
			__log_buf(out, ", ");
		__log_buf(out, "%s%3.2f%%", ranges[i], io_u_lat[i]);
		if (++line == 5)
			new_line = true;
	}
	if (shown)
		__log_buf(out, "\n");
}

static const char *const lat_ranges[] = {
	"2=", "4=", "10=", "20=", "50=", "100=", "250=", "500=", "750=", "1000=", "2000=", ">=2000=",
};

static void show_latencies(const struct thread_stat *ts, struct buf_output *out)
{
	double lat_n[ZUB_IO_U_LAT_N_NR], lat_u[ZUB_IO_U_LAT_U_NR], lat_m[ZUB_IO_U_LAT_M_NR];
	uint64_t total = issued_total(ts);

	stat_calc_lat(ts->io_u_lat_n, ZUB_IO_U_LAT_N_NR, total, lat_n);
	stat_calc_lat(ts->io_u_lat_u, ZUB_IO_U_LAT_U_NR, total, lat_u);
	stat_calc_lat(ts->io_u_lat_m, ZUB_IO_U_LAT_M_NR, total, lat_m);

	show_lat(lat_n, ZUB_IO_U_LAT_N_NR, lat_ranges, "nsec", out);
	show_lat(lat_u, ZUB_IO_U_LAT_U_NR, lat_ranges, "usec", out);
	show_lat(lat_m, ZUB_IO_U_LAT_M_NR, lat_ranges, "msec", out);
}

/* Share of the group's aggregate bandwidth, for the normal and JSON reports. */
static double bw_agg_percent(const struct group_run_stats *rs, int ddir, double mean)
{
	if (!rs || rs->agg[ddir] <= 1024)
		return 100.0;
	/* a broken mean (NaN, out of range) has no share; converting it is undefined */
	if (!(mean >= 0.0 && mean < 18446744073709551615.0))
		return 0.0;
	double p = (double) (unsigned long long) mean * 102400.0 / (double) rs->agg[ddir];
	return p < 100.0 ? p : 100.0;
}

static void show_bw_line(const struct group_run_stats *rs, const struct thread_stat *ts, int ddir,
			 struct buf_output *out)
{
	unsigned long long min, max;
	double mean, dev;

	if (!calc_lat(&ts->bw_stat[ddir], &min, &max, &mean, &dev))
		return;

	uint32_t kb_base = rs ? rs->kb_base : ts->kb_base;
	uint32_t unit_base = rs ? rs->unit_base : ts->unit_base;
	bool i2p = is_power_of_2(kb_base);
	double p_of_agg = bw_agg_percent(rs, ddir, mean);
	const char *bw_str;

	if (unit_base == N2S_BITPERSEC) {
		min *= 8;
		max *= 8;
		mean *= 8.0;
		dev *= 8.0;
		bw_str = i2p ? "Kibit" : "kbit";
	} else {
		bw_str = i2p ? "KiB" : "kB";
	}
	double fkb = (double) kb_base;
	if (kb_base && mean > fkb * fkb) {
		min /= kb_base;
		max /= kb_base;
		mean /= fkb;
		dev /= fkb;
		bw_str = unit_base == N2S_BITPERSEC ? "Mibit" : "MiB";
	}
	__log_buf(out, "   bw (%5s/s): min=%5llu, max=%5llu, per=%3.2f%%, avg=%5.02f, stdev=%5.02f, samples=%lu\n",
		  bw_str, min, max, p_of_agg, mean, dev, (unsigned long) ts->bw_stat[ddir].samples);
}

static void show_sync_status(const struct thread_stat *ts, struct buf_output *out)
{
	if (!ts->sync_stat.samples)
		return;
	__log_buf(out, "  %s:\n", "fsync/fdatasync/sync_file_range/syncfs");
	display_io_stat("sync", &ts->sync_stat, out);
	show_clat_percentiles(ts->io_u_sync_plat, ts->sync_stat.samples, ts->percentile_list,
			      (unsigned int) ts->percentile_precision, "sync", out);
}

void show_ddir_status(const struct group_run_stats *rs, const struct thread_stat *ts,
		      int ddir, struct buf_output *out)
{
	if (is_sync_ddir(ddir)) {
		show_sync_status(ts, out);
		return;
	}
	if (ddir < 0 || ddir >= ZUB_STAT_DDIRS || !ts->runtime[ddir])
		return;

	uint32_t kb_base = rs ? rs->kb_base : ts->kb_base;
	uint32_t unit_base = rs ? rs->unit_base : ts->unit_base;
	bool i2p = is_power_of_2(kb_base);
	uint64_t runt = ts->runtime[ddir];
	uint64_t bw = ts->io_bytes[ddir] * 1000 / runt;
	uint64_t iops = ts->total_io_u[ddir] * 1000 / runt;
	unsigned int precision = (unsigned int) ts->percentile_precision;
	char note[64] = "";

	n2s io_p(ts->io_bytes[ddir], ts->sig_figs, 1, i2p, N2S_BYTE);
	n2s bw_p(bw, ts->sig_figs, 1, i2p, unit_base);
	n2s bw_p_alt(bw, ts->sig_figs, 1, !i2p, unit_base);
	n2s iops_p(iops, ts->sig_figs, 1, false, N2S_NONE);

	if (ts->count_zone_resets) {
		char *zone_note = zbd_write_status(ts);

		if (zone_note)
			snprintf(note, sizeof(note), "%s", zone_note);
		free(zone_note);
	} else if (ddir == 0 && ts->cachehit && ts->cachemiss)
		snprintf(note, sizeof(note), "; Cachehit=%0.2f%%",
			 (double) ts->cachehit * 100.0 / (double) (ts->cachehit + ts->cachemiss));

	__log_buf(out, "  %s: IOPS=%s, BW=%s (%s)(%s/%llumsec)%s\n", ddir_name(ts, ddir),
		  iops_p.s(), bw_p.s(), bw_p_alt.s(), io_p.s(), (unsigned long long) runt, note);

	display_io_stat("slat", &ts->slat_stat[ddir], out);
	display_io_stat("clat", &ts->clat_stat[ddir], out);
	display_io_stat(" lat", &ts->lat_stat[ddir], out);

	bool show_prios = prio_records_with_samples(ts, ddir) > 1;
	char name[64];

	if (show_prios) {
		for (uint32_t i = 0; i < ts->nr_clat_prio[ddir]; i++) {
			const struct clat_prio_stat *cps = &ts->clat_prio[ddir][i];
			if (!cps->clat_stat.samples)
				continue;
			prio_name(name, sizeof(name), ts, cps->ioprio);
			display_io_stat(name, &cps->clat_stat, out);
		}
	}

	if (ts->slat_percentiles && ts->slat_stat[ddir].samples)
		show_clat_percentiles(ts->io_u_plat[ZUB_SLAT][ddir], ts->slat_stat[ddir].samples,
				      ts->percentile_list, precision, "slat", out);
	if (ts->clat_percentiles && ts->clat_stat[ddir].samples)
		show_clat_percentiles(ts->io_u_plat[ZUB_CLAT][ddir], ts->clat_stat[ddir].samples,
				      ts->percentile_list, precision, "clat", out);
	if (ts->lat_percentiles && ts->lat_stat[ddir].samples)
		show_clat_percentiles(ts->io_u_plat[ZUB_LAT][ddir], ts->lat_stat[ddir].samples,
				      ts->percentile_list, precision, "lat", out);

	if (show_prios && (ts->clat_percentiles || ts->lat_percentiles)) {
		uint64_t total = ts->lat_percentiles ? ts->lat_stat[ddir].samples
						     : ts->clat_stat[ddir].samples;
		char title[96];

		for (uint32_t i = 0; i < ts->nr_clat_prio[ddir]; i++) {
			const struct clat_prio_stat *cps = &ts->clat_prio[ddir][i];
			if (!cps->clat_stat.samples)
				continue;
			prio_name(name, sizeof(name), ts, cps->ioprio);
			snprintf(title, sizeof(title), "%s (%.2f%% of IOs)", name,
				 (double) cps->clat_stat.samples * (100.0 / (double) total));
			show_clat_percentiles(cps->io_u_plat, cps->clat_stat.samples,
					      ts->percentile_list, precision, title, out);
		}
	}

	show_bw_line(rs, ts, ddir, out);

	unsigned long long min, max;
	double mean, dev;
	if (calc_lat(&ts->iops_stat[ddir], &min, &max, &mean, &dev))
		__log_buf(out, "   iops        : min=%5llu, max=%5llu, avg=%5.02f, stdev=%5.02f, samples=%lu\n",
			  min, max, mean, dev, (unsigned long) ts->iops_stat[ddir].samples);
}

/* Latency target and window are both scaled from nanoseconds by one rule. */
static double scale_ns(uint64_t ns, const char **unit)
{
	if (ns >= 2000000000ULL) {
		*unit = "s";
		return (double) ns * 1e-9;
	}
	if (ns >= 2000000ULL) {
		*unit = "ms";
		return (double) ns * 1e-6;
	}
	if (ns >= 2000ULL) {
		*unit = "us";
		return (double) ns * 0.001;
	}
	*unit = "ns";
	return (double) ns;
}

#define BLOCK_LINE_LENGTH	75

/* Block entries are sorted by the percentile walk: work on a copy. */
static unsigned int block_percentiles(const struct thread_stat *ts, zub_fp64_t *plist,
				      unsigned int **vals, unsigned int *types)
{
	unsigned long long nr = ts->nr_block_infos;

	if (nr > MAX_NR_BLOCK_INFOS)
		nr = MAX_NR_BLOCK_INFOS;
	std::vector<uint32_t> infos(ts->block_infos, ts->block_infos + nr);
	memcpy(plist, ts->percentile_list, sizeof(ts->percentile_list));
	return calc_block_percentiles(nr, infos.data(), plist, vals, types);
}

static void show_block_infos(const struct thread_stat *ts, struct buf_output *out)
{
	zub_fp64_t plist[ZUB_STAT_PLIST_LEN];
	unsigned int *vals = nullptr, types[BLOCK_STATE_COUNT];
	unsigned int len = block_percentiles(ts, plist, &vals, types);

	__log_buf(out, "  block lifetime percentiles :\n   |");
	size_t line = 0;
	for (unsigned int i = 0; i < len && vals; i++) {
		char piece[64];
		int n = snprintf(piece, sizeof(piece), " %3.2fth=%u%c", plist[i].f, vals[i],
				 i == len - 1 ? '\n' : ',');
		zub_assert(n < BLOCK_LINE_LENGTH);
		line += n;
		if (line > BLOCK_LINE_LENGTH) {
			__log_buf(out, "\n   |");
			line = n;
		}
		__log_buf(out, "%s", piece);
	}
	free(vals);

	__log_buf(out, "        states               :");
	for (int i = 0; i < BLOCK_STATE_COUNT; i++)
		__log_buf(out, " %s=%u%c", block_state_names[i], types[i],
			  i == BLOCK_STATE_COUNT - 1 ? '\n' : ',');
}

static bool has_io(const struct thread_stat *ts)
{
	for (int d = 0; d < ZUB_STAT_DDIRS; d++)
		if (ts->io_bytes[d] || ts->total_io_u[d])
			return true;
	return false;
}

void show_thread_status_normal(const struct thread_stat *ts, const struct group_run_stats *rs,
			       struct buf_output *out)
{
	if (!has_io(ts))
		return;

	char time_buf[64];
	time_t now = time(nullptr);
	if (!ctime_r(&now, time_buf))
		strcpy(time_buf, "\n");

	if (ts->error)
		__log_buf(out, "%.*s: (groupid=%d, jobs=%d): err=%2d (%.*s): pid=%d: %s",
			  FIELD_STR(ts->name), (int) ts->groupid, (int) ts->members, (int) ts->error,
			  FIELD_STR(ts->verror), (int) ts->pid, time_buf);
	else
		__log_buf(out, "%.*s: (groupid=%d, jobs=%d): err=%2d: pid=%d: %s",
			  FIELD_STR(ts->name), (int) ts->groupid, (int) ts->members, 0,
			  (int) ts->pid, time_buf);
	if (ts->description[0])
		__log_buf(out, "  Description  : [%.*s]\n", FIELD_STR(ts->description));

	for (int d = 0; d < ZUB_STAT_DDIRS; d++)
		if (ts->io_bytes[d])
			show_ddir_status(rs, ts, d, out);

	if (ts->unified_rw_rep == UNIFIED_BOTH) {
		struct thread_stat *mixed = gen_mixed_ddir_stats_from_ts(ts);
		if (mixed) {
			show_ddir_status(rs, mixed, 0, out);
			free_clat_prio_stats(mixed);
			free(mixed);
		}
	}

	show_latencies(ts, out);

	if (ts->sync_stat.samples)
		show_ddir_status(rs, ts, 3, out);

	double usr_cpu, sys_cpu;
	calc_cpu(ts, &usr_cpu, &sys_cpu);
	__log_buf(out, "  cpu          : usr=%3.2f%%, sys=%3.2f%%, ctx=%llu, majf=%llu, minf=%llu\n",
		  usr_cpu, sys_cpu, (unsigned long long) ts->ctx, (unsigned long long) ts->majf,
		  (unsigned long long) ts->minf);

	double d[ZUB_IO_U_MAP_NR];
	stat_calc_dist(ts->io_u_map, depth_total(ts), d);
	__log_buf(out, "  IO depths    : 1=%3.1f%%, 2=%3.1f%%, 4=%3.1f%%, 8=%3.1f%%, 16=%3.1f%%, 32=%3.1f%%, >=64=%3.1f%%\n",
		  d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
	stat_calc_dist(ts->io_u_submit, ts->total_submit, d);
	__log_buf(out, "     submit    : 0=%3.1f%%, 4=%3.1f%%, 8=%3.1f%%, 16=%3.1f%%, 32=%3.1f%%, 64=%3.1f%%, >=64=%3.1f%%\n",
		  d[0], d[1], d[2], d[3], d[4], d[5], d[6]);
	stat_calc_dist(ts->io_u_complete, ts->total_complete, d);
	__log_buf(out, "     complete  : 0=%3.1f%%, 4=%3.1f%%, 8=%3.1f%%, 16=%3.1f%%, 32=%3.1f%%, 64=%3.1f%%, >=64=%3.1f%%\n",
		  d[0], d[1], d[2], d[3], d[4], d[5], d[6]);

	__log_buf(out, "     issued rwts: total=%llu,%llu,%llu,%llu short=%llu,%llu,%llu,0 dropped=%llu,%llu,%llu,0\n",
		  (unsigned long long) ts->total_io_u[0], (unsigned long long) ts->total_io_u[1],
		  (unsigned long long) ts->total_io_u[2], (unsigned long long) ts->total_io_u[3],
		  (unsigned long long) ts->short_io_u[0], (unsigned long long) ts->short_io_u[1],
		  (unsigned long long) ts->short_io_u[2], (unsigned long long) ts->drop_io_u[0],
		  (unsigned long long) ts->drop_io_u[1], (unsigned long long) ts->drop_io_u[2]);

	if (ts->continue_on_error)
		__log_buf(out, "     errors    : total=%llu, first_error=%d/<%s>\n",
			  (unsigned long long) ts->total_err_count, ts->first_error,
			  strerror(ts->first_error));

	if (ts->latency_depth) {
		const char *tunit, *wunit;
		double target = scale_ns(ts->latency_target, &tunit);
		double window = scale_ns(ts->latency_window * 1000, &wunit);
		__log_buf(out, "     latency   : target=%.2f%s, window=%.2f%s, percentile=%.2f%%, depth=%u\n",
			  target, tunit, window, wunit, ts->latency_percentile.f, ts->latency_depth);
	}

	if (ts->nr_block_infos)
		show_block_infos(ts, out);

	if (ts->ss_dur)
		show_ss_normal(ts, out);
}

static void show_group_line(const char *name, const struct group_run_stats *rs, uint64_t iobytes,
			    uint64_t agg, uint64_t min_bw, uint64_t max_bw, uint64_t min_run,
			    uint64_t max_run, struct buf_output *out)
{
	bool i2p = is_power_of_2(rs->kb_base);
	int figs = (int) rs->sig_figs;

	n2s io(iobytes, figs, 1, i2p, N2S_BYTE);
	n2s io_alt(iobytes, figs, 1, !i2p, N2S_BYTE);
	n2s aggp(agg, figs, 1, i2p, rs->unit_base);
	n2s agg_alt(agg, figs, 1, !i2p, rs->unit_base);
	n2s minp(min_bw, figs, 1, i2p, rs->unit_base);
	n2s min_alt(min_bw, figs, 1, !i2p, rs->unit_base);
	n2s maxp(max_bw, figs, 1, i2p, rs->unit_base);
	n2s max_alt(max_bw, figs, 1, !i2p, rs->unit_base);

	__log_buf(out, "%s: bw=%s (%s), %s-%s (%s-%s), io=%s (%s), run=%llu-%llumsec\n", name,
		  aggp.s(), agg_alt.s(), minp.s(), maxp.s(), min_alt.s(), max_alt.s(), io.s(),
		  io_alt.s(), (unsigned long long) min_run, (unsigned long long) max_run);
}

void show_group_stats(const struct group_run_stats *rs, struct buf_output *out)
{
	static const char *const names[] = { "   READ", "  WRITE", "   TRIM" };

	__log_buf(out, "\nRun status group %d (all jobs):\n", (int) rs->groupid);

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		if (!rs->max_run[d])
			continue;
		show_group_line(rs->unified_rw_rep == UNIFIED_MIXED ? "  MIXED" : names[d], rs,
				rs->iobytes[d], rs->agg[d], rs->min_bw[d], rs->max_bw[d],
				rs->min_run[d], rs->max_run[d], out);
	}

	if (rs->unified_rw_rep != UNIFIED_BOTH)
		return;

	uint64_t min_run = ~0ULL, max_run = 0, min_bw = ~0ULL, max_bw = 0, agg = 0, iobytes = 0;
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		if (!rs->max_run[d])
			continue;
		if (rs->max_run[d] > max_run)
			max_run = rs->max_run[d];
		if (rs->min_run[d] < min_run)
			min_run = rs->min_run[d];
		if (rs->max_bw[d] > max_bw)
			max_bw = rs->max_bw[d];
		if (rs->min_bw[d] < min_bw)
			min_bw = rs->min_bw[d];
		agg += rs->agg[d];
		iobytes += rs->iobytes[d];
	}
	show_group_line("  MIXED", rs, iobytes, agg, min_bw, max_bw, min_run, max_run, out);
}

/* ---- terse report ---- */

static void terse_lat(const struct io_stat *is, struct buf_output *out)
{
	unsigned long long min, max;
	double mean, dev;

	if (calc_lat(is, &min, &max, &mean, &dev))
		__log_buf(out, ";%llu;%llu;%f;%f", min / 1000, max / 1000, mean / 1000.0, dev / 1000.0);
	else
		__log_buf(out, ";%llu;%llu;%f;%f", 0ULL, 0ULL, 0.0, 0.0);
}

void show_ddir_status_terse(const struct thread_stat *ts, const struct group_run_stats *rs,
			    int ddir, int ver, struct buf_output *out)
{
	uint64_t runt = ts->runtime[ddir];
	uint64_t bw = runt ? ts->io_bytes[ddir] * 1000 / runt : 0;
	uint64_t iops = runt ? ts->total_io_u[ddir] * 1000 / runt : 0;

	__log_buf(out, ";%llu;%llu;%llu;%llu", (unsigned long long) (ts->io_bytes[ddir] >> 10),
		  (unsigned long long) (bw >> 10), (unsigned long long) iops,
		  (unsigned long long) runt);

	terse_lat(&ts->slat_stat[ddir], out);
	terse_lat(&ts->clat_stat[ddir], out);

	/* Without samples the walk would give bucket 0 for every entry. */
	zub_fp64_t plist[ZUB_STAT_PLIST_LEN];
	unsigned long long *ovals = nullptr, maxv, minv;
	unsigned int len = 0;
	memcpy(plist, ts->percentile_list, sizeof(plist));
	if (ts->lat_percentiles) {
		if (ts->lat_stat[ddir].samples)
			len = calc_clat_percentiles(ts->io_u_plat[ZUB_LAT][ddir],
						    ts->lat_stat[ddir].samples, plist, &ovals,
						    &maxv, &minv);
	} else if (ts->clat_percentiles && ts->clat_stat[ddir].samples) {
		len = calc_clat_percentiles(ts->io_u_plat[ZUB_CLAT][ddir],
					    ts->clat_stat[ddir].samples, plist, &ovals, &maxv, &minv);
	}
	for (unsigned int i = 0; i < ZUB_STAT_PLIST_LEN; i++) {
		if (i < len && ovals)
			__log_buf(out, ";%f%%=%llu", plist[i].f, ovals[i] / 1000);
		else
			__log_buf(out, ";0%%=0");
	}
	free(ovals);

	terse_lat(&ts->lat_stat[ddir], out);

	unsigned long long min, max;
	double mean, dev;
	if (calc_lat(&ts->bw_stat[ddir], &min, &max, &mean, &dev)) {
		double p_of_agg = 100.0;
		if (rs && rs->agg[ddir]) {
			p_of_agg = mean * 100.0 / (double) (rs->agg[ddir] >> 10);
			if (!std::isfinite(p_of_agg) || p_of_agg >= 100.0)
				p_of_agg = 100.0;
		}
		__log_buf(out, ";%llu;%llu;%f%%;%f;%f", min, max, p_of_agg, mean, dev);
	} else {
		__log_buf(out, ";%llu;%llu;%f%%;%f;%f", 0ULL, 0ULL, 0.0, 0.0, 0.0);
	}

	if (ver < 5)
		return;

	__log_buf(out, ";%lu", (unsigned long) ts->bw_stat[ddir].samples);
	if (calc_lat(&ts->iops_stat[ddir], &min, &max, &mean, &dev))
		__log_buf(out, ";%llu;%llu;%f;%f;%lu", min, max, mean, dev,
			  (unsigned long) ts->iops_stat[ddir].samples);
	else
		__log_buf(out, ";%llu;%llu;%f;%f;%lu", 0ULL, 0ULL, 0.0, 0.0, 0UL);
}

void show_thread_status_terse_all(const struct thread_stat *ts,
				  const struct group_run_stats *rs, int ver,
				  struct buf_output *out)
{
	if (ver == 2)
		__log_buf(out, "2;%.*s;%d;%d", FIELD_STR(ts->name), (int) ts->groupid,
			  (int) ts->error);
	else
		__log_buf(out, "%d;%s;%.*s;%d;%d", ver, ZUB_VERSION_STRING, FIELD_STR(ts->name),
			  (int) ts->groupid, (int) ts->error);

	show_ddir_status_terse(ts, rs, 0, ver, out);
	if (ts->unified_rw_rep != UNIFIED_MIXED) {
		show_ddir_status_terse(ts, rs, 1, ver, out);
		if (ver != 3)
			show_ddir_status_terse(ts, rs, 2, ver, out);
	}
	if (ts->unified_rw_rep == UNIFIED_BOTH) {
		struct thread_stat *mixed = gen_mixed_ddir_stats_from_ts(ts);
		if (mixed) {
			show_ddir_status_terse(mixed, rs, 0, ver, out);
			free_clat_prio_stats(mixed);
			free(mixed);
		}
	}

	double usr_cpu, sys_cpu;
	calc_cpu(ts, &usr_cpu, &sys_cpu);
	__log_buf(out, ";%f%%;%f%%;%llu;%llu;%llu", usr_cpu, sys_cpu, (unsigned long long) ts->ctx,
		  (unsigned long long) ts->majf, (unsigned long long) ts->minf);

	uint64_t total = issued_total(ts);
	double d[ZUB_IO_U_MAP_NR];
	stat_calc_dist(ts->io_u_map, depth_total(ts), d);
	__log_buf(out, ";%3.1f%%;%3.1f%%;%3.1f%%;%3.1f%%;%3.1f%%;%3.1f%%;%3.1f%%",
		  d[0], d[1], d[2], d[3], d[4], d[5], d[6]);

	double lat_u[ZUB_IO_U_LAT_U_NR], lat_m[ZUB_IO_U_LAT_M_NR];
	stat_calc_lat(ts->io_u_lat_u, ZUB_IO_U_LAT_U_NR, total, lat_u);
	stat_calc_lat(ts->io_u_lat_m, ZUB_IO_U_LAT_M_NR, total, lat_m);
	/* The terse line has no nanosecond row: those latencies count as below 2 us. */
	if (total) {
		uint64_t below_usec = 0;
		for (int i = 0; i < ZUB_IO_U_LAT_N_NR; i++)
			below_usec += ts->io_u_lat_n[i];
		lat_u[0] += (double) below_usec * 100.0 / (double) total;
	}
	for (int i = 0; i < ZUB_IO_U_LAT_U_NR; i++)
		__log_buf(out, ";%3.2f%%", lat_u[i]);
	for (int i = 0; i < ZUB_IO_U_LAT_M_NR; i++)
		__log_buf(out, ";%3.2f%%", lat_m[i]);

	if (ver >= 3)
		show_disk_util(1, nullptr, out);

	if (ts->continue_on_error)
		__log_buf(out, ";%llu;%d", (unsigned long long) ts->total_err_count, ts->first_error);

	if (ts->description[0]) {
		if (ver == 2)
			__log_buf(out, "\n");
		__log_buf(out, ";%.*s", FIELD_STR(ts->description));
	}
	__log_buf(out, "\n");
}

/* ---- JSON report ---- */

/* Record text may lack its terminator: copy it bounded before the tree escapes it. */
template <size_t N>
static void json_add_field(struct json_object *obj, const char *name, const char (&field)[N])
{
	char buf[N + 1];

	memcpy(buf, field, N);
	buf[strnlen(field, N)] = '\0';
	json_object_add_value_string(obj, name, buf);
}

struct json_object *add_ddir_lat_json(const struct thread_stat *ts, bool percentiles,
				      const struct io_stat *lat_stat, const uint64_t *io_u_plat)
{
	struct json_object *lat = json_create_object();
	unsigned long long min = 0, max = 0;
	double mean = 0.0, dev = 0.0;

	if (!lat)
		return nullptr;
	calc_lat(lat_stat, &min, &max, &mean, &dev);
	json_object_add_value_int(lat, "min", (long long) min);
	json_object_add_value_int(lat, "max", (long long) max);
	json_object_add_value_float(lat, "mean", mean);
	json_object_add_value_float(lat, "stddev", dev);
	json_object_add_value_int(lat, "N", (long long) lat_stat->samples);

	if (!percentiles || !lat_stat->samples)
		return lat;

	zub_fp64_t plist[ZUB_STAT_PLIST_LEN];
	unsigned long long *ovals = nullptr, maxv, minv;
	memcpy(plist, ts->percentile_list, sizeof(plist));
	unsigned int len = calc_clat_percentiles(io_u_plat, lat_stat->samples, plist, &ovals,
						 &maxv, &minv);
	struct json_object *pct = json_create_object();
	char key[64];

	for (unsigned int i = 0; i < len && ovals && pct; i++) {
		snprintf(key, sizeof(key), "%f", plist[i].f);
		json_object_add_value_int(pct, key, (long long) ovals[i]);
	}
	free(ovals);
	if (pct && json_object_add_value_object(lat, "percentile", pct))
		json_free_object(pct);

	if (output_format & ZUB_OUTPUT_JSON_PLUS) {
		struct json_object *bins = json_create_object();
		for (unsigned int i = 0; i < ZUB_IO_U_PLAT_NR && bins; i++) {
			if (!io_u_plat[i])
				continue;
			snprintf(key, sizeof(key), "%llu", (unsigned long long) plat_idx_to_val(i));
			json_object_add_value_int(bins, key, (long long) io_u_plat[i]);
		}
		if (bins && json_object_add_value_object(lat, "bins", bins))
			json_free_object(bins);
	}
	return lat;
}

static void json_add_child(struct json_object *parent, const char *name, struct json_object *obj)
{
	if (obj && json_object_add_value_object(parent, name, obj))
		json_free_object(obj);
}

void add_ddir_status_json(const struct thread_stat *ts, const struct group_run_stats *rs,
			  int ddir, struct json_object *parent)
{
	struct json_object *dir;

	if (is_sync_ddir(ddir)) {
		dir = json_create_object();
		if (!dir)
			return;
		json_object_add_value_int(dir, "total_ios", (long long) ts->total_io_u[3]);
		json_add_child(dir, "lat_ns",
			       add_ddir_lat_json(ts, ts->clat_percentiles || ts->lat_percentiles,
						 &ts->sync_stat, ts->io_u_sync_plat));
		json_add_child(parent, ddir_names[3], dir);
		return;
	}
	if (ddir < 0 || ddir >= ZUB_STAT_DDIRS)
		return;
	if (ts->unified_rw_rep == UNIFIED_MIXED && ddir)
		return;

	dir = json_create_object();
	if (!dir)
		return;

	uint64_t runt = ts->runtime[ddir];
	uint64_t bw_bytes = runt ? ts->io_bytes[ddir] * 1000 / runt : 0;
	double iops = runt ? (double) ts->total_io_u[ddir] * 1000.0 / (double) runt : 0.0;

	json_object_add_value_int(dir, "io_bytes", (long long) ts->io_bytes[ddir]);
	json_object_add_value_int(dir, "io_kbytes", (long long) (ts->io_bytes[ddir] >> 10));
	json_object_add_value_int(dir, "bw_bytes", (long long) bw_bytes);
	json_object_add_value_int(dir, "bw", (long long) (bw_bytes >> 10));
	json_object_add_value_float(dir, "iops", iops);
	json_object_add_value_int(dir, "runtime", (long long) runt);
	json_object_add_value_int(dir, "total_ios", (long long) ts->total_io_u[ddir]);
	json_object_add_value_int(dir, "short_ios", (long long) ts->short_io_u[ddir]);
	json_object_add_value_int(dir, "drop_ios", (long long) ts->drop_io_u[ddir]);

	json_add_child(dir, "slat_ns", add_ddir_lat_json(ts, ts->slat_percentiles,
							 &ts->slat_stat[ddir],
							 ts->io_u_plat[ZUB_SLAT][ddir]));
	json_add_child(dir, "clat_ns", add_ddir_lat_json(ts, ts->clat_percentiles,
							 &ts->clat_stat[ddir],
							 ts->io_u_plat[ZUB_CLAT][ddir]));
	json_add_child(dir, "lat_ns", add_ddir_lat_json(ts, ts->lat_percentiles,
							&ts->lat_stat[ddir],
							ts->io_u_plat[ZUB_LAT][ddir]));

	if (prio_records_with_samples(ts, ddir) > 1) {
		struct json_array *prios = json_create_array();
		for (uint32_t i = 0; prios && i < ts->nr_clat_prio[ddir]; i++) {
			const struct clat_prio_stat *cps = &ts->clat_prio[ddir][i];
			if (!cps->clat_stat.samples)
				continue;
			struct json_object *obj = json_create_object();
			if (!obj)
				break;
			json_object_add_value_int(obj, "prioclass", cps->ioprio >> 13);
			json_object_add_value_int(obj, "prio", cps->ioprio & 7);
			json_object_add_value_int(obj, "priohint", (cps->ioprio >> 3) & 0x3ff);
			json_add_child(obj, ts->lat_percentiles ? "lat_ns" : "clat_ns",
				       add_ddir_lat_json(ts, ts->clat_percentiles || ts->lat_percentiles,
							 &cps->clat_stat, cps->io_u_plat));
			if (json_array_add_value_object(prios, obj))
				json_free_object(obj);
		}
		if (prios && json_object_add_value_array(dir, "prios", prios))
			json_free_value(json_create_value_array(prios));
	}

	unsigned long long min = 0, max = 0;
	double mean = 0.0, dev = 0.0, p_of_agg = 0.0;
	if (calc_lat(&ts->bw_stat[ddir], &min, &max, &mean, &dev))
		p_of_agg = bw_agg_percent(rs, ddir, mean);
	json_object_add_value_int(dir, "bw_min", (long long) min);
	json_object_add_value_int(dir, "bw_max", (long long) max);
	json_object_add_value_float(dir, "bw_agg", p_of_agg);
	json_object_add_value_float(dir, "bw_mean", mean);
	json_object_add_value_float(dir, "bw_dev", dev);
	json_object_add_value_int(dir, "bw_samples", (long long) ts->bw_stat[ddir].samples);

	min = max = 0;
	mean = dev = 0.0;
	calc_lat(&ts->iops_stat[ddir], &min, &max, &mean, &dev);
	json_object_add_value_int(dir, "iops_min", (long long) min);
	json_object_add_value_int(dir, "iops_max", (long long) max);
	json_object_add_value_float(dir, "iops_mean", mean);
	json_object_add_value_float(dir, "iops_stddev", dev);
	json_object_add_value_int(dir, "iops_samples", (long long) ts->iops_stat[ddir].samples);

	if (ts->cachehit + ts->cachemiss)
		json_object_add_value_float(dir, "cachehit",
					    (double) ts->cachehit * 100.0 /
					    (double) (ts->cachehit + ts->cachemiss));

	json_add_child(parent, ddir_name(ts, ddir), dir);
}

static struct json_object *dist_object(const char *const *keys, const double *vals,
				       unsigned int nr)
{
	struct json_object *obj = json_create_object();

	for (unsigned int i = 0; obj && i < nr; i++)
		json_object_add_value_float(obj, keys[i], vals[i]);
	return obj;
}

static void json_add_options(struct json_object *parent, const char *name,
			     const struct flist_head *opt_list)
{
	if (!opt_list || !opt_list->next || opt_list->next == opt_list)
		return;

	struct json_object *obj = json_create_object();
	if (!obj)
		return;
	for (const struct flist_head *e = opt_list->next; e != opt_list; e = e->next) {
		const struct print_option *p = flist_entry(e, struct print_option, list);
		json_object_add_value_string(obj, p->name, p->value ? p->value : "");
	}
	json_add_child(parent, name, obj);
}

struct json_object *show_thread_status_json(const struct thread_stat *ts,
					    const struct group_run_stats *rs,
					    const struct flist_head *opt_list)
{
	static const char *const depth_keys[] = { "1", "2", "4", "8", "16", "32", ">=64" };
	static const char *const batch_keys[] = { "0", "4", "8", "16", "32", "64", ">=64" };
	static const char *const lat_keys[] = {
		"2", "4", "10", "20", "50", "100", "250", "500", "750", "1000", "2000", ">=2000",
	};
	struct json_object *root = json_create_object();

	if (!root)
		return nullptr;

	json_add_field(root, "jobname", ts->name);
	json_object_add_value_int(root, "groupid", ts->groupid);
	json_object_add_value_int(root, "job_start", (long long) ts->job_start);
	json_object_add_value_int(root, "error", ts->error);

	size_t je_size;
	struct jobs_eta *je = get_jobs_eta(true, &je_size);
	if (je) {
		json_object_add_value_int(root, "eta", (long long) je->eta_sec);
		json_object_add_value_int(root, "elapsed", (long long) je->elapsed_sec);
		free(je);
	}

	json_add_options(root, "job options", opt_list);

	add_ddir_status_json(ts, rs, 0, root);
	if (ts->unified_rw_rep != UNIFIED_MIXED) {
		add_ddir_status_json(ts, rs, 1, root);
		add_ddir_status_json(ts, rs, 2, root);
		add_ddir_status_json(ts, rs, 3, root);
	}
	if (ts->unified_rw_rep == UNIFIED_BOTH) {
		struct thread_stat *mixed = gen_mixed_ddir_stats_from_ts(ts);
		if (mixed) {
			add_ddir_status_json(mixed, rs, 0, root);
			free_clat_prio_stats(mixed);
			free(mixed);
		}
	}

	double usr_cpu, sys_cpu;
	calc_cpu(ts, &usr_cpu, &sys_cpu);
	json_object_add_value_int(root, "job_runtime", (long long) ts->total_run_time);
	json_object_add_value_float(root, "usr_cpu", usr_cpu);
	json_object_add_value_float(root, "sys_cpu", sys_cpu);
	json_object_add_value_int(root, "ctx", (long long) ts->ctx);
	json_object_add_value_int(root, "majf", (long long) ts->majf);
	json_object_add_value_int(root, "minf", (long long) ts->minf);

	uint64_t total = issued_total(ts);
	double d[ZUB_IO_U_MAP_NR];
	stat_calc_dist(ts->io_u_map, depth_total(ts), d);
	json_add_child(root, "iodepth_level", dist_object(depth_keys, d, ZUB_IO_U_MAP_NR));
	stat_calc_dist(ts->io_u_submit, ts->total_submit, d);
	json_add_child(root, "iodepth_submit", dist_object(batch_keys, d, ZUB_IO_U_MAP_NR));
	stat_calc_dist(ts->io_u_complete, ts->total_complete, d);
	json_add_child(root, "iodepth_complete", dist_object(batch_keys, d, ZUB_IO_U_MAP_NR));

	double lat[ZUB_IO_U_LAT_M_NR];
	stat_calc_lat(ts->io_u_lat_n, ZUB_IO_U_LAT_N_NR, total, lat);
	json_add_child(root, "latency_ns", dist_object(lat_keys, lat, ZUB_IO_U_LAT_N_NR));
	stat_calc_lat(ts->io_u_lat_u, ZUB_IO_U_LAT_U_NR, total, lat);
	json_add_child(root, "latency_us", dist_object(lat_keys, lat, ZUB_IO_U_LAT_U_NR));
	stat_calc_lat(ts->io_u_lat_m, ZUB_IO_U_LAT_M_NR, total, lat);
	json_add_child(root, "latency_ms", dist_object(lat_keys, lat, ZUB_IO_U_LAT_M_NR));

	if (ts->continue_on_error) {
		json_object_add_value_int(root, "total_err", (long long) ts->total_err_count);
		json_object_add_value_int(root, "first_error", ts->first_error);
	}

	if (ts->latency_depth) {
		json_object_add_value_int(root, "latency_depth", ts->latency_depth);
		json_object_add_value_int(root, "latency_target", (long long) ts->latency_target);
		json_object_add_value_int(root, "latency_target_ns", (long long) ts->latency_target);
		json_object_add_value_float(root, "latency_percentile", ts->latency_percentile.f);
		json_object_add_value_int(root, "latency_window", (long long) ts->latency_window);
		json_object_add_value_int(root, "latency_window_us", (long long) ts->latency_window);
	}

	if (ts->description[0])
		json_add_field(root, "desc", ts->description);

	if (ts->nr_block_infos) {
		zub_fp64_t plist[ZUB_STAT_PLIST_LEN];
		unsigned int *vals = nullptr, types[BLOCK_STATE_COUNT];
		unsigned int len = block_percentiles(ts, plist, &vals, types);

		if (len && vals) {
			struct json_object *block = json_create_object();
			struct json_object *pct = json_create_object();
			struct json_object *states = json_create_object();
			char key[64];

			for (unsigned int i = 0; pct && i < len; i++) {
				snprintf(key, sizeof(key), "%f", plist[i].f);
				json_object_add_value_int(pct, key, vals[i]);
			}
			for (int i = 0; states && i < BLOCK_STATE_COUNT; i++)
				json_object_add_value_int(states, block_state_names[i], types[i]);
			if (block) {
				json_add_child(block, "percentiles", pct);
				json_add_child(block, "states", states);
				json_add_child(root, "block", block);
			} else {
				json_free_object(pct);
				json_free_object(states);
			}
		}
		free(vals);
	}

	if (ts->ss_dur)
		json_add_child(root, "steadystate", show_ss_json(ts));

	if (ts->count_zone_resets)
		json_object_add_value_int(root, "zone_resets", (long long) ts->nr_zone_resets);

	return root;
}

struct json_object *show_thread_status(const struct thread_stat *ts,
				       const struct group_run_stats *rs,
				       const struct flist_head *opt_list, struct buf_output *out)
{
	struct json_object *ret = nullptr;

	if (output_format & ZUB_OUTPUT_TERSE) {
		if (terse_version >= 2 && terse_version <= 5)
			show_thread_status_terse_all(ts, rs, terse_version, out);
		else
			log_err("zub: bad terse version!? %d\n", terse_version);
	}
	if (output_format & ZUB_OUTPUT_JSON)
		ret = show_thread_status_json(ts, rs, opt_list);
	if (output_format & ZUB_OUTPUT_NORMAL)
		show_thread_status_normal(ts, rs, out);
	return ret;
}

/* ---- report driver ---- */

static void copy_str(char *dst, size_t size, const char *src)
{
	if (!src)
		src = "";
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}

static struct json_object *json_root(void)
{
	struct json_object *root = json_create_object();
	struct timeval now;
	char time_buf[64];

	if (!root)
		return nullptr;

	gettimeofday(&now, nullptr);
	time_t secs = now.tv_sec;
	if (!ctime_r(&secs, time_buf))
		time_buf[0] = '\0';
	time_buf[strcspn(time_buf, "\n")] = '\0';

	json_object_add_value_string(root, "zub version", ZUB_VERSION_STRING);
	json_object_add_value_int(root, "timestamp", (long long) now.tv_sec);
	json_object_add_value_int(root, "timestamp_ms",
				  (long long) now.tv_sec * 1000 + now.tv_usec / 1000);
	json_object_add_value_string(root, "time", time_buf);
	json_add_options(root, "global options", &get_global_options()->opt_list);
	return root;
}

/* The jobs of one record, in job order. */
struct report_record {
	std::vector<struct thread_data *> jobs;
};

static void fill_record(struct thread_stat *ts, const std::vector<struct thread_data *> &jobs,
			bool *kb_warned, bool *unit_warned)
{
	struct thread_data *first = jobs.front();

	init_thread_stat(ts);
	ts->ioprio = first->ioprio;
	ts->disable_prio_stat = 1;
	for (struct thread_data *td : jobs) {
		bool has_prio_arrays = false;
		for (int d = 0; d < ZUB_STAT_DDIRS; d++)
			if (td->ts.clat_prio[d])
				has_prio_arrays = true;
		if (td->ioprio != ts->ioprio || has_prio_arrays)
			ts->disable_prio_stat = 0;
	}

	for (struct thread_data *td : jobs) {
		ts->clat_percentiles = td->o.clat_percentiles;
		ts->lat_percentiles = td->o.lat_percentiles;
		ts->slat_percentiles = td->o.slat_percentiles;
		ts->percentile_precision = td->o.percentile_precision;
		memcpy(ts->percentile_list, td->o.percentile_list, sizeof(ts->percentile_list));

		if (td == first) {
			copy_str(ts->name, sizeof(ts->name), td->o.name);
			copy_str(ts->description, sizeof(ts->description), td->o.description);
			ts->thread_number = td->thread_number;
			ts->groupid = td->groupid;
			ts->job_start = td->job_start;
			ts->pid = (uint32_t) td->pid;
			ts->kb_base = td->o.kb_base;
			ts->unit_base = td->o.unit_base;
			ts->sig_figs = td->o.sig_figs;
			ts->unified_rw_rep = td->o.unified_rw_rep;
		} else if (ts->kb_base != td->o.kb_base && !*kb_warned) {
			log_err("zub: kb_base differs for jobs in group, using %u as the base\n",
				 ts->kb_base);
			*kb_warned = true;
		} else if (ts->unit_base != td->o.unit_base && !*unit_warned) {
			log_err("zub: unit_base differs for jobs in group, using %u as the base\n",
				 ts->unit_base);
			*unit_warned = true;
		}

		ts->continue_on_error = (uint16_t) td->o.continue_on_error;
		ts->total_err_count += td->total_err_count;
		ts->first_error = td->first_error;
		if (!ts->error) {
			if (td->error) {
				ts->error = (uint32_t) td->error;
				copy_str(ts->verror, sizeof(ts->verror), td->verror);
			} else if (td->o.continue_on_error && td->first_error) {
				ts->error = (uint32_t) td->first_error;
				copy_str(ts->verror, sizeof(ts->verror), td->verror);
			}
		}

		ts->latency_depth = td->latency_qd;
		ts->latency_target = td->o.latency_target;
		ts->latency_window = td->o.latency_window;
		ts->latency_percentile = td->o.latency_percentile;
		if (td->ts.nr_block_infos) {
			uint64_t nr = td->ts.nr_block_infos;
			if (nr > MAX_NR_BLOCK_INFOS)
				nr = MAX_NR_BLOCK_INFOS;
			ts->nr_block_infos = nr;
			memcpy(ts->block_infos, td->ts.block_infos, nr * sizeof(ts->block_infos[0]));
		}

		sum_thread_stats(ts, &td->ts);
		ts->members++;

		if (td->o.ss_dur) {
			ts->ss_state = td->ss.state;
			ts->ss_dur = td->ss.dur;
			ts->ss_limit.f = td->ss.limit;
			ts->ss_slope.f = td->ss.slope;
			ts->ss_deviation.f = td->ss.deviation;
			ts->ss_criterion.f = td->ss.criterion;
			ts->ss_head = td->ss.head;
			ts->ss_iops_data = td->ss.iops_data;
			ts->ss_bw_data = td->ss.bw_data;
			ts->ss_lat_data = td->ss.lat_data;
		} else {
			ts->ss_state = 0;
			ts->ss_dur = 0;
		}
	}
}

static void group_totals(const struct thread_stat *ts, struct group_run_stats *rs)
{
	rs->kb_base = ts->kb_base;
	rs->unit_base = ts->unit_base;
	rs->sig_figs = ts->sig_figs;
	rs->unified_rw_rep |= ts->unified_rw_rep;

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		if (!ts->runtime[d])
			continue;
		if (!rs->min_run[d] || rs->min_run[d] > ts->runtime[d])
			rs->min_run[d] = ts->runtime[d];
		if (rs->max_run[d] < ts->runtime[d])
			rs->max_run[d] = ts->runtime[d];
		uint64_t bw = ts->io_bytes[d] * 1000 / ts->runtime[d];
		if (bw < rs->min_bw[d])
			rs->min_bw[d] = bw;
		if (bw > rs->max_bw[d])
			rs->max_bw[d] = bw;
		rs->iobytes[d] += ts->io_bytes[d];
	}
}

void __show_run_stats(void)
{
	struct thread_data *td;
	unsigned int max_gid = 0;
	bool any = false;

	for_each_td(td) {
		if (!td->o.stats)
			continue;
		if (td->groupid > max_gid)
			max_gid = td->groupid;
		any = true;
	}

	/* Records: a group-reporting job joins the record of the job before it in its group. */
	std::vector<report_record> records;
	struct thread_data *prev = nullptr;
	for_each_td(td) {
		if (!td->o.stats)
			continue;
		if (!prev || !td->o.group_reporting || td->groupid != prev->groupid)
			records.emplace_back();
		records.back().jobs.push_back(td);
		prev = td;
	}

	std::vector<struct group_run_stats> groups(any ? max_gid + 1 : 0);
	for (auto &gs : groups)
		init_group_run_stat(&gs);

	size_t nr = records.size();
	struct thread_stat *stats =
		static_cast<struct thread_stat *>(calloc(nr ? nr : 1, sizeof(struct thread_stat)));
	if (!stats) {
		log_err("zub: failed to allocate the report records\n");
		return;
	}
	std::vector<const struct flist_head *> opt_lists(nr);
	bool kb_warned = false, unit_warned = false;

	for (size_t i = 0; i < nr; i++) {
		fill_record(&stats[i], records[i].jobs, &kb_warned, &unit_warned);
		opt_lists[i] = &records[i].jobs.back()->opt_list;
	}

	for (size_t i = 0; i < nr; i++)
		group_totals(&stats[i], &groups[stats[i].groupid]);
	for (auto &gs : groups)
		for (int d = 0; d < ZUB_STAT_DDIRS; d++)
			if (gs.max_run[d])
				gs.agg[d] = gs.iobytes[d] * 1000 / gs.max_run[d];

	if (is_backend) {
		/* a server back end's client prints the report */
		zub_server_send_job_options(&get_global_options()->opt_list, (unsigned int)-1);
		for (size_t i = 0; i < nr; i++) {
			zub_server_send_job_options((struct flist_head *)opt_lists[i], (unsigned int)i);
			zub_server_send_ts(&stats[i], &groups[stats[i].groupid]);
		}
		for (size_t g = 0; g < groups.size(); g++) {
			groups[g].groupid = (uint32_t)g;
			zub_server_send_gs(&groups[g]);
		}
		zub_server_send_du();
		for (size_t i = 0; i < nr; i++)
			free_clat_prio_stats(&stats[i]);
		free(stats);
		return;
	}

	struct buf_output bufs[4];
	for (auto &b : bufs)
		buf_output_init(&b);
	struct buf_output *terse_out = &bufs[0], *json_out = &bufs[1], *normal_out = &bufs[2];

	if (output_format & ZUB_OUTPUT_NORMAL)
		__log_buf(normal_out, "\n");

	struct json_object *root = nullptr;
	struct json_array *jobs = nullptr;
	if (output_format & ZUB_OUTPUT_JSON) {
		root = json_root();
		jobs = json_create_array();
		if (root && jobs && json_object_add_value_array(root, "jobs", jobs)) {
			json_free_value(json_create_value_array(jobs));
			jobs = nullptr;
		}
	}

	for (size_t i = 0; i < nr; i++) {
		struct thread_stat *ts = &stats[i];
		struct group_run_stats *rs = &groups[ts->groupid];

		if (output_format & ZUB_OUTPUT_TERSE) {
			if (terse_version >= 2 && terse_version <= 5)
				show_thread_status_terse_all(ts, rs, terse_version, terse_out);
			else
				log_err("zub: bad terse version!? %d\n", terse_version);
		}
		if (jobs) {
			struct json_object *obj = show_thread_status_json(ts, rs, opt_lists[i]);
			if (obj && json_array_add_value_object(jobs, obj))
				json_free_object(obj);
		}
		if (output_format & ZUB_OUTPUT_NORMAL)
			show_thread_status_normal(ts, rs, normal_out);
	}

	if (root) {
		show_disk_util(0, root, nullptr);
		show_idle_prof_stats(ZUB_OUTPUT_JSON, root, nullptr);
		json_print_object(root, json_out);
		__log_buf(json_out, "\n");
		json_free_object(root);
	}

	if (output_format & ZUB_OUTPUT_NORMAL) {
		for (size_t g = 0; g < groups.size(); g++) {
			groups[g].groupid = (uint32_t) g;
			show_group_stats(&groups[g], normal_out);
		}
		show_disk_util(0, nullptr, normal_out);
		show_idle_prof_stats(ZUB_OUTPUT_NORMAL, nullptr, normal_out);
	}

	for (auto &b : bufs) {
		if (b.buflen)
			log_info_buf(b.buf, b.buflen);
		buf_output_free(&b);
	}
	log_info_flush();

	for (size_t i = 0; i < nr; i++)
		free_clat_prio_stats(&stats[i]);
	free(stats);
}

static bool td_does(const struct thread_data *td, int ddir)
{
	static const unsigned int bits[] = { TD_DDIR_READ, TD_DDIR_WRITE, TD_DDIR_TRIM };

	return (td->o.td_ddir & bits[ddir]) && td->io_bytes[ddir];
}

static void adjust_runtime(struct thread_data *td, uint64_t rt, bool add)
{
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		if (!td_does(td, d))
			continue;
		if (add)
			td->ts.runtime[d] += rt;
		else
			td->ts.runtime[d] -= rt;
	}
}

int __show_running_run_stats(void)
{
	struct thread_data *td;

	for_each_td(td) {
		if (td->runstate >= TD_EXITED || !td->rusage_sem)
			continue;
		/* Drop a late answer to an earlier request that timed out. */
		while (!zub_sem_down_trylock(td->rusage_sem))
			;
		td->update_rusage = 1;
		zub_sem_down_timeout(td->rusage_sem, rusage_wait_msec);
		td->update_rusage = 0;
	}

	if (stat_sem)
		zub_sem_down(stat_sem);

	std::vector<uint64_t> rts(thread_number, 0);
	for_each_td(td) {
		if (td->runstate >= TD_EXITED)
			continue;
		for (int d = 0; d < ZUB_STAT_DDIRS; d++)
			td->ts.io_bytes[d] = td->io_bytes[d];
		td->ts.total_run_time = mtime_since_now(&td->epoch);
		rts[__td_index] = mtime_since_now(&td->start);
		adjust_runtime(td, rts[__td_index], true);
	}

	__show_run_stats();

	for_each_td(td) {
		if (td->runstate >= TD_EXITED)
			continue;
		adjust_runtime(td, rts[__td_index], false);
	}

	if (stat_sem)
		zub_sem_up(stat_sem);
	return 0;
}

void show_running_run_stats(void)
{
	helper_do_stat();
}

int check_status_file(void)
{
	static const char name[] = "zub-dump-status";
	const char *dir = getenv("TMPDIR");
	char path[4096];
	struct stat sb;

	if (status_file_disabled)
		return 0;

	if (!dir) {
		dir = getenv("TEMP");
		if (!dir || strlen(dir) >= sizeof(path))
			dir = "/tmp";
	}
	int n = snprintf(path, sizeof(path), "%s/%s", dir, name);
	if (n < 0 || (size_t) n >= sizeof(path))
		return 0;

	/* Only a regular file triggers: a link or directory put there by someone else does not. */
	if (lstat(path, &sb) || !S_ISREG(sb.st_mode))
		return 0;

	if (unlink(path)) {
		log_err("zub: failed to unlink %s: %s\n", path, strerror(errno));
		log_err("zub: disabling status file updates\n");
		status_file_disabled = true;
	}
	return 1;
}

void check_for_running_stats(void)
{
	if (check_status_file())
		show_running_run_stats();
}

void reset_io_stat(struct io_stat *is)
{
	is->max_val = 0;
	is->min_val = ~0ULL;
	is->samples = 0;
	is->mean.f = 0.0;
	is->S.f = 0.0;
}

void reset_io_stats(struct thread_data *td)
{
	struct thread_stat *ts = &td->ts;

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		reset_io_stat(&ts->clat_stat[d]);
		reset_io_stat(&ts->slat_stat[d]);
		reset_io_stat(&ts->lat_stat[d]);
		reset_io_stat(&ts->bw_stat[d]);
		reset_io_stat(&ts->iops_stat[d]);
		ts->io_bytes[d] = 0;
		ts->runtime[d] = 0;
		ts->short_io_u[d] = 0;
		ts->drop_io_u[d] = 0;
		for (uint32_t i = 0; ts->clat_prio[d] && i < ts->nr_clat_prio[d]; i++) {
			reset_io_stat(&ts->clat_prio[d][i].clat_stat);
			memset(ts->clat_prio[d][i].io_u_plat, 0, sizeof(ts->clat_prio[d][i].io_u_plat));
		}
	}
	memset(ts->total_io_u, 0, sizeof(ts->total_io_u));
	memset(ts->io_u_plat, 0, sizeof(ts->io_u_plat));
	memset(ts->io_u_sync_plat, 0, sizeof(ts->io_u_sync_plat));
	memset(ts->io_u_map, 0, sizeof(ts->io_u_map));
	memset(ts->io_u_submit, 0, sizeof(ts->io_u_submit));
	memset(ts->io_u_complete, 0, sizeof(ts->io_u_complete));
	memset(ts->io_u_lat_n, 0, sizeof(ts->io_u_lat_n));
	memset(ts->io_u_lat_u, 0, sizeof(ts->io_u_lat_u));
	memset(ts->io_u_lat_m, 0, sizeof(ts->io_u_lat_m));
	ts->total_submit = 0;
	ts->total_complete = 0;
	ts->nr_zone_resets = 0;
	ts->cachehit = 0;
	ts->cachemiss = 0;
}

void stat_init(void)
{
	stat_sem = zub_sem_init(1);
}

void stat_exit(void)
{
	if (!stat_sem)
		return;
	/* Waits for an interim report in progress before the semaphore goes. */
	zub_sem_down(stat_sem);
	zub_sem_remove(stat_sem);
	stat_sem = nullptr;
}
