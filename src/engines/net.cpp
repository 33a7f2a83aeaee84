/*
 * The network engines: a job sends or receives its units over a socket
 * instead of a file; one job on each side of a link makes a benchmark.
 * "net" moves each unit with send/recv, "netsplice" moves stream data
 * through a private pipe with vmsplice and splice. TCP and UDP over IPv4
 * and IPv6, local stream sockets and vsock streams; UDP links open and
 * close with 8-byte messages and datagrams carry a sequence trailer so the
 * receiver counts what was lost.
 *
 * A peer is never trusted to stay: a closed peer ends the job with an
 * error (sends never raise SIGPIPE), and blocked calls wake up a few times
 * a second so that a job told to stop, or past its run time, does.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <linux/vm_sockets.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>
#include "file.h"
#include "io_u.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "libzub.h"
#include "log.h"
#include "parse.h"
#include "zub_time.h"

enum {
	ZUB_TYPE_TCP		= 1,
	ZUB_TYPE_UDP		= 2,
	ZUB_TYPE_UNIX		= 3,
	ZUB_TYPE_TCP_V6		= 4,
	ZUB_TYPE_UDP_V6		= 5,
	ZUB_TYPE_VSOCK_STREAM	= 6,
};

/* The link messages: open in big-endian, close in little-endian byte order. */
#define ZUB_LINK_OPEN_CLOSE_MAGIC	0x6c696e6bU
#define ZUB_LINK_OPEN			152U
#define ZUB_LINK_CLOSE			137U

struct udp_close_msg {
	uint32_t magic;
	uint32_t cmd;
};
static_assert(sizeof(struct udp_close_msg) == 8);

/* The last 24 bytes of a UDP datagram: its number and length, little-endian. */
#define ZUB_UDP_SEQ_MAGIC	0x657375716e556563ULL

struct udp_seq {
	uint64_t magic;
	uint64_t seq;
	uint64_t bs;
};
static_assert(sizeof(struct udp_seq) == 24);
static_assert(offsetof(struct udp_seq, bs) == 16);

/* How long a blocked socket call waits before the job looks at its flags again. */
#define NETIO_WAKE_MSEC		250

/* How long a sender keeps trying to reach a listener that is not there yet. */
#define NETIO_CONNECT_MSEC	10000

struct netio_data {
	int listenfd;
	int use_splice;
	int seq_off;
	int pipes[2];
	struct sockaddr_in addr;
	struct sockaddr_in6 addr6;
	struct sockaddr_un addr_un;
	struct sockaddr_vm addr_vm;
	uint64_t udp_send_seq;
	uint64_t udp_recv_seq;

	/* The last bytes a stream receive saw: a close message split over reads. */
	char tail[sizeof(struct udp_close_msg)];
	unsigned int tail_len;
	/* A datagram peer's address is known: the sender's, or the one a receiver heard. */
	bool peer_known;
	/* The local socket this job bound, removed again at the end if still its own. */
	bool un_bound;
	dev_t un_dev;
	ino_t un_ino;
	/* netsplice blocks SIGPIPE in the job's thread: splice cannot ask not to raise it. */
	bool sigpipe_blocked;
	sigset_t old_mask;
	/* A thread job's open socket, for terminate; guarded by netio_thread_jobs_lock. */
	struct thread_data *td;
	int sock_fd;
	struct flist_head list;
};

struct netio_options {
	struct thread_data *td;
	unsigned int port;
	unsigned int proto;
	unsigned int listen;
	unsigned int pingpong;
	unsigned int nodelay;
	unsigned int ttl;
	unsigned int window_size;
	unsigned int mss;
	char *intfc;
};

static int str_hostname_cb(void *data, const char *input);

static struct zub_option options[] = {
	{
		.name		= "hostname",
		.lname		= "net engine hostname",
		.type		= ZUB_OPT_STR_STORE,
		.cb		= str_hostname_cb,
		.help		= "Hostname for net IO engine",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "port",
		.lname		= "net engine port",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct netio_options, port),
		.maxval		= 65535,
		.minval		= 1,
		.help		= "Port to use for TCP or UDP net connections",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "protocol",
		.lname		= "net engine protocol",
		.alias		= "proto",
		.type		= ZUB_OPT_STR,
		.off1		= offsetof(struct netio_options, proto),
		.help		= "Network protocol to use",
		.def		= "tcp",
		.posval		= {
			{ .ival = "tcp", .oval = ZUB_TYPE_TCP, .help = "Transmission Control Protocol" },
			{ .ival = "tcpv6", .oval = ZUB_TYPE_TCP_V6,
			  .help = "Transmission Control Protocol V6" },
			{ .ival = "udp", .oval = ZUB_TYPE_UDP, .help = "User Datagram Protocol" },
			{ .ival = "udpv6", .oval = ZUB_TYPE_UDP_V6,
			  .help = "User Datagram Protocol V6" },
			{ .ival = "unix", .oval = ZUB_TYPE_UNIX, .help = "UNIX domain socket" },
			{ .ival = "vsock", .oval = ZUB_TYPE_VSOCK_STREAM, .help = "VSOCK protocol" },
		},
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "nodelay",
		.lname		= "No Delay",
		.type		= ZUB_OPT_BOOL,
		.off1		= offsetof(struct netio_options, nodelay),
		.help		= "Use TCP_NODELAY on TCP connections",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "listen",
		.lname		= "net engine listen",
		.type		= ZUB_OPT_STR_SET,
		.off1		= offsetof(struct netio_options, listen),
		.help		= "Listen for incoming TCP connections",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "pingpong",
		.lname		= "Ping Pong",
		.type		= ZUB_OPT_STR_SET,
		.off1		= offsetof(struct netio_options, pingpong),
		.help		= "Ping-pong IO requests",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "interface",
		.lname		= "net engine interface",
		.type		= ZUB_OPT_STR_STORE,
		.off1		= offsetof(struct netio_options, intfc),
		.help		= "Network interface to use",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "ttl",
		.lname		= "net engine multicast ttl",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct netio_options, ttl),
		.help		= "Time-to-live value for outgoing UDP multicast packets",
		.def		= "1",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "window_size",
		.lname		= "Window Size",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct netio_options, window_size),
		.help		= "Set socket buffer window size",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= "mss",
		.lname		= "Maximum segment size",
		.type		= ZUB_OPT_INT,
		.off1		= offsetof(struct netio_options, mss),
		.help		= "Set TCP maximum segment size",
		.category	= ZUB_OPT_C_ENGINE,
		.group		= ZUB_OPT_G_NETIO,
	},
	{
		.name		= nullptr,
	},
};

