"""
Client and server: zub against zub over 127.0.0.1, ::1 and local sockets, and
each side against the independent Python peer of zubpeer.py, which checks the
bytes on the wire and sends what a zub peer never sends.
"""
import errno
import json
import os
import random
import re
import signal
import socket
import stat
import struct
import subprocess
import threading
import time
import unittest
import zlib

import zubpeer
from zubpeer import OP, Peer
import zubtest
from zubtest import ZUB, TempDirTest, children, check_err, run, start, wait_for

NULL_JOB = ["--name=j", "--ioengine=null", "--size=16m", "--rw=randread", "--bs=4k"]


def free_port():
    """A TCP port free on both loopback addresses, as far as can be told now."""
    for _ in range(100):
        s4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s4.bind(("127.0.0.1", 0))
        port = s4.getsockname()[1]
        try:
            s6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            s6.bind(("::1", port))
            s6.close()
        except OSError:
            s4.close()
            continue
        s4.close()
        return port
    raise AssertionError("no free port")


def have_ipv6():
    try:
        s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        s.bind(("::1", 0))
        s.close()
        return True
    except OSError:
        return False


class Server:
    """A zub server process in its own session, stopped and checked by stop()."""

    def __init__(self, test, arg, cwd, extra=(), expect_lines=1):
        self.test, self.cwd = test, cwd
        self.out, self.err = b"", b""
        self.proc = subprocess.Popen([ZUB, "--server=" + arg, *extra], cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     start_new_session=True)
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out")),
                         threading.Thread(target=self._read, args=(self.proc.stderr, "err"))]
        for t in self._readers:
            t.start()
        wait_for(lambda: self.out.count(b"listening on") >= expect_lines or
                   self.proc.poll() is not None, 30, "server start")
        test.addCleanup(self.stop)

    def _read(self, stream, name):
        for chunk in iter(lambda: stream.read1(4096), b""):
            setattr(self, name, getattr(self, name) + chunk)

    @property
    def listening(self):
        return self.proc.poll() is None and b"listening on" in self.out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
                self.test.fail("server did not end on SIGTERM")
        for t in self._readers:
            t.join()
        check_err(self.err.decode("utf-8", "replace"))
        return self.proc.returncode

    def connection_pids(self):
        return children(self.proc.pid)


def start_tcp_server(test, cwd, host="127.0.0.1", family="ip"):
    """A server on a free port; retried when another test took the port first."""
    for _ in range(20):
        port = free_port()
        srv = Server(test, "%s:%s,%d" % (family, host, port), cwd)
        if srv.listening:
            return srv, "%s:%s,%d" % (family, host, port)
        srv.stop()
    raise AssertionError("could not start a server")


class ServerTest(TempDirTest):
    """A zub server in the test's directory, on a local socket."""

    def setUp(self):
        super().setUp()
        self.sock = os.path.join(self.dir, "srv.sock")
        self.server = Server(self, "sock:" + self.sock, self.dir)
        self.assertTrue(self.server.listening, self.server.err)

    def peer(self):
        p = Peer.connect(self.sock)
        self.addCleanup(p.close)
        return p

    def probe(self, p, tag=0x55):
        p.send(OP["PROBE"], zubpeer.probe(b"sock"), tag)
        reply = p.recv()
        self.assertEqual((reply.name, reply.tag, len(reply.payload)), ("PROBE", tag, 112))
        return zubpeer.parse_probe_reply(reply.payload)

    def assertServes(self):
        """The server still answers a new connection."""
        p = self.peer()
        info = self.probe(p)
        self.assertEqual(info["version"], "zub-3.42")
        p.close()


