/*
 * Zoned storage for jobs with zonemode=zbd: the zone table of each target,
 * the placement of every unit within the zone rules, zone resets and
 * finishing, and write-pointer recovery after failed writes.
 *
 * Locking: a zone's lock is taken before the table mutex, never while
 * holding it. A job with an asynchronous engine completes its own units in
 * flight before it blocks on a zone lock or waits for a write target, since
 * those units hold zone locks until they complete.
 */
#include "zbd.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file.h"
#include "io_u.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "jobs.h"
#include "log.h"
#include "oslib/blkzoned.h"
#include "pshared.h"
#include "smalloc.h"
#include "stat.h"
#include "verify.h"

// __LINE__ expands at the place of use, so the job error carries the line of the failing call
// rather than the line of this macro.
#define td_verror(td, err, func) zub_job_error((td), (err), (func), nullptr, "zbd", __LINE__)

/* ---- the zone lock ---- */

static int zone_mutex_init(struct zub_zone_mutex *m)
{
	int ret = mutex_init_pshared(&m->lock);

	if (!ret)
		ret = cond_init_pshared(&m->cond);
	// Depth alone says whether the lock is held. An unlock leaves the old number in owner, so
	// owner means something only while depth is above 0.
	m->owner = 0;
	m->depth = 0;
	return ret;
}

static void zone_mutex_destroy(struct zub_zone_mutex *m)
{
	pthread_cond_destroy(&m->cond);
	pthread_mutex_destroy(&m->lock);
}

/* Offload workers carry their owner's number, so a unit unlocks as the job that locked it. */
static uint32_t zone_lock_key(const struct thread_data *td)
{
	// The key is the job's number and not the calling thread's identity. A plain pthread mutex
	// would tie the unlock to the thread that locked it, which does not hold when a worker
	// completes the unit.
	return td->thread_number;
}

// Takes the lock without waiting when it is free or already belongs to this job. Each success adds
// one level: a job with three writes queued to one zone holds depth 3 and needs three unlocks
// before another job gets in.
static bool zone_mutex_trylock(const struct thread_data *td, struct zub_zone_mutex *m)
{
	const uint32_t me = zone_lock_key(td);
	bool got;

	pthread_mutex_lock(&m->lock);
	got = !m->depth || m->owner == me;
	if (got) {
		m->owner = me;
		m->depth++;
	}
	pthread_mutex_unlock(&m->lock);
	return got;
}

// The inner pthread mutex is held just long enough to change owner and depth. The zone lock itself
// can then stay held across an I/O while other threads still inspect it.
static void zone_mutex_lock(const struct thread_data *td, struct zub_zone_mutex *m)
{
	const uint32_t me = zone_lock_key(td);

	pthread_mutex_lock(&m->lock);
	// Rechecked after every wake-up, because the broadcast wakes all waiters and another of them
	// may have taken the lock first.
	while (m->depth && m->owner != me)
		pthread_cond_wait(&m->cond, &m->lock);
	m->owner = me;
	m->depth++;
	pthread_mutex_unlock(&m->lock);
}

static void zone_mutex_unlock(const struct thread_data *td, struct zub_zone_mutex *m)
{
	pthread_mutex_lock(&m->lock);
	// An unlock by a job that does not hold the lock would break the nesting count, so it stops
	// the program here.
	zub_assert(m->depth && m->owner == zone_lock_key(td));
	// Waiters are woken only when the last level is released; at depth 1 or more the lock still
	// belongs to the same job.
	if (!--m->depth)
		pthread_cond_broadcast(&m->cond);
	pthread_mutex_unlock(&m->lock);
}

/* ---- zones of a file ---- */

static uint32_t zbd_offset_to_zone_idx(const struct zub_file *f, uint64_t offset)
{
	const struct zoned_block_device_info *zbd = f->zbd_info;
	uint64_t idx;

	// The shift is 0 when the zone size is not a power of two, and then the division is used. With
	// 256 MiB zones the shift is 28, so an offset of 600 MiB gives zone 2 either way.
	if (zbd->zone_size_log2)
		idx = offset >> zbd->zone_size_log2;
	else
		idx = offset / zbd->zone_size;
	// Offsets past the last zone all map to nr_zones, the index of the sentinel entry. Callers
	// that need a real zone must compare the result with nr_zones first.
	return idx < zbd->nr_zones ? (uint32_t) idx : zbd->nr_zones;
}

static struct zub_zone_info *zbd_get_zone(const struct zub_file *f, uint32_t idx)
{
	return &f->zbd_info->zone_info[idx];
}

static uint32_t zbd_zone_idx(const struct zub_file *f, const struct zub_zone_info *z)
{
	return (uint32_t) (z - f->zbd_info->zone_info);
}

static uint64_t zbd_zone_end(const struct zub_zone_info *z)
{
	// The end is the start of the next entry, which the sentinel supplies for the last zone. It
	// can lie beyond the capacity end, the limit for writes. Passing the sentinel itself would
	// read past the table.
	return (z + 1)->start;
}

static uint64_t zbd_zone_capacity_end(const struct zub_zone_info *z)
{
	return z->start + z->capacity;
}

static uint64_t zbd_zone_remainder(const struct zub_zone_info *z)
{
	const uint64_t end = zbd_zone_capacity_end(z);

	// A finished zone has its write pointer at the zone end, which can be past the capacity end.
	// Without the comparison the unsigned subtraction would wrap to a huge remainder.
	return z->wp < end ? end - z->wp : 0;
}

/* Full for a write of required bytes; with write_zone_remainder, only when nothing is left. */
static bool zbd_zone_full(const struct thread_data *td, const struct zub_zone_info *z,
			  uint64_t required)
{
	// With 4 KiB left and 8 KiB required, the zone is full in the normal case but not with
	// write_zone_remainder, where the last write may be shorter than a block.
	zub_assert((required & 511) == 0);
	if (td->o.write_zone_remainder)
		return z->wp >= zbd_zone_capacity_end(z);
	return zbd_zone_remainder(z) < required;
}

static bool is_valid_offset(const struct zub_file *f, uint64_t offset)
{
	// The first comparison keeps the subtraction from wrapping. Comparing the difference with
	// io_size avoids the sum file_offset + io_size, which could overflow.
	return offset >= f->file_offset && offset - f->file_offset < f->io_size;
}

// Tries first, then completes the job's own units, then blocks. Blocking straight away could
// deadlock: two jobs could each wait for a zone that the other one's uncompleted unit still holds.
static void zone_lock(struct thread_data *td, const struct zub_file *f, struct zub_zone_info *z)
{
	const uint32_t idx = zbd_zone_idx(f, z);

	// Only zones of the job's own range may be locked, and only those with a write pointer.
	// Callers therefore clamp or check an index before they come here.
	zub_assert(f->min_zone <= idx && idx < f->max_zone);
	zub_assert(z->has_wp);
	if (zone_mutex_trylock(td, &z->mutex))
		return;
	/* one of the job's own units in flight may hold a lock another job waits for */
	if (!td_ioengine_flagged(td, ZUB_SYNCIO))
		io_u_quiesce(td);
	zone_mutex_lock(td, &z->mutex);
}

static void zone_unlock(const struct thread_data *td, struct zub_zone_info *z)
{
	zub_assert(z->has_wp);
	zone_mutex_unlock(td, &z->mutex);
}

static bool any_io_in_flight(void)
{
	// Looks at the units of all jobs, since a write of another job can also free a place in the
	// shared write-zone set. The counts are read without a lock, so the answer is a snapshot.
	struct thread_data *td;

	for_each_td(td)
		if (td->io_u_in_flight)
			return true;
	return false;
}

/* ---- the write-zone set (under the table mutex) ---- */

/* The job whose count a zone of the set belongs to: the one that added it. */
static struct thread_data *zone_write_owner(struct thread_data *td, const struct zub_zone_info *z)
{
	// write_owner is a thread number counted from 1, with 0 for no owner, hence the minus one for
	// the table index. An owner of 0 or one beyond the known jobs falls back to the calling job.
	if (z->write_owner && z->write_owner <= thread_number &&
	    z->write_owner != td->thread_number)
		return tnumber_to_td(z->write_owner - 1);
	return td;
}

static void zbd_write_zone_put(struct thread_data *td, const struct zub_file *f,
			       struct zub_zone_info *z)
{
	// The caller holds the table mutex. A zone that is not in the set is left alone, so callers
	// can use this after any reset or filled write without checking first.
	struct zoned_block_device_info *zbd = f->zbd_info;
	const uint32_t idx = zbd_zone_idx(f, z);
	struct thread_data *owner;
	uint32_t i;

	if (!z->write)
		return;
	for (i = 0; i < zbd->num_write_zones; i++)
		if (zbd->write_zones[i] == idx)
			break;
	if (i == zbd->num_write_zones)
		return;

	dprint(FD_ZBD, "%s: removing zone %u from write zone array\n", f->file_name, idx);
	// Closes the gap and keeps the order of the rest. Removing zone 9 from {4, 9, 12} finds i = 1
	// and moves one entry, leaving {4, 12}.
	memmove(&zbd->write_zones[i], &zbd->write_zones[i + 1],
		(zbd->num_write_zones - (i + 1)) * sizeof(zbd->write_zones[0]));
	zbd->num_write_zones--;
	// The place counts against the job that added the zone, which need not be the job that fills
	// or resets it. The owner must be looked up before write_owner is cleared below.
	owner = zone_write_owner(td, z);
	if (owner->num_write_zones)
		owner->num_write_zones--;
	z->write = 0;
	z->write_owner = 0;
}

/* Makes z (locked by the caller) a write target of the job; false when it cannot be one. */
static bool zbd_write_zone_get(struct thread_data *td, const struct zub_file *f,
			       struct zub_zone_info *z)
{
	struct zoned_block_device_info *zbd = f->zbd_info;
	const uint32_t idx = zbd_zone_idx(f, z);
	bool res = true;

	// cond and wp are read before the table mutex is taken, which is why the caller must already
	// hold the zone's lock.
	if (z->cond == ZBD_ZONE_COND_OFFLINE)
		return false;
	/* a reset would destroy data that is still to be verified */
	if (td->o.verify != VERIFY_NONE && z->has_wp &&
	    zbd_zone_full(td, z, td->o.min_bs[DDIR_WRITE]))
		return false;
	// A bound of 0 means no limit. The set is then not kept at all: z->write stays 0 and
	// num_write_zones does not grow.
	if (!zbd->max_write_zones)
		return true;

	pthread_mutex_lock(&zbd->mutex);
	if (z->write) {
		// A zone already in the set needs no new place, so it is accepted even when the limits are
		// reached, as long as it has capacity left.
		res = z->wp < zbd_zone_capacity_end(z);
	} else if ((td->o.job_max_open_zones && td->num_write_zones >= td->o.job_max_open_zones) ||
		   zbd->num_write_zones >= zbd->max_write_zones) {
		// Refused because the job has used up its own share or the shared set is full. The caller
		// has to look for another zone or wait until a place is freed.
		res = false;
	} else {
		dprint(FD_ZBD, "%s: adding zone %u to write zone array\n", f->file_name, idx);
		zbd->write_zones[zbd->num_write_zones++] = idx;
		td->num_write_zones++;
		z->write = 1;
		z->write_owner = td->thread_number;
	}
	pthread_mutex_unlock(&zbd->mutex);
	return res;
}

/* ---- the table ---- */

static void zbd_free_table(struct zoned_block_device_info *zbd)
{
	// Goes by nr_zones, so a table whose set-up stopped halfway must have that count cut to the
	// locks that were really made. The sentinel entry has no lock to destroy.
	for (uint32_t i = 0; i < zbd->nr_zones; i++)
		zone_mutex_destroy(&zbd->zone_info[i].mutex);
	pthread_mutex_destroy(&zbd->mutex);
	sfree(zbd);
}

