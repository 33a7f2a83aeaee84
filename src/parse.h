#ifndef ZUB_PARSE_H
#define ZUB_PARSE_H

/*
 * Table-driven option parser: option texts ("name=value" or a bare name)
 * become typed values stored at fixed offsets of a target record. The
 * engine knows nothing about jobs; callers hand it a descriptor table and
 * the record to fill.
 */
#include <cstdint>
#include "lib/flist.h"

enum zub_opt_type {
	ZUB_OPT_INVALID = 0,
	ZUB_OPT_STR,
	ZUB_OPT_STR_ULL,
	ZUB_OPT_STR_MULTI,
	ZUB_OPT_STR_VAL,
	ZUB_OPT_STR_VAL_TIME,
	ZUB_OPT_STR_STORE,
	ZUB_OPT_RANGE,
	ZUB_OPT_INT,
	ZUB_OPT_ULL,
	ZUB_OPT_BOOL,
	ZUB_OPT_FLOAT_LIST,
	ZUB_OPT_STR_SET,
	ZUB_OPT_STR_VAL_ZONE,
	ZUB_OPT_DEPRECATED,
	ZUB_OPT_SOFT_DEPRECATED,
	ZUB_OPT_UNSUPPORTED,
};

/* Option categories (bits of `category`). */
enum : uint64_t {
	ZUB_OPT_C_GENERAL = 1ULL << 0,
	ZUB_OPT_C_IO = 1ULL << 1,
	ZUB_OPT_C_FILE = 1ULL << 2,
	ZUB_OPT_C_STAT = 1ULL << 3,
	ZUB_OPT_C_LOG = 1ULL << 4,
	ZUB_OPT_C_PROFILE = 1ULL << 5,
	ZUB_OPT_C_ENGINE = 1ULL << 6,
	ZUB_OPT_C_INVALID = 1ULL << 7,
};

/* Option groups (bits of `group`). */
enum : uint64_t {
	ZUB_OPT_G_RATE = 1ULL << 0,
	ZUB_OPT_G_ZONE = 1ULL << 1,
	ZUB_OPT_G_RWMIX = 1ULL << 2,
	ZUB_OPT_G_VERIFY = 1ULL << 3,
	ZUB_OPT_G_TRIM = 1ULL << 4,
	ZUB_OPT_G_IOLOG = 1ULL << 5,
	ZUB_OPT_G_IO_DEPTH = 1ULL << 6,
	ZUB_OPT_G_IO_FLOW = 1ULL << 7,
	ZUB_OPT_G_DESC = 1ULL << 8,
	ZUB_OPT_G_FILENAME = 1ULL << 9,
	ZUB_OPT_G_IO_BASIC = 1ULL << 10,
	ZUB_OPT_G_CGROUP = 1ULL << 11,
	ZUB_OPT_G_RUNTIME = 1ULL << 12,
	ZUB_OPT_G_PROCESS = 1ULL << 13,
	ZUB_OPT_G_CRED = 1ULL << 14,
	ZUB_OPT_G_CLOCK = 1ULL << 15,
	ZUB_OPT_G_IO_TYPE = 1ULL << 16,
	ZUB_OPT_G_THINKTIME = 1ULL << 17,
	ZUB_OPT_G_RANDOM = 1ULL << 18,
	ZUB_OPT_G_IO_BUF = 1ULL << 19,
	ZUB_OPT_G_TIOBENCH = 1ULL << 20,
	ZUB_OPT_G_ERR = 1ULL << 21,
	ZUB_OPT_G_E4DEFRAG = 1ULL << 22,
	ZUB_OPT_G_NETIO = 1ULL << 23,
	ZUB_OPT_G_RDMA = 1ULL << 24,
	ZUB_OPT_G_LIBAIO = 1ULL << 25,
	ZUB_OPT_G_ACT = 1ULL << 26,
	ZUB_OPT_G_LATPROF = 1ULL << 27,
	ZUB_OPT_G_RBD = 1ULL << 28,
	ZUB_OPT_G_HTTP = 1ULL << 29,
	ZUB_OPT_G_GFAPI = 1ULL << 30,
	ZUB_OPT_G_MTD = 1ULL << 31,
	ZUB_OPT_G_HDFS = 1ULL << 32,
	ZUB_OPT_G_SG = 1ULL << 33,
	ZUB_OPT_G_MMAP = 1ULL << 34,
	ZUB_OPT_G_ISCSI = 1ULL << 35,
	ZUB_OPT_G_NBD = 1ULL << 36,
	ZUB_OPT_G_IOURING = 1ULL << 37,
	ZUB_OPT_G_FILESTAT = 1ULL << 38,
	ZUB_OPT_G_INVALID = 1ULL << 39,
	ZUB_OPT_G_LIBCUFILE = 1ULL << 40,
	ZUB_OPT_G_DFS = 1ULL << 41,
	ZUB_OPT_G_NFS = 1ULL << 42,
	ZUB_OPT_G_WINDOWSAIO = 1ULL << 43,
	ZUB_OPT_G_XNVME = 1ULL << 44,
	ZUB_OPT_G_LIBBLKIO = 1ULL << 45,
};

