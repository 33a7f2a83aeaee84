#include "ioengines.h"

/* Placeholder until the engine registry lands. */
void register_ioengine(struct ioengine_ops *) {}
void unregister_ioengine(struct ioengine_ops *) {}
struct ioengine_ops *load_ioengine(struct thread_data *) { return nullptr; }
void free_ioengine(struct thread_data *) {}
void close_ioengine(struct thread_data *) {}
int zub_show_ioengine_help(const char *) { return 0; }
void zub_register_builtin_engines(void) {}