class WireTest(ServerTest):
    """The Python peer as a client of a zub server."""

    def test_session_commands_and_sizes(self):
        p = self.peer()
        info = self.probe(p)
        self.assertEqual((info["bigendian"], info["os"], info["arch"], info["bpp"], info["flags"]),
                         (0, 1, 1, 8, 1))
        self.assertGreaterEqual(info["cpus"], 1)

        p.send(OP["JOBLINE"], zubpeer.jobline([b"zub", *[a.encode() for a in NULL_JOB],
                                               b"--description=" + b"d" * 200]))
        got = p.recv_until(OP["START"])
        add = [c for c in got if c.name == "ADD_JOB"]
        self.assertEqual(len(add), 1)
        self.assertEqual(len(add[0].payload), 8 + zubpeer.TOP_SIZE)
        tnum, gid = struct.unpack_from("<II", add[0].payload)
        opts = zubpeer.decode_options(add[0].payload[8:])
        self.assertEqual((tnum, gid, opts["name"], opts["ioengine"]), (1, 0, "j", "null"))
        self.assertEqual((opts["bs"], opts["size"]), ([4096, 4096, 4096], 16 << 20))
        self.assertEqual(struct.unpack("<II", got[-1].payload), (1, 1))

        p.send(OP["RUN"])
        rest = p.recv_until(OP["QUIT"])
        names = [c.name for c in rest]
        self.assertEqual(names[-2:], ["STOP", "QUIT"])
        self.assertIn("SERVER_START", names)
        self.assertLess(names.index("SERVER_START"), names.index("TS"))
        self.assertLess(names.index("JOB_OPT"), names.index("TS"))
        self.assertLess(names.index("TS"), names.index("GS"))
        sizes = {c.name: len(c.payload) for c in rest}
        self.assertEqual((sizes["TS"], sizes["GS"], sizes["STOP"], sizes["QUIT"],
                          sizes["SERVER_START"], sizes["JOB_OPT"]),
                         (zubpeer.TS_SIZE, zubpeer.GS_SIZE, 8, 0, 0, 200))
        ts = [c for c in rest if c.name == "TS"][0].payload
        self.assertEqual(ts[:2], b"j\0")
        read_bytes = struct.unpack_from("<Q", ts, zubpeer.TS_OFF["io_bytes"])[0]
        self.assertEqual(read_bytes, 16 << 20)
        self.assertEqual(struct.unpack("<II", rest[-2].payload), (0, 0))
        texts = b"".join(zubpeer.parse_text(c.payload)[1] for c in rest if c.name == "TEXT")
        self.assertIn(b"Starting 1 process", texts)
        opts = [zubpeer.parse_job_option(c.payload) for c in rest if c.name == "JOB_OPT"]
        self.assertIn((0, 0, 0, "ioengine", "null"), opts)
        self.assertIn((0, 1, 0, "description", "d" * 127), opts)

    def test_per_priority_records_follow_the_statistics(self):
        p = self.peer()
        self.probe(p)
        p.send(OP["JOB"], zubpeer.job(b"[global]\nioengine=null\nsize=1m\ngroup_reporting\n"
                                      b"prioclass=2\n[a]\nprio=1\n[b]\nprio=3\n"))
        p.recv_until(OP["START"])
        p.send(OP["RUN"])
        ts = [c.payload for c in p.recv_until(OP["QUIT"]) if c.name == "TS"]
        self.assertEqual(len(ts), 1)
        self.assertEqual(len(ts[0]), zubpeer.TS_SIZE + 2 * zubpeer.CLAT_PRIO_SIZE)
        offsets = struct.unpack_from("<3Q", ts[0], zubpeer.TS_OFF["clat_prio"])
        counts = struct.unpack_from("<3I", ts[0], zubpeer.TS_OFF["nr_clat_prio"])
        self.assertEqual((offsets, counts), ((zubpeer.TS_SIZE, 0, 0), (2, 0, 0)))
        # each record: 1856 buckets, the statistic, the priority
        prios = [struct.unpack_from("<I", ts[0], zubpeer.TS_SIZE + i * zubpeer.CLAT_PRIO_SIZE +
                                    1856 * 8 + 56)[0] for i in range(2)]
        self.assertEqual(sorted(prios), [(2 << 13) | 1, (2 << 13) | 3])

    def test_fragmented_job_text_and_bounded_lengths(self):
        p = self.peer()
        self.probe(p)
        # a job file longer than a fragment, with a stated length beyond the payload
        text = b"[global]\nioengine=null\n" + b"# padding\n" * 300 + b"[big]\nsize=1m\n"
        payload = struct.pack("<II", len(text) + 5000, 1) + text
        p.send(OP["JOB"], payload)
        got = p.recv_until(OP["START"])
        self.assertGreater(len(zubpeer.frames(OP["JOB"], payload)), 2 * 1024)
        self.assertEqual(struct.unpack("<II", got[-1].payload), (1, 1))
        # command-line entries whose lengths reach past the payload end its parsing
        line = zubpeer.jobline([b"zub", b"--name=second", b"--ioengine=null", b"--size=1m"])
        line = struct.pack("<H", 5) + line[2:] + struct.pack("<H", 900) + b"--bs=3\0"
        p.send(OP["JOBLINE"], line)
        got = p.recv_until(OP["START"])
        self.assertEqual(struct.unpack("<II", got[-1].payload), (2, 2))

    def test_update_job_and_eta(self):
        p = self.peer()
        self.probe(p)
        p.send(OP["JOBLINE"], zubpeer.jobline([b"zub", *[a.encode() for a in NULL_JOB]]))
        add = [c for c in p.recv_until(OP["START"]) if c.name == "ADD_JOB"][0]
        top = bytearray(add.payload[8:])
        struct.pack_into("<I", top, zubpeer.FIELDS["iodepth"][0], 4)
        for tnum, want in ((0, errno.ENODEV), (2, errno.ENODEV), (1, 0)):
            p.send(OP["UPDATE_JOB"], struct.pack("<II", tnum, 0) + bytes(top), 0x77 + tnum)
            reply = p.recv_until(OP["UPDATE_JOB"])[-1]
            self.assertEqual((reply.tag, struct.unpack("<I", reply.payload)[0]),
                             (0x77 + tnum, want), tnum)
        # a record whose patterns do not fit is refused
        struct.pack_into("<I", top, zubpeer.FIELDS["buffer_pattern_bytes"][0], 64)
        p.send(OP["UPDATE_JOB"], struct.pack("<II", 1, 0) + bytes(top), 5)
        self.assertEqual(struct.unpack("<I", p.recv_until(OP["UPDATE_JOB"])[-1].payload)[0],
                         errno.EINVAL)

        p.send(OP["SEND_ETA"], b"", 0xABCDEF)
        eta = p.recv_until(OP["ETA"])[-1]
        self.assertEqual(eta.tag, 0xABCDEF)
        self.assertGreaterEqual(len(eta.payload), zubpeer.ETA_SIZE)

    def test_bad_frames_close_only_their_connection(self):
        good_probe = zubpeer.frames(OP["PROBE"], zubpeer.probe())
        flipped = bytearray(good_probe)
        flipped[3] ^= 0x01
        kb = b"x" * 1024
        cases = {
            "header crc": bytes(flipped),
            "version 121": zubpeer.header(OP["PROBE"], 0, 0, b"", version=121),
            "fragment of 1025": zubpeer.header(OP["JOB"], 0, 0, kb + b"y") + kb + b"y",
            "payload crc": zubpeer.header(OP["JOB"], 0, 0, kb) + b"z" * 1024,
            "opcode mismatch": zubpeer.header(OP["JOB"], 1, 0, kb) + kb +
                               zubpeer.header(OP["TEXT"], 0, 0, kb) + kb,
            "truncated": zubpeer.header(OP["JOB"], 0, 0, kb) + kb[:100],
            "garbage": bytes(random.Random(7).randrange(256) for _ in range(4000)),
            "short PROBE": zubpeer.frames(OP["PROBE"], b"\1\0\0\0"),
            "unknown opcode": zubpeer.frames(40, b""),
            "oversized": zubpeer.frames(OP["JOB"], b"\0" * (9 << 20)),
        }
        texts = b""
        for what, data in cases.items():
            p = self.peer()
            try:
                p.send_raw(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            if what == "truncated":
                p.sock.shutdown(socket.SHUT_WR)
            got = p.recv_all()
            self.assertNotIn("START", [c.name for c in got], what)
            texts += b"".join(zubpeer.parse_text(c.payload)[1] for c in got if c.name == "TEXT")
            p.close()
            self.assertServes()
        self.assertIn(b"zub: bad PROBE payload size 4", texts)
        self.assertIn(b"zub: unknown opcode: UNKNOWN/40", texts)

    def test_job_process_killed_by_a_signal(self):
        p = self.peer()
        self.probe(p)
        p.send(OP["JOBLINE"], zubpeer.jobline([b"zub", b"--name=long", b"--ioengine=null",
                                               b"--thread", b"--time_based", b"--runtime=60",
                                               b"--rate_iops=100", b"--size=1m"]))
        p.recv_until(OP["START"])
        p.send(OP["RUN"])
        p.recv_until(OP["SERVER_START"])
        conn = wait_for(lambda: self.server.connection_pids(), what="connection process")
        job = wait_for(lambda: children(conn[0]), what="job process")
        os.kill(job[0], signal.SIGKILL)
        rest = p.recv_until(OP["QUIT"])
        stops = [struct.unpack("<II", c.payload) for c in rest if c.name == "STOP"]
        self.assertEqual(stops, [(0, 9)])
        self.assertEqual(rest[-1].name, "QUIT")
        self.assertServes()

    def test_two_clients_have_their_own_jobs(self):
        a, b = self.peer(), self.peer()
        self.probe(a)
        self.probe(b)
        a.send(OP["JOBLINE"], zubpeer.jobline([b"zub", b"--name=a1", b"--ioengine=null",
                                               b"--size=1m", b"--name=a2"]))
        b.send(OP["JOBLINE"], zubpeer.jobline([b"zub", b"--name=b1", b"--ioengine=null",
                                               b"--size=1m"]))
        self.assertEqual(struct.unpack("<II", a.recv_until(OP["START"])[-1].payload), (2, 2))
        self.assertEqual(struct.unpack("<II", b.recv_until(OP["START"])[-1].payload), (1, 1))
        b.send(OP["RUN"])
        names = [c.payload[:3] for c in b.recv_until(OP["QUIT"]) if c.name == "TS"]
        self.assertEqual(names, [b"b1\0"])

    def test_load_file_and_a_job_file_that_does_not_parse(self):
        self.write("remote.zub", "[r]\nioengine=null\nsize=1m\n")
        p = self.peer()
        self.probe(p)
        p.send(OP["LOAD_FILE"], zubpeer.load_file(b"remote.zub"))
        self.assertEqual(struct.unpack("<II", p.recv_until(OP["START"])[-1].payload), (1, 1))
        p.send(OP["JOB"], zubpeer.job(b"[bad]\nno_such_option=1\n"))
        got = p.recv_all()
        self.assertEqual(got[-1].name, "QUIT")
        self.assertNotIn("START", [c.name for c in got])

    def sendfile_request(self, p):
        """The server's request for a verify state, once the run began."""
        got = []
        while True:
            cmd = p.recv()
            got.append(cmd)
            if cmd.name == "SENDFILE":
                return cmd
            if cmd.name == "STOP":
                texts = b"".join(zubpeer.parse_text(c.payload)[1] for c in got
                                 if c.name == "TEXT")
                self.fail("no SENDFILE request: %r" % texts)

    def test_verify_state_is_asked_of_the_client(self):
        p = self.peer()
        p.send(OP["PROBE"], zubpeer.probe(b"10.9.8.7"), 1)
        p.recv_until(OP["PROBE"])
        p.send(OP["JOBLINE"], zubpeer.jobline([b"zub", b"--name=a/b", b"--ioengine=null",
                                               b"--size=1m", b"--rw=write",
                                               b"--verify=crc32c", b"--verify_state_load=1"]))
        p.recv_until(OP["START"])
        p.send(OP["RUN"])
        req = self.sendfile_request(p)
        self.assertEqual(req.payload.split(b"\0")[0], b"10.9.8.7-a.b-0-verify.state")
        self.assertEqual(len(req.payload), 256)
        # an answer with a tag of no request is dropped; the real one is an error
        p.send(OP["SENDFILE"], zubpeer.sendfile_reply(b"", errno.ENOENT), req.tag + 1)
        p.send(OP["SENDFILE"], zubpeer.sendfile_reply(b"", errno.ENOENT), req.tag)
        got = p.recv_until(OP["STOP"])
        texts = b"".join(zubpeer.parse_text(c.payload)[1] for c in got if c.name == "TEXT")
        self.assertIn(b"failure on receiving state file 10.9.8.7-a.b-0-verify.state", texts)
        self.assertNotEqual(struct.unpack("<II", got[-1].payload), (0, 0))

    def test_a_request_the_client_never_answers(self):
        p = self.peer()
        self.probe(p)
        p.send(OP["JOBLINE"], zubpeer.jobline([b"zub", b"--name=v", b"--ioengine=null",
                                               b"--size=1m", b"--rw=write", b"--verify=crc32c",
                                               b"--verify_state_load=1"]))
        p.recv_until(OP["START"])
        p.send(OP["RUN"])
        start = time.monotonic()
        self.sendfile_request(p)
        got = p.recv_until(OP["STOP"])
        self.assertGreaterEqual(time.monotonic() - start, 9)
        texts = b"".join(zubpeer.parse_text(c.payload)[1] for c in got if c.name == "TEXT")
        self.assertIn(b"zub: timed out waiting for reply", texts)

    def test_logs_travel_compressed_or_as_samples(self):
        job = [b"zub", b"--name=l", b"--ioengine=null", b"--size=400m", b"--bs=4k",
               b"--number_ios=100000", b"--write_bw_log=l", b"--log_offset=1"]
        for flags, compressed in ((1, 1), (0, 0)):
            p = self.peer()
            p.send(OP["PROBE"], zubpeer.probe(b"sock", flags), 1)
            p.recv_until(OP["PROBE"])
            p.send(OP["JOBLINE"], zubpeer.jobline(job))
            p.recv_until(OP["START"])
            p.send(OP["RUN"])
            logs = [c for c in p.recv_until(OP["QUIT"]) if c.name == "IOLOG"]
            self.assertEqual(len(logs), 1)
            head = logs[0].payload[:296]
            nr, tnum, ltype, comp, log_offset = struct.unpack_from("<QIIII", head)
            self.assertEqual((nr, tnum, ltype, comp, log_offset), (100000, 1, 4, compressed, 1))
            self.assertEqual(head[40:].split(b"\0")[0], b"l_bw.1.log")
            data = logs[0].payload[296:]
            if compressed:
                d = zlib.decompressobj()
                data = d.decompress(data)
                self.assertTrue(d.eof)
            self.assertEqual(len(data), 4800000)
            offsets = [s[4] for s in zubpeer.parse_samples(data, True)]
            self.assertEqual(offsets[:3], [0, 4096, 8192])
            p.close()


class ServerStartTest(TempDirTest):
    def test_default_address_is_loopback_and_ports_are_not_shared(self):
        for _ in range(20):
            port = free_port()
            srv = Server(self, ":%d" % port, self.dir, expect_lines=2 if have_ipv6() else 1)
            if srv.listening:
                break
            srv.stop()
        out = srv.out.decode()
        self.assertIn("zub: server listening on 127.0.0.1,%d\n" % port, out)
        if have_ipv6():
            self.assertIn("zub: server listening on ::1,%d\n" % port, out)
        second = run("--server=ip:127.0.0.1,%d" % port, cwd=self.dir, timeout=30)
        self.assertNotEqual(second[0], 0)
        self.assertIn("zub: bind:", second[2])

    def test_local_socket_is_owner_only(self):
        path = os.path.join(self.dir, "s.sock")
        old = os.umask(0)
        try:
            srv = Server(self, "sock:" + path, self.dir)
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        srv.stop()
        self.assertFalse(os.path.exists(path))

    def test_pid_files(self):
        pidfile = os.path.join(self.dir, "zub.pid")
        sock = os.path.join(self.dir, "d.sock")
        cases = [("%d\n" % os.getpid(), "exists and server appears alive"), ("", "exists")]
        for content, msg in cases:
            self.write("zub.pid", content)
            rc, _, err = run("--server=sock:" + sock, "--daemonize=" + pidfile, cwd=self.dir)
            self.assertNotEqual(rc, 0)
            self.assertIn(msg, err)
        # a link is not followed
        target = self.write("target", "")
        os.unlink(pidfile)
        os.symlink(target, pidfile)
        rc, _, err = run("--server=sock:" + sock, "--daemonize=" + pidfile, cwd=self.dir)
        self.assertNotEqual(rc, 0)
        self.assertEqual(open(target).read(), "")
        os.unlink(pidfile)
        self.assertFalse(os.path.exists(sock), "no server started")
        # a stale pid is replaced by the daemon's
        self.write("zub.pid", "999999999\n")
        rc, _, err = run("--server=sock:" + sock, "--daemonize=" + pidfile, cwd=self.dir)
        self.assertEqual(rc, 0, err)
        pid = int(open(pidfile).read())
        self.addCleanup(lambda: os.path.exists("/proc/%d" % pid) and os.kill(pid, signal.SIGKILL))
        wait_for(lambda: os.path.exists(sock), what="daemon socket")
        rc, out, err = run("--client=sock:" + sock, *NULL_JOB, cwd=self.dir)
        self.assertEqual(rc, 0, err)
        self.assertIn("All jobs", out.replace("all jobs", "All jobs"))
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not os.path.exists(pidfile), what="pid file removal")
        wait_for(lambda: not os.path.exists("/proc/%d" % pid), what="daemon exit")


