"""The network engines over loopback: a receiver and a sender in one run, Python peers that
check the wire forms byte for byte or play a peer that misbehaves, UDP loss counting,
multicast in a private network namespace, local sockets, and jobs that must stop.

Every port is chosen at run time and every namespace and socket path is unique to the test.
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest
import uuid

from zubtest import ZUB, TempDirTest, finish, run, run_cmd, start, traced, wait_for
from test_fileio import parse_trace, report

LINK_OPEN = bytes.fromhex("6c696e6b00000098")
LINK_CLOSE = bytes.fromhex("6b6e696c89000000")
SEQ_MAGIC = 0x657375716e556563
PATTERN = bytes.fromhex("5a17c3e9")
PEER_GONE = "the peer closed the connection before the job was done"


def free_port(count=1):
    """A port p such that p .. p+count-1 are free for TCP and UDP right now."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            base = s.getsockname()[1]
        if base + count > 65535:
            continue
        try:
            for p in range(base, base + count):
                for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                    with socket.socket(socket.AF_INET, kind) as s:
                        s.bind(("", p))
            return base
        except OSError:
            continue
    raise AssertionError("no free port")


def bound(port, proto, net_file=None):
    """The port has a listening TCP socket, or a bound UDP one."""
    names = [net_file] if net_file else ["/proc/net/%s" % proto, "/proc/net/%s6" % proto]
    for name in names:
        try:
            with open(name) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and \
                    (proto == "udp" or fields[3] == "0A"):
                return True
    return False


def jobs_by_name(out):
    return {j["jobname"]: j for j in report(out)["jobs"]}


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def connect_retry(addr, family=socket.AF_INET, timeout=30):
    end = time.monotonic() + timeout
    while True:
        s = socket.socket(family, socket.SOCK_STREAM)
        try:
            s.connect(addr)
            return s
        except (ConnectionRefusedError, FileNotFoundError):
            s.close()
            if time.monotonic() > end:
                raise
            time.sleep(0.01)


class NetTest(TempDirTest):
    def start(self, *args, env=None):
        return self.track(start(*args, env=env))

    def track(self, p):
        """A process this test started is gone when the test is, whatever happened."""
        def reap():
            # the runner stops its job processes on SIGTERM; a kill would leave them running
            if p.poll() is None:
                p.terminate()
                try:
                    p.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
            p.communicate()
        self.addCleanup(reap)
        return p

    def job_file(self, text):
        return self.write("net.zub", text)

    def pair(self, engine, proto, host, extra=""):
        """A job file with a receiver and a sender of 8 MiB in 128 KiB units."""
        port = "" if proto == "unix" else "port=%d\n" % free_port()
        listen = "" if proto == "unix" else "listen\n"
        recv_host = "hostname=%s\n" % host if proto == "unix" else ""
        return self.job_file(
            "[global]\nioengine=%s\nprotocol=%s\n%sbs=128k\nsize=8m\n%s"
            "[recv]\n%s%srw=read\n[send]\nhostname=%s\nrw=write\n"
            % (engine, proto, port, extra, listen, recv_host, host))


class LoopbackTest(NetTest):
    def test_receiver_and_sender_in_one_run(self):
        sock = os.path.join(self.dir, "s.sock")
        cases = [("net", "tcp", "127.0.0.1", ""), ("netsplice", "tcp", "127.0.0.1", ""),
                 ("net", "unix", sock, ""), ("netsplice", "unix", sock, "thread\n"),
                 ("net", "tcp", "127.0.0.1", "thread\n"),
                 ("net", "tcp", "127.0.0.1", "pingpong\nbs=4k\nsize=1m\n")]
        if ipv6_loopback():
            cases += [("net", "tcpv6", "::1", ""), ("netsplice", "tcpv6", "::1", "")]
        for engine, proto, host, extra in cases:
            with self.subTest(engine=engine, proto=proto, extra=extra):
                rc, out, err = run(self.pair(engine, proto, host, extra),
                                   "--output-format=json", timeout=120)
                self.assertClean(rc, err)
                self.assertEqual(rc, 0, err)
                jobs = jobs_by_name(out)
                size = (1 if "pingpong" in extra else 8) << 20
                self.assertEqual(jobs["recv"]["read"]["io_bytes"], size)
                self.assertEqual(jobs["send"]["write"]["io_bytes"], size)
                # the listener's socket file goes with the job
                self.assertFalse(os.path.exists(sock))


