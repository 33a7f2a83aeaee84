#include "options.h"
#include "zub.h"

/* Placeholder until the job option table lands. */
struct zub_option zub_options[ZUB_MAX_OPTS];

bool __zub_option_is_set(const struct thread_options *, unsigned int) { return false; }
int zub_options_parse(struct thread_data *, char **, int) { return 1; }
char *zub_option_dup_subs(const char *) { return nullptr; }
int zub_cmd_option_parse(struct thread_data *, const char *, char *) { return 1; }
int zub_cmd_ioengine_option_parse(struct thread_data *, const char *, char *) { return 1; }
void zub_fill_default_options(struct thread_data *td) { td->o.magic = ZUB_OPTIONS_MAGIC; }
int zub_show_option_help(const char *) { return 1; }
void zub_options_mem_dupe(struct thread_data *) {}
void zub_options_free(struct thread_data *) {}
void zub_dump_options_free(struct thread_data *) {}
unsigned int zub_get_kb_base(void *) { return 1024; }
void zub_options_dup_and_init(struct option *) {}
void zub_options_set_ioengine_opts(struct option *, struct thread_data *) {}
int add_option(const struct zub_option *) { return 1; }
void invalidate_profile_options(const char *) {}
void add_opt_posval(const char *, const char *, const char *) {}
void del_opt_posval(const char *, const char *) {}
void zub_keywords_init(void) {}
void zub_keywords_exit(void) {}
