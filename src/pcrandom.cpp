/*
 * The flash preconditioning order. A device with over-provisioning op
 * written randomly settles at a write amplification of about 0.5 / op + 0.7,
 * and its erase regions then hold valid data from 1 - 1 / waf up to 1. The
 * plan spreads that curve over the regions of the file; each new write of a
 * region is staged, with the region's invalid share, to be written again in
 * the next region, which leaves that share of the region's blocks stale.
 */
#include "pcrandom.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>

#include "file.h"
#include "lib/lfsr.h"
#include "lib/num2str.h"
#include "lib/rand.h"
#include "log.h"
#include "zub.h"

/* "name[a, b, c]" as one debug line. */
static void dprint_array(const char *name, const double *v, unsigned int n)
{
	// The text is gathered into one string so that an array reaches the log in a single dprint
	// call. The last element supplies the closing bracket and newline through its format, so an
	// empty array needs them added after the loop.
	std::string s = name;
	char num[64];

	if (!(zub_debug & (1ULL << FD_PCRANDOM)))
		return;
	s += "[";
	for (unsigned int i = 0; i < n; i++) {
		snprintf(num, sizeof(num), i + 1 < n ? "%.2f, " : "%.2f]\n", v[i]);
		s += num;
	}
	if (!n)
		s += "]\n";
	dprint(FD_PCRANDOM, "%s", s.c_str());
}

static void dprint_points(const char *name, const double *x, const double *y, unsigned int n)
{
	std::string s = name;
	char num[96];

	if (!(zub_debug & (1ULL << FD_PCRANDOM)))
		return;
	s += "[";
	for (unsigned int i = 0; i < n; i++) {
		snprintf(num, sizeof(num), i + 1 < n ? "(%.2f %.2f), " : "(%.2f %.2f)]\n", x[i], y[i]);
		s += num;
	}
	if (!n)
		s += "]\n";
	dprint(FD_PCRANDOM, "%s", s.c_str());
}

/* y at x on the polyline through (xs[i], ys[i]), xs increasing. */
static double interpolate(const double *xs, const double *ys, unsigned int n, double x)
{
	// Values of x outside the polyline take the nearest end's y, so nothing is extrapolated.
	// Reading xs[0] and xs[n - 1] requires n to be at least 1.
	if (x <= xs[0])
		return ys[0];
	if (x >= xs[n - 1])
		return ys[n - 1];
	for (unsigned int i = 0; i + 1 < n; i++) {
		// Skips segments that end left of x; the first one left contains x, because the end checks
		// have already put x strictly inside the range.
		if (x > xs[i + 1])
			continue;
		// A segment this narrow would make the division below blow up, so its left y stands for
		// the whole of it.
		if (xs[i + 1] - xs[i] < 1e-9)
			return ys[i];
		return ys[i] + (ys[i + 1] - ys[i]) * (x - xs[i]) / (xs[i + 1] - xs[i]);
	}
	return ys[n - 1];
}

/* n points evenly spaced over the x range of (xs, ys), y by interpolation. */
static int resample(const double *xs, const double *ys, unsigned int n, double *out)
{
	double *nx;

	for (unsigned int i = 0; i + 1 < n; i++) {
		// Written as a negated comparison so that a NaN is refused as well as an equal or falling
		// pair.
		if (!(xs[i + 1] > xs[i])) {
			log_err("zub: x-values must be strictly increasing.\n");
			return -EINVAL;
		}
	}
	nx = (double *) calloc(n, sizeof(*nx));
	if (!nx) {
		log_err("zub: Memory allocation failed for new_points_arr.\n");
		return -ENOMEM;
	}
	for (unsigned int j = 0; j < n; j++) {
		// The first and last new points fall on the ends of the old range. A single point has no
		// spacing, and n - 1 would be a zero divisor, so it stays at xs[0].
		nx[j] = n > 1 ? xs[0] + (xs[n - 1] - xs[0]) * j / (n - 1) : xs[0];
		out[j] = interpolate(xs, ys, n, nx[j]);
	}
	dprint_points("validity resampled", nx, out, n);
	free(nx);
	return 0;
}