class WireFormatTest(NetTest):
    def test_stream_carries_the_data_then_the_close_message(self):
        with socket.socket() as lsock:
            lsock.bind(("127.0.0.1", 0))
            lsock.listen(1)
            port = lsock.getsockname()[1]
            p = self.start("--name=s", "--ioengine=net", "--port=%d" % port,
                          "--hostname=127.0.0.1", "--rw=write", "--bs=4k", "--size=64k",
                          "--buffer_pattern=0x" + PATTERN.hex())
            lsock.settimeout(60)
            conn, _ = lsock.accept()
            got = b""
            with conn:
                while chunk := conn.recv(65536):
                    got += chunk
            rc, out, err = finish(p)
        self.assertEqual(rc, 0, err)
        self.assertEqual(got, PATTERN * (65536 // 4) + LINK_CLOSE)

    def test_udp_link_messages_and_trailers(self):
        for bs, count in [(4096, 10), (16, 4)]:
            with self.subTest(bs=bs):
                self.check_udp_sender(bs, count)

    def check_udp_sender(self, bs, count):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as us:
            us.bind(("127.0.0.1", 0))
            us.settimeout(60)
            rc, out, err = run("--name=s", "--ioengine=net", "--protocol=udp",
                               "--port=%d" % us.getsockname()[1], "--hostname=127.0.0.1",
                               "--rw=write", "--bs=%d" % bs, "--size=%d" % (bs * count),
                               "--buffer_pattern=0x" + PATTERN.hex())
            self.assertEqual(rc, 0, err)
            got = [us.recv(65536) for _ in range(count + 2)]
        self.assertEqual(got[0], LINK_OPEN)
        self.assertEqual(got[-1], LINK_CLOSE)
        for seq, d in enumerate(got[1:-1]):
            self.assertEqual(len(d), bs)
            if bs >= 24:
                self.assertEqual(struct.unpack("<QQQ", d[-24:]), (SEQ_MAGIC, seq, bs))
                self.assertEqual(d[:-24], (PATTERN * bs)[:bs - 24])
            else:
                # too short for a trailer: the data is all the datagram holds
                self.assertEqual(d, (PATTERN * bs)[:bs])

    def udp_receiver(self, *opts):
        port = free_port()
        p = self.start("--name=r", "--ioengine=net", "--protocol=udp", "--port=%d" % port,
                      "--rw=read", "--bs=4k", "--size=1m", "--output-format=json", *opts)
        wait_for(lambda: bound(port, "udp"), what="the receiver's socket", proc=p)
        return p, port

    def test_receiver_counts_lost_datagrams_and_takes_back_late_ones(self):
        # 0..19, with 5 and 6 lost and 13 arriving before 12
        order = [s for s in range(20) if s not in (5, 6, 12, 13)]
        order[order.index(11) + 1:order.index(11) + 1] = [13, 12]
        p, port = self.udp_receiver()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as us:
            dest = ("127.0.0.1", port)
            us.sendto(LINK_OPEN, dest)
            for seq in order:
                us.sendto(b"\0" * 4072 + struct.pack("<QQQ", SEQ_MAGIC, seq, 4096), dest)
            us.sendto(LINK_CLOSE, dest)
        rc, out, err = finish(p)
        self.assertEqual(rc, 0, err)
        read = report(out)["jobs"][0]["read"]
        self.assertEqual((read["total_ios"], read["drop_ios"]), (len(order), 2))

    def test_a_bad_open_message_fails_the_receiver(self):
        p, port = self.udp_receiver()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as us:
            us.sendto(LINK_CLOSE, ("127.0.0.1", port))
        rc, out, err = finish(p)
        self.assertNotEqual(rc, 0)
        self.assertIn("zub: bad udp open magic 6b6e696c/89000000", err)


class MulticastTest(NetTest):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0 or not shutil.which("ip"):
            self.skipTest("network namespaces need root and ip")
        self.ns = "zub-mc-%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
        if subprocess.run(["ip", "netns", "add", self.ns], capture_output=True).returncode:
            self.skipTest("cannot create a network namespace")
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.ns], capture_output=True)
        for cmd in (["link", "set", "lo", "up"], ["link", "set", "lo", "multicast", "on"],
                    ["route", "add", "224.0.0.0/4", "dev", "lo"]):
            subprocess.run(["ip", "-n", self.ns, *cmd], check=True, capture_output=True)

    def in_ns(self, *args):
        return ["ip", "netns", "exec", self.ns, *args]

    def test_receiver_joins_the_group(self):
        group, port = "239.%d.%d.7" % (os.getpid() % 250, os.getpid() // 250 % 250), 5000
        common = ["--ioengine=net", "--protocol=udp", "--port=%d" % port, "--bs=4k",
                  "--size=256k", "--hostname=" + group, "--output-format=json"]
        recv = self.track(start(argv=self.in_ns(ZUB, "--name=r", "--rw=read", *common)))

        def joined():
            out = subprocess.run(self.in_ns("cat", "/proc/net/udp"), capture_output=True,
                                 text=True).stdout
            return ":%04X " % port in out
        wait_for(joined, what="the receiver's socket", proc=recv)
        rc, out, err = run_cmd(self.in_ns(ZUB, *common, "--name=s", "--rw=write", "--rate=2m",
                                          "--interface=127.0.0.1", "--ttl=1"))
        self.assertEqual(rc, 0, err)
        rc, out, err = finish(recv)
        self.assertEqual(rc, 0, err)
        read = report(out)["jobs"][0]["read"]
        self.assertEqual((read["io_bytes"], read["drop_ios"]), (256 << 10, 0))

        # a receiver's host must be a multicast group
        rc, out, err = run_cmd(self.in_ns(ZUB, "--name=r", "--rw=read", *common[:-2],
                                          "--hostname=10.0.0.1"))
        self.assertNotEqual(rc, 0)
        self.assertIn("zub: hostname not valid for non-multicast inbound network IO", err)


class VanishingPeerTest(NetTest):
    MODES = [("net", 0), ("net", 1), ("netsplice", 0), ("netsplice", 1)]

    def receiver(self, engine, thread, *opts):
        port = free_port()
        p = self.start("--name=r", "--ioengine=" + engine, "--port=%d" % port, "--listen",
                      "--rw=read", "--bs=4k", "--size=1g", "--thread=%d" % thread, *opts)
        return p, port

    def test_a_sender_that_closes_without_its_message_fails_the_receiver(self):
        for engine, thread in self.MODES:
            with self.subTest(engine=engine, thread=thread):
                p, port = self.receiver(engine, thread)
                with connect_retry(("127.0.0.1", port)) as s:
                    s.sendall(b"x" * 100000)
                rc, out, err = finish(p)
                self.assertEqual(rc, 1, err)
                self.assertIn(PEER_GONE, err)

    def test_a_close_message_inside_a_read_ends_the_receiver(self):
        for engine, thread in self.MODES[:2]:
            with self.subTest(engine=engine, thread=thread):
                p, port = self.receiver(engine, thread)
                with connect_retry(("127.0.0.1", port)) as s:
                    s.sendall(b"x" * 10000 + LINK_CLOSE)
                rc, out, err = finish(p)
                self.assertEqual(rc, 0, err)

    def test_a_receiver_that_goes_away_fails_the_sender(self):
        for engine, thread in self.MODES:
            with self.subTest(engine=engine, thread=thread), socket.socket() as lsock:
                lsock.bind(("127.0.0.1", 0))
                lsock.listen(1)
                p = self.start("--name=s", "--ioengine=" + engine,
                              "--port=%d" % lsock.getsockname()[1], "--hostname=127.0.0.1",
                              "--rw=write", "--bs=64k", "--size=1g", "--thread=%d" % thread)
                lsock.settimeout(60)
                conn, _ = lsock.accept()
                conn.recv(10000)
                conn.close()
                rc, out, err = finish(p)
                # an error of the job, never a death by SIGPIPE
                self.assertEqual(rc, 1, err)
                self.assertIn(PEER_GONE, err)

    def test_a_stalled_sender_does_not_outlive_the_run_time(self):
        for thread in (0, 1):
            with self.subTest(thread=thread):
                p, port = self.receiver("net", thread, "--runtime=1", "--time_based")
                with connect_retry(("127.0.0.1", port)) as s:
                    s.sendall(b"x" * 1000)
                    rc, out, err = finish(p, timeout=60)
                self.assertEqual(rc, 0, err)


class StopTest(NetTest):
    def test_a_waiting_receiver_stops_on_a_signal(self):
        for thread in (0, 1):
            with self.subTest(thread=thread):
                port = free_port()
                p = self.start("--name=r", "--ioengine=net", "--port=%d" % port, "--listen",
                              "--rw=read", "--bs=4k", "--size=1m", "--thread=%d" % thread)
                wait_for(lambda: bound(port, "tcp"), what="the listener", proc=p)
                p.send_signal(signal.SIGINT)
                rc, out, err = finish(p, timeout=60)
                self.assertEqual(rc, 128, err)
                self.assertIn("zub: terminating on signal 2", out + err)

    def test_receiver_statistics_start_at_the_connection(self):
        port = free_port()
        p = self.start("--name=r", "--ioengine=net", "--port=%d" % port, "--listen",
                      "--rw=read", "--bs=64k", "--size=1m", "--output-format=json")
        wait_for(lambda: bound(port, "tcp"), what="the listener", proc=p)
        # the peer comes late: that wait is no part of the job's time
        time.sleep(1.5)
        with connect_retry(("127.0.0.1", port)) as s:
            s.sendall(b"y" * (1 << 20))
        rc, out, err = finish(p)
        self.assertEqual(rc, 0, err)
        self.assertLess(report(out)["jobs"][0]["read"]["runtime"], 1400)


class RefusalTest(NetTest):
    def test_jobs_that_cannot_work_are_refused(self):
        long_path = os.path.join(self.dir, "s" * 120)
        cases = [
            (["--port=1", "--rw=randread"], "zub: network IO can't be random"),
            (["--protocol=udp", "--port=1", "--rw=rw"],
             "zub: datagram network connections must be read OR write"),
            (["--protocol=udp", "--port=1", "--rw=read", "--listen"],
             "zub: listen only valid for TCP proto IO"),
            (["--protocol=unix", "--port=1", "--hostname=x", "--rw=read"],
             "zub: network IO port not valid with unix socket"),
            (["--rw=write", "--hostname=127.0.0.1"],
             "zub: network IO requires port for tcp or udp"),
            (["--protocol=vsock", "--rw=write", "--hostname=1"],
             "zub: network IO requires port for vsock"),
            (["--protocol=vsock", "--port=1", "--rw=write", "--hostname=-1"],
             "zub: invalid CID -1"),
            (["--port=1", "--listen", "--rw=read", "--hostname=127.0.0.1"],
             "zub: hostname not valid for non-multicast inbound network IO"),
            (["--protocol=udpv6", "--port=1", "--rw=read", "--hostname=239.1.1.1"],
             "zub: IPv6 not supported for multicast network IO"),
            (["--protocol=unix", "--rw=read"], "zub: UNIX sockets need host/filename"),
            (["--protocol=unix", "--rw=read", "--hostname=" + long_path],
             "is longer than a local socket address holds"),
            (["--port=1", "--rw=write"], "zub: connect with no host to connect to."),
            (["--port=1", "--rw=read"], "zub: did you forget to set 'listen'?"),
            (["--protocol=udp", "--port=65535", "--numjobs=2", "--rw=write",
              "--hostname=127.0.0.1"],
             "zub: network IO port 65536 of job copy 1 is beyond 65535"),
        ]
        for opts, message in cases:
            with self.subTest(opts=opts):
                rc, out, err = run("--name=j", "--ioengine=net", "--bs=4k", "--size=1m",
                                   *opts)
                self.assertClean(rc, err)
                self.assertNotEqual(rc, 0)
                self.assertIn(message, err)


class LocalSocketTest(NetTest):
    def receiver(self, path, env=None):
        return self.start("--name=r", "--ioengine=net", "--protocol=unix",
                         "--hostname=" + path, "--rw=read", "--bs=4k", "--size=1m", env=env)

    def test_only_a_stale_socket_is_replaced(self):
        path = os.path.join(self.dir, "l.sock")
        with open(path, "w") as f:
            f.write("keep me\n")
        rc, out, err = finish(self.receiver(path))
        self.assertNotEqual(rc, 0)
        self.assertIn("zub: %s exists and is not a socket" % path, err)
        with open(path) as f:
            self.assertEqual(f.read(), "keep me\n")
        os.unlink(path)

        live = socket.socket(socket.AF_UNIX)
        live.bind(path)
        live.listen(1)
        rc, out, err = finish(self.receiver(path))
        self.assertNotEqual(rc, 0)
        self.assertIn("another program listens on this socket", err)
        # the other program's socket still answers
        with socket.socket(socket.AF_UNIX) as c:
            c.connect(path)
        live.close()

        # now stale: taken over, and gone with the job
        p = self.receiver(path)
        with connect_retry(path, socket.AF_UNIX) as s:
            s.sendall(b"z" * 4096 + LINK_CLOSE)
        rc, out, err = finish(p)
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(path))

    def test_the_socket_keeps_the_process_umask(self):
        path = os.path.join(self.dir, "m.sock")
        old = os.umask(0o077)
        try:
            p = self.receiver(path)
        finally:
            os.umask(old)
        wait_for(lambda: os.path.exists(path), what="the socket", proc=p)
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o700)
        with connect_retry(path, socket.AF_UNIX) as s:
            s.sendall(LINK_CLOSE)
        self.assertEqual(finish(p)[0], 0)


