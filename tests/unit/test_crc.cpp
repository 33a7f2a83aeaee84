/*
 * Checks the checksum and digest functions against fixed values, a Python reference script, the
 * system's cksum and their own results when fed in pieces. Most comparisons go through
 * all_digests, which turns each result for a buffer into hex text under a name. The script prints
 * the same names, so a digest must be added or renamed in both places. Buffers come from
 * generators with fixed seeds, so a failure can be repeated. The comparisons with outside programs
 * pass data through a temporary directory and need python3 and cksum on the path.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <xxhash.h>
#include "crc/crc16.h"
#include "crc/crc32.h"
#include "crc/crc32c.h"
#include "crc/crc64.h"
#include "crc/crc7.h"
#include "crc/crc_t10dif.h"
#include "crc/fnv.h"
#include "crc/jhash.h"
#include "crc/md5.h"
#include "crc/murmur3.h"
#include "crc/sha1.h"
#include "crc/sha256.h"
#include "crc/sha3.h"
#include "crc/sha512.h"

namespace {

using bytes = std::vector<uint8_t>;

// Prints bytes in memory order, so for an array of words the text depends on the byte order of the
// host. SHA-1 therefore has its own helper.
std::string hex(const void *p, size_t len)
{
	static const char digits[] = "0123456789abcdef";
	const uint8_t *b = static_cast<const uint8_t *>(p);
	std::string s;
	for (size_t i = 0; i < len; i++) {
		s += digits[b[i] >> 4];
		s += digits[b[i] & 15];
	}
	return s;
}

// Writes no leading zeros, to match the '%x' of the Python script: a CRC of 0x0a is "a" on both
// sides. A 64-bit value needs at most 16 digits, well within the buffer.
std::string hexnum(uint64_t v)
{
	char buf[32];
	snprintf(buf, sizeof(buf), "%llx", (unsigned long long)v);
	return buf;
}

/* SHA-1 words, most significant byte first: the standard digest's text. */
std::string sha1_hex(const uint32_t *H)
{
	std::string s;
	for (int i = 0; i < 5; i++) {
		// Eight digits and the terminating null. The padding in %08x matters, since a word such as
		// 0x00000012 would otherwise lose six digits of the digest.
		char buf[9];
		snprintf(buf, sizeof(buf), "%08x", H[i]);
		s += buf;
	}
	return s;
}

