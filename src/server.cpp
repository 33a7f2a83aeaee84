/*
 * The server: a listening process that forks one connection process per
 * client, which builds the client's jobs and forks one job process per run.
 * Whatever the job process and its jobs send goes through a queue in shared
 * memory (sk_out) that the connection process drains to the socket.
 *
 * The protocol has no authentication: whoever reaches a server runs jobs as
 * its user. Without an address the server therefore listens on loopback.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <zlib.h>
#include "backend.h"
#include "eta.h"
#include "flow.h"
#include "init.h"
#include "iolog.h"
#include "job.h"
#include "lib/ieee754.h"
#include "libzub.h"
#include "log.h"
#include "options-cb.h"
#include "os/os.h"
#include "server.h"
#include "smalloc.h"
#include "verify.h"
#include "zub.h"
#include "zub_time.h"

// Holds, per thread, the sk_out that the thread's output goes to. The value survives a fork in the
// forking thread, which is how a job process finds its connection's queue.
pthread_key_t sk_out_key;
char client_sockaddr_str[INET6_ADDRSTRLEN];

/* One queued command; entry and copied payloads live in the shared pool. */
struct sk_entry {
	struct flist_head list;
	// The SK_F_ bits decide how buf is released in free_entry: SK_F_FREE means heap memory,
	// SK_F_COPY means the shared pool. With neither, buf stays the property of whoever queued it.
	int flags;
	int opcode;
	void *buf;
	uint64_t size;
	uint64_t tag;
};

/* A job waiting for a file from the client; shared so the connection process can fill it. */
struct sk_file_wait {
	// Starts locked; handle_sendfile_reply posts it once the other fields are filled in.
	struct zub_sem sem;
	// A block in the shared pool, or null. The waiting job frees it.
	void *data;
	uint64_t size;
	int error;
};

// The number of file requests that can be outstanding at once on a connection; a further one is
// refused by add_file_request.
#define SK_FILE_REQS	32

// The state of one connection, shared by its processes. The lock semaphore guards refs, the list
// and the request table; xmit is held while writing to the socket, so that messages of different
// processes do not mix; wait is posted for each queued entry to wake the connection process. A
// negative sk means that the client can no longer be reached.
struct sk_out {
	uint32_t refs;
	int sk;
	struct zub_sem lock;
	struct zub_sem wait;
	struct zub_sem xmit;
	struct flist_head list;
	/* outstanding file requests: a reply's tag is only ever looked up here */
	uint64_t last_tag;
	struct {
		uint64_t tag;
		struct sk_file_wait *w;
	} reqs[SK_FILE_REQS];
};

/* A child of the server: a connection process, or a connection's job process. */
struct zub_fork_item {
	struct flist_head list;
	int exitval;
	int signal;
	// Set once the child has been reaped or is found to be gone; until then exitval and signal
	// mean nothing.
	int exited;
	pid_t pid;
};

// An own copy of the --server argument, or null for the default listeners.
static char *zub_server_arg;
// The path of the listening Unix socket, or null. It is freed and cleared in a connection process,
// so that the socket is unlinked by the server alone.
static char *bind_sock;
// The name the client uses for this server, taken from its probe. It becomes the prefix of the
// state file names in zub_server_get_verify_state.
static char me[128];
// Set by the client's probe and inherited by the job process at its fork, so a probe that comes
// after the run command does not change how that run's logs are sent.
static bool use_zlib;
/* Whether this connection ran its jobs, and how many job texts it parsed. */
static bool jobs_started;
// Doubles as the argument that tells parse_jobs_ini whether earlier job texts exist.
static int nr_job_files;

/* ---- sk_out and the queue ---- */

/* The key is read only once it exists: text may be logged before it is made. */
static bool sk_out_key_made;

int zub_server_create_sk_key(void)
{
	if (pthread_key_create(&sk_out_key, nullptr)) {
		log_err("zub: can't create sk_out backend key\n");
		return 1;
	}
	sk_out_key_made = true;
	pthread_setspecific(sk_out_key, nullptr);
	return 0;
}

// May be called when no key exists, or twice: the flag is cleared first, and cur_sk_out then stops
// reading the key.
void zub_server_destroy_sk_key(void)
{
	if (!sk_out_key_made)
		return;
	sk_out_key_made = false;
	pthread_key_delete(sk_out_key);
}

void zub_server_set_arg(const char *arg)
{
	free(zub_server_arg);
	zub_server_arg = arg ? strdup(arg) : nullptr;
}

// Null means that the calling thread has no client to talk to, so callers must check.
static struct sk_out *cur_sk_out(void)
{
	return sk_out_key_made ? (struct sk_out *)pthread_getspecific(sk_out_key) : nullptr;
}

// Takes no reference. The connection process takes the first one through sk_out_assign; if its
// fork fails, accept_loop frees the record directly.
static struct sk_out *sk_out_alloc(int sk)
{
	struct sk_out *sk_out = (struct sk_out *)scalloc(1, sizeof(*sk_out));

	if (!sk_out)
		return nullptr;
	if (__zub_sem_init(&sk_out->lock, ZUB_SEM_UNLOCKED)) {
		sfree(sk_out);
		return nullptr;
	}
	// The wait semaphore starts locked because nothing is queued yet; the other two start free.
	if (__zub_sem_init(&sk_out->wait, ZUB_SEM_LOCKED)) {
		__zub_sem_remove(&sk_out->lock);
		sfree(sk_out);
		return nullptr;
	}
	if (__zub_sem_init(&sk_out->xmit, ZUB_SEM_UNLOCKED)) {
		__zub_sem_remove(&sk_out->wait);
		__zub_sem_remove(&sk_out->lock);
		sfree(sk_out);
		return nullptr;
	}
	INIT_FLIST_HEAD(&sk_out->list);
	sk_out->sk = sk;
	return sk_out;
}

static void free_entry(struct sk_entry *entry)
{
	if (entry->flags & SK_F_FREE)
		free(entry->buf);
	else if (entry->flags & SK_F_COPY)
		sfree(entry->buf);
	sfree(entry);
}

// Also releases entries that were queued but never sent. No process may still use the record.
static void sk_out_free(struct sk_out *sk_out)
{
	while (!flist_empty(&sk_out->list)) {
		struct sk_entry *entry = flist_first_entry(&sk_out->list, struct sk_entry, list);

		flist_del(&entry->list);
		free_entry(entry);
	}
	__zub_sem_remove(&sk_out->xmit);
	__zub_sem_remove(&sk_out->wait);
	__zub_sem_remove(&sk_out->lock);
	sfree(sk_out);
}

// Takes a reference and makes this the calling thread's queue. Each call needs a matching
// sk_out_drop in the same thread.
void sk_out_assign(struct sk_out *sk_out)
{
	if (!sk_out)
		return;
	zub_sem_down(&sk_out->lock);
	sk_out->refs++;
	zub_sem_up(&sk_out->lock);
	if (sk_out_key_made)
		pthread_setspecific(sk_out_key, sk_out);
}

static void sk_out_put(struct sk_out *sk_out)
{
	bool last;

	zub_sem_down(&sk_out->lock);
	zub_assert(sk_out->refs != 0);
	// Whether this was the last reference is decided under the lock, but the record is freed after
	// the lock is released, since the lock lies inside the record.
	last = !--sk_out->refs;
	zub_sem_up(&sk_out->lock);
	if (last)
		sk_out_free(sk_out);
}

void sk_out_drop(void)
{
	struct sk_out *sk_out = cur_sk_out();

	if (!sk_out)
		return;
	sk_out_put(sk_out);
	pthread_setspecific(sk_out_key, nullptr);
}

// Sends one entry and frees it in any case, whether it was sent, failed or was dropped because the
// client is gone. The caller must have taken it off the list already.
static void handle_sk_entry(struct sk_out *sk_out, struct sk_entry *entry)
{
	int sk, ret = 0;

	zub_sem_down(&sk_out->xmit);
	sk = sk_out->sk;
	if (sk < 0) {
		ret = 1;
	} else if (entry->flags & SK_F_SIMPLE) {
		ret = zub_net_send_simple_cmd(sk, (uint16_t)entry->opcode, entry->tag, nullptr);
	} else {
		uint64_t tag = entry->tag;

		ret = zub_net_send_cmd(sk, (uint16_t)entry->opcode, entry->buf, entry->size, &tag,
				       nullptr);
	}
	/* a send that failed means the client is gone: later text is printed here */
	if (ret && sk >= 0)
		sk_out->sk = -1;
	zub_sem_up(&sk_out->xmit);

	if (ret && sk >= 0)
		log_err("zub: failed handling cmd %s\n", zub_server_op((unsigned int)entry->opcode));
	free_entry(entry);
}