/* The host (or socket path, or vsock CID) is the job's file name. */
static int str_hostname_cb(void *data, const char *input)
{
	struct netio_options *o = (struct netio_options *) data;
	struct thread_data *td = o->td;

	free(td->o.filename);
	td->o.filename = strdup(input);
	return td->o.filename ? 0 : 1;
}

/* The open sockets of this process's thread jobs, so that terminate can shut them. */
static std::mutex netio_thread_jobs_lock;
static FLIST_HEAD(netio_thread_jobs);
/* The process whose thread jobs the list holds; a forked copy of it must not use it. */
static pid_t netio_thread_jobs_pid;

static void netio_error(struct thread_data *td, int err, const char *what)
{
	zub_job_error(td, err, what, nullptr, "net", __LINE__);
}

static bool is_udp(const struct netio_options *o)
{
	return o->proto == ZUB_TYPE_UDP || o->proto == ZUB_TYPE_UDP_V6;
}

static bool is_tcp(const struct netio_options *o)
{
	return o->proto == ZUB_TYPE_TCP || o->proto == ZUB_TYPE_TCP_V6;
}

static bool is_ipv6(const struct netio_options *o)
{
	return o->proto == ZUB_TYPE_TCP_V6 || o->proto == ZUB_TYPE_UDP_V6;
}

static bool netio_is_multicast(const char *host)
{
	in_addr_t addr;

	if (!host)
		return false;
	addr = inet_network(host);
	return addr != (in_addr_t) -1 && addr >= 0xe0000000U && addr <= 0xefffffffU;
}

static void netio_set_sock_fd(struct netio_data *nd, int fd)
{
	std::lock_guard<std::mutex> hold(netio_thread_jobs_lock);

	nd->sock_fd = fd;
}

/*
 * Waits until fd shows one of events: 1 when it does, -1 when it will not
 * (an error, a hang-up, or the job was told to stop).
 */
static int poll_wait(struct thread_data *td, int fd, short events)
{
	struct pollfd pfd = { .fd = fd, .events = events, .revents = 0 };

	while (!td->terminate) {
		int ret = poll(&pfd, 1, NETIO_WAKE_MSEC);

		if (ret < 0) {
			if (errno == EINTR)
				continue;
			netio_error(td, errno, "poll");
			return -1;
		}
		if (!ret)
			continue;
		return (pfd.revents & events) ? 1 : -1;
	}
	return -1;
}

/*
 * Blocked sends and receives return after a while: a job in a process is
 * woken by its signal (a call with a time-out is never restarted), a thread
 * job or one past its run time sees its flags.
 */
static void netio_set_wakeups(int fd)
{
	const struct timeval tv = { 0, NETIO_WAKE_MSEC * 1000 };

	setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
	setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

/* One integer socket option; a failure is the job's error under the name what. */
static int netio_setopt(struct thread_data *td, int fd, int level, int name, int value,
			const char *what)
{
	if (!setsockopt(fd, level, name, &value, sizeof(value)))
		return 0;
	netio_error(td, errno, what);
	return -1;
}

static int set_window_size(struct thread_data *td, int fd)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;
	const int wss = (int) o->window_size;
	int ret = 0;

	if (!o->window_size)
		return 0;
	if (o->listen || o->pingpong)
		ret = netio_setopt(td, fd, SOL_SOCKET, SO_RCVBUF, wss, "rcvbuf window size");
	if (!ret && (!o->listen || o->pingpong))
		ret = netio_setopt(td, fd, SOL_SOCKET, SO_SNDBUF, wss, "sndbuf window size");
	return ret;
}

static int set_mss(struct thread_data *td, int fd)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;

	if (!o->mss || !is_tcp(o))
		return 0;
	return netio_setopt(td, fd, IPPROTO_TCP, TCP_MAXSEG, (int) o->mss, "setsockopt TCP_MAXSEG");
}

static int set_nodelay(struct thread_data *td, int fd)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;
	int one = 1;

	if (!o->nodelay || !is_tcp(o))
		return 0;
	if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) < 0) {
		const int err = errno;

		log_err("zub: cannot set TCP_NODELAY option on socket (%s), disable with "
			"'nodelay=0'\n", strerror(err));
		netio_error(td, err, "setsockopt TCP_NODELAY");
		return -1;
	}
	return 0;
}

/* ---- link messages ---- */

static void netio_link_msg(struct udp_close_msg *msg, bool open)
{
	if (open) {
		msg->magic = htobe32(ZUB_LINK_OPEN_CLOSE_MAGIC);
		msg->cmd = htobe32(ZUB_LINK_OPEN);
	} else {
		msg->magic = htole32(ZUB_LINK_OPEN_CLOSE_MAGIC);
		msg->cmd = htole32(ZUB_LINK_CLOSE);
	}
}

static bool netio_is_close_msg(const void *buf)
{
	struct udp_close_msg msg;

	netio_link_msg(&msg, false);
	return !memcmp(buf, &msg, sizeof(msg));
}

static struct sockaddr *netio_peer(struct netio_data *nd, const struct netio_options *o,
				   socklen_t *len)
{
	if (is_ipv6(o)) {
		*len = sizeof(nd->addr6);
		return (struct sockaddr *) &nd->addr6;
	}
	*len = sizeof(nd->addr);
	return (struct sockaddr *) &nd->addr;
}

/* ---- set-up ---- */

static struct netio_data *netio_data_alloc(void)
{
	struct netio_data *nd = (struct netio_data *) calloc(1, sizeof(*nd));

	if (!nd)
		return nullptr;
	nd->listenfd = -1;
	nd->sock_fd = -1;
	nd->pipes[0] = nd->pipes[1] = -1;
	INIT_FLIST_HEAD(&nd->list);
	return nd;
}

