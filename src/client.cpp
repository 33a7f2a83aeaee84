/*
 * The client: connects to every server named with --client, sends each its
 * command line and job files, starts them, and in one thread polls them all,
 * printing their text and reports and summing their results. What a server
 * sends is checked against what it really sent before anything is read; a
 * server never makes the client read or write a path of its choosing.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <string>
#include <vector>
#include <zlib.h>
#include "backend.h"
#include "client.h"
#include "diskutil.h"
#include "eta.h"
#include "init.h"
#include "iolog.h"
#include "json.h"
#include "lib/ieee754.h"
#include "lib/num2str.h"
#include "libzub.h"
#include "log.h"
#include "options-cb.h"
#include "options.h"
#include "parse.h"
#include "server.h"
#include "stat.h"
#include "verify.h"
#include "zub_time.h"

static void handle_text(struct zub_client *client, struct zub_net_cmd *cmd);
static void handle_du(struct zub_client *client, struct zub_net_cmd *cmd);
static void handle_ts(struct zub_client *client, struct zub_net_cmd *cmd);
static void handle_gs(struct zub_client *client, struct zub_net_cmd *cmd);
static void handle_probe(struct zub_client *client, struct zub_net_cmd *cmd);
static void handle_stop(struct zub_client *client);
static void handle_start(struct zub_client *client, struct zub_net_cmd *cmd);
static void client_display_thread_status(struct jobs_eta *je);

// The command-line front end's reactions. A null entry means no reaction, because callers test a
// hook before using it, and a null timed_out selects a default message. The exception is eta,
// which the ETA batches call through this table without a test, so it must stay set.
struct client_ops zub_client_ops = {
	.text		= handle_text,
	.disk_util	= handle_du,
	.thread_status	= handle_ts,
	.group_stats	= handle_gs,
	.jobs_eta	= nullptr,
	.eta		= client_display_thread_status,
	.probe		= handle_probe,
	.quit		= nullptr,
	.add_job	= nullptr,
	.update_job	= nullptr,
	.timed_out	= nullptr,
	.stop		= handle_stop,
	.start		= handle_start,
	.job_start	= nullptr,
	.removed	= nullptr,
	.eta_msec	= 900,
	.stay_connected	= 0,
	.client_type	= ZUB_CLIENT_TYPE_CLI,
};

#define ZUB_CLIENT_HASH_SZ	128

int nr_clients;
// Holds the servers still in the session. nr_clients must equal its length, since the command loop
// asserts that against its poll array, so adding and removing go through zub_client_add and
// remove_client.
static FLIST_HEAD(client_list);
static struct flist_head client_hash[ZUB_CLIENT_HASH_SZ];
// Servers that had no option of their own when the next server was named. An option given later is
// copied to them as well.
static FLIST_HEAD(arg_list);
// Servers that owe an ETA answer. Whether a client's eta_list node is linked here also tells
// request_client_etas not to ask it again.
static FLIST_HEAD(eta_list);
static struct timespec eta_ts;
static int error_clients;

/* The "All clients" sums. */
static struct thread_stat client_ts;
static struct group_run_stats client_gs;
// Counts promised results, while sum_stat_nr counts results that came. show_all_clients uses both
// to decide whether a summary says more than the single reports do.
static int sum_stat_clients;
static int sum_stat_nr;
static struct buf_output allclients;
// Points at a client without holding a reference, so zub_put_client has to clear it before it
// frees that client.
static struct zub_client *last_stat_client;

/* The JSON document of a client run, when JSON output is selected. */
static struct json_object *root;
// One of this and global_opt_array is set up, depending on the number of servers at start. With
// both null, global options from the servers are not recorded.
static struct json_object *global_opt_object;
static struct json_array *global_opt_array;
static struct json_array *clients_array;
static struct json_array *du_array;

/* A terminating signal, acted on by the command loop. */
static volatile sig_atomic_t quit_signal;

/* A job count beyond what any server can hold is not a count. */
#define ZUB_CLIENT_MAX_JOBS	(ZUB_MAX_SEGS * JOBS_PER_SEG)
/* A verify state file a server may ask back is no larger than this. */
#define ZUB_CLIENT_MAX_SENDFILE	(ZUB_SERVER_MAX_CLIENT_CMD - 1024)

__attribute__((constructor)) static void zub_client_hash_init(void)
{
	// A zeroed list head does not point at itself and so is not an empty list. The buckets are set
	// up before main so that lookups and insertions find valid lists.
	for (auto &bucket : client_hash)
		INIT_FLIST_HEAD(&bucket);
}

static void zub_client_add_hash(struct zub_client *client)
{
	// The bucket depends on the descriptor, so client->fd must be set first and must not change
	// while the client is hashed.
	flist_add(&client->hash_list, &client_hash[client_hash_bucket(client->fd)]);
}

static void zub_client_remove_hash(struct zub_client *client)
{
	// A client whose connect failed was not hashed; its node still points at itself from
	// zub_client_add, and the test lets remove_client come here regardless.
	if (!flist_empty(&client->hash_list))
		flist_del_init(&client->hash_list);
}

static struct zub_client *find_client_by_fd(int fd)
{
	// A hit comes with a new reference, which the caller gives back with zub_put_client. That
	// keeps the client readable even when handling its command removes it from the session.
	struct flist_head *entry;

	flist_for_each(entry, &client_hash[client_hash_bucket(fd)]) {
		struct zub_client *client = flist_entry(entry, struct zub_client, hash_list);

		if (client->fd == fd) {
			client->refs++;
			return client;
		}
	}
	return nullptr;
}

/* The name a server is shown by: its own host name once known, else the address. */
static const char *client_name(const struct zub_client *client)
{
	return client->name ? client->name : client->hostname;
}

static void free_opt_lists(struct zub_client *client)
{
	if (!client->opt_lists)
		return;
	// Walks as many lists as client->jobs says, so it has to run before jobs is changed;
	// handle_start calls it first for that reason.
	for (uint32_t i = 0; i < client->jobs; i++) {
		struct flist_head *head = &client->opt_lists[i];

		while (!flist_empty(head)) {
			struct print_option *p = flist_first_entry(head, struct print_option, list);

			flist_del(&p->list);
			free(p->name);
			free(p->value);
			free(p);
		}
	}
	free(client->opt_lists);
	client->opt_lists = nullptr;
}

static void zub_put_client(struct zub_client *client)
{
	// Nothing below runs until the last reference goes. Reports gathered in client->buf are
	// printed here in one piece, so the reports of servers running at the same time do not mix
	// line by line.
	if (--client->refs)
		return;

	if (client->buf.buflen)
		log_info_buf(client->buf.buf, client->buf.buflen);
	buf_output_free(&client->buf);

	while (!flist_empty(&client->cmd_list)) {
		struct zub_net_cmd_reply *rep =
			flist_first_entry(&client->cmd_list, struct zub_net_cmd_reply, list);

		flist_del(&rep->list);
		free(rep);
	}
	free_opt_lists(client);
	/* promised results that never came are not waited for */
	if (client->nr_stat > (uint32_t)client->did_stat)
		sum_stat_clients -= (int)(client->nr_stat - (uint32_t)client->did_stat);
	// Counted once per server at its final release. zub_handle_clients turns a nonzero count into
	// a failing result, which also covers errors set outside the poll pass, such as a timeout.
	if (client->error)
		error_clients++;
	if (last_stat_client == client)
		last_stat_client = nullptr;
	// With a result delivered, handle_ts has already passed the object to the global options array
	// or freed it, so freeing it again here would be a double free.
	if (client->global_opts && !client->did_stat)
		json_free_object(client->global_opts);

	for (unsigned int i = 0; i < client->nr_files; i++)
		free(client->files[i].file);
	free(client->files);
	for (int i = 0; i < client->argc; i++)
		free(client->argv[i]);
	free(client->argv);
	free(client->hostname);
	free(client->name);
	free(client);
}

static void remove_batch_member(struct client_eta *eta);

static void remove_client(struct zub_client *client)
{
	// Takes a server out of the session and drops the reference that the session held. After the
	// call the pointer is valid only for a caller with a reference of its own, and loops over
	// client_list that call this use the iteration that tolerates removal.
	zub_assert(client->refs);
	dprint(FD_NET, "client: removed <%s>\n", client->hostname);

	/* what the server said last is shown before it goes */
	while (client->fd >= 0 && zub_server_poll_fd(client->fd, POLLIN, 0)) {
		struct zub_net_cmd *cmd = __zub_net_recv_cmd(client->fd, false, 1U << 20);

		if (!cmd)
			break;
		// This drain does not pass through zub_handle_client, so the payload size is checked here
		// before the text header is read. Commands other than text are discarded.
		if (cmd->opcode == ZUB_NET_CMD_TEXT && cmd->pdu_len >= sizeof(struct cmd_text_pdu) &&
		    client->ops->text)
			client->ops->text(client, cmd);
		free(cmd);
	}

	if (!flist_empty(&client->list))
		flist_del_init(&client->list);
	if (!flist_empty(&client->arg_list))
		flist_del_init(&client->arg_list);
	zub_client_remove_hash(client);
	// A departing server may still owe an answer to an ETA batch. Its share is taken off the batch
	// now; otherwise pending would not reach zero and the line gathered from the other servers
	// would not be shown.
	if (!flist_empty(&client->eta_list)) {
		flist_del_init(&client->eta_list);
		if (client->eta_in_flight) {
			remove_batch_member(client->eta_in_flight);
			client->eta_in_flight = nullptr;
		}
	}
	if (client->fd >= 0) {
		close(client->fd);
		client->fd = -1;
	}
	if (client->ops->removed)
		client->ops->removed(client);
	nr_clients--;
	zub_put_client(client);
}