// Hands a command to the client of the calling thread. With SK_F_FREE the caller gives buf away,
// on failure too; with SK_F_COPY the caller keeps it and may reuse it at once. A return of 0 says
// that the command was accepted, not that the client has received it.
int zub_net_queue_cmd(uint16_t opcode, void *buf, uint64_t size, uint64_t *tagptr, int flags)
{
	struct sk_out *sk_out = cur_sk_out();
	struct sk_entry *entry;

	/* heap memory is private to its process: only what is sent here may stay there */
	if ((flags & SK_F_FREE) && !(flags & SK_F_INLINE)) {
		void *copy = size ? smalloc(size) : nullptr;

		if (size && !copy) {
			free(buf);
			return 1;
		}
		if (size)
			memcpy(copy, buf, size);
		free(buf);
		buf = copy;
		// From here on the payload is a shared pool block, so it must be released with sfree
		// rather than free.
		flags = (flags & ~SK_F_FREE) | SK_F_COPY;
	} else if ((flags & SK_F_COPY) && size) {
		void *copy = smalloc(size);

		if (!copy)
			return 1;
		memcpy(copy, buf, size);
		buf = copy;
	}

	if (!sk_out || sk_out->sk < 0 || !(entry = (struct sk_entry *)scalloc(1, sizeof(*entry)))) {
		if (flags & SK_F_FREE)
			free(buf);
		else if ((flags & SK_F_COPY) && size)
			sfree(buf);
		return 1;
	}
	entry->opcode = opcode;
	entry->flags = flags;
	entry->buf = size ? buf : nullptr;
	entry->size = size;
	entry->tag = tagptr ? *tagptr : 0;
	// An entry without data has a null buf, so free_entry must not be told to release it.
	if (!size)
		entry->flags &= ~(SK_F_COPY | SK_F_FREE);

	// An inline command is sent by the caller itself and so overtakes anything still in the queue.
	if (flags & SK_F_INLINE) {
		handle_sk_entry(sk_out, entry);
		return 0;
	}
	zub_sem_down(&sk_out->lock);
	flist_add_tail(&entry->list, &sk_out->list);
	zub_sem_up(&sk_out->lock);
	// Posted after the entry is on the list, so that the process it wakes finds the entry.
	zub_sem_up(&sk_out->wait);
	return 0;
}

int zub_net_queue_quit(void)
{
	dprint(FD_NET, "server: sending quit\n");
	return zub_net_queue_cmd(ZUB_NET_CMD_QUIT, nullptr, 0, nullptr, SK_F_SIMPLE);
}

/* Sends everything queued so far; the connection process is the only consumer. */
static void drain_queue(struct sk_out *sk_out)
{
	FLIST_HEAD(todo);

	// The whole list is moved away under the lock and sent without it: a slow socket then does not
	// hold up the processes that queue. The order of the entries is kept.
	zub_sem_down(&sk_out->lock);
	flist_splice_init(&sk_out->list, &todo);
	zub_sem_up(&sk_out->lock);

	while (!flist_empty(&todo)) {
		struct sk_entry *entry = flist_first_entry(&todo, struct sk_entry, list);

		flist_del(&entry->list);
		handle_sk_entry(sk_out, entry);
	}
}

// Must run in a thread that has an sk_out. A broken pipe just marks the client as gone, while
// another signal asks the back end to stop.
void zub_server_got_signal(int signal)
{
	struct sk_out *sk_out = cur_sk_out();

	zub_assert(sk_out);
	if (signal == SIGPIPE) {
		sk_out->sk = -1;
	} else {
		log_info("\nzub: terminating on signal %d\n", signal);
		exit_backend = 1;
	}
}

/* ---- children ---- */

static void add_fork_item(struct flist_head *list, pid_t pid)
{
	struct zub_fork_item *item = (struct zub_fork_item *)calloc(1, sizeof(*item));

	if (!item) {
		log_err("zub: out of memory tracking pid %u\n", (unsigned int)pid);
		return;
	}
	item->pid = pid;
	flist_add_tail(&item->list, list);
}

// Queued behind whatever the finished job process queued itself, so the client gets its results
// before the STOP and the QUIT.
static void send_stop(int exitval, int signal)
{
	struct cmd_end_pdu epdu = { .error = (uint32_t)exitval, .signal = (uint32_t)signal };

	dprint(FD_NET, "server: sending stop (%d, %d)\n", exitval, signal);
	zub_net_queue_cmd(ZUB_NET_CMD_STOP, &epdu, sizeof(epdu), nullptr, SK_F_COPY);
	zub_net_queue_quit();
}

static void zub_server_fork_item_done(struct zub_fork_item *item, bool stop)
{
	dprint(FD_NET, "pid %u exited, sig=%u, exitval=%d\n", (unsigned int)item->pid,
	       (unsigned int)item->signal, item->exitval);
	// Only the job list of a connection passes stop as true; the server process reaps connection
	// processes and has no client to tell.
	if (stop)
		send_stop(item->exitval, item->signal);
	flist_del(&item->list);
	free(item);
}

static void zub_server_check_fork_item(struct zub_fork_item *item)
{
	int status;
	// WNOHANG keeps the caller's loop running: a result of 0 means that the child is still alive,
	// and the item is left untouched for the next round.
	pid_t ret = waitpid(item->pid, &status, WNOHANG);

	if (ret < 0) {
		// Without a child to wait for, the item would stay on the list for good, so it is marked
		// as exited with the values it has.
		if (errno == ECHILD) {
			log_err("zub: connection pid %u disappeared\n", (unsigned int)item->pid);
			item->exited = 1;
		} else {
			log_err("zub: waitpid: %s\n", strerror(errno));
		}
	} else if (ret == item->pid) {
		if (WIFSIGNALED(status)) {
			item->signal = WTERMSIG(status);
			item->exited = 1;
		} else if (WIFEXITED(status)) {
			item->exitval = WEXITSTATUS(status);
			item->exited = 1;
		}
	}
}

/* Reaps the finished children of list; a job process's end is told to the client. */
static void zub_server_check_fork_items(struct flist_head *list, bool stop)
{
	struct flist_head *entry, *tmp;

	// The safe form of the loop is needed because a finished item is unlinked and freed inside it.
	flist_for_each_safe(entry, tmp, list) {
		struct zub_fork_item *item = flist_entry(entry, struct zub_fork_item, list);

		zub_server_check_fork_item(item);
		if (item->exited)
			zub_server_fork_item_done(item, stop);
	}
}

/* ---- commands from the client ---- */

/* Job texts after the first start from fresh defaults and wait for the earlier jobs. */
static int parse_client_jobs(char *text, int is_buf, int type)
{
	int ret;

	if (nr_job_files)
		reset_def_thread(true);
	ret = parse_jobs_ini(text, is_buf, nr_job_files, type);
	// Counted even when the parse failed, so a later text starts from fresh defaults.
	nr_job_files++;
	return ret;
}

// Answers a job definition. On success the client learns how many jobs and stat outputs now exist;
// on failure it gets a QUIT, and the -1 makes handle_connection end the connection.
static int send_start_or_quit(int parse_ret)
{
	struct cmd_start_pdu spdu;

	if (parse_ret) {
		zub_net_queue_quit();
		return -1;
	}
	spdu.jobs = thread_number;
	spdu.stat_outputs = stat_number;
	zub_net_queue_cmd(ZUB_NET_CMD_START, &spdu, sizeof(spdu), nullptr, SK_F_COPY);
	return 0;
}

static int handle_job_cmd(struct zub_net_cmd *cmd)
{
	struct cmd_job_pdu *pdu = (struct cmd_job_pdu *)cmd->payload;

	/* the receiver has terminated the text within the payload */
	return send_start_or_quit(parse_client_jobs((char *)pdu->buf, 1, (int)pdu->client_type));
}

// Rebuilds an argument vector from the payload, which holds a fixed part and then, for each
// argument, a small header and len bytes that include a terminating zero. Parsing stops at the
// first entry that does not fit, and the arguments read up to there are used.
static int handle_jobline_cmd(struct zub_net_cmd *cmd)
{
	struct cmd_line_pdu *pdu = (struct cmd_line_pdu *)cmd->payload;
	uint64_t off = sizeof(*pdu), end = cmd->pdu_len;
	char **argv;
	int argc = 0, ret;

	// Two extra slots leave room for the stand-alone program name used when the list is empty and
	// for the closing null pointer.
	argv = (char **)calloc((size_t)pdu->lines + 2, sizeof(char *));
	if (!argv)
		return -1;
	dprint(FD_NET, "server: %d command line args\n", pdu->lines);

	for (unsigned int i = 0; i < pdu->lines; i++) {
		const struct cmd_single_line_pdu *line;
		uint16_t len;

		// The offset never passes end, so the subtraction cannot wrap, provided that the payload
		// covers the fixed part. Comparing what is left, rather than adding to off, also avoids
		// overflow with a large len.
		if (end - off < sizeof(*line))
			break;
		line = (const struct cmd_single_line_pdu *)(cmd->payload + off);
		len = line->len;
		off += sizeof(*line);
		if (!len || end - off < len)
			break;
		/* the entry's own zero byte is not trusted: the copy ends within its length */
		argv[argc] = strndup((const char *)line->text, len - 1U);
		if (!argv[argc])
			break;
		dprint(FD_NET, "server: %d: %s\n", argc, argv[argc]);
		argc++;
		off += len;
	}
	// The parser expects a program name in the first place, so an empty list becomes just that
	// name.
	if (!argc)
		argv[argc++] = strdup("zub");

	ret = argv[0] ? parse_cmd_line(argc, argv, (int)pdu->client_type) : -1;
	/* words that are not switches name no job file of the client's */
	free_ini_files();
	for (int i = 0; i < argc; i++)
		free(argv[i]);
	free(argv);
	return send_start_or_quit(ret < 0);
}

