#ifndef ZUB_SERVER_H
#define ZUB_SERVER_H

/*
 * Client/server: the framed wire protocol both sides speak, and the server
 * that runs jobs for a client. All multi-byte integers on the wire are
 * little-endian; floating values travel as 64-bit IEEE-754 bit patterns.
 */
#include <bit>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>
#include "cconv.h"
#include "diskutil.h"
#include "lib/ieee754.h"
#include "lib/flist.h"
#include "stat.h"
#include "zub_sem.h"

static_assert(std::endian::native == std::endian::little,
	      "wire records are host records on a little-endian machine");

#define ZUB_SERVER_VER			120
#define ZUB_SERVER_MAX_FRAGMENT_PDU	1024
/* What one reassembled command may reach: 2048 x 1024 KiB. */
#define ZUB_SERVER_MAX_CMD_MB		2048
/*
 * A server accepts far less from a client: job files, command lines and
 * verify state files are small, and nobody needs to make a server allocate
 * gigabytes by asking.
 */
#define ZUB_SERVER_MAX_CLIENT_CMD	(8U << 20)
#define ZUB_NET_CMD_CRC_SZ		20
/* Outstanding requests of a client are given up after this many ms. */
#define ZUB_NET_CLIENT_TIMEOUT		5000
/* A peer that stops in the middle of a command is dropped after this many ms. */
#define ZUB_NET_STALL_MSEC		30000

enum {
	ZUB_NET_CMD_QUIT	= 1,
	ZUB_NET_CMD_EXIT	= 2,
	ZUB_NET_CMD_JOB		= 3,
	ZUB_NET_CMD_JOBLINE	= 4,
	ZUB_NET_CMD_TEXT	= 5,
	ZUB_NET_CMD_TS		= 6,
	ZUB_NET_CMD_GS		= 7,
	ZUB_NET_CMD_SEND_ETA	= 8,
	ZUB_NET_CMD_ETA		= 9,
	ZUB_NET_CMD_PROBE	= 10,
	ZUB_NET_CMD_START	= 11,
	ZUB_NET_CMD_STOP	= 12,
	ZUB_NET_CMD_DU		= 13,
	ZUB_NET_CMD_SERVER_START = 14,
	ZUB_NET_CMD_ADD_JOB	= 15,
	ZUB_NET_CMD_RUN		= 16,
	ZUB_NET_CMD_IOLOG	= 17,
	ZUB_NET_CMD_UPDATE_JOB	= 18,
	ZUB_NET_CMD_LOAD_FILE	= 19,
	ZUB_NET_CMD_VTRIGGER	= 20,
	ZUB_NET_CMD_SENDFILE	= 21,
	ZUB_NET_CMD_JOB_OPT	= 22,
	ZUB_NET_CMD_NR		= 23,

	ZUB_NET_CMD_F_MORE	= 1,

	ZUB_PROBE_FLAG_ZLIB	= 1,

	XMIT_COMPRESSED		= 1,
	STORE_COMPRESSED	= 2,
};

/* The 24-byte header of every fragment; a reassembled command keeps its payload after it. */
struct zub_net_cmd {
	uint16_t version;
	uint16_t opcode;
	uint32_t flags;
	uint64_t tag;
	uint32_t pdu_len;
	uint16_t cmd_crc16;
	uint16_t pdu_crc16;
	uint8_t payload[];
};
static_assert(sizeof(struct zub_net_cmd) == 24);
static_assert(offsetof(struct zub_net_cmd, pdu_len) == 16);
static_assert(offsetof(struct zub_net_cmd, cmd_crc16) == ZUB_NET_CMD_CRC_SZ);

/* A tracked request of a client, waiting for its answer (private memory). */
struct zub_net_cmd_reply {
	struct flist_head list;
	struct timespec ts;
	uint64_t saved_tag;
	uint64_t wire_tag;
	uint16_t opcode;
};

struct cmd_client_probe_pdu {
	uint64_t flags;
	uint8_t server[128];
};
static_assert(sizeof(struct cmd_client_probe_pdu) == 136);