void zbd_free_zone_info(struct zub_file *f)
{
	struct zoned_block_device_info *zbd = f->zbd_info;
	uint32_t left;

	if (!zbd)
		return;
	pthread_mutex_lock(&zbd->mutex);
	zub_assert(zbd->refcount > 0);
	// The remaining count is kept in a local because zbd must not be read after the unlock unless
	// this was the last user: another job could drop the final reference and free the table.
	left = --zbd->refcount;
	pthread_mutex_unlock(&zbd->mutex);
	f->zbd_info = nullptr;
	if (!left)
		zbd_free_table(zbd);
}

/* A zeroed table of nr_zones zones and the sentinel, its locks ready; null when out of room. */
static struct zoned_block_device_info *zbd_alloc_table(const struct zub_file *f,
						       uint64_t nr_zones)
{
	struct zoned_block_device_info *zbd;
	size_t size;

	// Header and zones share one block, so a single sfree releases both. The extra entry is the
	// sentinel, whose start gives the end of the last zone.
	size = sizeof(*zbd) + (size_t) (nr_zones + 1) * sizeof(zbd->zone_info[0]);
	zbd = (struct zoned_block_device_info *) scalloc(1, size);
	if (!zbd) {
		log_err("zub: %s: no shared memory for a table of %llu zones (--alloc-size)\n",
			f->file_name, (unsigned long long) nr_zones);
		return nullptr;
	}
	if (mutex_init_pshared(&zbd->mutex)) {
		sfree(zbd);
		return nullptr;
	}
	for (uint64_t i = 0; i < nr_zones; i++) {
		if (zone_mutex_init(&zbd->zone_info[i].mutex)) {
			// Only the first i zones have working locks. Cutting the count to i keeps
			// zbd_free_table from destroying locks that were not initialised.
			zbd->nr_zones = (uint32_t) i;
			zbd_free_table(zbd);
			return nullptr;
		}
	}
	zbd->nr_zones = (uint32_t) nr_zones;
	return zbd;
}

/* ceil(size / zone_size) in a table's 32-bit count: 0 after a message when it does not fit. */
static uint64_t zbd_count_zones(const struct zub_file *f, uint64_t size, uint64_t zone_size)
{
	// A partial zone at the end counts as one: 1000 MiB in zones of 256 MiB is 3 full zones and a
	// rest of 232 MiB, so 4.
	const uint64_t n = size / zone_size + (size % zone_size ? 1 : 0);

	// UINT32_MAX itself is refused too, so the sentinel's index nr_zones and its one-past value
	// still fit in 32 bits.
	if (n >= UINT32_MAX) {
		log_err("zub: %s: %llu zones of %llu bytes are more than a zone table holds\n",
			f->file_name, (unsigned long long) n, (unsigned long long) zone_size);
		return 0;
	}
	return n;
}

/* Zones over a regular file or a device that is not zoned: negative errno, 1 (logged) or 0. */
static int init_zone_info(struct thread_data *td, struct zub_file *f)
{
	const uint64_t zone_size = td->o.zone_size;
	uint64_t zone_capacity = td->o.zone_capacity;
	struct zoned_block_device_info *zbd;
	uint64_t nr_zones;

	if (!zone_size) {
		log_err("%s: Specifying the zone size is mandatory for regular file/block device "
			"with --zonemode=zbd\n\n", f->file_name);
		return 1;
	}
	if (zone_size < 512) {
		log_err("%s: zone size must be at least 512 bytes for --zonemode=zbd\n\n",
			f->file_name);
		return 1;
	}
	// Without a capacity option the whole zone can be written. A smaller capacity leaves a part at
	// the end of each zone that no write is placed in.
	if (!zone_capacity)
		zone_capacity = zone_size;
	if (zone_capacity > zone_size) {
		log_err("%s: job parameter zonecapacity %llu is larger than zone size %llu\n",
			f->file_name, (unsigned long long) zone_capacity,
			(unsigned long long) zone_size);
		return 1;
	}
	if (f->real_file_size < zone_size) {
		log_err("%s: file/device size %lu is smaller than zone size %lu\n", f->file_name,
			(unsigned long) f->real_file_size, (unsigned long) zone_size);
		return -EINVAL;
	}

	nr_zones = zbd_count_zones(f, f->real_file_size, zone_size);
	if (!nr_zones)
		return -EINVAL;
	zbd = zbd_alloc_table(f, nr_zones);
	if (!zbd)
		return -ENOMEM;

	// Every zone starts empty and needs sequential writes, whatever the file already holds. The
	// write pointers exist only in this table, so reads placed below them see just what jobs wrote
	// through it.
	for (uint64_t i = 0; i < nr_zones; i++) {
		struct zub_zone_info *z = &zbd->zone_info[i];

		// The last zone can reach past the end of the file when the size is not a multiple of the
		// zone size. zbd_align_region later rounds a region that ends inside it down to the zone's
		// start.
		z->start = i * zone_size;
		z->wp = z->start;
		z->capacity = zone_capacity;
		z->type = ZBD_ZONE_TYPE_SWR;
		z->cond = ZBD_ZONE_COND_EMPTY;
		z->has_wp = 1;
	}
	// The sentinel's start closes the last zone; zbd_zone_end depends on it.
	zbd->zone_info[nr_zones].start = nr_zones * zone_size;
	zbd->zone_size = zone_size;
	f->zbd_info = zbd;
	return 0;
}

/* One reported zone into the table; false (logged) when the device's record cannot be. */
static bool zbd_take_zone(const struct zub_file *f, const struct zbd_zone *rz,
			  uint64_t zone_size, struct zub_zone_info *z)
{
	// A length below the zone size is allowed, as a device's last zone may be short. A larger
	// length or capacity would let placements run into the next zone, so the device is refused.
	if (rz->capacity > rz->len || rz->len > zone_size) {
		log_err("zub: %s: zone at %llu reports capacity %llu and length %llu, beyond the "
			"zone size %llu\n", f->file_name, (unsigned long long) rz->start,
			(unsigned long long) rz->capacity, (unsigned long long) rz->len,
			(unsigned long long) zone_size);
		return false;
	}
	z->start = rz->start;
	z->capacity = rz->capacity;
	z->type = (uint8_t) rz->type;
	z->cond = (uint8_t) rz->cond;
	// Only zones that require sequential writes are locked and written at their pointer. The rest,
	// such as conventional zones, accept writes at other offsets and skip the zone lock.
	z->has_wp = rz->type == ZBD_ZONE_TYPE_SWR;
	// These conditions come without a usable write pointer. Setting it to the capacity end makes a
	// conventional zone fully readable to the read search, and gives a full zone a remainder of 0.
	switch (rz->cond) {
	case ZBD_ZONE_COND_NOT_WP:
	case ZBD_ZONE_COND_FULL:
		z->wp = z->start + z->capacity;
		break;
	default:
		// A pointer exactly at start + zone_size passes, since it marks a zone written to its end.
		// The order of the two tests keeps the subtraction from wrapping.
		if (rz->wp < rz->start || rz->wp - rz->start > zone_size) {
			log_err("zub: %s: write pointer %llu of the zone at %llu lies outside the "
				"zone\n", f->file_name, (unsigned long long) rz->wp,
				(unsigned long long) rz->start);
			return false;
		}
		z->wp = rz->wp;
		break;
	}
	return true;
}

/* Zones of a zoned device, from its report: a negative errno, 1 (logged) or 0. */
static int parse_zone_info(struct thread_data *td, struct zub_file *f)
{
	struct zoned_block_device_info *zbd = nullptr;
	struct zbd_zone *zones;
	uint64_t zone_size, nr_zones, offset, capacity = 0;
	bool same_capacity = true;
	uint32_t j = 0;
	int nrz, ret = 0;

	zones = (struct zbd_zone *) calloc(ZBD_REPORT_MAX_ZONES, sizeof(*zones));
	if (!zones)
		return -ENOMEM;

	nrz = zbd_report_zones(td, f, 0, zones, ZBD_REPORT_MAX_ZONES);
	if (nrz < 0) {
		ret = nrz;
		log_info("zub: report zones (offset 0) failed for %s (%d).\n", f->file_name, -nrz);
		goto out;
	}

	// The first zone sets the size for the whole device, because zones are found by division. It
	// is safe to index: zbd_report_zones turns an empty report into an error.
	zone_size = zones[0].len;
	if (!zone_size) {
		log_err("%s: invalid 0 zone size\n", f->file_name);
		ret = -EINVAL;
		goto out;
	}
	// An unset option takes the device's size, so later code can rely on td->o.zone_size. A
	// different value is an error, since the job's skips and regions would not match the zones.
	if (!td->o.zone_size) {
		td->o.zone_size = zone_size;
	} else if (td->o.zone_size != zone_size) {
		log_err("zub: %s job parameter zonesize %llu does not match disk zone size %lu.\n",
			f->file_name, (unsigned long long) td->o.zone_size,
			(unsigned long) zone_size);
		ret = -EINVAL;
		goto out;
	}

	nr_zones = zbd_count_zones(f, f->real_file_size, zone_size);
	if (!nr_zones) {
		ret = -EINVAL;
		goto out;
	}
	dprint(FD_ZBD, "Device %s has %d zones of size %lu KB\n", f->file_name, (int) nr_zones,
	       (unsigned long) (zone_size / 1024));

	zbd = zbd_alloc_table(f, nr_zones);
	if (!zbd) {
		ret = -ENOMEM;
		goto out;
	}
	capacity = zones[0].capacity;

	for (;;) {
		const struct zbd_zone *rz = zones;

		// i walks through the current report and j through the table. The limit on j keeps a
		// report with more zones than the file size implies from writing past the table.
		for (int i = 0; i < nrz && j < nr_zones; i++, j++, rz++) {
			struct zub_zone_info *z = &zbd->zone_info[j];

			if (!zbd_take_zone(f, rz, zone_size, z)) {
				ret = -EINVAL;
				goto out;
			}
			if (z->capacity != capacity)
				same_capacity = false;
			// Zones must follow each other at a distance of exactly one zone size, otherwise an
			// offset divided by the zone size would name the wrong zone. Only starts are compared,
			// so a short last zone passes.
			if (j > 0 && z->start != z[-1].start + zone_size) {
				log_info("%s: invalid zone data [%d:%d]: %lu + %lu != %lu\n",
					 f->file_name, (int) j, i, (unsigned long) z[-1].start,
					 (unsigned long) zone_size, (unsigned long) z->start);
				ret = -EINVAL;
				goto out;
			}
		}
		if (j >= nr_zones)
			break;
		// The next report starts one zone after the last entry filled. Each successful report
		// holds at least one zone, so j grows in every round and the loop ends.
		offset = zbd->zone_info[j - 1].start + zone_size;
		nrz = zbd_report_zones(td, f, offset, zones,
				       (unsigned int) std::min<uint64_t>(nr_zones - j,
									 ZBD_REPORT_MAX_ZONES));
		if (nrz < 0) {
			ret = nrz;
			log_info("zub: report zones (offset %lu) failed for %s (%d).\n",
				 (unsigned long) offset, f->file_name, -nrz);
			goto out;
		}
	}
	// Uses the common zone size and not the reported length, so the sentinel's start is nr_zones
	// steps from the first zone even when the last zone is short.
	zbd->zone_info[nr_zones].start = zbd->zone_info[nr_zones - 1].start + zone_size;
	if (same_capacity)
		dprint(FD_ZBD, "Zone capacity = %lu KB\n", (unsigned long) (capacity / 1024));
	zbd->zone_size = zone_size;
	f->zbd_info = zbd;
	// The file owns the table from here on. Clearing the local pointer keeps the shared exit path
	// below from freeing it.
	zbd = nullptr;
out:
	if (zbd)
		zbd_free_table(zbd);
	free(zones);
	return ret;
}

