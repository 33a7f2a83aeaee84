/*
 * Data placement: the placement-ID table of each file, the optional scheme
 * of offset ranges, and the ID each write unit carries.
 */
#include "dataplacement.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "file.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "lib/rand.h"
#include "log.h"
#include "smalloc.h"

// Builds a table of placement IDs for the files of a job and stamps one on write units. dp_init
// walks the files; dp_init_file takes the IDs from the job for streams, or from the device through
// fdp_table, and may add offset ranges read by dp_read_scheme. Both tables hang off the file,
// where dp_fill_dspec_data reads them and moves the shared position pli_loc. dp_init has to come
// first, since a file without a table gets no directive.
static struct zub_ruhs_info *alloc_ruhs(uint32_t nr)
{
	// pli_loc is not set here: the round robin starts at the first ID because scalloc hands back
	// cleared memory.
	struct zub_ruhs_info *ruhs = (struct zub_ruhs_info *) scalloc(
		1, sizeof(*ruhs) + (size_t) nr * sizeof(ruhs->plis[0]));

	if (ruhs)
		ruhs->nr_ruhs = nr;
	return ruhs;
}

int fdp_ruh_info(struct thread_data *td, struct zub_file *f, struct zub_ruhs_info *ruhs)
{
	int ret;

	if (!td->io_ops) {
		log_err("zub: no ops set in fdp init?!\n");
		return -EINVAL;
	}
	if (!td->io_ops->fdp_fetch_ruhs) {
		log_err("%s: engine (%s) lacks fetch ruhs\n", f->file_name, td->io_ops->name);
		return -EINVAL;
	}
	// A positive result passes through unlogged and leaves the job error unset; fdp_table treats
	// it as a failure and turns it into -EIO.
	ret = td->io_ops->fdp_fetch_ruhs(td, f, ruhs);
	if (ret < 0) {
		zub_job_error(td, -ret, "fdp_fetch_ruhs", nullptr, "dataplacement", __LINE__);
		log_err("%s: fdp fetch ruhs failed (%d)\n", f->file_name, -ret);
	}
	return ret;
}

/* The device's IDs, or those at the job's plids indexes: 0 or a negative errno. */
static int fdp_table(struct thread_data *td, struct zub_file *f, struct zub_ruhs_info **out)
{
	const struct thread_options *o = &td->o;
	struct zub_ruhs_info probe = {}, *dev, *ruhs;
	uint32_t nr;
	int ret;

	/* the first query only learns how many IDs the device has */
	ret = fdp_ruh_info(td, f, &probe);
	if (ret) {
		log_info("zub: ruh info failed for %s (%d)\n", f->file_name, ret < 0 ? -ret : ret);
		return ret < 0 ? ret : -EIO;
	}
	nr = probe.nr_ruhs;
	if (!nr) {
		log_err("zub: %s has no placement IDs (reclaim unit handles) for "
			"dataplacement=fdp\n", f->file_name);
		return -EINVAL;
	}
	dev = alloc_ruhs(nr);
	if (!dev) {
		log_err("zub: ruhs buffer realloc failed for %s\n", f->file_name);
		return -ENOMEM;
	}
	ret = fdp_ruh_info(td, f, dev);
	if (ret) {
		log_info("zub: ruh info failed for %s (%d)\n", f->file_name, ret < 0 ? -ret : ret);
		sfree(dev);
		return ret < 0 ? ret : -EIO;
	}
	/* no more IDs than the table was made for, whatever the device says now */
	nr = std::min(nr, dev->nr_ruhs);

	// The job's plids are indexes into the device's list, not IDs: with device IDs 5, 7, 9 and
	// plids 2,0 the table becomes 9, 5, and an index of 3 is refused.
	if (o->dp_nr_ids) {
		for (uint32_t i = 0; i < o->dp_nr_ids; i++) {
			if (o->dp_ids[i] >= nr) {
				log_err("zub: for %s PID index %d must be smaller than %d\n",
					f->file_name, o->dp_ids[i], (int) nr);
				sfree(dev);
				return -EINVAL;
			}
		}
		ruhs = alloc_ruhs(o->dp_nr_ids);
		if (ruhs)
			for (uint32_t i = 0; i < o->dp_nr_ids; i++)
				ruhs->plis[i] = dev->plis[o->dp_ids[i]];
	} else {
		ruhs = alloc_ruhs(std::min<uint32_t>(nr, ZUB_DP_MAX_IDS));
		if (ruhs)
			memcpy(ruhs->plis, dev->plis, ruhs->nr_ruhs * sizeof(ruhs->plis[0]));
	}
	sfree(dev);
	if (!ruhs)
		return -ENOMEM;
	*out = ruhs;
	return 0;
}

