#ifndef ZUB_OPTIONS_H
#define ZUB_OPTIONS_H

/*
 * The job option table and the layer that applies option texts to jobs:
 * ordering, environment variables, keywords, keyword arithmetic, engine
 * options, defaults and the copying and freeing of owned option data.
 */
#include <cstddef>
#include <getopt.h>
#include "parse.h"
#include "thread_options.h"

struct thread_data;

#define ZUB_NR_OPTIONS		640
#define ZUB_GETOPT_JOB		0x89000000
#define ZUB_GETOPT_IOENGINE	0x98000000
#define OPT_LEN_MAX		8192

/* The value keywords of option texts; `replace` is filled by zub_keywords_init. */
struct zub_keyword {
	const char *word;
	const char *desc;
	char *replace;
};
extern struct zub_keyword zub_keywords[];

/* The table: index i is bit i of set_options; ends with an unnamed entry. */
extern struct zub_option zub_options[ZUB_MAX_OPTS];

bool __zub_option_is_set(const struct thread_options *o, unsigned int off);
#define zub_option_is_set(__td_o, name)	\
	__zub_option_is_set((__td_o), offsetof(struct thread_options, name))

int zub_options_parse(struct thread_data *td, char **opts, int num_opts);
char *zub_option_dup_subs(const char *opt);
int zub_cmd_option_parse(struct thread_data *td, const char *opt, char *val);
int zub_cmd_ioengine_option_parse(struct thread_data *td, const char *opt, char *val);
void zub_fill_default_options(struct thread_data *td);
int zub_show_option_help(const char *opt);
void zub_options_mem_dupe(struct thread_data *td);
void zub_options_free(struct thread_data *td);
void zub_dump_options_free(struct thread_data *td);
unsigned int zub_get_kb_base(void *data);
void zub_options_dup_and_init(struct option *long_options);
void zub_options_set_ioengine_opts(struct option *long_options, struct thread_data *td);

int add_option(const struct zub_option *o);
void invalidate_profile_options(const char *prof_name);
void add_opt_posval(const char *optname, const char *ival, const char *help);
void del_opt_posval(const char *optname, const char *ival);

void zub_keywords_init(void);
void zub_keywords_exit(void);

#endif