struct cmd_probe_reply_pdu {
	uint8_t hostname[64];
	uint8_t bigendian;
	uint8_t zub_version[32];
	uint8_t os;
	uint8_t arch;
	uint8_t bpp;
	uint32_t cpus;
	uint64_t flags;
};
static_assert(sizeof(struct cmd_probe_reply_pdu) == 112);
static_assert(offsetof(struct cmd_probe_reply_pdu, cpus) == 100);
static_assert(offsetof(struct cmd_probe_reply_pdu, flags) == 104);

struct cmd_job_pdu {
	uint32_t buf_len;
	uint32_t client_type;
	uint8_t buf[];
};
static_assert(sizeof(struct cmd_job_pdu) == 8);

struct zub_packed cmd_single_line_pdu {
	uint16_t len;
	uint8_t text[];
};

struct cmd_line_pdu {
	uint16_t lines;
	uint16_t client_type;
	uint8_t options[];
};
static_assert(sizeof(struct cmd_line_pdu) == 4);

struct cmd_load_file_pdu {
	uint16_t name_len;
	uint16_t client_type;
	uint8_t file[];
};
static_assert(sizeof(struct cmd_load_file_pdu) == 4);

struct cmd_text_pdu {
	uint32_t level;
	uint32_t buf_len;
	uint64_t log_sec;
	uint64_t log_usec;
	uint8_t buf[];
};
static_assert(sizeof(struct cmd_text_pdu) == 24);

struct cmd_start_pdu {
	uint32_t jobs;
	uint32_t stat_outputs;
};
static_assert(sizeof(struct cmd_start_pdu) == 8);

struct cmd_end_pdu {
	uint32_t error;
	uint32_t signal;
};
static_assert(sizeof(struct cmd_end_pdu) == 8);

struct cmd_du_pdu {
	struct disk_util_stat dus;
	struct disk_util_agg agg;
};
static_assert(sizeof(struct cmd_du_pdu) == 256);
static_assert(offsetof(struct cmd_du_pdu, agg) == 152);

struct cmd_ts_pdu {
	struct thread_stat ts;
	struct group_run_stats rs;
};
static_assert(sizeof(struct cmd_ts_pdu) == 184072);
static_assert(offsetof(struct cmd_ts_pdu, rs) == 183904);

struct zub_packed cmd_add_job_pdu {
	uint32_t thread_number;
	uint32_t groupid;
	struct thread_options_pack top;
};
static_assert(offsetof(struct cmd_add_job_pdu, top) == 8);

struct cmd_iolog_pdu {
	uint64_t nr_samples;
	uint32_t thread_number;
	uint32_t log_type;
	uint32_t compressed;
	uint32_t log_offset;
	uint32_t log_prio;
	uint32_t log_issue_time;
	uint32_t log_hist_coarseness;
	uint32_t per_job_logs;
	uint8_t name[256];
	uint8_t samples[];
};
static_assert(sizeof(struct cmd_iolog_pdu) == 296);
static_assert(offsetof(struct cmd_iolog_pdu, name) == 40);

struct zub_packed cmd_vtrigger_pdu {
	uint16_t len;
	uint8_t cmd[];
};
static_assert(sizeof(struct cmd_vtrigger_pdu) == 2);

struct cmd_sendfile {
	uint8_t path[256];
};
static_assert(sizeof(struct cmd_sendfile) == 256);

struct cmd_sendfile_reply {
	uint32_t size;
	uint32_t error;
	uint8_t data[];
};
static_assert(sizeof(struct cmd_sendfile_reply) == 8);

struct cmd_job_option {
	uint16_t global;
	uint16_t truncated;
	uint32_t groupid;
	uint8_t name[64];
	uint8_t value[128];
};
static_assert(sizeof(struct cmd_job_option) == 200);
static_assert(offsetof(struct cmd_job_option, value) == 72);

/*
 * Floating values of wire records in place: the bit pattern replaces the
 * value before sending and the value the pattern after receiving. Members
 * of packed records are named, never pointed at.
 */
#define ZUB_PACK_FP(v)		((v).i = pack754((v).f, 64, 11))
#define ZUB_UNPACK_FP(v)	((v).f = (double)unpack754((v).i, 64, 11))
#define ZUB_PACK_STAT(is)	(ZUB_PACK_FP((is).mean), ZUB_PACK_FP((is).S))
#define ZUB_UNPACK_STAT(is)	(ZUB_UNPACK_FP((is).mean), ZUB_UNPACK_FP((is).S))