// Builds a falling line of valid shares, stretches it along an axis of writes spent, samples that
// curve at even steps and reverses the result. With waf 2 and n 3 the shares 1, 0.75, 0.5 lie at x
// = 1, 2.33, 4.33; sampling at 1, 2.67, 4.33 gives 1, 0.708, 0.5, so out becomes 0.5, 0.708, 1.
// The caller must pass waf above 1, which keeps each share above zero for the division 1 / v. On
// failure out is left unwritten.
int pcrandom_validity(double waf, unsigned int n, double *out)
{
	double *v, *r, *x;
	int ret;

	if (!n) {
		log_err("zub: requires at least one region");
		return -ENOMEM;
	}
	v = (double *) calloc(n, sizeof(*v));
	if (!v) {
		log_err("zub: memory allocation failed for linspace.\n");
		return -ENOMEM;
	}
	r = (double *) calloc(n, sizeof(*r));
	if (!r) {
		log_err("zub: memory allocation failed for linspace_c.\n");
		free(v);
		return -ENOMEM;
	}
	x = (double *) calloc(n, sizeof(*x));
	if (!x) {
		log_err("zub: Memory allocation failed for x_orig or y_orig.\n");
		free(r);
		free(v);
		return -ENOMEM;
	}

	/* valid share from 1 down to 1 - 1/waf; one region keeps everything valid */
	for (unsigned int i = 0; i < n; i++)
		v[i] = n > 1 ? 1.0 - (double) i * (1.0 / waf) / (double) (n - 1) : 1.0;
	dprint(FD_PCRANDOM, "linespace start=%0.2f end=%0.2f num=%d\n", v[0], v[n - 1], (int) n);
	dprint_array("validity_distribution", v, n);

	/* the written-blocks axis: a region of validity v takes 1 / v writes per block */
	for (unsigned int i = 0; i < n; i++) {
		r[i] = 1.0 / v[i];
		// Each step adds a positive 1 / v, which makes x strictly increasing, as resample demands.
		x[i] = (i ? x[i - 1] : 0.0) + r[i];
	}
	dprint_array("blocks ratio", r, n);
	dprint_array("accumulated ratio:", x, n);

	// The ratios in r are no longer needed once x is built, so r is reused to receive the
	// resampled curve.
	ret = resample(x, v, n, r);
	if (ret) {
		log_err("zub: failed to resample curve. Error code: %d\n", ret);
	} else {
		for (unsigned int i = 0; i < n; i++)
			out[i] = r[n - 1 - i];
		dprint_array("validity resampled:", out, n);
	}
	free(x);
	free(r);
	free(v);
	return ret;
}

static void summary(const struct pcrandom_info *info, uint64_t logical, uint64_t physical)
{
	char a[64], b[64], c[64], d[64];

	if (!(zub_debug & (1ULL << FD_PCRANDOM)))
		return;
	dprint(FD_PCRANDOM, "Summary:\n");
	dprint(FD_PCRANDOM, "  logical_size:      %lu: %s\n", (unsigned long) logical,
	       bytes2str_simple(a, sizeof(a), logical));
	dprint(FD_PCRANDOM, "  physical_size:     %lu: %s\n", (unsigned long) physical,
	       bytes2str_simple(b, sizeof(b), physical));
	dprint(FD_PCRANDOM, "  op: %02f\n", info->over_provisioning);
	dprint(FD_PCRANDOM, "  region_size:        %lu\n", (unsigned long) info->region_sz);
	dprint(FD_PCRANDOM, "  num_regions:        %u\n", info->num_regions);
	dprint(FD_PCRANDOM, "  cache_size:         %lu: %s\n", (unsigned long) info->cache_sz,
	       bytes2str_simple(c, sizeof(c), info->cache_sz));
	dprint(FD_PCRANDOM, "  region_write_count: %lu\n", (unsigned long) info->region_write_count);
	dprint(FD_PCRANDOM, "  invalid_capacity:   %zu\n", (size_t) info->invalid_capacity);
	dprint(FD_PCRANDOM, "  dynamic memory:     %zu: %s\n", info->map_size,
	       bytes2str_simple(d, sizeof(d), info->map_size));
}

/*
 * One private mapping holds the record, the shares and the ring: a job
 * process inherits it from the parent that planned it, and frees its copy.
 */
