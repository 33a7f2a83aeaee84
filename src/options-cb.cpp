/*
 * Turns the text or number of one job option into fields of the job, and checks it on the way.
 * Each callback gets the thread_options record, steps back to its job, cuts up a private copy of
 * the text and stores results only in the forms the rest of the program reads. Several callbacks
 * read an enum or direction of the same option that must already be stored, and then handle only
 * the text after the colon. Non-zero means refusal. On a dry run many callbacks skip the work,
 * while others still parse to catch bad text and then discard what they built.
 */
#include "options-cb.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numa.h>
#include <string>
#include <sys/stat.h>
#include "compiler.h"
#include "file.h"
#include "gettime.h"
#include "init.h"
#include "lib/pattern.h"
#include "log.h"
#include "options.h"
#include "os/os.h"
#include "parse.h"
#include "server.h"
#include "verify.h"

// Process-wide and not per job: one job that asks for it through str_exitall_cb sets it for the
// whole run, and nothing here clears it again.
bool exitall_on_terminate;

static struct thread_data *opts_to_td(struct thread_options *o)
{
	// Plain pointer arithmetic, so o must be the member inside a real thread_data. A
	// thread_options record standing on its own would yield a pointer to unrelated memory.
	return container_of(o, struct thread_data, o);
}

/*
 * The option engine hands every callback the record its offsets point
 * into, the job's thread_options; the job is the record around it.
 */
static struct thread_data *cb_data_to_td(void *data)
{
	return opts_to_td((struct thread_options *) data);
}

/* The value text with blanks (and comments) trimmed at both ends. */
static std::string trimmed(const char *input)
{
	std::string s = input ? input : "";
	char *p = s.data();

	// The front strip moves p forward and the end strip cuts the text at p, both inside s.
	// Building a fresh string from p drops what lies outside. Null input ends up as an empty
	// string.
	strip_blank_front(&p);
	strip_blank_end(p);
	return std::string(p);
}

/* Trimmed text after the first ':', or false when there is no ':'. */
static bool opt_postfix(const char *str, std::string *out)
{
	// Only the first colon counts, so "zipf:1.2:0.5" yields "1.2:0.5" and a second value stays for
	// the caller to split. A colon with nothing behind it still returns true, with an empty *out;
	// without a colon *out is left alone.
	const char *p = str ? strchr(str, ':') : nullptr;

	if (!p)
		return false;
	*out = trimmed(p + 1);
	return true;
}

/*
 * An unsigned number that fills the whole text: no sign, no blanks, no
 * trailing characters, nothing above max. base 0 takes "0x" hex and a
 * leading 0 as octal.
 */
static bool parse_uint(const char *s, int base, unsigned long long max, unsigned long long *out)
{
	unsigned long long v;
	char *end;

	// strtoull itself would skip blanks and accept a sign, turning "-1" into the largest 64-bit
	// value. Requiring a digit first shuts that out, and an empty string too.
	if (!s || !isdigit((unsigned char) *s))
		return false;
	// strtoull reports overflow only through errno and does not reset it on success, so a stale
	// value would make a good number fail.
	errno = 0;
	v = strtoull(s, &end, base);
	if (errno || *end || v > max)
		return false;
	*out = v;
	return true;
}

/* Blanks around one list entry are no part of it. */
static char *trim_token(char *t)
{
	// Works in place: trailing blanks are overwritten with NULs and the result points into the
	// same buffer. The caller's own pointer still includes the leading blanks, so the returned one
	// has to be used.
	char *e;

	while (isspace((unsigned char) *t))
		t++;
	e = t + strlen(t);
	while (e > t && isspace((unsigned char) e[-1]))
		*--e = '\0';
	return t;
}

// Null stands for both an empty string and a failed allocation; only the log message tells them
// apart. The caller owns the result.
static char *dup_or_null(const std::string &s)
{
	if (s.empty())
		return nullptr;
	char *p = strdup(s.c_str());

	if (!p)
		log_err("zub: out of memory\n");
	return p;
}

// Takes over value, which must come from malloc or be null, and frees what the field held. Value
// must not point into the old string, as that is gone before the assignment.
static void replace_string(char **field, char *value)
{
	free(*field);
	*field = value;
}

/* ---- per-direction splits ---- */

int str_split_parse(struct thread_data *td, char *str, split_parse_fn *fn, void *eo, bool data)
{
	// Splits "read,write,trim" by direction and calls fn once for each. With two parts the second
	// serves write and trim: "4k,8k" gives read 4k, write 8k, trim 8k. The first failing call ends
	// the work, so directions handled before it keep what fn stored and the caller has to clean
	// up.
	char *odir, *ddir;
	int ret;

	odir = strchr(str, ',');
	if (!odir) {
		// fn cuts the text it is given into pieces, so each direction needs its own copy. The
		// original goes to the last call, when nobody needs it whole any more.
		std::string w(str), t(str);

		ret = fn(&td->o, eo, DDIR_WRITE, w.data(), data);
		if (!ret)
			ret = fn(&td->o, eo, DDIR_TRIM, t.data(), data);
		if (!ret)
			ret = fn(&td->o, eo, DDIR_READ, str, data);
		return ret;
	}

	*odir++ = '\0';
	ddir = strchr(odir, ',');
	if (ddir) {
		*ddir++ = '\0';
		ret = fn(&td->o, eo, DDIR_TRIM, ddir, data);
	} else {
		// The same text is still needed for write below, so trim works on a copy.
		std::string t(odir);

		ret = fn(&td->o, eo, DDIR_TRIM, t.data(), data);
	}
	if (!ret)
		ret = fn(&td->o, eo, DDIR_WRITE, odir, data);
	if (!ret)
		ret = fn(&td->o, eo, DDIR_READ, str, data);
	return ret;
}

// Marks an entry that came without a share. It fits in 32 bits, so the mark survives the cast to
// the uint32_t perc of struct bssplit and can still be compared there.
#define SPLIT_MISSING	0xffffffffULL

// One direction's list before it is checked: val1 is the number before the slash, val2 the one
// after it. The first nr slots are valid. Both arrays hold ZONESPLIT_MAX entries, so no max_splits
// passed to split_parse_ddir may be larger, BSSPLIT_MAX included.
struct split {
	unsigned int nr;
	unsigned long long val1[ZONESPLIT_MAX];
	unsigned long long val2[ZONESPLIT_MAX];
};

// str_to_decimal returns non-zero on failure. The sign is tested before the cast because a
// negative number would turn into a huge size.
static bool split_size(struct thread_options *o, const char *s, unsigned long long *out)
{
	long long v;

	if (str_to_decimal(s, &v, 1, o, 0, 0) || v < 0)
		return false;
	*out = (unsigned long long) v;
	return true;
}

/*
 * "value[/second]:..." up to an empty entry. The second value is a
 * percentage (relative: over 100 is 100, 0 or none is missing) or a size
 * (absolute: none is 0).
 */
static int split_parse_ddir(struct thread_options *o, struct split *split, char *str,
			    bool absolute, unsigned int max_splits)
{
	unsigned int i = 0;
	char *fname;

	// Set first so that a failed parse leaves an empty list behind; the real count is stored only
	// once the loop is done.
	split->nr = 0;
	while ((fname = strsep(&str, ":")) != nullptr) {
		unsigned long long perc, val;
		char *perc_str;

		// An empty entry ends the list without an error: "4096/50::8192/50" yields one entry.
		if (!*fname)
			break;
		perc_str = strchr(fname, '/');
		if (perc_str) {
			*perc_str++ = '\0';
			if (absolute) {
				if (!split_size(o, perc_str, &perc))
					goto fail;
			} else if (!*perc_str) {
				perc = SPLIT_MISSING;
			} else {
				// parse_uint also refuses a number too long for 64 bits. Such a share is still
				// only "more than 100", so text made of digits alone is capped like 250 would be,
				// while "5x" fails.
				if (!parse_uint(perc_str, 10, ULLONG_MAX, &perc)) {
					if (!isdigit((unsigned char) *perc_str))
						goto fail;
					/* all digits but too many of them */
					for (const char *c = perc_str; *c; c++)
						if (!isdigit((unsigned char) *c))
							goto fail;
					perc = 100;
				}
				// A share of 250 becomes 100. A share of 0 is treated as not given, so the entry
				// later receives part of what the others leave over.
				if (perc > 100)
					perc = 100;
				else if (!perc)
					perc = SPLIT_MISSING;
			}
		} else {
			perc = absolute ? 0 : SPLIT_MISSING;
		}
		if (!split_size(o, fname, &val))
			goto fail;

		split->val1[i] = val;
		split->val2[i] = perc;
		i++;
		// Reaching the limit is not a failure: the entries read so far are kept and the rest of
		// the text is ignored.
		if (i == max_splits) {
			log_err("zub: hit max of %d split entries\n", i);
			break;
		}
	}
	split->nr = i;
	return 0;
fail:
	log_err("zub: split conversion failed\n");
	return 1;
}

