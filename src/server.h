#ifndef ZUB_SERVER_H
#define ZUB_SERVER_H

#include <cstddef>
#include <pthread.h>
#include <sys/types.h>

/* One client connection of a server back end, shared by its job processes. */
struct sk_out;

/* Per-thread value: the calling thread's sk_out, or null. */
extern pthread_key_t sk_out_key;

/* 0, or 1 after "zub: can't create sk_out backend key\n". */
int zub_server_create_sk_key(void);
void zub_server_destroy_sk_key(void);

/* Keeps a copy of the listening address given to --server. */
void zub_server_set_arg(const char *arg);
/* Runs the server (daemonised when pidfile is given); 0 or -1. */
int zub_start_server(const char *pidfile);

/*
 * Offers one block of text at a ZUB_LOG_* level to the client connection of
 * this server back end. Returns -1 when the text was not sent and must be
 * printed locally; any other value is the caller's result.
 */
ssize_t zub_server_text_output(int level, const char *buf, size_t len);

struct thread_data;

/* Text form of the connection's local address on a server back end; empty otherwise. */
extern char client_sockaddr_str[];

/* Announces a job to the client when a server back end adds it. */
void zub_server_send_add_job(struct thread_data *td);

/* The calling thread's connection; jobs of a server back end share it. */
void sk_out_assign(struct sk_out *sk_out);
void sk_out_drop(void);
void zub_server_send_start(struct thread_data *td);
/* A terminating signal in a server back end. */
void zub_server_got_signal(int signal);
struct thread_io_list;
struct io_log;
/* Sends a job's sample log to the client instead of writing it; 0 or an errno value. */
int zub_send_iolog(struct thread_data *td, struct io_log *log, const char *name);
/* 0 with the client's saved verify state of a job in *state, or an errno value. */
int zub_server_get_verify_state(const char *name, int threadnumber, void **state);

#endif
