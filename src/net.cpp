/*
 * The wire protocol of client and server: 24-byte headers with CRC-16
 * checks, payloads cut into fragments of at most 1024 bytes, and the
 * address forms of --server and --client. Nothing a peer sends is trusted
 * for a size: every fragment is checked before its payload is read.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include "crc/crc16.h"
#include "eta.h"
#include "log.h"
#include "server.h"
#include "verify.h"
#include "zub_time.h"

int zub_net_port = 8765;
// Checked by the send and receive loops: once it is set, a transfer that would have to wait for
// the peer gives up with an error.
volatile sig_atomic_t exit_backend;

// Indexed by opcode, so a name's position must match its opcode's value; slot 0 has no name.
static const char *const zub_server_ops[ZUB_NET_CMD_NR] = {
	"",
	"QUIT",
	"EXIT",
	"JOB",
	"JOBLINE",
	"TEXT",
	"TS",
	"GS",
	"SEND_ETA",
	"ETA",
	"PROBE",
	"START",
	"STOP",
	"DISK_UTIL",
	"SERVER_START",
	"ADD_JOB",
	"RUN",
	"IOLOG",
	"UPDATE_JOB",
	"LOAD_FILE",
	"VTRIGGER",
	"SENDFILE",
	"JOB_OPT",
};

const char *zub_server_op(unsigned int op)
{
	static char buf[32];

	if (op < ZUB_NET_CMD_NR)
		return zub_server_ops[op];
	// One static buffer serves the unknown opcodes, so the text holds only until the next unknown
	// opcode is named.
	snprintf(buf, sizeof(buf), "UNKNOWN/%d", op);
	return buf;
}

bool zub_server_poll_fd(int fd, short events, int timeout)
{
	struct pollfd pfd = { .fd = fd, .events = events, .revents = 0 };
	int ret = poll(&pfd, 1, timeout);

	if (ret < 0) {
		if (errno != EINTR)
			log_err("zub: poll: %s\n", strerror(errno));
		return false;
	}
	return ret && (pfd.revents & events);
}

/*
 * Writes every byte of the pieces. A vanished peer is an error to the
 * caller, never a signal: the sends do not raise SIGPIPE.
 */
static int net_sendv(int sk, struct iovec *iov, int count)
{
	while (count) {
		struct msghdr msg = {};
		ssize_t ret;

		msg.msg_iov = iov;
		msg.msg_iovlen = (size_t)count;
		ret = sendmsg(sk, &msg, MSG_NOSIGNAL);
		if (ret > 0) {
			size_t done = (size_t)ret;

			// sendmsg may stop anywhere. With a 24-byte header and 1000 bytes of payload, a result
			// of 100 uses up the header, leaves done at 76 and moves the payload piece on to its
			// last 924 bytes. The caller's iovec array is changed along the way.
			while (count && done >= iov->iov_len) {
				done -= iov->iov_len;
				iov++;
				count--;
			}
			if (count) {
				iov->iov_base = (char *)iov->iov_base + done;
				iov->iov_len -= done;
			}
			continue;
		}
		if (!ret)
			return 1;
		if (errno == EAGAIN) {
			/* a full socket buffer of a non-blocking socket: wait for room, not spin */
			if (exit_backend)
				return 1;
			// The result is ignored: after at most 100 ms the loop retries sendmsg, which reports
			// a real error itself.
			zub_server_poll_fd(sk, POLLOUT, 100);
			continue;
		}
		if (errno != EINTR || exit_backend)
			return 1;
	}
	return 0;
}

/*
 * Reads exactly size bytes. Without wait a read that would block fails;
 * with wait, a peer that sends nothing for ZUB_NET_STALL_MSEC in the middle
 * of a command is given up, so a half-sent frame cannot hold the reader.
 */