/* ---- records ---- */

static void add_argv(struct zub_client *client, const char *opt)
{
	// The array grows by one pointer at a time and argc rises only after the copy succeeded, so
	// the entries below argc are valid strings for sending and freeing.
	char **argv = (char **)realloc(client->argv, (client->argc + 1) * sizeof(char *));

	if (!argv)
		return;
	client->argv = argv;
	client->argv[client->argc] = strdup(opt);
	if (client->argv[client->argc]) {
		dprint(FD_NET, "client: add cmd %d: %s\n", client->argc, opt);
		client->argc++;
	}
}

int zub_client_add(struct client_ops *ops, const char *hostname, void **cookie)
{
	// The cookie is the previously named server on entry and the new one on success. Example: A
	// and B are named without options, then an option is given: naming B put A on arg_list, so
	// both get it. Naming C then finds B with argc 2 and empties the list, so later options go to
	// C alone.
	struct zub_client *existing = (struct zub_client *)*cookie;
	struct zub_client *client;
	struct in_addr a4 = {};
	struct in6_addr a6 = {};

	if (existing) {
		/* options given now are for it and for every server named since */
		if (existing->argc == 1)
			flist_add_tail(&existing->arg_list, &arg_list);
		else {
			while (!flist_empty(&arg_list))
				flist_del_init(arg_list.next);
		}
	}

	client = (struct zub_client *)calloc(1, sizeof(*client));
	if (!client)
		return -1;
	INIT_FLIST_HEAD(&client->list);
	INIT_FLIST_HEAD(&client->hash_list);
	INIT_FLIST_HEAD(&client->arg_list);
	INIT_FLIST_HEAD(&client->eta_list);
	INIT_FLIST_HEAD(&client->cmd_list);
	buf_output_init(&client->buf);

	if (zub_server_parse_string(hostname, &client->hostname, &client->is_sock, &client->port,
				    &a4, &a6, &client->ipv6)) {
		free(client);
		return -1;
	}
	if (client->is_sock) {
		// A Unix socket path must fit into sun_path with its terminator. A longer one is refused
		// because the copy below would cut it and name a different socket.
		if (strlen(client->hostname) >= sizeof(client->addr_un.sun_path)) {
			log_err("zub: socket path too long: %s\n", client->hostname);
			free(client->hostname);
			free(client);
			return -1;
		}
		client->addr_un.sun_family = AF_UNIX;
		snprintf(client->addr_un.sun_path, sizeof(client->addr_un.sun_path), "%s",
			 client->hostname);
		// Socket servers get this fixed word since their hostname is a path. addr_text becomes the
		// prefix of saved verify state files, and sendfile_name_ok accepts no name with a '/'.
		snprintf(client->addr_text, sizeof(client->addr_text), "sock");
	} else {
		if (!client->hostname) {
			/* no host: the server on this machine */
			if (client->ipv6)
				a6 = in6addr_loopback;
			else
				a4.s_addr = htonl(INADDR_LOOPBACK);
			client->hostname = strdup(client->ipv6 ? "::1" : "127.0.0.1");
		}
		if (client->ipv6) {
			client->addr6.sin6_family = AF_INET6;
			client->addr6.sin6_addr = a6;
			client->addr6.sin6_port = htons((uint16_t)client->port);
			inet_ntop(AF_INET6, &a6, client->addr_text, sizeof(client->addr_text));
		} else {
			client->addr.sin_family = AF_INET;
			client->addr.sin_addr = a4;
			client->addr.sin_port = htons((uint16_t)client->port);
			inet_ntop(AF_INET, &a4, client->addr_text, sizeof(client->addr_text));
		}
	}
	// Catches a failed copy of the loopback text, so from here on hostname can be used in messages
	// and file names without a test.
	if (!client->hostname) {
		free(client);
		return -1;
	}

	// No connection yet. Code that sends to or drains a client tests for a descriptor of at least
	// zero, and remove_client relies on that after a failed connect.
	client->fd = -1;
	client->refs = 1;
	client->ops = ops;
	client->type = ops->client_type;
	// Takes the place of argv[0], so argc == 1 means that no option was given; zub_client_add and
	// zub_clients_connect both test for that.
	add_argv(client, "zub");

	flist_add_tail(&client->list, &client_list);
	nr_clients++;
	dprint(FD_NET, "client: added <%s>\n", client->hostname);
	*cookie = client;
	return 0;
}

void zub_client_add_cmd_option(void *cookie, const char *opt)
{
	struct zub_client *client = (struct zub_client *)cookie;
	struct flist_head *entry;

	if (!client || !opt)
		return;
	add_argv(client, opt);
	// The new client itself is not on this list, since a client is put there only when its
	// successor is named, so the option is not added to it twice.
	flist_for_each(entry, &arg_list) {
		struct zub_client *c = flist_entry(entry, struct zub_client, arg_list);

		add_argv(c, opt);
	}
}

int zub_client_add_ini_file(void *cookie, const char *file, bool remote)
{
	struct zub_client *client = (struct zub_client *)cookie;
	struct client_file *files;

	if (!client)
		return 1;
	dprint(FD_NET, "client <%s>: add ini %s\n", client->hostname, file);
	files = (struct client_file *)realloc(client->files,
					      (client->nr_files + 1) * sizeof(*files));
	if (!files)
		return 1;
	client->files = files;
	// The count rises only after the name was copied. A failure leaves one unused slot in the
	// array, which the release loop, bounded by nr_files, does not touch.
	files[client->nr_files].file = strdup(file);
	if (!files[client->nr_files].file)
		return 1;
	files[client->nr_files].remote = remote;
	client->nr_files++;
	return 0;
}

/* ---- connecting and sending ---- */

static void client_sig(int sig)
{
	quit_signal = sig;
}

static void client_sig_status(int)
{
	/* no job runs here: an interim report belongs to the servers */
}

static void client_signal_handlers(void)
{
	struct sigaction act = {};

	sigemptyset(&act.sa_mask);
	// Restarts interrupted reads and writes, so a signal does not cut a command in half. poll is
	// not restarted by this flag and returns EINTR, which lets the command loop notice quit_signal
	// at once.
	act.sa_flags = SA_RESTART;
	act.sa_handler = client_sig;
	sigaction(SIGINT, &act, nullptr);
	sigaction(SIGTERM, &act, nullptr);
	act.sa_handler = client_sig_status;
	sigaction(SIGUSR1, &act, nullptr);
	/* a server that went away is reported as disconnected, not a killing signal */
	signal(SIGPIPE, SIG_IGN);
}

static void terminate_clients(void)
{
	struct flist_head *entry;

	dprint(FD_NET, "client: got signal %d\n", (int)quit_signal);
	dprint(FD_NET, "client: terminate clients\n");
	// Only asks the servers to stop. They stay on the list, so the loop goes on receiving their
	// final reports until they quit or disconnect.
	flist_for_each(entry, &client_list) {
		struct zub_client *client = flist_entry(entry, struct zub_client, list);

		if (client->fd >= 0)
			zub_net_send_quit(client->fd);
	}
}

static int zub_client_connect(struct zub_client *client)
{
	struct cmd_client_probe_pdu pdu = {};
	uint64_t tag = 0;
	int fd;

	dprint(FD_NET, "client: connect to host %s\n", client->hostname);
	if (client->is_sock) {
		fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0) {
			// errno is saved before logging, since output calls may overwrite it before it is
			// returned as a negative value.
			int err = errno;

			log_err("zub: socket: %s\n", strerror(err));
			return -err;
		}
		if (connect(fd, (struct sockaddr *)&client->addr_un, sizeof(client->addr_un)) < 0) {
			int err = errno;

			log_err("zub: connect; %s\n", strerror(err));
			close(fd);
			return -err;
		}
	} else {
		int family = client->ipv6 ? AF_INET6 : AF_INET;
		socklen_t len = client->ipv6 ? sizeof(client->addr6) : sizeof(client->addr);

		fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (fd < 0) {
			int err = errno;

			log_err("zub: socket: %s\n", strerror(err));
			return -err;
		}
		// The same pointer serves both families and only the length differs, so addr and addr6
		// must share their storage.
		if (connect(fd, (struct sockaddr *)&client->addr, len) < 0) {
			int err = errno;

			log_err("zub: connect: %s\n", strerror(err));
			log_err("zub: failed to connect to %s:%u\n", client->hostname,
				(unsigned int)client->port);
			close(fd);
			return -err;
		}
	}

	dprint(FD_NET, "client: %s connected %d\n", client->hostname, fd);
	// The descriptor is stored before hashing because it selects the bucket, and both happen
	// before the probe goes out so that the answer can be matched to this client.
	client->fd = fd;
	zub_client_add_hash(client);
	client->state = Client_connected;

	dprint(FD_NET, "client: send probe\n");
	pdu.flags = ZUB_PROBE_FLAG_ZLIB;
	snprintf((char *)pdu.server, sizeof(pdu.server), "%s", client->addr_text);
	// Passing cmd_list records the probe as outstanding. Until the reply comes or times out, the
	// non-empty list also stops the command loop from dropping a server that has no job yet.
	return zub_net_send_cmd(fd, ZUB_NET_CMD_PROBE, &pdu, sizeof(pdu), &tag, &client->cmd_list);
}

