/*
 * Per-unit I/O priorities: the tables behind cmdprio_percentage,
 * cmdprio_class, cmdprio, cmdprio_hint and cmdprio_bssplit, and the draw
 * that picks a unit's priority at queue time.
 */
#include "engines/cmdprio.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include "io_u.h"
#include "lib/rand.h"
#include "log.h"
#include "options-cb.h"
#include "stat.h"
#include "zub.h"

#define IOPRIO_WHO_PROCESS	1

/* The split's entries per direction while it is parsed; trims are not kept. */
struct cmdprio_parse {
	struct split_prio *entries[CMDPRIO_DIRS];
	int nr_entries[CMDPRIO_DIRS];
};

static int zub_cmdprio_bssplit_ddir(struct thread_options *o, void *cb_arg, enum zub_ddir ddir,
				    char *str, bool)
{
	struct cmdprio_parse *parse = (struct cmdprio_parse *) cb_arg;

	if (ddir == DDIR_TRIM)
		return 0;
	free(parse->entries[ddir]);
	parse->entries[ddir] = nullptr;
	parse->nr_entries[ddir] = 0;
	return split_parse_prio_ddir(o, &parse->entries[ddir], &parse->nr_entries[ddir], str);
}

static bool td_does(const struct thread_data *td, int ddir)
{
	return ddir == DDIR_READ ? td_read(td) : td_write(td);
}

/*
 * The distinct priorities of a direction, the job's own first: the slot of
 * prio in that list, appended when new.
 */
static uint16_t prio_slot(uint32_t *list, uint32_t *nr, uint32_t prio)
{
	for (uint32_t i = 0; i < *nr; i++)
		if (list[i] == prio)
			return (uint16_t) i;
	list[*nr] = prio;
	return (uint16_t) (*nr)++;
}

/* One statistics slot per distinct priority, each knowing its priority. */
static int alloc_prio_stats(struct thread_data *td, int ddir, const uint32_t *list, uint32_t nr)
{
	if (alloc_clat_prio_stat_ddir(&td->ts, ddir, nr))
		return 1;
	for (uint32_t i = 0; i < nr; i++)
		td->ts.clat_prio[ddir][i].ioprio = list[i];
	return 0;
}

static int cmdprio_perc_init(struct thread_data *td, struct cmdprio *cmdprio)
{
	const struct cmdprio_options *o = cmdprio->options;

	for (int d = 0; d < CMDPRIO_DIRS; d++) {
		struct cmdprio_prio *e = &cmdprio->perc_entry[d];
		uint32_t list[2] = { td->ts.ioprio, 0 };
		uint32_t nr = 1;

		if (!o->percentage[d] || !td_does(td, d))
			continue;
		e->prio = (int32_t) zub_ioprio_value(o->prio_class[d], o->level[d], o->hint[d]);
		e->perc = o->percentage[d];
		e->clat_prio_index = prio_slot(list, &nr, (uint32_t) e->prio);
		if (alloc_prio_stats(td, d, list, nr))
			return 1;
	}
	return 0;
}

/* The entries of one direction, sorted by block size, grouped per block size. */
static int cmdprio_bs_init(struct thread_data *td, struct cmdprio *cmdprio, int d,
			   const struct split_prio *entries, int nr_entries)
{
	const struct cmdprio_options *o = cmdprio->options;
	struct cmdprio_bs_prio_desc *desc = &cmdprio->bs_prio_desc[d];
	uint32_t *list = (uint32_t *) calloc((size_t) nr_entries + 1, sizeof(*list));
	uint32_t nr = 0;
	int ret = 1;

	desc->bs_prios = (struct cmdprio_bs_prio *) calloc((size_t) nr_entries,
							   sizeof(*desc->bs_prios));
	if (!list || !desc->bs_prios)
		goto out;
	prio_slot(list, &nr, td->ts.ioprio);

	for (int i = 0; i < nr_entries; i++) {
		const struct split_prio *sp = &entries[i];
		struct cmdprio_bs_prio *bsp;
		struct cmdprio_prio *p;

		if (!desc->nr_bs_prios || desc->bs_prios[desc->nr_bs_prios - 1].bs != sp->bs) {
			bsp = &desc->bs_prios[desc->nr_bs_prios++];
			bsp->bs = sp->bs;
			bsp->prios = (struct cmdprio_prio *) calloc((size_t) nr_entries,
								    sizeof(*bsp->prios));
			if (!bsp->prios)
				goto out;
		}
		bsp = &desc->bs_prios[desc->nr_bs_prios - 1];
		bsp->tot_perc += sp->perc;
		if (bsp->tot_perc > 100) {
			log_err("zub: cmdprio_bssplit total percentage for bs: %lu exceeds 100\n",
				(unsigned long) bsp->bs);
			goto out;
		}
		p = &bsp->prios[bsp->nr_prios++];
		p->perc = sp->perc;
		p->prio = sp->prio != -1 ? sp->prio :
			  (int32_t) zub_ioprio_value(o->prio_class[d], o->level[d], o->hint[d]);
		p->clat_prio_index = prio_slot(list, &nr, (uint32_t) p->prio);
	}
	ret = alloc_prio_stats(td, d, list, nr);
out:
	free(list);
	return ret;
}