static int handle_load_file_cmd(struct zub_net_cmd *cmd)
{
	struct cmd_load_file_pdu *pdu = (struct cmd_load_file_pdu *)cmd->payload;
	// The bytes that follow the fixed part; the name's claimed length must fit in them.
	uint64_t room = cmd->pdu_len - sizeof(*pdu);
	char *file;
	int ret;

	if (pdu->name_len > room || !pdu->name_len) {
		log_err("zub: bad LOAD_FILE name length %u\n", pdu->name_len);
		return -1;
	}
	file = strndup((const char *)pdu->file, pdu->name_len);
	if (!file)
		return -1;
	dprint(FD_NET, "server: loading local file %s\n", file);
	// The 0 says that the text is a file name, so the job file is read on the server's side.
	ret = parse_client_jobs(file, 0, (int)pdu->client_type);
	free(file);
	return send_start_or_quit(ret);
}

static int handle_send_eta_cmd(struct zub_net_cmd *cmd)
{
	struct jobs_eta *je;
	size_t size;
	uint64_t tag = cmd->tag;

	dprint(FD_NET, "server sending status\n");
	je = get_jobs_eta(true, &size);
	// Without a status to report, a zeroed one is sent, so that a client waiting for this tag
	// still gets its answer.
	if (!je) {
		size = sizeof(*je);
		je = (struct jobs_eta *)calloc(1, size);
		if (!je)
			return 0;
	}
	// The reply carries the tag of the request, which is how the client matches the two. The queue
	// call takes over je.
	zub_net_queue_cmd(ZUB_NET_CMD_ETA, je, size, &tag, SK_F_FREE);
	return 0;
}

static int handle_probe_cmd(struct zub_net_cmd *cmd)
{
	const struct cmd_client_probe_pdu *probe = (const struct cmd_client_probe_pdu *)cmd->payload;
	struct cmd_probe_reply_pdu probe_reply = {};
	uint64_t tag = cmd->tag;
	long cpus = cpus_configured();

	// One byte is held back so that a host name that fills the field still ends in the zero from
	// the initialiser.
	gethostname((char *)probe_reply.hostname, sizeof(probe_reply.hostname) - 1);
	probe_reply.bigendian = 0;
	snprintf((char *)probe_reply.zub_version, sizeof(probe_reply.zub_version), "%s",
		 ZUB_VERSION_STRING);
	probe_reply.os = os_linux;
	probe_reply.arch = arch_x86_64;
	probe_reply.bpp = sizeof(void *);
	probe_reply.cpus = cpus > 0 ? (uint32_t)cpus : 1;
	// Echoes back only the compression bit; other flags of the client are not acknowledged.
	probe_reply.flags = probe->flags & ZUB_PROBE_FLAG_ZLIB;

	/* the text is read within its field: a peer's need not be terminated */
	memcpy(me, probe->server, sizeof(me) - 1);
	me[sizeof(me) - 1] = '\0';
	use_zlib = probe->flags & ZUB_PROBE_FLAG_ZLIB;

	dprint(FD_NET, "server: sending probe reply\n");
	if (zub_net_queue_cmd(ZUB_NET_CMD_PROBE, &probe_reply, sizeof(probe_reply), &tag,
			      SK_F_COPY))
		return 1;
	return 0;
}

// Forks the job process, which runs the jobs and reports through the shared queue, while the
// connection process goes on serving commands. The jobs of a connection can be started once; a
// second request is refused, but the connection stays open.
static int handle_run_cmd(struct sk_out *sk_out, struct flist_head *job_list)
{
	pid_t pid;

	if (jobs_started) {
		log_err("zub: the jobs of this connection were already started\n");
		return 0;
	}
	jobs_started = true;

	zub_time_init();
	set_genesis_time();

	/* the job process's reference, taken before it exists so it cannot be freed under it */
	zub_sem_down(&sk_out->lock);
	sk_out->refs++;
	zub_sem_up(&sk_out->lock);

	// Text still buffered would otherwise be copied by the fork and printed by both processes.
	fflush(stdout);
	fflush(stderr);
	pid = fork();
	if (pid < 0) {
		log_err("zub: failed forking job process: %s\n", strerror(errno));
		// No child exists to drop the reference counted for it above.
		sk_out_put(sk_out);
		return 0;
	}
	if (pid) {
		add_fork_item(job_list, pid);
		dprint(FD_NET, "server: forked off job job (pid=%u)\n", (unsigned int)pid);
		return 0;
	}

	/* until the run installs its own handlers, a stop request simply ends it */
	signal(SIGINT, SIG_DFL);
	signal(SIGTERM, SIG_DFL);
	int ret = zub_backend(sk_out);

	free_threads_shm();
	// The thread's queue pointer was inherited over the fork, so this gives back the reference
	// that was taken for this process.
	sk_out_drop();
	// _exit does not write out buffered text, so it is flushed by hand.
	fflush(stdout);
	fflush(stderr);
	_exit(ret);
}

static void send_update_job_reply(uint64_t tag, int error)
{
	uint32_t pdu_error = (uint32_t)error;

	zub_net_queue_cmd(ZUB_NET_CMD_UPDATE_JOB, &pdu_error, sizeof(pdu_error), &tag, SK_F_COPY);
}

static int handle_update_job_cmd(struct zub_net_cmd *cmd)
{
	struct cmd_add_job_pdu *pdu = (struct cmd_add_job_pdu *)cmd->payload;
	uint32_t tnumber = pdu->thread_number;
	// The answer when the number is 0 or beyond the last job.
	int ret = ENODEV;

	dprint(FD_NET, "server: updating options for job %u\n", tnumber);
	if (jobs_started) {
		/* the records are in use by another process, which owns their text */
		ret = EBUSY;
	} else if (tnumber && tnumber <= thread_number) {
		// Job numbers on the wire start at 1 and the table at 0, so job 3 is entry 2.
		struct thread_data *td = tnumber_to_td(tnumber - 1);

		// The length passed excludes the 8 bytes that precede the options in the message, the same
		// 8 that zub_server_send_add_job adds. The result is negated to give the positive error
		// number that the reply carries.
		ret = -convert_thread_options_to_cpu(&td->o, &pdu->top, cmd->pdu_len - 8);
		/* a peer's values get the checks that the job's own values got */
		if (!ret && fixup_options(td))
			ret = EINVAL;
	}
	send_update_job_reply(cmd->tag, ret);
	return 0;
}

/* Sends a reply at once from this thread. */
static void queue_inline(uint16_t opcode, void *buf, size_t size)
{
	// The buffer must come from malloc; it is freed once the command has been dealt with.
	zub_net_queue_cmd(opcode, buf, size, nullptr, SK_F_FREE | SK_F_INLINE);
}

/*
 * Stops the connection's jobs. Once they run, their records point into the
 * job process's memory: that process is told to stop them itself.
 */
static void stop_jobs(struct flist_head *job_list)
{
	struct flist_head *e;

	if (flist_empty(job_list)) {
		zub_terminate_threads(TERMINATE_ALL, TERMINATE_ALL);
		return;
	}
	flist_for_each(e, job_list)
		kill(flist_entry(e, struct zub_fork_item, list)->pid, SIGTERM);
}

/*
 * Stops the job processes and waits for them, sending what they queued and
 * their STOP and QUIT; one that does not end within a minute is killed.
 */
static void stop_and_reap_jobs(struct sk_out *sk_out, struct flist_head *job_list)
{
	unsigned int waited_ms = 0;

	if (flist_empty(job_list))
		return;
	stop_jobs(job_list);
	while (!flist_empty(job_list)) {
		// Reaping comes before draining, so the STOP and QUIT queued for a finished child go out
		// in the same round.
		zub_server_check_fork_items(job_list, true);
		drain_queue(sk_out);
		if (flist_empty(job_list))
			break;
		usleep(10000);
		waited_ms += 10;
		// The test is for equality, so SIGKILL is sent once, after 6000 rounds of 10 ms. The loop
		// then goes on until the children have been reaped.
		if (waited_ms == 60000) {
			struct flist_head *e;

			flist_for_each(e, job_list)
				kill(flist_entry(e, struct zub_fork_item, list)->pid, SIGKILL);
		}
	}
}

// The order matters: the state of the running jobs is collected and sent first, then the jobs are
// stopped, and only then does the trigger command run.
static int handle_trigger_cmd(struct sk_out *sk_out, struct zub_net_cmd *cmd,
			      struct flist_head *job_list)
{
	struct cmd_vtrigger_pdu *pdu = (struct cmd_vtrigger_pdu *)cmd->payload;
	uint64_t room = cmd->pdu_len - sizeof(*pdu);
	// The claimed length is cut to what the payload holds.
	size_t len = pdu->len > room ? room : pdu->len;
	char *buf = strndup((const char *)pdu->cmd, len);
	struct all_io_list *rep;
	size_t sz;

	/*
	 * The collection reads the job records here, in the connection process:
	 * whatever it follows from them must live in shared memory.
	 */
	rep = get_all_io_list(-1, &sz);
	if (!rep) {
		// An empty list still answers the client when there is nothing to collect.
		sz = sizeof(struct all_io_list);
		rep = (struct all_io_list *)calloc(1, sz);
	}
	if (rep)
		queue_inline(ZUB_NET_CMD_VTRIGGER, rep, sz);

	stop_and_reap_jobs(sk_out, job_list);
	exec_trigger(buf);
	free(buf);
	return 0;
}