static int send_client_cmd_line(struct zub_client *client)
{
	// Builds the header followed by one entry per argument: a 16-bit length that includes the
	// terminator, then the text. "zub" becomes the length 4 and four bytes. An argument whose
	// length does not fit into 16 bits fails the whole command.
	std::vector<uint8_t> pdu(sizeof(struct cmd_line_pdu));
	struct cmd_line_pdu *head;

	dprint(FD_NET, "client: send cmdline %d\n", client->argc);
	for (int i = 0; i < client->argc; i++) {
		size_t len = strlen(client->argv[i]) + 1;
		uint16_t l16;

		if (len > UINT16_MAX) {
			log_err("zub: argument too long for a server: %.32s...\n", client->argv[i]);
			return 1;
		}
		l16 = (uint16_t)len;
		pdu.insert(pdu.end(), (uint8_t *)&l16, (uint8_t *)&l16 + sizeof(l16));
		pdu.insert(pdu.end(), (const uint8_t *)client->argv[i],
			   (const uint8_t *)client->argv[i] + len);
	}
	// Taken after the last insert, because growing the vector may move its bytes and leave an
	// earlier pointer dangling.
	head = (struct cmd_line_pdu *)pdu.data();
	head->lines = client->argc;
	head->client_type = (uint16_t)client->type;
	/* job options given on the command line are a job of their own */
	client->sent_job = true;
	return zub_net_send_cmd(client->fd, ZUB_NET_CMD_JOBLINE, pdu.data(), pdu.size(), nullptr,
				nullptr);
}

int zub_clients_connect(void)
{
	struct flist_head *entry, *tmp;

	// Installed before the first connect, so that SIGPIPE is already ignored when a server closes
	// its end during setup.
	client_signal_handlers();
	flist_for_each_safe(entry, tmp, &client_list) {
		struct zub_client *client = flist_entry(entry, struct zub_client, list);

		if (zub_client_connect(client)) {
			remove_client(client);
			continue;
		}
		// A failure costs that one server and the others continue. The result is nonzero only when
		// no server is left.
		if (client->argc > 1 && send_client_cmd_line(client))
			remove_client(client);
	}
	return !nr_clients;
}

static int __zub_client_send_local_ini(struct zub_client *client, const char *filename)
{
	struct cmd_job_pdu *pdu;
	struct stat sb;
	char line[8192];
	size_t room, len = 0;
	FILE *f;
	int ret;

	dprint(FD_NET, "send ini %s to %s\n", filename, client->hostname);
	f = fopen(filename, "r");
	if (!f) {
		int err = errno;

		log_err("zub: job file <%s> open: %s\n", filename, strerror(err));
		return -err;
	}
	if (fstat(fileno(f), &sb) < 0) {
		int err = errno;

		log_err("zub: job file stat: %s\n", strerror(err));
		fclose(f);
		return -err;
	}
	// Substitution can make the text longer than the file, hence the spare 8192 bytes. A file that
	// needs more is refused below and not cut.
	room = (size_t)sb.st_size + 8192;
	pdu = (struct cmd_job_pdu *)malloc(sizeof(*pdu) + room);
	if (!pdu) {
		fclose(f);
		return -ENOMEM;
	}

	while (fgets(line, sizeof(line), f)) {
		char *sub = zub_option_dup_subs(line);
		size_t n;

		if (!sub) {
			log_err("zub: failed reading job file %s\n", filename);
			free(pdu);
			fclose(f);
			return 1;
		}
		n = strlen(sub);
		// Keeps one byte for the terminator. For a 100-byte file room is 8292, so at most 8291
		// characters are accepted and writing at buf[len] stays inside the allocation.
		if (n >= room - len) {
			log_err("zub: no space left to read data\n");
			free(sub);
			free(pdu);
			fclose(f);
			return -ENOSPC;
		}
		memcpy(pdu->buf + len, sub, n);
		len += n;
		free(sub);
	}
	if (ferror(f)) {
		log_err("zub: failed reading job file %s\n", filename);
		free(pdu);
		fclose(f);
		return 1;
	}
	fclose(f);
	pdu->buf[len] = '\0';
	// buf_len leaves out the terminator, while the command sent below has one byte more to carry
	// it.
	pdu->buf_len = (uint32_t)len;
	pdu->client_type = client->type;
	client->sent_job = true;
	ret = zub_net_send_cmd(client->fd, ZUB_NET_CMD_JOB, pdu, sizeof(*pdu) + len + 1, nullptr,
			       nullptr);
	free(pdu);
	return ret;
}

static int __zub_client_send_remote_ini(struct zub_client *client, const char *filename)
{
	size_t len = strlen(filename);
	struct cmd_load_file_pdu *pdu;
	int ret;

	dprint(FD_NET, "send remote ini %s to %s\n", filename, client->hostname);
	// The name length travels in 16 bits and does not count the terminator, which is sent all the
	// same. The longest name accepted is 65534 characters.
	if (len > UINT16_MAX - 1)
		return 1;
	pdu = (struct cmd_load_file_pdu *)malloc(sizeof(*pdu) + len + 1);
	if (!pdu)
		return 1;
	pdu->name_len = (uint16_t)len;
	pdu->client_type = (uint16_t)client->type;
	memcpy(pdu->file, filename, len + 1);
	client->sent_job = true;
	ret = zub_net_send_cmd(client->fd, ZUB_NET_CMD_LOAD_FILE, pdu, sizeof(*pdu) + len + 1,
			       nullptr, nullptr);
	free(pdu);
	return ret;
}

static int zub_client_send_ini(struct zub_client *client, const char *filename, bool remote)
{
	return remote ? __zub_client_send_remote_ini(client, filename)
		      : __zub_client_send_local_ini(client, filename);
}

int zub_clients_send_ini(const char *filename)
{
	struct flist_head *entry, *tmp;

	flist_for_each_safe(entry, tmp, &client_list) {
		struct zub_client *client = flist_entry(entry, struct zub_client, list);
		bool failed = false;

		// Servers with files of their own take those and ignore the common one. The call may be
		// repeated for several common files, and files_sent stops the own files from going out a
		// second time. A null filename is allowed and then fails a server that was sent no job by
		// other means.
		if (client->nr_files) {
			/* a server's own files go once; common files are for the others */
			for (unsigned int i = 0; !client->files_sent && i < client->nr_files; i++)
				failed = zub_client_send_ini(client, client->files[i].file,
							     client->files[i].remote) != 0;
			client->files_sent = true;
		} else if (filename) {
			failed = zub_client_send_ini(client, filename, false) != 0;
		} else if (!client->sent_job) {
			log_err("zub: no job for server <%s>\n", client->hostname);
			failed = true;
		}
		if (failed)
			remove_client(client);
	}
	return !nr_clients;
}

static void zub_client_json_init(void)
{
	struct timeval now;
	char time_buf[64];

	if (!(output_format & ZUB_OUTPUT_JSON))
		return;
	gettimeofday(&now, nullptr);
	time_t secs = now.tv_sec;
	if (!ctime_r(&secs, time_buf))
		time_buf[0] = '\0';
	time_buf[strcspn(time_buf, "\n")] = '\0';

	root = json_create_object();
	if (!root)
		return;
	json_object_add_value_string(root, "zub version", ZUB_VERSION_STRING);
	json_object_add_value_int(root, "timestamp", (long long)now.tv_sec);
	json_object_add_value_string(root, "time", time_buf);
	// A single server's global options go straight into one object. With several, handle_job_opt
	// collects an object per server, and handle_ts appends it to the array with that server's
	// first result.
	if (nr_clients == 1) {
		global_opt_object = json_create_object();
		if (global_opt_object &&
		    json_object_add_value_object(root, "global options", global_opt_object)) {
			// A child that could not be attached is still owned here. It is freed and its pointer
			// cleared, and later code takes the null pointer to mean that this part is left out.
			json_free_object(global_opt_object);
			global_opt_object = nullptr;
		}
	} else {
		global_opt_array = json_create_array();
		if (global_opt_array &&
		    json_object_add_value_array(root, "global options", global_opt_array)) {
			json_free_value(json_create_value_array(global_opt_array));
			global_opt_array = nullptr;
		}
	}
	clients_array = json_create_array();
	if (clients_array && json_object_add_value_array(root, "client_stats", clients_array)) {
		json_free_value(json_create_value_array(clients_array));
		clients_array = nullptr;
	}
	du_array = json_create_array();
	if (du_array && json_object_add_value_array(root, "disk_util", du_array)) {
		json_free_value(json_create_value_array(du_array));
		du_array = nullptr;
	}
}

int zub_start_all_clients(void)
{
	struct flist_head *entry, *tmp;

	dprint(FD_NET, "client: start all\n");
	// Called after servers that failed to connect or take their jobs were removed, because the
	// number left decides the form of the global options.
	zub_client_json_init();
	flist_for_each_safe(entry, tmp, &client_list) {
		struct zub_client *client = flist_entry(entry, struct zub_client, list);

		dprint(FD_NET, "client: start %s\n", client->hostname);
		if (zub_net_send_simple_cmd(client->fd, ZUB_NET_CMD_RUN, 0, nullptr))
			remove_client(client);
	}
	return !nr_clients;
}