static int zbd_get_max_open_zones(struct thread_data *td, struct zub_file *f, unsigned int *max)
{
	if (td->io_ops && td->io_ops->get_max_open_zones)
		return td->io_ops->get_max_open_zones(td, f, max);
	return blkzoned_get_max_open_zones(td, f, max);
}

static int zbd_get_max_active_zones(struct thread_data *td, struct zub_file *f,
				    unsigned int *max)
{
	if (td->io_ops && td->io_ops->get_max_active_zones)
		return td->io_ops->get_max_active_zones(td, f, max);
	return blkzoned_get_max_active_zones(td, f, max);
}

/* The bound of the write-zone set: 0, or a negative errno / 1 (both logged). */
static int zbd_set_max_write_zones(struct thread_data *td, struct zub_file *f)
{
	struct zoned_block_device_info *zbd = f->zbd_info;
	unsigned int max_open_zones = 0;
	int ret;

	// Only a host-managed device is asked for its limit. In the other cases the option is the
	// bound, with 0 for none.
	if (zbd->model != ZBD_HOST_MANAGED || td->o.ignore_zone_limits) {
		zbd->max_write_zones = (uint32_t) td->o.max_open_zones;
		goto check;
	}

	ret = zbd_get_max_open_zones(td, f, &max_open_zones);
	if (ret < 0) {
		td_verror(td, -ret, "get max open zones failed");
		log_err("%s: get max open zones failed (%d).\n", f->file_name, ret);
		return ret;
	}
	if (ret > 0)
		return 1;

	// A device limit of 0 means that it sets none. With a limit of 14, an unset option gives 14,
	// an option of 8 gives 8 and an option of 20 is an error.
	if (!max_open_zones) {
		zbd->max_write_zones = (uint32_t) td->o.max_open_zones;
	} else if (!td->o.max_open_zones) {
		zbd->max_write_zones = max_open_zones;
		// The limit is also written to the option, so the comparison in zbd_setup_files finds the
		// job and the table in agreement.
		td->o.max_open_zones = (int32_t) std::min<unsigned int>(max_open_zones, INT32_MAX);
	} else if ((unsigned int) td->o.max_open_zones > max_open_zones) {
		log_err("Specified --max_open_zones (%d) is larger than max (%u)\n",
			td->o.max_open_zones, max_open_zones);
		td_verror(td, EINVAL, "Specified --max_open_zones is too large");
		return -EINVAL;
	} else {
		zbd->max_write_zones = (uint32_t) td->o.max_open_zones;
	}

check:
	if (zbd->max_write_zones > ZBD_MAX_WRITE_ZONES) {
		log_err("'max_open_zones' value is larger than %u\n", ZBD_MAX_WRITE_ZONES);
		td_verror(td, EINVAL, "'max_open_zones' value is too large");
		return -EINVAL;
	}
	dprint(FD_ZBD, "%s: using max write zones limit: %u\n", f->file_name,
	       zbd->max_write_zones);
	return 0;
}

static bool log2_exact(uint64_t v, uint32_t *shift)
{
	// v & (v - 1) clears the lowest set bit, so it is 0 only for a power of two: 8 & 7 is 0, but
	// 12 & 11 is 8. Zero is excluded because __builtin_ctzll is undefined for it.
	if (!v || (v & (v - 1)))
		return false;
	*shift = (uint32_t) __builtin_ctzll(v);
	return true;
}

/* Another job's table for the same file name, shared; true when one was found. */
static bool zbd_share_table(struct zub_file *file)
{
	// Jobs on the same file must use one table, since they have to agree on write pointers, zone
	// locks and the open-zone count. Files are matched by name, so two names for one device would
	// get separate tables.
	struct thread_data *td;

	for_each_td(td) {
		for (unsigned int i = 0; i < td->files_index; i++) {
			struct zub_file *f = td->files[i];
			struct zoned_block_device_info *zbd;

			if (!f || f == file || !f->zbd_info || strcmp(f->file_name, file->file_name))
				continue;
			zbd = f->zbd_info;
			pthread_mutex_lock(&zbd->mutex);
			// The reference is taken under the table mutex and matched by one zbd_free_zone_info
			// call for this file.
			zbd->refcount++;
			pthread_mutex_unlock(&zbd->mutex);
			file->zbd_info = zbd;
			return true;
		}
	}
	return false;
}

static int zbd_get_zoned_model(struct thread_data *td, struct zub_file *f, int *model)
{
	// A regular file has no zoned model, so neither the engine nor the block layer is asked. Its
	// zones are made up by init_zone_info.
	if (f->filetype == ZUB_TYPE_FILE) {
		*model = ZBD_NONE;
		return 0;
	}
	if (td->io_ops && td->io_ops->get_zoned_model)
		return td->io_ops->get_zoned_model(td, f, model);
	return blkzoned_get_zoned_model(td, f, model);
}

/* Builds the file's table: a negative errno, 1 (logged, no job error) or 0. */
static int zbd_create_zone_info(struct thread_data *td, struct zub_file *f)
{
	struct zoned_block_device_info *zbd;
	unsigned int max_active_zones = 0;
	int model = ZBD_NONE, ret;

	ret = zbd_get_zoned_model(td, f, &model);
	if (ret < 0) {
		td_verror(td, -ret, "get zoned model failed");
		log_err("%s: get zoned model failed (%d).\n", f->file_name, ret);
		return ret;
	}
	if (ret > 0)
		return 1;

	switch (model) {
	case ZBD_NONE:
		ret = init_zone_info(td, f);
		break;
	case ZBD_HOST_AWARE:
	case ZBD_HOST_MANAGED:
		ret = parse_zone_info(td, f);
		break;
	default:
		log_err("Unsupported zoned model\n");
		return -EINVAL;
	}
	if (ret)
		return ret;

	zbd = f->zbd_info;
	zbd->model = (uint32_t) model;
	if (!log2_exact(zbd->zone_size, &zbd->zone_size_log2))
		zbd->zone_size_log2 = 0;
	// Must be set before the limits below: when zbd_set_max_write_zones fails, zbd_free_zone_info
	// asserts a positive count and drops it to 0 to free the table.
	zbd->refcount = 1;

	/* a regular file has no device limits to ask for */
	if (f->filetype != ZUB_TYPE_FILE) {
		// A failed query is not an error; the limit counts as 0. The effect is that zones found
		// closed at set-up do not join the write-zone set.
		ret = zbd_get_max_active_zones(td, f, &max_active_zones);
		if (ret) {
			dprint(FD_ZBD, "%s: max_active_zones is not available\n", f->file_name);
			max_active_zones = 0;
		}
	}
	zbd->max_active_zones = max_active_zones;

	ret = zbd_set_max_write_zones(td, f);
	if (ret)
		zbd_free_zone_info(f);
	return ret;
}

static int zbd_init_zone_info(struct thread_data *td, struct zub_file *f)
{
	int ret;

	// A file that already has a table keeps it, which makes a repeated call harmless. Building a
	// new one is the last choice, after looking for another job's table.
	if (f->zbd_info || zbd_share_table(f))
		return 0;

	if (f->filetype == ZUB_TYPE_PIPE) {
		log_err("zonemode=zbd does not support pipes\n");
		td_verror(td, EINVAL, "zbd_create_zone_info() failed");
		return 1;
	}

	ret = zbd_create_zone_info(td, f);
	// Some failures below have already recorded a more exact job error, which must not be
	// replaced. A return of 1 was logged where it arose and adds no job error.
	if (ret < 0 && !td->error)
		td_verror(td, -ret, "zbd_create_zone_info() failed");
	return ret ? 1 : 0;
}

int zbd_init_files(struct thread_data *td)
{
	for (unsigned int i = 0; i < td->files_index; i++)
		if (zbd_init_zone_info(td, td->files[i]))
			return 1;
	return 0;
}

/* count zones of zone_size bytes into *v; false on overflow */
static bool zone_count_to_bytes(uint64_t count, uint64_t zone_size, uint64_t *v)
{
	// The builtin stores the product and returns true on overflow. The result is inverted so that
	// true means the value can be used.
	return !__builtin_mul_overflow(count, zone_size, v);
}

int zbd_recalc_options_with_zone_granularity(struct thread_data *td)
{
	struct thread_options *o = &td->o;
	const struct {
		uint32_t *nz;
		uint64_t *v;
		const char *name;
	} opts[] = {
		{ &o->size_nz, &o->size, "size" },
		{ &o->io_size_nz, &o->io_size, "io_size" },
		{ &o->start_offset_nz, &o->start_offset, "offset" },
		{ &o->offset_increment_nz, &o->offset_increment, "offset_increment" },
		{ &o->zone_skip_nz, &o->zone_skip, "zoneskip" },
	};

	// The options belong to the job and not to a file, so each file with a known zone size writes
	// them again and the last one counts. A size of 10 zones of 256 MiB becomes 2560 MiB.
	for (unsigned int i = 0; i < td->files_index; i++) {
		const struct zub_file *f = td->files[i];
		const uint64_t zone_size = f->zbd_info ? f->zbd_info->zone_size : o->zone_size;

		if (!zone_size)
			continue;
		for (const auto &opt : opts) {
			if (!*opt.nz)
				continue;
			if (!zone_count_to_bytes(*opt.nz, zone_size, opt.v)) {
				log_err("zub: %s: %u zones of %llu bytes do not fit in 64 bits\n",
					opt.name, *opt.nz, (unsigned long long) zone_size);
				return 1;
			}
		}
	}
	return 0;
}

bool zbd_is_seq_job(const struct zub_file *f)
{
	uint32_t b, e;

	// With a size of 0 the last-byte calculation below would step back before the region.
	if (!f->io_size)
		return false;
	b = zbd_offset_to_zone_idx(f, f->file_offset);
	// The last byte decides, not the end: a region that ends exactly on a zone boundary must not
	// count the zone after it.
	e = zbd_offset_to_zone_idx(f, f->file_offset + f->io_size - 1);
	for (uint32_t i = b; i <= e && i < f->zbd_info->nr_zones; i++)
		if (zbd_get_zone(f, i)->has_wp)
			return true;
	return false;
}

// Returns between 1 and nr_zones, or a negative errno with the job error already set. Callers may
// therefore read zones[0] after any result that is not negative.
int zbd_report_zones(struct thread_data *td, struct zub_file *f, uint64_t offset,
		     struct zbd_zone *zones, unsigned int nr_zones)
{
	int ret;

	if (td->io_ops && td->io_ops->report_zones)
		ret = td->io_ops->report_zones(td, f, offset, zones, nr_zones);
	else
		ret = blkzoned_report_zones(td, f, offset, zones, nr_zones);
	if (ret < 0) {
		td_verror(td, -ret, "report zones failed");
		log_err("%s: report zones from sector %lu failed (nr_zones=%d; errno=%d).\n",
			f->file_name, (unsigned long) (offset >> 9), (int) nr_zones, -ret);
	} else if (ret == 0) {
		td_verror(td, EIO, "Empty zone report");
		log_err("%s: report zones from sector %lu is empty.\n", f->file_name,
			(unsigned long) (offset >> 9));
		ret = -EIO;
	} else if ((unsigned int) ret > nr_zones) {
		/* no more zones than there was room for, whatever the device claims */
		ret = (int) nr_zones;
	}
	return ret;
}

/* ---- set-up checks ---- */

static bool zbd_using_direct_io(void)
{
	// Checks every job and not just the one being set up. Buffered writes reach the device in an
	// order the job does not control, which breaks the sequential rule of a host-managed zone.
	struct thread_data *td;

	for_each_td(td) {
		if (td->o.zone_mode != ZONE_MODE_ZBD || td->o.odirect || !td_write(td))
			continue;
		for (unsigned int i = 0; i < td->files_index; i++) {
			const struct zub_file *f = td->files[i];

			if (f && f->zbd_info && f->filetype == ZUB_TYPE_BLOCK &&
			    f->zbd_info->model == ZBD_HOST_MANAGED)
				return false;
		}
	}
	return true;
}