static int net_recv(int sk, void *buf, size_t size, bool wait)
{
	char *p = (char *)buf;
	unsigned int idle_ms = 0;

	while (size) {
		ssize_t ret;

		if (exit_backend)
			return 1;
		if (wait) {
			struct pollfd pfd = { .fd = sk, .events = POLLIN, .revents = 0 };
			// Polling in 100 ms slices lets exit_backend be noticed while the peer is silent.
			// idle_ms counts slices without data, interrupted ones included, and starts over when
			// the socket becomes readable, so it limits silence and not the total time.
			int r = poll(&pfd, 1, 100);

			if (r < 0 && errno != EINTR)
				return 1;
			if (r <= 0) {
				idle_ms += 100;
				if (idle_ms >= ZUB_NET_STALL_MSEC)
					return 1;
				continue;
			}
			idle_ms = 0;
		}
		ret = recv(sk, p, size, wait ? 0 : MSG_DONTWAIT);
		if (ret > 0) {
			p += ret;
			size -= (size_t)ret;
			continue;
		}
		if (!ret) {
			dprint(FD_NET, "recv: peer closed with %zu bytes to go\n", size);
			return 1;
		}
		if ((errno == EAGAIN || errno == EINTR) && wait)
			continue;
		dprint(FD_NET, "recv: %s\n", strerror(errno));
		return 1;
	}
	return 0;
}

// The header CRC is computed last, over the first ZUB_NET_CMD_CRC_SZ bytes, once the other fields
// are filled in. Clearing the struct first gives bytes not assigned here a fixed value. An empty
// payload gets CRC 0 and pdu is not read.
static void fill_header(struct zub_net_cmd *cmd, uint16_t opcode, uint32_t flags, uint64_t tag,
			const void *pdu, uint32_t pdu_len)
{
	memset(cmd, 0, sizeof(*cmd));
	cmd->version = ZUB_SERVER_VER;
	cmd->opcode = opcode;
	cmd->flags = flags;
	cmd->tag = tag;
	cmd->pdu_len = pdu_len;
	cmd->pdu_crc16 = pdu_len ? zub_crc16(pdu, pdu_len) : 0;
	cmd->cmd_crc16 = zub_crc16(cmd, ZUB_NET_CMD_CRC_SZ);
}

/* Fragments of one payload; the last one carries last_flags. */
static int send_fragments(int sk, uint16_t opcode, const void *buf, uint64_t size, uint64_t tag,
			  uint32_t last_flags)
{
	const char *p = (const char *)buf;

	// A 2500-byte payload goes out as 1024, 1024 and 452 bytes, the first two marked
	// ZUB_NET_CMD_F_MORE. The loop tests at its end so that an empty payload still sends one
	// header; exactly 1024 bytes make a single, final fragment.
	do {
		uint32_t len = size > ZUB_SERVER_MAX_FRAGMENT_PDU ? ZUB_SERVER_MAX_FRAGMENT_PDU
								  : (uint32_t)size;
		uint32_t flags = size > len ? (uint32_t)ZUB_NET_CMD_F_MORE : last_flags;
		struct zub_net_cmd cmd;
		struct iovec iov[2];

		fill_header(&cmd, opcode, flags, tag, p, len);
		iov[0].iov_base = &cmd;
		iov[0].iov_len = sizeof(cmd);
		iov[1].iov_base = (void *)p;
		iov[1].iov_len = len;
		if (net_sendv(sk, iov, len ? 2 : 1))
			return 1;
		p += len;
		size -= len;
	} while (size);
	return 0;
}

/* Distinct and non-zero for every request this process tracks. */
static uint64_t next_wire_tag(void)
{
	// Counts from 1, since zub_net_take_reply treats tag 0 as no request.
	static uint64_t tag;

	return ++tag;
}

static struct zub_net_cmd_reply *new_reply(uint16_t opcode, uint64_t saved_tag)
{
	struct zub_net_cmd_reply *rep =
		(struct zub_net_cmd_reply *)calloc(1, sizeof(*rep));

	if (!rep)
		return nullptr;
	zub_gettime(&rep->ts, nullptr);
	rep->saved_tag = saved_tag;
	rep->opcode = opcode;
	rep->wire_tag = next_wire_tag();
	return rep;
}