/* The server's TCP port; also the default port of a client's server address. */
extern int zub_net_port;
/* Set to end the loops of the process that sets it. */
extern volatile sig_atomic_t exit_backend;

/* ---- the wire ---- */

/* Name of a command code; a code above 22 gives "UNKNOWN/%d" in a static buffer. */
const char *zub_server_op(unsigned int op);

/*
 * Sends one command, cut into fragments of at most 1024 payload bytes. With
 * list the request is tracked: a reply record saving *tagptr is appended to
 * list and *tagptr becomes the opaque tag put on the wire. 0 or non-zero.
 */
int zub_net_send_cmd(int fd, uint16_t opcode, const void *buf, uint64_t size, uint64_t *tagptr,
		     struct flist_head *list);
/* One payload as fragments with a fixed tag; the last fragment carries flags. 0 or 1. */
int zub_send_cmd_ext_pdu(int sk, uint16_t opcode, const void *buf, uint64_t size, uint64_t tag,
			 uint32_t flags);
int zub_net_send_simple_cmd(int sk, uint16_t opcode, uint64_t tag, struct flist_head *list);
void zub_net_send_quit(int sk);
/*
 * One reassembled command in heap memory (header, pdu_len payload bytes and
 * a zero byte), or null on any failure, after which the connection is to be
 * dropped. With wait the reads wait for every byte; max bounds the payload.
 */
struct zub_net_cmd *zub_net_recv_cmd(int sk, bool wait);
struct zub_net_cmd *__zub_net_recv_cmd(int sk, bool wait, uint64_t max);
/* The tracked request that tag names in list, taken off it; null when none. */
struct zub_net_cmd_reply *zub_net_take_reply(struct flist_head *list, uint64_t tag);
/*
 * Whether a command has the payload size its opcode needs (to_server: sent
 * by a client); a message when not. Lengths inside the payload are checked
 * where they are read.
 */
bool zub_net_pdu_size_ok(const struct zub_net_cmd *cmd, bool to_server);
/* True when one of events was reported within timeout ms. */
bool zub_server_poll_fd(int fd, short events, int timeout);

/*
 * Address forms of --server and --client: "sock:path", "ip:host",
 * "ip4:host", "ip6:host", a bare host, ":port", each host optionally
 * followed by ",port". 0, or -1 after a message. *ptr gets the path or
 * the host text (null for an empty host), the rest the parsed address.
 */
int zub_server_parse_string(const char *str, char **ptr, bool *is_sock, int *port,
			    struct in_addr *inp, struct in6_addr *inp6, int *ipv6);
int zub_server_parse_host(const char *host, int ipv6, struct in_addr *inp,
			  struct in6_addr *inp6);

/* ---- the server ---- */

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

/* Flags of a queued command. */
enum {
	SK_F_FREE	= 1,
	SK_F_COPY	= 2,
	SK_F_SIMPLE	= 4,
	SK_F_VEC	= 8,
	SK_F_INLINE	= 16,
};

/* Queues one command for the calling thread's client connection; 0, or 1 when dropped. */
int zub_net_queue_cmd(uint16_t opcode, void *buf, uint64_t size, uint64_t *tagptr, int flags);
int zub_net_queue_quit(void);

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
/* Sends a job's sample log to the client instead of writing it; 0 or 1. */
int zub_send_iolog(struct thread_data *td, struct io_log *log, const char *name);
/* 0 with the client's saved verify state of a job in *state, or an errno value. */
int zub_server_get_verify_state(const char *name, int threadnumber, void **state);
/* The state file name a server asks its client for: "<me>-<job>-<index>-verify.state". */
void verify_state_gen_name(char *out, size_t size, const char *name, const char *prefix,
			   int index);

/* The end-of-run records of a server back end, in the order the report makes them. */
void zub_server_send_ts(struct thread_stat *ts, struct group_run_stats *rs);
void zub_server_send_gs(struct group_run_stats *rs);
void zub_server_send_job_options(struct flist_head *opt_list, unsigned int gid);
void zub_server_send_du(void);

#endif