/* The job's region of f made of whole zones (a read-only job keeps its start). */
static bool zbd_align_region(struct thread_data *td, struct zub_file *f)
{
	// Moves the start up and the end down to zone boundaries. With 256 MiB zones, offset 100 MiB
	// and size 700 MiB the end is 800; the start becomes 256 and the end 768, so the size is 512
	// MiB.
	const bool read_only = td_read(td) && !td_write(td) && !td_trim(td);
	const uint64_t end = f->file_offset + f->io_size;
	uint64_t new_start = f->file_offset, new_end;
	struct zub_zone_info *z;

	// A job that writes or trims must not touch a zone it only partly covers, since a reset clears
	// the zone as a whole. Reads do no such harm.
	if (!read_only) {
		z = zbd_get_zone(f, zbd_offset_to_zone_idx(f, f->file_offset));
		if (z->start != f->file_offset) {
			new_start = zbd_zone_end(z);
			if (new_start >= end) {
				log_info("%s: io_size must be at least one zone\n", f->file_name);
				return false;
			}
			log_info("%s: rounded up offset from %lu to %lu\n", f->file_name,
				 (unsigned long) f->file_offset, (unsigned long) new_start);
			// The end stays where it was, so the size shrinks by what the start moved. end was
			// computed before these changes and is still right for the step below.
			f->io_size = end - new_start;
			f->file_offset = new_start;
		}
	}

	// When the region reaches the end of the last zone, the lookup returns the sentinel, whose
	// start equals the end, and nothing is rounded.
	z = zbd_get_zone(f, zbd_offset_to_zone_idx(f, end));
	new_end = z->start;
	if (new_end != end) {
		if (new_end <= f->file_offset) {
			log_info("%s: io_size must be at least one zone\n", f->file_name);
			return false;
		}
		log_info(read_only ? "%s: rounded io_size from %lu to %lu\n"
				   : "%s: rounded down io_size from %lu to %lu\n",
			 f->file_name, (unsigned long) f->io_size,
			 (unsigned long) (new_end - f->file_offset));
		f->io_size = new_end - f->file_offset;
	}
	return true;
}

static bool zbd_verify_sizes(void)
{
	struct thread_data *td;

	for_each_td(td) {
		if (td->o.zone_mode != ZONE_MODE_ZBD)
			continue;
		for (unsigned int i = 0; i < td->files_index; i++) {
			struct zub_file *f = td->files[i];
			uint64_t zone_size;

			// Regions without a single write-pointer zone are left as they are: no zone rule
			// applies to them.
			if (!f || !f->zbd_info || f->file_offset >= f->real_file_size ||
			    !zbd_is_seq_job(f))
				continue;
			zone_size = f->zbd_info->zone_size;
			if (!td->o.zone_size) {
				td->o.zone_size = zone_size;
				if (!zone_size) {
					log_err("%s: invalid 0 zone size\n", f->file_name);
					return false;
				}
			} else if (td->o.zone_size != zone_size) {
				log_err("%s: zonesize %llu does not match the device zone size %lu.\n",
					f->file_name, (unsigned long long) td->o.zone_size,
					(unsigned long) zone_size);
				return false;
			}
			// setup_zbd_zone_mode moves the region by zone_size + zone_skip. An uneven skip would
			// make it start in the middle of a zone.
			if (td->o.zone_skip % zone_size) {
				log_err("%s: zoneskip %llu is not a multiple of the device zone size "
					"%llu.\n", f->file_name, (unsigned long long) td->o.zone_skip,
					(unsigned long long) zone_size);
				return false;
			}
			if (!zbd_align_region(td, f))
				return false;
		}
	}
	return true;
}

static bool zbd_verify_bs(void)
{
	struct thread_data *td;

	for_each_td(td) {
		if (td->o.zone_mode != ZONE_MODE_ZBD)
			continue;
		/* every write lands at a write pointer, which moves in whole sectors */
		if (td_write(td) && (td->o.min_bs[DDIR_WRITE] & 511)) {
			log_err("%s: write block size %llu is not a multiple of 512 with "
				"zonemode=zbd\n", td->o.name ? td->o.name : "",
				(unsigned long long) td->o.min_bs[DDIR_WRITE]);
			return false;
		}
		if (!td_trim(td))
			continue;
		// A trim becomes the reset of one whole zone, so its size must be fixed, and the loop
		// below requires it to equal the zone size.
		if (td->o.bssplit_nr[DDIR_TRIM] ||
		    td->o.min_bs[DDIR_TRIM] != td->o.max_bs[DDIR_TRIM]) {
			log_err("bsrange and bssplit are not allowed for trim with zonemode=zbd\n");
			return false;
		}
		for (unsigned int i = 0; i < td->files_index; i++) {
			const struct zub_file *f = td->files[i];

			if (!f || !f->zbd_info)
				continue;
			if (td->o.bs[DDIR_TRIM] != f->zbd_info->zone_size) {
				log_err("%s: trim block size %llu is not the zone size %lu\n",
					f->file_name, (unsigned long long) td->o.bs[DDIR_TRIM],
					(unsigned long) f->zbd_info->zone_size);
				return false;
			}
		}
	}
	return true;
}

static void zbd_reset_write_cnt(const struct thread_data *td, const struct zub_file *f)
{
	struct zoned_block_device_info *zbd = f->zbd_info;
	const double zrf = td->o.zrf.f;

	zub_assert(zrf >= 0.0 && zrf <= 1.0);
	pthread_mutex_lock(&zbd->mutex);
	// A frequency of 0.25 gives 4, so every fourth counted write asks for a reset. 0 gives the
	// largest count, which in effect means none. The cap keeps a tiny frequency from overflowing
	// the conversion to 32 bits.
	zbd->write_cnt = zrf ? (uint32_t) std::min(1.0 / zrf, 4294967295.0) : UINT32_MAX;
	pthread_mutex_unlock(&zbd->mutex);
}

/* The range the reset threshold counts, and the bytes written in it so far. */
static int zbd_set_threshold_range(struct thread_data *td, struct zub_file *f)
{
	struct zoned_block_device_info *zbd = f->zbd_info;
	int ret = 0;

	pthread_mutex_lock(&zbd->mutex);
	// Equal bounds mean that no job has set the range yet. The first writer sets it and sums the
	// data already in it; later jobs must have the same range, because there is one byte count per
	// table.
	if (zbd->write_min_zone == zbd->write_max_zone) {
		uint64_t bytes = 0;

		zbd->write_min_zone = f->min_zone;
		zbd->write_max_zone = f->max_zone;
		for (uint32_t i = f->min_zone; i < f->max_zone; i++) {
			const struct zub_zone_info *z = zbd_get_zone(f, i);

			if (z->has_wp)
				bytes += z->wp - z->start;
		}
		zbd->wp_valid_data_bytes = bytes;
	} else if (zbd->write_min_zone != f->min_zone || zbd->write_max_zone != f->max_zone) {
		ret = 1;
	}
	dprint(FD_ZBD, "%s(%s): valid data bytes = %lu\n", "zbd_setup_files", f->file_name,
	       (unsigned long) zbd->wp_valid_data_bytes);
	pthread_mutex_unlock(&zbd->mutex);

	// The errors are reported after the unlock; ret carries the result out of the locked section.
	if (ret) {
		log_err("multi-jobs with different write ranges are not supported with "
			"zone_reset_threshold\n");
		td_verror(td, EINVAL, "multi-jobs with different write ranges are not supported "
				      "with zone_reset_threshold");
	}
	return ret;
}

/* Zones that are open already (and closed ones under an active-zone limit) join the set. */
static bool zbd_take_open_zones(struct thread_data *td, struct zub_file *f)
{
	struct zoned_block_device_info *zbd = f->zbd_info;

	for (uint32_t i = f->min_zone; i < f->max_zone; i++) {
		struct zub_zone_info *z = zbd_get_zone(f, i);
		bool ok;

		// An open zone takes up one of the places the limit allows, so leaving it out would let
		// jobs open more than the bound. A closed zone is not open but still active, so it counts
		// only when the device limits active zones.
		if (z->cond != ZBD_ZONE_COND_IMP_OPEN && z->cond != ZBD_ZONE_COND_EXP_OPEN &&
		    (z->cond != ZBD_ZONE_COND_CLOSED || !zbd->max_active_zones))
			continue;
		if (!z->has_wp)
			continue;
		zone_lock(td, f, z);
		ok = zbd_write_zone_get(td, f, z);
		zone_unlock(td, z);
		if (!ok) {
			log_err("Number of open zones exceeds max_open_zones limit\n");
			return false;
		}
	}
	return true;
}

int zbd_setup_files(struct thread_data *td)
{
	// The checks on all jobs run first, because zbd_verify_sizes may move a region and the zone
	// range further down is derived from the result.
	if (!zbd_using_direct_io()) {
		log_err("Using direct I/O is mandatory for writing to ZBD drives\n\n");
		return 1;
	}
	if (!zbd_verify_sizes() || !zbd_verify_bs())
		return 1;

	// Recovery assumes that the job goes on after a failed write. Moving the pointer past a failed
	// write has no purpose for a job that stops at the first error.
	if (td->o.recover_zbd_write_error && td_write(td)) {
		if (!td->o.continue_on_error) {
			log_err("recover_zbd_write_error works only when continue_on_error is set\n");
			return 1;
		}
		if (td->o.verify != VERIFY_NONE && !td_ioengine_flagged(td, ZUB_SYNCIO)) {
			log_err("recover_zbd_write_error for async IO engines does not support verify\n");
			return 1;
		}
	}
	if (td->o.experimental_verify) {
		log_err("zonemode=zbd does not support experimental verify\n");
		return 1;
	}
	/*
	 * Units are placed at a write pointer when they are made, and the
	 * pointer moves when they are queued: with a worker between the two,
	 * two units would be placed at the same pointer.
	 */
	if (td->o.io_submit_mode == IO_MODE_OFFLOAD) {
		log_err("zonemode=zbd does not support io_submit_mode=offload\n");
		return 1;
	}
	if (td_write(td) || td_trim(td))
		td->ts.count_zone_resets = 1;

	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];
		struct zoned_block_device_info *zbd = f->zbd_info;

		if (!zbd)
			continue;
		// The range is half open: min_zone belongs to it, max_zone does not. A region of 512 MiB
		// at offset 256 MiB with 256 MiB zones gives 1 and 3, so zones 1 and 2. max_zone may be
		// the sentinel's index.
		f->min_zone = zbd_offset_to_zone_idx(f, f->file_offset);
		f->max_zone = zbd_offset_to_zone_idx(f, f->file_offset + f->io_size);
		if (zbd_is_seq_job(f))
			zub_assert(f->min_zone < f->max_zone);

		if (td->o.zrt.f && td_write(td) && zbd_is_seq_job(f) &&
		    zbd_set_threshold_range(td, f))
			return 1;

		// A shared table keeps the bound set by the job that built it. A later job that asks for a
		// different number is refused, as the set can have only one limit.
		if (td->o.max_open_zones > 0 &&
		    (uint32_t) td->o.max_open_zones != zbd->max_write_zones) {
			log_err("Different 'max_open_zones' values\n");
			return 1;
		}

		if (!td_write(td)) {
			if (td->o.job_max_open_zones)
				log_info("'job_max_open_zones' is valid only for write jobs\n");
			continue;
		}
		if (td->o.job_max_open_zones && !zbd->max_write_zones) {
			log_err("'job_max_open_zones' cannot be used without a global open zones "
				"limit\n");
			return 1;
		}
		td->o.max_open_zones = (int32_t) zbd->max_write_zones;
		if (!zbd_take_open_zones(td, f))
			return 1;
	}
	return 0;
}

/* ---- resets and finishing ---- */