/* Every digest of one buffer, by name, as lower-case hex. */
std::map<std::string, std::string> all_digests(const uint8_t *p, size_t len)
{
	std::map<std::string, std::string> r;

	// The pattern for all digests here: the caller owns the output array, hooks it into a zeroed
	// context before init, and reads the result from the array after final.
	uint32_t md5[4];
	struct zub_md5_ctx md5_ctx = {};
	md5_ctx.hash = md5;
	zub_md5_init(&md5_ctx);
	zub_md5_update(&md5_ctx, p, len);
	zub_md5_final(&md5_ctx);
	r["md5"] = hex(md5, sizeof(md5));	/* host order is digest order here */

	uint32_t sha1[5];
	struct zub_sha1_ctx sha1_ctx = {};
	sha1_ctx.H = sha1;
	zub_sha1_init(&sha1_ctx);
	zub_sha1_update(&sha1_ctx, p, len);
	zub_sha1_final(&sha1_ctx);
	r["sha1"] = sha1_hex(sha1);

	// The buffer is a full 64-byte block, not the 32 bytes of a standard SHA-256, because this
	// variant's result takes up all of it: 8 bytes from the hash state, then the last 56 bytes of
	// the final padded block.
	uint8_t sha256[64];
	struct zub_sha256_ctx sha256_ctx = {};
	sha256_ctx.buf = sha256;
	zub_sha256_init(&sha256_ctx);
	zub_sha256_update(&sha256_ctx, p, (uint32_t)len);
	zub_sha256_final(&sha256_ctx);
	r["sha256v"] = hex(sha256, sizeof(sha256));

	// The context works in a buffer of 128 bytes, the SHA-512 block size, and the digest ends up
	// in its first 64.
	uint8_t sha512[128];
	struct zub_sha512_ctx sha512_ctx = {};
	sha512_ctx.buf = sha512;
	zub_sha512_init(&sha512_ctx);
	zub_sha512_update(&sha512_ctx, p, len);
	zub_sha512_final(&sha512_ctx);
	r["sha512"] = hex(sha512, 64);

	// The four sizes share update and final; only init differs. The length is the digest size in
	// bytes, for example 224 / 8 = 28.
	static const struct {
		const char *name;
		void (*init)(struct zub_sha3_ctx *);
		size_t len;
	} sha3s[] = {
		{ "sha3_224", zub_sha3_224_init, 28 },
		{ "sha3_256", zub_sha3_256_init, 32 },
		{ "sha3_384", zub_sha3_384_init, 48 },
		{ "sha3_512", zub_sha3_512_init, 64 },
	};
	for (const auto &v : sha3s) {
		// Large enough for the longest digest. For the shorter ones only the first v.len bytes are
		// read.
		uint8_t out[64];
		struct zub_sha3_ctx ctx = {};
		ctx.sha = out;
		v.init(&ctx);
		zub_sha3_update(&ctx, p, len);
		zub_sha3_final(&ctx);
		r[v.name] = hex(out, v.len);
	}

	// The functions with a leading 0 take a running CRC as first argument, so they can be chained.
	// The others are called once for the whole buffer.
	r["crc7"] = hexnum(zub_crc7(p, len));
	r["crc16"] = hexnum(zub_crc16(p, len));
	r["t10dif"] = hexnum(zub_crc_t10dif(0, p, len));
	r["crc32"] = hexnum(zub_crc32(p, len));
	// Calls the table version directly, so the result does not depend on which instructions the
	// CPU has.
	r["crc32c"] = hexnum(crc32c_sw(p, len));
	r["crc64"] = hexnum(zub_crc64(p, len));
	r["crc64nvme"] = hexnum(zub_crc64_nvme(0, p, len));
	// The seed 0x8989 is repeated in the Python script for jhash, murmur3 and fnv; the two must
	// stay equal.
	r["jhash"] = hexnum(jhash(p, (uint32_t)len, 0x8989));
	r["murmur3"] = hexnum(murmurhash3(p, (uint32_t)len, 0x8989));
	r["fnv"] = hexnum(fnv(p, len, 0x8989));
	return r;
}

/*
 * Reference models, each first checked against published values: hashlib,
 * zlib and bitwise CRCs from their parameters, lookup3 and MurmurHash3
 * written out from their descriptions, and the SHA-256 variant built on a
 * compression function that must reproduce hashlib's SHA-256.
 */
const char *reference_py = R"PY(
import hashlib, struct, sys, zlib

M32 = 0xffffffff
M64 = (1 << 64) - 1

def crc(width, poly, init, refin, refout, xorout, data):
    top = 1 << (width - 1)
    mask = (1 << width) - 1
    reg = init
    for byte in data:
        for i in range(8):
            bit = (byte >> i) & 1 if refin else (byte >> (7 - i)) & 1
            fb = ((reg & top) != 0) ^ bit
            reg = (reg << 1) & mask
            if fb:
                reg ^= poly
    if refout:
        reg = int(format(reg, '0%db' % width)[::-1], 2)
    return reg ^ xorout

CRCS = {
    'crc7': (7, 0x09, 0, False, False, 0, 0x75),
    'crc16': (16, 0x8005, 0, True, True, 0, 0xbb3d),
    't10dif': (16, 0x8bb7, 0, False, False, 0, 0xd0db),
    'crc32': (32, 0x04c11db7, 0, False, False, 0, 0x89a1897f),
    'crc32c': (32, 0x1edc6f41, M32, True, True, 0, 0x1cf96d7c),
    'crc64': (64, 0xad93d23594c935a9, 0, True, True, 0, 0xe9c6d914c4b8d9ca),
    'crc64nvme': (64, 0xad93d23594c93659, M64, True, True, M64, 0xae8b14860a799888),
}
# Catalogue checks of the standard parameter sets (the table above only adds
# the system's own init/xorout for crc32 and crc32c).
assert crc(32, 0x04c11db7, M32, False, False, M32, b'123456789') == 0xfc891918  # BZIP2
assert crc(32, 0x1edc6f41, M32, True, True, M32, b'123456789') == 0xe3069283    # ISCSI
for p in CRCS.values():
    assert crc(*p[:6], b'123456789') == p[6], p