/* The job's one target: the host it names, or a file named "net". */
static int zub_netio_setup(struct thread_data *td)
{
	if (!td->files_index) {
		if (add_file(td, td->o.filename ? td->o.filename : "net", 0, 0) < 0)
			return 1;
		td->o.open_files++;
		if (!td->o.nr_files)
			td->o.nr_files = 1;
	}
	return 0;
}

static int netio_resolve(struct thread_data *td, struct netio_data *nd,
			 const struct netio_options *o, const char *host)
{
	const bool v6 = is_ipv6(o);
	struct addrinfo hints = {}, *res;
	char what[128];
	int ret;

	if (v6 ? inet_pton(AF_INET6, host, &nd->addr6.sin6_addr) == 1
	       : inet_pton(AF_INET, host, &nd->addr.sin_addr) == 1)
		return 0;

	hints.ai_socktype = is_tcp(o) ? SOCK_STREAM : SOCK_DGRAM;
	hints.ai_family = v6 ? AF_INET6 : AF_INET;
	ret = getaddrinfo(host, nullptr, &hints, &res);
	if (ret) {
		const int err = ret == EAI_SYSTEM ? errno : EINVAL;

		snprintf(what, sizeof(what), "getaddrinfo: %s", gai_strerror(ret));
		netio_error(td, err, what);
		return 1;
	}
	if (v6)
		nd->addr6.sin6_addr = ((const struct sockaddr_in6 *) res->ai_addr)->sin6_addr;
	else
		nd->addr.sin_addr = ((const struct sockaddr_in *) res->ai_addr)->sin_addr;
	freeaddrinfo(res);
	return 0;
}

/* The peer of a sender, or of a stream job without listen. */
static int netio_setup_connect(struct thread_data *td, struct netio_data *nd,
			       const struct netio_options *o)
{
	const char *host = td->o.filename;

	if (o->proto == ZUB_TYPE_UNIX) {
		nd->addr_un.sun_family = AF_UNIX;
		memcpy(nd->addr_un.sun_path, host, strlen(host) + 1);
		return 0;
	}

	if (!host) {
		log_err("zub: connect with no host to connect to.\n");
		if (td_read(td))
			log_err("zub: did you forget to set 'listen'?\n");
		netio_error(td, EINVAL, "no hostname= set");
		return 1;
	}

	if (o->proto == ZUB_TYPE_VSOCK_STREAM) {
		char *end;
		const long cid = strtol(host, &end, 10);

		if (end == host || *end || cid < 0 || cid > (long) UINT32_MAX) {
			log_err("zub: invalid CID %d\n", (int) cid);
			return 1;
		}
		nd->addr_vm.svm_family = AF_VSOCK;
		nd->addr_vm.svm_port = (uint16_t) o->port;
		nd->addr_vm.svm_cid = (unsigned int) cid;
		return 0;
	}

	nd->addr.sin_family = AF_INET;
	nd->addr.sin_port = htons((uint16_t) o->port);
	nd->addr6.sin6_family = AF_INET6;
	nd->addr6.sin6_port = htons((uint16_t) o->port);
	if (netio_resolve(td, nd, o, host))
		return 1;
	nd->peer_known = true;
	return 0;
}

/* The socket each protocol number stands for. */
static const struct netio_proto {
	unsigned int proto;
	int domain;
	int type;
} netio_protos[] = {
	{ ZUB_TYPE_TCP, AF_INET, SOCK_STREAM },
	{ ZUB_TYPE_UDP, AF_INET, SOCK_DGRAM },
	{ ZUB_TYPE_UNIX, AF_UNIX, SOCK_STREAM },
	{ ZUB_TYPE_TCP_V6, AF_INET6, SOCK_STREAM },
	{ ZUB_TYPE_UDP_V6, AF_INET6, SOCK_DGRAM },
	{ ZUB_TYPE_VSOCK_STREAM, AF_VSOCK, SOCK_STREAM },
};

static int netio_socket(struct thread_data *td, const struct netio_options *o)
{
	for (const auto &p : netio_protos) {
		int fd;

		if (p.proto != o->proto)
			continue;
		fd = socket(p.domain, p.type, 0);
		if (fd < 0)
			netio_error(td, errno, "socket");
		return fd;
	}
	log_err("zub: bad network type %d\n", (int) o->proto);
	return -1;
}

static int netio_join_group(struct thread_data *td, int fd, const struct netio_options *o,
			    const char *host)
{
	struct ip_mreq mr = {};

	mr.imr_multiaddr.s_addr = inet_addr(host);
	if (o->intfc) {
		if (!inet_aton(o->intfc, &mr.imr_interface)) {
			log_err("zub: interface not valid interface IP\n");
			return 1;
		}
	} else {
		mr.imr_interface.s_addr = htonl(INADDR_ANY);
	}
	if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)) < 0) {
		netio_error(td, errno, "setsockopt IP_ADD_MEMBERSHIP");
		return 1;
	}
	return 0;
}