static int zbd_reset_wp(struct thread_data *td, struct zub_file *f, uint64_t offset,
			uint64_t length)
{
	if (td->io_ops && td->io_ops->reset_wp)
		return td->io_ops->reset_wp(td, f, offset, length);
	return blkzoned_reset_wp(td, f, offset, length);
}

static bool zbd_device_zones(const struct zub_file *f)
{
	// Only these models have zones on the device that need a command. For the others a reset or
	// finish changes the table alone.
	return f->zbd_info->model == ZBD_HOST_AWARE || f->zbd_info->model == ZBD_HOST_MANAGED;
}

/* The reset-threshold count moves by delta bytes (a drop never below 0). */
static void zbd_account_valid_bytes(const struct thread_data *td, const struct zub_file *f,
				    int64_t delta)
{
	struct zoned_block_device_info *zbd = f->zbd_info;

	// The count is kept only for writers with a reset threshold, so every other job skips the
	// table mutex on this path.
	if (!td->o.zrt.f || !td_write(td) || !delta)
		return;
	pthread_mutex_lock(&zbd->mutex);
	if (delta > 0)
		zbd->wp_valid_data_bytes += (uint64_t) delta;
	else if (zbd->wp_valid_data_bytes > (uint64_t) -delta)
		zbd->wp_valid_data_bytes -= (uint64_t) -delta;
	else
		zbd->wp_valid_data_bytes = 0;
	pthread_mutex_unlock(&zbd->mutex);
}

/* Resets zone z, whose lock the caller holds: 0 or a negative errno. */
static int __zbd_reset_zone(struct thread_data *td, struct zub_file *f, struct zub_zone_info *z)
{
	// Caller order matters: units of the job still in flight to the zone should be completed
	// before the reset, as zbd_adjust_block does with io_u_quiesce.
	const uint64_t offset = z->start;
	const uint64_t length = zbd_zone_end(z) - offset;

	// An empty zone needs no command and is not counted as a reset.
	if (z->wp == z->start)
		return 0;
	// The zone's last byte must lie in the job's region, so a job cannot reset a zone that reaches
	// beyond the part it was given.
	zub_assert(is_valid_offset(f, offset + length - 1));
	dprint(FD_ZBD, "%s: resetting wp of zone %u.\n", f->file_name, zbd_zone_idx(f, z));

	if (zbd_device_zones(f)) {
		const int ret = zbd_reset_wp(td, f, offset, length);

		// On failure the table keeps the old write pointer, so it still describes the data on the
		// device.
		if (ret < 0) {
			td_verror(td, -ret, "resetting wp failed");
			log_err("%s: resetting wp for %lu sectors at sector %lu failed (%d).\n",
				f->file_name, (unsigned long) (length >> 9),
				(unsigned long) (offset >> 9), -ret);
			return ret;
		}
	}
	// Must come before the pointer moves back: the amount to subtract is the old distance from the
	// zone start.
	zbd_account_valid_bytes(td, f, -(int64_t) (z->wp - z->start));
	z->wp = z->start;
	td->ts.nr_zone_resets++;
	return 0;
}

static int zbd_finish_zone(struct thread_data *td, struct zub_file *f, struct zub_zone_info *z)
{
	const uint64_t end = zbd_zone_end(z);

	if (zbd_device_zones(f)) {
		int ret;

		if (td->io_ops && td->io_ops->finish_zone)
			ret = td->io_ops->finish_zone(td, f, z->start, f->zbd_info->zone_size);
		else
			ret = blkzoned_finish_zone(td, f, z->start, f->zbd_info->zone_size);
		if (ret < 0) {
			td_verror(td, -ret, "finish zone failed");
			log_err("%s: finish zone at sector %lu failed (%d).\n", f->file_name,
				(unsigned long) (z->start >> 9), -ret);
			return ret;
		}
	}
	/* a finished zone counts as written up to its end, which a reset gives back */
	if (z->wp < end)
		zbd_account_valid_bytes(td, f, (int64_t) (end - z->wp));
	// The pointer goes to the zone end and not to the capacity end. Either way the remainder is 0
	// and zbd_zone_full holds, so the next write to the zone must reset it first.
	z->wp = end;
	return 0;
}

static void zbd_reset_zones(struct thread_data *td, struct zub_file *f, uint32_t zb,
			    uint32_t ze)
{
	struct zoned_block_device_info *zbd = f->zbd_info;

	dprint(FD_ZBD, "%s: examining zones %u .. %u\n", f->file_name, zb, ze);
	// Covers zb up to but not including ze. A zone whose reset fails keeps its pointer and its
	// place in the set; the error is already recorded in the job and the loop goes on.
	for (uint32_t i = zb; i < ze; i++) {
		struct zub_zone_info *z = zbd_get_zone(f, i);

		if (!z->has_wp)
			continue;
		zone_lock(td, f, z);
		if (z->wp != z->start) {
			dprint(FD_ZBD, "%s: resetting zone %u\n", f->file_name, i);
			if (!__zbd_reset_zone(td, f, z)) {
				// The table mutex is taken inside the zone lock, which is the permitted order.
				pthread_mutex_lock(&zbd->mutex);
				zbd_write_zone_put(td, f, z);
				pthread_mutex_unlock(&zbd->mutex);
			}
		}
		zone_unlock(td, z);
	}
}

void zbd_file_reset(struct thread_data *td, struct zub_file *f)
{
	bool verify_data_left;

	if (!f->zbd_info || !td_write(td))
		return;
	// Resetting now would destroy data that still has to be read back: the job is in its verify
	// phase, has write history left or has a verify batch under way.
	verify_data_left = td->runstate == TD_VERIFYING || td->io_hist_len || td->verify_batch;
	/* a verifying job writes from the zone starts so that each pass verifies what it wrote */
	if (td->o.verify != VERIFY_NONE && !verify_data_left && td->o.min_bs[DDIR_WRITE])
		zbd_reset_zones(td, f, f->min_zone, f->max_zone);
	zbd_reset_write_cnt(td, f);
}

// Returns 0 when the zone code does not handle the trim (no table, no such zone or no write
// pointer), a negative errno on failure, and io_u_completed when the reset took its place. The
// zone lock is already held: zbd_adjust_block took it when it accepted the unit.
int zbd_do_io_u_trim(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	struct zub_zone_info *z;
	uint32_t idx;
	int ret;

	if (!f->zbd_info)
		return 0;
	idx = zbd_offset_to_zone_idx(f, io_u->offset);
	if (idx >= f->zbd_info->nr_zones)
		return 0;
	z = zbd_get_zone(f, idx);
	if (!z->has_wp)
		return 0;
	// A reset works on a whole zone. A trim from the middle would also destroy the data before its
	// offset.
	if (io_u->offset != z->start) {
		log_err("Trim offset not at zone start (%lld)\n", (long long) io_u->offset);
		return -EINVAL;
	}
	ret = __zbd_reset_zone(td, f, z);
	if (ret < 0)
		return ret;
	// An empty zone no longer needs its place among the write targets, so another zone can have
	// it.
	pthread_mutex_lock(&f->zbd_info->mutex);
	zbd_write_zone_put(td, f, z);
	pthread_mutex_unlock(&f->zbd_info->mutex);
	return io_u_completed;
}

/* ---- write-pointer recovery ---- */

static int zbd_move_zone_wp(struct thread_data *td, struct zub_file *f, struct zbd_zone *z,
			    uint64_t length, const char *data)
{
	if (td->io_ops && td->io_ops->move_zone_wp)
		return td->io_ops->move_zone_wp(td, f, z, length, data);
	return blkzoned_move_zone_wp(td, f, z, length, data);
}

// Called for each failed write of a zone. The calls before the last one just note how far the
// failures reach; the last write in flight moves the pointer past all of them, so that later
// writes land where the table expects.
void zbd_recover_write_error(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	struct zub_zone_info *z;
	struct zbd_zone rz;
	uint64_t target, err_end;
	uint32_t idx;
	int ret;

	if (!f || !f->zbd_info)
		return;
	idx = zbd_offset_to_zone_idx(f, io_u->offset);
	if (idx >= f->zbd_info->nr_zones)
		return;
	z = zbd_get_zone(f, idx);
	if (!z->has_wp)
		return;

	// The failing write must still be counted, so this has to run before zbd_end_zone_write takes
	// it off.
	zub_assert(z->writes_in_flight);
	// While the flag is set, zbd_adjust_block places no new unit in the zone for an asynchronous
	// engine. zbd_end_zone_write clears it with the zone's last write.
	if (!z->fixing_zone_wp) {
		z->fixing_zone_wp = 1;
		dprint(FD_ZBD, "%s: Start fixing %u write pointer\n", f->file_name, idx);
	}
	// Measured from the zone start. Failed writes of 64 KiB at 64 KiB and 128 KiB give 128 and 192
	// KiB, and the larger value is kept whatever order they complete in.
	err_end = io_u->offset + io_u->buflen - z->start;
	if (err_end > z->max_write_error_offset)
		z->max_write_error_offset = (uint32_t) std::min<uint64_t>(err_end, UINT32_MAX);

	/* the last write of the zone in flight moves the pointer past all failed ones */
	if (z->writes_in_flight > 1)
		return;
	target = z->start + z->max_write_error_offset;

	if (zbd_device_zones(f)) {
		const char *data = nullptr;

		ret = zbd_report_zones(td, f, z->start, &rz, 1);
		if (ret != 1) {
			log_info("zub: Report zone for write recovery failed for %s\n", f->file_name);
			return;
		}
		// The device's pointer must lie between the zone start and the target. Beyond the target,
		// something was written that the table does not know about, and the pointer is left alone.
		if (rz.wp < rz.start || rz.wp > target) {
			log_info("zub: unexpected write pointer position on error for %s: wp=%lu\n",
				 f->file_name, (unsigned long) rz.wp);
			return;
		}
		/* the unit's buffer only serves when it holds every byte up to the target */
		if (rz.wp >= io_u->offset && target <= io_u->offset + io_u->buflen)
			data = (const char *) io_u->buf + (rz.wp - io_u->offset);
		if (rz.wp < target) {
			ret = zbd_move_zone_wp(td, f, &rz, target - rz.wp, data);
			if (ret < 0) {
				td_verror(td, -ret, "moving wp failed");
				log_err("%s: moving wp for %lu sectors at sector %lu failed (%d).\n",
					f->file_name, (unsigned long) ((target - rz.wp) >> 9),
					(unsigned long) (rz.wp >> 9), -ret);
			}
			if (ret) {
				log_err("zub: Failed to recover write pointer for %s\n", f->file_name);
				return;
			}
		}
	}
	// Reached directly for zones that exist only in the table, and for a device once its pointer
	// stands at the target.
	z->wp = target;
	dprint(FD_ZBD, "%s: Write pointer move succeeded for error=%d\n", f->file_name,
	       (int) io_u->error);
}

/* ---- the unit hooks ---- */

/* The zone of a unit that holds a zone lock. */
static struct zub_zone_info *zbd_unit_zone(const struct io_u *io_u)
{
	const struct zub_file *f = io_u->file;
	// The zone is derived from the offset again, so the offset of a unit that holds a zone lock
	// must not move to another zone before the lock is released.
	struct zub_zone_info *z = zbd_get_zone(f, zbd_offset_to_zone_idx(f, io_u->offset));

	zub_assert(z->has_wp);
	return z;
}

static void zbd_end_zone_write(const struct zub_file *f, struct zub_zone_info *z)
{
	zub_assert(z->writes_in_flight);
	// Each write counted in zbd_adjust_block is taken off once. The last one ends a recovery,
	// which lets units that wait on fixing_zone_wp go ahead.
	if (!--z->writes_in_flight && z->fixing_zone_wp) {
		z->fixing_zone_wp = 0;
		dprint(FD_ZBD, "%s: Fixed write pointer of the zone %u\n", f->file_name,
		       zbd_zone_idx(f, z));
	}
}