def rev8(b):
    return int(format(b, '08b')[::-1], 2)

def crc32_zlib(data):
    # zlib's reflected CRC-32 over bit-reversed bytes is the plain CRC;
    # start value all ones and undoing zlib's final inversion give init 0.
    r = zlib.crc32(bytes(rev8(b) for b in data), M32) ^ M32
    return int(format(r, '032b')[::-1], 2)

def rol(v, s):
    return ((v << s) | (v >> (32 - s))) & M32

def lookup3(data, initval, golden):
    n = len(data)
    a = b = c = (golden + n + initval) & M32
    if n == 0:
        return c
    k = data
    while n > 12:
        a = (a + struct.unpack_from('<I', k, 0)[0]) & M32
        b = (b + struct.unpack_from('<I', k, 4)[0]) & M32
        c = (c + struct.unpack_from('<I', k, 8)[0]) & M32
        a = (a - c) & M32; a ^= rol(c, 4);  c = (c + b) & M32
        b = (b - a) & M32; b ^= rol(a, 6);  a = (a + c) & M32
        c = (c - b) & M32; c ^= rol(b, 8);  b = (b + a) & M32
        a = (a - c) & M32; a ^= rol(c, 16); c = (c + b) & M32
        b = (b - a) & M32; b ^= rol(a, 19); a = (a + c) & M32
        c = (c - b) & M32; c ^= rol(b, 4);  b = (b + a) & M32
        k = k[12:]
        n -= 12
    t = k + bytes(12 - n)
    a = (a + struct.unpack_from('<I', t, 0)[0]) & M32
    b = (b + struct.unpack_from('<I', t, 4)[0]) & M32
    c = (c + struct.unpack_from('<I', t, 8)[0]) & M32
    c ^= b; c = (c - rol(b, 14)) & M32
    a ^= c; a = (a - rol(c, 11)) & M32
    b ^= a; b = (b - rol(a, 25)) & M32
    c ^= b; c = (c - rol(b, 16)) & M32
    a ^= c; a = (a - rol(c, 4)) & M32
    b ^= a; b = (b - rol(a, 14)) & M32
    c ^= b; c = (c - rol(b, 24)) & M32
    return c

# lookup3.c's own driver values (start constant 0xdeadbeef).
assert lookup3(b'', 0, 0xdeadbeef) == 0xdeadbeef
assert lookup3(b'', 0xdeadbeef, 0xdeadbeef) == 0xbd5b7dde
assert lookup3(b'Four score and seven years ago', 0, 0xdeadbeef) == 0x17770551
assert lookup3(b'Four score and seven years ago', 1, 0xdeadbeef) == 0xcd628161

def murmur3(data, seed):
    c1, c2 = 0xcc9e2d51, 0x1b873593
    h = seed
    n = len(data) // 4 * 4
    def scramble(k):
        k = (k * c1) & M32
        return (rol(k, 15) * c2) & M32
    for i in range(0, n, 4):
        h ^= scramble(struct.unpack_from('<I', data, i)[0])
        h = (rol(h, 13) * 5 + 0xe6546b64) & M32
    tail = data[n:]
    if tail:
        h ^= scramble(int.from_bytes(tail, 'little'))
    h ^= len(data)
    h ^= h >> 16; h = (h * 0x85ebca6b) & M32
    h ^= h >> 13; h = (h * 0xc2b2ae35) & M32
    return h ^ (h >> 16)

