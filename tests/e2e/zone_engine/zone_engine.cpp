/*
 * A zoned device for the end-to-end tests, made of a block device that is
 * not zoned (a loop device): data moves with pread/pwrite on it, and the
 * zones live in a state file (ZUB_ZONE_STATE) that every job process maps,
 * so jobs share one device and a test reads the device's write pointers and
 * conditions after the run. Writes to sequential zones must land at the write pointer and
 * within the zone's capacity (else EIO), open and active zone limits are
 * enforced the way a device does, and the engine answers every zone and
 * placement call of the engine record. What the device is, is read from the
 * environment when the state file is made:
 *
 *   ZUB_ZONE_STATE      the state file (default <file>.zones)
 *   ZUB_ZONE_MODEL      none | host-aware | host-managed (default)
 *   ZUB_ZONE_SIZE       zone size in bytes (default 1 MiB)
 *   ZUB_ZONE_CAP        zone capacity in bytes (default the zone size)
 *   ZUB_ZONE_CNV        the first N zones are conventional
 *   ZUB_ZONE_OFFLINE    comma list of zone indexes that are offline
 *   ZUB_ZONE_GAP        the report shows a gap before this zone index
 *   ZUB_ZONE_MAX_OPEN, ZUB_ZONE_MAX_ACTIVE   the limits (0: none)
 *   ZUB_ZONE_RUHS       number of placement handles (IDs 0x100 + i)
 * and per job, when its engine starts:
 *   ZUB_ZONE_FAIL       comma list: the Nth write units of the job fail with EIO
 *                       and move nothing
 *   ZUB_ZONE_LOG        a file that gets one line per write and zone command
 *
 * Built a second time with ZUB_ZONE_QUEUED, it is an asynchronous engine:
 * queue does the work but the unit completes when the core reaps it.
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include "dataplacement.h"
#include "file.h"
#include "io_u.h"
#include "ioengines.h"
#include "zbd_types.h"

#define ZONE_STATE_MAGIC	0x5a4f4e45u
#define MAX_QUEUED		256

/* The state file: this header, then one record per zone (read by the tests too). */
struct zone_state_hdr {
	uint32_t magic;
	uint32_t nr_zones;
	uint64_t zone_size;
	uint32_t model;
	uint32_t max_open;
	uint32_t max_active;
	uint32_t gap;		/* zone index reported one zone further on; 0: none */
	uint32_t ruhs;
	uint32_t pad;
	pthread_mutex_t lock;
	uint8_t pad2[64 - sizeof(pthread_mutex_t)];
};
static_assert(sizeof(struct zone_state_hdr) == 104);

struct zone_rec {
	uint64_t start;
	uint64_t cap;
	uint64_t wp;
	uint8_t type;
	uint8_t cond;
	uint8_t pad[6];
};
static_assert(sizeof(struct zone_rec) == 32);

struct zone_dev {
	struct zone_state_hdr *hdr;
	struct zone_rec *zones;
	size_t map_size;
};

struct zone_data {
	std::vector<unsigned long long> fail;
	unsigned long long writes;
	int log_fd;
	struct {
		struct io_u *io_u;
		unsigned int error;
	} flight[MAX_QUEUED];
	unsigned int nr_flight;
	struct io_u *reaped[MAX_QUEUED];
};

static unsigned long long env_num(const char *name, unsigned long long def)
{
	const char *v = getenv(name);

	return v && *v ? strtoull(v, nullptr, 0) : def;
}

static std::vector<unsigned long long> env_list(const char *name)
{
	std::vector<unsigned long long> v;
	const char *s = getenv(name);

	while (s && *s) {
		char *end;

		v.push_back(strtoull(s, &end, 0));
		s = *end == ',' ? end + 1 : nullptr;
	}
	return v;
}

static bool in_list(const std::vector<unsigned long long> &v, unsigned long long n)
{
	for (unsigned long long x : v)
		if (x == n)
			return true;
	return false;
}

static uint32_t env_model(void)
{
	const char *m = getenv("ZUB_ZONE_MODEL");

	if (m && !strcmp(m, "none"))
		return ZBD_NONE;
	if (m && !strcmp(m, "host-aware"))
		return ZBD_HOST_AWARE;
	return ZBD_HOST_MANAGED;
}