// Hands a file from the client to the job waiting for it. The data is copied to the shared pool
// because the waiter is in another process. A result of 1, for a request that got an error, ends
// the connection.
static int handle_sendfile_reply(struct sk_out *sk_out, struct zub_net_cmd *cmd)
{
	const struct cmd_sendfile_reply *pdu = (const struct cmd_sendfile_reply *)cmd->payload;
	uint64_t room = cmd->pdu_len - sizeof(*pdu);
	uint64_t size = pdu->size > room ? room : pdu->size;
	void *data = nullptr;
	int ret = 0, error = (int)pdu->error;

	if (!error && size) {
		data = smalloc(size);
		if (data)
			memcpy(data, pdu->data, size);
		else
			error = ENOMEM;
	}

	zub_sem_down(&sk_out->lock);
	for (int i = 0; i < SK_FILE_REQS; i++) {
		struct sk_file_wait *w = sk_out->reqs[i].w;

		// Free slots and the tag 0 match nothing, so a reply nobody asked for, or one that comes
		// after its waiter gave up, changes no slot.
		if (!w || !cmd->tag || sk_out->reqs[i].tag != cmd->tag)
			continue;
		// The slot is cleared under the lock, so withdraw_file_request can tell that the answer
		// has been delivered.
		sk_out->reqs[i].w = nullptr;
		sk_out->reqs[i].tag = 0;
		w->error = error;
		w->data = error ? nullptr : data;
		w->size = error ? 0 : size;
		// The waiter owns the block now; clearing the pointer keeps the code below from freeing
		// it.
		if (!error)
			data = nullptr;
		// The waiter may free w as soon as this is posted, so the fields are set before and not
		// touched after.
		zub_sem_up(&w->sem);
		ret = error ? 1 : 0;
		break;
	}
	zub_sem_up(&sk_out->lock);
	if (data)
		sfree(data);
	return ret;
}

// Dispatches one command. A result of 0 keeps the connection open, and any other value makes
// handle_connection end it.
static int handle_command(struct sk_out *sk_out, struct flist_head *job_list,
			  struct zub_net_cmd *cmd)
{
	dprint(FD_NET, "server: got op [%s], pdu=%u, tag=%llx\n", zub_server_op(cmd->opcode),
	       cmd->pdu_len, (unsigned long long)cmd->tag);

	// The handlers cast the payload to their own structures, so its size is checked before any of
	// them runs.
	if (!zub_net_pdu_size_ok(cmd, true))
		return -1;

	switch (cmd->opcode) {
	case ZUB_NET_CMD_QUIT:
		// The connection stays open after a QUIT, so that the results of the stopping jobs and
		// their STOP can still be sent.
		stop_jobs(job_list);
		return 0;
	case ZUB_NET_CMD_EXIT:
		exit_backend = 1;
		return -1;
	case ZUB_NET_CMD_JOB:
		return handle_job_cmd(cmd);
	case ZUB_NET_CMD_JOBLINE:
		return handle_jobline_cmd(cmd);
	case ZUB_NET_CMD_LOAD_FILE:
		return handle_load_file_cmd(cmd);
	case ZUB_NET_CMD_SEND_ETA:
		return handle_send_eta_cmd(cmd);
	case ZUB_NET_CMD_PROBE:
		return handle_probe_cmd(cmd);
	case ZUB_NET_CMD_RUN:
		return handle_run_cmd(sk_out, job_list);
	case ZUB_NET_CMD_UPDATE_JOB:
		return handle_update_job_cmd(cmd);
	case ZUB_NET_CMD_VTRIGGER:
		return handle_trigger_cmd(sk_out, cmd, job_list);
	case ZUB_NET_CMD_SENDFILE:
		return handle_sendfile_reply(sk_out, cmd);
	default:
		log_err("zub: unknown opcode: %s\n", zub_server_op(cmd->opcode));
		return 1;
	}
}

/* The shared records a connection's jobs hold when they never ran. */
static void free_connection_jobs(void)
{
	free_unrun_jobs();
	flow_exit();
	free_threads_shm();
}

static void connection_sig(int)
{
	exit_backend = 1;
}

static int job_alive(struct flist_head *job_list)
{
	return !flist_empty(job_list);
}

// Runs a connection process from start to exit. Each round sends what is queued, then takes a
// command from the socket, or, if there is none, reaps finished job processes and sleeps. It never
// returns to accept_loop.
[[noreturn]] static void handle_connection(struct sk_out *sk_out)
{
	FLIST_HEAD(job_list);
	struct sockaddr_storage addr;
	socklen_t len = sizeof(addr);
	// Kept apart because sk_out->sk turns to -1 when a send fails, while the descriptor must still
	// be closed at the end.
	const int sk = sk_out->sk;
	struct sigaction act = {};
	int ret = 0;

	// Replaces the server's handler inherited over the fork: a signal to this process ends this
	// connection alone.
	act.sa_handler = connection_sig;
	sigemptyset(&act.sa_mask);
	sigaction(SIGINT, &act, nullptr);
	sigaction(SIGTERM, &act, nullptr);

	if (getsockname(sk, (struct sockaddr *)&addr, &len) < 0) {
		log_err("zub: getsockname: %s\n", strerror(errno));
	} else if (addr.ss_family == AF_INET || addr.ss_family == AF_INET6) {
		// getsockname gives the local end of the connection, so the text holds the server's
		// address as this client reached it. It stays empty for a Unix socket.
		const void *src = addr.ss_family == AF_INET
					  ? (const void *)&((struct sockaddr_in *)&addr)->sin_addr
					  : (const void *)&((struct sockaddr_in6 *)&addr)->sin6_addr;

		if (!inet_ntop(addr.ss_family, src, client_sockaddr_str, sizeof(client_sockaddr_str)))
			log_err("inet_ntop: failed to convert addr to string\n");
	}
	dprint(FD_NET, "zub server bound to addr %s\n", client_sockaddr_str);

	// The connection process's own reference, given back just before it exits.
	sk_out_assign(sk_out);
	reset_zub_state();

	while (!exit_backend) {
		struct pollfd pfd = { .fd = sk, .events = POLLIN, .revents = 0 };
		struct zub_net_cmd *cmd;

		drain_queue(sk_out);
		// A send during the drain failed, so there is no client left to serve.
		if (sk_out->sk < 0) {
			ret = -1;
			break;
		}
		// The poll does not wait: the sleeping is done on the semaphore below, where a queued
		// message ends it early.
		int r = poll(&pfd, 1, 0);

		if (r < 0) {
			if (errno == EINTR)
				continue;
			log_err("zub: poll: %s\n", strerror(errno));
			zub_server_check_fork_items(&job_list, true);
			ret = -1;
			break;
		}
		if (!r) {
			zub_server_check_fork_items(&job_list, true);
			// A command that arrives during this sleep is read after it, which takes up to 100 ms
			// with a job process running and up to a second without.
			zub_sem_down_timeout(&sk_out->wait, job_alive(&job_list) ? 100 : 1000);
			continue;
		}
		// An event without readable data is an error or a hang-up. Input that came before a
		// hang-up is still handled, since POLLIN is set for it.
		if (!(pfd.revents & POLLIN)) {
			zub_server_check_fork_items(&job_list, true);
			ret = -1;
			break;
		}

		cmd = __zub_net_recv_cmd(sk, true, ZUB_SERVER_MAX_CLIENT_CMD);
		if (!cmd) {
			ret = -1;
			break;
		}
		ret = handle_command(sk_out, &job_list, cmd);
		free(cmd);
		if (ret)
			break;
	}

	/* a connection that ends, for whatever reason, takes its jobs with it */
	drain_queue(sk_out);
	stop_and_reap_jobs(sk_out, &job_list);
	drain_queue(sk_out);
	// Closing under xmit, together with the -1, keeps a sender from writing to a descriptor number
	// that is closed or already reused.
	zub_sem_down(&sk_out->xmit);
	close(sk);
	sk_out->sk = -1;
	zub_sem_up(&sk_out->xmit);

	if (!jobs_started)
		free_connection_jobs();
	sk_out_drop();
	fflush(stdout);
	fflush(stderr);
	/* atexit work belongs to the server process: the shared pools live on in it */
	_exit(ret < 0 ? 1 : ret);
}

/* ---- listening ---- */

#define ZUB_MAX_LISTEN	2

// The first nr entries of fd are open sockets.
struct listen_set {
	int fd[ZUB_MAX_LISTEN];
	int nr;
};

// The path is removed here and the flag set; accept_loop sees the flag in its next round and does
// the rest.
static void server_sig(int)
{
	if (bind_sock)
		unlink(bind_sock);
	exit_backend = 1;
}

static void set_server_sig_handlers(void)
{
	struct sigaction act = {};

	act.sa_handler = server_sig;
	sigemptyset(&act.sa_mask);
	sigaction(SIGINT, &act, nullptr);
	sigaction(SIGTERM, &act, nullptr);
	// With SIGPIPE ignored, writing to a client that has gone returns an error, which
	// handle_sk_entry turns into sk = -1. The processes forked later inherit this.
	signal(SIGPIPE, SIG_IGN);
}