assert murmur3(b'', 0) == 0
assert murmur3(b'', 1) == 0x514e28b7
assert murmur3(b'', 0xffffffff) == 0x81f16f39
assert murmur3(b'\0\0\0\0', 0) == 0x2362f9de
assert murmur3(b'a', 0x9747b28c) == 0x7fa09ea6
assert murmur3(b'abc', 0x9747b28c) == 0xc84a62dd
assert murmur3(b'Hello, world!', 0x9747b28c) == 0x24884cba

def fnv(data, hval):
    n = len(data) // 8 * 8
    for i in range(0, n, 8):
        hval = (hval * 0x100000001b3) & M64
        hval ^= struct.unpack_from('<Q', data, i)[0]
    if len(data) > n:
        hval = (hval * 0x100000001b3) & M64
        hval ^= int.from_bytes(data[n:], 'big')
    return hval

K256 = [int(x, 16) for x in '''
428a2f98 71374491 b5c0fbcf e9b5dba5 3956c25b 59f111f1 923f82a4 ab1c5ed5
d807aa98 12835b01 243185be 550c7dc3 72be5d74 80deb1fe 9bdc06a7 c19bf174
e49b69c1 efbe4786 0fc19dc6 240ca1cc 2de92c6f 4a7484aa 5cb0a9dc 76f988da
983e5152 a831c66d b00327c8 bf597fc7 c6e00bf3 d5a79147 06ca6351 14292967
27b70a85 2e1b2138 4d2c6dfc 53380d13 650a7354 766a0abb 81c2c92e 92722c85
a2bfe8a1 a81a664b c24b8b70 c76c51a3 d192e819 d6990624 f40e3585 106aa070
19a4c116 1e376c08 2748774c 34b0bcb5 391c0cb3 4ed8aa4a 5b9cca4f 682e6ff3
748f82ee 78a5636f 84c87814 8cc70208 90befffa a4506ceb bef9a3f7 c67178f2
'''.split()]

def ror(v, s):
    return ((v >> s) | (v << (32 - s))) & M32

def compress(st, blk):
    w = list(struct.unpack('>16I', blk))
    for i in range(16, 64):
        s0 = ror(w[i-15], 7) ^ ror(w[i-15], 18) ^ (w[i-15] >> 3)
        s1 = ror(w[i-2], 17) ^ ror(w[i-2], 19) ^ (w[i-2] >> 10)
        w.append((w[i-16] + s0 + w[i-7] + s1) & M32)
    a, b, c, d, e, f, g, h = st
    for i in range(64):
        t1 = (h + (ror(e, 6) ^ ror(e, 11) ^ ror(e, 25)) + ((e & f) ^ (~e & g)) + K256[i] + w[i]) & M32
        t2 = ((ror(a, 2) ^ ror(a, 13) ^ ror(a, 22)) + ((a & b) ^ (a & c) ^ (b & c))) & M32
        a, b, c, d, e, f, g, h = (t1 + t2) & M32, a, b, c, (d + t1) & M32, e, f, g
    return [(x + y) & M32 for x, y in zip(st, (a, b, c, d, e, f, g, h))]

def sha256_blocks(data, lenfmt):
    st = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19]
    n = len(data)
    msg = data + b'\x80' + bytes((55 - n) % 64) + struct.pack(lenfmt, n * 8)
    for i in range(0, len(msg), 64):
        st = compress(st, msg[i:i+64])
    return st, msg[-64:]

def sha256_variant(data):
    st, last = sha256_blocks(data, '<Q')
    return bytes(x & 0xff for x in st) + last[8:]

for m in (b'', b'abc', bytes(range(256)) * 3):
    st, _ = sha256_blocks(m, '>Q')
    assert struct.pack('>8I', *st) == hashlib.sha256(m).digest()