void zub_clients_send_trigger(const char *cmd)
{
	struct flist_head *entry;
	size_t len = cmd ? strlen(cmd) : 0;
	struct cmd_vtrigger_pdu *pdu;

	dprint(FD_NET, "client: send vtrigger: %s\n", cmd ? cmd : "");
	// The length field has 16 bits, so a longer command is cut to 65535 bytes. No terminator is
	// sent; the receiver has to go by len.
	if (len > UINT16_MAX)
		len = UINT16_MAX;
	pdu = (struct cmd_vtrigger_pdu *)malloc(sizeof(*pdu) + len);
	if (!pdu)
		return;
	pdu->len = (uint16_t)len;
	if (len)
		memcpy(pdu->cmd, cmd, len);
	flist_for_each(entry, &client_list) {
		struct zub_client *client = flist_entry(entry, struct zub_client, list);

		if (client->fd >= 0)
			zub_net_send_cmd(client->fd, ZUB_NET_CMD_VTRIGGER, pdu, sizeof(*pdu) + len,
					 nullptr, nullptr);
	}
	free(pdu);
}

/* ---- reactions ---- */

static void handle_text(struct zub_client *client, struct zub_net_cmd *cmd)
{
	// Prints a server's text with its name in front. When the previous text did not end its line
	// the prefix is left out: "abc" followed by "def\n" comes out as one line with a single
	// prefix.
	struct cmd_text_pdu *pdu = (struct cmd_text_pdu *)cmd->payload;
	size_t len = pdu->buf_len;

	/* the receiver terminated the text within the payload */
	if (len > cmd->pdu_len - sizeof(*pdu))
		len = cmd->pdu_len - sizeof(*pdu);
	if (!len)
		return;
	if (!(output_format & ZUB_OUTPUT_TERSE) && !client->skip_newline) {
		char prefix[300];
		int n = snprintf(prefix, sizeof(prefix), "<%s> ", client_name(client));

		// snprintf returns the length it wanted, which can exceed the buffer for a long name, so
		// the count is limited to the 299 characters really stored.
		if (n > 0)
			log_info_buf(prefix, (size_t)n < sizeof(prefix) ? (size_t)n : sizeof(prefix) - 1);
	}
	log_info_buf((const char *)pdu->buf, len);
	/* a text that does not end its line leaves the next one on it */
	client->skip_newline = pdu->buf[len - 1] != '\n';
}

static void handle_du(struct zub_client *client, struct zub_net_cmd *cmd)
{
	struct cmd_du_pdu *du = (struct cmd_du_pdu *)cmd->payload;

	/* a peer's device name is read within its field */
	du->dus.name[sizeof(du->dus.name) - 1] = '\0';
	client->disk_stats_shown = 1;

	if (du_array) {
		// The add call reports nothing here, so the count is compared before and after. Without
		// that, a failed add would put this server's name on the previous device's element, or
		// read in front of an empty array.
		int nr = du_array->value_cnt;

		json_array_add_disk_util(&du->dus, &du->agg, du_array);
		/* the element just added says which server the device belongs to */
		if (du_array->value_cnt > nr) {
			struct json_object *obj = du_array->values[du_array->value_cnt - 1]->object;

			json_object_add_value_string(obj, "hostname", client->hostname);
			json_object_add_value_int(obj, "port", client->port);
		}
	}
	if (output_format & ZUB_OUTPUT_NORMAL) {
		// Goes into the client's own buffer and not straight to the log, so it comes out with the
		// rest of this server's report at its release.
		__log_buf(&client->buf, "\nDisk stats (read/write):\n");
		print_disk_util(&du->dus, &du->agg, 0, &client->buf);
	}
	if ((output_format & ZUB_OUTPUT_TERSE) && terse_version > 2) {
		print_disk_util(&du->dus, &du->agg, 1, &client->buf);
		__log_buf(&client->buf, "\n");
	}
}


/* Units of a peer's report that index the number formatter's tables. */
static void sane_units(uint32_t *kb_base, uint32_t *unit_base, uint32_t *sig_figs)
{
	// Each value outside its accepted set is replaced by a default: 1024 for the base, bytes per
	// second for the unit and four significant digits. A base of 500, for example, becomes 1024.
	if (*kb_base != 1000 && *kb_base != 1024)
		*kb_base = 1024;
	if (*unit_base != N2S_NONE && *unit_base != N2S_BYTEPERSEC && *unit_base != N2S_BITPERSEC)
		*unit_base = N2S_BYTEPERSEC;
	if (*sig_figs < 1 || *sig_figs > 10)
		*sig_figs = 4;
}

static void sane_group(struct group_run_stats *gs)
{
	uint32_t kb = gs->kb_base, unit = gs->unit_base, figs = gs->sig_figs;

	sane_units(&kb, &unit, &figs);
	gs->kb_base = kb;
	gs->unit_base = unit;
	gs->sig_figs = figs;
}

/*
 * Turns the payload's offsets back into addresses of its appended arrays
 * and unpacks the floating values; false when an array lies outside the
 * payload or is misaligned.
 */
static bool convert_ts(struct cmd_ts_pdu *p, uint64_t pdu_len)
{
	// Must run once per payload and before the record is used, since it overwrites offsets with
	// addresses in place. The arrays are not copied, so the addresses are valid only as long as
	// the command itself; on false the record may be half converted and must be dropped.
	struct thread_stat *ts = &p->ts;
	char *base = (char *)p;

	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		uint64_t off = ts->pad6[d], nr = ts->nr_clat_prio[d];

		if (!nr) {
			ts->clat_prio[d] = nullptr;
			continue;
		}
		// The order matters: off is known not to exceed pdu_len before it is subtracted, so the
		// unsigned difference cannot wrap. Dividing the remaining bytes, and not multiplying nr,
		// keeps a huge count from overflowing. An offset inside the fixed record is refused as
		// well, so an array cannot overlap the fields.
		if (off < sizeof(*p) || off % 8 || off > pdu_len ||
		    nr > (pdu_len - off) / sizeof(struct clat_prio_stat))
			return false;
		ts->clat_prio[d] = (struct clat_prio_stat *)(base + off);
		for (uint64_t i = 0; i < nr; i++)
			ZUB_UNPACK_STAT(ts->clat_prio[d][i].clat_stat);
	}

	uint64_t *fields[3] = { &ts->pad4, &ts->pad5, &ts->pad5b };
	// The three series of ss_dur values get the same bounds test. Without the data flag their
	// fields are zeroed, so a peer's leftover numbers are not mistaken for addresses.
	if (ts->ss_state & ZUB_SS_DATA) {
		for (int i = 0; i < 3; i++) {
			uint64_t off = *fields[i];

			if (off < sizeof(*p) || off % 8 || off > pdu_len ||
			    ts->ss_dur > (pdu_len - off) / sizeof(uint64_t))
				return false;
			*fields[i] = (uint64_t)(uintptr_t)(base + off);
		}
	} else {
		for (int i = 0; i < 3; i++)
			*fields[i] = 0;
	}

	ZUB_UNPACK_STAT(ts->sync_stat);
	for (int d = 0; d < ZUB_STAT_DDIRS; d++) {
		ZUB_UNPACK_STAT(ts->clat_stat[d]);
		ZUB_UNPACK_STAT(ts->slat_stat[d]);
		ZUB_UNPACK_STAT(ts->lat_stat[d]);
		ZUB_UNPACK_STAT(ts->bw_stat[d]);
		ZUB_UNPACK_STAT(ts->iops_stat[d]);
	}
	for (int i = 0; i < ZUB_STAT_PLIST_LEN; i++)
		ZUB_UNPACK_FP(ts->percentile_list[i]);
	ZUB_UNPACK_FP(ts->latency_percentile);
	ZUB_UNPACK_FP(ts->ss_limit);
	ZUB_UNPACK_FP(ts->ss_slope);
	ZUB_UNPACK_FP(ts->ss_deviation);
	ZUB_UNPACK_FP(ts->ss_criterion);

	/* values that the report uses as sizes or table indexes are made sane */
	for (int i = 0; i < ZUB_STAT_PLIST_LEN; i++) {
		double v = ts->percentile_list[i].f;

		// Written as a negated range so that a NaN fails it too. The first bad entry ends the
		// list: 50, 99, 200, 99.9 becomes 50, 99, 0, 0.
		if (!(v > 0.0 && v <= 100.0)) {
			for (int j = i; j < ZUB_STAT_PLIST_LEN; j++)
				ts->percentile_list[j].f = 0.0;
			break;
		}
	}
	if (ts->percentile_precision > 10)
		ts->percentile_precision = 10;
	// ss_head is a position within the series, so it must be below ss_dur. This also refuses a
	// record that claims data with a duration of zero.
	if ((ts->ss_state & ZUB_SS_DATA) && ts->ss_head >= ts->ss_dur)
		return false;
	uint32_t kb = ts->kb_base, unit = ts->unit_base, figs = ts->sig_figs;
	sane_units(&kb, &unit, &figs);
	ts->kb_base = kb;
	ts->unit_base = unit;
	ts->sig_figs = figs;
	sane_group(&p->rs);

	/* texts of a peer are read within their fields */
	ts->name[sizeof(ts->name) - 1] = '\0';
	ts->verror[sizeof(ts->verror) - 1] = '\0';
	ts->description[sizeof(ts->description) - 1] = '\0';
	if (ts->nr_block_infos > MAX_NR_BLOCK_INFOS)
		ts->nr_block_infos = MAX_NR_BLOCK_INFOS;
	return true;
}