class FakeServer:
    """The Python peer as a server that one zub client connects to; script does the talking."""

    def __init__(self, test, path, script, hostname=b"pyserver", arch=1):
        self.path, self.script = path, script
        self.hostname, self.arch = hostname, arch
        self.received = []
        self.error = None
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(1)
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()
        test.addCleanup(self.close)

    def _serve(self):
        try:
            self.sock.settimeout(60)
            conn, _ = self.sock.accept()
            peer = Peer(conn)
            try:
                probe = peer.recv()
                self.received.append(probe)
                peer.send(OP["PROBE"], zubpeer.probe_reply(self.hostname, arch=self.arch),
                          probe.tag)
                while True:
                    cmd = peer.recv()
                    self.received.append(cmd)
                    if cmd.name == "RUN":
                        break
                self.script(self, peer)
            finally:
                peer.close()
        except Exception as e:  # reported by the test through self.error
            self.error = e

    def close(self):
        self.thread.join(90)
        self.sock.close()
        # a script that failed is a failed test, not a quiet server
        error, self.error = self.error, None
        if error:
            raise error


def finish(peer, results=1, read_bytes=1 << 20, name=b"pyjob"):
    """START, one result per job, the group, STOP and QUIT, as a server ends a run."""
    peer.send(OP["START"], zubpeer.start(results, results))
    peer.send(OP["SERVER_START"])
    peer.send(OP["TEXT"], zubpeer.text(b"Starting 1 process\n"))
    for i in range(results):
        peer.send(OP["TS"], zubpeer.thread_stat(name, read_bytes, 1000, 256, i + 1))
    peer.send(OP["GS"], bytes(zubpeer.thread_stat(name, read_bytes, 1000)[zubpeer.THREAD_STAT_SIZE:
                                                                     zubpeer.THREAD_STAT_SIZE +
                                                                     zubpeer.GS_SIZE]))
    peer.send(OP["STOP"], zubpeer.stop())
    peer.send(OP["QUIT"])