class PortTest(NetTest):
    def test_numjobs_copies_listen_on_consecutive_ports(self):
        port = free_port(3)
        p = self.start("--name=r", "--ioengine=net", "--port=%d" % port, "--listen",
                      "--rw=read", "--bs=4k", "--size=1m", "--numjobs=3", "--thread",
                      "--output-format=json")
        for copy in range(3):
            with connect_retry(("127.0.0.1", port + copy)) as s:
                s.sendall(b"c" * 4096 * (copy + 1) + LINK_CLOSE)
        rc, out, err = finish(p)
        self.assertEqual(rc, 0, err)
        got = sorted(j["read"]["io_bytes"] for j in report(out)["jobs"])
        self.assertEqual(got, [4096, 8192, 12288])


class TraceTest(NetTest):
    def traced(self, job):
        rc, out, err, tasks = traced([job], calls=["sendto", "recvfrom", "splice", "vmsplice"],
                                     opts=["-s", "0"], timeout=120)
        self.assertEqual(rc, 0, err)
        return [c for lines in tasks.values() for c in parse_trace(lines)]

    def test_stream_sends_say_more_follows_until_the_last(self):
        calls = self.traced(self.pair("net", "tcp", "127.0.0.1", "bs=64k\nsize=1m\n"))
        sends = [c for c in calls if c.name == "sendto" and "MSG_NOSIGNAL" in c.args]
        data = [c for c in sends if c.ret == 65536]
        # 16 units, then the 8-byte close message; every send asks for no signal
        self.assertEqual(len(data), 16)
        self.assertEqual([("MSG_MORE" in c.args) for c in data], [True] * 15 + [False])
        self.assertIn(8, [c.ret for c in sends])

    def test_netsplice_moves_stream_data_through_its_pipe(self):
        calls = self.traced(self.pair("netsplice", "tcp", "127.0.0.1", "bs=128k\nsize=1m\n"))
        self.assertFalse([c for c in calls if c.name in ("sendto", "recvfrom") and c.ret > 8])
        pieces = [c.ret for c in calls if c.name == "vmsplice"]
        # every piece fits the pipe, and everything sent went through it both ways
        self.assertTrue(pieces and max(pieces) <= 65536, pieces)
        self.assertIn(sum(pieces), (2 << 20, (2 << 20) + 8))


if __name__ == "__main__":
    unittest.main()