// With a list, the request is tracked: the caller's tag moves into saved_tag, and a fresh wire tag
// goes into the header and back through tagptr, which must then be non-null. The entry joins the
// list only when all fragments were sent; otherwise it is freed here.
int zub_net_send_cmd(int fd, uint16_t opcode, const void *buf, uint64_t size, uint64_t *tagptr,
		     struct flist_head *list)
{
	struct zub_net_cmd_reply *rep = nullptr;
	uint64_t tag = tagptr ? *tagptr : 0;
	int ret;

	if (list) {
		rep = new_reply(opcode, tag);
		if (!rep)
			return 1;
		tag = rep->wire_tag;
		*tagptr = tag;
	}
	ret = send_fragments(fd, opcode, buf, size, tag, 0);
	if (rep) {
		if (ret)
			free(rep);
		else
			flist_add_tail(&rep->list, list);
	}
	return ret;
}

// The flags land on the last fragment. Passing ZUB_NET_CMD_F_MORE keeps the command open, so that
// a further call with the same opcode can continue its payload.
int zub_send_cmd_ext_pdu(int sk, uint16_t opcode, const void *buf, uint64_t size, uint64_t tag,
			 uint32_t flags)
{
	return send_fragments(sk, opcode, buf, size, tag, flags) ? 1 : 0;
}

int zub_net_send_simple_cmd(int sk, uint16_t opcode, uint64_t tag, struct flist_head *list)
{
	if (list)
		return zub_net_send_cmd(sk, opcode, nullptr, 0, &tag, list);
	return send_fragments(sk, opcode, nullptr, 0, tag, 0);
}

void zub_net_send_quit(int sk)
{
	dprint(FD_NET, "server: sending quit\n");
	zub_net_send_simple_cmd(sk, ZUB_NET_CMD_QUIT, 0, nullptr);
}

// Finds the tracked request a reply belongs to and unlinks it. The entry then belongs to the
// caller, who has to free it.
struct zub_net_cmd_reply *zub_net_take_reply(struct flist_head *list, uint64_t tag)
{
	struct flist_head *entry;

	if (!tag)
		return nullptr;
	flist_for_each(entry, list) {
		struct zub_net_cmd_reply *rep = flist_entry(entry, struct zub_net_cmd_reply, list);

		if (rep->wire_tag == tag) {
			flist_del(&rep->list);
			return rep;
		}
	}
	return nullptr;
}

/* Header checks of one fragment; 0 when it may be used. */
static int verify_header(const struct zub_net_cmd *cmd)
{
	// The CRC comes first because version and pdu_len mean nothing in a damaged header. The length
	// limit further down bounds what the receiver allocates and reads for one fragment.
	uint16_t crc = zub_crc16(cmd, ZUB_NET_CMD_CRC_SZ);

	if (crc != cmd->cmd_crc16) {
		log_err("zub: server bad crc on command (got %x, wanted %x)\n", cmd->cmd_crc16, crc);
		/* a server's log goes to its client: the server's own error stream hears it too */
		if (is_backend)
			fprintf(stderr, "zub: server bad crc on command (got %x, wanted %x)\n",
				cmd->cmd_crc16, crc);
		return 1;
	}
	if (cmd->version != ZUB_SERVER_VER) {
		log_err("zub: bad server cmd version %d\n", cmd->version);
		fprintf(stderr, "zub: client/server version mismatch (%d != %d)\n", cmd->version,
			ZUB_SERVER_VER);
		return 1;
	}
	if (cmd->pdu_len > ZUB_SERVER_MAX_FRAGMENT_PDU) {
		log_err("zub: command payload too large: %u\n", cmd->pdu_len);
		return 1;
	}
	return 0;
}