// Sorts by rising share. Comparing twice instead of subtracting avoids the wrap of unsigned
// values, which would give the wrong sign.
static int bssplit_cmp(const void *p1, const void *p2)
{
	const struct bssplit *b1 = (const struct bssplit *) p1;
	const struct bssplit *b2 = (const struct bssplit *) p2;

	return (b1->perc > b2->perc) - (b1->perc < b2->perc);
}

// Pointer and count are cleared together so that no loop over the count can meet a freed table.
// Calling it twice does no harm, since free accepts null.
static void drop_bssplit(struct thread_options *o, int ddir)
{
	free(o->bssplit[ddir]);
	o->bssplit[ddir] = nullptr;
	o->bssplit_nr[ddir] = 0;
}

// Builds the block size table of one direction; str_split_parse calls it up to three times. The
// old table goes only after the new text has parsed, and an empty list then leaves the direction
// without a table. Later failures also leave it without one.
static int bssplit_ddir(struct thread_options *o, void *, enum zub_ddir ddir, char *str, bool data)
{
	unsigned long long perc = 0, max_bs = 0, min_bs = ULLONG_MAX;
	unsigned int perc_missing = 0;
	struct split split;
	struct bssplit *bss;

	memset(&split, 0, sizeof(split));
	if (split_parse_ddir(o, &split, str, data, BSSPLIT_MAX))
		return 1;
	drop_bssplit(o, ddir);
	if (!split.nr)
		return 0;

	bss = (struct bssplit *) calloc(split.nr, sizeof(*bss));
	if (!bss) {
		log_err("zub: out of memory\n");
		return 1;
	}
	for (unsigned int i = 0; i < split.nr; i++) {
		max_bs = std::max(max_bs, split.val1[i]);
		min_bs = std::min(min_bs, split.val1[i]);
		bss[i].bs = split.val1[i];
		bss[i].perc = (uint32_t) split.val2[i];
		if (split.val2[i] == SPLIT_MISSING)
			perc_missing++;
		else
			perc += split.val2[i];
	}

	/* Whatever the missing shares would get, the given ones already overrun. */
	if (perc > 100) {
		log_err("zub: bssplit percentages add to more than 100%%\n");
		free(bss);
		return 1;
	}
	// Entries without a share divide the rest evenly, rounded down. In "4096/50:8192:16384" perc
	// is 50 and perc_missing is 2, so each of the last two gets (100 - 50) / 2 = 25.
	if (perc_missing) {
		/* A lone size without a share gets none. */
		if (perc_missing == 1 && split.nr == 1)
			perc = 100;
		// For a lone size perc was just set to 100, so the formula yields 0 and the size is
		// carried by min_bs and max_bs, which are both equal to it.
		for (unsigned int i = 0; i < split.nr; i++)
			if (bss[i].perc == SPLIT_MISSING)
				bss[i].perc = (uint32_t) ((100 - perc) / perc_missing);
	}

	// From here on nothing can fail. The job takes ownership of bss, to be released through
	// drop_bssplit.
	o->min_bs[ddir] = min_bs;
	o->max_bs[ddir] = max_bs;
	qsort(bss, split.nr, sizeof(*bss), bssplit_cmp);
	o->bssplit[ddir] = bss;
	o->bssplit_nr[ddir] = split.nr;
	return 0;
}

// A dry run parses everything so that bad text is reported, then throws the tables away. A failure
// in a later direction also drops the tables of the earlier ones, so no half-set split remains.
int str_bssplit_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	std::string s = trimmed(input);
	int ret;

	ret = str_split_parse(td, s.data(), bssplit_ddir, nullptr, false);
	if (ret || parse_dryrun())
		for (int i = 0; i < DDIR_RWDIR_CNT; i++)
			drop_bssplit(&td->o, i);
	return ret;
}

// Same rule as drop_bssplit: table and count change together.
static void drop_zone_split(struct thread_options *o, int ddir)
{
	free(o->zone_split[ddir]);
	o->zone_split[ddir] = nullptr;
	o->zone_split_nr[ddir] = 0;
}

// Builds the zone table of one direction. Access shares must add up to exactly 100. The part after
// the slash is a share of the space in relative mode and a size in absolute mode. The old table is
// dropped before the checks, so refused text leaves this direction empty.
static int zone_split_ddir(struct thread_options *o, void *, enum zub_ddir ddir, char *str,
			   bool absolute)
{
	unsigned long long perc = 0, sperc = 0;
	unsigned int sperc_missing = 0;
	struct split split;
	struct zone_split *zsp;

	memset(&split, 0, sizeof(split));
	if (split_parse_ddir(o, &split, str, absolute, ZONESPLIT_MAX))
		return 1;
	drop_zone_split(o, ddir);
	if (!split.nr)
		return 0;

	for (unsigned int i = 0; i < split.nr; i++) {
		/* an access share above 100 would not fit its byte */
		if (split.val1[i] > 100) {
			// Leaving the large value in perc makes the check after the loop report it. Stopping
			// at once also keeps the sum from wrapping around with huge inputs.
			perc = split.val1[i];
			break;
		}
		perc += split.val1[i];
		// In absolute mode val2 is a size, so adding it up as a percentage or comparing it with
		// SPLIT_MISSING would make no sense.
		if (absolute)
			continue;
		if (split.val2[i] == SPLIT_MISSING)
			sperc_missing++;
		else
			sperc += split.val2[i];
	}
	if (perc > 100 || sperc > 100) {
		log_err("zub: zone_split percentages add to more than 100%%\n");
		return 1;
	}
	if (perc < 100) {
		log_err("zub: access percentage don't add up to 100 for zoned random distribution (got=%u)\n",
			(unsigned int) perc);
		return 1;
	}

	zsp = (struct zone_split *) calloc(split.nr, sizeof(*zsp));
	if (!zsp) {
		log_err("zub: out of memory\n");
		return 1;
	}
	// A single zone without a size share gets 0: sperc becomes 100 and nothing is left to divide.
	// With "60/10:40" the second zone gets (100 - 10) / 1 = 90 instead.
	if (sperc_missing == 1 && split.nr == 1)
		sperc = 100;
	// The casts to one byte lose nothing because each share was held to 100 above. The division
	// happens only for an entry that was counted in sperc_missing, so the divisor is at least 1.
	// The field of the other mode stays 0 from calloc.
	for (unsigned int i = 0; i < split.nr; i++) {
		zsp[i].access_perc = (uint8_t) split.val1[i];
		if (absolute)
			zsp[i].size = split.val2[i];
		else if (split.val2[i] == SPLIT_MISSING)
			zsp[i].size_perc = (uint8_t) ((100 - sperc) / sperc_missing);
		else
			zsp[i].size_perc = (uint8_t) split.val2[i];
	}
	o->zone_split[ddir] = zsp;
	o->zone_split_nr[ddir] = split.nr;
	return 0;
}

// Expects the whole option text including its prefix, and the prefix must fit the mode.
// str_random_distribution_cb picks the mode from the distribution already stored in the job.
int parse_zoned_distribution(struct thread_data *td, const char *input, bool absolute)
{
	const char *pre = absolute ? "zoned_abs:" : "zoned:";
	std::string s = trimmed(input);
	int ret;

	if (s.compare(0, strlen(pre), pre)) {
		log_err("zub: mismatch in zoned input <%s>\n", s.c_str());
		return 1;
	}
	ret = str_split_parse(td, s.data() + strlen(pre), zone_split_ddir, nullptr, absolute);

	// Printed before the tables are dropped, so a dry run with parse debugging still shows what
	// was understood.
	for (int i = 0; i < DDIR_RWDIR_CNT; i++) {
		dprint(FD_PARSE, "zone ddir %d (nr=%u): \n", i, td->o.zone_split_nr[i]);
		for (unsigned int j = 0; j < td->o.zone_split_nr[i]; j++) {
			struct zone_split *zsp = &td->o.zone_split[i][j];

			if (absolute)
				dprint(FD_PARSE, "\t%d: %u/%llu\n", j, zsp->access_perc,
				       (unsigned long long) zsp->size);
			else
				dprint(FD_PARSE, "\t%d: %u/%u\n", j, zsp->access_perc,
				       zsp->size_perc);
		}
	}

	if (ret || parse_dryrun())
		for (int i = 0; i < DDIR_RWDIR_CNT; i++)
			drop_zone_split(&td->o, i);
	return ret;
}