static int netio_setup_listen_inet(struct thread_data *td, struct netio_data *nd,
				   const struct netio_options *o)
{
	const char *host = td->o.filename;
	const bool v6 = is_ipv6(o);
	int fd;

	fd = netio_socket(td, o);
	if (fd < 0)
		return 1;
	if (netio_setopt(td, fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt") ||
	    netio_setopt(td, fd, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt"))
		goto err;
	if (set_window_size(td, fd) || set_mss(td, fd))
		goto err;

	if (host) {
		if (!is_udp(o) || !netio_is_multicast(host)) {
			log_err("zub: hostname not valid for non-multicast inbound network IO\n");
			goto err;
		}
		if (v6) {
			log_err("zub: IPv6 not supported for multicast network IO\n");
			goto err;
		}
		if (netio_join_group(td, fd, o, host))
			goto err;
	}

	if (v6) {
		nd->addr6.sin6_family = AF_INET6;
		nd->addr6.sin6_addr = in6addr_any;
		nd->addr6.sin6_port = htons((uint16_t) o->port);
		if (bind(fd, (struct sockaddr *) &nd->addr6, sizeof(nd->addr6)) < 0) {
			netio_error(td, errno, "bind");
			goto err;
		}
	} else {
		nd->addr.sin_family = AF_INET;
		nd->addr.sin_addr.s_addr = host ? inet_addr(host) : htonl(INADDR_ANY);
		nd->addr.sin_port = htons((uint16_t) o->port);
		if (bind(fd, (struct sockaddr *) &nd->addr, sizeof(nd->addr)) < 0) {
			netio_error(td, errno, "bind");
			goto err;
		}
	}
	nd->listenfd = fd;
	return 0;
err:
	close(fd);
	return 1;
}

static int netio_setup_listen_vsock(struct thread_data *td, struct netio_data *nd,
				    const struct netio_options *o)
{
	int fd;

	fd = netio_socket(td, o);
	if (fd < 0)
		return 1;
	if (netio_setopt(td, fd, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt")) {
		close(fd);
		return 1;
	}
	nd->addr_vm.svm_family = AF_VSOCK;
	nd->addr_vm.svm_cid = VMADDR_CID_ANY;
	nd->addr_vm.svm_port = (uint16_t) o->port;
	if (bind(fd, (struct sockaddr *) &nd->addr_vm, sizeof(nd->addr_vm)) < 0) {
		netio_error(td, errno, "bind");
		close(fd);
		return 1;
	}
	nd->listenfd = fd;
	return 0;
}

/*
 * Only a stale socket is taken over: another kind of file at the path is
 * left alone, and so is a socket that someone still listens on.
 */
static int netio_clear_stale_socket(const char *path)
{
	struct sockaddr_un sun = {};
	struct stat sb;
	int fd, ret;

	if (lstat(path, &sb) < 0)
		return errno == ENOENT ? 0 : -1;
	if (!S_ISSOCK(sb.st_mode)) {
		log_err("zub: %s exists and is not a socket\n", path);
		return -1;
	}
	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	sun.sun_family = AF_UNIX;
	memcpy(sun.sun_path, path, strlen(path) + 1);
	ret = connect(fd, (struct sockaddr *) &sun, sizeof(sun));
	close(fd);
	if (!ret) {
		log_err("zub: %s: another program listens on this socket\n", path);
		return -1;
	}
	if (errno != ECONNREFUSED) {
		log_err("zub: %s: %s\n", path, strerror(errno));
		return -1;
	}
	return unlink(path) < 0 && errno != ENOENT ? -1 : 0;
}

static int netio_setup_listen_unix(struct thread_data *td, struct netio_data *nd)
{
	const char *path = td->o.filename;
	const socklen_t len = (socklen_t) (offsetof(struct sockaddr_un, sun_path) +
					   strlen(path) + 1);
	struct stat sb;
	int fd;

	fd = socket(AF_UNIX, SOCK_STREAM, 0);
	if (fd < 0) {
		log_err("zub: socket: %s\n", strerror(errno));
		return -1;
	}
	if (netio_clear_stale_socket(path)) {
		close(fd);
		return -1;
	}
	nd->addr_un.sun_family = AF_UNIX;
	memcpy(nd->addr_un.sun_path, path, strlen(path) + 1);
	if (bind(fd, (struct sockaddr *) &nd->addr_un, len) < 0) {
		log_err("zub: bind: %s\n", strerror(errno));
		close(fd);
		return -1;
	}
	if (!lstat(path, &sb)) {
		nd->un_bound = true;
		nd->un_dev = sb.st_dev;
		nd->un_ino = sb.st_ino;
	}
	nd->listenfd = fd;
	return 0;
}

static int netio_setup_listen(struct thread_data *td, struct netio_data *nd,
			      const struct netio_options *o)
{
	int ret;

	switch (o->proto) {
	case ZUB_TYPE_TCP:
	case ZUB_TYPE_UDP:
	case ZUB_TYPE_TCP_V6:
	case ZUB_TYPE_UDP_V6:
		ret = netio_setup_listen_inet(td, nd, o);
		break;
	case ZUB_TYPE_UNIX:
		ret = netio_setup_listen_unix(td, nd);
		break;
	case ZUB_TYPE_VSOCK_STREAM:
		ret = netio_setup_listen_vsock(td, nd, o);
		break;
	default:
		log_err("zub: unknown proto %d\n", (int) o->proto);
		return 1;
	}
	if (ret)
		return ret;
	if (is_udp(o))
		return 0;
	if (listen(nd->listenfd, 10) < 0) {
		netio_error(td, errno, "listen");
		close(nd->listenfd);
		nd->listenfd = -1;
		return 1;
	}
	return 0;
}

static void netio_thread_job_add(struct thread_data *td, struct netio_data *nd)
{
	std::lock_guard<std::mutex> hold(netio_thread_jobs_lock);

	netio_thread_jobs_pid = getpid();
	nd->td = td;
	flist_add_tail(&nd->list, &netio_thread_jobs);
}

static int zub_netio_init(struct thread_data *td)
{
	struct netio_options *o = (struct netio_options *) td->eo;
	struct netio_data *nd = (struct netio_data *) td->io_ops_data;

	if (!nd) {
		nd = netio_data_alloc();
		if (!nd)
			return ENOMEM;
		td->io_ops_data = nd;
	}
	nd->use_splice = !strcmp(td->io_ops->name, "netsplice");
	/* made here, in the job's own process, so no other process holds the pipe */
	if (nd->use_splice && nd->pipes[0] < 0 && pipe(nd->pipes) < 0) {
		netio_error(td, errno, "pipe");
		return 1;
	}
	if (nd->use_splice && !nd->sigpipe_blocked) {
		sigset_t pipe_set;

		sigemptyset(&pipe_set);
		sigaddset(&pipe_set, SIGPIPE);
		nd->sigpipe_blocked = !pthread_sigmask(SIG_BLOCK, &pipe_set, &nd->old_mask);
	}
	if (td->o.use_thread && flist_empty(&nd->list))
		netio_thread_job_add(td, nd);

	if (td_random(td)) {
		log_err("zub: network IO can't be random\n");
		return 1;
	}

	if (o->proto == ZUB_TYPE_UNIX && o->port) {
		log_err("zub: network IO port not valid with unix socket\n");
		return 1;
	} else if (o->proto == ZUB_TYPE_VSOCK_STREAM && !o->port) {
		log_err("zub: network IO requires port for vsock\n");
		return 1;
	} else if (o->proto != ZUB_TYPE_UNIX && o->proto != ZUB_TYPE_VSOCK_STREAM && !o->port) {
		log_err("zub: network IO requires port for tcp or udp\n");
		return 1;
	}

	/* each numjobs copy uses its own port */
	if (o->proto != ZUB_TYPE_UNIX) {
		if (o->port + td->subjob_number > 65535) {
			log_err("zub: network IO port %u of job copy %u is beyond 65535\n",
				o->port + td->subjob_number, td->subjob_number);
			return 1;
		}
		o->port += td->subjob_number;
	}

	if (is_udp(o) || o->proto == ZUB_TYPE_UNIX) {
		if (o->listen) {
			log_err("zub: listen only valid for TCP proto IO\n");
			return 1;
		}
		if (td_rw(td)) {
			log_err("zub: datagram network connections must be read OR write\n");
			return 1;
		}
		if (o->proto == ZUB_TYPE_UNIX && !td->o.filename) {
			log_err("zub: UNIX sockets need host/filename\n");
			return 1;
		}
		o->listen = td_read(td);
	}
	if (o->proto == ZUB_TYPE_UNIX &&
	    strlen(td->o.filename) >= sizeof(nd->addr_un.sun_path)) {
		log_err("zub: the socket path %s is longer than a local socket address holds "
			"(%zu bytes)\n", td->o.filename, sizeof(nd->addr_un.sun_path) - 1);
		return 1;
	}

	if (o->listen)
		return netio_setup_listen(td, nd, o);
	return netio_setup_connect(td, nd, o);
}

/* ---- opening and closing ---- */

static int netio_set_multicast(struct thread_data *td, int fd, const struct netio_options *o)
{
	if (is_ipv6(o)) {
		log_err("zub: multicast not supported on IPv6\n");
		return 1;
	}
	if (o->intfc) {
		struct in_addr in;

		if (!inet_aton(o->intfc, &in)) {
			log_err("zub: interface not valid interface IP\n");
			return 1;
		}
		if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &in, sizeof(in)) < 0) {
			netio_error(td, errno, "setsockopt IP_MULTICAST_IF");
			return 1;
		}
	}
	return netio_setopt(td, fd, IPPROTO_IP, IP_MULTICAST_TTL, (int) o->ttl,
			    "setsockopt IP_MULTICAST_TTL") ? 1 : 0;
}

/*
 * A listener that is not up yet refuses; in a run that starts both sides
 * together the sender tries again for a while rather than failing at once.
 */
static int netio_connect(struct thread_data *td, struct netio_data *nd,
			 const struct netio_options *o, int fd)
{
	const struct sockaddr *sa;
	struct timespec start;
	socklen_t len;

	switch (o->proto) {
	case ZUB_TYPE_UNIX:
		sa = (const struct sockaddr *) &nd->addr_un;
		len = (socklen_t) (offsetof(struct sockaddr_un, sun_path) +
				   strlen(nd->addr_un.sun_path) + 1);
		break;
	case ZUB_TYPE_VSOCK_STREAM:
		sa = (const struct sockaddr *) &nd->addr_vm;
		len = sizeof(nd->addr_vm);
		break;
	default:
		sa = netio_peer(nd, o, &len);
		break;
	}

	zub_gettime(&start, nullptr);
	while (connect(fd, sa, len) < 0) {
		const int err = errno;

		/* vsock answers a port nobody listens on with a reset */
		if ((err == ECONNREFUSED || (err == ENOENT && o->proto == ZUB_TYPE_UNIX) ||
		     (err == ECONNRESET && o->proto == ZUB_TYPE_VSOCK_STREAM)) &&
		    !td->terminate && mtime_since_now(&start) < NETIO_CONNECT_MSEC) {
			usleep(10000);
			continue;
		}
		if (err == EINTR && !td->terminate)
			continue;
		netio_error(td, err, "connect");
		return 1;
	}
	return 0;
}

static int netio_accept(struct thread_data *td, struct netio_data *nd,
			const struct netio_options *o)
{
	socklen_t len;
	struct sockaddr *sa;
	int state, fd;

	if (o->proto == ZUB_TYPE_TCP) {
		sa = (struct sockaddr *) &nd->addr;
		len = sizeof(nd->addr);
	} else if (o->proto == ZUB_TYPE_VSOCK_STREAM) {
		sa = (struct sockaddr *) &nd->addr_vm;
		len = sizeof(nd->addr_vm);
	} else {
		sa = (struct sockaddr *) &nd->addr6;
		len = sizeof(nd->addr6);
	}

	state = td_bump_runstate(td, TD_SETTING_UP);
	log_info("zub: waiting for connection\n");
	if (poll_wait(td, nd->listenfd, POLLIN) < 0) {
		td_restore_runstate(td, state);
		return -1;
	}
	fd = accept(nd->listenfd, sa, &len);
	if (fd < 0) {
		netio_error(td, errno, "accept");
		td_restore_runstate(td, state);
		return -1;
	}
	if (set_nodelay(td, fd)) {
		close(fd);
		td_restore_runstate(td, state);
		return -1;
	}
	/* the wait for the peer is not part of what the job measures */
	reset_all_stats(td);
	td_restore_runstate(td, state);
	return fd;
}

static int netio_udp_link_open(struct thread_data *td, struct netio_data *nd,
			       const struct netio_options *o, int fd)
{
	struct udp_close_msg msg, want;
	socklen_t len;
	struct sockaddr *peer = netio_peer(nd, o, &len);
	int state;
	ssize_t ret;

	netio_link_msg(&want, true);
	if (td_write(td)) {
		if (sendto(fd, &want, sizeof(want), MSG_WAITALL | MSG_NOSIGNAL, peer, len) < 0) {
			netio_error(td, errno, "sendto udp link open");
			return 1;
		}
		return 0;
	}

	state = td_bump_runstate(td, TD_SETTING_UP);
	for (;;) {
		ret = recvfrom(fd, &msg, sizeof(msg), MSG_WAITALL, peer, &len);
		if (ret >= 0 || (errno != EAGAIN && errno != EINTR) || td->terminate)
			break;
	}
	if (ret < 0) {
		if (!td->terminate)
			netio_error(td, errno, "recvfrom udp link open");
		td_restore_runstate(td, state);
		return 1;
	}
	nd->peer_known = true;
	if (ret != (ssize_t) sizeof(msg) || memcmp(&msg, &want, sizeof(msg))) {
		log_err("zub: bad udp open magic %x/%x\n", be32toh(msg.magic), be32toh(msg.cmd));
		netio_error(td, EINVAL, "recvfrom udp link open");
		td_restore_runstate(td, state);
		return 1;
	}
	zub_gettime(&td->start, nullptr);
	td_restore_runstate(td, state);
	return 0;
}

static int zub_netio_open_file(struct thread_data *td, struct zub_file *f)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;
	struct netio_data *nd = (struct netio_data *) td->io_ops_data;
	int fd;

	if (o->listen) {
		/* the file's descriptor is its own: closing it leaves the bound socket */
		fd = is_udp(o) ? dup(nd->listenfd) : netio_accept(td, nd, o);
		if (fd < 0) {
			if (is_udp(o))
				netio_error(td, errno, "dup");
			return 1;
		}
	} else {
		fd = netio_socket(td, o);
		if (fd < 0)
			return 1;
		if (set_nodelay(td, fd) || set_window_size(td, fd) || set_mss(td, fd))
			goto err;
		if (is_udp(o)) {
			if (netio_is_multicast(td->o.filename) && netio_set_multicast(td, fd, o))
				goto err;
		} else if (netio_connect(td, nd, o, fd)) {
			goto err;
		}
	}

	netio_set_wakeups(fd);
	if (is_udp(o) && netio_udp_link_open(td, nd, o, fd))
		goto err;
	f->fd = fd;
	nd->tail_len = 0;
	if (td->o.use_thread)
		netio_set_sock_fd(nd, fd);
	return 0;
err:
	close(fd);
	f->fd = -1;
	return 1;
}

/*
 * Every link ends with the close message. A peer that has gone already
 * needs no telling, so its absence is no error here.
 */
static int zub_netio_close_file(struct thread_data *td, struct zub_file *f)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;
	struct netio_data *nd = (struct netio_data *) td->io_ops_data;
	struct udp_close_msg msg;

	if (nd && f->fd >= 0 && (!is_udp(o) || nd->peer_known)) {
		const struct sockaddr *peer = nullptr;
		socklen_t len = 0;

		if (is_udp(o))
			peer = netio_peer(nd, o, &len);
		netio_link_msg(&msg, false);
		if (sendto(f->fd, &msg, sizeof(msg), MSG_WAITALL | MSG_NOSIGNAL, peer, len) < 0 &&
		    errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN &&
		    errno != ECONNREFUSED)
			netio_error(td, errno, "sendto udp link close");
	}
	if (nd && td->o.use_thread)
		netio_set_sock_fd(nd, -1);
	return generic_close_file(td, f);
}

