"""Verified data as it lies on the medium, checked from outside zub, and the table of
verify methods that every engine must pass.

The oracles here are independent of zub's own code: hashlib for md5, sha1, sha512 and
sha3, xxhash (Debian's python3-xxhash) for XXH32, and small table-free CRCs and the
sha256 variant written out below from their definitions.

Another engine runs the whole table by mixing VerifyMethods into a test class:

    class IoUringVerifyTest(verify_table.VerifyMethods, zubtest.TempDirTest):
        ENGINE = ["--ioengine=io_uring"]
        DEPTH = 16

ENGINE holds the engine's options (any further options the engine needs), DEPTH the
queue depth; the table writes and reads back every method at that depth, with and
without asynchronous verify threads, checks every block against the oracles, and
checks that a flipped byte is caught with its method's message.
"""
import hashlib
import os
import struct

import xxhash

from zubtest import run

HDR = struct.Struct("<HBBIQQIIQHHI")   # the 48-byte verify header
MAGIC, VERSION = 0xACCA, 0x81


def crc(data, width, poly, init, refin, xorout=0):
    """A CRC by its published parameters, bit by bit."""
    mask = (1 << width) - 1
    reg = init
    if refin:
        rpoly = int(bin(poly)[2:].zfill(width)[::-1], 2)
        for b in data:
            reg ^= b
            for _ in range(8):
                reg = (reg >> 1) ^ rpoly if reg & 1 else reg >> 1
    else:
        top = 1 << (width - 1)
        for b in data:
            for i in range(7, -1, -1):
                bit = (b >> i) & 1
                fb = bool(reg & top) ^ bit
                reg = (reg << 1) & mask
                if fb:
                    reg ^= poly
    return (reg ^ xorout) & mask


def crc32c(data):
    # initial value all ones, no final inversion
    return crc(data, 32, 0x1EDC6F41, 0xFFFFFFFF, True)


_K256 = [
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2]