buf = open(sys.argv[1], 'rb').read()
off = 0
for idx, n in enumerate(int(x) for x in sys.argv[2:]):
    d = buf[off:off + n]
    off += n
    out = {
        'md5': hashlib.md5(d).hexdigest(),
        'sha1': hashlib.sha1(d).hexdigest(),
        'sha512': hashlib.sha512(d).hexdigest(),
        'sha3_224': hashlib.sha3_224(d).hexdigest(),
        'sha3_256': hashlib.sha3_256(d).hexdigest(),
        'sha3_384': hashlib.sha3_384(d).hexdigest(),
        'sha3_512': hashlib.sha3_512(d).hexdigest(),
        'sha256v': sha256_variant(d).hex(),
        'jhash': '%x' % lookup3(d, 0x8989, 0x61c88647),
        'murmur3': '%x' % murmur3(d, 0x8989),
        'fnv': '%x' % fnv(d, 0x8989),
    }
    for name, p in CRCS.items():
        out[name] = '%x' % crc(*p[:6], d)
    assert crc32_zlib(d) == crc(*CRCS['crc32'][:6], d)
    for name, v in out.items():
        print(idx, name, v)
)PY";

// The generator is passed by reference, so successive calls continue one sequence and give
// different data. mt19937 is fully specified by the C++ standard, so a seed gives the same bytes
// on every platform.
bytes random_bytes(std::mt19937 &rng, size_t len)
{
	bytes b(len);
	for (auto &c : b)
		c = (uint8_t)rng();
	return b;
}

// mkdtemp writes the final name into the template, which therefore has to be a writable array.
// Returns an empty string on failure; callers must check this before they build paths from it.
std::string temp_dir()
{
	char tmpl[] = "/tmp/zub_test_crc_XXXXXX";
	const char *d = mkdtemp(tmpl);
	return d ? d : "";
}

// Returns void because the ASSERT macros need it. A failed one records the error and leaves this
// helper, but does not end the calling test.
void write_file(const std::string &path, const void *data, size_t len)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(fwrite(data, 1, len, f), len);
	fclose(f);
}

// Runs the command through the shell and returns its standard output. Error output is included
// only if the command redirects it. If the shell cannot be started, the result is empty.
std::string run(const std::string &cmd)
{
	std::string out;
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
		out.append(buf, n);
	// A nonzero exit status is reported as an extra line of text. MatchesReferenceModels splits
	// that line like a result, so its line count no longer fits and the test fails even if all
	// digests were printed.
	if (pclose(p) != 0)
		out += "\n<command failed>";
	return out;
}

TEST(Crc, CheckValues)
{
	static const char check[] = "123456789";
	// Nine characters, without the terminating null that sizeof would include.
	const size_t n = 9;

	EXPECT_EQ(zub_crc7(check, n), 0x75);
	EXPECT_EQ(zub_crc16(check, n), 0xbb3d);
	EXPECT_EQ(zub_crc_t10dif(0, check, n), 0xd0db);
	// This CRC-32 starts at 0 and has no final inversion, so it differs from the value of the
	// common BZIP2 form for the same polynomial.
	EXPECT_EQ(zub_crc32(check, n), 0x89a1897fU);
	// The final inversion is left out here: the usual CRC-32C check value 0xe3069283 inverted is
	// 0x1cf96d7c.
	EXPECT_EQ(crc32c_sw(check, n), 0x1cf96d7cU);
	EXPECT_EQ(zub_crc64(check, n), 0xe9c6d914c4b8d9caULL);
	EXPECT_EQ(zub_crc64_nvme(0, check, n), 0xae8b14860a799888ULL);

	// The probe has to come before zub_crc32c. Whatever it finds, the result must equal that of
	// the table version.
	crc32c_intel_probe();
	EXPECT_EQ(zub_crc32c(check, n), 0x1cf96d7cU);
}

TEST(Crc, EmptyAndChained)
{
	// Without input the start value comes back: 0 for this CRC-32 and all ones for CRC-32C, which
	// has no final inversion to undo it.
	EXPECT_EQ(zub_crc32("", 0), 0U);
	EXPECT_EQ(crc32c_sw("", 0), 0xffffffffU);
	// The inversions at start and end cancel out when there is no data, so a running value passes
	// through unchanged. Chaining relies on this.
	EXPECT_EQ(zub_crc64_nvme(0x123456789abcdefULL, "", 0), 0x123456789abcdefULL);

	// The result of one piece is the start argument of the next; "12345" and then "6789" must give
	// the check value of the whole string.
	EXPECT_EQ(zub_crc64_nvme(zub_crc64_nvme(0, "12345", 5), "6789", 4),
		  0xae8b14860a799888ULL);
	EXPECT_EQ(zub_crc_t10dif(zub_crc_t10dif(0, "1234", 4), "56789", 5), 0xd0db);
}