/* Makes the state file under a temporary name, then links it in: the first job wins. */
static int create_state(const std::string &path, uint64_t size)
{
	const uint64_t zone_size = env_num("ZUB_ZONE_SIZE", 1 << 20);
	const uint64_t cap = env_num("ZUB_ZONE_CAP", zone_size);
	const uint64_t cnv = env_num("ZUB_ZONE_CNV", 0);
	const std::vector<unsigned long long> offline = env_list("ZUB_ZONE_OFFLINE");
	const std::string tmp = path + ".tmp." + std::to_string(getpid());
	const uint32_t nr = (uint32_t) (size / zone_size);
	const size_t len = sizeof(struct zone_state_hdr) + nr * sizeof(struct zone_rec);
	struct zone_state_hdr *hdr;
	struct zone_rec *z;
	pthread_mutexattr_t attr;
	int fd, ret = 0;

	fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
	if (fd < 0 || ftruncate(fd, (off_t) len))
		return -errno;
	hdr = (struct zone_state_hdr *) mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED,
					     fd, 0);
	close(fd);
	if (hdr == MAP_FAILED)
		return -errno;
	hdr->magic = ZONE_STATE_MAGIC;
	hdr->nr_zones = nr;
	hdr->zone_size = zone_size;
	hdr->model = env_model();
	hdr->max_open = (uint32_t) env_num("ZUB_ZONE_MAX_OPEN", 0);
	hdr->max_active = (uint32_t) env_num("ZUB_ZONE_MAX_ACTIVE", 0);
	hdr->gap = (uint32_t) env_num("ZUB_ZONE_GAP", 0);
	hdr->ruhs = (uint32_t) env_num("ZUB_ZONE_RUHS", 0);
	pthread_mutexattr_init(&attr);
	pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
	pthread_mutex_init(&hdr->lock, &attr);
	pthread_mutexattr_destroy(&attr);
	z = (struct zone_rec *) (hdr + 1);
	for (uint32_t i = 0; i < nr; i++) {
		z[i].start = (uint64_t) i * zone_size;
		z[i].cap = cap;
		z[i].wp = z[i].start;
		z[i].type = i < cnv ? ZBD_ZONE_TYPE_CNV : ZBD_ZONE_TYPE_SWR;
		z[i].cond = i < cnv ? ZBD_ZONE_COND_NOT_WP : ZBD_ZONE_COND_EMPTY;
		if (in_list(offline, i))
			z[i].cond = ZBD_ZONE_COND_OFFLINE;
	}
	munmap(hdr, len);
	if (link(tmp.c_str(), path.c_str()) && errno != EEXIST)
		ret = -errno;
	unlink(tmp.c_str());
	return ret;
}

/* The device behind f, mapped once per file; null with errno set. */
static struct zone_dev *zone_dev_of(struct zub_file *f)
{
	const char *state = getenv("ZUB_ZONE_STATE");
	const std::string path = state && *state ? state : std::string(f->file_name) + ".zones";
	struct zone_dev *dev;
	struct stat st;
	void *p;
	int fd;