// Returns a bound socket or -1; zub_server makes it listen.
static int listen_on_sock(const char *path)
{
	struct sockaddr_un addr = {};
	mode_t mask;
	int sk, ret;

	// The path must leave room for its terminating zero, so a length equal to the field is refused
	// as well.
	if (strlen(path) >= sizeof(addr.sun_path)) {
		log_err("zub: socket path too long: %s\n", path);
		return -1;
	}
	sk = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (sk < 0) {
		log_err("zub: socket: %s\n", strerror(errno));
		return -1;
	}
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path, strlen(path));

	/* only the owner may connect: a job can read and write anything the server can */
	mask = umask(0177);
	ret = bind(sk, (struct sockaddr *)&addr, sizeof(addr));
	// The mask applies to the whole process, so it is put back at once, before the result of bind
	// is looked at.
	umask(mask);
	if (ret < 0) {
		log_err("zub: bind: %s\n", strerror(errno));
		close(sk);
		return -1;
	}
	log_info("zub: server listening on %s\n", path);
	return sk;
}

static int listen_on_ip(int ipv6, const struct in_addr *a4, const struct in6_addr *a6, int port)
{
	struct sockaddr_storage ss = {};
	socklen_t len;
	char text[INET6_ADDRSTRLEN] = "";
	int sk, opt = 1;

	sk = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (sk < 0) {
		log_err("zub: socket: %s\n", strerror(errno));
		return -1;
	}
	// Allows a restart on the same port while old connections linger in TIME_WAIT.
	if (setsockopt(sk, SOL_SOCKET, SO_REUSEADDR, &opt, sizeof(opt)) < 0) {
		log_err("zub: setsockopt(REUSEADDR): %s\n", strerror(errno));
		close(sk);
		return -1;
	}
	/* no SO_REUSEPORT: a second server on a served port must fail, not share it */
	if (ipv6) {
		struct sockaddr_in6 *s6 = (struct sockaddr_in6 *)&ss;

		// Keeps the IPv6 socket from claiming IPv4 too, so that both loopback sockets can be bound
		// to one port.
		setsockopt(sk, IPPROTO_IPV6, IPV6_V6ONLY, &opt, sizeof(opt));
		s6->sin6_family = AF_INET6;
		s6->sin6_addr = *a6;
		s6->sin6_port = htons((uint16_t)port);
		len = sizeof(*s6);
		inet_ntop(AF_INET6, a6, text, sizeof(text));
	} else {
		struct sockaddr_in *s4 = (struct sockaddr_in *)&ss;

		s4->sin_family = AF_INET;
		s4->sin_addr = *a4;
		s4->sin_port = htons((uint16_t)port);
		len = sizeof(*s4);
		inet_ntop(AF_INET, a4, text, sizeof(text));
	}
	if (bind(sk, (struct sockaddr *)&ss, len) < 0) {
		log_err("zub: bind: %s\n", strerror(errno));
		log_err("zub: failed with IPv%c %s\n", ipv6 ? '6' : '4', text);
		close(sk);
		return -1;
	}
	log_info("zub: server listening on %s,%u\n", text, (unsigned int)port);
	return sk;
}

static void close_listen(struct listen_set *ls)
{
	for (int i = 0; i < ls->nr; i++)
		close(ls->fd[i]);
	// Makes a second call harmless.
	ls->nr = 0;
}

/* The listening sockets of the --server argument; 0 or -1. */
static int open_listeners(struct listen_set *ls)
{
	struct in_addr a4 = {};
	struct in6_addr a6 = {};
	char *host = nullptr;
	bool is_sock = false;
	int port = zub_net_port, ipv6 = 0;
	bool family_given = false;

	ls->nr = 0;
	if (zub_server_arg) {
		if (zub_server_parse_string(zub_server_arg, &host, &is_sock, &port, &a4, &a6, &ipv6))
			return -1;
		// Notes whether the argument named an address family. With a bare "ip6:" and no host, only
		// IPv6 loopback is served; without an argument both families are tried.
		family_given = !strncmp(zub_server_arg, "ip:", 3) ||
			       !strncmp(zub_server_arg, "ip4:", 4) ||
			       !strncmp(zub_server_arg, "ip6:", 4);
	}

	if (is_sock) {
		// The parsed host is the socket path here, and bind_sock takes over the allocation.
		bind_sock = host;
		ls->fd[0] = listen_on_sock(bind_sock);
		if (ls->fd[0] < 0)
			return -1;
		ls->nr = 1;
		return 0;
	}

	if (host) {
		// The address is already in a4 or a6, so the text is no longer needed.
		free(host);
		ls->fd[0] = listen_on_ip(ipv6, &a4, &a6, port);
		if (ls->fd[0] < 0)
			return -1;
		ls->nr = 1;
		return 0;
	}

	/* no address: loopback only, both families unless one was named */
	a4.s_addr = htonl(INADDR_LOOPBACK);
	a6 = in6addr_loopback;
	if (!family_given || !ipv6) {
		ls->fd[ls->nr] = listen_on_ip(0, &a4, &a6, port);
		if (ls->fd[ls->nr] < 0)
			return -1;
		ls->nr++;
	}
	if (!family_given || ipv6) {
		int fd = listen_on_ip(1, &a4, &a6, port);

		// A failure here is fatal only when IPv6 was asked for by name.
		if (fd >= 0) {
			ls->fd[ls->nr++] = fd;
		} else if (family_given) {
			close_listen(ls);
			return -1;
		}
		/* a machine without IPv6 still serves on 127.0.0.1 */
	}
	return 0;
}

/* Tells the connection processes to end and waits for them. */
static void stop_connections(struct flist_head *conn_list)
{
	struct flist_head *e;
	unsigned int waited_ms = 0;

	flist_for_each(e, conn_list)
		kill(flist_entry(e, struct zub_fork_item, list)->pid, SIGTERM);
	while (!flist_empty(conn_list)) {
		zub_server_check_fork_items(conn_list, false);
		if (flist_empty(conn_list))
			break;
		usleep(10000);
		waited_ms += 10;
		// Longer than the minute that stop_and_reap_jobs gives the job processes, so a connection
		// process can finish its own clean-up before it is killed.
		if (waited_ms == 90000) {
			flist_for_each(e, conn_list)
				kill(flist_entry(e, struct zub_fork_item, list)->pid, SIGKILL);
		}
	}
}

static bool transient_accept_error(int err)
{
	switch (err) {
	// These concern a single attempt: no connection was left to take, a signal came, or the client
	// went away first. The listener itself still works.
	case EAGAIN:
	case EINTR:
	case ECONNABORTED:
	case EPROTO:
		return true;
	case EMFILE:
	case ENFILE:
	case ENOBUFS:
	case ENOMEM:
		/* out of descriptors or memory: give the connections time to end */
		usleep(100000);
		return true;
	default:
		return false;
	}
}

// Accepts clients and forks a connection process for each, reaping finished ones between polls. It
// ends on a stop request or a lasting error, and in both cases stops the remaining connections
// first.
static int accept_loop(struct listen_set *ls)
{
	FLIST_HEAD(conn_list);
	int exitval = 0;

	dprint(FD_NET, "server enter accept loop\n");
	// A client can vanish between poll and accept; on a blocking listener the accept would then
	// hang and hold up the other listener and the reaping.
	for (int i = 0; i < ls->nr; i++)
		zub_set_fd_nonblocking(ls->fd[i], "server accept");

	while (!exit_backend) {
		struct pollfd pfds[ZUB_MAX_LISTEN];
		int ret;

		for (int i = 0; i < ls->nr; i++)
			pfds[i] = { .fd = ls->fd[i], .events = POLLIN, .revents = 0 };
		// The timeout bounds how long a finished child stays unreaped: 100 ms while connections
		// exist, and a second otherwise.
		ret = poll(pfds, (nfds_t)ls->nr, flist_empty(&conn_list) ? 1000 : 100);
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			log_err("zub: poll: %s\n", strerror(errno));
			zub_server_check_fork_items(&conn_list, false);
			break;
		}
		zub_server_check_fork_items(&conn_list, false);
		if (!ret)
			continue;

		for (int i = 0; i < ls->nr && !exit_backend; i++) {
			struct sockaddr_storage addr;
			socklen_t len = sizeof(addr);
			char text[INET6_ADDRSTRLEN] = "local";
			struct sk_out *sk_out;
			int sk;
			pid_t pid;

			if (!(pfds[i].revents & POLLIN))
				continue;
			/* commands the server runs (triggers, a job's pre-run) get no client socket */
			sk = accept4(ls->fd[i], (struct sockaddr *)&addr, &len, SOCK_CLOEXEC);
			if (sk < 0) {
				if (transient_accept_error(errno))
					continue;
				log_err("zub: accept: %s\n", strerror(errno));
				exitval = -1;
				goto out;
			}
			/* the accepted socket is used with waiting reads and writes */
			fcntl(sk, F_SETFL, fcntl(sk, F_GETFL) & ~O_NONBLOCK);
			if (addr.ss_family == AF_INET)
				inet_ntop(AF_INET, &((struct sockaddr_in *)&addr)->sin_addr, text,
					  sizeof(text));
			else if (addr.ss_family == AF_INET6)
				inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&addr)->sin6_addr, text,
					  sizeof(text));
			dprint(FD_NET, "server: connect from %s\n", text);

			sk_out = sk_out_alloc(sk);
			if (!sk_out) {
				close(sk);
				exitval = -1;
				goto out;
			}

			fflush(stdout);
			fflush(stderr);
			pid = fork();
			if (pid < 0) {
				log_err("zub: failed forking connection process: %s\n", strerror(errno));
				close(sk);
				sk_out_free(sk_out);
				continue;
			}
			if (!pid) {
				// The child gives up its copies of the listeners, so it does not keep the port
				// busy after the server has ended.
				close_listen(ls);
				free(bind_sock);
				bind_sock = nullptr;
				handle_connection(sk_out);
			}
			// The child has its own copy of the socket; if this one stayed open, the client would
			// not see the connection close.
			close(sk);
			add_fork_item(&conn_list, pid);
			dprint(FD_NET, "server: forked off connection job (pid=%u)\n",
			       (unsigned int)pid);
		}
	}