/* Terminates the stated text of TEXT and JOB within what was received. */
static void terminate_text(struct zub_net_cmd *cmd)
{
	size_t head, stated;

	if (cmd->opcode == ZUB_NET_CMD_TEXT) {
		const struct cmd_text_pdu *pdu = (const struct cmd_text_pdu *)cmd->payload;

		head = sizeof(*pdu);
		if (cmd->pdu_len < head)
			return;
		stated = pdu->buf_len;
	} else if (cmd->opcode == ZUB_NET_CMD_JOB) {
		const struct cmd_job_pdu *pdu = (const struct cmd_job_pdu *)cmd->payload;

		head = sizeof(*pdu);
		if (cmd->pdu_len < head)
			return;
		stated = pdu->buf_len;
	} else {
		return;
	}
	// The stated length is the peer's claim and is cut to what arrived. If head is 16 and pdu_len
	// 40, a claim of 100 becomes 24 and the zero lands at payload[40], the spare byte that
	// __zub_net_recv_cmd reserves.
	if (stated > cmd->pdu_len - head)
		stated = cmd->pdu_len - head;
	cmd->payload[head + stated] = '\0';
}

// Joins the fragments of one command into a single block that the caller frees. The first
// fragment's header becomes the header of the whole; later ones add only payload. On a failure the
// partial block is freed and null is returned.
struct zub_net_cmd *__zub_net_recv_cmd(int sk, bool wait, uint64_t max)
{
	struct zub_net_cmd *cmdret = nullptr;
	uint64_t total = 0, room = 0;

	for (;;) {
		struct zub_net_cmd cmd;

		if (net_recv(sk, &cmd, sizeof(cmd), wait) || verify_header(&cmd))
			break;

		if (!cmdret) {
			room = sizeof(cmd) + cmd.pdu_len + 1;
			cmdret = (struct zub_net_cmd *)malloc(room);
			if (!cmdret) {
				log_err("zub: server failed allocating cmd\n");
				break;
			}
			memcpy(cmdret, &cmd, sizeof(cmd));
			// pdu_len restarts at 0 and grows as payload passes its CRC, so it counts checked
			// bytes only. The extra byte in room is for the closing zero.
			cmdret->pdu_len = 0;
		} else {
			uint64_t new_total = sizeof(cmd) + total + cmd.pdu_len + 1;

			if (new_total > max) {
				log_err("zub: cmd+pdu too large (%llu)\n",
					(unsigned long long)new_total);
				break;
			}
			if (cmd.opcode != cmdret->opcode) {
				log_err("zub: fragment opcode mismatch (%d != %d)\n", cmdret->opcode,
					cmd.opcode);
				break;
			}
			/* grown by doubling: a long command costs a few copies, not one per fragment */
			if (new_total > room) {
				// With 1024-byte fragments, room starts at 24 + 1024 + 1 = 1049. The second
				// fragment needs 2073 and gets 2098; the third needs 3097 and gets 4196. Capping
				// at max still leaves enough, since new_total was found not to exceed it.
				uint64_t want = room * 2 > new_total ? room * 2 : new_total;
				struct zub_net_cmd *n;

				if (want > max)
					want = max;
				// realloc keeps the old block when it fails, so the result goes to n first and
				// cmdret stays valid for the free after the loop.
				n = (struct zub_net_cmd *)realloc(cmdret, want);
				if (!n) {
					log_err("zub: server failed allocating cmd\n");
					break;
				}
				cmdret = n;
				room = want;
			}
		}

		if (cmd.pdu_len) {
			uint8_t *pdu = cmdret->payload + total;
			uint16_t crc;

			if (net_recv(sk, pdu, cmd.pdu_len, wait))
				break;
			crc = zub_crc16(pdu, cmd.pdu_len);
			if (crc != cmd.pdu_crc16) {
				log_err("zub: server bad crc on payload (got %x, wanted %x)\n",
					cmd.pdu_crc16, crc);
				break;
			}
			total += cmd.pdu_len;
			cmdret->pdu_len = (uint32_t)total;
		}

		// An empty fragment ends the command even when it carries ZUB_NET_CMD_F_MORE.
		if (!cmd.pdu_len || !(cmd.flags & ZUB_NET_CMD_F_MORE)) {
			cmdret->payload[total] = '\0';
			terminate_text(cmdret);
			cmdret->flags &= ~ZUB_NET_CMD_F_MORE;
			return cmdret;
		}
	}