/* "value[:center]" after a distribution name. */
static bool split_parse_distr(const std::string &str, double *val, double *center)
{
	// For "1.2:0.3" val becomes 1.2 and center 0.3. Without a colon center is not written, so the
	// caller's preset -1.0 stays. Note that str_to_float returns true on success, the reverse of
	// str_to_decimal.
	std::string v = str;
	size_t colon = v.find(':');

	if (colon != std::string::npos) {
		std::string c = v.substr(colon + 1);

		v.resize(colon);
		if (!str_to_float(c.c_str(), center, 0))
			return false;
	}
	return str_to_float(v.c_str(), val, 0);
}

// -1.0 is the callers' preset for "no center given". NaN fails each of the comparisons and is
// refused.
static bool center_ok(double center)
{
	return center == -1.0 || (center >= 0.0 && center <= 1.0);
}

// Works in two passes over the distribution type, which must already be stored: the first picks
// the default or hands zoned text on, the second checks the range once a suffix may have replaced
// the default. Types without a parameter return at once.
int str_random_distribution_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	double val, center = -1.0;
	std::string nr;

	switch (td->o.random_distribution) {
	case ZUB_RAND_DIST_ZIPF:
		val = ZUB_DEF_ZIPF;
		break;
	case ZUB_RAND_DIST_PARETO:
		val = ZUB_DEF_PARETO;
		break;
	case ZUB_RAND_DIST_GAUSS:
		val = 0.0;
		break;
	case ZUB_RAND_DIST_ZONED:
		return parse_zoned_distribution(td, input, false);
	case ZUB_RAND_DIST_ZONED_ABS:
		return parse_zoned_distribution(td, input, true);
	default:
		return 0;
	}

	if (opt_postfix(input, &nr) && !split_parse_distr(nr, &val, &center)) {
		log_err("zub: random postfix parsing failed\n");
		return 1;
	}
	if (!center_ok(center)) {
		log_err("zub: distribution center out of range (0 <= center <= 1.0)\n");
		return 1;
	}

	switch (td->o.random_distribution) {
	case ZUB_RAND_DIST_ZIPF:
		// Only exactly 1.0 is shut out here.
		if (val == 1.0) {
			log_err("zub: zipf theta must different than 1.0\n");
			return 1;
		}
		break;
	case ZUB_RAND_DIST_PARETO:
		// Written as a negated "in range" test so that NaN, which fails both comparisons, is
		// refused. The deviation check below does the same.
		if (!(val > 0.0 && val < 1.0)) {
			log_err("zub: pareto input out of range (0 < input < 1.0)\n");
			return 1;
		}
		break;
	// Only gauss can arrive here, as the other types returned in the first switch.
	default:
		if (!(val >= 0.0 && val < 100.0)) {
			log_err("zub: normal deviation out of range (0 <= input < 100.0)\n");
			return 1;
		}
		break;
	}

	// The center is stored even on a dry run; the distribution's own parameter only on a real one.
	td->o.random_center.f = center;
	if (parse_dryrun())
		return 0;
	if (td->o.random_distribution == ZUB_RAND_DIST_ZIPF)
		td->o.zipf_theta.f = val;
	else if (td->o.random_distribution == ZUB_RAND_DIST_PARETO)
		td->o.pareto_h.f = val;
	else
		td->o.gauss_dev.f = val;
	return 0;
}

// Sorts by rising block size, which puts entries for the same size next to each other. qsort gives
// no promise about the order among those.
static int split_prio_cmp(const void *p1, const void *p2)
{
	const struct split_prio *a = (const struct split_prio *) p1;
	const struct split_prio *b = (const struct split_prio *) p2;

	return (a->bs > b->bs) - (a->bs < b->bs);
}

/* "size/perc[/class/level[/hint]]", the fields after the size decimal. */
static bool parse_prio_entry(struct thread_options *o, char *entry, struct split_prio *sp)
{
	unsigned long long f[4] = { 0, 0, 0, 0 };
	unsigned long long bs;
	char *tok[5];
	int nfields = 0;

	// strsep sets entry to null after the last field, so a non-null entry after five fields means
	// there were too many.
	while (entry && nfields < 5) {
		tok[nfields++] = strsep(&entry, "/");
	}
	// Three fields would be a class without its level, which is refused; one, two, four and five
	// fields pass. A lone size has a share of 0.
	if (entry || !*tok[0] || nfields == 3) {
		log_err("zub: invalid cmdprio_bssplit format\n");
		return false;
	}
	if (!split_size(o, tok[0], &bs)) {
		log_err("zub: split conversion failed\n");
		return false;
	}
	for (int i = 1; i < nfields; i++) {
		if (!parse_uint(tok[i], 10, UINT_MAX, &f[i - 1])) {
			log_err("zub: invalid cmdprio_bssplit format\n");
			return false;
		}
	}

	sp->bs = bs;
	sp->perc = (uint32_t) std::min(f[0], 100ULL);
	if (nfields > 2) {
		// Packs level into bits 0 to 2, hint into bits 3 to 12 and class from bit 13, each capped
		// to its width. "4096/50/1/3/2" gives 3 + (2 << 3) + (1 << 13) = 8211. Class 0 is stored
		// as 0x4000, the same bits as class 2.
		unsigned long long cls = f[1], level = f[2], hint = f[3];
		unsigned int cls_part = cls ? (unsigned int) std::min(cls, 3ULL) << 13 : 0x4000;

		sp->prio = (int32_t) (std::min(level, 7ULL) | std::min(hint, 1023ULL) << 3 | cls_part);
	} else {
		// The packed value is at most 32767, so -1 cannot be mistaken for a given priority.
		sp->prio = -1;
	}
	return true;
}

int split_parse_prio_ddir(struct thread_options *o, struct split_prio **entries, int *nr_entries,
			  char *str)
{
	// On success the caller owns *entries and must free it, even when *nr_entries is 0. On failure
	// neither output is written. The text in str is cut up.
	struct split_prio *tmp;
	unsigned int count = 0;
	int nr = 0;
	char *entry;

	// One more than the number of colons is an upper bound for the entries, so the array cannot
	// overflow below. The limit counts empty and zero-share entries as well.
	for (const char *c = str; *c; c++)
		if (*c == ':')
			count++;
	count++;
	if (count > BSSPLIT_MAX) {
		log_err("zub: too many cmdprio_bssplit entries\n");
		return 1;
	}

	tmp = (struct split_prio *) calloc(count, sizeof(*tmp));
	if (!tmp)
		return 1;
	while ((entry = strsep(&str, ":")) != nullptr) {
		struct split_prio sp;

		if (!*entry)
			break;
		if (!parse_prio_entry(o, entry, &sp)) {
			log_err("zub: failed to parse cmdprio_bssplit entry\n");
			free(tmp);
			return 1;
		}
		// An entry with a share of 0 is checked like the others but not kept.
		if (sp.perc)
			tmp[nr++] = sp;
	}
	qsort(tmp, nr, sizeof(*tmp), split_prio_cmp);
	*entries = tmp;
	*nr_entries = nr;
	return 0;
}

/* ---- CPU sets ---- */

static int set_cpus_allowed(os_cpu_mask_t *mask, const char *input)
{
	// Reads a list such as "0-3,8" and rebuilds the mask from nothing. An empty entry ends the
	// list. After an error the mask may hold the CPUs set before it, so the return value has to be
	// checked first.
	std::string s = trimmed(input);
	long max_cpu = cpus_configured();
	char *str = s.data(), *cpu;

	CPU_ZERO(mask);
	while ((cpu = strsep(&str, ",")) != nullptr) {
		unsigned long long first, last;
		char *str2, *cpu2, *end = nullptr;

		cpu = trim_token(cpu);
		if (!*cpu)
			break;
		str2 = cpu;
		// strsep cuts at each dash, leaving the first number at cpu and the last non-empty piece
		// at end. "2-5" gives cpu "2" and end "5"; for "2" or "2-" end equals cpu, which means a
		// single CPU; "-3" leaves an empty first piece, which parse_uint refuses.
		while ((cpu2 = strsep(&str2, "-")) != nullptr) {
			if (!*trim_token(cpu2))
				break;
			end = cpu2;
		}
		if (!parse_uint(trim_token(cpu), 10, ULLONG_MAX, &first) ||
		    (end && end != cpu && !parse_uint(trim_token(end), 10, ULLONG_MAX, &last))) {
			log_err("zub: invalid CPU number in <%s>\n", input);
			return 1;
		}
		if (!end || end == cpu)
			last = first;

		// Both limits are tested inside the loop, so a range with an enormous end stops at the
		// first CPU that does not exist instead of counting on.
		for (unsigned long long c = first; c <= last; c++) {
			if (c >= ZUB_MAX_CPUS) {
				log_err("zub: your OS only supports up to %d CPUs\n", ZUB_MAX_CPUS);
				return 1;
			}
			if (c >= (unsigned long long) max_cpu) {
				log_err("zub: CPU %d too large (max=%ld)\n", (int) c, max_cpu - 1);
				return 1;
			}
			dprint(FD_PARSE, "set cpu allowed %d\n", (int) c);
			CPU_SET((int) c, mask);
		}
	}
	return 0;
}