static int cmdprio_bssplit_init(struct thread_data *td, struct cmdprio *cmdprio)
{
	struct cmdprio_parse parse = {};
	std::string text = cmdprio->options->bssplit_str;
	int ret;

	/* blanks around the whole value are no part of it */
	text.erase(0, text.find_first_not_of(" \t"));
	text.erase(text.find_last_not_of(" \t") + 1);
	ret = str_split_parse(td, text.data(), zub_cmdprio_bssplit_ddir, &parse, false);
	for (int d = 0; !ret && d < CMDPRIO_DIRS; d++)
		if (parse.nr_entries[d] && td_does(td, d))
			ret = cmdprio_bs_init(td, cmdprio, d, parse.entries[d], parse.nr_entries[d]);
	for (int d = 0; d < CMDPRIO_DIRS; d++)
		free(parse.entries[d]);
	return ret;
}

/*
 * The kernel checks a unit's priority when the unit is submitted, and a
 * priority this user may not have fails every unit that carries it. Each one
 * is asked of the kernel here instead, on the job's own thread, which then
 * gets its own priority back.
 */
static int cmdprio_kernel_check(struct thread_data *td)
{
	for (int d = 0; d < CMDPRIO_DIRS; d++) {
		for (uint32_t i = 1; i < td->ts.nr_clat_prio[d]; i++) {
			const uint32_t prio = td->ts.clat_prio[d][i].ioprio;
			int err;

			if (!syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, prio)) {
				syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, td->ioprio);
				continue;
			}
			err = errno;
			log_err("zub: %s: the kernel refuses I/O priority class %u level %u hint %u: "
				"%s%s\n", td->o.name, prio >> 13, prio & 7, (prio >> 3) & 0x3ff,
				strerror(err),
				err == EPERM && prio >> 13 == 1 ?
					" (the real-time class needs CAP_SYS_NICE)" : "");
			return 1;
		}
	}
	return 0;
}

int zub_cmdprio_init(struct thread_data *td, struct cmdprio *cmdprio,
		     struct cmdprio_options *options)
{
	const bool has_bssplit = options->bssplit_str && options->bssplit_str[0];
	const bool has_perc = options->percentage[DDIR_READ] || options->percentage[DDIR_WRITE];
	int ret;

	memset(cmdprio, 0, sizeof(*cmdprio));
	cmdprio->options = options;
	if (has_bssplit && has_perc) {
		log_err("%s: cmdprio_percentage and cmdprio_bssplit options are mutually "
			"exclusive\n", td->o.name);
		return 1;
	}
	if (has_perc)
		cmdprio->mode = CMDPRIO_MODE_PERC;
	else if (has_bssplit)
		cmdprio->mode = CMDPRIO_MODE_BSSPLIT;
	else
		return 0;

	ret = cmdprio->mode == CMDPRIO_MODE_PERC ? cmdprio_perc_init(td, cmdprio) :
						   cmdprio_bssplit_init(td, cmdprio);
	if (!ret)
		ret = cmdprio_kernel_check(td);
	if (ret) {
		zub_cmdprio_cleanup(cmdprio);
		free_clat_prio_stats(&td->ts);
	}
	return ret;
}

/* A draw in 0..99 against the shares of the unit's direction or block size. */
static const struct cmdprio_prio *cmdprio_pick(struct thread_data *td,
					       const struct cmdprio *cmdprio,
					       const struct io_u *io_u)
{
	const struct cmdprio_bs_prio_desc *desc = &cmdprio->bs_prio_desc[io_u->ddir];
	uint32_t r, sum = 0;

	if (cmdprio->mode == CMDPRIO_MODE_PERC) {
		const struct cmdprio_prio *p = &cmdprio->perc_entry[io_u->ddir];

		if (!p->perc)
			return nullptr;
		return (uint32_t) rand_between(&td->prio_state, 0, 99) < p->perc ? p : nullptr;
	}
	for (uint32_t i = 0; i < desc->nr_bs_prios; i++) {
		const struct cmdprio_bs_prio *bsp = &desc->bs_prios[i];

		if (bsp->bs != io_u->buflen)
			continue;
		if (!bsp->tot_perc)
			return nullptr;
		r = (uint32_t) rand_between(&td->prio_state, 0, 99);
		for (uint32_t j = 0; j < bsp->nr_prios; j++) {
			sum += bsp->prios[j].perc;
			if (sum > r)
				return &bsp->prios[j];
		}
		return nullptr;
	}
	return nullptr;
}

bool zub_cmdprio_set_ioprio(struct thread_data *td, struct cmdprio *cmdprio, struct io_u *io_u)
{
	const struct cmdprio_prio *p;

	if (io_u->ddir != DDIR_READ && io_u->ddir != DDIR_WRITE)
		return false;
	p = cmdprio_pick(td, cmdprio, io_u);
	if (!p)
		return false;
	io_u->ioprio = (uint16_t) p->prio;
	io_u->clat_prio_index = p->clat_prio_index;
	return true;
}

void zub_cmdprio_cleanup(struct cmdprio *cmdprio)
{
	for (int d = 0; d < CMDPRIO_DIRS; d++) {
		struct cmdprio_bs_prio_desc *desc = &cmdprio->bs_prio_desc[d];

		for (uint32_t i = 0; desc->bs_prios && i < desc->nr_bs_prios; i++)
			free(desc->bs_prios[i].prios);
		free(desc->bs_prios);
		desc->bs_prios = nullptr;
		desc->nr_bs_prios = 0;
	}
	cmdprio->options = nullptr;
}