/* Published digests of "abc", in the layout each function leaves them. */
TEST(Crc, PublishedDigests)
{
	const auto d = all_digests(reinterpret_cast<const uint8_t *>("abc"), 3);

	EXPECT_EQ(d.at("md5"), "900150983cd24fb0d6963f7d28e17f72");
	EXPECT_EQ(d.at("sha512"),
		  "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
		  "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
	EXPECT_EQ(d.at("sha3_256"),
		  "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
	EXPECT_EQ(d.at("sha3_224"),
		  "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf");

	/* SHA-1 stays as host-order words in the caller's array. */
	uint32_t H[5];
	// Compares the words as numbers in memory, so it fails if zub_sha1_final ever swaps them to
	// big-endian bytes. sha1_hex depends on the same layout.
	struct zub_sha1_ctx ctx = {};
	ctx.H = H;
	zub_sha1_init(&ctx);
	zub_sha1_update(&ctx, "abc", 3);
	zub_sha1_final(&ctx);
	const uint32_t want[5] = { 0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d };
	EXPECT_EQ(memcmp(H, want, sizeof(want)), 0);

	EXPECT_EQ(XXH32("", 0, 0), 0x02cc5d05U);
}

TEST(Crc, Sha256VariantExamples)
{
	// 96 hex digits, or 48 zero bytes.
	const std::string zeros48(96, '0');

	// A null pointer is passed with length 0, so no function may read from it. The padded block is
	// 0x80 and then zeros; the 0x80 lies in the first 8 bytes, which the variant replaces with
	// state bytes, so 56 zero bytes, or 112 digits, follow.
	EXPECT_EQ(all_digests(nullptr, 0).at("sha256v"),
		  "4214c824e44c1b55" + std::string(112, '0'));
	// Three bytes are 24 bits, or 0x18. The variant stores the bit count with its lowest byte
	// first, so the last 8 bytes read 18 00 00 and so on, where standard SHA-256 would end in 18.
	EXPECT_EQ(all_digests(reinterpret_cast<const uint8_t *>("abc"), 3).at("sha256v"),
		  "ecd746f40a9bf568" + zeros48 + "1800000000000000");
}

TEST(Crc, FnvExample)
{
	// Fewer than 8 bytes form one tail word, with the first byte the most significant: 1, 2, 3
	// become 0x010203. With a start value of 0 the multiplication gives 0, so the tail is the
	// whole result.
	const uint8_t b[3] = { 1, 2, 3 };
	EXPECT_EQ(fnv(b, 3, 0), 0x010203ULL);
}

/* Lengths around every block and word boundary the digests care about. */
const size_t lengths[] = {
	0, 1, 3, 4, 7, 8, 9, 11, 12, 13, 55, 56, 57, 63, 64, 65, 71, 72, 73,
	103, 104, 105, 111, 112, 113, 119, 127, 128, 129, 135, 136, 137, 143,
	144, 145, 200, 1000, 4099,
};

TEST(Crc, MatchesReferenceModels)
{
	std::mt19937 rng(0x8989);
	std::vector<bytes> bufs;
	bytes all;
	std::string args;

	// The lengths sit on both sides of the padding limits. For SHA-256, 55 + 1 + 8 = 64 still fits
	// in one block and 56 does not; for SHA-512 the limit is 111 + 1 + 16 = 128. The SHA-3 block
	// sizes 72, 104, 136 and 144 are covered in the same way.
	for (size_t len : lengths) {
		bufs.push_back(random_bytes(rng, len));
		all.insert(all.end(), bufs.back().begin(), bufs.back().end());
		// The buffers are written to one file without separators. The script cuts them apart again
		// by these lengths, so both must be in the same order.
		args += " " + std::to_string(len);
	}

	const std::string dir = temp_dir();
	ASSERT_FALSE(dir.empty());
	// In a raw string literal the \0 sequences of the script stay as two characters, so strlen
	// does reach the end of the text.
	write_file(dir + "/ref.py", reference_py, strlen(reference_py));
	write_file(dir + "/data", all.data(), all.size());
	// With 2>&1 a failed assertion inside the script becomes part of the text that the checks
	// below print.
	const std::string out =
		run("python3 " + dir + "/ref.py " + dir + "/data" + args + " 2>&1");
	// Removed before any check of the output, so that a failed ASSERT does not leave the directory
	// behind.
	run("rm -rf " + dir);

	std::map<std::string, std::string> want;
	size_t lines = 0;
	// Splits each line at its last space: "3 crc7 4a" is stored as "4a" under the key "3 crc7".
	// Lines without a space are skipped, and a last line without a newline is still taken.
	for (size_t pos = 0; pos < out.size();) {
		size_t end = out.find('\n', pos);
		if (end == std::string::npos)
			end = out.size();
		std::string line = out.substr(pos, end - pos);
		pos = end + 1;
		size_t sp = line.rfind(' ');
		if (sp == std::string::npos)
			continue;
		want[line.substr(0, sp)] = line.substr(sp + 1);
		lines++;
	}
	ASSERT_GT(lines, 0U) << out;

	size_t compared = 0;
	for (size_t i = 0; i < bufs.size(); i++) {
		for (const auto &[name, got] : all_digests(bufs[i].data(), bufs[i].size())) {
			const std::string key = std::to_string(i) + " " + name;
			auto it = want.find(key);
			// Stops at the first missing result and prints all the output, where a missing python3
			// or a failed assertion of the script can be seen.
			ASSERT_NE(it, want.end()) << key << "\n" << out;
			EXPECT_EQ(got, it->second) << name << " of " << bufs[i].size() << " bytes";
			compared++;
		}
	}
	// The loop finds digests that the script lacks; this count finds the opposite case. With 38
	// lengths and 18 names both numbers are 684.
	EXPECT_EQ(compared, lines) << "reference printed digests the test does not compute";
}

/* The system's cksum is our CRC-32 over the data and its length, inverted. */
TEST(Crc, Crc32AgreesWithCksum)
{
	std::mt19937 rng(7);
	bytes b = random_bytes(rng, 3000);
	const std::string dir = temp_dir();
	ASSERT_FALSE(dir.empty());
	write_file(dir + "/data", b.data(), b.size());
	// Reading from standard input keeps a file name out of the output. The CRC is the first
	// number, and strtoul below stops at the space after it.
	const std::string out = run("cksum < " + dir + "/data");
	run("rm -rf " + dir);

	bytes folded = b;
	// Appends the length with its lowest byte first and without leading zero bytes: 3000 is
	// 0x0bb8, so 0xb8 and then 0x0b are added.
	for (size_t n = b.size(); n; n >>= 8)
		folded.push_back((uint8_t)n);
	const uint32_t want = ~zub_crc32(folded.data(), folded.size());
	EXPECT_EQ(strtoul(out.c_str(), nullptr, 10), want) << out;
}

TEST(Crc, Crc32cInstructionMatchesTable)
{
	// The flag is valid only after the probe. Without the skip, a CPU that lacks the instruction
	// would stop the whole test program.
	crc32c_intel_probe();
	if (!crc32c_intel_available)
		GTEST_SKIP() << "no CRC-32C instruction";

	std::mt19937 rng(42);
	bytes big = random_bytes(rng, 70000);
	for (int i = 0; i < 300; i++) {
		// Offsets 0 to 15 cover unaligned starts. The first 40 rounds take the lengths 0 to 39 in
		// turn, the rest random ones. The largest end is 15 + 69983 = 69998, still inside the
		// 70000 bytes.
		size_t off = rng() % 16;
		size_t len = (i < 40) ? (size_t)i : rng() % (big.size() - 16);
		const uint8_t *p = big.data() + off;
		ASSERT_EQ(crc32c_intel(p, len), crc32c_sw(p, len))
			<< "offset " << off << " length " << len;
	}
}

/* Feeding a buffer in random pieces gives the one-shot result. */
TEST(Crc, IncrementalEqualsOneShot)
{
	std::mt19937 rng(99);

	for (size_t len : { (size_t)0, (size_t)1, (size_t)63, (size_t)64, (size_t)129,
			    (size_t)1000, (size_t)5000 }) {
		bytes b = random_bytes(rng, len);
		const auto one = all_digests(b.data(), len);

		for (int round = 0; round < 20; round++) {
			// Rising offsets from 0 to len; piece i runs from cuts[i - 1] to cuts[i]. Two equal
			// neighbours make an empty piece, which must leave the state unchanged.
			std::vector<size_t> cuts = { 0 };
			while (cuts.back() < len) {
				size_t step = rng() % 3 == 0 ? 0 : rng() % 200;
				// One step in four goes exactly to the next 64-byte boundary: from 70 the step is
				// 64 - 6 = 58, up to 128. This tests updates that just fill a block.
				if (rng() % 4 == 0)
					step = 64 - cuts.back() % 64;
				cuts.push_back(std::min(len, cuts.back() + step));
			}
			// For length 0 the loop above adds nothing, so one empty piece is added to have each
			// update function called at least once.
			if (cuts.size() == 1)
				cuts.push_back(0);

			uint32_t md5[4], sha1[5];
			uint8_t sha256[64], sha512[128], sha3[48];
			struct zub_md5_ctx m = {};
			struct zub_sha1_ctx s1 = {};
			struct zub_sha256_ctx s256 = {};
			struct zub_sha512_ctx s512 = {};
			struct zub_sha3_ctx s3 = {};
			m.hash = md5;
			s1.H = sha1;
			s256.buf = sha256;
			s512.buf = sha512;
			s3.sha = sha3;
			zub_md5_init(&m);
			zub_sha1_init(&s1);
			zub_sha256_init(&s256);
			zub_sha512_init(&s512);
			zub_sha3_384_init(&s3);
			XXH32_state_t *x = XXH32_createState();
			ASSERT_NE(x, nullptr);
			XXH32_reset(x, 0x8989);
			// These two have no context; the running value returned for one piece is passed in
			// with the next.
			uint64_t nvme = 0;
			uint16_t dif = 0;

			for (size_t i = 1; i < cuts.size(); i++) {
				const uint8_t *p = b.data() + cuts[i - 1];
				size_t n = cuts[i] - cuts[i - 1];
				zub_md5_update(&m, p, n);
				zub_sha1_update(&s1, p, n);
				zub_sha256_update(&s256, p, (uint32_t)n);
				zub_sha512_update(&s512, p, n);
				zub_sha3_update(&s3, p, n);
				XXH32_update(x, p, n);
				nvme = zub_crc64_nvme(nvme, p, n);
				dif = zub_crc_t10dif(dif, p, n);
			}
			zub_md5_final(&m);
			zub_sha1_final(&s1);
			zub_sha256_final(&s256);
			zub_sha512_final(&s512);
			zub_sha3_final(&s3);

			EXPECT_EQ(hex(md5, sizeof(md5)), one.at("md5"));
			EXPECT_EQ(sha1_hex(sha1), one.at("sha1"));
			EXPECT_EQ(hex(sha256, 64), one.at("sha256v"));
			EXPECT_EQ(hex(sha512, 64), one.at("sha512"));
			EXPECT_EQ(hex(sha3, 48), one.at("sha3_384"));
			// all_digests has no xxHash entry, so the streamed value is compared with the
			// library's one-shot call, using the seed given to XXH32_reset.
			EXPECT_EQ(XXH32_digest(x), XXH32(b.data(), len, 0x8989));
			EXPECT_EQ(hexnum(nvme), one.at("crc64nvme"));
			EXPECT_EQ(hexnum(dif), one.at("t10dif"));
			XXH32_freeState(x);
			// Stops after the first bad round instead of repeating the failure for later cuts and
			// lengths. The state is freed before this return.
			if (HasFailure())
				return;
		}
	}
}

}