/* A write that reached its zone's capacity end takes the zone out of the set. */
static void zbd_put_if_filled(struct thread_data *td, const struct io_u *io_u,
			      struct zub_zone_info *z)
{
	const struct zub_file *f = io_u->file;

	// Compared with the capacity end and not with the table's write pointer, because that pointer
	// may already include writes queued after this one.
	if (io_u->offset + io_u->buflen < zbd_zone_capacity_end(z))
		return;
	pthread_mutex_lock(&f->zbd_info->mutex);
	zbd_write_zone_put(td, f, z);
	pthread_mutex_unlock(&f->zbd_info->mutex);
}

/* Runs right after the engine's queue; q is its answer, success a completion without error. */
static void zbd_queue_io(struct thread_data *td, struct io_u *io_u, int q, bool success)
{
	const struct zub_file *f = io_u->file;
	struct zub_zone_info *z = zbd_unit_zone(io_u);

	// A unit that failed at once does not advance the write pointer, so the next write is placed
	// at the same offset unless recovery moves the pointer.
	if (!success && q == ZUB_Q_COMPLETED) {
		if (io_u->ddir != DDIR_WRITE)
			goto unlock;
		if (td->o.recover_zbd_write_error && td_ioengine_flagged(td, ZUB_SYNCIO))
			zbd_recover_write_error(td, io_u);
		goto end_write;
	}

	dprint(FD_ZBD, "%s: queued I/O (%lld, %llu) for zone %u\n", f->file_name,
	       (long long) io_u->offset, (unsigned long long) io_u->buflen, zbd_zone_idx(f, z));
	if (io_u->ddir == DDIR_WRITE) {
		// The pointer stops at the capacity end even when the unit reaches further, so no later
		// unit is placed in the part that cannot be written.
		const uint64_t end = std::min<uint64_t>(io_u->offset + io_u->buflen,
							zbd_zone_capacity_end(z));

		if (z->wp <= end)
			zbd_account_valid_bytes(td, f, (int64_t) (end - z->wp));
		// Moves when the unit is queued, not when it completes. The next write to the zone can
		// then be placed right behind this one while it is still in flight.
		z->wp = end;
	}

	/*
	 * A unit the engine took keeps its zone until it is put. So does one
	 * refused as busy: it comes back from the requeue ring at the offset
	 * it holds, before any unit placed after it.
	 */
	if (q == ZUB_Q_QUEUED || q == ZUB_Q_BUSY)
		return;
	// Only a unit that completed at once gets this far; for queued units zbd_put_io does the same
	// steps later.
	if (io_u->ddir == DDIR_WRITE)
		zbd_put_if_filled(td, io_u, z);

end_write:
	if (io_u->ddir == DDIR_WRITE)
		zbd_end_zone_write(f, z);
unlock:
	zone_unlock(td, z);
	// The lock is released, so the hook that would release it a second time when the unit is
	// returned is removed.
	io_u->zbd_put_io = nullptr;
}

/* Runs when a unit that still holds its zone is returned. */
static void zbd_put_io(struct thread_data *td, const struct io_u *io_u)
{
	const struct zub_file *f = io_u->file;
	struct zub_zone_info *z = zbd_unit_zone(io_u);

	dprint(FD_ZBD, "%s: terminate I/O (%lld, %llu) for zone %u\n", f->file_name,
	       (long long) io_u->offset, (unsigned long long) io_u->buflen, zbd_zone_idx(f, z));
	if (io_u->ddir == DDIR_WRITE) {
		// Runs for failed writes as well, judging by the unit's range alone. The lock is released
		// last, since both steps change the zone.
		zbd_put_if_filled(td, io_u, z);
		zbd_end_zone_write(f, z);
	}
	zone_unlock(td, z);
}

/* ---- placing units ---- */

enum zub_ddir zbd_adjust_ddir(struct thread_data *td, struct io_u *io_u, enum zub_ddir ddir)
{
	/* a mixed job reads only what it has written, so it writes first */
	if (ddir != DDIR_READ || !td_rw(td))
		return ddir;
	// A last_start of -1 means that the job has not yet written to this file. After the first
	// write, or when reads beyond the write pointer are allowed, reads pass unchanged.
	if (io_u->file->last_start[DDIR_WRITE] != -1ULL || td->o.read_beyond_wp)
		return DDIR_READ;
	// With a write share of 0 the unit stays a read, as a forced write would contradict the mix.
	return td->o.rwmix[DDIR_WRITE] ? DDIR_WRITE : DDIR_READ;
}

void setup_zbd_zone_mode(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	const enum zub_ddir ddir = io_u->ddir;
	const struct zoned_block_device_info *zbd = f->zbd_info;
	struct zub_zone_info *z;
	uint32_t idx;

	if (!zbd)
		return;
	zub_assert(td->o.zone_size);

	idx = zbd_offset_to_zone_idx(f, f->last_pos[ddir]);
	z = zbd_get_zone(f, idx);
	// The index is tested first because zbd_zone_end may not be used on the sentinel. With 256 MiB
	// zones of capacity 192 MiB, a sequential position at 704 MiB in the zone from 512 MiB jumps
	// to 768 MiB, and 64 MiB count as skipped.
	if (idx < zbd->nr_zones && ddir == DDIR_WRITE && !td_random(td) &&
	    z->capacity < zbd->zone_size && f->last_pos[ddir] >= zbd_zone_capacity_end(z)) {
		dprint(FD_ZBD, "%s: Jump from zone capacity limit to zone end: (%lu -> %lu) for "
		       "zone %u (%lu)\n", f->file_name, (unsigned long) f->last_pos[ddir],
		       (unsigned long) zbd_zone_end(z), idx, (unsigned long) z->capacity);
		td->io_skip_bytes += zbd_zone_end(z) - f->last_pos[ddir];
		f->last_pos[ddir] = zbd_zone_end(z);
	}

	if (!td->o.zone_skip || td_random(td))
		return;
	// Looked up again, as the jump above may have moved the position into the next zone.
	idx = zbd_offset_to_zone_idx(f, f->last_pos[ddir]);
	z = zbd_get_zone(f, idx);
	if (td->zone_bytes >= td->o.zone_size || idx >= zbd->nr_zones ||
	    f->last_pos[ddir] >= zbd_zone_end(z) ||
	    (ddir == DDIR_READ && !td->o.read_beyond_wp && f->last_pos[ddir] >= z->wp)) {
		td->zone_bytes = 0;
		// The region itself moves on by one zone and the skip: with 256 MiB zones and a skip of
		// 512 MiB the start goes from 0 to 768 MiB. Past the end of the file it wraps to the job's
		// start offset.
		f->file_offset += td->o.zone_size + td->o.zone_skip;
		if (f->file_offset >= f->real_file_size)
			f->file_offset = get_start_offset(td, f);
		f->last_pos[ddir] = f->file_offset;
		td->io_skip_bytes += td->o.zone_skip;
	}
}

/* A zone near zb (below it too for random jobs) with min_bytes readable; locked when it has a wp. */
static struct zub_zone_info *zbd_find_zone(struct thread_data *td, struct io_u *io_u,
					   uint64_t min_bytes, struct zub_zone_info *zb,
					   struct zub_zone_info *zl)
{
	struct zub_file *f = io_u->file;
	const uint32_t b = zbd_zone_idx(f, zb), l = zbd_zone_idx(f, zl);
	const bool random = td_random(td);

	// The distance starts at 1, since the caller has already rejected zb. For a random job with
	// range 8 to 12 and zb at 10, the order is 11, 9, 12, 8. A sequential job only looks upwards.
	for (uint32_t d = 1;; d++) {
		const bool above = b + d < l;
		// Written as a sum on the right-hand side so that b - d cannot wrap below 0.
		const bool below = random && b >= f->min_zone + d;
		struct zub_zone_info *z = above ? zbd_get_zone(f, b + d) : nullptr;

		if (!above && !below)
			break;
		if (z && z->cond != ZBD_ZONE_COND_OFFLINE) {
			// Conventional zones have no lock to take. Their pointer was set to the capacity end
			// when the table was built, so they count as readable.
			if (z->has_wp)
				zone_lock(td, f, z);
			if (z->start + min_bytes <= z->wp)
				return z;
			if (z->has_wp)
				zone_unlock(td, z);
		} else if (!random) {
			break;
		}
		if (!below)
			continue;
		z = zbd_get_zone(f, b - d);
		if (z->cond == ZBD_ZONE_COND_OFFLINE)
			continue;
		if (z->has_wp)
			zone_lock(td, f, z);
		if (z->start + min_bytes <= z->wp)
			return z;
		if (z->has_wp)
			zone_unlock(td, z);
	}
	dprint(FD_ZBD, "%s: no zone has %lu bytes of readable data\n", f->file_name,
	       (unsigned long) min_bytes);
	return nullptr;
}

/* The write-zone set entry for the unit's place in the region, or the next one in the range. */
static bool zbd_pick_write_zone(const struct zoned_block_device_info *zbd,
				const struct zub_file *f, const struct io_u *io_u, uint32_t *idx)
{
	// Both the count and the entries can change under other jobs, so the caller must hold the
	// table mutex.
	const uint32_t n = zbd->num_write_zones;
	uint32_t pos;

	if (!n || !f->io_size)
		return false;
	// Spreads the region evenly over the set: with 8 zones and a region of 1024 MiB, an offset 640
	// MiB into it gives entry 5. The 128-bit product cannot overflow.
	pos = (uint32_t) ((unsigned __int128) n * (io_u->offset - f->file_offset) / f->io_size);
	if (pos >= n)
		pos = n - 1;
	// The set is shared by all jobs on the file, so entries outside this job's range are stepped
	// over. After one full round without a match there is no candidate.
	for (uint32_t i = 0; i < n; i++, pos = (pos + 1) % n) {
		const uint32_t z = zbd->write_zones[pos];

		if (z >= f->min_zone && z < f->max_zone) {
			*idx = z;
			return true;
		}
	}
	return false;
}

static bool zbd_set_saturated(const struct thread_data *td, const struct zub_file *f)
{
	const struct zoned_block_device_info *zbd = f->zbd_info;

	// The set counts as full when it has as many zones as the job's range, or when the shared or
	// the job's own limit is reached.
	return zbd->num_write_zones >= f->max_zone - f->min_zone ||
	       (zbd->max_write_zones && zbd->num_write_zones >= zbd->max_write_zones) ||
	       (td->o.job_max_open_zones && td->num_write_zones >= td->o.job_max_open_zones);
}

/* One search of a new write target; the returned zone is locked. */
static struct zub_zone_info *zbd_search_write_zone(struct thread_data *td, struct io_u *io_u,
						   uint32_t candidate, uint64_t min_bs)
{
	struct zub_file *f = io_u->file;
	struct zoned_block_device_info *zbd = f->zbd_info;
	const bool verify = td->o.verify != VERIFY_NONE;
	const uint64_t nr = std::max<uint64_t>(f->io_size / zbd->zone_size, 1);
	uint32_t idx = candidate;
	struct zub_zone_info *z;

	// A random job first tries the zone its offset fell into, which keeps the spread of its
	// offsets.
	if (td_random(td)) {
		const uint32_t b = zbd_offset_to_zone_idx(f, io_u->offset);

		z = zbd_get_zone(f, b);
		if (b >= f->min_zone && b < f->max_zone && z->has_wp) {
			zone_lock(td, f, z);
			if (zbd_write_zone_get(td, f, z))
				return z;
			zone_unlock(td, z);
		}
	}

	// Next come zones that are not yet in the set, beginning after the candidate and wrapping at
	// the end of the range. With verify, full zones are skipped because they could not be reset
	// yet.
	for (uint64_t i = 0; i < nr; i++) {
		if (++idx >= f->max_zone)
			idx = f->min_zone;
		z = zbd_get_zone(f, idx);
		if (!z->has_wp)
			continue;
		zone_lock(td, f, z);
		if (!z->write && !(verify && zbd_zone_full(td, z, min_bs)) &&
		    zbd_write_zone_get(td, f, z))
			return z;
		zone_unlock(td, z);
	}

	// Last come the zones already in the set that still have room. The table mutex is released
	// before each zone lock to keep the lock order. The set can change in between, so the count is
	// read again each time.
	for (uint32_t i = 0;; i++) {
		pthread_mutex_lock(&zbd->mutex);
		if (i >= zbd->num_write_zones) {
			pthread_mutex_unlock(&zbd->mutex);
			break;
		}
		idx = zbd->write_zones[i];
		pthread_mutex_unlock(&zbd->mutex);
		if (idx < f->min_zone || idx >= f->max_zone)
			continue;
		z = zbd_get_zone(f, idx);
		zone_lock(td, f, z);
		if ((zbd_zone_remainder(z) >= min_bs ||
		     (td->o.write_zone_remainder && !zbd_zone_full(td, z, min_bs))) &&
		    zbd_write_zone_get(td, f, z))
			return z;
		zone_unlock(td, z);
	}
	return nullptr;
}