out:
	stop_connections(&conn_list);
	return exitval;
}

static int zub_server(void)
{
	struct listen_set ls;
	int ret;

	set_server_sig_handlers();
	dprint(FD_NET, "starting server\n");
	// A failed start releases the socket path taken over by open_listeners.
	if (open_listeners(&ls)) {
		free(bind_sock);
		bind_sock = nullptr;
		return -1;
	}
	for (int i = 0; i < ls.nr; i++) {
		if (listen(ls.fd[i], 4) < 0) {
			log_err("zub: listen: %s\n", strerror(errno));
			close_listen(&ls);
			return -1;
		}
	}
	/* the listening line is what a user (or a script) waits for */
	fflush(stdout);

	ret = accept_loop(&ls);

	close_listen(&ls);
	// Needed when the loop ended on an error, since then the signal handler has not removed the
	// path.
	if (bind_sock)
		unlink(bind_sock);
	free(bind_sock);
	bind_sock = nullptr;
	free(zub_server_arg);
	zub_server_arg = nullptr;
	return ret;
}

/* True when the pid file names a live server, or cannot be read at all. */
static bool check_existing_pidfile(const char *pidfile)
{
	// A file that cannot be opened counts as no server. One that opens but holds no positive
	// number counts as a live one, so it is not overwritten.
	char buf[16] = "";
	ssize_t n;
	int fd;
	pid_t pid;

	fd = open(pidfile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0)
		return false;
	n = read(fd, buf, 15);
	close(fd);
	if (n <= 0)
		return true;
	buf[n] = '\0';
	pid = (pid_t)strtol(buf, nullptr, 10);
	if (pid <= 0)
		return true;
	// SIGCONT leaves a running process undisturbed and serves as a test for its existence. A
	// refusal for lack of permission also proves that the process exists; only ESRCH says it does
	// not.
	if (!kill(pid, SIGCONT))
		return true;
	return errno != ESRCH;
}

// Closes fd on success and on failure.
static int write_pid(int fd, pid_t pid, const char *pidfile)
{
	char buf[32];
	int len = snprintf(buf, sizeof(buf), "%u\n", (unsigned int)pid);

	if (write(fd, buf, (size_t)len) != len) {
		log_err("zub: failed writing pid file %s\n", pidfile);
		close(fd);
		return 1;
	}
	close(fd);
	return 0;
}

// Without a pid file the server runs in the foreground and this returns when it ends. With one it
// forks: the parent records the child's pid and exits, and the child becomes the daemon.
int zub_start_server(const char *pidfile)
{
	pid_t pid;
	int ret, fd, go[2];

	if (!pidfile)
		return zub_server();

	if (check_existing_pidfile(pidfile)) {
		log_err("zub: pidfile %s exists and server appears alive\n", pidfile);
		return -1;
	}
	/*
	 * Opened before the fork, so that a pid file that cannot be written
	 * stops the start instead of leaving a daemon nobody can find; a
	 * planted link is not followed.
	 */
	fd = open(pidfile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (fd < 0) {
		log_err("zub: failed opening pid file %s\n", pidfile);
		return -1;
	}

	/* the daemon serves only once its pid is on record */
	if (pipe2(go, O_CLOEXEC) < 0) {
		log_err("zub: failed server fork: %s\n", strerror(errno));
		close(fd);
		unlink(pidfile);
		return -1;
	}
	fflush(stdout);
	fflush(stderr);
	pid = fork();
	if (pid < 0) {
		log_err("zub: failed server fork: %s\n", strerror(errno));
		close(fd);
		close(go[0]);
		close(go[1]);
		unlink(pidfile);
		return -1;
	}
	if (pid) {
		char ok;

		close(go[0]);
		ret = write_pid(fd, pid, pidfile);
		// The byte tells the child whether its pid was recorded; with 0 it exits without serving.
		ok = ret ? 0 : 1;
		if (write(go[1], &ok, 1) != 1)
			ret = 1;
		/* the shared pools and locks now belong to the daemon: no exit handlers here */
		_exit(ret);
	}
	close(fd);
	// Without this the child would hold a write end itself, and the read below could not see end
	// of file if the parent died.
	close(go[1]);
	{
		char ok = 0;

		if (read(go[0], &ok, 1) != 1 || !ok)
			_exit(1);
		close(go[0]);
	}

	// Starts a new session, so that closing the terminal does not take the daemon with it.
	setsid();
	openlog("zub", LOG_NDELAY | LOG_NOWAIT | LOG_PID, LOG_USER);
	log_syslog = true;
	if (!freopen("/dev/null", "r", stdin))
		perror("freopen");
	if (!freopen("/dev/null", "w", stdout))
		perror("freopen");
	if (!freopen("/dev/null", "w", stderr))
		perror("freopen");
	f_out = nullptr;
	f_err = nullptr;

	ret = zub_server();

	fclose(stdin);
	fclose(stdout);
	fclose(stderr);
	closelog();
	unlink(pidfile);
	return ret;
}

/* ---- messages of a server back end ---- */

ssize_t zub_server_text_output(int level, const char *buf, size_t len)
{
	// Returns len when the text was queued, or -1 when there is no client to take it.
	struct sk_out *sk_out = cur_sk_out();
	struct cmd_text_pdu *pdu;
	struct timeval tv;
	size_t size = sizeof(*pdu) + len;

	if (!sk_out || sk_out->sk < 0)
		return -1;
	pdu = (struct cmd_text_pdu *)malloc(size);
	if (!pdu)
		return -1;
	gettimeofday(&tv, nullptr);
	pdu->level = (uint32_t)level;
	pdu->buf_len = (uint32_t)len;
	pdu->log_sec = (uint64_t)tv.tv_sec;
	pdu->log_usec = (uint64_t)tv.tv_usec;
	memcpy(pdu->buf, buf, len);
	// The queue call has taken over pdu even when it fails, so it is not freed here.
	if (zub_net_queue_cmd(ZUB_NET_CMD_TEXT, pdu, size, nullptr, SK_F_FREE))
		return -1;
	return (ssize_t)len;
}


// Sends the statistics as one block: the fixed part, then the per-priority entries of each
// direction, then three steady state arrays. Since pointers cannot travel, pad4, pad5, pad5b and
// pad6 carry offsets from the start of the message. The size is added up first and must match what
// is written below.
void zub_server_send_ts(struct thread_stat *ts, struct group_run_stats *rs)
{
	struct cmd_ts_pdu *p;
	uint64_t extra = 0, size, off;
	bool ss = ts->ss_state & ZUB_SS_DATA;

	dprint(FD_NET, "server sending end stats\n");
	dprint(FD_NET, "ts->ss_state = %d\n", ts->ss_state);
	for (int d = 0; d < ZUB_STAT_DDIRS; d++)
		if (ts->clat_prio[d])
			extra += (uint64_t)ts->nr_clat_prio[d] * sizeof(struct clat_prio_stat);
	if (ss)
		extra += 3 * sizeof(uint64_t) * ts->ss_dur;

	size = sizeof(*p) + extra;
	p = (struct cmd_ts_pdu *)calloc(1, size);
	if (!p) {
		log_err("zub: failed to allocate ZUB_NET_CMD_TS buffer\n");
		return;
	}
	// Values are converted in the copy, so the caller's statistics stay as they are.
	memcpy(&p->ts, ts, sizeof(*ts));
	memcpy(&p->rs, rs, sizeof(*rs));

	ZUB_PACK_STAT(p->ts.sync_stat);
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		ZUB_PACK_STAT(p->ts.clat_stat[d]);
		ZUB_PACK_STAT(p->ts.slat_stat[d]);
		ZUB_PACK_STAT(p->ts.lat_stat[d]);
		ZUB_PACK_STAT(p->ts.bw_stat[d]);
		ZUB_PACK_STAT(p->ts.iops_stat[d]);
	}
	for (int i = 0; i < ZUB_STAT_PLIST_LEN; i++)
		ZUB_PACK_FP(p->ts.percentile_list[i]);
	ZUB_PACK_FP(p->ts.latency_percentile);
	ZUB_PACK_FP(p->ts.ss_limit);
	ZUB_PACK_FP(p->ts.ss_slope);
	ZUB_PACK_FP(p->ts.ss_deviation);
	ZUB_PACK_FP(p->ts.ss_criterion);

	/* addresses of this process mean nothing to the client: offsets or zero */
	p->ts.pad4 = p->ts.pad5 = p->ts.pad5b = 0;
	for (int d = 0; d < ZUB_STAT_DDIRS; d++)
		p->ts.pad6[d] = 0;

	off = sizeof(*p);
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		if (!ts->clat_prio[d] || !ts->nr_clat_prio[d]) {
			// The count is cleared together with the offset, so the client does not look for
			// entries that were not sent.
			p->ts.nr_clat_prio[d] = 0;
			continue;
		}
		p->ts.pad6[d] = off;
		for (uint32_t i = 0; i < ts->nr_clat_prio[d]; i++) {
			struct clat_prio_stat *c = (struct clat_prio_stat *)((char *)p + off);

			memcpy(c, &ts->clat_prio[d][i], sizeof(*c));
			ZUB_PACK_STAT(c->clat_stat);
			off += sizeof(*c);
		}
	}
	if (ss) {
		uint64_t *arrays[3] = { ts->ss_iops_data, ts->ss_bw_data, ts->ss_lat_data };
		uint64_t *fields[3] = { &p->ts.pad4, &p->ts.pad5, &p->ts.pad5b };

		dprint(FD_NET, "server sending steadystate ring buffers\n");
		for (int i = 0; i < 3; i++) {
			*fields[i] = off;
			if (arrays[i])
				memcpy((char *)p + off, arrays[i], sizeof(uint64_t) * ts->ss_dur);
			// The offset moves on even when an array is missing, which leaves zeros in its place.
			// With ss_dur 4 each array takes 32 bytes, so the three start at off, off + 32 and off
			// + 64.
			off += sizeof(uint64_t) * ts->ss_dur;
		}
	}
	zub_net_queue_cmd(ZUB_NET_CMD_TS, p, size, nullptr, SK_F_FREE);
}