class ClientTest(TempDirTest):
    """A zub client against servers played by the Python peer."""

    def fake(self, script, name="fake.sock", **kw):
        return FakeServer(self, os.path.join(self.dir, name), script, **kw)

    def client(self, *args, names=("fake.sock",), timeout=60):
        clients = ["--client=sock:" + n for n in names]
        rc, out, err = run(*clients, *args, cwd=self.dir, timeout=timeout)
        self.assertClean(rc, err)
        return rc, out, err

    def test_session_as_a_client_sends_it(self):
        srv = self.fake(lambda s, p: finish(p))
        rc, out, err = self.client(*NULL_JOB)
        self.assertEqual(rc, 0, err)
        self.assertIsNone(srv.error)
        probe, line, run_cmd = srv.received
        self.assertEqual((probe.name, len(probe.payload)), ("PROBE", 136))
        self.assertNotEqual(probe.tag, 0)
        self.assertEqual(probe.payload[:12], struct.pack("<Q", 1) + b"sock")
        lines, ctype = struct.unpack_from("<HH", line.payload)
        self.assertEqual((line.name, lines, ctype), ("JOBLINE", 1 + len(NULL_JOB), 1))
        self.assertIn(b"--rw=randread\0", line.payload)
        self.assertEqual((run_cmd.name, run_cmd.payload), ("RUN", b""))
        self.assertIn("hostname=pyserver, be=0, 64-bit, os=Linux, arch=x86-64, zub=zub-3.42",
                      out)
        self.assertIn("<pyserver> Starting 1 process\n", out)
        self.assertIn("pyjob: (groupid=0, jobs=1)", out)

    def test_exit_values(self):
        def failing_stop(s, p):
            p.send(OP["START"], zubpeer.start(1, 1))
            p.send(OP["STOP"], zubpeer.stop(0, signal.SIGKILL))
            p.send(OP["QUIT"])

        def quit_at_once(s, p):
            p.send(OP["QUIT"])

        def rejected(s, p):
            p.send(OP["TEXT"], zubpeer.text(b"zub: bad job file\n"))
            p.send(OP["QUIT"])

        def ran(s, p):
            finish(p)

        for script, want in ((failing_stop, 1), (quit_at_once, 1), (rejected, 1), (ran, 0)):
            sock = os.path.join(self.dir, "fake.sock")
            if os.path.exists(sock):
                os.unlink(sock)
            srv = self.fake(script)
            rc, out, err = self.client(*NULL_JOB)
            srv.close()
            self.assertEqual(rc, want, script.__name__ + out + err)

    def test_bad_frames_from_a_server(self):
        def bad(payload_maker):
            def script(s, p):
                p.send(OP["START"], zubpeer.start(1, 1))
                p.send_raw(payload_maker())
                # the connection stays open: only the frame can make the client leave
                p.recv_all()
            return script

        ts = zubpeer.thread_stat()
        struct.pack_into("<I", ts, zubpeer.TS_OFF["nr_clat_prio"], 3)
        struct.pack_into("<Q", ts, zubpeer.TS_OFF["clat_prio"], 999999)
        ts_ss = zubpeer.thread_stat()
        struct.pack_into("<QI", ts_ss, zubpeer.TS_OFF["ss_dur"], 1 << 40, 32)
        struct.pack_into("<Q", ts_ss, zubpeer.TS_OFF["ss_iops_data"], zubpeer.TS_SIZE)
        cases = {
            "prio records outside the payload": lambda: zubpeer.frames(OP["TS"], ts),
            "steady-state arrays outside it": lambda: zubpeer.frames(OP["TS"], ts_ss),
            "short GS": lambda: zubpeer.frames(OP["GS"], b"\0" * 100),
            "short TS": lambda: zubpeer.frames(OP["TS"], b"\0" * 1000),
            "job count": lambda: zubpeer.frames(OP["START"], zubpeer.start(1 << 30, 1)),
            "version": lambda: zubpeer.header(OP["TEXT"], 0, 0, b"", version=1),
            "garbage": lambda: bytes(range(256)) * 4,
        }
        for what, maker in cases.items():
            sock = os.path.join(self.dir, "fake.sock")
            if os.path.exists(sock):
                os.unlink(sock)
            srv = self.fake(bad(maker))
            rc, out, err = self.client(*NULL_JOB)
            srv.close()
            self.assertEqual(rc, 1, what)
            self.assertIn("client: host=fake.sock disconnected", out, what)

    def test_unknown_codes_and_text_prefixes(self):
        def script(s, p):
            p.send(OP["TEXT"], zubpeer.text(b"first part, "))
            p.send(OP["TEXT"], zubpeer.text(b"rest of line\nnext line\n"))
            p.send(OP["TEXT"], zubpeer.text(b"short", buf_len=900))
            p.send(OP["TEXT"], zubpeer.text(b"\n"))
            p.send(OP["QUIT"])

        srv = self.fake(script, arch=200)
        rc, out, err = self.client(*NULL_JOB)
        self.assertIsNone(srv.error)
        self.assertIn("arch=unknown", out)
        # a text that starts a line is marked with the server, whatever lines it holds
        self.assertIn("<pyserver> first part, rest of line\nnext line\n<pyserver> short\n", out)

    def test_progress_requests_that_time_out(self):
        def silent(s, p):
            p.send(OP["START"], zubpeer.start(1, 1))
            p.send(OP["SERVER_START"])
            try:
                while True:
                    cmd = p.recv()
                    s.etas = getattr(s, "etas", 0) + (cmd.name == "SEND_ETA")
            except (EOFError, ConnectionResetError, OSError):
                pass

        srv = self.fake(silent)
        rc, out, err = self.client("--eta=always", *NULL_JOB, timeout=200)
        self.assertEqual(rc, 1)
        # six time-outs in a row are borne, the seventh gives the server up
        self.assertEqual(out.count("client <fake.sock>: timeout on SEND_ETA"), 7)
        self.assertIn("zub: client fake.sock, timeout on cmd SEND_ETA", err)
        self.assertIn("zub: client fake.sock timed out", err)
        self.assertEqual(srv.etas, 7)

    def test_logs_are_written_under_the_clients_own_name(self):
        samples = b"".join(zubpeer.sample(i, 1000 + i, 0, 4096, offset=i * 4096) for i in range(3))

        def script(s, p):
            p.send(OP["IOLOG"], zubpeer.iolog_head(3, b"../../escape/bw.log", log_offset=1) +
                   samples)
            p.send(OP["IOLOG"], zubpeer.iolog_head(3, b"/tmp/abs_iops.log", log_offset=1,
                                                   compressed=1) + zlib.compress(samples))
            p.send(OP["IOLOG"], zubpeer.iolog_head(2, b"x/../..", log_offset=1) + samples)
            p.send(OP["QUIT"])

        self.fake(script)
        self.client(*NULL_JOB)
        self.assertFalse(os.path.exists(os.path.join(os.path.dirname(self.dir), "escape")))
        for name in ("bw.log.fake.sock", "abs_iops.log.fake.sock"):
            with open(os.path.join(self.dir, name)) as f:
                rows = [[int(v) for v in line.split(",")] for line in f]
            self.assertEqual(rows, [[i, 1000 + i, 0, 4096, i * 4096, 0] for i in range(3)], name)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if ".log." in n),
                         ["abs_iops.log.fake.sock", "bw.log.fake.sock"])

    def test_files_a_server_may_ask_for(self):
        self.write("sock-job-0-verify.state", b"STATE" * 10)
        self.write("secret", "do not send")
        replies = []

        def script(s, p):
            for tag, path in enumerate([b"sock-job-0-verify.state", b"secret", b"/etc/passwd",
                                        b"../sock-job-0-verify.state",
                                        b"sock-job-1-verify.state", b"sock-job-x-verify.state"]):
                p.send(OP["SENDFILE"], path.ljust(256, b"\0"), 100 + tag)
                reply = p.recv()
                replies.append((reply.tag,) + struct.unpack_from("<II", reply.payload) +
                               (reply.payload[8:],))
            p.send(OP["QUIT"])

        srv = self.fake(script)
        self.client(*NULL_JOB)
        self.assertIsNone(srv.error)
        self.assertEqual(replies, [
            (100, 50, 0, b"STATE" * 10),
            (101, 0, errno.EPERM, b""),
            (102, 0, errno.EPERM, b""),
            (103, 0, errno.EPERM, b""),
            (104, 0, errno.ENOENT, b""),
            (105, 0, errno.EPERM, b""),
        ])

    def test_all_clients_sums_what_came_when_a_server_went_away(self):
        def gone(s, p):
            p.send(OP["START"], zubpeer.start(1, 1))

        names = ["a.sock", "b.sock", "c.sock"]
        self.fake(lambda s, p: finish(p, read_bytes=1 << 20), name="a.sock", hostname=b"a")
        self.fake(gone, name="b.sock", hostname=b"b")
        self.fake(lambda s, p: finish(p, read_bytes=3 << 20), name="c.sock", hostname=b"c")
        rc, out, err = self.client(*NULL_JOB, "--output-format=json", names=names)
        self.assertEqual(rc, 1)
        doc = json.loads(out[out.index("{"):])
        stats = {s["jobname"]: s for s in doc["client_stats"]}
        self.assertEqual(stats["All clients"]["read"]["io_bytes"], 4 << 20)
        self.assertEqual(len(doc["global options"]), 0)