// Shared front of the three CPU list options, which differ only in the mask they fill. On a dry
// run the list is not even parsed, so CPU numbers are checked only on a real run.
static int cpus_allowed_cb(os_cpu_mask_t *mask, const char *input)
{
	if (!input)
		return 1;
	if (parse_dryrun())
		return 0;
	return set_cpus_allowed(mask, input);
}

int str_cpus_allowed_cb(void *data, const char *input)
{
	return cpus_allowed_cb(&cb_data_to_td(data)->o.cpumask, input);
}

int str_verify_cpus_allowed_cb(void *data, const char *input)
{
	return cpus_allowed_cb(&cb_data_to_td(data)->o.verify_cpumask, input);
}

int str_log_cpus_allowed_cb(void *data, const char *input)
{
	return cpus_allowed_cb(&cb_data_to_td(data)->o.log_gz_cpumask, input);
}

// Takes the CPUs as bits: 0x5 selects CPUs 0 and 2. Each one must exist on this machine.
int str_cpumask_cb(void *data, unsigned long long *val)
{
	struct thread_data *td = cb_data_to_td(data);
	long max_cpu = cpus_configured();

	if (parse_dryrun())
		return 0;
	// The loop below looks at 32 bits only, so higher ones are refused here instead of being
	// dropped silently.
	if (*val >> 32) {
		log_err("zub: cpumask 0x%llx names CPUs beyond 31\n", *val);
		return 1;
	}
	CPU_ZERO(&td->o.cpumask);
	for (int i = 0; i < 32; i++) {
		if (!(*val & (1ULL << i)))
			continue;
		if (i >= max_cpu) {
			log_err("zub: CPU %d too large (max=%ld)\n", i, max_cpu - 1);
			return 1;
		}
		dprint(FD_PARSE, "set cpu allowed %d\n", i);
		CPU_SET(i, &td->o.cpumask);
	}
	return 0;
}

// Reduces the mask to one CPU so that jobs sharing a list can each take their own. The index
// wraps: with CPUs 2, 5 and 7 and cpu_index 4, 4 % 3 = 1 keeps CPU 5. Returns how many CPUs
// remain.
int zub_cpus_split(os_cpu_mask_t *mask, unsigned int cpu_index)
{
	int n = CPU_COUNT(mask), max_cpu = (int) std::min(cpus_configured(), (long) ZUB_MAX_CPUS);
	int index = 0;

	// An empty mask would make the modulo below divide by zero.
	if (!n)
		return 0;
	cpu_index %= (unsigned int) n;
	for (int i = 0; i < max_cpu; i++) {
		if (!CPU_ISSET(i, mask))
			continue;
		if ((unsigned int) index != cpu_index)
			CPU_CLR(i, mask);
		// Counts each CPU that was set on entry, including one just cleared, so index stays the
		// position in the original mask.
		index++;
	}
	return CPU_COUNT(mask);
}

/* ---- error lists ---- */

static const char *const error_names[] = {
	"EPERM", "ENOENT", "ESRCH", "EINTR", "EIO", "ENXIO", "E2BIG", "ENOEXEC", "EBADF", "ECHILD",
	"EAGAIN", "ENOMEM", "EACCES", "EFAULT", "ENOTBLK", "EBUSY", "EEXIST", "EXDEV", "ENODEV",
	"ENOTDIR", "EISDIR", "EINVAL", "ENFILE", "EMFILE", "ENOTTY", "ETXTBSY", "EFBIG", "ENOSPC",
	"ESPIPE", "EROFS", "EMLINK", "EPIPE", "EDOM", "ERANGE", "EDEADLK", "ENAMETOOLONG", "ENOLCK",
	"ENOSYS", "ENOTEMPTY", "ELOOP", "EWOULDBLOCK", "ENOMSG", "EIDRM", "ECHRNG", "EL2NSYNC",
	"EL3HLT", "EL3RST", "ELNRNG", "EUNATCH", "ENOCSI", "EL2HLT", "EBADE", "EBADR", "EXFULL",
	"ENOANO", "EBADRQC", "EBADSLT", "EDEADLOCK", "EBFONT", "ENOSTR", "ENODATA", "ETIME",
	"ENOSR", "ENONET", "ENOPKG", "EREMOTE", "ENOLINK", "EADV", "ESRMNT", "ECOMM", "EPROTO",
	"EMULTIHOP", "EDOTDOT", "EBADMSG", "EOVERFLOW", "ENOTUNIQ", "EBADFD", "EREMCHG", "ELIBACC",
	"ELIBBAD", "ELIBSCN", "ELIBMAX", "ELIBEXEC", "EILSEQ", "ERESTART", "ESTRPIPE", "EUSERS",
	"ENOTSOCK", "EDESTADDRREQ", "EMSGSIZE", "EPROTOTYPE", "ENOPROTOOPT", "EPROTONOSUPPORT",
	"ESOCKTNOSUPPORT", "EOPNOTSUPP", "EPFNOSUPPORT", "EAFNOSUPPORT", "EADDRINUSE",
	"EADDRNOTAVAIL", "ENETDOWN", "ENETUNREACH", "ENETRESET", "ECONNABORTED", "ECONNRESET",
	"ENOBUFS", "EISCONN", "ENOTCONN", "ESHUTDOWN", "ETOOMANYREFS", "ETIMEDOUT", "ECONNREFUSED",
	"EHOSTDOWN", "EHOSTUNREACH", "EALREADY", "EINPROGRESS", "ESTALE", "EUCLEAN", "ENOTNAM",
	"ENAVAIL", "EISNAM", "EREMOTEIO", "EDQUOT", "ENOMEDIUM", "EMEDIUMTYPE", "ECANCELED",
	"ENOKEY", "EKEYEXPIRED", "EKEYREVOKED", "EKEYREJECTED", "EOWNERDEAD", "ENOTRECOVERABLE",
	"ERFKILL", "EHWPOISON",
};
// The position in the table is the Linux errno minus one: "ENOSPC" sits at index 27 and yields 28.
// Inserting or moving a name shifts those behind it; this check catches a wrong length but not a
// wrong order.
static_assert(ZUB_ARRAY_SIZE(error_names) == 133, "error names 1..133 in errno order");

// The match is exact and in upper case. 0 means unknown, which works because no errno has that
// value.
int str2error(const char *name)
{
	for (unsigned int i = 0; i < ZUB_ARRAY_SIZE(error_names); i++) {
		if (strcmp(error_names[i], name))
			continue;
		/* the aliases sit in otherwise unused slots */
		if (i + 1 == 41)
			return EWOULDBLOCK;
		if (i + 1 == 58)
			return EDEADLOCK;
		return (int) i + 1;
	}
	return 0;
}

/* An error name or number; 0 when it names no error. */
static int error_value(const char *s)
{
	unsigned long long v;
	bool neg = *s == '-';

	if (*s == 'E')
		return str2error(s);
	// The sign is dropped, so "-5" and "5" both mean errno 5.
	if (neg)
		s++;
	// Hex is picked out by hand so that other numbers stay decimal: "0x1c" is 28, and "010" is 10,
	// not octal 8.
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
		if (!isxdigit((unsigned char) s[2]) || !parse_uint(s, 16, INT_MAX, &v))
			return 0;
	} else if (!parse_uint(s, 10, INT_MAX, &v)) {
		return 0;
	}
	return (int) v;
}

// Parses one colon-separated list for one error type. The job changes only after the entire list
// has been accepted; until then the array belongs to this function and each failure path frees it.
static int ignore_error_type(struct thread_data *td, unsigned int etype, char *str)
{
	unsigned int cap = 4, i = 0;
	int *error;
	char *fname;

	if (etype >= ERROR_TYPE_CNT) {
		log_err("Illegal error type\n");
		return 1;
	}
	error = (int *) calloc(cap, sizeof(int));
	if (!error)
		return 1;
	while ((fname = strsep(&str, ":")) != nullptr) {
		if (!*fname)
			break;
		if (i == cap) {
			int *n = (int *) realloc(error, 2 * cap * sizeof(int));

			// A failed realloc leaves the old block allocated, so it must still be freed.
			if (!n) {
				free(error);
				return 1;
			}
			error = n;
			cap *= 2;
		}
		error[i] = error_value(fname);
		if (!error[i]) {
			log_err("Unknown error %s, please use number value\n", fname);
			free(error);
			return 1;
		}
		i++;
	}
	// An empty list leaves the type as it was, which lets a user skip one: ",5" sets only the
	// second type.
	if (!i) {
		free(error);
		return 0;
	}
	free(td->o.ignore_error[etype]);
	td->o.ignore_error[etype] = error;
	td->o.ignore_error_nr[etype] = i;
	// Naming errors to ignore for a type also switches on continuing after errors of that type, by
	// setting its bit.
	td->o.continue_on_error = (enum error_type) (td->o.continue_on_error | (1U << etype));
	return 0;
}