def sha256_variant(data):
    """The stored 64 bytes: the final padded block (bit count little-endian), its first
    8 bytes replaced by the low byte of each state word."""
    def rotr(x, n):
        return ((x >> n) | (x << (32 - n))) & 0xFFFFFFFF
    h = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c,
         0x1f83d9ab, 0x5be0cd19]
    n = len(data)
    msg = data + b"\x80" + b"\0" * ((55 - n) % 64) + struct.pack("<Q", n * 8)
    for off in range(0, len(msg), 64):
        w = list(struct.unpack(">16I", msg[off:off + 64]))
        for i in range(16, 64):
            s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3)
            s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10)
            w.append((w[i - 16] + s0 + w[i - 7] + s1) & 0xFFFFFFFF)
        a, b, c, d, e, f, g, hh = h
        for i in range(64):
            t1 = (hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g))
                  + _K256[i] + w[i]) & 0xFFFFFFFF
            t2 = ((rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) \
                & 0xFFFFFFFF
            a, b, c, d, e, f, g, hh = (t1 + t2) & 0xFFFFFFFF, a, b, c, (d + t1) & 0xFFFFFFFF, \
                e, f, g
        h = [(x + y) & 0xFFFFFFFF for x, y in zip(h, [a, b, c, d, e, f, g, hh])]
    return bytes(x & 0xFF for x in h) + msg[-56:]


def sha512_record(data):
    # the digest, then the tail of the final padded block the context ends with
    n = len(data)
    msg = data + b"\x80" + b"\0" * ((111 - n) % 128) + (n * 8).to_bytes(16, "big")
    return hashlib.sha512(data).digest() + msg[-64:]


def sha1_words(data):
    # five 32-bit words in host (little-endian) order
    d = hashlib.sha1(data).digest()
    return b"".join(d[i:i + 4][::-1] for i in range(0, 20, 4))


# option text -> (type byte, the record's oracle over the data, or None without record)
METHODS = {
    "md5": (2, lambda d: hashlib.md5(d).digest()),
    "crc64": (3, lambda d: struct.pack("<Q", crc(d, 64, 0xAD93D23594C935A9, 0, True))),
    "crc32": (4, lambda d: struct.pack("<I", crc(d, 32, 0x04C11DB7, 0, False))),
    "crc32c": (5, lambda d: struct.pack("<I", crc32c(d))),
    "crc16": (7, lambda d: struct.pack("<H", crc(d, 16, 0x8005, 0, True))),
    "crc7": (8, lambda d: bytes([crc(d, 7, 0x09, 0, False)])),
    "sha256": (9, sha256_variant),
    "sha512": (10, sha512_record),
    "sha3-224": (11, lambda d: hashlib.sha3_224(d).digest()),
    "sha3-256": (12, lambda d: hashlib.sha3_256(d).digest()),
    "sha3-384": (13, lambda d: hashlib.sha3_384(d).digest()),
    "sha3-512": (14, lambda d: hashlib.sha3_512(d).digest()),
    "xxhash": (15, lambda d: struct.pack("<I", xxhash.xxh32(d, seed=1).intdigest())),
    "sha1": (16, sha1_words),
    "meta": (1, None),
    "pattern_hdr": (17, None),
}
RECORD_LEN = {"md5": 16, "crc64": 8, "crc32": 4, "crc32c": 4, "crc16": 2, "crc7": 1,
              "sha256": 64, "sha512": 128, "sha3-224": 28, "sha3-256": 32, "sha3-384": 48,
              "sha3-512": 64, "xxhash": 4, "sha1": 20}


def header_size(method):
    return HDR.size + RECORD_LEN.get(method, 0)


def parse_header(block):
    keys = ("magic", "version", "type", "len", "rand_seed", "offset", "time_sec", "time_nsec",
            "numberio", "thread", "pad", "crc32")
    return dict(zip(keys, HDR.unpack_from(block)))


def check_increment(test, method, inc, file_offset, verify_offset=0):
    """One header increment as written: header fields, header CRC and record."""
    hs = header_size(method)
    if verify_offset:
        inc = inc[verify_offset:verify_offset + hs] + inc[hs:verify_offset] + \
            inc[:hs] + inc[verify_offset + hs:]
    h = parse_header(inc)
    vtype, oracle = METHODS[method]
    test.assertEqual((h["magic"], h["version"], h["type"], h["len"], h["offset"]),
                     (MAGIC, VERSION, vtype, len(inc), file_offset), method)
    test.assertEqual(h["crc32"], crc32c(inc[:44]), method)
    if oracle:
        test.assertEqual(inc[HDR.size:hs], oracle(inc[hs:]), method)
    return h


def check_medium(test, path, method, bs, interval=None, verify_offset=0, limit=None):
    """Every increment of every block of path; the headers found."""
    interval = interval or bs
    headers = []
    with open(path, "rb") as f:
        data = f.read()
    nblocks = len(data) // bs if limit is None else min(limit, len(data) // bs)
    for b in range(nblocks):
        for k in range(0, bs, interval):
            off = b * bs + k
            headers.append(check_increment(test, method, data[off:off + interval], off,
                                           verify_offset))
    return headers


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        b = f.read(1)
        f.seek(offset)
        f.write(bytes([b[0] ^ 0x10]))


class VerifyMethods:
    """The method table at the engine and depth of the class; mix into a TempDirTest."""
    ENGINE = ["--ioengine=psync"]
    DEPTH = 1
    SIZE = 256 * 1024

    def verify_job(self, path, method, *extra):
        return ["--name=vt", "--filename=" + path, "--bs=4k", "--size=%d" % self.SIZE,
                "--iodepth=%d" % self.DEPTH, "--verify=" + method, *self.ENGINE, *extra]

    def test_every_method_written_checked_and_read_back(self):
        for method in METHODS:
            for extra in ([], ["--verify_async=2", "--verify_backlog=8"]):
                with self.subTest(method=method, extra=extra):
                    path = os.path.join(self.dir, "m-" + method)
                    pat = ["--verify_pattern=0x5aa5f00f"] if method == "pattern_hdr" else []
                    rc, out, err = run(*self.verify_job(path, method, "--rw=randwrite",
                                                        *pat, *extra), cwd=self.dir)
                    self.assertEqual(rc, 0, err)
                    self.assertNotIn("verify failed", err)
                    check_medium(self, path, method, 4096)
                    # one flipped byte of the fifth block is caught: in the data, or in
                    # the header's offset field for the method that covers no data
                    flip(path, 4 * 4096 + (20 if method == "meta" else 3000))
                    rc, out, err = run(*self.verify_job(path, method, "--rw=read", *pat,
                                                        *extra), cwd=self.dir)
                    self.assertEqual(rc, 1, err)
                    if method == "meta":
                        self.assertIn("verify: bad header offset", err)
                        self.assertIn(" at file %s offset 16384, length 4096" % path, err)
                        continue
                    name = "pattern" if method == "pattern_hdr" else method
                    self.assertIn("%s: verify failed at file %s offset 16384, length 4096"
                                  % (name[:8], path), err)