/* ---- transfers ---- */

static bool netio_retry(int err)
{
	return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

/* Remembers the last bytes received, where a close message would be. */
static void netio_keep_tail(struct netio_data *nd, const char *buf, size_t len)
{
	const size_t keep = sizeof(nd->tail);

	if (len >= keep) {
		memcpy(nd->tail, buf + len - keep, keep);
		nd->tail_len = (unsigned int) keep;
		return;
	}
	if (nd->tail_len + len > keep) {
		const size_t drop = nd->tail_len + len - keep;

		memmove(nd->tail, nd->tail + drop, nd->tail_len - drop);
		nd->tail_len -= (unsigned int) drop;
	}
	memcpy(nd->tail + nd->tail_len, buf, len);
	nd->tail_len += (unsigned int) len;
}

static void netio_put_seq(struct netio_data *nd, struct io_u *io_u)
{
	struct udp_seq us;

	us.magic = htole64(ZUB_UDP_SEQ_MAGIC);
	us.seq = htole64(nd->udp_send_seq++);
	us.bs = htole64(io_u->xfer_buflen);
	memcpy((char *) io_u->xfer_buf + io_u->xfer_buflen - sizeof(us), &us, sizeof(us));
}

/*
 * Datagrams lost between two numbered ones are counted as dropped units. A
 * late one, counted lost when a later one overtook it, is taken back.
 */
static void netio_check_seq(struct thread_data *td, struct netio_data *nd, struct io_u *io_u)
{
	struct udp_seq us;
	uint64_t seq;

	memcpy(&us, (const char *) io_u->xfer_buf + io_u->xfer_buflen - sizeof(us), sizeof(us));
	if (le64toh(us.magic) != ZUB_UDP_SEQ_MAGIC)
		return;
	if (le64toh(us.bs) != io_u->xfer_buflen) {
		nd->seq_off = 1;
		return;
	}
	seq = le64toh(us.seq);
	if (seq > nd->udp_recv_seq)
		td->ts.drop_io_u[io_u->ddir] += seq - nd->udp_recv_seq;
	if (seq >= nd->udp_recv_seq) {
		nd->udp_recv_seq = seq + 1;
	} else if (td->ts.drop_io_u[io_u->ddir]) {
		td->ts.drop_io_u[io_u->ddir]--;
	}
}

static bool netio_seq_on(const struct thread_data *td, const struct io_u *io_u)
{
	return td->o.verify == VERIFY_NONE && io_u->xfer_buflen >= sizeof(struct udp_seq);
}

static long long netio_send(struct thread_data *td, struct netio_data *nd, struct io_u *io_u)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;
	const int fd = io_u->file->fd;
	int flags = MSG_NOSIGNAL;
	socklen_t len = 0;
	const struct sockaddr *peer = nullptr;

	if (is_udp(o)) {
		if (netio_seq_on(td, io_u))
			netio_put_seq(nd, io_u);
		peer = netio_peer(nd, o, &len);
	} else if (!o->pingpong && td->io_bytes[DDIR_WRITE] + io_u->xfer_buflen < td->o.size) {
		/* more follows: let the stream fill its segments */
		flags |= MSG_MORE;
	}

	for (;;) {
		ssize_t ret = peer ? sendto(fd, io_u->xfer_buf, io_u->xfer_buflen, flags, peer, len)
				   : send(fd, io_u->xfer_buf, io_u->xfer_buflen, flags);

		if (ret >= 0)
			return ret;
		/* woken with nothing sent: offered again once the core looked at the job */
		if (netio_retry(errno))
			return 0;
		return -errno;
	}
}