void zub_server_send_gs(struct group_run_stats *rs)
{
	dprint(FD_NET, "server sending group run stats\n");
	zub_net_queue_cmd(ZUB_NET_CMD_GS, rs, sizeof(*rs), nullptr, SK_F_COPY);
}

// Sends each option as a message of its own. A gid of -1 marks the options as global.
void zub_server_send_job_options(struct flist_head *opt_list, unsigned int gid)
{
	struct flist_head *entry;

	flist_for_each(entry, opt_list) {
		struct print_option *po = flist_entry(entry, struct print_option, list);
		struct cmd_job_option pdu = {};
		size_t n;

		if (gid == (unsigned int)-1) {
			pdu.global = 1;
			pdu.groupid = 0;
		} else {
			pdu.groupid = gid;
		}
		n = strlen(po->name);
		// One byte is kept for the terminating zero, and truncated tells the client that the text
		// was cut.
		if (n > sizeof(pdu.name) - 1) {
			n = sizeof(pdu.name) - 1;
			pdu.truncated = 1;
		}
		memcpy(pdu.name, po->name, n);
		if (po->value) {
			n = strlen(po->value);
			if (n > sizeof(pdu.value) - 1) {
				n = sizeof(pdu.value) - 1;
				pdu.truncated = 1;
			}
			memcpy(pdu.value, po->value, n);
		}
		zub_net_queue_cmd(ZUB_NET_CMD_JOB_OPT, &pdu, sizeof(pdu), nullptr, SK_F_COPY);
	}
}

static void send_one_du(const struct disk_util_stat *dus, const struct disk_util_agg *agg,
			void *arg)
{
	unsigned int *nr = (unsigned int *)arg;
	struct cmd_du_pdu pdu;

	dprint(FD_NET, "server: sending disk_util %d\n", (*nr)++);
	memcpy(&pdu.dus, dus, sizeof(pdu.dus));
	memcpy(&pdu.agg, agg, sizeof(pdu.agg));
	ZUB_PACK_FP(pdu.agg.max_util);
	zub_net_queue_cmd(ZUB_NET_CMD_DU, &pdu, sizeof(pdu), nullptr, SK_F_COPY);
}

void zub_server_send_du(void)
{
	unsigned int nr = 0;

	disk_util_for_each(send_one_du, &nr);
}

void zub_server_send_add_job(struct thread_data *td)
{
	// The 8 bytes stand before the packed options; handle_update_job_cmd takes off the same
	// amount.
	size_t size = 8 + thread_options_pack_size(&td->o);
	struct cmd_add_job_pdu *pdu = (struct cmd_add_job_pdu *)calloc(1, size);

	if (!pdu)
		return;
	pdu->thread_number = td->thread_number;
	pdu->groupid = td->groupid;
	convert_thread_options_to_net(&pdu->top, &td->o);
	zub_net_queue_cmd(ZUB_NET_CMD_ADD_JOB, pdu, size, nullptr, SK_F_FREE);
}

void zub_server_send_start(struct thread_data *)
{
	struct sk_out *sk_out = cur_sk_out();

	if (!sk_out || sk_out->sk < 0)
		return;
	zub_net_queue_cmd(ZUB_NET_CMD_SERVER_START, nullptr, 0, nullptr, SK_F_SIMPLE);
}

/* ---- per-sample logs ---- */

/* One piece of an IOLOG command, in this process's memory. */
struct iolog_piece {
	const void *buf;
	size_t len;
	// The heap block to free along with the piece, or null when buf borrows memory that belongs to
	// the log or the caller.
	void *owned;
};

struct iolog_pieces {
	struct iolog_piece *v;
	size_t nr, alloc;
	// Stays set once growing the array failed, so a caller can add several pieces and test once.
	bool failed;
};

// Takes over the owned block on every path. Empty pieces are dropped, so no message without data
// is sent for them.
static void add_piece(struct iolog_pieces *ps, const void *buf, size_t len, void *owned)
{
	if (ps->failed || !len) {
		free(owned);
		return;
	}
	if (ps->nr == ps->alloc) {
		size_t n = ps->alloc ? ps->alloc * 2 : 64;
		struct iolog_piece *v = (struct iolog_piece *)realloc(ps->v, n * sizeof(*v));

		if (!v) {
			free(owned);
			ps->failed = true;
			return;
		}
		ps->v = v;
		ps->alloc = n;
	}
	ps->v[ps->nr++] = { buf, len, owned };
}

static void free_pieces(struct iolog_pieces *ps)
{
	for (size_t i = 0; i < ps->nr; i++)
		free(ps->v[i].owned);
	free(ps->v);
}

/* Deflates len bytes (flush as zlib takes it) into fresh 1024-byte pieces. */
static int deflate_into(z_stream *stream, const void *in, size_t len, int flush,
			struct iolog_pieces *ps)
{
	// Runs deflate until the input is used up and its output fits. A completely filled piece means
	// that more output may be waiting, so the loop goes round again; with Z_FINISH it runs until
	// the stream ends.
	stream->next_in = (Bytef *)in;
	stream->avail_in = (uInt)len;
	do {
		void *out = malloc(ZUB_SERVER_MAX_FRAGMENT_PDU);
		int ret;

		if (!out)
			return 1;
		stream->next_out = (Bytef *)out;
		stream->avail_out = ZUB_SERVER_MAX_FRAGMENT_PDU;
		ret = deflate(stream, flush);
		if (ret == Z_STREAM_ERROR) {
			free(out);
			return 1;
		}
		add_piece(ps, out, ZUB_SERVER_MAX_FRAGMENT_PDU - stream->avail_out, out);
		if (flush == Z_FINISH && ret == Z_STREAM_END)
			break;
	} while (stream->avail_in || (flush != Z_BLOCK && flush != Z_NO_FLUSH) ||
		 !stream->avail_out);
	return ps->failed;
}

/* A histogram sample as it travels: the sample, then its buckets less the previous snapshot's. */
static int hist_sample_piece(struct io_log *log, struct io_sample *s, z_stream *stream,
			     struct iolog_pieces *ps)
{
	// The list entry after this one is the previous snapshot. With 50 counted in a bucket then and
	// 70 now, 20 is sent.
	struct io_u_plat_entry *entry = s->data.plat_entry;
	struct io_u_plat_entry *prev =
		flist_entry(entry->list.next, struct io_u_plat_entry, list);
	size_t sample_sz = log_entry_sz(log);
	size_t size = sample_sz + sizeof(struct io_u_plat_entry);
	uint8_t *buf = (uint8_t *)calloc(1, size);
	struct io_u_plat_entry *out;
	int ret = 0;

	if (!buf)
		return 1;
	memcpy(buf, s, sample_sz);
	/* no address of this process goes out: the client points it at what follows */
	((struct io_sample *)buf)->data.plat_entry = nullptr;
	out = (struct io_u_plat_entry *)(buf + sample_sz);
	for (unsigned int i = 0; i < ZUB_IO_U_PLAT_NR; i++)
		out->io_u_plat[i] = entry->io_u_plat[i] - prev->io_u_plat[i];
	// The previous snapshot is used up here, so each sample can be sent once. The current one
	// stays, as the base for the sample that follows.
	flist_del(&prev->list);
	free(prev);

	if (stream) {
		ret = deflate_into(stream, buf, size, Z_NO_FLUSH, ps);
		// The stream has consumed the whole buffer by now, so it can go; the uncompressed branch
		// hands it to the piece list instead.
		free(buf);
	} else {
		add_piece(ps, buf, size, buf);
		ret = ps->failed;
	}
	return ret;
}