	free(cmdret);
	return nullptr;
}

struct zub_net_cmd *zub_net_recv_cmd(int sk, bool wait)
{
	return __zub_net_recv_cmd(sk, wait, (uint64_t)ZUB_SERVER_MAX_CMD_MB << 20);
}

/* ---- payload sizes ---- */

/* The payload a command must have: exactly size bytes, or at least size. */
struct pdu_rule {
	uint16_t opcode;
	bool to_server;
	bool exact;
	uint32_t size;
};

// One opcode can have two rows, one per direction, with different payloads. A row that is not
// exact covers just the minimum; lengths stored inside the payload are not compared here.
static const struct pdu_rule pdu_rules[] = {
	{ ZUB_NET_CMD_QUIT,		true,	true,	0 },
	{ ZUB_NET_CMD_EXIT,		true,	true,	0 },
	{ ZUB_NET_CMD_JOB,		true,	false,	sizeof(struct cmd_job_pdu) },
	{ ZUB_NET_CMD_JOBLINE,		true,	false,	sizeof(struct cmd_line_pdu) },
	{ ZUB_NET_CMD_SEND_ETA,		true,	true,	0 },
	{ ZUB_NET_CMD_PROBE,		true,	true,	sizeof(struct cmd_client_probe_pdu) },
	{ ZUB_NET_CMD_RUN,		true,	true,	0 },
	{ ZUB_NET_CMD_UPDATE_JOB,	true,	false,	sizeof(struct cmd_add_job_pdu) },
	{ ZUB_NET_CMD_LOAD_FILE,	true,	false,	sizeof(struct cmd_load_file_pdu) },
	{ ZUB_NET_CMD_VTRIGGER,		true,	false,	sizeof(struct cmd_vtrigger_pdu) },
	{ ZUB_NET_CMD_SENDFILE,		true,	false,	sizeof(struct cmd_sendfile_reply) },

	{ ZUB_NET_CMD_QUIT,		false,	true,	0 },
	{ ZUB_NET_CMD_TEXT,		false,	false,	sizeof(struct cmd_text_pdu) },
	{ ZUB_NET_CMD_TS,		false,	false,	sizeof(struct cmd_ts_pdu) },
	{ ZUB_NET_CMD_GS,		false,	true,	sizeof(struct group_run_stats) },
	{ ZUB_NET_CMD_ETA,		false,	false,	sizeof(struct jobs_eta) },
	{ ZUB_NET_CMD_PROBE,		false,	true,	sizeof(struct cmd_probe_reply_pdu) },
	{ ZUB_NET_CMD_START,		false,	true,	sizeof(struct cmd_start_pdu) },
	{ ZUB_NET_CMD_STOP,		false,	true,	sizeof(struct cmd_end_pdu) },
	{ ZUB_NET_CMD_DU,		false,	true,	sizeof(struct cmd_du_pdu) },
	{ ZUB_NET_CMD_SERVER_START,	false,	true,	0 },
	{ ZUB_NET_CMD_ADD_JOB,		false,	false,	8 },
	{ ZUB_NET_CMD_IOLOG,		false,	false,	sizeof(struct cmd_iolog_pdu) },
	{ ZUB_NET_CMD_UPDATE_JOB,	false,	true,	sizeof(uint32_t) },
	{ ZUB_NET_CMD_VTRIGGER,		false,	false,	sizeof(struct all_io_list) },
	{ ZUB_NET_CMD_SENDFILE,		false,	true,	sizeof(struct cmd_sendfile) },
	{ ZUB_NET_CMD_JOB_OPT,		false,	true,	sizeof(struct cmd_job_option) },
};