/*
 * The job cannot write at all when every place of the write-zone set is held
 * by zones outside its range, which only other jobs' writes fill: an error,
 * not a job that ends early as if it had done its work.
 */
static void zbd_check_starved(struct thread_data *td, const struct zub_file *f)
{
	struct zoned_block_device_info *zbd = f->zbd_info;
	uint32_t idx;
	bool starved;

	// Starved means that the set is full and none of its zones lies in the job's range. One zone
	// inside the range is enough for the job to go on without an error, since its own writes can
	// fill that zone.
	pthread_mutex_lock(&zbd->mutex);
	starved = zbd->max_write_zones && zbd->num_write_zones >= zbd->max_write_zones;
	for (uint32_t i = 0; starved && i < zbd->num_write_zones; i++) {
		idx = zbd->write_zones[i];
		if (idx >= f->min_zone && idx < f->max_zone)
			starved = false;
	}
	pthread_mutex_unlock(&zbd->mutex);
	if (!starved)
		return;
	log_err("zub: %s: no zone of the job's range can be opened: the %u zones that "
		"max_open_zones allows are open outside it (job_max_open_zones shares them "
		"between jobs)\n", f->file_name, zbd->max_write_zones);
	td_verror(td, EBUSY, "no write zone in range");
}

/* A zone the unit can be written to, in place of one that is not a write target; locked. */
static struct zub_zone_info *zbd_convert_to_write_zone(struct thread_data *td,
						       struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	struct zoned_block_device_info *zbd = f->zbd_info;
	const uint64_t min_bs = td->o.min_bs[io_u->ddir];
	// Without any limit the set does not restrict the choice, and the zone at the offset will do
	// as long as it has room.
	const bool bounded = zbd->max_write_zones || td->o.job_max_open_zones;
	struct zub_zone_info *z = nullptr;
	uint32_t zone_idx, new_idx;
	bool found;

	zone_idx = zbd_offset_to_zone_idx(f, io_u->offset);
	if (bounded) {
		pthread_mutex_lock(&zbd->mutex);
		if (zbd_pick_write_zone(zbd, f, io_u, &new_idx))
			zone_idx = new_idx;
		pthread_mutex_unlock(&zbd->mutex);
	}
	// The unit's offset can point outside the job's zones. zone_lock asserts the range, so the
	// index is brought to the nearest zone inside it.
	if (zone_idx < f->min_zone)
		zone_idx = f->min_zone;
	else if (zone_idx >= f->max_zone)
		zone_idx = f->max_zone - 1;
	dprint(FD_ZBD, "%s(%s): starting from zone %d (offset %lld, buflen %lld)\n",
	       "zbd_convert_to_write_zone", f->file_name, (int) zone_idx,
	       (long long) io_u->offset, (long long) io_u->buflen);

	/* an existing target first; each step moves to the set's pick for this unit */
	for (unsigned int tries = 0; tries <= f->max_zone - f->min_zone; tries++) {
		// The zone lock is taken before the table mutex, so the set may change in between. The
		// pick is therefore repeated under both locks and must name the same zone before it is
		// accepted.
		z = zbd_get_zone(f, zone_idx);
		if (z->has_wp)
			zone_lock(td, f, z);
		pthread_mutex_lock(&zbd->mutex);
		if (z->has_wp && !bounded && z->cond != ZBD_ZONE_COND_OFFLINE &&
		    !zbd_zone_full(td, z, min_bs)) {
			pthread_mutex_unlock(&zbd->mutex);
			goto out;
		}
		if (!zbd->num_write_zones) {
			dprint(FD_ZBD, "%s(%s): no zone is write target\n",
			       "zbd_convert_to_write_zone", f->file_name);
			found = false;
		} else {
			/*
			 * Every zone of the set may lie outside this job's range (other
			 * jobs' ranges): zones of the range are searched below, once
			 * the other jobs' writes had the chance to free a place.
			 */
			found = zbd_pick_write_zone(zbd, f, io_u, &new_idx);
			if (!found)
				dprint(FD_ZBD, "%s(%s): no candidate zone\n",
				       "zbd_convert_to_write_zone", f->file_name);
		}
		pthread_mutex_unlock(&zbd->mutex);
		if (found && new_idx == zone_idx && z->has_wp && !zbd_zone_full(td, z, min_bs))
			goto out;
		if (z->has_wp)
			zone_unlock(td, z);
		// Either nothing in the set suits the job, or the pick is this very zone and it has no
		// room left. Trying it again would not help.
		if (!found || new_idx == zone_idx)
			break;
		zone_idx = new_idx;
	}

	/* completed writes free places in the set */
	pthread_mutex_lock(&zbd->mutex);
	// With a full set, no new zone can join until one leaves. Completing the job's own writes runs
	// zbd_put_io, which takes out the zones they filled.
	found = !td->o.write_zone_remainder && zbd_set_saturated(td, f);
	pthread_mutex_unlock(&zbd->mutex);
	if (found) {
		dprint(FD_ZBD, "%s(%s): quiesce to remove a zone from write target zones array\n",
		       "zbd_convert_to_write_zone", f->file_name);
		io_u_quiesce(td);
	}

	for (bool first = true;; first = false) {
		z = zbd_search_write_zone(td, io_u, zone_idx, min_bs);
		if (z)
			goto out;
		// After the first search there is at least one retry. Further ones follow only while some
		// job has units in flight, because only completions can still free a place.
		if (!first && !any_io_in_flight())
			break;
		dprint(FD_ZBD, "%s(%s): wait zone write and retry write target zone selection\n",
		       "zbd_convert_to_write_zone", f->file_name);
		io_u_quiesce(td);
	}

	// The last resort for random jobs: every target has a rest smaller than a block. One is
	// finished on purpose, and the caller then sees it full and resets it. A verifying job may not
	// do this, as it would lose data still to be checked.
	if (td_random(td) && !td->o.write_zone_remainder && td->o.verify == VERIFY_NONE) {
		pthread_mutex_lock(&zbd->mutex);
		found = zbd_pick_write_zone(zbd, f, io_u, &new_idx);
		pthread_mutex_unlock(&zbd->mutex);
		if (found) {
			z = zbd_get_zone(f, new_idx);
			zone_lock(td, f, z);
			io_u_quiesce(td);
			dprint(FD_ZBD, "%s(%s): All write target zones have remainder smaller than "
			       "block size. Choose zone %d and finish.\n",
			       "zbd_convert_to_write_zone", f->file_name, (int) new_idx);
			zbd_finish_zone(td, f, z);
			goto out;
		}
	}
	dprint(FD_ZBD, "%s(%s): did not choose another write zone\n", "zbd_convert_to_write_zone",
	       f->file_name);
	zbd_check_starved(td, f);
	return nullptr;

out:
	dprint(FD_ZBD, "%s(%s): returning zone %d\n", "zbd_convert_to_write_zone", f->file_name,
	       (int) zbd_zone_idx(f, z));
	zub_assert(z->has_wp);
	zub_assert(z->cond != ZBD_ZONE_COND_OFFLINE);
	// Points the unit into the chosen zone. zbd_adjust_block replaces the offset with the zone's
	// write pointer afterwards.
	io_u->offset = z->start;
	return z;
}

/* The next zone with a write pointer after z in the file's range, wrapping. */
static struct zub_zone_info *zbd_next_wp_zone(const struct zub_file *f,
					      const struct zub_zone_info *z)
{
	uint32_t idx = zbd_zone_idx(f, z);

	// The loop makes as many steps as the range has zones, so z itself is tried last and a range
	// with one write-pointer zone returns that zone.
	for (uint32_t i = 0; i < f->max_zone - f->min_zone; i++) {
		if (++idx >= f->max_zone)
			idx = f->min_zone;
		if (zbd_get_zone(f, idx)->has_wp)
			break;
	}
	return zbd_get_zone(f, idx);
}

static bool zbd_remainder_too_small(const struct thread_data *td, const struct zub_zone_info *z,
				    uint64_t min_bs)
{
	const uint64_t rem = zbd_zone_remainder(z);

	// A remainder of 0 does not count: a zone that is exactly full is reset by the caller, while
	// one with a small rest must be finished first.
	return !td->o.write_zone_remainder && rem && rem < min_bs;
}

/* Offset into [start, start + range) for a random read of len bytes, aligned to min_bs. */
static uint64_t zbd_random_read_offset(uint64_t offset, uint64_t start, uint64_t range,
				       uint64_t len, uint64_t min_bs)
{
	if (len >= range)
		return start;
	// With range 64 KiB, length and block 4 KiB and a distance of 70000 bytes, 70000 % 61440 is
	// 8560, which is block 2, so offset 8192. The modulus is range minus len, so the read stays
	// below the write pointer.
	return start + min_bs * (((offset - start) % (range - len)) / min_bs);
}

static void zbd_cut_length(struct io_u *io_u, uint64_t new_len)
{
	if (new_len == io_u->buflen)
		return;
	dprint(FD_ZBD, "Changed length from %u into %llu\n", (unsigned int) io_u->buflen,
	       (unsigned long long) new_len);
	io_u->buflen = new_len;
}

/* A write into a conventional zone stops at a following zone with a write pointer. */
static void zbd_cut_conventional_write(const struct zub_file *f, struct io_u *io_u,
				       const struct zub_zone_info *zb, uint64_t min_bs)
{
	const uint32_t next = zbd_zone_idx(f, zb) + 1;
	const struct zub_zone_info *zn;
	uint64_t new_len;

	if (next >= f->zbd_info->nr_zones)
		return;
	zn = zbd_get_zone(f, next);
	if (!zn->has_wp || io_u->offset + io_u->buflen <= zn->start)
		return;
	// Not even one minimum block fits before the next zone, so the unit moves to the front part of
	// its own zone.
	if (io_u->offset + min_bs > zn->start) {
		dprint(FD_ZBD, "%s: off=%llu + min_bs=%lu > next zone %lu\n", f->file_name,
		       io_u->offset, (unsigned long) min_bs, (unsigned long) zn->start);
		io_u->offset = zb->start + (zn->start - io_u->offset);
		new_len = std::min<uint64_t>(io_u->buflen, zn->start - io_u->offset);
	} else {
		// With 10 KiB left before the next zone and 4 KiB blocks, a 16 KiB write is cut to 10 KiB
		// here and rounded down to 8 KiB below.
		new_len = zn->start - io_u->offset;
	}
	io_u->buflen = new_len / min_bs * min_bs;
}