static long long netio_recv(struct thread_data *td, struct netio_data *nd, struct io_u *io_u)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;
	const int fd = io_u->file->fd;
	int flags = 0;

	for (;;) {
		ssize_t ret;

		if (is_udp(o)) {
			socklen_t len;
			struct sockaddr *from = netio_peer(nd, o, &len);

			ret = recvfrom(fd, io_u->xfer_buf, io_u->xfer_buflen, flags,
				       o->listen ? from : nullptr, o->listen ? &len : nullptr);
			if (ret >= 0 && o->listen)
				nd->peer_known = true;
		} else {
			ret = recv(fd, io_u->xfer_buf, io_u->xfer_buflen, flags);
		}
		if (ret > 0)
			return ret;
		if (ret < 0)
			return netio_retry(errno) ? 0 : -errno;
		/* a stream at its end: the peer is gone */
		if (!is_udp(o))
			return -EPIPE;
		/* an empty datagram: the next one is waited for */
		if (td->terminate)
			return 0;
		flags = MSG_WAITALL;
	}
}

/* What a failed transfer left in the pipe would start the next unit: it is thrown away. */
static void netio_drain_pipe(struct netio_data *nd)
{
	char scrap[4096];
	int left;

	while (!ioctl(nd->pipes[0], FIONREAD, &left) && left > 0)
		if (read(nd->pipes[0], scrap, (size_t) left < sizeof(scrap) ? (size_t) left
									 : sizeof(scrap)) <= 0)
			break;
}