static int dp_read_scheme(struct thread_data *td, struct zub_file *f)
{
	const char *name = td->o.dp_scheme_file;
	struct zub_ruhs_scheme *scheme;
	unsigned long long start, end;
	unsigned short pli;
	FILE *fp;

	if (!name) {
		log_err("zub: plid_select=scheme needs a scheme file (dp_scheme)\n");
		return -EINVAL;
	}
	fp = fopen(name, "re");
	if (!fp) {
		// Saved at once, as the logging below may change errno.
		const int err = errno;

		log_err("zub: ruh scheme failed to open scheme file %s\n", name);
		return -err;
	}
	scheme = (struct zub_ruhs_scheme *) scalloc(1, sizeof(*scheme));
	if (!scheme) {
		fclose(fp);
		return -ENOMEM;
	}
	// Reading ends at the first entry that is not three numbers; the ones before it are kept.
	while (fscanf(fp, "%llu,%llu,%hu\n", &start, &end, &pli) == 3) {
		// Tested after a successful read, so the message needs a real 33rd entry; a file of
		// exactly 32 gives none.
		if (scheme->nr_schemes == DP_MAX_SCHEME_ENTRIES) {
			log_info("zub: too many scheme entries in %s. Only the first %d scheme "
				 "entries are applied\n", name, DP_MAX_SCHEME_ENTRIES);
			break;
		}
		scheme->scheme_entries[scheme->nr_schemes++] = { start, end, pli };
	}
	fclose(fp);
	f->ruhs_scheme = scheme;
	return 0;
}

static int dp_init_file(struct thread_data *td, struct zub_file *f)
{
	const struct thread_options *o = &td->o;
	struct zub_ruhs_info *ruhs = nullptr;
	int ret;

	if (o->dp_type == ZUB_DP_STREAMS) {
		if (!o->dp_nr_ids) {
			log_err("zub: stream IDs must be provided for dataplacement=streams\n");
			return -EINVAL;
		}
		ruhs = alloc_ruhs(o->dp_nr_ids);
		if (!ruhs)
			return -ENOMEM;
		// For streams the plids are the IDs themselves, not indexes.
		memcpy(ruhs->plis, o->dp_ids, o->dp_nr_ids * sizeof(ruhs->plis[0]));
	} else {
		ret = fdp_table(td, f, &ruhs);
		if (ret)
			return ret;
	}
	f->ruhs_info = ruhs;

	if (o->dp_id_select == ZUB_DP_SCHEME && !f->ruhs_scheme)
		return dp_read_scheme(td, f);
	return 0;
}

int dp_init(struct thread_data *td)
{
	for (unsigned int i = 0; i < td->files_index; i++) {
		struct zub_file *f = td->files[i];
		int ret;

		// A file that has its table is passed over, so a repeated call keeps its IDs and position.
		if (!f || f->ruhs_info)
			continue;
		ret = dp_init_file(td, f);
		if (ret)
			return ret;
	}
	return 0;
}

void dp_fill_dspec_data(struct thread_data *td, struct io_u *io_u)
{
	struct zub_file *f = io_u->file;
	struct zub_ruhs_info *ruhs = f ? f->ruhs_info : nullptr;
	uint16_t id = 0;

	if (!ruhs || io_u->ddir != DDIR_WRITE) {
		io_u->dtype = ZUB_DTYPE_NONE;
		io_u->dspec = 0;
		return;
	}

	switch (td->o.dp_id_select) {
	case ZUB_DP_SCHEME: {
		const struct zub_ruhs_scheme *scheme = f->ruhs_scheme;

		// Ranges include their start and exclude their end, and the first match wins: with
		// 0,4096,1 and 4096,8192,2 offset 4096 gets ID 2. An offset in no range keeps ID 0.
		for (uint16_t i = 0; scheme && i < scheme->nr_schemes; i++) {
			const struct zub_ruhs_scheme_entry *e = &scheme->scheme_entries[i];

			if (io_u->offset >= e->start_offset && io_u->offset < e->end_offset) {
				id = e->pli;
				break;
			}
		}
		break;
	}
	case ZUB_DP_RANDOM: {
		const uint64_t r = __rand(&td->fdp_state);
		// Scales r to a fraction of the table: for 4 IDs and a 32-bit r of 0x80000000, 4 * 0.5
		// gives index 2.
		const double scale = td->fdp_state.use64 ? 0x1p-64 : 0x1p-32;
		uint32_t idx = (uint32_t) ((double) ruhs->nr_ruhs * (double) r * scale);

		/* r near the top of 64 bits rounds up to a whole share */
		if (idx >= ruhs->nr_ruhs)
			idx = ruhs->nr_ruhs - 1;
		ruhs->pli_loc = idx;
		id = ruhs->plis[idx];
		break;
	}
	default:
		// The position may rest one past the end between calls and wraps here: 3 IDs give indexes
		// 0, 1, 2, 0.
		if (ruhs->pli_loc >= ruhs->nr_ruhs)
			ruhs->pli_loc = 0;
		id = ruhs->plis[ruhs->pli_loc++];
		break;
	}

	io_u->dspec = id;
	io_u->dtype = td->o.dp_type == ZUB_DP_FDP ? ZUB_DTYPE_FDP : ZUB_DTYPE_STREAMS;
	dprint(FD_IO, "dtype set to 0x%x, dspec set to 0x%x\n", io_u->dtype, io_u->dspec);
}

// Cleared pointers make a second call do nothing and let dp_init build the tables again.
void fdp_free_ruhs_info(struct zub_file *f)
{
	if (f->ruhs_info) {
		sfree(f->ruhs_info);
		f->ruhs_info = nullptr;
	}
	if (f->ruhs_scheme) {
		sfree(f->ruhs_scheme);
		f->ruhs_scheme = nullptr;
	}
}