static struct pcrandom_info *alloc_info(unsigned int n, uint64_t capacity)
{
	// Both offsets are rounded up to a multiple of 8 so that the shares and the ring's 64-bit
	// fields are aligned. Three shares take 12 bytes, for instance, and may need padding before
	// the ring.
	const size_t pct_off = (sizeof(struct pcrandom_info) + 7) & ~(size_t) 7;
	const size_t buf_off = (pct_off + (size_t) n * sizeof(uint32_t) + 7) & ~(size_t) 7;
	size_t size;
	struct pcrandom_info *info;
	void *p;

	// Tests by division, so the check itself cannot wrap; a capacity that passes leaves room for
	// capacity + 1 slots in a size_t.
	if (capacity > (SIZE_MAX - buf_off - sizeof(struct pc_buf)) / sizeof(uint64_t) - 1)
		return nullptr;
	size = buf_off + sizeof(struct pc_buf) + (size_t) (capacity + 1) * sizeof(uint64_t);
	// Anonymous pages start zeroed, and the plan relies on it: ring positions, phase, current
	// region and staged counts all begin at 0 without being set.
	p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		return nullptr;
	info = (struct pcrandom_info *) p;
	info->invalid_pct = (uint32_t *) ((char *) p + pct_off);
	info->invalid_buf = (struct pc_buf *) ((char *) p + buf_off);
	info->invalid_buf->capacity = capacity;
	info->map_size = size;
	return info;
}

// Works out the plan from the job's options and attaches it to the file. Each check and allocation
// comes before the job's io_size and the file's pcr_info are changed, so a failed call leaves both
// as they were.
int pcrandom_init(struct thread_data *td, struct zub_file *f)
{
	const uint64_t bs = td->o.bs[DDIR_WRITE];
	const double op = td->o.pcr_over_provisioning.f;
	const unsigned int n = td->o.pcr_num_regions;
	const uint64_t cache = td->o.pcr_cache_size;
	struct pcrandom_info *info;
	uint64_t logical, physical, region_sz, w, capacity;
	double waf, q, *validity;
	int ret;

	logical = std::min(f->io_size, f->real_file_size);
	if (!bs || logical < bs) {
		log_err("zub: pcrandom: %s holds no block of %llu bytes\n", f->file_name,
			(unsigned long long) bs);
		return -EINVAL;
	}
	/* no over-provisioning gives no write amplification to plan for */
	waf = op > 0.0 ? 0.5 / op + 0.7 : 0.0;
	// The negated test also refuses NaN. An op of 0.25 gives 0.5 / 0.25 + 0.7 = 2.7 and passes; at
	// 5/3 the result drops to 1 and the lowest valid share, 1 - 1 / waf, would reach zero.
	if (!(waf > 1.0)) {
		log_err("zub: pcrandom: pcr_op=%f gives a write amplification of %f; it must be "
			"above 0 and below %f\n", op, waf, 5.0 / 3.0);
		return -EINVAL;
	}
	// The total to write is the file plus its over-provisioned share, cut to whole blocks. A file
	// of 1000 blocks with op 0.25 gives 1250 blocks, or 125 for each of 10 regions.
	physical = logical + (uint64_t) std::ceil(op * (double) logical);
	physical -= physical % bs;
	if (!n) {
		log_err("zub: requires at least one region");
		return -ENOMEM;
	}
	region_sz = physical / n;
	if (region_sz < bs) {
		log_err("zub: pcrandom: %u regions of %s leave no block of %llu bytes per region\n",
			n, f->file_name, (unsigned long long) bs);
		return -EINVAL;
	}
	if (cache && region_sz < cache) {
		log_err("zub: pcrandom: pcr_cs [%lu] must be smaller than region_sz [%lu] which "
			"means [%lu] regions allowed", (unsigned long) cache,
			(unsigned long) region_sz, (unsigned long) (physical / cache));
		return -EINVAL;
	}

	validity = (double *) calloc(n, sizeof(*validity));
	if (!validity) {
		log_err("zub: memory allocation failed for linspace.\n");
		return -ENOMEM;
	}
	ret = pcrandom_validity(waf, n, validity);
	if (ret) {
		free(validity);
		return ret;
	}

	/* six standard deviations above the mean of one region's staged writes */
	w = region_sz / bs;
	// The first region has the lowest validity, hence the largest share to stage. Staging is
	// treated as w independent draws with chance 1 - q: for w = 10000 and q = 0.5 the mean is 5000
	// and the deviation 50, so capacity is 5300. With a cache, ready blocks wait while new ones
	// are staged behind them, so the ring is sized for two regions' worth.
	q = validity[0];
	capacity = (uint64_t) std::ceil(6.0 * std::sqrt(q * (double) w * (1.0 - q)) +
					(double) w * (1.0 - q));
	if (cache)
		capacity *= 2;

	info = alloc_info(n, capacity);
	if (!info) {
		log_err("zub: pcrandom: no memory for a plan of %u regions and %llu staged blocks\n",
			n, (unsigned long long) capacity);
		free(validity);
		return -ENOMEM;
	}
	info->over_provisioning = op;
	info->region_sz = region_sz;
	info->cache_sz = cache;
	info->num_regions = n;
	for (unsigned int i = 0; i < n; i++)
		info->invalid_pct[i] = (uint32_t) std::round((1.0 - validity[i]) * 10000.0);
	free(validity);
	info->invalid_capacity = capacity;
	info->region_write_count = w;
	info->writes_remaining = w;
	info->rand_state = &td->pcrandom_state;

	// The job has to write the physical amount, more than the file holds, because re-writes count
	// as I/O too.
	td->o.io_size = physical;
	summary(info, logical, physical);
	f->pcr_info = info;
	return 0;
}