/* One floating value inside records that also travel over the network. */
union zub_fp64 {
	uint64_t i;
	double f;
	uint8_t filler[16];
};
typedef union zub_fp64 zub_fp64_t;
static_assert(sizeof(zub_fp64_t) == 16, "zub_fp64_t is a 16-byte holder");

#define PARSE_MAX_VP	32

typedef int (*zub_opt_str_cb)(void *data, const char *str);
typedef int (*zub_opt_ull_cb)(void *data, unsigned long long *val);
typedef int (*zub_opt_int_cb)(void *data, int *val);

/*
 * An option callback. String kinds hand it the value text, numeric kinds a
 * pointer to the parsed 64-bit value, BOOL and STR_SET a pointer to the int.
 * Tables write `.cb = fn`; the signature of fn selects the member, and a
 * callback whose signature does not fit the option's kind is never called.
 */
struct zub_opt_cb {
	zub_opt_str_cb str = nullptr;
	zub_opt_ull_cb ull = nullptr;
	zub_opt_int_cb i = nullptr;

	constexpr zub_opt_cb() = default;
	constexpr zub_opt_cb(zub_opt_str_cb f) : str(f) {}
	constexpr zub_opt_cb(zub_opt_ull_cb f) : ull(f) {}
	constexpr zub_opt_cb(zub_opt_int_cb f) : i(f) {}
	constexpr explicit operator bool() const { return str || ull || i; }
};

struct value_pair {
	const char *ival = {};		/* accepted text */
	unsigned long long oval = {};	/* stored value */
	const char *help = {};
	int orval = {};			/* OR into the field instead of assigning */
	zub_opt_str_cb cb = {};		/* STR_STORE only: gets the text after ':' */
};

/* Every field defaults to zero, so table rows name only what they set. */
struct zub_option {
	const char *name = {};
	const char *lname = {};
	const char *alias = {};
	enum zub_opt_type type = {};
	unsigned int off1 = {};		/* field offsets; 0 = none */
	unsigned int off2 = {};
	unsigned int off3 = {};
	unsigned int off4 = {};
	unsigned int off5 = {};
	unsigned int off6 = {};
	unsigned long long maxval = {};	/* 0 = none */
	int minval = {};			/* 0 = none */
	double maxfp = {};
	double minfp = {};
	unsigned int interval = {};
	unsigned int maxlen = {};
	int neg = {};
	int prio = {};
	struct zub_opt_cb cb = {};
	const char *help = {};
	const char *def = {};
	struct value_pair posval[PARSE_MAX_VP] = {};
	const char *parent = {};
	int hide = {};
	int hide_on_set = {};
	const char *inverse = {};
	struct zub_option *inv_opt = {};	/* resolved by options_init */
	int (*verify)(const struct zub_option *o, void *data) = nullptr;
	const char *prof_name = {};
	void *prof_opts = {};
	uint64_t category = {};
	uint64_t group = {};
	void *gui_data = {};
	int is_seconds = {};
	int is_time = {};
	int no_warn_def = {};
	int pow2 = {};
	int no_free = {};
};

/* One option pair the user gave; strings and record from malloc. */
struct print_option {
	struct flist_head list;
	char *name;
	char *value;
};

/*
 * Record-specific settings the engine reads through `data`. `kb_base`
 * returns the unit base (1024 or 1000) of the record being filled; unset,
 * or any answer but 1000, means 1024. `profile` names the profile selected
 * with --profile, or null. The job option layer installs both at start-up.
 */
struct parse_hooks {
	unsigned int (*kb_base)(void *data);
	const char *(*profile)(void);
};
extern struct parse_hooks parse_hooks;

int parse_option(char *opt, const char *input, const struct zub_option *options,
		 const struct zub_option **o, void *data, struct flist_head *dump_list);
int parse_cmd_option(const char *opt, const char *val, const struct zub_option *options,
		     void *data, struct flist_head *dump_list);
const struct zub_option *find_option(const struct zub_option *options, const char *opt);
int handle_option(const struct zub_option *o, const char *ptr, void *data);

int str_to_decimal(const char *str, long long *val, int kilo, void *data, int is_seconds,
		   int is_time);
int str_to_float(const char *str, double *val, int is_time);
int check_str_time(const char *p, long long *val, int is_seconds);

void strip_blank_front(char **p);
void strip_blank_end(char *p);

void sort_options(char **opts, const struct zub_option *options, int num_opts);

int string_distance(const char *s1, const char *s2);
bool string_distance_ok(const char *opt, int distance);

void show_option_help(const struct zub_option *o, int is_err);
int show_cmd_help(const struct zub_option *options, const char *name);

void fill_default_options(void *data, const struct zub_option *options);
void options_init(struct zub_option *options);
void options_mem_dupe(const struct zub_option *options, void *data);
void options_free(const struct zub_option *options, void *data);

const char *opt_type_name(const struct zub_option *o);

#endif