// Sends a log straight to the socket instead of through the queue. The message is first gathered
// as a list of pieces and then written in one go. Whatever the result, the chunks taken from the
// log are freed, so a failed call cannot be repeated.
int zub_send_iolog(struct thread_data *td, struct io_log *log, const char *name)
{
	struct sk_out *sk_out = cur_sk_out();
	struct cmd_iolog_pdu pdu = {};
	struct iolog_pieces ps = {};
	FLIST_HEAD(chunks);
	z_stream stream = {};
	bool deflating = false, hist = td && log == td->clat_hist_log;
	int ret = 0;

	if (!sk_out || sk_out->sk < 0)
		return 1;
	/* an in-memory compressed log travels as samples, like a text log */
	if (log->log_gz && !log->log_gz_store && iolog_inflate_pieces(log))
		return 1;

	pdu.nr_samples = iolog_nr_samples(log);
	pdu.thread_number = td->thread_number;
	pdu.log_type = log->log_type;
	pdu.log_offset = log->log_offset;
	pdu.log_prio = log->log_prio;
	pdu.log_issue_time = log->log_issue_time;
	pdu.log_hist_coarseness = log->hist_coarseness;
	pdu.per_job_logs = td->o.per_job_logs;
	snprintf((char *)pdu.name, sizeof(pdu.name), "%s", name);
	// Chunks stored compressed go out as they are. Otherwise the samples are deflated here if the
	// client asked for it, or sent plain.
	if (log->log_gz_store)
		pdu.compressed = STORE_COMPRESSED;
	else if (use_zlib)
		pdu.compressed = XMIT_COMPRESSED;
	add_piece(&ps, &pdu, sizeof(pdu), nullptr);

	if (pdu.compressed == STORE_COMPRESSED) {
		// The lock covers just the move to a private list; the pieces then point into those
		// chunks, which must live until the sending is over.
		pthread_mutex_lock(&log->chunk_lock);
		flist_splice_init(&log->chunk_list, &chunks);
		pthread_mutex_unlock(&log->chunk_lock);
		struct flist_head *e;

		flist_for_each(e, &chunks) {
			struct iolog_compress *c = flist_entry(e, struct iolog_compress, list);

			add_piece(&ps, c->buf, c->len, nullptr);
		}
	} else {
		if (pdu.compressed == XMIT_COMPRESSED) {
			if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) {
				free_pieces(&ps);
				return 1;
			}
			deflating = true;
		}
		flist_splice_init(&log->io_logs, &chunks);
		struct flist_head *e;

		flist_for_each(e, &chunks) {
			struct io_logs *cur = flist_entry(e, struct io_logs, list);
			size_t bytes = cur->nr_samples * log_entry_sz(log);

			if (hist) {
				for (uint64_t i = 0; !ret && i < cur->nr_samples; i++)
					ret = hist_sample_piece(log, get_sample(log, cur, i),
								deflating ? &stream : nullptr, &ps);
			} else if (deflating) {
				ret = deflate_into(&stream, cur->log, bytes, Z_BLOCK, &ps);
			} else {
				add_piece(&ps, cur->log, bytes, nullptr);
			}
			if (ret)
				break;
		}
		if (deflating) {
			// Brings out what the compressor still holds; without it the end of the log would be
			// lost.
			if (!ret)
				ret = deflate_into(&stream, nullptr, 0, Z_FINISH, &ps);
			if (deflateEnd(&stream) != Z_OK)
				ret = 1;
		}
	}
	if (ps.failed)
		ret = 1;

	if (!ret) {
		// Held over all pieces, because they form one message and nothing else may come between
		// them. Every piece but the last carries the MORE flag: with three pieces, the first two
		// do.
		zub_sem_down(&sk_out->xmit);
		for (size_t i = 0; !ret && i < ps.nr; i++) {
			if (sk_out->sk < 0) {
				ret = 1;
				break;
			}
			ret = zub_send_cmd_ext_pdu(sk_out->sk, ZUB_NET_CMD_IOLOG, ps.v[i].buf,
						   ps.v[i].len, 0,
						   i + 1 < ps.nr ? ZUB_NET_CMD_F_MORE : 0);
		}
		zub_sem_up(&sk_out->xmit);
	}

	free_pieces(&ps);
	while (!flist_empty(&chunks)) {
		if (pdu.compressed == STORE_COMPRESSED) {
			struct iolog_compress *c = flist_first_entry(&chunks, struct iolog_compress, list);

			flist_del(&c->list);
			free(c->buf);
			free(c);
		} else {
			struct io_logs *cur = flist_first_entry(&chunks, struct io_logs, list);

			flist_del(&cur->list);
			free_chunk(cur);
		}
	}
	return ret;
}

/* ---- verify state from the client ---- */

void verify_state_gen_name(char *out, size_t size, const char *name, const char *prefix,
			   int index)
{
	// Slashes in the job name become dots, so that it names no directories: name "a/b", prefix
	// "host" and index 0 give "host-a.b-0-verify.state".
	char ename[PATH_MAX];
	char *p;

	snprintf(ename, sizeof(ename), "%s", name);
	for (p = ename; *p; p++)
		if (*p == '/')
			*p = '.';
	snprintf(out, size, "%s-%s-%d-verify.state", prefix, ename, index);
}

/* Enters w as an outstanding file request; its tag, or 0 when the table is full. */
static uint64_t add_file_request(struct sk_out *sk_out, struct sk_file_wait *w)
{
	uint64_t tag = 0;

	zub_sem_down(&sk_out->lock);
	for (int i = 0; i < SK_FILE_REQS; i++) {
		if (sk_out->reqs[i].w)
			continue;
		// Counting up before use keeps 0 free to mean that no slot was found.
		tag = ++sk_out->last_tag;
		sk_out->reqs[i].tag = tag;
		sk_out->reqs[i].w = w;
		break;
	}
	zub_sem_up(&sk_out->lock);
	return tag;
}

/* True when the request was still outstanding and is now withdrawn. */
static bool withdraw_file_request(struct sk_out *sk_out, uint64_t tag)
{
	// A false result means that handle_sendfile_reply has already taken the request, so the waiter
	// must use the answer rather than free w unseen.
	bool found = false;

	zub_sem_down(&sk_out->lock);
	for (int i = 0; i < SK_FILE_REQS; i++) {
		if (sk_out->reqs[i].w && sk_out->reqs[i].tag == tag) {
			sk_out->reqs[i].w = nullptr;
			sk_out->reqs[i].tag = 0;
			found = true;
		}
	}
	zub_sem_up(&sk_out->lock);
	return found;
}

// Asks the client for a job's saved verify state and waits up to 10 seconds. Returns 0 with a heap
// copy in *datap that the caller frees, or an error number with *datap null. The request record is
// in shared memory because the connection process fills it in.
int zub_server_get_verify_state(const char *name, int threadnumber, void **datap)
{
	struct sk_out *sk_out = cur_sk_out();
	struct cmd_sendfile out = {};
	struct sk_file_wait *w;
	uint64_t tag;
	int ret;

	dprint(FD_NET, "server: request verify state\n");
	*datap = nullptr;
	if (!sk_out)
		return ENOTCONN;
	w = (struct sk_file_wait *)scalloc(1, sizeof(*w));
	if (!w)
		return ENOMEM;
	if (__zub_sem_init(&w->sem, ZUB_SEM_LOCKED)) {
		sfree(w);
		return ENOMEM;
	}

	verify_state_gen_name((char *)out.path, sizeof(out.path), name, me, threadnumber);
	// Entered before the command is queued; otherwise a quick reply could find no request to
	// match.
	tag = add_file_request(sk_out, w);
	if (!tag || zub_net_queue_cmd(ZUB_NET_CMD_SENDFILE, &out, sizeof(out), &tag, SK_F_COPY)) {
		// The slot must not go on pointing at w, which is freed below.
		if (tag)
			withdraw_file_request(sk_out, tag);
		ret = ENOMEM;
		goto fail;
	}

	if (zub_sem_down_timeout(&w->sem, 10000)) {
		if (withdraw_file_request(sk_out, tag)) {
			log_err("zub: timed out waiting for reply\n");
			ret = ETIMEDOUT;
			goto fail;
		}
		/* answered just as the wait ended: the answer is there */
		zub_sem_down(&w->sem);
	}

	if (w->error) {
		ret = w->error;
		log_err("zub: failure on receiving state file %s: %s\n", (char *)out.path,
			strerror(ret));
		goto fail;
	}

	{
		// The file holds a header and then the record. Its size is tested before any field is
		// read, so an empty reply with null data stops there; the record's own size is worked out
		// only after the fixed part is known to be present.
		const struct verify_state_hdr *hdr = (const struct verify_state_hdr *)w->data;
		const struct thread_io_list *s =
			(const struct thread_io_list *)((const char *)w->data + sizeof(*hdr));

		/* sizes from the file are claims: the record and its entries must be there */
		if (w->size < sizeof(*hdr) + sizeof(*s) || hdr->size > w->size - sizeof(*hdr) ||
		    hdr->size < thread_io_list_sz(s) || verify_state_hdr(hdr, s)) {
			ret = EILSEQ;
			goto fail;
		}
		*datap = malloc(hdr->size);
		if (!*datap) {
			ret = ENOMEM;
			goto fail;
		}
		memcpy(*datap, s, hdr->size);
	}
	sfree(w->data);
	__zub_sem_remove(&w->sem);
	sfree(w);
	return 0;
fail:
	// Reached only when w is no longer in the request table, so nobody else can write to it. The
	// client is also sent a QUIT.
	if (w->data)
		sfree(w->data);
	__zub_sem_remove(&w->sem);
	sfree(w);
	zub_net_queue_quit();
	return ret;
}