// The shares and the ring lie inside the same mapping, so this one unmap releases them and they
// must not be freed separately. Null is accepted.
void pcrandom_free(struct pcrandom_info *info)
{
	if (info)
		munmap(info, info->map_size);
}

// Slots run from 0 to capacity inclusive, so the wrap comes after slot capacity, not before it.
static uint64_t ring_next(const struct pc_buf *pcb, uint64_t pos)
{
	return pos == pcb->capacity ? 0 : pos + 1;
}

// Draws one random number per call and stages the block if it falls within the current region's
// share. The phase selects only which counter grows; the ring position does not depend on it.
void pcrandom_add_with_probability(struct pcrandom_info *info, uint64_t block,
				   unsigned int phase)
{
	struct pc_buf *pcb = info->invalid_buf;
	const uint64_t r64 = __rand(info->rand_state);
	const double scale = info->rand_state->use64 ? 0x1p-64 : 0x1p-32;
	uint64_t r = (uint64_t) (10001.0 * (double) r64 * scale), next;

	// A 64-bit draw near the top can round up to 2^64 as a double, which makes the product exactly
	// 10001; the clamp brings it back into range.
	if (r > 10000)
		r = 10000;
	if (r > info->invalid_pct[info->current_region])
		return;
	next = ring_next(pcb, pcb->staging_head);
	// One slot always stays empty, since equal positions mean an empty ring. With capacity 0, as
	// for a single region, next equals read_tail at once and nothing is staged.
	if (next == pcb->read_tail) {
		/* past six sigma: the block stays valid, one re-write fewer */
		dprint(FD_PCRANDOM, "pcb buffer would be overriten\n");
		return;
	}
	pcb->buffer[pcb->staging_head] = block;
	pcb->staging_head = next;
	info->invalid_count[phase]++;
}

// Compares with commit_head, not staging_head, so blocks staged during the current region stay
// hidden until the next switch.
static bool ready_rewrite(const struct pcrandom_info *info)
{
	return info->invalid_buf->read_tail != info->invalid_buf->commit_head;
}

// Does not check for an empty ring; callers must have seen ready_rewrite return true.
static uint64_t take_rewrite(struct pcrandom_info *info)
{
	struct pc_buf *pcb = info->invalid_buf;
	const uint64_t block = pcb->buffer[pcb->read_tail];

	pcb->read_tail = ring_next(pcb, pcb->read_tail);
	return block;
}