bool zub_net_pdu_size_ok(const struct zub_net_cmd *cmd, bool to_server)
{
	for (const struct pdu_rule &r : pdu_rules) {
		if (r.opcode != cmd->opcode || r.to_server != to_server)
			continue;
		if (cmd->pdu_len < r.size || (r.exact && cmd->pdu_len != r.size)) {
			log_err("zub: bad %s payload size %u\n", zub_server_op(cmd->opcode),
				cmd->pdu_len);
			return false;
		}
		return true;
	}
	// An opcode without a row for this direction passes with any size, so its handler cannot rely
	// on this check.
	return true;
}

/* ---- address forms ---- */

/* A port given in text: 1 to 65535, else the bad-port message. */
static int parse_port(const char *text, int *port)
{
	char *end;
	long v;

	errno = 0;
	v = strtol(text, &end, 10);
	// "8765" passes; "80x" fails on the leftover character, an empty text on end == text, and
	// "70000" on the range.
	if (errno || end == text || *end || v < 1 || v > 65535) {
		log_err("zub: bad server port %u\n",
			(unsigned int)(errno || end == text ? 0 : (unsigned long)v));
		return 1;
	}
	*port = (int)v;
	return 0;
}

int zub_server_parse_host(const char *host, int ipv6, struct in_addr *inp,
			  struct in6_addr *inp6)
{
	struct addrinfo hints = {}, *res;
	int ret;

	// A numeric address is taken as it is, without a resolver lookup. Only the structure of the
	// chosen family is written.
	if (inet_pton(ipv6 ? AF_INET6 : AF_INET, host, ipv6 ? (void *)inp6 : (void *)inp) == 1)
		return 0;

	hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
	hints.ai_socktype = SOCK_STREAM;
	ret = getaddrinfo(host, nullptr, &hints, &res);
	if (ret) {
		log_err("zub: failed to resolve <%s> (%s)\n", host, gai_strerror(ret));
		return 1;
	}
	if (ipv6)
		memcpy(inp6, &((struct sockaddr_in6 *)res->ai_addr)->sin6_addr, sizeof(*inp6));
	else
		memcpy(inp, &((struct sockaddr_in *)res->ai_addr)->sin_addr, sizeof(*inp));
	freeaddrinfo(res);
	return 0;
}

// "ip6:::1,9000" yields host "::1", port 9000 and ipv6 set; ":9000" changes just the port;
// "sock:/tmp/s" yields a path. A name without a prefix is taken as IPv4. On success *ptr is a heap
// copy for the caller to free, or null when no host was given.
int zub_server_parse_string(const char *str, char **ptr, bool *is_sock, int *port,
			    struct in_addr *inp, struct in6_addr *inp6, int *ipv6)
{
	const char *host = str;
	char *copy, *comma;

	*ptr = nullptr;
	*is_sock = false;
	*port = zub_net_port;
	*ipv6 = 0;

	if (!strncmp(str, "sock:", 5)) {
		*ptr = strdup(str + 5);
		*is_sock = true;
		return *ptr ? 0 : -1;
	}

	if (!strncmp(str, "ip:", 3)) {
		host = str + 3;
	} else if (!strncmp(str, "ip4:", 4)) {
		host = str + 4;
	} else if (!strncmp(str, "ip6:", 4)) {
		host = str + 4;
		*ipv6 = 1;
	} else if (host[0] == ':') {
		return parse_port(host + 1, port) ? -1 : 0;
	}

	copy = strdup(host);
	if (!copy)
		return -1;
	comma = strchr(copy, ',');
	if (comma) {
		*comma = '\0';
		if (parse_port(comma + 1, port)) {
			free(copy);
			return -1;
		}
	}

	// A port alone, as in "ip:,9000", is accepted: *ptr stays null and the address structures are
	// left untouched.
	if (!copy[0]) {
		free(copy);
		return 0;
	}
	if (zub_server_parse_host(copy, *ipv6, inp, inp6)) {
		free(copy);
		return -1;
	}
	*ptr = copy;
	return 0;
}
