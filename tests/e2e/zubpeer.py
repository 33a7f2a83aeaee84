"""
An independent peer of zub's client/server protocol, written from the byte
layouts alone (its own CRC-16, header, fragments and payloads). It plays a
client against a zub server or a server against a zub client, to check the
bytes on the wire and to send what a zub peer never sends.
"""
import functools
import hashlib
import os
import select
import socket
import struct
import zlib

VERSION = 120
MAX_FRAGMENT = 1024
HEADER = struct.Struct("<HHIQIHH")
F_MORE = 1

OPS = ["", "QUIT", "EXIT", "JOB", "JOBLINE", "TEXT", "TS", "GS", "SEND_ETA", "ETA", "PROBE",
       "START", "STOP", "DISK_UTIL", "SERVER_START", "ADD_JOB", "RUN", "IOLOG", "UPDATE_JOB",
       "LOAD_FILE", "VTRIGGER", "SENDFILE", "JOB_OPT"]
OP = {name: code for code, name in enumerate(OPS) if name}
OP["DU"] = OP["DISK_UTIL"]

TS_SIZE = 184072
THREAD_STAT_SIZE = 183904
GS_SIZE = 164
ETA_SIZE = 168
TOP_SIZE = 25652
CLAT_PRIO_SIZE = 14912


def _crc16_table():
    table = []
    for n in range(256):
        crc = n
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
        table.append(crc)
    return table


CRC16_TABLE = _crc16_table()


def _crc16(data):
    crc = 0
    for b in data:
        crc = (crc >> 8) ^ CRC16_TABLE[(crc ^ b) & 0xFF]
    return crc


_crc16_fragment = functools.lru_cache(maxsize=256)(_crc16)


def crc16(data):
    """CRC-16/ARC: reflected polynomial 0x8005, initial value 0."""
    data = bytes(data)
    # long runs of equal fragments (padding, zeros) are checked once
    return _crc16_fragment(data) if len(data) <= MAX_FRAGMENT else _crc16(data)


def header(opcode, flags, tag, pdu, version=VERSION):
    head = struct.pack("<HHIQI", version, opcode, flags, tag, len(pdu))
    return head + struct.pack("<HH", crc16(head), crc16(pdu) if pdu else 0)


def frames(opcode, payload=b"", tag=0, last_flags=0):
    """The fragments of one command: 1024 payload bytes at most each."""
    out = []
    off = 0
    while True:
        piece = payload[off:off + MAX_FRAGMENT]
        off += len(piece)
        flags = F_MORE if off < len(payload) else last_flags
        out += [header(opcode, flags, tag, piece), piece]
        if off >= len(payload):
            return b"".join(out)


class Cmd:
    def __init__(self, opcode, flags, tag, payload, fragments):
        self.opcode, self.flags, self.tag, self.payload = opcode, flags, tag, payload
        self.fragments = fragments

    @property
    def name(self):
        return OPS[self.opcode] if self.opcode < len(OPS) else "UNKNOWN/%d" % self.opcode


class ProtocolError(Exception):
    pass


