#ifndef ZUB_CLIENT_H
#define ZUB_CLIENT_H

/* Client mode: driving remote servers named with --client. */
#include <cstdint>
#include <netinet/in.h>
#include <sys/un.h>
#include "lib/flist.h"
#include "lib/output_buffer.h"

struct zub_net_cmd;
struct zub_client;
struct jobs_eta;
struct json_object;

typedef void (client_cmd_op)(struct zub_client *client, struct zub_net_cmd *cmd);
typedef void (client_eta_op)(struct jobs_eta *je);
typedef void (client_jobs_eta_op)(struct zub_client *client, struct jobs_eta *je);
typedef void (client_timed_out_op)(struct zub_client *client);
typedef void (client_stop_op)(struct zub_client *client);

/* The reaction table of a client: what it does with each kind of answer. */
struct client_ops {
	client_cmd_op *text;
	client_cmd_op *disk_util;
	client_cmd_op *thread_status;
	client_cmd_op *group_stats;
	client_jobs_eta_op *jobs_eta;
	client_eta_op *eta;
	client_cmd_op *probe;
	client_cmd_op *quit;
	client_cmd_op *add_job;
	client_cmd_op *update_job;
	client_timed_out_op *timed_out;
	client_stop_op *stop;
	client_cmd_op *start;
	client_cmd_op *job_start;
	client_timed_out_op *removed;

	uint32_t eta_msec;
	int stay_connected;
	uint32_t client_type;
};

enum {
	Client_created		= 0,
	Client_connected	= 1,
	Client_started		= 2,
	Client_running		= 3,
	Client_stopped		= 4,
	Client_exited		= 5,
};

struct client_file {
	char *file;
	bool remote;
};

/* One progress batch, shared by every server asked in it. */
struct client_eta {
	unsigned int pending;
	struct jobs_eta *eta;
};

/* Room for the run-state string of a summed progress snapshot. */
#define ZUB_CLIENT_ETA_STR	20480

/* One remote server; reference counted, private memory. */
struct zub_client {
	struct flist_head list;
	struct flist_head hash_list;
	struct flist_head arg_list;
	union {
		struct sockaddr_in addr;
		struct sockaddr_in6 addr6;
		struct sockaddr_un addr_un;
	};
	char *hostname;
	int port;
	bool is_sock;
	int ipv6;
	/* the address text the client used: numeric address, or "sock" */
	char addr_text[INET6_ADDRSTRLEN];

	int fd;
	unsigned int refs;
	int last_cmd;

	char *name;
	struct flist_head *opt_lists;
	struct json_object *global_opts;

	int state;
	int skip_newline;
	int disk_stats_shown;
	int did_stat;
	uint32_t jobs;
	uint32_t nr_stat;
	int error;
	int signal;
	bool sent_job;
	bool timed_out;
	uint32_t type;
	uint32_t thread_number;
	uint32_t groupid;

	struct flist_head eta_list;
	struct client_eta *eta_in_flight;
	unsigned int eta_timeouts;

	struct flist_head cmd_list;

	uint16_t argc;
	char **argv;

	struct client_ops *ops;
	void *client_data;

	struct client_file *files;
	unsigned int nr_files;
	bool files_sent;

	struct buf_output buf;
};

extern struct client_ops zub_client_ops;
extern int nr_clients;

/* 0, or -1 on a bad address; *cookie becomes the new current server. */
int zub_client_add(struct client_ops *ops, const char *hostname, void **cookie);
void zub_client_add_cmd_option(void *cookie, const char *opt);
/* 0, or 1 when the file cannot be attached. */
int zub_client_add_ini_file(void *cookie, const char *file, bool remote);
/* Each returns non-zero when no server is left. */
int zub_clients_connect(void);
int zub_clients_send_ini(const char *filename);
int zub_start_all_clients(void);
/* The command loop; the exit value of client mode. */
int zub_handle_clients(struct client_ops *ops);
/* 0 when receiving failed (the connection is gone), else 1. */
int zub_handle_client(struct zub_client *client);

/* Sends a trigger (with its remote command, may be null) to every server. */
void zub_clients_send_trigger(const char *cmd);

/* Adds one server's progress answer into a batch; len bounds the answer. */
void zub_client_sum_jobs_eta(struct jobs_eta *dst, const struct jobs_eta *je, size_t len);

/* The bucket of a descriptor in the 128-entry table. */
static inline unsigned int client_hash_bucket(int fd)
{
	return (unsigned int)(((uint64_t)(int64_t)fd * 0x61C8864680B583EBULL) >> 57);
}

#endif