int str_ignore_error_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	unsigned int type = 0;
	std::string s;
	char *p;
	int ret = 0;

	if (parse_dryrun())
		return 0;
	if (!input)
		return 1;
	s = trimmed(input);
	p = s.data();
	// The position between commas is the error type. "EIO,ENOSPC:EDQUOT" gives type 0 one error
	// and type 1 two. A list with too many commas fails in ignore_error_type.
	while (p) {
		char *n = strchr(p, ',');

		if (n)
			*n++ = '\0';
		ret = ignore_error_type(td, type, p);
		if (ret)
			break;
		p = n;
		type++;
	}
	return ret;
}

/* ---- placement IDs ---- */

static int dp_id_cmp(const void *p1, const void *p2)
{
	// Both values are widened to int for the comparison, and equal IDs give 0.
	uint16_t a = *(const uint16_t *) p1, b = *(const uint16_t *) p2;

	return (a > b) - (a < b);
}

int str_fdp_pli_cb(void *data, const char *input)
{
	// Accepts IDs and ranges, in decimal, hex or octal: "1,4-6" stores 1, 4, 5, 6. Duplicates are
	// kept and count against the limit. There is no dry-run exit, so the list is stored then as
	// well.
	struct thread_data *td = cb_data_to_td(data);
	std::string s = trimmed(input);
	char *str = s.data(), *id1;
	unsigned int i = 0;
	int ret = 0;

	while (!ret && (id1 = strsep(&str, ",")) != nullptr) {
		unsigned long long start, end;
		char *str2, *id2, *last = nullptr;

		id1 = trim_token(id1);
		if (!*id1)
			break;
		str2 = id1;
		// Finds both ends of a range as set_cpus_allowed does: last equals id1 when there is only
		// one number.
		while ((id2 = strsep(&str2, "-")) != nullptr) {
			if (!*trim_token(id2))
				break;
			last = id2;
		}
		if (!parse_uint(trim_token(id1), 0, ULLONG_MAX, &start) ||
		    (last && last != id1 && !parse_uint(trim_token(last), 0, ULLONG_MAX, &end))) {
			log_err("zub: invalid placement ID in <%s>\n", input);
			ret = 1;
			break;
		}
		if (!last || last == id1)
			end = start;
		if (start > end) {
			log_err("zub: placement ID range ends below its start\n");
			ret = 1;
			break;
		}
		// The two limits end the loop early, so a huge range end costs nothing. This break leaves
		// only the inner loop; the outer one stops because it tests ret.
		for (; start <= end; start++) {
			if (i >= ZUB_DP_MAX_IDS) {
				log_err("zub: only %d IDs supported\n", ZUB_DP_MAX_IDS);
				ret = 1;
				break;
			}
			if (start > 0xFFFF) {
				log_err("Placement IDs cannot exceed 0xFFFF\n");
				ret = 1;
				break;
			}
			td->o.dp_ids[i++] = (uint16_t) start;
		}
	}

	// After an error the count becomes 0, so IDs already written to the array are not used.
	if (ret)
		i = 0;
	qsort(td->o.dp_ids, i, sizeof(td->o.dp_ids[0]), dp_id_cmp);
	td->o.dp_nr_ids = i;
	return ret;
}

/* Trims the stored string itself, so later users see the path as checked. */
static void trim_in_place(char *s)
{
	// The text is shifted to the start of the buffer instead of moving the pointer, because the
	// caller must later free the address it got from the allocator. Source and target overlap,
	// hence memmove.
	char *p = s;

	strip_blank_front(&p);
	strip_blank_end(p);
	if (p != s)
		memmove(s, p, strlen(p) + 1);
}

// Prefers a path already stored in the job and falls back to the input. lstat does not follow
// links, so a symbolic link to a file is refused as well.
int str_dp_scheme_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	struct stat sb;

	if (parse_dryrun())
		return 0;
	if (!td->o.dp_scheme_file) {
		td->o.dp_scheme_file = input ? strdup(input) : nullptr;
		if (!td->o.dp_scheme_file)
			return 1;
	}
	trim_in_place(td->o.dp_scheme_file);
	if (lstat(td->o.dp_scheme_file, &sb) < 0) {
		// Saved at once, since logging may change errno before the job error is recorded.
		int err = errno;

		log_err("zub: lstat() error related to %s\n", td->o.dp_scheme_file);
		zub_job_error(td, err, "lstat", nullptr, "options", __LINE__);
		return 1;
	}
	if (!S_ISREG(sb.st_mode)) {
		log_err("zub: %s is not a file\n", td->o.dp_scheme_file);
		zub_job_error(td, EINVAL, "S_ISREG", nullptr, "options", __LINE__);
		return 1;
	}
	return 0;
}

/* ---- name lists ---- */

char *get_next_str(char **ptr)
{
	// Returns the next name and moves *ptr behind it, or sets it to null after the last. Names are
	// cut out of the caller's writable buffer. Runs of separators are skipped, so a returned name
	// is not empty. "a\:b:c" gives "a:b", then "c".
	char *str = *ptr, *start, *p;

	if (!str || !*str)
		return nullptr;

	start = str;
	for (;;) {
		p = strchr(str, ':');
		if (!p) {
			*ptr = nullptr;
			break;
		}
		// Skipping a leading separator here also ensures that p[-1] below lies within the name.
		if (p == start) {
			str = ++start;
			continue;
		}
		if (p[-1] != '\\') {
			*p = '\0';
			*ptr = p + 1;
			break;
		}
		// Moves the rest of the text one place left over the backslash. The colon now sits at p -
		// 1, so the search resumes at p and does not find it again.
		memmove(p - 1, p, strlen(p) + 1);
		str = p;
	}
	/* nothing but separators was left */
	if (!*start)
		return nullptr;
	return start;
}

// Returns the number of names, not the highest index. It counts on a copy because get_next_str
// cuts its text.
int get_max_str_idx(const char *input)
{
	std::string s = input ? input : "";
	char *str = s.data();
	int n = 0;

	while (get_next_str(&str))
		n++;
	return n;
}

/* Entry (index mod count) inside the writable copy s, or null. */
static char *name_at(std::string &s, int index)
{
	// Counting must come first, on a separate copy, while s is still whole. The result points into
	// s and is valid only as long as s is.
	int count = get_max_str_idx(s.c_str());
	char *str = s.data(), *name = nullptr;

	if (count <= 0)
		return nullptr;
	// The index wraps in both directions: with 3 names, 4 gives index 1 and -1 gives index 2. C++
	// keeps the sign in %, hence the correction.
	index %= count;
	if (index < 0)
		index += count;
	for (int i = 0; i <= index; i++)
		name = get_next_str(&str);
	return name;
}

// The caller owns the returned copy and must free it; null means there was no name or no memory.
char *get_name_by_idx(const char *input, int index)
{
	std::string s = input ? input : "";
	char *name = name_at(s, index);

	return name ? strdup(name) : nullptr;
}

// Writes the chosen directory as a prefix for a file name, and returns the length. The caller can
// append at that offset.
int set_name_idx(char *target, size_t tlen, const char *input, int index, bool unique_filename)
{
	std::string s = input ? input : "";
	char *name = name_at(s, index);

	if (!tlen)
		return 0;
	if (!name) {
		target[0] = '\0';
		return 0;
	}
	// When working for a client, the client's address becomes part of the prefix, so that files of
	// different clients in the same directory do not collide.
	if (is_backend && client_sockaddr_str[0] && unique_filename)
		snprintf(target, tlen, "%s/%s.", name, client_sockaddr_str);
	else
		snprintf(target, tlen, "%s/", name);
	// The length is measured on what really fits. snprintf would return the length it wanted,
	// which after truncation points past the buffer.
	target[tlen - 1] = '\0';
	return (int) strlen(target);
}

/* ---- files and directories ---- */