static void handle_ts(struct zub_client *client, struct zub_net_cmd *cmd)
{
	struct cmd_ts_pdu *p = (struct cmd_ts_pdu *)cmd->payload;
	struct flist_head *opts = nullptr;
	struct json_object *tsobj;

	// Thread numbers count from one, so zero means no option list. The upper bound comes from the
	// START command, and the list array may be missing when its allocation failed.
	if (p->ts.thread_number && p->ts.thread_number <= client->jobs && client->opt_lists)
		opts = &client->opt_lists[p->ts.thread_number - 1];

	tsobj = show_thread_status(&p->ts, &p->rs, opts, &client->buf);
	if (tsobj) {
		json_object_add_value_string(tsobj, "hostname", client->hostname);
		json_object_add_value_int(tsobj, "port", client->port);
		// Attaching hands the object to the array. When there is no array or the attachment fails,
		// it still belongs to this function and is freed.
		if (!clients_array || json_array_add_value_object(clients_array, tsobj))
			json_free_object(tsobj);
		if (!client->did_stat && client->global_opts && global_opt_array &&
		    json_array_add_value_object(global_opt_array, client->global_opts))
			json_free_object(client->global_opts);
	}
	client->did_stat++;
	last_stat_client = client;

	/* every result is summed; whether a summary is shown is decided at the end */
	sum_thread_stats(&client_ts, &p->ts);
	sum_group_stats(&client_gs, &p->rs);
	// The first result decides which percentiles the summary shows, because the summary record
	// starts without settings. Later results do not change the choice.
	if (!sum_stat_nr) {
		client_ts.clat_percentiles = p->ts.clat_percentiles;
		client_ts.lat_percentiles = p->ts.lat_percentiles;
		client_ts.slat_percentiles = p->ts.slat_percentiles;
		memcpy(client_ts.percentile_list, p->ts.percentile_list,
		       sizeof(client_ts.percentile_list));
	}
	client_ts.members++;
	client_ts.thread_number = p->ts.thread_number;
	client_ts.groupid = p->ts.groupid;
	client_ts.unified_rw_rep = p->ts.unified_rw_rep;
	client_ts.sig_figs = p->ts.sig_figs;
	sum_stat_nr++;
}

static void handle_gs(struct zub_client *client, struct zub_net_cmd *cmd)
{
	struct group_run_stats *gs = (struct group_run_stats *)cmd->payload;

	if (output_format & ZUB_OUTPUT_NORMAL)
		show_group_stats(gs, &client->buf);
}

static void client_display_thread_status(struct jobs_eta *je)
{
	if (!(output_format & ZUB_OUTPUT_JSON))
		display_thread_status(je);
}

void zub_client_sum_jobs_eta(struct jobs_eta *dst, const struct jobs_eta *je, size_t len)
{
	// Bytes of the answer that lie behind the fixed part and may hold run_str. An answer shorter
	// than that part gives zero and not a wrapped size, so no state character is read.
	size_t room = len > sizeof(*je) ? len - sizeof(*je) : 0;
	size_t n;

	dst->nr_running += je->nr_running;
	dst->nr_ramp += je->nr_ramp;
	dst->nr_pending += je->nr_pending;
	dst->nr_setting_up += je->nr_setting_up;
	dst->files_open += je->files_open;
	for (int d = 0; d < 3; d++) {
		dst->m_rate[d] += je->m_rate[d];
		dst->t_rate[d] += je->t_rate[d];
		dst->m_iops[d] += je->m_iops[d];
		dst->t_iops[d] += je->t_iops[d];
		dst->rate[d] += je->rate[d];
		dst->iops[d] += je->iops[d];
	}
	dst->elapsed_sec += je->elapsed_sec;
	// Servers run side by side, so the whole run lasts as long as the slowest one and the largest
	// estimate is kept: 30 and 50 seconds give 50, not 80.
	if (je->eta_sec > dst->eta_sec)
		dst->eta_sec = je->eta_sec;
	dst->nr_threads += je->nr_threads;

	/* the last answer's states are shown, within the batch's room and the answer */
	n = strnlen(je->run_str, room);
	if (n > ZUB_CLIENT_ETA_STR - 1)
		n = ZUB_CLIENT_ETA_STR - 1;
	memcpy(dst->run_str, je->run_str, n);
	dst->run_str[n] = '\0';
}

static void free_eta_batch(struct client_eta *eta)
{
	free(eta->eta);
	free(eta);
}

static void dec_jobs_eta(struct client_eta *eta)
{
	// pending counts the servers whose answer is still awaited. Whoever takes off the last one
	// shows the line and frees the batch, so the pointer must not be used after this call.
	if (!--eta->pending) {
		zub_client_ops.eta(eta->eta);
		free_eta_batch(eta);
	}
}

static void remove_batch_member(struct client_eta *eta)
{
	dec_jobs_eta(eta);
}

static void handle_eta(struct zub_client *client, struct zub_net_cmd *cmd)
{
	struct jobs_eta *je = (struct jobs_eta *)cmd->payload;
	// The tag from the peer serves only to find the recorded request. The batch address is read
	// from that local record and then compared with eta_in_flight, so an answer for another batch
	// is ignored and not written into freed memory.
	struct zub_net_cmd_reply *rep = zub_net_take_reply(&client->cmd_list, cmd->tag);
	struct client_eta *eta;

	if (!rep) {
		log_err("zub: client: unable to find matching tag (%llx)\n",
			(unsigned long long)cmd->tag);
		return;
	}
	eta = (struct client_eta *)(uintptr_t)rep->saved_tag;
	free(rep);
	dprint(FD_NET, "client: got eta tag %p, %d\n", (void *)eta, eta ? (int)eta->pending : 0);
	if (!eta || eta != client->eta_in_flight)
		return;

	// Cleared before the batch is counted down, since the count may free the batch and a later
	// timeout or removal would take its share off again. The answer also resets the run of
	// timeouts that handle_cmd_timeout tolerates.
	client->eta_in_flight = nullptr;
	client->eta_timeouts = 0;
	if (!flist_empty(&client->eta_list))
		flist_del_init(&client->eta_list);
	if (client->ops->jobs_eta)
		client->ops->jobs_eta(client, je);
	zub_client_sum_jobs_eta(eta->eta, je, cmd->pdu_len);
	dec_jobs_eta(eta);
}

static void request_client_etas(struct client_ops *ops)
{
	struct client_eta *eta;
	struct flist_head *entry, *tmp;

	dprint(FD_NET, "client: request eta (%d)\n", nr_clients);
	eta = (struct client_eta *)calloc(1, sizeof(*eta));
	if (!eta)
		return;
	eta->eta = (struct jobs_eta *)calloc(1, sizeof(struct jobs_eta) + ZUB_CLIENT_ETA_STR);
	if (!eta->eta) {
		free(eta);
		return;
	}
	// Starts at the full number of servers and loses one for each that is not asked. Example: of
	// three servers one is idle and one still owes an answer, so pending ends at 1.
	eta->pending = (unsigned int)nr_clients;
	(void)ops;

	flist_for_each_safe(entry, tmp, &client_list) {
		struct zub_client *client = flist_entry(entry, struct zub_client, list);
		uint64_t tag = (uint64_t)(uintptr_t)eta;

		if (!flist_empty(&client->eta_list) || client->state != Client_running) {
			// Zero can be reached here only at the last server, when none was asked. An empty
			// batch is then shown and freed at once, as no answer will come to do it.
			if (!--eta->pending) {
				zub_client_ops.eta(eta->eta);
				free_eta_batch(eta);
				return;
			}
			continue;
		}
		// The batch address travels as the tag and is kept in the request record, which is how
		// handle_eta finds the batch again.
		if (zub_net_send_cmd(client->fd, ZUB_NET_CMD_SEND_ETA, nullptr, 0, &tag,
				     &client->cmd_list)) {
			if (!--eta->pending) {
				zub_client_ops.eta(eta->eta);
				free_eta_batch(eta);
				return;
			}
			continue;
		}
		flist_add_tail(&client->eta_list, &eta_list);
		client->eta_in_flight = eta;
	}
	dprint(FD_NET, "client: requested eta tag %p\n", (void *)eta);
}

static void handle_probe(struct zub_client *client, struct zub_net_cmd *cmd)
{
	const struct cmd_probe_reply_pdu *probe = (const struct cmd_probe_reply_pdu *)cmd->payload;
	char hostname[sizeof(probe->hostname) + 1], version[sizeof(probe->zub_version) + 1];
	const char *os, *arch;

	/* texts of the reply are read within their fixed fields */
	memcpy(hostname, probe->hostname, sizeof(probe->hostname));
	hostname[sizeof(probe->hostname)] = '\0';
	memcpy(version, probe->zub_version, sizeof(probe->zub_version));
	version[sizeof(probe->zub_version)] = '\0';
	os = zub_get_os_string(probe->os);
	arch = zub_get_arch_string(probe->arch);

	if (output_format & ZUB_OUTPUT_NORMAL)
		log_info("hostname=%s, be=%u, %d-bit, os=%s, arch=%s, zub=%s, flags=%lx\n",
			 hostname, (unsigned int)probe->bigendian, probe->bpp * 8,
			 os ? os : "unknown", arch ? arch : "unknown", version,
			 (unsigned long)probe->flags);
	// The first reported name stays. client_name shows it in front of texts from then on, while
	// hostname remains the address used for file names and JSON.
	if (!client->name)
		client->name = strdup(hostname);
}

static void handle_stop(struct zub_client *client)
{
	if (client->error)
		log_info("client <%s>: exited with error %d\n", client->hostname, client->error);
}

static void handle_start(struct zub_client *client, struct zub_net_cmd *cmd)
{
	const struct cmd_start_pdu *pdu = (const struct cmd_start_pdu *)cmd->payload;

	client->state = Client_started;
	// Has to come before jobs changes, because the old number says how many old lists there are to
	// free.
	free_opt_lists(client);
	client->jobs = pdu->jobs;
	client->nr_stat = pdu->stat_outputs;
	if (client->jobs) {
		client->opt_lists = (struct flist_head *)calloc(client->jobs, sizeof(struct flist_head));
		if (client->opt_lists) {
			for (uint32_t i = 0; i < client->jobs; i++)
				INIT_FLIST_HEAD(&client->opt_lists[i]);
		} else {
			// Without the array jobs must be zero, so that the index tests in handle_ts and
			// handle_job_opt reject each number.
			client->jobs = 0;
		}
	}
	sum_stat_clients += (int)client->nr_stat;
}