class Peer:
    """One connection, speaking the protocol over a stream socket."""

    def __init__(self, sock, timeout=30):
        self.sock = sock
        self.sock.settimeout(timeout)

    @classmethod
    def connect(cls, address, timeout=30):
        if isinstance(address, str):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        elif ":" in address[0]:
            sock = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        else:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(timeout)
        sock.connect(address)
        return cls(sock, timeout)

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendall(data)

    def send(self, opcode, payload=b"", tag=0):
        self.sock.sendall(frames(opcode, payload, tag))

    def _read(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("peer closed")
            buf += chunk
        return bytes(buf)

    def recv(self):
        """One reassembled command, every header and payload checked."""
        payload = bytearray()
        first = None
        fragments = []
        while True:
            raw = self._read(HEADER.size)
            version, opcode, flags, tag, pdu_len, cmd_crc, pdu_crc = HEADER.unpack(raw)
            if crc16(raw[:20]) != cmd_crc:
                raise ProtocolError("header crc")
            if version != VERSION:
                raise ProtocolError("version %d" % version)
            if pdu_len > MAX_FRAGMENT:
                raise ProtocolError("fragment of %d bytes" % pdu_len)
            if first is None:
                first = (opcode, tag)
            elif opcode != first[0]:
                raise ProtocolError("fragment opcode mismatch")
            pdu = self._read(pdu_len) if pdu_len else b""
            if pdu_len and crc16(pdu) != pdu_crc:
                raise ProtocolError("payload crc")
            if not pdu_len and pdu_crc:
                raise ProtocolError("crc on empty payload")
            fragments.append((flags, tag, pdu_len))
            payload += pdu
            if not pdu_len or not flags & F_MORE:
                return Cmd(first[0], flags, first[1], bytes(payload), fragments)

    def readable(self, timeout):
        return bool(select.select([self.sock], [], [], timeout)[0])

    def recv_until(self, opcode, limit=100000):
        """Commands up to and including the first of opcode."""
        got = []
        for _ in range(limit):
            cmd = self.recv()
            got.append(cmd)
            if cmd.opcode == opcode:
                return got
        raise ProtocolError("no %s" % OPS[opcode])

    def recv_all(self):
        """Every command until the peer closes the connection."""
        got = []
        try:
            while True:
                got.append(self.recv())
        except (EOFError, ConnectionResetError):
            return got


# ---- payloads ----

def probe(server=b"sock", flags=1):
    return struct.pack("<Q", flags) + server.ljust(128, b"\0")[:128]


def parse_probe_reply(p):
    return {
        "hostname": p[0:64].split(b"\0")[0].decode(),
        "bigendian": p[64],
        "version": p[65:97].split(b"\0")[0].decode(),
        "os": p[97], "arch": p[98], "bpp": p[99],
        "cpus": struct.unpack_from("<I", p, 100)[0],
        "flags": struct.unpack_from("<Q", p, 104)[0],
    }


def probe_reply(hostname=b"pyserver", os_code=1, arch=1, flags=1):
    return (hostname.ljust(64, b"\0") + b"\0" + b"zub-3.42".ljust(32, b"\0") +
            bytes([os_code, arch, 8]) + struct.pack("<IQ", 4, flags))


def jobline(args, client_type=1):
    body = b"".join(struct.pack("<H", len(a) + 1) + a + b"\0" for a in args)
    return struct.pack("<HH", len(args), client_type) + body


def job(text, client_type=1):
    return struct.pack("<II", len(text), client_type) + text + b"\0"


def load_file(path, client_type=1):
    return struct.pack("<HH", len(path), client_type) + path + b"\0"


def vtrigger(cmd=b""):
    return struct.pack("<H", len(cmd)) + cmd


def sendfile_reply(data=b"", error=0, size=None):
    return struct.pack("<II", len(data) if size is None else size, error) + data


def text(msg, level=2, buf_len=None):
    return struct.pack("<IIQQ", level, len(msg) if buf_len is None else buf_len, 0, 0) + msg


def parse_text(p):
    level, buf_len = struct.unpack_from("<II", p, 0)
    return level, p[24:24 + buf_len]


def start(jobs, stat_outputs):
    return struct.pack("<II", jobs, stat_outputs)


def stop(error=0, signal=0):
    return struct.pack("<II", error, signal)


def parse_job_option(p):
    glob, truncated, groupid = struct.unpack_from("<HHI", p, 0)
    return (glob, truncated, groupid, p[8:72].split(b"\0")[0].decode(),
            p[72:200].split(b"\0")[0].decode())


# thread_stat fields the tests read or set, at their offsets
TS_OFF = {
    "name": 0, "error": 256, "thread_number": 260, "groupid": 264, "members": 536,
    "total_io_u": 150736, "io_bytes": 150832, "runtime": 150856, "ss_dur": 183740,
    "ss_state": 183748, "ss_iops_data": 183824, "clat_prio": 183848, "nr_clat_prio": 183872,
}


def thread_stat(name=b"pyjob", read_bytes=0, runtime_ms=0, ios=0, thread_number=1):
    """A TS payload with a job's name and read figures; everything else zero."""
    ts = bytearray(TS_SIZE)
    ts[0:len(name)] = name
    struct.pack_into("<III", ts, TS_OFF["error"], 0, thread_number, 0)
    struct.pack_into("<I", ts, TS_OFF["members"], 1)
    struct.pack_into("<Q", ts, TS_OFF["total_io_u"], ios)
    struct.pack_into("<Q", ts, TS_OFF["io_bytes"], read_bytes)
    struct.pack_into("<Q", ts, TS_OFF["runtime"], runtime_ms)
    # group_run_stats after the record: max_run, min_run, max_bw, min_bw, iobytes, agg
    gs = struct.pack("<3Q3Q3Q3Q3Q3QIIIII", runtime_ms, 0, 0, runtime_ms, 0, 0,
                     0, 0, 0, 0, 0, 0, read_bytes, 0, 0, 0, 0, 0, 1024, 1024, 4, 0, 0)
    ts[THREAD_STAT_SIZE:THREAD_STAT_SIZE + GS_SIZE] = gs
    return ts


def iolog_head(nr_samples, name, log_type=4, compressed=0, log_offset=0, thread_number=1,
               per_job_logs=1, coarseness=0, issue_time=0):
    return (struct.pack("<QIIIIIIII", nr_samples, thread_number, log_type, compressed,
                        log_offset, 0, issue_time, coarseness, per_job_logs) +
            name.ljust(256, b"\0")[:256])


def sample(time_ms, value, ddir, bs, offset=None):
    """A stored 40-byte log sample, 48 with an offset."""
    flags = 0x80000000 if offset is not None else 0
    s = struct.pack("<QQQIHHQ", time_ms, value, 0, ddir | flags, 0, 0, bs)
    return s + (struct.pack("<Q", offset) if offset is not None else b"")


def parse_samples(data, with_offset):
    size = 48 if with_offset else 40
    out = []
    for i in range(0, len(data) - size + 1, size):
        t, v0, _v1, ddir, prio, _pad, bs = struct.unpack_from("<QQQIHHQ", data, i)
        off = struct.unpack_from("<Q", data, i + 40)[0] if with_offset else None
        out.append((t, v0, ddir & 0x0FFFFFFF, bs, off))
    return out


def inflate(data):
    return zlib.decompress(data)


# ---- the option record ----

# The network form of a job's options: offset, field and type of every field.
OPTION_PACK = """
0 set_options u64[8] | 64 description u8[256] | 320 name u8[256] | 576 wait_for u8[256]
832 directory u8[256] | 1088 filename u8[256] | 1344 filename_format u8[256]
1600 opendir u8[256] | 1856 ioengine u8[256] | 2112 mmapfile u8[256] | 2368 td_ddir u32
2372 rw_seq u32 | 2376 kb_base u32 | 2380 unit_base u32 | 2384 ddir_seq_nr u32
2388 ddir_seq_add u64 | 2396 iodepth u32 | 2400 iodepth_low u32 | 2404 iodepth_batch u32
2408 iodepth_batch_complete_min u32 | 2412 iodepth_batch_complete_max u32
2416 serialize_overlap u32 | 2420 size u64 | 2428 io_size u64 | 2436 size_percent u32
2440 size_nz u32 | 2444 io_size_percent u32 | 2448 io_size_nz u32 | 2452 fill_device u32
2456 file_append u32 | 2460 unique_filename u32 | 2464 file_size_low u64
2472 file_size_high u64 | 2480 start_offset u64 | 2488 start_offset_align u64
2496 start_offset_nz u32 | 2500 bs u64[3] | 2524 ba u64[3] | 2548 min_bs u64[3]
2572 max_bs u64[3] | 2596 bssplit bssplit[3][64] | 5668 bssplit_nr u32[3]
5680 ignore_error u32[3][128] | 7216 ignore_error_nr u32[3] | 7228 error_dump u32
7232 nr_files u32 | 7236 open_files u32 | 7240 filetype u32 | 7244 file_lock_mode u32
7248 odirect u32 | 7252 oatomic u32 | 7256 invalidate_cache u32 | 7260 create_serialize u32
7264 create_fsync u32 | 7268 create_on_open u32 | 7272 create_only u32 | 7276 end_fsync u32
7280 pre_read u32 | 7284 sync_io u32 | 7288 write_hint u32 | 7292 verify u32
7296 do_verify u32 | 7300 verify_interval u32 | 7304 verify_offset u32
7308 verify_pattern_bytes u32 | 7312 verify_pattern_interval u32 | 7316 verify_fatal u32
7320 verify_dump u32 | 7324 verify_async u32 | 7328 verify_backlog u64
7336 verify_batch u32 | 7340 experimental_verify u32 | 7344 verify_state u32
7348 verify_state_save u32 | 7352 verify_write_sequence u32 | 7356 verify_header_seed u32
7360 use_thread u32 | 7364 unlink u32 | 7368 unlink_each_loop u32 | 7372 do_disk_util u32
7376 override_sync u32 | 7380 rand_repeatable u32 | 7384 rand_seed u64
7392 log_avg_msec u32 | 7396 log_hist_msec u32 | 7400 log_hist_coarseness u32
7404 log_max u32 | 7408 log_offset u32 | 7412 log_gz u32 | 7416 log_gz_store u32
7420 log_alternate_epoch u32 | 7424 log_alternate_epoch_clock_id u32 | 7428 norandommap u32
7432 softrandommap u32 | 7436 pcrandom u32 | 7440 pcr_num_regions u32
7444 pcr_cache_size u64 | 7452 pcr_over_provisioning zub_fp64_t | 7468 bs_unaligned u32
7472 fsync_on_close u32 | 7476 bs_is_seq_rand u32 | 7480 random_distribution u32
7484 exitall_error u32 | 7488 sync_file_range u32 | 7492 end_syncfs u32 | 7496 pad u32
7500 zone_split zone_split[3][256] | 19788 zone_split_nr u32[3] | 19800 zipf_theta zub_fp64_t
19816 pareto_h zub_fp64_t | 19832 gauss_dev zub_fp64_t | 19848 random_center zub_fp64_t
19864 random_generator u32 | 19868 perc_rand u32[3] | 19880 hugepage_size u32
19884 rw_min_bs u64 | 19892 fsync_blocks u32 | 19896 fdatasync_blocks u32
19900 barrier_blocks u32 | 19904 start_delay u64 | 19912 start_delay_high u64
19920 timeout u64 | 19928 ramp_time u64 | 19936 ramp_size u64 | 19944 ss_dur u64
19952 ss_ramp_time u64 | 19960 ss_state u32 | 19964 ss_limit zub_fp64_t
19980 ss_check_interval u64 | 19988 overwrite u32 | 19992 bw_avg_time u32
19996 iops_avg_time u32 | 20000 loops u32 | 20004 zone_range u64 | 20012 zone_size u64
20020 zone_capacity u64 | 20028 zone_skip u64 | 20036 lockmem u64 | 20044 zone_skip_nz u32
20048 mem_type u32 | 20052 mem_align u32 | 20056 exit_what u32 | 20060 stonewall u32
20064 new_group u32 | 20068 numjobs u32 | 20072 gpu_dev_id u32
20076 start_offset_percent u32 | 20080 cpus_allowed_policy u32 | 20084 iolog u32
20088 rwmixcycle u32 | 20092 rwmix u32[3] | 20104 comm u8[256] | 20360 nice u32
20364 ioprio u32 | 20368 ioprio_class u32 | 20372 ioprio_hint u32
20376 file_service_type u32 | 20380 group_reporting u32 | 20384 stats u32
20388 fadvise_hint u32 | 20392 fallocate_mode u32 | 20396 zero_buffers u32
20400 refill_buffers u32 | 20404 scramble_buffers u32 | 20408 buffer_pattern_bytes u32
20412 compress_percentage u32 | 20416 compress_chunk u32 | 20420 dedupe_percentage u32
20424 dedupe_mode u32 | 20428 dedupe_working_set_percentage u32 | 20432 dedupe_global u32
20436 time_based u32 | 20440 disable_lat u32 | 20444 disable_clat u32
20448 disable_slat u32 | 20452 disable_bw u32 | 20456 unified_rw_rep u32
20460 gtod_reduce u32 | 20464 gtod_cpu u32 | 20468 job_start_clock_id u32
20472 clocksource u32 | 20476 no_stall u32 | 20480 trim_percentage u32 | 20484 trim_batch u32
20488 trim_zero u32 | 20492 trim_backlog u64 | 20500 clat_percentiles u32
20504 lat_percentiles u32 | 20508 slat_percentiles u32 | 20512 percentile_precision u32
20516 pad2 u32 | 20520 percentile_list zub_fp64_t[20] | 20840 read_iolog_file u8[256]
21096 write_iolog_file u8[256] | 21352 merge_blktrace_file u8[256]
21608 merge_blktrace_scalars zub_fp64_t[20] | 21928 merge_blktrace_iters zub_fp64_t[20]
22248 write_bw_log u32 | 22252 write_lat_log u32 | 22256 write_iops_log u32
22260 write_hist_log u32 | 22264 bw_log_file u8[256] | 22520 lat_log_file u8[256]
22776 iops_log_file u8[256] | 23032 hist_log_file u8[256] | 23288 replay_redirect u8[256]
23544 exec_prerun u8[256] | 23800 exec_postrun u8[256] | 24056 thinkcycles u32
24060 thinktime u32 | 24064 thinktime_spin u32 | 24068 thinktime_blocks u32
24072 thinktime_blocks_type u32 | 24076 thinktime_iotime u32 | 24080 rate u64[3]
24104 ratemin u64[3] | 24128 ratecycle u32 | 24132 io_submit_mode u32
24136 rate_iops u32[3] | 24148 rate_iops_min u32[3] | 24160 rate_process u32
24164 rate_ign_think u32 | 24168 ioscheduler u8[256] | 24424 continue_on_error u32
24428 profile u8[256] | 24684 cgroup u8[256] | 24940 cgroup_weight u32
24944 cgroup_nodelete u32 | 24948 uid u32 | 24952 gid u32
24956 offset_increment_percent u32 | 24960 offset_increment_nz u32
24964 offset_increment u64 | 24972 number_ios u64 | 24980 latency_target u64
24988 latency_window u64 | 24996 max_latency u64[3] | 25020 latency_run u32
25024 latency_percentile zub_fp64_t | 25040 flow_id s32 | 25044 flow u32
25048 flow_sleep u32 | 25052 sig_figs u32 | 25056 block_error_hist u32
25060 replay_align u32 | 25064 replay_scale u32 | 25068 replay_time_scale u32
25072 replay_skip u32 | 25076 per_job_logs u32 | 25080 allow_create u32
25084 allow_mounted_write u32 | 25088 zone_mode u32 | 25092 max_open_zones s32
25096 ignore_zone_limits u32 | 25100 recover_zbd_write_error u32
25104 write_zone_remainder u32 | 25108 log_entries u32 | 25112 log_prio u32
25116 log_issue_time u32 | 25120 fdp u32 | 25124 dp_type u32 | 25128 dp_id_select u32
25132 dp_ids u16[128] | 25388 dp_nr_ids u32 | 25392 dp_scheme_file u8[256]
25648 num_range u32
"""

SCALAR = {"u8": 1, "u16": 2, "u32": 4, "s32": 4, "u64": 8, "zub_fp64_t": 16}


def option_fields():
    """(offset, name, base type, element count) of every field of the record."""
    fields = []
    for item in OPTION_PACK.replace("\n", "|").split("|"):
        if not item.strip():
            continue
        off, name, typ = item.split()
        base = typ.split("[")[0]
        count = 1
        for dim in typ.replace("]", "").split("[")[1:]:
            count *= int(dim)
        fields.append((int(off), name, base, count))
    return fields


FIELDS = {name: (off, base, count) for off, name, base, count in option_fields()}


def decode_options(top):
    """Every field of a received record: text, integers and floating values."""
    out = {}
    for name, (off, base, count) in FIELDS.items():
        if base == "u8":
            out[name] = top[off:off + count].split(b"\0")[0].decode("latin-1")
        elif base == "zub_fp64_t":
            vals = [struct.unpack_from("<d", top, off + 16 * i)[0] for i in range(count)]
            out[name] = vals if count > 1 else vals[0]
        elif base in SCALAR:
            fmt = {"u16": "H", "u32": "I", "s32": "i", "u64": "Q"}[base]
            vals = list(struct.unpack_from("<%d%s" % (count, fmt), top, off))
            out[name] = vals if count > 1 else vals[0]
    return out


def fnv1a64(text):
    h = 0xCBF29CE484222325
    for b in text.encode():
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


# Fields that do not travel and the ones the golden record fills by hand.
NOT_CONVERTED = {"ignore_error", "ignore_error_nr", "error_dump", "pad", "pad2"}
SPECIAL = {"bssplit", "zone_split", "dp_ids", "bssplit_nr", "zone_split_nr", "dp_nr_ids",
           "verify_pattern_bytes", "buffer_pattern_bytes"}


def golden_image():
    """
    The record a job whose every field holds a value made from its name must
    give: text fields hold their name, integers FNV-1a("name[i]") % 32767 + 1,
    floating values that hash % 1000003 / 64; the split lists, placement IDs
    and patterns are fixed (see the C++ side of the same test).
    """
    img = bytearray(TOP_SIZE + 5 + 3)
    for off, name, base, count in option_fields():
        if name in NOT_CONVERTED or name in SPECIAL:
            continue
        if base == "u8":
            img[off:off + len(name)] = name.encode()
            continue
        for i in range(count):
            h = fnv1a64("%s[%d]" % (name, i))
            if base == "zub_fp64_t":
                struct.pack_into("<d", img, off + 16 * i, (h % 1000003) / 64.0)
            else:
                size = SCALAR[base]
                img[off + size * i:off + size * (i + 1)] = \
                    (h % 32767 + 1).to_bytes(size, "little")
    o = FIELDS
    struct.pack_into("<3I", img, o["bssplit_nr"][0], 2, 0, 1)
    struct.pack_into("<QI", img, o["bssplit"][0], 4096, 60)
    struct.pack_into("<QI", img, o["bssplit"][0] + 16, 65536, 40)
    struct.pack_into("<QI", img, o["bssplit"][0] + 2 * 64 * 16, 8192, 100)
    struct.pack_into("<3I", img, o["zone_split_nr"][0], 1, 0, 0)
    struct.pack_into("<BB", img, o["zone_split"][0], 70, 30)
    struct.pack_into("<I", img, o["dp_nr_ids"][0], 3)
    struct.pack_into("<3H", img, o["dp_ids"][0], 7, 8, 9)
    struct.pack_into("<I", img, o["verify_pattern_bytes"][0], 5)
    struct.pack_into("<I", img, o["buffer_pattern_bytes"][0], 3)
    img[TOP_SIZE:] = b"VVVVVBBB"
    return bytes(img)


def golden_md5():
    return hashlib.md5(golden_image()).hexdigest()


if __name__ == "__main__":
    print(golden_md5())