// Gives the unit its final offset and length. An accepted unit in a write-pointer zone keeps that
// zone locked and gets the two hooks that release it later, except for a verify read that replaces
// a write. At io_u_eof the lock has been released.
enum io_u_action zbd_adjust_block(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	struct zoned_block_device_info *zbd = f->zbd_info;
	const uint64_t min_bs = td->o.min_bs[io_u->ddir];
	struct zub_zone_info *zb, *zl, *locked = nullptr;
	uint64_t range, new_len;
	uint32_t idx;

	if (!zbd)
		return io_u_accept;
	zub_assert(min_bs);
	zub_assert(is_valid_offset(f, io_u->offset));
	zub_assert(io_u->buflen);

	idx = zbd_offset_to_zone_idx(f, io_u->offset);
	if (idx >= zbd->nr_zones) {
		dprint(FD_ZBD, "%s: offset %llu lies past the last zone\n", f->file_name,
		       io_u->offset);
		return io_u_eof;
	}
	zb = zbd_get_zone(f, idx);

	if (!zb->has_wp) {
		if (io_u->ddir == DDIR_WRITE)
			zbd_cut_conventional_write(f, io_u, zb, min_bs);
		return io_u_accept;
	}
	// Reads allowed past the write pointer have no limit to respect, so they need neither the lock
	// nor the hooks.
	if (io_u->ddir == DDIR_READ && td->o.read_beyond_wp && zb->cond != ZBD_ZONE_COND_OFFLINE)
		return io_u_accept;

	zone_lock(td, f, zb);
	locked = zb;
	/* a write-pointer recovery of the zone finishes before anything else goes there */
	if (!td_ioengine_flagged(td, ZUB_SYNCIO)) {
		// Writes hold their zone's lock, so while this job has the lock, the writes still in
		// flight are its own. The quiesce completes them, and the last one clears the flag.
		while (zb->fixing_zone_wp) {
			zone_unlock(td, zb);
			io_u_quiesce(td);
			zone_lock(td, f, zb);
		}
	}

	switch (io_u->ddir) {
	case DDIR_READ:
		// A verify read of a writing job must go to the place that was written, so its offset and
		// length stay as they are.
		if (td->runstate == TD_VERIFYING && td_write(td))
			goto accept;
		range = zb->cond != ZBD_ZONE_COND_OFFLINE ? zb->wp - zb->start : 0;
		if (range >= min_bs) {
			if (td_random(td)) {
				io_u->offset = zbd_random_read_offset(io_u->offset, zb->start, range,
								      io_u->buflen, min_bs);
				goto cut_read;
			}
			// A sequential read stays in the zone when a minimum block lies between its offset and
			// the write pointer. One at least as long as all the data in the zone starts at the
			// zone start.
			if (zb->wp >= io_u->offset + min_bs) {
				if (io_u->buflen >= range)
					io_u->offset = zb->start;
				goto cut_read;
			}
		}
		// Released before the search, which locks other zones. Holding this one too could block
		// two jobs on each other.
		zone_unlock(td, zb);
		locked = nullptr;
		zl = zbd_get_zone(f, f->max_zone);
		zb = zbd_find_zone(td, io_u, min_bs, zb, zl);
		if (!zb) {
			dprint(FD_ZBD, "%s: zbd_find_zone(%lld, %llu) failed\n", f->file_name,
			       (long long) io_u->offset, io_u->buflen);
			goto eof;
		}
		if (zb->has_wp)
			locked = zb;
		range = zb->cond != ZBD_ZONE_COND_OFFLINE ? zb->wp - zb->start : 0;
		zub_assert(range >= min_bs);
		if (td_random(td))
			io_u->offset = zbd_random_read_offset(io_u->offset, zb->start, range,
							      io_u->buflen, min_bs);
		else
			io_u->offset = zb->start;
cut_read:
		// Cut to whole blocks below the write pointer: with the offset at 12 KiB, the pointer at
		// 20 KiB and 4 KiB blocks, a 16 KiB read becomes 8 KiB.
		new_len = min_bs * (std::min<uint64_t>(io_u->buflen, zb->wp - io_u->offset) / min_bs);
		if (new_len < io_u->buflen)
			zbd_cut_length(io_u, new_len);
		zub_assert(zb->start <= io_u->offset);
		zub_assert(io_u->offset + io_u->buflen <= zb->wp);
		goto accept;

	case DDIR_WRITE:
		if (io_u->buflen > zbd->zone_size) {
			td_verror(td, EINVAL, "I/O buflen exceeds zone size");
			dprint(FD_ZBD, "%s: I/O buflen %llu exceeds zone size %lu\n", f->file_name,
			       io_u->buflen, (unsigned long) zbd->zone_size);
			goto eof;
		}
		// Each round either settles on a zone or moves to another one. converted marks a zone that
		// zbd_convert_to_write_zone has already approved, so it is not asked for a place again.
		for (bool converted = false;;) {
			if (zbd_remainder_too_small(td, zb, min_bs)) {
				const bool last = zbd_zone_idx(f, zb) + 1 >= f->max_zone;

				// The rest of this zone can no longer hold a block. It leaves the set, the job's
				// writes to it are completed, and it is finished so that the device need not keep
				// it open.
				pthread_mutex_lock(&zbd->mutex);
				zbd_write_zone_put(td, f, zb);
				pthread_mutex_unlock(&zbd->mutex);
				io_u_quiesce(td);
				zbd_finish_zone(td, f, zb);
				dprint(FD_ZBD, "%s: finish zone %d\n", f->file_name,
				       (int) zbd_zone_idx(f, zb));
				// A sequential job does not wrap around: after the last zone of its range it is
				// done.
				if (!td_random(td) && last) {
					dprint(FD_ZBD, "%s: can't convert to write target zone",
					       f->file_name);
					goto eof;
				}
				zone_unlock(td, zb);
				locked = nullptr;
				zb = zbd_next_wp_zone(f, zb);
				zone_lock(td, f, zb);
				locked = zb;
				/* a zone reached this way must be a write target too */
				converted = false;
				continue;
			}
			if (converted || zbd_write_zone_get(td, f, zb))
				break;
			zone_unlock(td, zb);
			locked = nullptr;
			zb = zbd_convert_to_write_zone(td, io_u);
			if (!zb) {
				dprint(FD_ZBD, "%s: can't convert to write target zone",
				       f->file_name);
				goto eof;
			}
			locked = zb;
			converted = true;
		}

		if (td->o.zrf.f &&
		    (double) zbd->wp_valid_data_bytes >= (double) f->io_size * td->o.zrt.f) {
			// Each write counts down once the valid data reaches zrt times the region size; with
			// 0.5 and a region of 1000 MiB that is 500 MiB.
			pthread_mutex_lock(&zbd->mutex);
			zub_assert(zbd->write_cnt);
			if (!--zbd->write_cnt) {
				// Unlocked first because zbd_reset_write_cnt takes the same mutex. The flag makes
				// the block below reset the zone even though it may not be full.
				pthread_mutex_unlock(&zbd->mutex);
				zbd_reset_write_cnt(td, f);
				zb->reset_zone = 1;
			} else {
				pthread_mutex_unlock(&zbd->mutex);
			}
		}

		if (zb->reset_zone || zbd_zone_full(td, zb, min_bs)) {
			if (td->o.verify != VERIFY_NONE) {
				/* data still to verify goes first: the reset would destroy it */
				io_u->file = nullptr;
				// A result of 0 means that the unit is now a verify read instead of the write. It
				// leaves without hooks and without the zone lock, and reset_zone stays set, so a
				// later write comes back to the reset.
				if (!get_next_verify(td, io_u)) {
					/* the read holds its own reference to its file */
					put_file_log(td, f);
					zone_unlock(td, zb);
					return io_u_accept;
				}
				io_u->file = f;
			}
			// The job's own units may still be reading or writing this zone, since the lock is
			// recursive. They must end before the data goes away.
			io_u_quiesce(td);
			zb->reset_zone = 0;
			if (__zbd_reset_zone(td, f, zb) < 0)
				goto eof;
			if (zb->capacity < min_bs) {
				td_verror(td, EINVAL, "ZCAP is less min_bs");
				log_err("zone capacity %lu smaller than minimum block size %lu\n",
					(unsigned long) zb->capacity, (unsigned long) min_bs);
				goto eof;
			}
		}
		zub_assert(!zbd_zone_full(td, zb, min_bs));

		// A sequential zone accepts writes only at its pointer, so the offset chosen earlier
		// served only to select the zone.
		io_u->offset = zb->wp;
		if (!is_valid_offset(f, io_u->offset)) {
			td_verror(td, EINVAL, "invalid WP value");
			dprint(FD_ZBD, "%s: dropped request with offset %llu\n", f->file_name,
			       io_u->offset);
			goto eof;
		}

		new_len = std::min<uint64_t>(io_u->buflen, zbd_zone_capacity_end(zb) - io_u->offset);
		// With 10 KiB left, blocks of 4 KiB and a 16 KiB unit, the length becomes 8 KiB. With 3
		// KiB left, write_zone_remainder lets the unit be cut to those 3 KiB instead of failing.
		if (!td->o.write_zone_remainder || new_len > min_bs) {
			new_len = new_len / min_bs * min_bs;
			if (new_len != io_u->buflen) {
				if (!td->o.write_zone_remainder && new_len < min_bs) {
					td_verror(td, EIO, "zone remainder too small");
					log_err("zone remainder %lld smaller than min block size %lu\n",
						(long long) (zbd_zone_capacity_end(zb) - io_u->offset),
						(unsigned long) min_bs);
					goto eof;
				}
				zbd_cut_length(io_u, new_len);
			}
		} else if (io_u->buflen > new_len) {
			zbd_cut_length(io_u, new_len);
		}
		goto accept;

	case DDIR_TRIM:
		// Trimming an empty zone would do nothing, so a random trim looks for a nearby zone with
		// at least one byte written.
		if (td_random(td) && zb->start >= zb->wp) {
			zone_unlock(td, zb);
			locked = nullptr;
			zl = zbd_get_zone(f, f->max_zone);
			zb = zbd_find_zone(td, io_u, 1, zb, zl);
			if (!zb)
				goto eof;
			// The zone found may be conventional, in which case no lock was taken and no hooks are
			// installed below.
			if (zb->has_wp)
				locked = zb;
			io_u->offset = zb->start;
			dprint(FD_ZBD, "%s: found new zone(%lld) for trim\n", f->file_name,
			       (long long) io_u->offset);
		}
		goto accept;

	default:
		goto accept;
	}

accept:
	if (!locked)
		return io_u_accept;
	zub_assert(locked->has_wp);
	// Hooks left over from an earlier use would mean a zone lock that was not released.
	zub_assert(!io_u->zbd_queue_io);
	zub_assert(!io_u->zbd_put_io);
	io_u->zbd_queue_io = zbd_queue_io;
	io_u->zbd_put_io = zbd_put_io;
	if (io_u->ddir == DDIR_WRITE)
		locked->writes_in_flight++;
	return io_u_accept;

eof:
	// locked is null on the paths that have already released the zone, so the lock is not given
	// back twice.
	if (locked)
		zone_unlock(td, locked);
	return io_u_eof;
}

/* ---- messages ---- */

void zbd_log_err(const struct thread_data *td, const struct io_u *io_u)
{
	// Linux reports a write that would exceed the limit of active zones as EOVERFLOW. Zones
	// outside the job's range count towards that limit too, hence the advice in the message.
	if (td->o.zone_mode == ZONE_MODE_ZBD && io_u->error == EOVERFLOW)
		log_err("%s: Exceeded max_active_zones limit. Check conditions of zones out of I/O "
			"ranges.\n", io_u->file ? io_u->file->file_name : "");
}

char *zbd_write_status(const struct thread_stat *ts)
{
	char *s;

	// The string is allocated by asprintf and belongs to the caller, who frees it. On failure the
	// content of s is undefined, so null is returned explicitly.
	if (asprintf(&s, "; %llu zone resets", (unsigned long long) ts->nr_zone_resets) < 0)
		return nullptr;
	return s;
}