	if (f->engine_data)
		return (struct zone_dev *) f->engine_data;
	if (access(path.c_str(), F_OK) && create_state(path, f->real_file_size)) {
		errno = EIO;
		return nullptr;
	}
	fd = open(path.c_str(), O_RDWR);
	if (fd < 0 || fstat(fd, &st))
		return nullptr;
	p = mmap(nullptr, (size_t) st.st_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	close(fd);
	if (p == MAP_FAILED)
		return nullptr;
	dev = (struct zone_dev *) calloc(1, sizeof(*dev));
	dev->hdr = (struct zone_state_hdr *) p;
	dev->zones = (struct zone_rec *) (dev->hdr + 1);
	dev->map_size = (size_t) st.st_size;
	f->engine_data = dev;
	return dev;
}

static void log_line(struct thread_data *td, const char *fmt, unsigned long long a,
		     unsigned long long b, unsigned long long c = 0, unsigned long long d = 0)
{
	struct zone_data *zd = (struct zone_data *) td->io_ops_data;
	char line[160];
	int n;

	if (!zd || zd->log_fd < 0)
		return;
	n = snprintf(line, sizeof(line), fmt, a, b, c, d);
	if (write(zd->log_fd, line, (size_t) n) != n)
		perror("zone engine log");
}

static uint32_t count_cond(const struct zone_dev *dev, bool active)
{
	uint32_t n = 0;

	for (uint32_t i = 0; i < dev->hdr->nr_zones; i++) {
		const uint8_t c = dev->zones[i].cond;

		if (c == ZBD_ZONE_COND_IMP_OPEN || c == ZBD_ZONE_COND_EXP_OPEN ||
		    (active && c == ZBD_ZONE_COND_CLOSED))
			n++;
	}
	return n;
}

/* A write into z opens it when it is not open: within the device's limits. */
static int open_zone(struct zone_dev *dev, struct zone_rec *z)
{
	const struct zone_state_hdr *h = dev->hdr;

	if (z->cond == ZBD_ZONE_COND_IMP_OPEN || z->cond == ZBD_ZONE_COND_EXP_OPEN)
		return 0;
	if (z->cond == ZBD_ZONE_COND_EMPTY && h->max_active && count_cond(dev, true) >= h->max_active)
		return EOVERFLOW;
	if (h->max_open && count_cond(dev, false) >= h->max_open) {
		/* as a device does: an implicitly opened zone is closed to make room */
		for (uint32_t i = 0; i < h->nr_zones; i++) {
			if (dev->zones[i].cond == ZBD_ZONE_COND_IMP_OPEN) {
				dev->zones[i].cond = ZBD_ZONE_COND_CLOSED;
				return 0;
			}
		}
		return ETOOMANYREFS;
	}
	return 0;
}

static int zone_write(struct thread_data *td, struct io_u *io_u)
{
	struct zone_data *zd = (struct zone_data *) td->io_ops_data;
	struct zub_file *f = io_u->file;
	struct zone_dev *dev = zone_dev_of(f);
	const unsigned long long off = io_u->offset, len = io_u->xfer_buflen;
	struct zone_rec *z;
	int err = 0;

	if (!dev)
		return errno;
	zd->writes++;
	if (off / dev->hdr->zone_size >= dev->hdr->nr_zones)
		return EIO;
	z = &dev->zones[off / dev->hdr->zone_size];
	pthread_mutex_lock(&dev->hdr->lock);
	if (z->type != ZBD_ZONE_TYPE_CNV) {
		if (z->cond == ZBD_ZONE_COND_OFFLINE || z->cond == ZBD_ZONE_COND_FULL ||
		    off != z->wp || len > z->start + z->cap - off)
			err = EIO;
		else
			err = open_zone(dev, z);
	}
	if (!err && in_list(zd->fail, zd->writes))
		err = EIO;
	if (!err && pwrite(f->fd, io_u->xfer_buf, len, (off_t) off) != (ssize_t) len)
		err = errno ? errno : EIO;
	if (!err && z->type != ZBD_ZONE_TYPE_CNV) {
		z->wp += len;
		z->cond = z->wp == z->start + z->cap ? ZBD_ZONE_COND_FULL : ZBD_ZONE_COND_IMP_OPEN;
	}
	pthread_mutex_unlock(&dev->hdr->lock);
	log_line(td, "W %llu %llu %llu %llu\n", off, len, io_u->dtype,
		 (unsigned long long) io_u->dspec | (err ? 1ULL << 32 : 0));
	return err;
}

static enum zub_q_status zone_do(struct thread_data *td, struct io_u *io_u)
{
	ssize_t r;

	zub_ro_check(td, io_u);
	switch (io_u->ddir) {
	case DDIR_WRITE:
		io_u->error = (unsigned int) zone_write(td, io_u);
		break;
	case DDIR_READ:
		r = pread(io_u->file->fd, io_u->xfer_buf, io_u->xfer_buflen, (off_t) io_u->offset);
		if (r < 0)
			io_u->error = (unsigned int) errno;
		else
			io_u->resid = io_u->xfer_buflen - (unsigned long long) r;
		break;
	case DDIR_TRIM:
		/* the zoned-storage layer turns trims into zone resets */
		do_io_u_trim(td, io_u);
		break;
	default:
		do_io_u_sync(td, io_u);
		break;
	}
	return ZUB_Q_COMPLETED;
}

#ifndef ZUB_ZONE_QUEUED
static enum zub_q_status zone_queue(struct thread_data *td, struct io_u *io_u)
{
	return zone_do(td, io_u);
}
#else
static enum zub_q_status zone_queue(struct thread_data *td, struct io_u *io_u)
{
	struct zone_data *zd = (struct zone_data *) td->io_ops_data;