/* One piece of a unit into the pipe and on to the socket: the bytes sent, or -errno. */
static long long netio_splice_out(struct thread_data *td, struct netio_data *nd, int fd,
				  char *buf, size_t len)
{
	struct iovec iov = { buf, len };
	ssize_t in = vmsplice(nd->pipes[1], &iov, 1, SPLICE_F_MOVE);
	size_t left;

	if (in <= 0)
		return in < 0 && !netio_retry(errno) ? -errno : 0;
	/* what is in the pipe must all go out, or the next unit would start with it */
	for (left = (size_t) in; left;) {
		ssize_t out = splice(nd->pipes[0], nullptr, fd, nullptr, left, SPLICE_F_MOVE);

		if (out > 0) {
			left -= (size_t) out;
			continue;
		}
		const int err = out < 0 ? errno : EIO;

		if (out < 0 && netio_retry(err) && !td->terminate)
			continue;
		netio_drain_pipe(nd);
		return td->terminate ? 0 : -err;
	}
	return in;
}

/* One piece from the socket into the pipe and on to the buffer: bytes, 0 or -errno. */
static long long netio_splice_in(struct netio_data *nd, int fd, char *buf, size_t len)
{
	ssize_t moved = splice(fd, nullptr, nd->pipes[1], nullptr, len, SPLICE_F_MOVE);
	struct iovec iov;

	if (moved < 0)
		return netio_retry(errno) ? 0 : -errno;
	/* the end of the stream */
	if (!moved)
		return -EPIPE;
	iov.iov_base = buf;
	iov.iov_len = (size_t) moved;
	while (iov.iov_len) {
		ssize_t out = vmsplice(nd->pipes[0], &iov, 1, 0);

		if (out <= 0) {
			const int err = out < 0 ? errno : EIO;

			netio_drain_pipe(nd);
			return -err;
		}
		iov.iov_base = (char *) iov.iov_base + out;
		iov.iov_len -= (size_t) out;
	}
	return moved;
}

/*
 * The stream through the pipe in pieces the pipe holds: each piece goes in
 * and out again before the next, so a unit larger than the pipe never waits
 * on itself. A read ends with what arrived.
 */
static long long netio_splice_xfer(struct thread_data *td, struct netio_data *nd,
				   struct io_u *io_u, enum zub_ddir ddir)
{
	const int fd = io_u->file->fd;
	char *buf = (char *) io_u->xfer_buf;
	const size_t len = (size_t) io_u->xfer_buflen;
	size_t done = 0;

	while (done < len) {
		const size_t piece = len - done < 65536 ? len - done : 65536;
		const long long moved = ddir == DDIR_WRITE
						? netio_splice_out(td, nd, fd, buf + done, piece)
						: netio_splice_in(nd, fd, buf + done, piece);

		if (moved <= 0)
			return done ? (long long) done : moved;
		done += (size_t) moved;
		if (ddir == DDIR_READ && (size_t) moved < piece)
			break;
	}
	return (long long) done;
}

static long long __zub_netio_queue(struct thread_data *td, struct io_u *io_u, enum zub_ddir ddir)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;
	struct netio_data *nd = (struct netio_data *) td->io_ops_data;
	const bool splice_path = nd->use_splice && !is_udp(o) && o->proto != ZUB_TYPE_UNIX;
	long long ret;

	if (ddir == DDIR_WRITE) {
		ret = splice_path ? netio_splice_xfer(td, nd, io_u, ddir) : netio_send(td, nd, io_u);
	} else if (ddir == DDIR_READ) {
		ret = splice_path ? netio_splice_xfer(td, nd, io_u, ddir) : netio_recv(td, nd, io_u);
		if (ret == sizeof(struct udp_close_msg) && netio_is_close_msg(io_u->xfer_buf)) {
			td->done = 1;
			return 0;
		}
		if (ret > 0 && !is_udp(o))
			netio_keep_tail(nd, (const char *) io_u->xfer_buf, (size_t) ret);
		/* a stream that ended right after a close message was closed properly */
		if (ret == -EPIPE && nd->tail_len == sizeof(nd->tail) &&
		    netio_is_close_msg(nd->tail)) {
			td->done = 1;
			return 0;
		}
		if (ret == (long long) io_u->xfer_buflen && is_udp(o) && !nd->seq_off &&
		    netio_seq_on(td, io_u))
			netio_check_seq(td, nd, io_u);
	} else {
		ret = 0;
	}
	return ret;
}