int str_filename_cb(void *data, const char *input)
{
	// Adds each name of a colon-separated list to the job; a colon inside a name is written "\:".
	// The count is reset only while the job has no files yet, so a second use of the option adds
	// to the first. Only -ENOMEM from add_file counts as a failure.
	struct thread_data *td = cb_data_to_td(data);
	std::string s = trimmed(input);
	char *str = s.data(), *fname;

	/* names given here replace a count from nrfiles */
	if (!td->files_index)
		td->o.nr_files = 0;
	while ((fname = get_next_str(&str)) != nullptr) {
		if (!*fname)
			break;
		if (add_file(td, fname, 0, 1) == -ENOMEM) {
			log_err("zub: no memory for the file %s\n", fname);
			return 1;
		}
	}
	return 0;
}

// Checks that each directory in the list exists, and stops at the first that does not. It works on
// a copy because splitting would cut the stored string. With lstat, a link that points to a
// directory is refused.
int str_directory_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	std::string s = td->o.directory ? td->o.directory : (input ? input : "");
	char *str = s.data(), *dirname;
	struct stat sb;

	if (parse_dryrun())
		return 0;
	while ((dirname = get_next_str(&str)) != nullptr) {
		if (lstat(dirname, &sb) < 0) {
			int err = errno;

			log_err("zub: %s is not a directory\n", dirname);
			zub_job_error(td, err, "lstat", nullptr, "options", __LINE__);
			return err;
		}
		if (!S_ISDIR(sb.st_mode)) {
			log_err("zub: %s is not a directory\n", dirname);
			return 1;
		}
	}
	return 0;
}

int str_opendir_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	// The stored path goes before the raw input. As with file names, the count is reset only if no
	// file has been added so far.
	const char *dir = td->o.opendir ? td->o.opendir : input;

	if (parse_dryrun())
		return 0;
	if (!dir)
		return 1;
	if (!td->files_index)
		td->o.nr_files = 0;
	return add_dir_files(td, dir);
}

/* ---- directions, engines, memory ---- */

int str_rw_cb(void *data, const char *input)
{
	// The direction itself must already be stored, since td_random decides what the suffix means.
	// For random I/O "randread:8" sets ddir_seq_nr to 8; for sequential I/O the suffix is a size
	// kept in ddir_seq_add.
	struct thread_data *td = cb_data_to_td(data);
	struct thread_options *o = &td->o;
	std::string nr;
	long long val;

	if (parse_dryrun())
		return 0;
	o->ddir_seq_nr = 1;
	o->ddir_seq_add = 0;
	if (!opt_postfix(input, &nr))
		return 0;

	if (td_random(td)) {
		if (str_to_decimal(nr.c_str(), &val, 1, o, 0, 0)) {
			log_err("zub: randrw postfix parsing failed\n");
			return 1;
		}
		// The count is stored in 32 bits, so larger numbers are refused before the cast could
		// shorten them; 0 and negative counts are refused too. The sequential branch has no such
		// test.
		if (val <= 0 || val > (long long) UINT_MAX) {
			log_err("zub: randrw postfix parsing out of range\n");
			return 1;
		}
		o->ddir_seq_nr = (uint32_t) val;
	} else {
		if (str_to_decimal(nr.c_str(), &val, 1, o, 0, 0)) {
			log_err("zub: rw postfix parsing failed\n");
			return 1;
		}
		o->ddir_seq_add = val;
	}
	return 0;
}

// Stops a job that would write or trim while the whole program runs read-only. It looks at the
// finished direction bits, so it covers mixed modes too.
int rw_verify(const struct zub_option *, void *data)
{
	struct thread_data *td = cb_data_to_td(data);

	if (read_only && (td_write(td) || td_trim(td))) {
		log_err("zub: job <%s> has write or trim bit set, but zub is in read-only mode\n",
			td->o.name ? td->o.name : "");
		return 1;
	}
	return 0;
}

// Accepts every value.
int gtod_cpu_verify(const struct zub_option *, void *)
{
	return 0;
}

// Checks the path before storing it, on a dry run too. stat follows links, so a link to a regular
// file is accepted here, unlike in str_dp_scheme_cb.
int str_ioengine_external_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	std::string path = trimmed(input);
	struct stat sb;

	if (path.empty()) {
		log_err("zub: null external ioengine path\n");
		return 1;
	}
	if (stat(path.c_str(), &sb) || !S_ISREG(sb.st_mode)) {
		log_err("zub: invalid external ioengine path \"%s\"\n", path.c_str());
		return 1;
	}
	replace_string(&td->o.ioengine_so_path, strdup(path.c_str()));
	return td->o.ioengine_so_path ? 0 : 1;
}

// Only the mmap kinds of memory can have a backing file; for others the text is ignored. Without a
// suffix the field is set to null, so a path from an earlier setting does not linger.
int str_mem_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	std::string file;

	if (td->o.mem_type != MEM_MMAP && td->o.mem_type != MEM_MMAPHUGE &&
	    td->o.mem_type != MEM_MMAPSHARED)
		return 0;
	replace_string(&td->o.mmapfile, opt_postfix(input, &file) ? dup_or_null(file) : nullptr);
	return 0;
}

int str_fst_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	double val, center = -1.0;
	std::string nr;

	// Default for services without a count. The type must already be stored. It decides whether
	// the suffix is a request count or a distribution parameter with an optional center, as in
	// str_random_distribution_cb.
	td->file_service_nr = 1;
	switch (td->o.file_service_type) {
	case ZUB_FSERVICE_RANDOM:
	case ZUB_FSERVICE_RR:
	case ZUB_FSERVICE_SEQ: {
		unsigned long long n;

		if (!opt_postfix(input, &nr))
			return 0;
		/* a switch after 0 requests would never come */
		if (!parse_uint(nr.c_str(), 10, UINT_MAX, &n) || !n) {
			log_err("zub: file service type postfix parsing failed\n");
			return 1;
		}
		td->file_service_nr = (unsigned int) n;
		return 0;
	}
	case ZUB_FSERVICE_ZIPF:
		val = ZUB_DEF_ZIPF;
		break;
	case ZUB_FSERVICE_PARETO:
		val = ZUB_DEF_PARETO;
		break;
	case ZUB_FSERVICE_GAUSS:
		val = 0.0;
		break;
	default:
		log_err("zub: bad file service type: %d\n", td->o.file_service_type);
		return 1;
	}

	if (opt_postfix(input, &nr) && !split_parse_distr(nr, &val, &center)) {
		log_err("zub: file service type random postfix parsing failed\n");
		return 1;
	}
	if (!center_ok(center)) {
		log_err("zub: distribution center out of range (0 <= center <= 1.0)\n");
		return 1;
	}
	// These results go into the job itself and not into its options. The center is stored on a dry
	// run too, the parameter below only on a real one.
	td->random_center = center;

	switch (td->o.file_service_type) {
	case ZUB_FSERVICE_ZIPF:
		if (val == 1.0) {
			log_err("zub: zipf theta must be different than 1.0\n");
			return 1;
		}
		if (!parse_dryrun())
			td->zipf_theta = val;
		break;
	case ZUB_FSERVICE_PARETO:
		if (!(val > 0.0 && val < 1.0)) {
			log_err("zub: pareto input out of range (0 < input < 1.0)\n");
			return 1;
		}
		if (!parse_dryrun())
			td->pareto_h = val;
		break;
	default:
		if (!(val >= 0.0 && val < 100.0)) {
			log_err("zub: normal deviation out of range (0 <= input < 100.0)\n");
			return 1;
		}
		if (!parse_dryrun())
			td->gauss_dev = val;
		break;
	}
	return 0;
}

int str_sfr_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	unsigned long long n;
	std::string nr;

	// Without a suffix the count is 1.
	td->sync_file_range_nr = 1;
	if (!opt_postfix(input, &nr))
		return 0;
	/* the count divides the write number */
	if (!parse_uint(nr.c_str(), 10, UINT_MAX, &n) || !n) {
		log_err("zub: sync_file_range postfix must be a number of writes above 0\n");
		return 1;
	}
	td->sync_file_range_nr = (unsigned int) n;
	return 0;
}

/* ---- steady state ---- */

