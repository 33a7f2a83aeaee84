#include "file.h"

/* Placeholder until the job file registry lands. */
int add_file(struct thread_data *, const char *, int, int) { return -1; }
int add_file_exclusive(struct thread_data *, const char *) { return -1; }
int get_fileno(struct thread_data *, const char *) { return -1; }
int add_dir_files(struct thread_data *, const char *) { return 1; }
void dup_files(struct thread_data *, struct thread_data *) {}
bool exists_and_not_regfile(const char *) { return false; }
void filesetup_mem_free(void) {}