// The blocks counted under the current phase were staged while the previous region was being
// written, so they are compared with that region's share. Region 0 has no predecessor and its
// target is 0.
static void dprint_invalidation(const struct pcrandom_info *info, unsigned int phase)
{
	const uint32_t r = info->current_region;
	const double target = r ? info->invalid_pct[r - 1] / 10000.0 : 0.0;
	const double got = info->region_write_count ?
			   (double) info->invalid_count[phase] / (double) info->region_write_count : 0.0;

	dprint(FD_PCRANDOM, "Invalidation[%d] %lu %zu %.04f %.04f\n", (int) r,
	       (unsigned long) info->region_write_count, info->invalid_count[phase], target, got);
}

// Picks the next block from two sources, the ring of ready re-writes and the file's LFSR, and
// moves to the next region when both the planned new writes and the ready re-writes are used up. A
// switch falls through to the LFSR, so the same call still yields a block.
int pcrandom_get_next_offset(struct thread_data *, struct zub_file *f, uint64_t *block)
{
	struct pcrandom_info *info = f->pcr_info;
	unsigned int phase, other;
	uint64_t b;

	if (!info)
		return 1;
	phase = info->curr_phase;
	other = 1 - phase;

	// Without a cache, ready re-writes go first; with one, they wait until the region's new writes
	// are done. They do not lower writes_remaining, because the switch already subtracted them.
	if (ready_rewrite(info) && (!info->cache_sz || !info->writes_remaining)) {
		b = take_rewrite(info);
		// A re-written block may be staged again, at the current region's rate, and so return in
		// the region after.
		pcrandom_add_with_probability(info, b, other);
		if (info->cache_sz)
			dprint(FD_PCRANDOM, "Cache Defer Write %lu  over %d\n", (unsigned long) b,
			       (int) info->current_region);
		else
			dprint(FD_PCRANDOM, "Write %lu over %d\n", (unsigned long) b,
			       (int) info->current_region);
		*block = b;
		return 0;
	}

	if (!info->writes_remaining && !ready_rewrite(info) &&
	    info->current_region + 1 >= info->num_regions) {
		/*
		 * Whole blocks per region leave a few writes of the plan out: the
		 * last region takes the blocks the LFSR still has, so that every
		 * block is written.
		 */
		if (!info->last_region_full) {
			dprint(FD_PCRANDOM, "End: Last Region %d cur%d\n", (int) info->num_regions,
			       (int) info->current_region);
			info->last_region_full = true;
		}
	} else if (!info->writes_remaining && !ready_rewrite(info)) {
		dprint_invalidation(info, phase);
		// The current phase's re-writes are finished, so its counter is cleared before the flip
		// and then counts what the new region stages. The other counter must survive: with 1000
		// writes per region and 300 staged, 700 new writes remain.
		info->invalid_count[phase] = 0;
		info->current_region++;
		info->curr_phase = other;
		/* the re-writes staged for this region take part of its writes */
		info->writes_remaining = info->region_write_count > info->invalid_count[other] ?
					 info->region_write_count - info->invalid_count[other] : 0;
		info->invalid_buf->commit_head = info->invalid_buf->staging_head;
		phase = info->curr_phase;
		other = 1 - phase;
	}

	if (lfsr_next(&f->lfsr, &b)) {
		// With a cache, the LFSR can run out while re-writes are still being held back. They are
		// handed out here one per call and not staged again, so the order comes to an end.
		if (info->cache_sz && ready_rewrite(info)) {
			b = take_rewrite(info);
			dprint(FD_PCRANDOM, "lfsr cache exit Write %lu  over %d\n", (unsigned long) b,
			       (int) info->current_region);
			*block = b;
			return 0;
		}
		dprint(FD_PCRANDOM, "End: LFSR exhausted %d [%zu] [%zu]\n",
		       (int) info->current_region, info->invalid_count[0], info->invalid_count[1]);
		dprint_invalidation(info, phase);
		return 1;
	}
	// In the last region the count can already be 0 while the LFSR still yields blocks; the test
	// keeps the unsigned value from wrapping.
	if (info->writes_remaining)
		info->writes_remaining--;
	pcrandom_add_with_probability(info, b, other);
	dprint(FD_PCRANDOM, "Write %lu lfsr %d\n", (unsigned long) b, (int) info->current_region);
	*block = b;
	return 0;
}