int str_steadystate_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	// The slope bit only modifies the criterion, so it is masked out here to find which of the
	// three quantities is meant.
	uint32_t crit = td->o.ss_state & ~(uint32_t) ZUB_SS_SLOPE;
	std::string nr;
	double val;
	long long ll;
	size_t pct;

	if (crit != ZUB_SS_IOPS && crit != ZUB_SS_BW && crit != ZUB_SS_LAT) {
		log_err("zub: unknown steady state criterion\n");
		return 1;
	}
	if (!opt_postfix(input, &nr) || nr.empty()) {
		log_err("zub: steadystate threshold must be specified in addition to criterion\n");
		return 1;
	}

	pct = nr.find('%');
	// A percent sign makes the threshold relative whatever the criterion: "iops:5%" stores 5.0 and
	// sets ZUB_SS_PCT. What follows the sign is ignored.
	if (pct != std::string::npos) {
		std::string num = trimmed(nr.substr(0, pct).c_str());

		if (!str_to_float(num.c_str(), &val, 0) || val < 0.0) {
			log_err("zub: could not parse steadystate threshold percentage\n");
			return 1;
		}
		dprint(FD_PARSE, "set steady state threshold to %f%%\n", val);
		if (parse_dryrun())
			return 0;
		td->o.ss_state |= ZUB_SS_PCT;
		td->o.ss_limit.f = val;
	} else if (crit == ZUB_SS_IOPS) {
		if (!str_to_float(nr.c_str(), &val, 0) || val < 0.0) {
			log_err("zub: steadystate IOPS threshold postfix parsing failed\n");
			return 1;
		}
		dprint(FD_PARSE, "set steady state IOPS threshold to %f\n", val);
		if (parse_dryrun())
			return 0;
		td->o.ss_limit.f = val;
	} else if (crit == ZUB_SS_LAT) {
		/*
		 * A time like every other: microseconds unless a unit is
		 * given. The detector compares nanoseconds, so store those.
		 */
		if (check_str_time(nr.c_str(), &ll, 0) || ll < 0 || ll > LLONG_MAX / 1000) {
			log_err("zub: steadystate latency threshold parsing failed\n");
			return 1;
		}
		ll *= 1000;
		dprint(FD_PARSE, "set steady state latency threshold to %lld nsec\n", ll);
		if (parse_dryrun())
			return 0;
		td->o.ss_limit.f = (double) ll;
	} else {
		if (str_to_decimal(nr.c_str(), &ll, 1, &td->o, 0, 0) || ll < 0) {
			log_err("zub: steadystate BW threshold postfix parsing failed\n");
			return 1;
		}
		dprint(FD_PARSE, "set steady state BW threshold to %lld\n", ll);
		if (parse_dryrun())
			return 0;
		td->o.ss_limit.f = (double) ll;
	}
	// Must come last, because the percent branch may just have added its flag to ss_state.
	td->ss.state = td->o.ss_state;
	return 0;
}

/* ---- NUMA ---- */

static bool nodestring_ok(const char *nodes)
{
	struct bitmask *mask;

	// libnuma allows its other functions only after numa_available has succeeded. The mask serves
	// as a syntax check and is released at once; the callers store the text.
	if (numa_available() < 0)
		return false;
	mask = numa_parse_nodestring(nodes);
	if (!mask)
		return false;
	numa_free_nodemask(mask);
	return true;
}

// Keeps the text of the node list after checking it, and replaces an earlier one only when the new
// list is valid.
int str_numa_cpunodes_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);

	if (parse_dryrun())
		return 0;
	if (!input || !nodestring_ok(input)) {
		log_err("zub: numa_parse_nodestring failed\n");
		zub_job_error(td, 1, "str_numa_cpunodes_cb", nullptr, "options", __LINE__);
		return 1;
	}
	replace_string(&td->o.numa_cpunodes, strdup(input));
	return 0;
}

int str_numa_mpol_cb(void *data, const char *input)
{
	// The index of a name is the mode that is stored, so the order must match the ZUB_MPOL_ values
	// used in the switch.
	static const char *const policy_types[] = {
		"default", "prefer", "bind", "interleave", "local",
	};
	struct thread_data *td = cb_data_to_td(data);
	std::string policy, nodes;
	bool has_nodes;
	int mode = -1;

	if (parse_dryrun())
		return 0;
	if (!input)
		return 1;

	policy = trimmed(input);
	has_nodes = opt_postfix(policy.c_str(), &nodes);
	// opt_postfix found a colon, so find cannot fail here. "bind:0-1" becomes policy "bind" and
	// nodes "0-1".
	if (has_nodes)
		policy.resize(policy.find(':'));
	for (int i = 0; i < (int) ZUB_ARRAY_SIZE(policy_types); i++)
		if (policy == policy_types[i])
			mode = i;
	if (mode < 0) {
		log_err("zub: memory policy should be: default, prefer, bind, interleave, local\n");
		return 1;
	}

	switch (mode) {
	case ZUB_MPOL_PREFERRED: {
		unsigned long long node;

		if (!has_nodes || nodes.empty()) {
			log_err("zub: one node is needed for 'prefer'\n");
			return 1;
		}
		// A list such as "0,1" or "0-1" has characters after the first number, so parse_uint
		// refuses it and exactly one node remains possible.
		if (!parse_uint(nodes.c_str(), 10, INT_MAX, &node)) {
			log_err("zub: one node only for 'prefer'\n");
			return 1;
		}
		td->o.numa_mem_prefer_node = (uint32_t) node;
		break;
	}
	case ZUB_MPOL_INTERLEAVE:
	case ZUB_MPOL_BIND:
		// Interleave without nodes means "all", whereas bind has no sensible default and fails.
		if (!has_nodes || nodes.empty()) {
			if (mode == ZUB_MPOL_BIND) {
				log_err("zub: a nodelist is needed for 'bind'\n");
				return 1;
			}
			nodes = "all";
		}
		if (!nodestring_ok(nodes.c_str())) {
			log_err("zub: numa_parse_nodestring failed\n");
			zub_job_error(td, 1, "str_numa_memnodes_cb", nullptr, "options", __LINE__);
			return 1;
		}
		replace_string(&td->o.numa_memnodes, strdup(nodes.c_str()));
		break;
	// Reached by "default" and "local", neither of which takes nodes.
	default:
		if (has_nodes) {
			log_err("zub: NO nodelist for 'local'\n");
			return 1;
		}
		break;
	}
	// Stored only after the checks, so a refused policy leaves the previous mode in place.
	td->o.numa_mem_mode = (uint16_t) mode;
	return 0;
}

/* ---- patterns ---- */

/* The placeholders of verify patterns: the block offset, little-endian. */
static const struct pattern_fmt_desc verify_fmt_desc[] = {
	{ "%o", 8, paste_blockoff },
	{ nullptr, 0, nullptr },
};

// Replaces the job's buffer pattern. The parser allocates the new bytes and returns their number,
// which must be kept because a pattern may contain zero bytes. The old buffer is released first,
// so a failure does not bring it back.
int str_buffer_pattern_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	int ret;

	if (!input)
		return 1;
	replace_string(&td->o.buffer_pattern, nullptr);
	ret = parse_and_fill_pattern_alloc(input, (unsigned int) strlen(input), &td->o.buffer_pattern,
					   nullptr, nullptr, nullptr);
	if (ret < 0)
		return 1;
	if (!ret) {
		log_err("zub: buffer_pattern <%s> holds no bytes\n", input);
		replace_string(&td->o.buffer_pattern, nullptr);
		return 1;
	}
	td->o.buffer_pattern_bytes = (uint32_t) ret;

	/* reads or compression would spoil a pattern filled once */
	td->o.refill_buffers = (td->o.compress_percentage || td_read(td)) ? 1 : 0;
	// Scrambling or zeroing the buffers would overwrite the pattern, so it overrides both. The
	// refill choice above uses the direction and compression as they stand at this call.
	td->o.scramble_buffers = 0;
	td->o.zero_buffers = 0;
	return 0;
}

int str_verify_pattern_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	// Goes in as the room in verify_fmt and comes back as the number of placeholders found, which
	// is stored with the pattern.
	unsigned int fmt_sz = ZUB_ARRAY_SIZE(td->o.verify_fmt);
	int ret;

	if (!input)
		return 1;
	replace_string(&td->o.verify_pattern, nullptr);
	ret = parse_and_fill_pattern_alloc(input, (unsigned int) strlen(input), &td->o.verify_pattern,
					   verify_fmt_desc, td->o.verify_fmt, &fmt_sz);
	if (ret < 0)
		return 1;
	if (!ret) {
		log_err("zub: verify_pattern <%s> holds no bytes\n", input);
		replace_string(&td->o.verify_pattern, nullptr);
		return 1;
	}
	td->o.verify_pattern_bytes = (uint32_t) ret;
	td->o.verify_fmt_sz = fmt_sz;
	// Giving a pattern implies checking it, but a verify method chosen by the user stays.
	if (!zub_option_is_set(&td->o, verify))
		td->o.verify = VERIFY_PATTERN;
	return 0;
}