class EndToEndTest(TempDirTest):
    """zub clients against zub servers."""

    def servers(self, kinds):
        out = []
        for i, kind in enumerate(kinds):
            d = os.path.join(self.dir, "srv%d" % i)
            os.makedirs(d)
            if kind == "sock":
                path = os.path.join(d, "s.sock")
                srv = Server(self, "sock:" + path, d)
                out.append((srv, "sock:" + path))
            elif kind == "ip6":
                out.append(start_tcp_server(self, d, "::1", "ip6"))
            else:
                out.append(start_tcp_server(self, d))
        return out

    def client(self, addrs, *args, timeout=120):
        rc, out, err = run(*["--client=" + a for a in addrs], *args, cwd=self.dir, timeout=timeout)
        self.assertClean(rc, err)
        return rc, out, err

    def test_formats_over_every_transport(self):
        kinds = ["ip", "sock"] + (["ip6"] if have_ipv6() else [])
        addrs = [a for _, a in self.servers(kinds)]
        job = self.write("j.zub", "[global]\nioengine=null\nsize=8m\nbs=4k\n"
                                  "[r]\nrw=randread\nnumjobs=2\n")

        # a job file right after a --client is that server's own: this one is common
        rc, out, err = self.client(addrs, "--output-format=normal", job)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count("r: (groupid=0, jobs=1)"), 2 * len(kinds))
        self.assertIn("All clients: (groupid=0, jobs=%d)" % (2 * len(kinds)), out)
        self.assertEqual(out.count("Run status group 0 (all jobs):"), len(kinds))

        rc, out, err = self.client(addrs, "--output-format=terse", job)
        self.assertEqual(rc, 0, err)
        lines = [l.split(";") for l in out.splitlines() if l.startswith("3;")]
        self.assertEqual(sorted(l[2] for l in lines), ["All clients"] + ["r"] * 2 * len(kinds))
        total = [int(l[5]) for l in lines if l[2] == "All clients"][0]
        self.assertEqual(total, sum(int(l[5]) for l in lines if l[2] == "r"))

        rc, out, err = self.client(addrs, "--output-format=json", job)
        self.assertEqual(rc, 0, err)
        doc = json.loads(out[out.index("{"):])
        self.assertEqual(doc["zub version"], "zub-3.42")
        self.assertEqual(len(doc["global options"]), len(kinds))
        jobs = [s for s in doc["client_stats"] if s["jobname"] == "r"]
        summed = [s for s in doc["client_stats"] if s["jobname"] == "All clients"]
        self.assertEqual(len(jobs), 2 * len(kinds))
        self.assertEqual(len(summed), 1)
        for key in ("io_bytes", "total_ios"):
            self.assertEqual(summed[0]["read"][key], sum(j["read"][key] for j in jobs), key)
        self.assertEqual(summed[0]["read"]["io_bytes"], 2 * len(kinds) * (8 << 20))
        self.assertTrue(all("hostname" in j and "port" in j for j in jobs))

    def test_group_reporting_and_options_after_client(self):
        (s1, a1), (s2, a2) = self.servers(["sock", "ip"])
        # an option between the two servers is the first one's only
        rc, out, err = self.client([a1], "--client=" + a2, "--name=g", "--ioengine=null",
                                   "--size=4m", "--numjobs=3", "--group_reporting",
                                   "--output-format=json")
        self.assertEqual(rc, 0, err)
        doc = json.loads(out[out.index("{"):])
        groups = [s for s in doc["client_stats"] if s["jobname"] == "g"]
        self.assertEqual(len(groups), 2)
        self.assertTrue(all(g["read"]["io_bytes"] == 3 * (4 << 20) for g in groups))

        rc, out, err = self.client([a1], "--name=only", "--ioengine=null", "--size=1m",
                                   "--client=" + a2)
        self.assertEqual(rc, 0, err)
        self.assertEqual(out.count("only: (groupid=0"), 1)

        # a server that refuses the job makes the client fail
        bad = self.write("bad.zub", "[bad]\nno_such_option=1\n")
        rc, out, err = self.client([a1], "--output-format=normal", bad)
        self.assertEqual(rc, 1)
        self.assertIn("no_such_option", out + err)

        # per-priority figures of a group come back with its record
        job = self.write("p.zub", "[global]\nioengine=null\nsize=1m\ngroup_reporting\n"
                                  "prioclass=2\n[a]\nprio=1\n[b]\nprio=3\n")
        rc, out, err = self.client([a1], "--output-format=normal", job)
        self.assertEqual(rc, 0, err)
        self.assertIn("clat prio 2/1/0 (50.00% of IOs) percentiles", out)
        self.assertIn("clat prio 2/3/0 (50.00% of IOs) percentiles", out)

    def test_disk_statistics_come_back(self):
        (srv, addr), = self.servers(["sock"])
        job = ["--name=f", "--ioengine=psync", "--size=4m", "--unlink=1",
               "--filename=" + os.path.join(srv.cwd, "f.dat")]
        rc, local, err = run(*job, cwd=self.dir)
        if "Disk stats (read/write):" not in local:
            self.skipTest("no block device behind the test directory")
        device = re.search(r"\n  (\S+): ios=", local).group(1)
        rc, out, err = self.client([addr], *job)
        self.assertEqual(rc, 0, err)
        self.assertIn("Disk stats (read/write):\n  %s: ios=" % device, out)
        rc, out, err = self.client([addr], "--output-format=json", *job)
        doc = json.loads(out[out.index("{"):])
        self.assertEqual([(d["name"], d["hostname"]) for d in doc["disk_util"]],
                         [(device, addr[len("sock:"):])])
        self.assertGreater(doc["disk_util"][0]["read_ios"], 0)

    def test_logs_come_back(self):
        (srv, addr), = self.servers(["sock"])
        job = self.write("l.zub", "[l]\nioengine=null\nsize=1m\nbs=4k\nrw=read\n"
                                  "write_bw_log=l\nwrite_lat_log=l\nlog_offset=1\n"
                                  "write_hist_log=l\nlog_hist_msec=10\nrate_iops=2000\n")
        rc, out, err = self.client([addr], job)
        self.assertEqual(rc, 0, err)
        host = addr[len("sock:"):].replace("/", "_")
        with open(os.path.join(self.dir, "l_bw.1.log." + host)) as f:
            rows = [line.split(", ") for line in f]
        self.assertEqual(len(rows), 256)
        self.assertEqual(sorted(int(r[4]) for r in rows), [i * 4096 for i in range(256)])
        with open(os.path.join(self.dir, "l_clat.1.log." + host)) as f:
            self.assertEqual(len(f.readlines()), 256)
        with open(os.path.join(self.dir, "l_clat_hist.1.log." + host)) as f:
            hist = [line.split(", ") for line in f]
        self.assertGreater(len(hist), 0)
        self.assertTrue(all(len(r) == 3 + 1856 for r in hist))
        self.assertTrue(0 < sum(sum(int(v) for v in r[3:]) for r in hist) <= 256)
        self.assertEqual(os.listdir(srv.cwd), ["s.sock"])

        # compressed in memory on the server, text at the client; stored compressed as such
        for extra, name in (("log_compression=64k\n", "c_bw.1.log."),
                            ("log_compression=64k\nlog_store_compressed=1\n", "s_bw.1.log.fz.")):
            prefix = name.split("_")[0]
            job = self.write(prefix + ".zub", "[%s]\nioengine=null\nsize=4m\nbs=4k\n"
                                              "write_bw_log=%s\nlog_offset=1\n%s" %
                             (prefix, prefix, extra))
            rc, out, err = self.client([addr], "--output-format=terse", job)
            self.assertEqual(rc, 0, err)
            path = os.path.join(self.dir, name + host)
            if name.endswith(".fz."):
                data = open(path, "rb").read()
                raw = b""
                while data:
                    d = zlib.decompressobj()
                    raw += d.decompress(data)
                    data = d.unused_data
                samples = zubpeer.parse_samples(raw, True)
            else:
                samples = [[int(v) for v in line.split(",")] for line in open(path)]
            self.assertEqual(sorted(s[4] for s in samples), [i * 4096 for i in range(1024)],
                             name)

    def test_a_server_killed_mid_run(self):
        (s1, a1), (s2, a2) = self.servers(["sock", "sock"])
        proc = start("--client=" + a1, "--client=" + a2, "--name=long", "--ioengine=null",
                     "--thread", "--time_based", "--runtime=60", "--rate_iops=100", "--size=1m",
                     cwd=self.dir)
        def running(s):
            return any(children(c) for c in s.connection_pids())

        wait_for(lambda: running(s1) and running(s2), what="runs on both servers")
        os.killpg(s1.proc.pid, signal.SIGKILL)
        s1.proc.wait()
        os.killpg(s2.proc.pid, signal.SIGTERM)
        rc, out, err = zubtest.finish(proc, timeout=120)
        self.assertEqual(rc, 1)
        self.assertIn("client: host=%s disconnected" % a1[5:], out)

    def test_a_client_killed_mid_run(self):
        (srv, addr), = self.servers(["sock"])
        proc = subprocess.Popen([ZUB, "--client=" + addr, "--name=long", "--ioengine=null",
                                 "--thread", "--time_based", "--runtime=60", "--rate_iops=100",
                                 "--size=1m"], cwd=self.dir, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        conn = wait_for(lambda: srv.connection_pids(), what="connection")
        wait_for(lambda: children(conn[0]), what="job process")
        proc.kill()
        proc.wait()
        # the run of a vanished client ends, and the next client is served
        wait_for(lambda: not srv.connection_pids(), 60, "connection end")
        rc, out, err = self.client([addr], *NULL_JOB)
        self.assertEqual(rc, 0, err)

        # an interrupted client tells its servers to stop and reports what ran
        wait_for(lambda: not srv.connection_pids(), 60, "connection end")
        proc = start("--client=" + addr, "--name=long", "--ioengine=null", "--thread",
                     "--time_based", "--runtime=60", "--rate_iops=100", "--size=1m",
                     cwd=self.dir)
        wait_for(lambda: any(children(c) for c in srv.connection_pids()), what="job process")
        proc.send_signal(signal.SIGINT)
        rc, out, err = zubtest.finish(proc, timeout=60)
        self.assertIn("long: (groupid=0, jobs=1)", out)

    def test_remote_files_hosts_file_and_remote_trigger(self):
        (s1, a1), (s2, a2) = self.servers(["sock", "sock"])
        with open(os.path.join(s1.cwd, "remote.zub"), "w") as f:
            f.write("[rem]\nioengine=null\nsize=1m\n")
        rc, out, err = self.client([a1], "--remote-config=remote.zub")
        self.assertEqual(rc, 0, err)
        self.assertIn("rem: (groupid=0", out)

        hosts = self.write("hosts", "%s\n%s\n" % (a1, a2))
        start = time.monotonic()
        rc, out, err = self.client([hosts], "--name=long", "--ioengine=null", "--thread",
                                   "--time_based", "--runtime=60", "--rate_iops=100",
                                   "--size=1m", "--trigger-timeout=2",
                                   "--trigger-remote=touch triggered")
        self.assertEqual(rc, 0, err)
        self.assertLess(time.monotonic() - start, 50)
        for s in (s1, s2):
            wait_for(lambda: os.path.exists(os.path.join(s.cwd, "triggered")), 30,
                       "trigger command on " + s.cwd)

    def test_progress_line_sums_the_servers(self):
        (s1, a1), (s2, a2) = self.servers(["sock", "sock"])
        rc, out, err = self.client([a1, a2], "--eta=always", "--name=p", "--ioengine=null",
                                   "--thread", "--time_based", "--runtime=3",
                                   "--rate_iops=200", "--size=1m")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"Jobs: 2 \(f=\d+\)")