	if (io_u->ddir == DDIR_TRIM || zd->nr_flight == MAX_QUEUED)
		return zone_do(td, io_u);
	zone_do(td, io_u);
	/* an asynchronous unit fails when it completes, not when it is queued */
	zd->flight[zd->nr_flight++] = { io_u, io_u->error };
	io_u->error = 0;
	return ZUB_Q_QUEUED;
}

static int zone_getevents(struct thread_data *td, unsigned int, unsigned int max,
			  const struct timespec *)
{
	struct zone_data *zd = (struct zone_data *) td->io_ops_data;
	unsigned int n = zd->nr_flight < max ? zd->nr_flight : max;

	for (unsigned int i = 0; i < n; i++) {
		zd->reaped[i] = zd->flight[i].io_u;
		zd->reaped[i]->error = zd->flight[i].error;
	}
	zd->nr_flight -= n;
	memmove(zd->flight, zd->flight + n, zd->nr_flight * sizeof(zd->flight[0]));
	return (int) n;
}

static struct io_u *zone_event(struct thread_data *td, int event)
{
	return ((struct zone_data *) td->io_ops_data)->reaped[event];
}
#endif

static int zone_init(struct thread_data *td)
{
	struct zone_data *zd = new zone_data();
	const char *log = getenv("ZUB_ZONE_LOG");

	zd->fail = env_list("ZUB_ZONE_FAIL");
	zd->log_fd = log && *log ? open(log, O_WRONLY | O_CREAT | O_APPEND, 0644) : -1;
	td->io_ops_data = zd;
	return 0;
}

static void zone_cleanup(struct thread_data *td)
{
	struct zone_data *zd = (struct zone_data *) td->io_ops_data;

	if (!zd)
		return;
	if (zd->log_fd >= 0)
		close(zd->log_fd);
	delete zd;
	td->io_ops_data = nullptr;
}

static int zone_close_file(struct thread_data *td, struct zub_file *f)
{
	struct zone_dev *dev = (struct zone_dev *) f->engine_data;

	if (dev) {
		munmap(dev->hdr, dev->map_size);
		free(dev);
		f->engine_data = nullptr;
	}
	return generic_close_file(td, f);
}

/* The zone calls come before the file is opened too: each maps the device for itself. */
template <typename Fn>
static int with_dev(struct zub_file *f, Fn fn)
{
	const bool mine = !f->engine_data;
	struct zone_dev *dev = zone_dev_of(f);
	int ret;

	if (!dev)
		return -errno;
	pthread_mutex_lock(&dev->hdr->lock);
	ret = fn(dev);
	pthread_mutex_unlock(&dev->hdr->lock);
	if (mine) {
		munmap(dev->hdr, dev->map_size);
		free(dev);
		f->engine_data = nullptr;
	}
	return ret;
}

static int zone_get_zoned_model(struct thread_data *, struct zub_file *f, int *model)
{
	return with_dev(f, [&](struct zone_dev *dev) {
		*model = (int) dev->hdr->model;
		return 0;
	});
}

static int zone_report_zones(struct thread_data *, struct zub_file *f, uint64_t offset,
			     struct zbd_zone *zones, unsigned int nr_zones)
{
	return with_dev(f, [&](struct zone_dev *dev) {
		const struct zone_state_hdr *h = dev->hdr;
		unsigned int n = 0;

		for (uint64_t i = offset / h->zone_size; i < h->nr_zones && n < nr_zones; i++, n++) {
			const struct zone_rec *z = &dev->zones[i];
			const uint64_t shift = h->gap && i >= h->gap ? h->zone_size : 0;

			zones[n].start = z->start + shift;
			zones[n].wp = z->wp + shift;
			zones[n].len = h->zone_size;
			zones[n].capacity = z->cap;
			zones[n].type = (enum zbd_zone_type) z->type;
			zones[n].cond = (enum zbd_zone_cond) z->cond;
		}
		return (int) n;
	});
}

/* Every zone of [offset, offset + length): applies fn, or fails with -EINVAL. */
template <typename Fn>
static int each_zone(struct zub_file *f, uint64_t offset, uint64_t length, Fn fn)
{
	return with_dev(f, [&](struct zone_dev *dev) {
		const uint64_t zs = dev->hdr->zone_size;

		if (offset % zs || !length || offset / zs >= dev->hdr->nr_zones)
			return -EINVAL;
		for (uint64_t i = offset / zs; i < (offset + length + zs - 1) / zs &&
		     i < dev->hdr->nr_zones; i++) {
			struct zone_rec *z = &dev->zones[i];

			if (z->type == ZBD_ZONE_TYPE_CNV || z->cond == ZBD_ZONE_COND_OFFLINE)
				return -EINVAL;
			fn(z);
		}
		return 0;
	});
}

static int zone_reset_wp(struct thread_data *td, struct zub_file *f, uint64_t offset,
			 uint64_t length)
{
	log_line(td, "RESET %llu %llu\n", offset, length);
	return each_zone(f, offset, length, [](struct zone_rec *z) {
		z->wp = z->start;
		z->cond = ZBD_ZONE_COND_EMPTY;
	});
}

static int zone_finish_zone(struct thread_data *td, struct zub_file *f, uint64_t offset,
			    uint64_t length)
{
	log_line(td, "FINISH %llu %llu\n", offset, length);
	return each_zone(f, offset, length, [](struct zone_rec *z) {
		z->wp = z->start + z->cap;
		z->cond = ZBD_ZONE_COND_FULL;
	});
}

static int zone_move_zone_wp(struct thread_data *td, struct zub_file *f, struct zbd_zone *rz,
			     uint64_t length, const char *data)
{
	log_line(td, "MOVE %llu %llu %llu\n", rz->wp, length, data ? 1 : 0);
	return with_dev(f, [&](struct zone_dev *dev) {
		struct zone_rec *z = &dev->zones[rz->start / dev->hdr->zone_size];
		void *zeros = nullptr;
		ssize_t n;

		if (rz->wp != z->wp || length > z->start + z->cap - z->wp)
			return -EINVAL;
		/* aligned: the job's descriptor may be open for direct I/O */
		if (!data) {
			if (posix_memalign(&zeros, 4096, length))
				return -ENOMEM;
			memset(zeros, 0, length);
		}
		n = pwrite(f->fd, data ? data : zeros, length, (off_t) z->wp);
		free(zeros);
		if (n != (ssize_t) length)
			return -EIO;
		z->wp += length;
		z->cond = z->wp == z->start + z->cap ? ZBD_ZONE_COND_FULL : ZBD_ZONE_COND_IMP_OPEN;
		return 0;
	});
}

static int zone_get_max_open_zones(struct thread_data *, struct zub_file *f, unsigned int *max)
{
	return with_dev(f, [&](struct zone_dev *dev) {
		*max = dev->hdr->max_open;
		return 0;
	});
}

static int zone_get_max_active_zones(struct thread_data *, struct zub_file *f,
				     unsigned int *max)
{
	return with_dev(f, [&](struct zone_dev *dev) {
		*max = dev->hdr->max_active;
		return 0;
	});
}

static int zone_fetch_ruhs(struct thread_data *, struct zub_file *f, struct zub_ruhs_info *ruhs)
{
	return with_dev(f, [&](struct zone_dev *dev) {
		const uint32_t want = ruhs->nr_ruhs;

		for (uint32_t i = 0; i < want && i < dev->hdr->ruhs; i++)
			ruhs->plis[i] = (uint16_t) (0x100 + i);
		ruhs->nr_ruhs = dev->hdr->ruhs;
		return 0;
	});
}

extern "C" struct ioengine_ops ioengine;
struct ioengine_ops ioengine = {
#ifndef ZUB_ZONE_QUEUED
	.name			= "zone",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO,
#else
	.name			= "zone_queued",
	.version		= ZUB_IOOPS_VERSION,
#endif
	.init			= zone_init,
	.queue			= zone_queue,
#ifdef ZUB_ZONE_QUEUED
	.getevents		= zone_getevents,
	.event			= zone_event,
#endif
	.cleanup		= zone_cleanup,
	.open_file		= generic_open_file,
	.close_file		= zone_close_file,
	.get_file_size		= generic_get_file_size,
	.get_zoned_model	= zone_get_zoned_model,
	.report_zones		= zone_report_zones,
	.reset_wp		= zone_reset_wp,
	.move_zone_wp		= zone_move_zone_wp,
	.get_max_open_zones	= zone_get_max_open_zones,
	.get_max_active_zones	= zone_get_max_active_zones,
	.finish_zone		= zone_finish_zone,
	.fdp_fetch_ruhs		= zone_fetch_ruhs,
};