static void handle_job_opt(struct zub_client *client, struct zub_net_cmd *cmd)
{
	struct cmd_job_option *pdu = (struct cmd_job_option *)cmd->payload;

	// Both texts come from a peer and are ended within their fields before they are used as
	// strings.
	pdu->name[sizeof(pdu->name) - 1] = '\0';
	pdu->value[sizeof(pdu->value) - 1] = '\0';

	if (pdu->global) {
		struct json_object *obj = global_opt_object;

		if (!obj && global_opt_array) {
			if (!client->global_opts) {
				client->global_opts = json_create_object();
				if (!client->global_opts)
					return;
				json_object_add_value_string(client->global_opts, "hostname",
							     client->hostname);
				json_object_add_value_int(client->global_opts, "port",
							  client->port);
			}
			obj = client->global_opts;
		}
		if (obj)
			json_object_add_value_string(obj, (const char *)pdu->name,
						     (const char *)pdu->value);
	} else if (client->opt_lists && pdu->groupid < client->jobs) {
		struct print_option *p = (struct print_option *)calloc(1, sizeof(*p));

		if (!p)
			return;
		p->name = strdup((const char *)pdu->name);
		if (pdu->value[0])
			p->value = strdup((const char *)pdu->value);
		flist_add_tail(&p->list, &client->opt_lists[pdu->groupid]);
	}
}

/* ---- logs, verify state and files from a server ---- */

/*
 * The file a log from this server is written to: the last component of the
 * log's name in the working directory, then "." and the server's host text
 * with any '/' made '_'. A server names the log, never where it goes.
 */
static char *client_log_name(const struct zub_client *client, const char *name)
{
	// Example: "logs/x_bw.1.log" from host "node1" becomes "x_bw.1.log.node1". The host suffix
	// keeps equally named logs of several servers apart, and for a socket server "/tmp/s" becomes
	// "_tmp_s". An empty last component, "." and ".." give null. The caller frees the result.
	const char *base = strrchr(name, '/');
	char *host, *path;
	size_t n;

	base = base ? base + 1 : name;
	if (!base[0] || !strcmp(base, ".") || !strcmp(base, ".."))
		return nullptr;
	host = strdup(client->hostname);
	if (!host)
		return nullptr;
	for (char *p = host; *p; p++)
		if (*p == '/')
			*p = '_';
	n = strlen(base) + strlen(host) + 2;
	path = (char *)malloc(n);
	if (path)
		snprintf(path, n, "%s.%s", base, host);
	free(host);
	return path;
}

static FILE *open_client_log(const char *path, bool truncate, bool binary)
{
	// O_NOFOLLOW makes the open fail when the name is a symbolic link, so a link in the working
	// directory cannot lead the log elsewhere. Logs that belong to a single job replace an old
	// file, while shared ones are appended to.
	int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_TRUNC : O_APPEND);
	int fd = open(path, flags, 0644);
	FILE *f;

	if (fd < 0)
		return nullptr;
	f = fdopen(fd, truncate ? (binary ? "wb" : "w") : (binary ? "ab" : "a"));
	// Without a stream nobody else would close the descriptor; with one, fclose closes it.
	if (!f)
		close(fd);
	return f;
}

/* Writes whole samples of buf as text lines; gives the bytes used. */
static size_t write_log_samples(FILE *f, const struct cmd_iolog_pdu *pdu, uint8_t *buf,
				size_t len, size_t sample_sz, uint64_t *left, int *err)
{
	bool hist = pdu->log_type == IO_LOG_TYPE_HIST;
	// The sample size was computed from the header's two flags, so the bits in each sample are
	// forced to agree. A differing bit would make the reader of a sample look for fields that are
	// not there.
	uint32_t want = (pdu->log_offset ? LOG_OFFSET_SAMPLE_BIT : 0) |
			(pdu->log_issue_time ? LOG_ISSUE_TIME_SAMPLE_BIT : 0);
	size_t nr = len / sample_sz;

	// left is the number of samples still due. Bytes beyond it, and an incomplete sample at the
	// end of buf, are not written and not counted as used.
	if (nr > *left)
		nr = *left;
	for (size_t i = 0; i < nr; i++) {
		struct io_sample *s = (struct io_sample *)(buf + i * sample_sz);

		/* the layout follows the head, whatever a peer's flag bits say */
		s->__ddir = (s->__ddir & ~(LOG_OFFSET_SAMPLE_BIT | LOG_ISSUE_TIME_SAMPLE_BIT)) | want;
		if (!hist)
			continue;

		// The histogram entry is the last part of a sample and begins with a list head that has no
		// meaning on the wire. The counters start behind it.
		const uint64_t *plat = (const uint64_t *)((uint8_t *)s + sample_sz -
							  sizeof(struct io_u_plat_entry) +
							  sizeof(struct flist_head));
		// Coarseness merges neighbouring counters: 3 gives a stride of 8 and an eighth of the
		// bins. handle_iolog limits it to 6, so a stride is at most 64 and the shifts stay in
		// range.
		int stride = 1 << pdu->log_hist_coarseness;
		int bins = ZUB_IO_U_PLAT_NR >> pdu->log_hist_coarseness;

		if (fprintf(f, "%" PRIu64 ", %u, %" PRIu64 ", ", s->time,
			    s->__ddir & LOG_DDIR_MASK, s->bs) < 0)
			*err = 1;
		// Stops one short of the last bin, which is written separately to end the line without a
		// comma.
		for (int j = 0; j < bins - 1; j++)
			fprintf(f, "%" PRIu64 ", ", hist_sum(j * stride, stride, plat, nullptr));
		if (fprintf(f, "%" PRIu64 "\n",
			    hist_sum((bins - 1) * stride, stride, plat, nullptr)) < 0)
			*err = 1;
	}
	if (!hist && nr && flush_samples(f, buf, nr * sample_sz))
		*err = 1;
	*left -= nr;
	return nr * sample_sz;
}

static void handle_iolog(struct zub_client *client, struct zub_net_cmd *cmd)
{
	struct cmd_iolog_pdu *pdu = (struct cmd_iolog_pdu *)cmd->payload;
	uint8_t *data = pdu->samples;
	// Unsigned subtraction, so the payload must hold at least the header. zub_handle_client runs
	// its size check before it dispatches here.
	size_t data_len = cmd->pdu_len - sizeof(*pdu);
	char name[sizeof(pdu->name) + 1];
	char *path;
	FILE *f;
	int err = 0;

	memcpy(name, pdu->name, sizeof(pdu->name));
	name[sizeof(pdu->name)] = '\0';
	path = client_log_name(client, name);
	if (!path) {
		log_err("zub: refused log name %s from %s\n", name, client->hostname);
		return;
	}

	// Data meant to be stored compressed is written to the file as it came, without looking at
	// samples.
	if (pdu->compressed == STORE_COMPRESSED) {
		f = open_client_log(path, pdu->per_job_logs, true);
		if (!f) {
			log_err("zub: open log %s: %s\n", path, strerror(errno));
		} else {
			if (data_len && fwrite(data, data_len, 1, f) != 1)
				log_err("zub: short write on compressed log\n");
			fclose(f);
		}
		free(path);
		return;
	}

	// The optional offset and issue time add eight bytes each, so a sample with both is 16 bytes
	// longer than the basic struct. A histogram entry is added on top for that log type.
	size_t sample_sz = sizeof(struct io_sample) + (pdu->log_offset ? 8 : 0) +
			   (pdu->log_issue_time ? 8 : 0);
	if (pdu->log_type == IO_LOG_TYPE_HIST) {
		if (pdu->log_hist_coarseness > 6) {
			log_err("zub: failed converting IO log\n");
			free(path);
			return;
		}
		sample_sz += sizeof(struct io_u_plat_entry);
	}
	if (pdu->compressed != XMIT_COMPRESSED && pdu->compressed) {
		log_err("zub: failed converting IO log\n");
		free(path);
		return;
	}

	f = open_client_log(path, pdu->per_job_logs, false);
	if (!f) {
		log_err("zub: fopen log %s : %s\n", path, strerror(errno));
		free(path);
		return;
	}

	uint64_t left = pdu->nr_samples;
	if (!pdu->compressed) {
		write_log_samples(f, pdu, data, data_len, sample_sz, &left, &err);
	} else {
		/* inflated a step at a time, so what a peer claims never sizes an allocation */
		const size_t step = 65536 + sample_sz;
		uint8_t *out = (uint8_t *)malloc(step);
		size_t have = 0;
		z_stream stream = {};

		if (!out || inflateInit(&stream) != Z_OK) {
			log_err("zub: failed decompressing log\n");
			log_err("zub: failed converting IO log\n");
			free(out);
			fclose(f);
			free(path);
			return;
		}
		stream.next_in = data;
		stream.avail_in = (uInt)data_len;
		while (left && stream.avail_in) {
			int ret;

			stream.next_out = out + have;
			stream.avail_out = (uInt)(step - have);
			ret = inflate(&stream, Z_NO_FLUSH);
			// Z_BUF_ERROR means that inflate could make no progress, not that the data is damaged.
			// What it has produced so far is written below before the loop ends.
			if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
				log_err("zub: inflate error %d\n", ret);
				log_err("zub: failed decompressing log\n");
				log_err("zub: failed converting IO log\n");
				break;
			}
			have = step - stream.avail_out;
			size_t used = write_log_samples(f, pdu, out, have, sample_sz, &left, &err);

			// Moves the incomplete sample to the front, where the next output continues it. The
			// regions may overlap, hence memmove.
			memmove(out, out + used, have - used);
			have -= used;
			if (ret == Z_STREAM_END || ret == Z_BUF_ERROR)
				break;
		}
		inflateEnd(&stream);
		free(out);
	}
	// Buffered data may fail to reach the disk only at the close, so its result counts along with
	// the errors gathered before.
	if (fclose(f) || err)
		log_err("zub: failed writing log %s\n", path);
	free(path);
}