class FuzzTest(ServerTest):
    """Mutated frames against a server: no crash, no hang, the next connection served."""

    SAFE = [OP["JOB"], OP["JOBLINE"], OP["LOAD_FILE"], OP["UPDATE_JOB"], OP["SENDFILE"],
            OP["PROBE"], OP["SEND_ETA"], OP["QUIT"]]

    def mutate(self, rng, data):
        data = bytearray(data)
        for _ in range(rng.randrange(1, 8)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        return bytes(data)

    def test_mutated_frames(self):
        rng = random.Random(19)
        seeds = [zubpeer.job(b"[f]\nioengine=null\nsize=1m\nbs=4k\n" * 3),
                 zubpeer.jobline([b"zub", b"--name=f", b"--ioengine=null", b"--size=1m"]),
                 zubpeer.load_file(b"nonexistent.zub"),
                 struct.pack("<II", 1, 0) + bytes(zubpeer.TOP_SIZE),
                 zubpeer.sendfile_reply(b"data"), zubpeer.probe()]
        for i in range(250):
            p = self.peer()
            p.sock.settimeout(20)
            seed = rng.choice(seeds)
            if i % 2:
                # checks recomputed: the payload's own lengths are what is tested
                data = zubpeer.frames(rng.choice(self.SAFE), self.mutate(rng, seed))
            else:
                data = self.mutate(rng, zubpeer.frames(rng.choice(self.SAFE), seed))
                # a mutation that makes a valid RUN, EXIT or trigger is not sent
                if data[2] in (OP["RUN"], OP["EXIT"], OP["VTRIGGER"]):
                    p.close()
                    continue
            try:
                p.send_raw(data)
                p.sock.shutdown(socket.SHUT_WR)
                p.recv_all()
            except (BrokenPipeError, ConnectionResetError, zubpeer.ProtocolError):
                pass
            except socket.timeout:
                self.fail("server hung on frame %d" % i)
            p.close()
        self.assertServes()
        wait_for(lambda: not self.server.connection_pids(), 60, "connections to end")


if __name__ == "__main__":
    unittest.main()