int str_replay_skip_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);
	std::string s;
	char *p;

	if (parse_dryrun())
		return 0;
	s = trimmed(input);
	p = s.data();
	// Takes exact names separated by commas, such as "read,trim". Blanks around an inner name are
	// not removed, so it is then unknown, and so is an empty entry. Bits are added to those
	// already set; names before a bad one remain set.
	while (p) {
		char *n = strchr(p, ',');

		if (n)
			*n++ = '\0';
		if (!strcmp(p, "read"))
			td->o.replay_skip |= 1U << DDIR_READ;
		else if (!strcmp(p, "write"))
			td->o.replay_skip |= 1U << DDIR_WRITE;
		else if (!strcmp(p, "trim"))
			td->o.replay_skip |= 1U << DDIR_TRIM;
		else if (!strcmp(p, "sync"))
			td->o.replay_skip |= 1U << DDIR_SYNC;
		else {
			log_err("Unknown skip type: %s\n", p);
			return 1;
		}
		p = n;
	}
	return 0;
}

/* ---- logs and clock ---- */

static int log_cb(uint32_t *enable, char **file, const char *input)
{
	std::string s = input ? input : "";

	// An option without a name leaves the file null but still enables the log. The text is kept as
	// given, blanks included.
	replace_string(file, dup_or_null(s));
	*enable = 1;
	return 0;
}

int str_write_bw_log_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);

	return log_cb(&td->o.write_bw_log, &td->o.bw_log_file, input);
}

int str_write_lat_log_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);

	return log_cb(&td->o.write_lat_log, &td->o.lat_log_file, input);
}

int str_write_iops_log_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);

	return log_cb(&td->o.write_iops_log, &td->o.iops_log_file, input);
}

int str_write_hist_log_cb(void *data, const char *input)
{
	struct thread_data *td = cb_data_to_td(data);

	return log_cb(&td->o.write_hist_log, &td->o.hist_log_file, input);
}

int zub_clock_source_cb(void *data, const char *)
{
	struct thread_data *td = cb_data_to_td(data);

	// These are globals, so the latest call decides for the whole process. The source is set
	// before the clock is initialised.
	zub_clock_source = td->o.clocksource;
	zub_clock_source_set = 1;
	zub_clock_init();
	return 0;
}

/* ---- sizes and offsets ---- */

enum size_kind { SIZE_PLAIN, SIZE_ZONES, SIZE_PERCENT };

/*
 * Everything above the zone range is a percentage's complement; a value
 * there that is no 0..100 percentage would otherwise pass as a huge size.
 */
static enum size_kind size_kind(unsigned long long v, unsigned long long *n)
{
	// Percentages are stored as complements at the very top of the range: 25% arrives as ~25, and
	// inverting it again gives 25. The zone range is 2^32 wide, so a zone count fits in 32 bits.
	// Plain sizes must stay below ZUB_ZONE_BASE_VAL.
	if (v >= ZUB_ZONE_BASE_VAL + (1ULL << 32)) {
		*n = ~v;
		return SIZE_PERCENT;
	}
	if (v >= ZUB_ZONE_BASE_VAL) {
		*n = v - ZUB_ZONE_BASE_VAL;
		return SIZE_ZONES;
	}
	*n = v;
	return SIZE_PLAIN;
}

// Shared by the size and offset options. One of the three targets receives the number and the
// other two become 0, so an earlier setting of another kind cannot stay active beside the new one.
// Nothing is written when a percentage is refused.
static int store_size(const char *name, const char *field, unsigned long long v, uint64_t *val,
		      uint32_t *percent, uint32_t *nz)
{
	unsigned long long n;

	switch (size_kind(v, &n)) {
	case SIZE_PERCENT:
		if (n > 100) {
			log_err("zub: %s values greater than 100%% aren't supported\n", name);
			return 1;
		}
		*val = 0;
		*percent = (uint32_t) n;
		*nz = 0;
		dprint(FD_PARSE, "SET %s_percent %d\n", field, (int) n);
		break;
	case SIZE_ZONES:
		*val = 0;
		*percent = 0;
		*nz = (uint32_t) n;
		break;
	default:
		*val = n;
		*percent = 0;
		*nz = 0;
		break;
	}
	return 0;
}

// Splits the one encoded number into size, percentage or zone count; the three callbacks after it
// do the same for their own fields.
int str_size_cb(void *data, unsigned long long *val)
{
	struct thread_options *o = &cb_data_to_td(data)->o;

	return store_size("size", "size", *val, &o->size, &o->size_percent, &o->size_nz);
}

int str_io_size_cb(void *data, unsigned long long *val)
{
	struct thread_options *o = &cb_data_to_td(data)->o;

	return store_size("io_size", "io_size", *val, &o->io_size, &o->io_size_percent, &o->io_size_nz);
}

int str_offset_cb(void *data, unsigned long long *val)
{
	struct thread_options *o = &cb_data_to_td(data)->o;

	return store_size("offset", "start_offset", *val, &o->start_offset, &o->start_offset_percent,
			  &o->start_offset_nz);
}

int str_offset_increment_cb(void *data, unsigned long long *val)
{
	struct thread_options *o = &cb_data_to_td(data)->o;

	return store_size("offset_increment", "offset_increment", *val, &o->offset_increment,
			  &o->offset_increment_percent, &o->offset_increment_nz);
}

int str_zoneskip_cb(void *data, unsigned long long *val)
{
	struct thread_options *o = &cb_data_to_td(data)->o;
	unsigned long long n;

	// There is no field for a percentage here, so that kind is an error. The other two clear each
	// other as in store_size.
	switch (size_kind(*val, &n)) {
	case SIZE_PERCENT:
		log_err("zub: zoneskip takes a size or a zone count, not a percentage\n");
		return 1;
	case SIZE_ZONES:
		o->zone_skip = 0;
		o->zone_skip_nz = (uint32_t) n;
		break;
	default:
		o->zone_skip = n;
		o->zone_skip_nz = 0;
		break;
	}
	return 0;
}

// Must run on the 64-bit value before a caller narrows it: 2^32 + 5 would otherwise be cut to 5
// and pass.
static int percentage_value(const char *name, unsigned long long v)
{
	if (v > 100) {
		log_err("zub: %s must be between 0 and 100, got %llu\n", name, v);
		return 1;
	}
	return 0;
}

int str_rwmix_read_cb(void *data, unsigned long long *val)
{
	struct thread_data *td = cb_data_to_td(data);

	if (percentage_value("rwmixread", *val))
		return 1;
	// Both shares are written together so that they add up to 100: 70 for reads gives 30 for
	// writes. If both options are given, the later one wins.
	td->o.rwmix[DDIR_READ] = (uint32_t) *val;
	td->o.rwmix[DDIR_WRITE] = 100 - (uint32_t) *val;
	return 0;
}

int str_rwmix_write_cb(void *data, unsigned long long *val)
{
	struct thread_data *td = cb_data_to_td(data);

	if (percentage_value("rwmixwrite", *val))
		return 1;
	td->o.rwmix[DDIR_WRITE] = (uint32_t) *val;
	td->o.rwmix[DDIR_READ] = 100 - (uint32_t) *val;
	return 0;
}

int str_buffer_compress_cb(void *data, unsigned long long *val)
{
	struct thread_data *td = cb_data_to_td(data);

	if (percentage_value("buffer_compress_percentage", *val))
		return 1;
	// The flag is set for a percentage of 0 as well.
	td->flags |= TD_F_COMPRESS;
	td->o.compress_percentage = (uint32_t) *val;
	return 0;
}

int str_dedupe_cb(void *data, unsigned long long *val)
{
	struct thread_data *td = cb_data_to_td(data);

	if (percentage_value("dedupe_percentage", *val))
		return 1;
	td->flags |= TD_F_COMPRESS;
	td->o.dedupe_percentage = (uint32_t) *val;
	// Repeated and fresh blocks can only be mixed if buffers are filled anew, so this overrides an
	// earlier choice not to refill.
	td->o.refill_buffers = 1;
	return 0;
}

int str_gtod_reduce_cb(void *data, int *il)
{
	struct thread_data *td = cb_data_to_td(data);

	// Any non-zero value is stored as 1. Turning it on overrides the separate latency, bandwidth
	// and percentile switches, so one of those given later in the job can still change them back.
	td->o.gtod_reduce = *il ? 1 : 0;
	/* turning it off leaves the separate switches as the user set them */
	if (!*il)
		return 0;
	td->o.disable_lat = 1;
	td->o.disable_clat = 1;
	td->o.disable_slat = 1;
	td->o.disable_bw = 1;
	td->o.clat_percentiles = 0;
	td->o.lat_percentiles = 0;
	td->ts_cache_mask = 63;
	return 0;
}

// Neither the job nor the value is looked at; the mere use of the option sets the global.
int str_exitall_cb(void *, int *)
{
	exitall_on_terminate = true;
	return 0;
}