static void netio_peer_gone(struct thread_data *td, int err)
{
	if (err == EPIPE || err == ECONNRESET)
		log_err("zub: %s: the peer closed the connection before the job was done\n",
			td->o.name ? td->o.name : "");
	else if (err == EMSGSIZE)
		log_err("zub: %s: a unit is larger than one datagram of the protocol may be\n",
			td->o.name ? td->o.name : "");
}

static enum zub_q_status netio_result(struct thread_data *td, struct io_u *io_u, long long ret)
{
	if (ret == (long long) io_u->xfer_buflen)
		return ZUB_Q_COMPLETED;
	if (ret > 0) {
		io_u->resid = io_u->xfer_buflen - (unsigned long long) ret;
		io_u->error = 0;
		return ZUB_Q_COMPLETED;
	}
	/* nothing moved: offered again, so the core looks at its limits and flags */
	if (!ret)
		return io_u->xfer_buflen ? ZUB_Q_BUSY : ZUB_Q_COMPLETED;

	io_u->error = (unsigned int) -ret;
	netio_peer_gone(td, (int) io_u->error);
	io_u_log_error(td, io_u);
	zub_job_error(td, (int) io_u->error, "xfer", nullptr, "net", __LINE__);
	return ZUB_Q_COMPLETED;
}

static enum zub_q_status zub_netio_queue(struct thread_data *td, struct io_u *io_u)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;
	enum zub_q_status ret;

	zub_ro_check(td, io_u);
	ret = netio_result(td, io_u, __zub_netio_queue(td, io_u, io_u->ddir));
	if (ret != ZUB_Q_COMPLETED || io_u->error || io_u->resid || !o->pingpong ||
	    !ddir_rw(io_u->ddir))
		return ret;

	/* ping-pong: a reader sends the unit back, a writer waits for the reply */
	return netio_result(td, io_u, __zub_netio_queue(td, io_u,
			    io_u->ddir == DDIR_READ ? DDIR_WRITE : DDIR_READ));
}

static int zub_netio_prep(struct thread_data *td, struct io_u *io_u)
{
	const struct netio_options *o = (const struct netio_options *) td->eo;

	if (is_tcp(o))
		return 0;
	if ((o->listen && io_u->ddir == DDIR_WRITE) || (!o->listen && io_u->ddir == DDIR_READ)) {
		netio_error(td, EINVAL, "bad direction");
		return 1;
	}
	return 0;
}

/*
 * A job process is told by its signal, which makes a blocked call return. A
 * thread job's sockets are shut, which wakes its calls at once; that is
 * only done from the process the thread job lives in.
 */
static void zub_netio_terminate(struct thread_data *td)
{
	struct flist_head *n;

	if (!td->o.use_thread) {
		if (td->pid > 0)
			kill(td->pid, SIGTERM);
		return;
	}
	if (netio_thread_jobs_pid != getpid())
		return;

	std::lock_guard<std::mutex> hold(netio_thread_jobs_lock);

	flist_for_each(n, &netio_thread_jobs) {
		struct netio_data *nd = flist_entry(n, struct netio_data, list);

		if (nd->td != td)
			continue;
		if (nd->sock_fd >= 0)
			shutdown(nd->sock_fd, SHUT_RDWR);
		if (nd->listenfd >= 0)
			shutdown(nd->listenfd, SHUT_RDWR);
	}
}

/* What a blocked SIGPIPE left pending is taken away before the mask is restored. */
static void netio_unblock_sigpipe(struct netio_data *nd)
{
	const struct timespec none = { 0, 0 };
	sigset_t pipe_set;

	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);
	while (sigtimedwait(&pipe_set, nullptr, &none) == SIGPIPE)
		;
	pthread_sigmask(SIG_SETMASK, &nd->old_mask, nullptr);
}

static void zub_netio_cleanup(struct thread_data *td)
{
	struct netio_data *nd = (struct netio_data *) td->io_ops_data;
	struct stat sb;

	if (!nd)
		return;
	if (!flist_empty(&nd->list)) {
		std::lock_guard<std::mutex> hold(netio_thread_jobs_lock);

		flist_del_init(&nd->list);
	}
	if (nd->listenfd >= 0)
		close(nd->listenfd);
	if (nd->un_bound && !lstat(nd->addr_un.sun_path, &sb) && sb.st_dev == nd->un_dev &&
	    sb.st_ino == nd->un_ino)
		unlink(nd->addr_un.sun_path);
	if (nd->pipes[0] >= 0)
		close(nd->pipes[0]);
	if (nd->pipes[1] >= 0)
		close(nd->pipes[1]);
	if (nd->sigpipe_blocked)
		netio_unblock_sigpipe(nd);
	free(nd);
	td->io_ops_data = nullptr;
}

static struct ioengine_ops ioengine_rw = {
	.name			= "net",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_UNIDIR | ZUB_PIPEIO |
				  ZUB_BIT_BASED,
	.setup			= zub_netio_setup,
	.init			= zub_netio_init,
	.prep			= zub_netio_prep,
	.queue			= zub_netio_queue,
	.cleanup		= zub_netio_cleanup,
	.open_file		= zub_netio_open_file,
	.close_file		= zub_netio_close_file,
	.terminate		= zub_netio_terminate,
	.option_struct_size	= sizeof(struct netio_options),
	.options		= options,
};

static struct ioengine_ops ioengine_splice = {
	.name			= "netsplice",
	.version		= ZUB_IOOPS_VERSION,
	.flags			= ZUB_SYNCIO | ZUB_DISKLESSIO | ZUB_UNIDIR | ZUB_PIPEIO,
	.setup			= zub_netio_setup,
	.init			= zub_netio_init,
	.prep			= zub_netio_prep,
	.queue			= zub_netio_queue,
	.cleanup		= zub_netio_cleanup,
	.open_file		= zub_netio_open_file,
	.close_file		= zub_netio_close_file,
	.terminate		= zub_netio_terminate,
	.option_struct_size	= sizeof(struct netio_options),
	.options		= options,
};

void zub_netio_register(void)
{
	register_ioengine(&ioengine_rw);
	register_ioengine(&ioengine_splice);
}

void zub_netio_unregister(void)
{
	unregister_ioengine(&ioengine_splice);
	unregister_ioengine(&ioengine_rw);
}