/* Checks a received state list record by record; the number of whole records. */
static uint64_t valid_io_list(const struct all_io_list *list, size_t len)
{
	// off stands at the start of the next record. Each header is checked to be inside the payload
	// before its depth is read, and then depth is compared with the remaining bytes divided by
	// eight: with 40 bytes behind the header a depth of 5 passes and 6 ends the count.
	size_t off = sizeof(*list);
	uint64_t nr = 0;

	while (nr < list->threads) {
		const struct thread_io_list *s = (const struct thread_io_list *)((const char *)list + off);

		if (len - off < sizeof(*s) || (len - off - sizeof(*s)) / 8 < s->depth)
			break;
		off += thread_io_list_sz(s);
		nr++;
	}
	return nr;
}

static void handle_vtrigger(struct zub_client *client, struct zub_net_cmd *cmd)
{
	struct all_io_list *list = (struct all_io_list *)cmd->payload;

	// The peer's count is replaced by the number of records proven whole, so the save does not run
	// past the payload. The trigger is executed even when no record was usable.
	list->threads = valid_io_list(list, cmd->pdu_len);
	if (list->threads)
		__verify_save_state(list, client->addr_text);
	exec_trigger(trigger_cmd);
}

/*
 * A server may ask back only a verify state file of the form this client
 * saves for it: "<prefix>-<job>-<index>-verify.state", no '/' anywhere.
 */
static bool sendfile_name_ok(const struct zub_client *client, const char *name)
{
	static const char suffix[] = "-verify.state";
	const size_t plen = strlen(client->addr_text), slen = sizeof(suffix) - 1;
	const size_t nlen = strlen(name);
	std::string mid;
	size_t dash;

	// Example with the prefix "sock": "sock-job-3-verify.state" passes the length, prefix and
	// suffix tests and leaves "job-3" as the middle part. The minimum length keeps prefix and
	// suffix from overlapping.
	if (strchr(name, '/') || nlen < plen + 1 + slen || strncmp(name, client->addr_text, plen) ||
	    name[plen] != '-' || strcmp(name + nlen - slen, suffix))
		return false;
	mid.assign(name + plen + 1, nlen - plen - 1 - slen);
	// The last dash is used, so a job name may contain dashes itself. The job part and the index
	// must both be non-empty, and the index all digits: "job-a-3" passes, "3", "-3" and "job-" do
	// not.
	dash = mid.rfind('-');
	if (dash == std::string::npos || !dash || dash + 1 == mid.size())
		return false;
	return mid.find_first_not_of("0123456789", dash + 1) == std::string::npos;
}

static void send_file(struct zub_client *client, struct zub_net_cmd *cmd)
{
	struct cmd_sendfile *req = (struct cmd_sendfile *)cmd->payload;
	struct cmd_sendfile_reply *rep = nullptr;
	char path[sizeof(req->path) + 1];
	// Declared ahead of the first goto because C++ does not allow a jump to skip an initialised
	// variable. The tag variables further down have blocks of their own for the same reason.
	struct cmd_sendfile_reply fail = {};
	struct stat sb;
	size_t size = sizeof(*rep);
	int fd = -1;

	memcpy(path, req->path, sizeof(req->path));
	path[sizeof(req->path)] = '\0';

	if (!sendfile_name_ok(client, path)) {
		fail.error = EPERM;
		goto reply_fail;
	}
	fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
	if (fd < 0) {
		fail.error = (uint32_t)errno;
		goto reply_fail;
	}
	if (fstat(fd, &sb) < 0) {
		fail.error = (uint32_t)errno;
		goto reply_fail;
	}
	// Tested on the open descriptor, so it describes the very file that is read. A directory or
	// device is refused with EINVAL and a file too large for one reply with EFBIG.
	if (!S_ISREG(sb.st_mode) || sb.st_size > ZUB_CLIENT_MAX_SENDFILE) {
		fail.error = S_ISREG(sb.st_mode) ? EFBIG : EINVAL;
		goto reply_fail;
	}

	size += (size_t)sb.st_size;
	rep = (struct cmd_sendfile_reply *)malloc(size);
	if (!rep) {
		fail.error = ENOMEM;
		goto reply_fail;
	}
	rep->size = (uint32_t)sb.st_size;
	rep->error = 0;
	// read may return less than asked, so the rest is requested until the size is reached; an
	// interrupted call is repeated.
	for (size_t done = 0; done < (size_t)sb.st_size;) {
		ssize_t r = read(fd, rep->data + done, (size_t)sb.st_size - done);

		if (r < 0 && (errno == EAGAIN || errno == EINTR))
			continue;
		if (r <= 0) {
			rep->error = EAGAIN;
			break;
		}
		done += (size_t)r;
	}
	close(fd);
	{
		uint64_t tag = cmd->tag;

		zub_net_send_cmd(client->fd, ZUB_NET_CMD_SENDFILE, rep, size, &tag, nullptr);
	}
	free(rep);
	return;

reply_fail:
	if (fd >= 0)
		close(fd);
	{
		// The request's tag is sent back, on failure as on success, so that the server can match
		// the reply to its request.
		uint64_t tag = cmd->tag;

		zub_net_send_cmd(client->fd, ZUB_NET_CMD_SENDFILE, &fail, sizeof(fail), &tag, nullptr);
	}
}

/* ---- receiving ---- */

int zub_handle_client(struct zub_client *client)
{
	// Receives and handles one command. Zero means the connection is of no more use and the caller
	// must remove the client. One is also returned after a QUIT, which has already removed it, so
	// the caller needs its own reference to look at the client afterwards.
	struct client_ops *ops = client->ops;
	struct zub_net_cmd *cmd;

	dprint(FD_NET, "client: handle %s\n", client->hostname);
	cmd = zub_net_recv_cmd(client->fd, true);
	if (!cmd)
		return 0;
	dprint(FD_NET, "client: got cmd op %s from %s (pdu=%u)\n", zub_server_op(cmd->opcode),
	       client->hostname, cmd->pdu_len);
	// Has to precede the switch, whose cases cast the payload to their structs without testing its
	// length again.
	if (!zub_net_pdu_size_ok(cmd, false)) {
		free(cmd);
		return 0;
	}
	// Remembered for client_check_cmd_timeout, which does not count a timeout as an error when the
	// last command was a verify trigger.
	client->last_cmd = cmd->opcode;

	switch (cmd->opcode) {
	case ZUB_NET_CMD_QUIT:
		/* a server that ends the session before its run ended refused or lost the jobs */
		if (client->state != Client_stopped && !client->error) {
			log_err("client <%s>: quit before its jobs ran to their end\n",
				client->hostname);
			client->error = ECANCELED;
		}
		if (ops->quit)
			ops->quit(client, cmd);
		remove_client(client);
		break;
	case ZUB_NET_CMD_TEXT:
		if (ops->text)
			ops->text(client, cmd);
		break;
	case ZUB_NET_CMD_TS:
		// The hooks see the record only after its offsets and floating values were converted. A
		// record that fails the bounds tests ends the connection.
		if (!convert_ts((struct cmd_ts_pdu *)cmd->payload, cmd->pdu_len)) {
			log_err("zub: bad TS payload from %s\n", client->hostname);
			free(cmd);
			return 0;
		}
		if (ops->thread_status)
			ops->thread_status(client, cmd);
		break;
	case ZUB_NET_CMD_GS:
		sane_group((struct group_run_stats *)cmd->payload);
		if (ops->group_stats)
			ops->group_stats(client, cmd);
		break;
	case ZUB_NET_CMD_ETA:
		handle_eta(client, cmd);
		break;
	case ZUB_NET_CMD_PROBE: {
		struct zub_net_cmd_reply *rep = zub_net_take_reply(&client->cmd_list, cmd->tag);

		if (!rep) {
			log_err("zub: client: unable to find matching tag (%llx)\n",
				(unsigned long long)cmd->tag);
			break;
		}
		free(rep);
		if (ops->probe)
			ops->probe(client, cmd);
		break;
	}
	case ZUB_NET_CMD_START:
		// handle_start allocates a list head per job, so the count is limited before it can size
		// that allocation.
		if (((struct cmd_start_pdu *)cmd->payload)->jobs > ZUB_CLIENT_MAX_JOBS) {
			log_err("zub: bad job count from %s\n", client->hostname);
			free(cmd);
			return 0;
		}
		if (ops->start)
			ops->start(client, cmd);
		break;
	case ZUB_NET_CMD_STOP: {
		const struct cmd_end_pdu *pdu = (const struct cmd_end_pdu *)cmd->payload;

		client->state = Client_stopped;
		client->error = (int)pdu->error;
		client->signal = (int)pdu->signal;
		/* a job process killed by a signal did not succeed */
		if (!client->error && client->signal)
			client->error = EINTR;
		if (ops->stop)
			ops->stop(client);
		break;
	}
	case ZUB_NET_CMD_DU: {
		struct cmd_du_pdu *du = (struct cmd_du_pdu *)cmd->payload;

		ZUB_UNPACK_FP(du->agg.max_util);
		if (ops->disk_util)
			ops->disk_util(client, cmd);
		break;
	}
	case ZUB_NET_CMD_SERVER_START:
		// Only in this state is a server asked for ETA figures; between START and SERVER_START it
		// is passed over.
		client->state = Client_running;
		if (ops->job_start)
			ops->job_start(client, cmd);
		break;
	case ZUB_NET_CMD_ADD_JOB: {
		const struct cmd_add_job_pdu *pdu = (const struct cmd_add_job_pdu *)cmd->payload;

		client->thread_number = pdu->thread_number;
		client->groupid = pdu->groupid;
		if (ops->add_job)
			ops->add_job(client, cmd);
		break;
	}
	case ZUB_NET_CMD_UPDATE_JOB: {
		struct zub_net_cmd_reply *rep;

		if (ops->update_job)
			ops->update_job(client, cmd);
		rep = zub_net_take_reply(&client->cmd_list, cmd->tag);
		if (!rep)
			log_err("zub: client: unable to find matching tag (%llx)\n",
				(unsigned long long)cmd->tag);
		free(rep);
		break;
	}
	case ZUB_NET_CMD_IOLOG:
		handle_iolog(client, cmd);
		break;
	case ZUB_NET_CMD_VTRIGGER:
		handle_vtrigger(client, cmd);
		break;
	case ZUB_NET_CMD_SENDFILE:
		send_file(client, cmd);
		break;
	case ZUB_NET_CMD_JOB_OPT:
		handle_job_opt(client, cmd);
		break;
	default:
		log_err("zub: unknown client op: %s\n", zub_server_op(cmd->opcode));
		break;
	}
	free(cmd);
	return 1;
}

/* ---- the command loop ---- */

static void handle_cmd_timeout(struct zub_client *client, struct zub_net_cmd_reply *rep)
{
	flist_del(&rep->list);
	if (rep->opcode == ZUB_NET_CMD_SEND_ETA) {
		// The old count is compared before it rises, so the counts 0 to 5 are tolerated and the
		// seventh timeout in a row is treated like that of another command. An answer in between
		// starts the count afresh.
		bool tolerated = client->eta_timeouts++ <= 5;

		log_info("client <%s>: timeout on SEND_ETA\n", client->hostname);
		if (!flist_empty(&client->eta_list))
			flist_del_init(&client->eta_list);
		if (client->eta_in_flight) {
			// The silent server is taken out of the batch, so that the line for the servers that
			// did answer is shown.
			struct client_eta *eta = client->eta_in_flight;

			client->eta_in_flight = nullptr;
			dec_jobs_eta(eta);
		}
		if (tolerated) {
			free(rep);
			return;
		}
	}
	log_err("zub: client %s, timeout on cmd %s\n", client->hostname, zub_server_op(rep->opcode));
	client->timed_out = true;
	free(rep);
}

/* Gives up outstanding requests that waited too long; true when the server was removed. */
static bool client_check_cmd_timeout(struct zub_client *client, struct timespec *now)
{
	struct flist_head *entry, *tmp;

	flist_for_each_safe(entry, tmp, &client->cmd_list) {
		struct zub_net_cmd_reply *rep = flist_entry(entry, struct zub_net_cmd_reply, list);

		if (mtime_since(&rep->ts, now) < ZUB_NET_CLIENT_TIMEOUT)
			continue;
		handle_cmd_timeout(client, rep);
	}
	// Removal waits until no request is outstanding. A request that is younger than the limit
	// still gets its time, even if an older one already failed.
	if (!client->timed_out || !flist_empty(&client->cmd_list))
		return false;

	if (client->ops->timed_out)
		client->ops->timed_out(client);
	else
		log_err("zub: client %s timed out\n", client->hostname);
	if (client->last_cmd == ZUB_NET_CMD_VTRIGGER)
		log_info("zub: ignoring timeout due to vtrigger\n");
	else
		client->error = ETIMEDOUT;
	remove_client(client);
	return true;
}

static void check_timeouts(struct timespec *now)
{
	struct flist_head *entry, *tmp;

	flist_for_each_safe(entry, tmp, &client_list) {
		struct zub_client *client = flist_entry(entry, struct zub_client, list);

		// client_check_cmd_timeout may remove the client and drop the session's reference. This
		// extra one keeps the memory valid until the put below.
		client->refs++;
		client_check_cmd_timeout(client, now);
		zub_put_client(client);
	}
}

static void show_all_clients(void)
{
	/* a summary is worth showing when more than one result was expected or came */
	if (!sum_stat_nr || (sum_stat_clients <= 1 && sum_stat_nr <= 1))
		return;
	snprintf(client_ts.name, sizeof(client_ts.name), "All clients");
	struct json_object *tsobj = show_thread_status(&client_ts, &client_gs, nullptr, &allclients);

	if (tsobj) {
		if (last_stat_client) {
			json_object_add_value_string(tsobj, "hostname", last_stat_client->hostname);
			json_object_add_value_int(tsobj, "port", last_stat_client->port);
		}
		if (!clients_array || json_array_add_value_object(clients_array, tsobj))
			json_free_object(tsobj);
	}
}

int zub_handle_clients(struct client_ops *ops)
{
	std::vector<struct pollfd> pfds;
	int retval = 0, ret = 0;

	zub_gettime(&eta_ts, nullptr);
	// The sums must be empty before the first result arrives, as handle_ts only adds to them.
	init_thread_stat(&client_ts);
	init_group_run_stat(&client_gs);
	buf_output_init(&allclients);

	while (!exit_backend && nr_clients) {
		struct flist_head *entry, *tmp;

		if (quit_signal) {
			terminate_clients();
			quit_signal = 0;
		}

		// Rebuilt on each pass, because handling commands and timeouts may have removed servers
		// and closed their descriptors.
		pfds.clear();
		flist_for_each_safe(entry, tmp, &client_list) {
			struct zub_client *client = flist_entry(entry, struct zub_client, list);

			// A server with neither a job nor an open request has nothing more to say and is
			// released, unless its front end wants the connection kept.
			if (!client->sent_job && !client->ops->stay_connected &&
			    flist_empty(&client->cmd_list)) {
				client->refs++;
				remove_client(client);
				zub_put_client(client);
				continue;
			}
			pfds.push_back({ .fd = client->fd, .events = POLLIN, .revents = 0 });
		}
		zub_assert(pfds.size() == (size_t)nr_clients);
		if (!nr_clients)
			break;

		do {
			struct timespec now;
			// Waits 100 ms at most, even with an ETA interval of 900, so the trigger file and the
			// timeouts are looked at regularly while the servers are silent.
			int timeout = ops->eta_msec < 100 ? (int)ops->eta_msec : 100;

			zub_gettime(&now, nullptr);
			if (eta_time_within_slack((unsigned int)mtime_since(&eta_ts, &now))) {
				if (eta_line_wanted())
					request_client_etas(ops);
				memcpy(&eta_ts, &now, sizeof(now));
				check_timeouts(&now);
				// A timeout has removed a server, so the array still names a closed descriptor and
				// must be rebuilt before polling.
				if (pfds.size() != (size_t)nr_clients)
					break;
			}
			check_trigger_file();
			if (quit_signal)
				break;
			ret = poll(pfds.data(), pfds.size(), timeout);
			if (ret < 0) {
				// In a do-while loop continue goes to the condition, so a terminating signal that
				// interrupted poll ends the wait here.
				if (errno == EINTR)
					continue;
				log_err("zub: poll clients: %s\n", strerror(errno));
				break;
			}
			if (ret)
				break;
		} while (!exit_backend && !quit_signal);

		// Starts the outer loop again, which sends the quit requests or builds a matching array.
		// The events of this poll are not lost, as unread data is reported again.
		if (pfds.size() != (size_t)nr_clients || quit_signal)
			continue;
		if (ret < 0)
			break;

		for (auto &pfd : pfds) {
			struct zub_client *client;

			if (!pfd.revents)
				continue;
			// Clients are looked up by descriptor and not by position, so the removal of one
			// during this pass does not shift the others.
			client = find_client_by_fd(pfd.fd);
			if (!client) {
				log_err("zub: unknown client fd %ld\n", (long)pfd.fd);
				continue;
			}
			if (!zub_handle_client(client)) {
				log_info("client: host=%s disconnected\n", client->hostname);
				remove_client(client);
				retval = 1;
			} else if (client->error) {
				// A client that reported an error is still connected and goes on being served, but
				// the result of the run is already a failure.
				retval = 1;
			}
			zub_put_client(client);
		}
	}

	// Comes after the loop, when no further result can arrive, and before the JSON document is
	// printed, because the summary adds an element to that document.
	show_all_clients();
	if (allclients.buflen)
		log_info_buf(allclients.buf, allclients.buflen);
	buf_output_free(&allclients);
	if (root) {
		struct buf_output out;

		buf_output_init(&out);
		__log_buf(&out, "\n");
		json_print_object(root, &out);
		__log_buf(&out, "\n");
		log_info_buf(out.buf, out.buflen);
		buf_output_free(&out);
		json_free_object(root);
		root = nullptr;
	}
	log_info_flush();
	free_clat_prio_stats(&client_ts);
	/* the jobs parsed here only checked the options the servers were sent */
	free_unrun_jobs();

	return retval || error_clients;
}
