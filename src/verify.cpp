/*
 * Fills write buffers with checkable data and checks it when it is read back. populate_verify_io_u
 * fills a unit and stamps a header, and for checksum methods a record, on each increment;
 * verify_io_u walks the same increments, checking the header first and the data behind it second.
 * With verify threads, verify_io_u_async queues completed units on verify_list under io_u_lock and
 * the threads run verify_io_u on them. The rest tracks the sequence numbers of writes in flight
 * and saves them per job in a state file, which a later run loads to know where checking has to
 * stop.
 */
#include "verify.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include "compiler.h"
#include "crc/crc16.h"
#include "crc/crc32.h"
#include "crc/crc32c.h"
#include "crc/crc64.h"
#include "crc/crc7.h"
#include "crc/md5.h"
#include "crc/sha1.h"
#include "crc/sha256.h"
#include "crc/sha3.h"
#include "crc/sha512.h"
#include "file.h"
#include "init.h"
#include "io_u_error.h"
#include "ioengines.h"
#include "jobs.h"
#include "libzub.h"
#include "log.h"
#include "options.h"
#include "smalloc.h"

#define verify_error(td, err, func) zub_job_error((td), (err), (func), nullptr, "verify", __LINE__)

/* ---- Methods ---- */

/* The checksum record of each method: its name in messages and its length. */
static const struct verify_method {
	const char *name;
	// Bytes stored right behind the header, 0 for methods without a checksum. compute_record
	// writes exactly this many. For sha256 and sha512 it is the whole context buffer, 64 and 128
	// bytes, so changing it changes the layout on the medium.
	unsigned int rec_len;
} verify_methods[VERIFY_NULL + 1] = {
	[VERIFY_NONE]		= { "none", 0 },
	[VERIFY_HDR_ONLY]	= { "meta", 0 },
	[VERIFY_MD5]		= { "md5", 16 },
	[VERIFY_CRC64]		= { "crc64", 8 },
	[VERIFY_CRC32]		= { "crc32", 4 },
	[VERIFY_CRC32C]		= { "crc32c", 4 },
	[VERIFY_CRC32C_INTEL]	= { "crc32c", 4 },
	[VERIFY_CRC16]		= { "crc16", 2 },
	[VERIFY_CRC7]		= { "crc7", 1 },
	[VERIFY_SHA256]		= { "sha256", 64 },
	[VERIFY_SHA512]		= { "sha512", 128 },
	[VERIFY_SHA3_224]	= { "sha3-224", 28 },
	[VERIFY_SHA3_256]	= { "sha3-256", 32 },
	[VERIFY_SHA3_384]	= { "sha3-384", 48 },
	[VERIFY_SHA3_512]	= { "sha3-512", 64 },
	[VERIFY_XXHASH]		= { "xxhash", 4 },
	[VERIFY_SHA1]		= { "sha1", 20 },
	[VERIFY_PATTERN]	= { "pattern", 0 },
	[VERIFY_PATTERN_NO_HDR]	= { "pattern", 0 },
	[VERIFY_NULL]		= { "null", 0 },
};

// The longest rec_len, that of sha512. It sizes the stack buffers in swap_hdr, populate_hdr,
// verify_data and log_verify_failure, so a method with a longer record needs it raised.
#define MAX_RECORD_LEN	128

// Distance from the start of an increment to its data; for sha1 that is the header plus 20 bytes.
// An unknown type aborts the program, so a type read from the medium has to be range-checked
// first, as verify_data does.
unsigned int verify_hdr_size(unsigned int verify_type)
{
	if (verify_type > VERIFY_NULL) {
		log_err("zub: unknown verify header!\n");
		abort();
	}
	if (verify_type == VERIFY_PATTERN_NO_HDR)
		return 0;
	return sizeof(struct verify_header) + verify_methods[verify_type].rec_len;
}

// Relies on the numbering of the enum: 2 (md5) to 16 (sha1) have a record, while the pattern
// methods at 17 and 18 and null at 19 lie outside. A checksum method numbered 20 would not be
// caught by this range.
static bool is_checksum_method(unsigned int t)
{
	return t >= VERIFY_MD5 && t <= VERIFY_SHA1;
}

/* The method's record over len bytes at data, in out (rec_len bytes). */
static void compute_record(unsigned int type, const void *data, size_t len, uint8_t *out)
{
	switch (type) {
	case VERIFY_MD5: {
		uint32_t hash[4];
		struct zub_md5_ctx ctx = {};

		// The context just points at its digest storage, so the local array is attached before
		// init and copied out after final. The other hashes with a context work the same way.
		ctx.hash = hash;
		zub_md5_init(&ctx);
		zub_md5_update(&ctx, data, len);
		zub_md5_final(&ctx);
		memcpy(out, hash, sizeof(hash));
		break;
	}
	case VERIFY_SHA1: {
		uint32_t H[5];
		struct zub_sha1_ctx ctx = {};

		ctx.H = H;
		zub_sha1_init(&ctx);
		zub_sha1_update(&ctx, data, len);
		zub_sha1_final(&ctx);
		memcpy(out, H, sizeof(H));
		break;
	}
	case VERIFY_CRC64: {
		uint64_t c = zub_crc64(data, len);

		memcpy(out, &c, sizeof(c));
		break;
	}
	case VERIFY_CRC32:
	case VERIFY_CRC32C:
	case VERIFY_CRC32C_INTEL:
	case VERIFY_XXHASH: {
		uint32_t c;

		// Both crc32c methods share one function and so give equal records. The xxhash seed is
		// fixed at 1; another seed would make records already on the medium mismatch.
		if (type == VERIFY_CRC32)
			c = zub_crc32(data, len);
		else if (type == VERIFY_XXHASH)
			c = XXH32(data, len, 1);
		else
			c = zub_crc32c(data, len);
		memcpy(out, &c, sizeof(c));
		break;
	}
	case VERIFY_CRC16: {
		uint16_t c = zub_crc16(data, len);

		memcpy(out, &c, sizeof(c));
		break;
	}
	case VERIFY_CRC7:
		out[0] = zub_crc7(data, len);
		break;
	case VERIFY_SHA256: {
		// All 64 bytes go into the record, not just the digest, so the buffer starts zeroed:
		// otherwise equal data could give different records.
		uint8_t buf[64] = {};
		struct zub_sha256_ctx ctx = {};

		ctx.buf = buf;
		zub_sha256_init(&ctx);
		/* the variant counts bytes in 32 bits; a block is never that long */
		zub_sha256_update(&ctx, data, (uint32_t)len);
		zub_sha256_final(&ctx);
		memcpy(out, buf, sizeof(buf));
		break;
	}
	case VERIFY_SHA512: {
		uint8_t buf[128] = {};
		struct zub_sha512_ctx ctx = {};

		ctx.buf = buf;
		zub_sha512_init(&ctx);
		zub_sha512_update(&ctx, data, len);
		zub_sha512_final(&ctx);
		memcpy(out, buf, sizeof(buf));
		break;
	}
	case VERIFY_SHA3_224:
	case VERIFY_SHA3_256:
	case VERIFY_SHA3_384:
	case VERIFY_SHA3_512: {
		uint8_t md[64];
		struct zub_sha3_ctx ctx = {};

		if (type == VERIFY_SHA3_224)
			zub_sha3_224_init(&ctx);
		else if (type == VERIFY_SHA3_256)
			zub_sha3_256_init(&ctx);
		else if (type == VERIFY_SHA3_384)
			zub_sha3_384_init(&ctx);
		else
			zub_sha3_512_init(&ctx);
		// The four variants differ in their init and in the length copied out. md has room for the
		// longest digest, 64 bytes; rec_len takes 28 of them for sha3-224.
		ctx.sha = md;
		zub_sha3_update(&ctx, data, len);
		zub_sha3_final(&ctx);
		memcpy(out, md, verify_methods[type].rec_len);
		break;
	}
	default:
		log_err("zub: bad verify type: %u\n", type);
		abort();
	}
}

/* ---- Writing: data, headers and records ---- */

/* Writes the first len bytes of the block offset (a 64-bit value at priv), little-endian. */
int paste_blockoff(char *buf, unsigned int len, void *priv)
{
	uint64_t off = *(const uint64_t *)priv;

	// With offset 0x1000 and len 4 the bytes are 00 10 00 00. Bytes after the eighth stay as they
	// were.
	for (unsigned int i = 0; i < len && i < 8; i++)
		buf[i] = (char)(off >> (8 * i));
	return 0;
}

/* The span of a unit one header covers. */
static unsigned int hdr_increment(const struct thread_data *td, const struct io_u *io_u)
{
	const struct thread_options *o = &td->o;

	// An interval larger than the unit, or unaligned block sizes, give one header for the whole
	// unit: buflen 8192 has two headers at interval 4096, but one at 16384. Writing and reading
	// both ask here, so they must see the same options and buflen to agree on where headers lie.
	if (o->verify_interval && o->verify_interval <= io_u->buflen && !o->bs_unaligned)
		return o->verify_interval;
	return (unsigned int)io_u->buflen;
}

/*
 * Length of the k-th increment: the last one ends with the buffer, so that
 * no header or record ever covers bytes beyond what the unit transfers.
 */
static unsigned int increment_len(const struct io_u *io_u, unsigned long long pos,
				  unsigned int increment)
{
	// pos must be below buflen, or the subtraction wraps; the loops that call this keep to it. A
	// unit of 10000 bytes with increment 4096 has lengths 4096, 4096 and 1808.
	const unsigned long long left = io_u->buflen - pos;

	return left < increment ? (unsigned int)left : increment;
}

/* The header and record lie at verify_offset on the medium: swap them there or back. */
static void swap_hdr(const struct thread_data *td, char *p, unsigned int len, unsigned int hsize)
{
	// With verify_offset at least hsize the two ranges do not overlap and a second call undoes the
	// first. An increment too short to hold the header at that offset is left alone; the test
	// depends on the options and len alone, so writer and reader decide alike.
	const unsigned int vo = td->o.verify_offset;
	char tmp[MAX_RECORD_LEN + sizeof(struct verify_header)];

	if (!vo || !hsize || vo + hsize > len)
		return;
	memcpy(tmp, p, hsize);
	memcpy(p, p + vo, hsize);
	memcpy(p + vo, tmp, hsize);
}

void fill_verify_pattern(struct thread_data *td, void *p, unsigned int len, struct io_u *io_u,
			 uint64_t seed, int use_seed)
{
	const struct thread_options *o = &td->o;

	// Without a pattern the data is random but reproducible from one seed. The seed is left in
	// io_u->rand_seed, from where populate_hdr puts it into the header, and dump_expected can
	// later rebuild the same data from it. With use_seed the caller's seed is taken and
	// verify_state is not advanced.
	if (!o->verify_pattern_bytes) {
		dprint(FD_VERIFY, "fill random bytes len=%u\n", len);
		if (!use_seed)
			seed = __rand(&td->verify_state) * __rand(&td->verify_state);
		io_u->rand_seed = seed;
		__fill_random_buf_percentage(seed, p, o->compress_percentage, len, len,
					     o->buffer_pattern, o->buffer_pattern_bytes);
		return;
	}

	// The buffer still holds the pattern from an earlier fill. That cannot be relied on with
	// format items, whose bytes depend on the offset, nor with verify_offset, where swap_hdr moves
	// header bytes into the middle of the data.
	if (!o->verify_fmt_sz && io_u->buf_filled_len >= len && !o->verify_offset) {
		dprint(FD_VERIFY, "using already filled verify pattern b=%d len=%u\n",
		       (int)o->verify_pattern_bytes, len);
		return;
	}

	const unsigned long long offset = io_u->offset;
	const unsigned int chunk = o->verify_pattern_interval ? o->verify_pattern_interval : len;

	for (unsigned int pos = 0; pos < len; pos += chunk) {
		const unsigned int n = len - pos < chunk ? len - pos : chunk;

		// paste_format gets a pointer to the unit's own offset, so the field is moved to the chunk
		// being filled and restored after the loop. For a unit of 1024 bytes at 4096 with interval
		// 512, the chunks see 4096 and 4608.
		io_u->offset = offset + pos;
		paste_format(o->verify_pattern, o->verify_pattern_bytes,
			     const_cast<struct pattern_fmt *>(o->verify_fmt), o->verify_fmt_sz,
			     (char *)p + pos, n, &io_u->offset);
	}
	io_u->offset = offset;
	io_u->buf_filled_len = len;
}

static void populate_hdr(struct thread_data *td, struct io_u *io_u, unsigned long long pos,
			 unsigned int k, unsigned int len, unsigned int increment)
{
	const unsigned int type = td->o.verify;
	const unsigned int hsize = verify_hdr_size(type);
	char *p = (char *)io_u->buf + pos;
	struct verify_header hdr;

	if (type == VERIFY_PATTERN_NO_HDR)
		return;

	// A length equal to hsize is refused too, as no byte of data would be left behind the header.
	if (len <= hsize) {
		verify_error(td, EINVAL, "Blocksize too small");
		return;
	}

	memcpy(&hdr, p, sizeof(hdr));	/* the padding keeps what the fill put there */
	hdr.magic = VERIFY_HEADER_MAGIC;
	hdr.version = VERIFY_HEADER_VERSION;
	hdr.verify_type = (uint8_t)type;
	hdr.len = len;
	hdr.rand_seed = io_u->rand_seed;
	// Must equal verify_offset + pos, which verify_header_fields expects. With verify_offset
	// 1048576 and increment 4096, header 2 carries 1056768.
	hdr.offset = io_u->verify_offset + (unsigned long long)k * increment;
	hdr.time_sec = (uint32_t)io_u->start_time.tv_sec;
	hdr.time_nsec = (uint32_t)io_u->start_time.tv_nsec;
	hdr.numberio = io_u->numberio;
	hdr.thread = (uint16_t)td->thread_number;
	// Comes after all other fields are set, because it covers every byte before crc32, padding
	// included. A field changed later would make the read report a bad header crc.
	hdr.crc32 = zub_crc32c(&hdr, offsetof(struct verify_header, crc32));
	memcpy(p, &hdr, sizeof(hdr));

	if (is_checksum_method(type)) {
		uint8_t rec[MAX_RECORD_LEN];

		dprint(FD_VERIFY, "fill %s io_u %p, len %u\n", verify_methods[type].name,
		       (void *)io_u, len);
		// Covers the data behind both header and record, so storing the record between them does
		// not change what was summed.
		compute_record(type, p + hsize, len - hsize, rec);
		memcpy(p + sizeof(hdr), rec, verify_methods[type].rec_len);
	}
	// Has to come last: everything above addresses the header and record at the start of the
	// increment.
	swap_hdr(td, p, len, hsize);
}

void populate_verify_io_u(struct thread_data *td, struct io_u *io_u)
{
	if (td->o.verify == VERIFY_NULL)
		return;

	// Data before headers: the records are computed over the filled data, and a later fill would
	// overwrite the headers.
	fill_verify_pattern(td, io_u->buf, (unsigned int)io_u->buflen, io_u, 0, 0);

	const unsigned int increment = hdr_increment(td, io_u);
	unsigned int k = 0;

	for (unsigned long long pos = 0; pos < io_u->buflen; pos += increment, k++)
		populate_hdr(td, io_u, pos, k, increment_len(io_u, pos, increment), increment);
}

/* ---- Reading back ---- */

/* Offload workers complete units of their owner, whose verify threads check them. */
static struct thread_data *unit_owner(struct thread_data *td)
{
	return (td->flags & TD_F_CHILD) && td->parent ? td->parent : td;
}

/* The check of one header increment. */
struct vcont {
	struct io_u *io_u;
	// Index of the increment in the unit; verify_io_u_pattern needs it to find its place in the
	// pattern.
	unsigned int hdr_num;
	struct thread_data *td;
	const char *name;
	// good_crc is the record stored on the medium, bad_crc the one computed from the data read.
	// Both are null unless a checksum differed, and they are printed as a pair.
	const uint8_t *good_crc;
	const uint8_t *bad_crc;
	unsigned int crc_len;
	/* where the increment lies in the unit, and how long it is */
	unsigned long long pos;
	unsigned int len;
	// The nominal span. len is smaller than this just for a last increment cut off by the end of
	// the unit.
	unsigned int increment;
};

static void dump_buf(const char *buf, unsigned int len, unsigned long long offset,
		     const char *kind, const struct zub_file *f)
{
	const char *base = strrchr(f->file_name, '/');
	char name[PATH_MAX], tmp[PATH_MAX + 8];
	int fd, n;

	base = base ? base + 1 : f->file_name;
	// Built from the base name, the offset and the kind: /data/f1 at 4096 with aux_path /tmp gives
	// /tmp/f1.4096.received.
	n = snprintf(name, sizeof(name), "%s%s%s.%llu.%s", aux_path ? aux_path : "",
		     aux_path ? "/" : "", base, offset, kind);
	if (n < 0 || (size_t)n >= sizeof(name)) {
		// The fetch-or returns the old flags, so the message is printed just by the caller that
		// finds the bit still clear.
		if (zub_warned && !(__atomic_fetch_or(zub_warned, (uint32_t)ZUB_WARN_VERIFY_BUF,
						       __ATOMIC_SEQ_CST) & ZUB_WARN_VERIFY_BUF))
			log_err("zub: not enough memory for dump buffer filename\n");
		return;
	}

	/*
	 * A new file of our own, renamed into place: a link planted under the
	 * name is replaced, never followed.
	 */
	snprintf(tmp, sizeof(tmp), "%s.XXXXXX", name);
	fd = mkstemp(tmp);
	if (fd < 0) {
		log_err("open verify buf file: %s\n", strerror(errno));
		return;
	}
	// mkstemp creates the file readable by its owner alone; this opens it to other readers. A
	// failure is logged and the dump goes on.
	if (fchmod(fd, 0644) < 0)
		log_err("open verify buf file: %s\n", strerror(errno));
	while (len) {
		ssize_t ret = write(fd, buf, len);

		if (!ret)
			break;
		if (ret < 0) {
			if (errno == EINTR)
				continue;
			log_err("write verify buf file: %s\n", strerror(errno));
			break;
		}
		buf += ret;
		len -= (unsigned int)ret;
	}
	close(fd);
	if (rename(tmp, name) < 0) {
		log_err("open verify buf file: %s\n", strerror(errno));
		unlink(tmp);
		return;
	}
	log_err("       %s data dumped as %s\n", kind, name);
}

/* What a write would have put into this increment, dumped beside what was read. */
static void dump_expected(const struct verify_header *hdr, const struct vcont *vc)
{
	struct thread_data *td = vc->td;
	// Works on a copy of the unit with a buffer of its own, so neither the received data nor the
	// fields of the real unit change. If there is no memory, the expected dump is silently left
	// out.
	struct io_u dummy = *vc->io_u;
	const unsigned int increment = vc->increment;
	unsigned int k = 0;
	char *buf = (char *)malloc(dummy.buflen);

	if (!buf)
		return;
	dummy.buf = buf;
	// Turns off the shortcut for already filled buffers in fill_verify_pattern, which would
	// otherwise leave the fresh memory unfilled.
	dummy.buf_filled_len = 0;
	// The seed comes from the header that was read, so random data is rebuilt as that header
	// describes it.
	fill_verify_pattern(td, buf, (unsigned int)dummy.buflen, &dummy,
			    hdr ? hdr->rand_seed : 0, 1);
	for (unsigned long long pos = 0; pos < dummy.buflen; pos += increment, k++)
		populate_hdr(td, &dummy, pos, k, increment_len(&dummy, pos, increment), increment);
	// populate_hdr has moved the header to verify_offset, while the received buffer was already
	// swapped back by verify_io_u. Swapping here gives both dumps the same layout, so they can be
	// compared byte by byte.
	swap_hdr(td, buf + vc->pos, vc->len, verify_hdr_size(td->o.verify));
	dump_buf(buf + vc->pos, vc->len, vc->io_u->verify_offset + vc->pos, "expected",
		 vc->io_u->file);
	free(buf);
}

static void log_verify_failure(const struct verify_header *hdr, const struct vcont *vc)
{
	const struct io_u *io_u = vc->io_u;
	unsigned long long offset = io_u->verify_offset + vc->pos;
	unsigned long long len = vc->len;
	// Two hex digits for each record byte, 256 for the longest, plus 32 for the label of 21
	// characters and the closing zero.
	char line[2 * MAX_RECORD_LEN + 32];

	// Without headers the message names the whole unit rather than one increment.
	if (vc->td->o.verify == VERIFY_PATTERN_NO_HDR) {
		offset = io_u->verify_offset;
		len = io_u->buflen;
	}
	log_err("%.8s: verify failed at file %s offset %llu, length %u (requested block: "
		"offset=%llu, length=%llu, flags=%x)\n",
		vc->name, io_u->file->file_name, offset, (unsigned int)len, io_u->verify_offset,
		io_u->buflen, io_u->flags);
	if (vc->good_crc && vc->bad_crc) {
		for (int which = 0; which < 2; which++) {
			const uint8_t *c = which ? vc->bad_crc : vc->good_crc;
			int n = snprintf(line, sizeof(line), "       %s CRC: ",
					 which ? "Received" : "Expected");

			for (unsigned int i = 0; i < vc->crc_len; i++)
				n += snprintf(line + n, sizeof(line) - n, "%02x", c[i]);
			log_err("%s\n", line);
		}
	}
	if (vc->td->o.verify_dump) {
		dump_buf((const char *)io_u->buf + vc->pos, vc->len, io_u->verify_offset + vc->pos,
			 "received", io_u->file);
		dump_expected(hdr, vc);
	}
}

/* The data behind one header against the verify pattern. */
static int verify_io_u_pattern(const struct verify_header *hdr, struct vcont *vc)
{
	struct thread_data *td = vc->td;
	struct io_u *io_u = vc->io_u;
	const struct thread_options *o = &td->o;
	const unsigned int hsize = verify_hdr_size(o->verify);
	const unsigned int plen = o->verify_pattern_bytes;
	const char *buf = (const char *)io_u->buf + vc->pos;
	char *pattern = o->verify_pattern;
	char *copy = nullptr;
	// e is the place in the pattern, at the place in this increment. The writer runs the pattern
	// through the whole unit, so e counts from the start of the unit: with increment 4096 and a
	// header of 40 bytes, the third increment starts at e = 8232, which for a 5-byte pattern is
	// its byte 2.
	unsigned int e = hsize + vc->increment * vc->hdr_num;
	unsigned int region = vc->len > hsize ? vc->len - hsize : 0;
	unsigned int at = hsize, piece_off, piece_len;
	const unsigned long long offset = io_u->offset;
	int ret = 0;

	// The pattern length is a divisor below, so it must not be zero.
	zub_assert(plen);
	/* threads share the pattern: the block offsets are pasted into a copy */
	if ((o->verify_async || o->use_thread) && o->verify_fmt_sz) {
		copy = (char *)malloc(plen);
		if (!copy)
			return ENOMEM;
		memcpy(copy, pattern, plen);
		pattern = copy;
	}

	while (region) {
		if (o->verify_pattern_interval) {
			const unsigned int iv = o->verify_pattern_interval;

			// The pattern restarts at each interval, so a piece ends at the next restart. With
			// interval 512, an 8-byte pattern and e = 1030, the offset moves on by 1024, the piece
			// starts at pattern byte 6 and is 506 bytes long. The offset matches the one
			// fill_verify_pattern used for that chunk.
			io_u->offset = offset + (unsigned long long)iv * (e / iv);
			piece_off = (e % iv) % plen;
			piece_len = iv - e % iv;
		} else {
			piece_off = e % plen;
			piece_len = region;
		}
		if (piece_len > region)
			piece_len = region;
		if (o->verify_fmt_sz)
			paste_format_inplace(pattern, plen, const_cast<struct pattern_fmt *>(o->verify_fmt),
					     o->verify_fmt_sz, &io_u->offset);
		if (cmp_pattern(pattern, plen, piece_off, buf + at, piece_len)) {
			// The comparison tells just that the piece differs; this scan finds the first wrong
			// byte. Got a5 where a4 was wanted is 1 bad bit.
			for (unsigned int i = 0; i < piece_len; i++) {
				const uint8_t got = (uint8_t)buf[at + i];
				const uint8_t want = (uint8_t)pattern[(piece_off + i) % plen];

				if (got != want) {
					log_err("zub: got pattern '%02x', wanted '%02x'. Bad bits %d\n",
						got, want, __builtin_popcount(got ^ want));
					log_err("zub: bad pattern block offset %u\n", at + i);
					break;
				}
			}
			vc->name = "pattern";
			vc->good_crc = vc->bad_crc = nullptr;
			// Restored before logging, because dump_expected copies the unit and pastes the
			// pattern from its offset.
			io_u->offset = offset;
			log_verify_failure(hdr, vc);
			ret = EILSEQ;
			break;
		}
		at += piece_len;
		e += piece_len;
		region -= piece_len;
	}
	io_u->offset = offset;
	free(copy);
	return ret;
}

// True when one block size holds for all directions, minimum and maximum alike; 4k reads with 8k
// writes give false. verify_header_fields compares sequence numbers just in that case.
static bool fixed_bs(const struct thread_options *o)
{
	unsigned long long min = o->min_bs[0], max = o->max_bs[0];

	for (int d = 1; d < DDIR_RWDIR_CNT; d++) {
		if (o->min_bs[d] < min)
			min = o->min_bs[d];
		if (o->max_bs[d] > max)
			max = o->max_bs[d];
	}
	return min == max;
}

/* The header of one increment; 0, or EILSEQ with the failure logged. */
static int verify_header_fields(const struct verify_header *hdr, struct vcont *vc)
{
	struct thread_data *td = vc->td;
	const struct thread_options *o = &td->o;
	const struct io_u *io_u = vc->io_u;
	const unsigned long long want_off = io_u->verify_offset + vc->pos;
	char msg[256];
	uint32_t crc;

	// The first mismatch is the one reported. Magic and version come first, since without them the
	// other fields have no known meaning. The header crc comes last, so a damaged field that can
	// be compared with an expected value is named itself.
	if (hdr->magic != VERIFY_HEADER_MAGIC) {
		snprintf(msg, sizeof(msg), "verify: bad magic header %x, wanted %x", hdr->magic,
			 VERIFY_HEADER_MAGIC);
	} else if (hdr->version != VERIFY_HEADER_VERSION) {
		snprintf(msg, sizeof(msg),
			 "verify: unsupported header version %x, wanted %x. Are you trying to "
			 "verify across versions of zub?", hdr->version, VERIFY_HEADER_VERSION);
	} else if (hdr->len != vc->len) {
		snprintf(msg, sizeof(msg), "verify: bad header length %u, wanted %u", hdr->len,
			 vc->len);
	} else if (o->verify_header_seed && !o->verify_pattern_bytes &&
		   hdr->rand_seed != io_u->rand_seed) {
		/* a pattern's data has no seed, so neither a seed to check */
		snprintf(msg, sizeof(msg), "verify: bad header rand_seed %lu, wanted %lu",
			 (unsigned long)hdr->rand_seed, (unsigned long)io_u->rand_seed);
	} else if (hdr->offset != want_off) {
		snprintf(msg, sizeof(msg), "verify: bad header offset %lu, wanted %llu",
			 (unsigned long)hdr->offset, want_off);
	} else if (td_write(td) && fixed_bs(o) && !o->time_based && o->verify_write_sequence &&
		   hdr->numberio != io_u->numberio) {
		// Tells an older write to the same offset from the latest one, which can look right in the
		// checks above. It applies when the job itself writes, with one block size, not time based
		// and with verify_write_sequence set.
		snprintf(msg, sizeof(msg), "verify: bad header numberio %lu, wanted %lu",
			 (unsigned long)hdr->numberio, (unsigned long)io_u->numberio);
	} else if ((crc = zub_crc32c(hdr, offsetof(struct verify_header, crc32))) != hdr->crc32) {
		snprintf(msg, sizeof(msg), "verify: bad header crc %x, calculated %x", hdr->crc32,
			 crc);
	} else {
		return 0;
	}

	log_err("%s at file %s offset %llu, length %u (requested block: offset=%llu, "
		"length=%llu)\n", msg, io_u->file->file_name, want_off, vc->len,
		io_u->verify_offset, io_u->buflen);
	if (o->verify_dump)
		dump_buf((const char *)io_u->buf + vc->pos, vc->len, want_off, "hdr_fail",
			 io_u->file);
	return EILSEQ;
}

/* The data behind the header: pattern or checksum record. */
static int verify_data(const struct verify_header *hdr, struct vcont *vc)
{
	const struct thread_options *o = &vc->td->o;
	// The job's method wins; the type in the header decides just when the job names none
	// (VERIFY_NONE is 0).
	const unsigned int method = o->verify ? o->verify : hdr->verify_type;
	const char *p = (const char *)vc->io_u->buf + vc->pos;

	switch (method) {
	case VERIFY_HDR_ONLY:
		// The header was already checked, so without a pattern nothing is left to compare.
		return o->verify_pattern_bytes ? verify_io_u_pattern(hdr, vc) : 0;
	case VERIFY_PATTERN:
	case VERIFY_PATTERN_NO_HDR:
		return verify_io_u_pattern(hdr, vc);
	default:
		break;
	}
	// The method may come from the medium here, so a value out of range has to be stopped before
	// it indexes verify_methods.
	if (!is_checksum_method(method)) {
		log_err("Bad verify type %u\n", hdr->verify_type);
		return EINVAL;
	}

	/* the data begins behind the record of the header's own method */
	const unsigned int hsize = hdr->verify_type <= VERIFY_NULL ?
		verify_hdr_size(hdr->verify_type) : sizeof(struct verify_header);
	// The header's type may claim a longer record than the increment holds. The clamp keeps
	// vc->len - start from wrapping; it becomes 0 instead.
	const unsigned int start = hsize < vc->len ? hsize : vc->len;
	const unsigned int rec_len = verify_methods[method].rec_len;
	static_assert(MAX_RECORD_LEN >= 128);
	uint8_t rec[MAX_RECORD_LEN], stored[MAX_RECORD_LEN];

	dprint(FD_VERIFY, "%s verify io_u %p, len %u\n", verify_methods[method].name,
	       (void *)vc->io_u, vc->len);
	compute_record(method, p + start, vc->len - start, rec);
	memcpy(stored, p + sizeof(struct verify_header), rec_len);
	if (!memcmp(rec, stored, rec_len))
		return 0;
	vc->name = verify_methods[method].name;
	// The stored record counts as expected, the computed one as received. Both arrays live in this
	// frame, so the failure is logged before returning.
	vc->good_crc = stored;
	vc->bad_crc = rec;
	vc->crc_len = rec_len;
	log_verify_failure(hdr, vc);
	return EILSEQ;
}

static int verify_trimmed(struct thread_data *td, const struct io_u *io_u)
{
	const char *p = (const char *)io_u->buf;

	// A trimmed block passes unread unless zeros were asked for; then the first non-zero byte ends
	// the check.
	if (!td->o.trim_zero)
		return 0;
	for (unsigned long long i = 0; i < io_u->buflen; i++) {
		if (p[i]) {
			log_err("trim: verify failed at file %s offset %llu, length %llu, "
				"block offset %lu\n", io_u->file->file_name, io_u->verify_offset,
				io_u->buflen, (unsigned long)i);
			return EILSEQ;
		}
	}
	return 0;
}

// Checks a completed read and returns 0 or the first error found. Writes, trims, the null method,
// engines with ZUB_FAKEIO and units with IO_U_F_VER_IN_DEV return 0 unchecked. The signature is
// shared with verify_io_u_async, but here the caller keeps its unit.
int verify_io_u(struct thread_data *td, struct io_u **io_u_ptr)
{
	struct io_u *io_u = *io_u_ptr;
	const struct thread_options *o = &td->o;
	const unsigned int hsize = verify_hdr_size(o->verify);
	unsigned int increment, k = 0;
	int ret = 0;

	if (o->verify == VERIFY_NULL || io_u->ddir != DDIR_READ ||
	    td_ioengine_flagged(td, ZUB_FAKEIO) || (io_u->flags & IO_U_F_VER_IN_DEV))
		return 0;

	if (io_u->flags & IO_U_F_TRIMMED) {
		ret = verify_trimmed(td, io_u);
		goto done;
	}

	increment = hdr_increment(td, io_u);
	for (unsigned long long pos = 0; pos < io_u->buflen; pos += increment, k++) {
		struct vcont vc = {};
		struct verify_header hdr = {};
		char *p = (char *)io_u->buf + pos;
		int r;

		vc.io_u = io_u;
		vc.hdr_num = k;
		vc.td = td;
		vc.pos = pos;
		vc.len = increment_len(io_u, pos, increment);
		vc.increment = increment;
		/* a tail too short for a header carries none */
		if (o->verify != VERIFY_PATTERN_NO_HDR && vc.len <= hsize)
			break;

		// Changes the unit's own buffer. With verify_offset set, a second check of the same buffer
		// would swap the header away again and fail.
		swap_hdr(td, p, vc.len, hsize);
		if (o->verify == VERIFY_PATTERN_NO_HDR) {
			r = verify_io_u_pattern(nullptr, &vc);
		} else {
			memcpy(&hdr, p, sizeof(hdr));
			r = verify_header_fields(&hdr, &vc);
			// A bad header ends the check of the unit, even without verify_fatal. A mismatch in
			// the data, in contrast, lets the loop go on to the next increment.
			if (r) {
				ret = r;
				goto done;
			}
			r = verify_data(&hdr, &vc);
			if (r == EILSEQ && o->verify != hdr.verify_type)
				log_err("zub: verify type mismatch (%u media, %u given)\n",
					hdr.verify_type, o->verify);
		}
		// Later increments are still checked and logged, but the first error is the one returned.
		if (r && !ret)
			ret = r;
		if (r && o->verify_fatal)
			break;
	}

done:
	// Stops the job that owns the unit, not the offload worker that happened to complete it.
	if (ret && o->verify_fatal)
		zub_mark_td_terminate(unit_owner(td));
	return ret;
}

/* ---- Asynchronous verification ---- */

int verify_io_u_async(struct thread_data *td, struct io_u **io_u_ptr)
{
	struct io_u *io_u = *io_u_ptr;

	// The queue, its lock and cur_depth belong to the owner, so the switch must come before the
	// lock is taken.
	td = unit_owner(td);

	pthread_mutex_lock(&td->io_u_lock);
	// The file is put here, at completion. verify_async_thread therefore marks the unit
	// IO_U_F_NO_FILE_PUT before its own put_io_u.
	if (io_u->file)
		put_file_log(td, io_u->file);
	// The unit leaves the depth count before its check has run. The flag is cleared along with it,
	// so it is subtracted just once.
	if (io_u->flags & IO_U_F_IN_CUR_DEPTH) {
		td->cur_depth--;
		io_u_clear_flags(td, io_u, IO_U_F_IN_CUR_DEPTH);
	}
	// From here on the unit belongs to the verify threads. The caller's pointer is set to null so
	// that it does not use or put the unit again.
	flist_add_tail(&io_u->verify_list, &td->verify_list);
	*io_u_ptr = nullptr;
	pthread_cond_signal(&td->verify_cond);
	pthread_mutex_unlock(&td->io_u_lock);
	return 0;
}

static void *verify_async_thread(void *data)
{
	struct thread_data *td = (struct thread_data *)data;
	FLIST_HEAD(list);
	int ret = 0;

	if (zub_option_is_set(&td->o, verify_cpumask) &&
	    sched_setaffinity(0, sizeof(td->o.verify_cpumask), &td->o.verify_cpumask) < 0) {
		log_err("zub: failed setting verify thread affinity\n");
		goto done;
	}

	for (;;) {
		pthread_mutex_lock(&td->io_u_lock);
		// A wakeup alone proves nothing: another thread may have taken the whole queue already, so
		// both conditions are tested again under the lock.
		while (flist_empty(&td->verify_list) && !td->verify_thread_exit) {
			int err = pthread_cond_wait(&td->verify_cond, &td->io_u_lock);

			if (err) {
				// A failed wait ends the thread just when nothing is queued; otherwise the units
				// at hand are handled first.
				if (flist_empty(&td->verify_list))
					ret = err;
				break;
			}
		}
		// An exit request alone is not enough to leave: units still queued are checked first.
		if (ret || (td->verify_thread_exit && flist_empty(&td->verify_list))) {
			pthread_mutex_unlock(&td->io_u_lock);
			break;
		}
		// Takes the whole queue at once, so the checks run without the lock and completions can go
		// on queueing units meanwhile.
		flist_splice_init(&td->verify_list, &list);
		pthread_mutex_unlock(&td->io_u_lock);

		while (!flist_empty(&list)) {
			struct io_u *io_u = flist_first_entry(&list, struct io_u, verify_list);
			int r;

			// Off the list before put_io_u gives the unit away, since afterwards it may no longer
			// be touched.
			flist_del_init(&io_u->verify_list);
			io_u_set_flags(td, io_u, IO_U_F_NO_FILE_PUT);
			r = verify_io_u(td, &io_u);
			put_io_u(td, io_u);
			if (!r)
				continue;
			// An error the job may continue after is counted and then cleared, in the parent too,
			// because a job's error is also copied there. Other errors are kept, the first one
			// winning.
			if (td_non_fatal_error(td, ERROR_TYPE_VERIFY_BIT, r)) {
				update_error_count(td, r);
				td->error = 0;
				if (td->parent)
					td->parent->error = 0;
			} else if (!ret) {
				ret = r;
			}
		}
		// Tested after the inner loop, so even after a fatal error each unit taken from the queue
		// is checked and put back before the thread ends.
		if (ret)
			break;
	}

	if (ret) {
		verify_error(td, ret, "async_verify");
		if (td->o.verify_fatal)
			zub_mark_td_terminate(td);
	}
done:
	pthread_mutex_lock(&td->io_u_lock);
	// The threads are detached, so this count is the sole sign of their end. verify_async_exit
	// waits for it to reach zero and may then release what they use, so td must not be touched
	// once the lock is dropped.
	td->nr_verify_threads--;
	/*
	 * A job waiting for a unit wakes up; with the last thread gone after an
	 * error, the job stops with it rather than wait for checks no one does.
	 */
	if (ret && !td->nr_verify_threads)
		zub_mark_td_terminate(td);
	pthread_cond_broadcast(&td->free_cond);
	pthread_mutex_unlock(&td->io_u_lock);
	return nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
#define VERIFY_THREAD_STACK	(1024 * 1024)
#else
// Everything on the check path has to fit in here: dump_buf alone holds two names of about
// PATH_MAX bytes, 4096 each on Linux. Builds with AddressSanitizer have larger frames, hence the
// bigger value above.
#define VERIFY_THREAD_STACK	(32 * 1024)
#endif

int verify_async_init(struct thread_data *td)
{
	pthread_attr_t attr;
	int i, ret;

	pthread_attr_init(&attr);
	pthread_attr_setstacksize(&attr, VERIFY_THREAD_STACK);
	td->verify_thread_exit = 0;
	td->verify_threads = (pthread_t *)calloc(td->o.verify_async, sizeof(pthread_t));
	if (!td->verify_threads) {
		pthread_attr_destroy(&attr);
		log_err("zub: async verify creation failed: %s\n", strerror(ENOMEM));
		return 1;
	}

	for (i = 0; i < (int)td->o.verify_async; i++) {
		// Counted before the thread exists: one that ends at once could otherwise lower the count
		// first, and verify_async_exit could miss one that is just starting. A failed create takes
		// the count back.
		pthread_mutex_lock(&td->io_u_lock);
		td->nr_verify_threads++;
		pthread_mutex_unlock(&td->io_u_lock);
		ret = pthread_create(&td->verify_threads[i], &attr, verify_async_thread, td);
		if (ret) {
			pthread_mutex_lock(&td->io_u_lock);
			td->nr_verify_threads--;
			pthread_mutex_unlock(&td->io_u_lock);
			log_err("zub: async verify creation failed: %s\n", strerror(ret));
			break;
		}
		// No thread is ever joined; its end shows in nr_verify_threads instead.
		ret = pthread_detach(td->verify_threads[i]);
		if (ret) {
			log_err("zub: async verify thread detach failed: %s\n", strerror(ret));
			i++;
			break;
		}
	}
	pthread_attr_destroy(&attr);

	if (i != (int)td->o.verify_async) {
		log_err("zub: only %d verify threads started, exiting\n", i);
		pthread_mutex_lock(&td->io_u_lock);
		// The threads that did start are told to leave but not waited for. verify_threads stays
		// set, so verify_async_exit can still wait for them and free the array.
		td->verify_thread_exit = 1;
		pthread_cond_broadcast(&td->verify_cond);
		pthread_mutex_unlock(&td->io_u_lock);
		return 1;
	}
	return 0;
}

void verify_async_exit(struct thread_data *td)
{
	// Also makes a second call harmless, as the pointer is set to null at the end.
	if (!td->verify_threads)
		return;
	pthread_mutex_lock(&td->io_u_lock);
	td->verify_thread_exit = 1;
	pthread_cond_broadcast(&td->verify_cond);
	// The threads empty verify_list before they obey the exit flag, so without errors all queued
	// checks are done once this ends. free_cond is also used by jobs waiting for a free unit, so
	// the count is tested after each wakeup.
	while (td->nr_verify_threads)
		pthread_cond_wait(&td->free_cond, &td->io_u_lock);
	pthread_mutex_unlock(&td->io_u_lock);
	free(td->verify_threads);
	td->verify_threads = nullptr;
}

void zub_verify_init(struct thread_data *td)
{
	// compute_record uses the same crc32c function for both methods, so either one calls for the
	// probe.
	if (td->o.verify == VERIFY_CRC32C || td->o.verify == VERIFY_CRC32C_INTEL)
		crc32c_intel_probe();
}

/* ---- Saved verify state ---- */

/* Job names become file names: no '/' may lead anywhere. */
static void state_file_name(char *out, size_t len, const char *prefix, const char *name,
			    int num)
{
	// As long as the name field of a saved state, so a long job name is cut alike when saving and
	// loading and both find the same file. Prefix local, name a/b and number 0 give
	// local-a.b-0-verify.state.
	char clean[sizeof(((struct thread_io_list *)nullptr)->name)];
	size_t i;

	snprintf(clean, sizeof(clean), "%s", name ? name : "");
	for (i = 0; clean[i]; i++)
		if (clean[i] == '/')
			clean[i] = '.';
	snprintf(out, len, "%s-%s-%d-verify.state", prefix, clean, num);
}

#define STATE_NAME_MAX	4096

int open_state_file(const char *name, const char *prefix, int num, int for_write)
{
	char out[STATE_NAME_MAX];
	int fd;

	state_file_name(out, sizeof(out), prefix, name, num);
	/* never written through a link planted under the name */
	if (for_write)
		fd = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_NOFOLLOW, 0644);
	else
		fd = open(out, O_RDONLY);
	if (fd < 0) {
		log_err("zub: open state file: %s\n", strerror(errno));
		log_err("zub: state file: %s (for_write=%d)\n", out, for_write);
	}
	return fd;
}

static uint64_t job_state_entries(const struct thread_data *td)
{
	// An upper bound for the allocation: fill_state uses just iodepth entries. Depth 32 with 4
	// files reserves 128 and fills 32.
	return (uint64_t)td->o.iodepth * (td->o.nr_files ? td->o.nr_files : 1);
}

static void fill_state(struct thread_data *td, struct thread_io_list *s)
{
	const struct frand_state *r = &td->offset_state;

	s->depth = td->o.iodepth;
	/*
	 * The count first: a write below it that is still in flight holds its
	 * slot, since a write takes its slot before it is counted.
	 */
	s->numberio = __atomic_load_n(&td->inflight_issued, __ATOMIC_ACQUIRE);
	for (unsigned int i = 0; i < s->depth; i++)
		s->inflight[i] = td->inflight_numberio ?
			__atomic_load_n(&td->inflight_numberio[i], __ATOMIC_ACQUIRE) : 0;
	// Counts from 0, while thread_number counts from 1. verify_load_state expects the same value
	// back, and the file name carries it as well.
	s->index = td->thread_number - 1;
	s->rand.use64 = r->use64 ? 1 : 0;
	if (r->use64) {
		s->rand.s[0] = r->state64.s1;
		s->rand.s[1] = r->state64.s2;
		s->rand.s[2] = r->state64.s3;
		s->rand.s[3] = r->state64.s4;
		s->rand.s[4] = r->state64.s5;
	} else {
		// The three 32-bit words are packed into the first 12 bytes of the 64-bit array; the rest
		// keeps the zeros of the allocation.
		const uint32_t w[3] = { r->state32.s1, r->state32.s2, r->state32.s3 };

		memcpy(s->rand.s, w, sizeof(w));
	}
	snprintf((char *)s->name, sizeof(s->name), "%s", td->o.name ? td->o.name : "");
}

// Takes a snapshot of all jobs (save_mask -1) or of the one with that thread_number. The first
// pass stops their I/O and adds up the size, the second fills the records. The caller frees the
// result; it is null, with *sz 0, when no job matches or memory runs out.
struct all_io_list *get_all_io_list(int save_mask, size_t *sz)
{
	struct thread_data *td;
	uint64_t nr = 0, entries = 0;
	struct all_io_list *rep;
	char *next;

	*sz = 0;
	for_each_td(td) {
		if (save_mask != -1 && (int)td->thread_number != save_mask)
			continue;
		__atomic_fetch_or(&td->flags, (uint64_t)TD_F_VSTATE_SAVED, __ATOMIC_SEQ_CST);
		__atomic_store_n(&td->stop_io, 1, __ATOMIC_SEQ_CST);
		nr++;
		entries += job_state_entries(td);
	}
	if (!nr)
		return nullptr;

	*sz = sizeof(*rep) + nr * sizeof(struct thread_io_list) + entries * sizeof(uint64_t);
	// The zeros matter: padding and the unused end of each name go into the file and under its
	// crc, and verify_load_state compares the name field as a whole.
	rep = (struct all_io_list *)calloc(1, *sz);
	if (!rep) {
		*sz = 0;
		return nullptr;
	}
	rep->threads = nr;
	next = (char *)rep->state;
	for_each_td(td) {
		struct thread_io_list *s = (struct thread_io_list *)next;

		if (save_mask != -1 && (int)td->thread_number != save_mask)
			continue;
		fill_state(td, s);
		// Records are packed by their real depth, so the step is known just after fill_state has
		// set s->depth.
		next += thread_io_list_sz(s);
	}
	return rep;
}

static bool write_all(int fd, const void *p, size_t len)
{
	const char *b = (const char *)p;

	while (len) {
		ssize_t ret = write(fd, b, len);

		if (ret < 0 && errno == EINTR)
			continue;
		// A write that takes nothing counts as failure too, or the loop could run forever.
		if (ret <= 0) {
			if (ret < 0)
				log_err("zub: write state file: %s\n", strerror(errno));
			return false;
		}
		b += ret;
		len -= (size_t)ret;
	}
	return true;
}

void __verify_save_state(struct all_io_list *state, const char *prefix)
{
	const char *next = (const char *)state->state;

	for (uint64_t i = 0; i < state->threads; i++) {
		const struct thread_io_list *s = (const struct thread_io_list *)next;
		char out[STATE_NAME_MAX], tmp[STATE_NAME_MAX + 8];
		struct verify_state_hdr hdr;
		char name[sizeof(s->name) + 1];
		int fd;

		// Moves on before anything can fail, so a job whose file cannot be opened does not keep
		// the next one from being saved.
		next += thread_io_list_sz(s);
		// One byte longer than the field, so the name ends in a zero even when it fills the field.
		memcpy(name, s->name, sizeof(s->name));
		name[sizeof(s->name)] = '\0';
		state_file_name(out, sizeof(out), prefix, name, (int)s->index);
		/*
		 * Written whole to a new file of our own, then renamed into place: a
		 * crash leaves the old state or the new one, never half of one, and a
		 * link planted under the name is replaced, not followed.
		 */
		snprintf(tmp, sizeof(tmp), "%s.XXXXXX", out);
		// With O_SYNC each write returns after its data has reached the device, so the rename
		// below does not put unwritten contents in place.
		fd = mkostemp(tmp, O_SYNC);
		if (fd < 0) {
			log_err("zub: open state file: %s\n", strerror(errno));
			log_err("zub: state file: %s (for_write=%d)\n", out, 1);
			continue;
		}
		hdr.version = VSTATE_HDR_VERSION;
		hdr.size = thread_io_list_sz(s);
		hdr.crc = zub_crc32c(s, hdr.size);
		// The order counts: the rename is reached just when header and record were written in
		// full. A failure before it leaves the old state file as it was.
		if (fchmod(fd, 0644) < 0 || !write_all(fd, &hdr, sizeof(hdr)) ||
		    !write_all(fd, s, hdr.size) || rename(tmp, out) < 0) {
			log_err("zub: failed to write state file\n");
			unlink(tmp);
		}
		close(fd);
	}
}

static void local_state_prefix(char *prefix, size_t len)
{
	if (aux_path)
		snprintf(prefix, len, "%s%clocal", aux_path, '/');
	else
		snprintf(prefix, len, "local");
}

void verify_save_state(int mask)
{
	char prefix[PATH_MAX];
	struct all_io_list *state;
	size_t sz;

	state = get_all_io_list(mask, &sz);
	if (!state)
		return;
	local_state_prefix(prefix, sizeof(prefix));
	__verify_save_state(state, prefix);
	free(state);
}

// Returns non-zero for a bad record. s must point to hdr->size readable bytes, since the crc runs
// over all of them.
int verify_state_hdr(const struct verify_state_hdr *hdr, const struct thread_io_list *s)
{
	// Bounds s->depth by what the record can hold: with room for 32 entries a depth of 33 is
	// refused. Dividing the size, rather than multiplying the depth, cannot overflow. Later loops
	// over inflight depend on this bound.
	if (hdr->version != VSTATE_HDR_VERSION || hdr->size < sizeof(*s) ||
	    (hdr->size - sizeof(*s)) / sizeof(uint64_t) < s->depth)
		return 1;
	return (uint32_t)hdr->crc != zub_crc32c(s, hdr->size);
}

void verify_free_state(struct thread_data *td)
{
	if (td->vstate) {
		sfree(td->vstate);
		td->vstate = nullptr;
	}
}

static void attach_state(struct thread_data *td, struct thread_io_list *s)
{
	for (unsigned int i = 0; i < s->depth; i++)
		dprint(FD_VERIFY, "verify_assign_state numberio=%lu, inflight[%d]=%lu\n",
		       (unsigned long)s->numberio, (int)i, (unsigned long)s->inflight[i]);
	// From here td owns the state, and verify_free_state releases it with sfree, so it must come
	// from smalloc.
	td->vstate = s;
}

// Takes over p, which must come from malloc: it is freed on success and when the copy cannot be
// allocated. The depth in p sets how many bytes are copied, so it has to be valid beforehand.
int verify_assign_state(struct thread_data *td, void *p)
{
	const struct thread_io_list *s = (const struct thread_io_list *)p;
	struct thread_io_list *copy;

	if (!s)
		return EINVAL;
	/* in shared memory, so a job process frees what its parent loaded */
	copy = (struct thread_io_list *)smalloc(thread_io_list_sz(s));
	if (!copy) {
		free(p);
		return ENOMEM;
	}
	memcpy(copy, s, thread_io_list_sz(s));
	free(p);
	attach_state(td, copy);
	return 0;
}

/* Record sizes a state file may claim: far beyond any real depth, never beyond memory. */
#define VSTATE_MAX_SIZE	(sizeof(struct thread_io_list) + 65536 * sizeof(uint64_t))

int verify_load_state(struct thread_data *td, const char *prefix)
{
	struct verify_state_hdr hdr;
	struct thread_io_list *s = nullptr;
	char name[sizeof(s->name)] = {};
	struct stat sb;
	ssize_t ret;
	int fd;

	// A job that does not ask for a saved state succeeds with vstate unset, and
	// verify_state_should_stop then lets all checks run.
	if (!td->o.verify_state)
		return 0;

	fd = open_state_file(td->o.name, prefix, (int)td->thread_number - 1, 0);
	if (fd < 0)
		return 1;

	ret = read(fd, &hdr, sizeof(hdr));
	if (ret != (ssize_t)sizeof(hdr)) {
		if (ret < 0)
			verify_error(td, errno, "read verify state hdr");
		log_err("zub: failed reading verify state header\n");
		goto err;
	}
	if (hdr.version != VSTATE_HDR_VERSION) {
		log_err("zub: unsupported (%d) version in verify state header\n", (int)hdr.version);
		goto err;
	}
	/* the size is a claim of the file: it must be what the file holds */
	if (fstat(fd, &sb) < 0 || hdr.size < sizeof(*s) || hdr.size > VSTATE_MAX_SIZE ||
	    (uint64_t)sb.st_size != sizeof(hdr) + hdr.size) {
		log_err("zub: verify state is corrupt\n");
		goto err;
	}
	s = (struct thread_io_list *)smalloc(hdr.size);
	if (!s) {
		log_err("zub: verify state is corrupt\n");
		goto err;
	}
	ret = read(fd, s, hdr.size);
	if (ret != (ssize_t)hdr.size) {
		if (ret < 0)
			verify_error(td, errno, "read verify state");
		log_err("zub: failed reading verity state\n");
		goto err;
	}
	// Cut to the field and zero-filled like the name fill_state saved, so the fields can be
	// compared whole.
	snprintf(name, sizeof(name), "%s", td->o.name ? td->o.name : "");
	// Beyond size and crc, the record must belong to this very job: same index, same name. An
	// intact file of another job is refused as well.
	if (verify_state_hdr(&hdr, s) || s->index != td->thread_number - 1 ||
	    memcmp(s->name, name, sizeof(name) - 1) || s->name[sizeof(s->name) - 1]) {
		log_err("zub: verify state is corrupt\n");
		goto err;
	}
	close(fd);
	attach_state(td, s);
	return 0;
err:
	if (s)
		sfree(s);
	close(fd);
	return 1;
}

bool verify_state_should_stop(struct thread_data *td, uint64_t numberio)
{
	const struct thread_io_list *s = td->vstate;

	if (!s)
		return false;
	dprint(FD_VERIFY, "verify_state_should_stop numberio=%lu\n", (unsigned long)numberio);
	// The saved numberio is one more than the last write counted. With numberio 100 and 97 in
	// flight, writes 0 to 96 are checked, while 97, and 100 or above, stop the verify.
	if (numberio >= s->numberio) {
		log_info("Stop verify because seq %lu >= %lu\n", (unsigned long)numberio,
			 (unsigned long)s->numberio);
		return true;
	}
	for (unsigned int i = 0; i < s->depth; i++) {
		if (s->inflight[i] == numberio) {
			log_info("Stop verify because seq %lu was an inflight write\n",
				 (unsigned long)numberio);
			return true;
		}
	}
	return false;
}

/*
 * The in-flight write table: the sequence numbers of the writes a job has in
 * flight, so that a saved verify state never claims a write that may not
 * have reached the medium.
 */
int init_inflight(struct thread_data *td)
{
	// The table stays null here, and log_inflight, invalidate_inflight and clear_inflight then do
	// nothing.
	if (td->o.verify == VERIFY_NONE || !td->o.verify_state_save)
		return 0;
	td->inflight_numberio = (uint64_t *) smalloc(td->o.iodepth * sizeof(uint64_t));
	if (!td->inflight_numberio) {
		log_err("zub: failed to alloc inflight write data\n");
		return 1;
	}
	// All ones marks a free slot, so no write may carry that sequence number.
	for (unsigned int i = 0; i < td->o.iodepth; i++)
		td->inflight_numberio[i] = ~0ULL;
	return 0;
}

void free_inflight(struct thread_data *td)
{
	if (td->inflight_numberio) {
		sfree(td->inflight_numberio);
		td->inflight_numberio = nullptr;
	}
}

void log_inflight(struct thread_data *td, struct io_u *io_u)
{
	unsigned int i, idx;

	if (!td->inflight_numberio || io_u->ddir != DDIR_WRITE)
		return;
	// -1 means the unit holds no slot. Logging a unit twice without invalidate_inflight in between
	// would lose track of its first slot, so it aborts.
	if (io_u->inflight_idx != -1) {
		log_err("inflight_idx already set: inflight_idx=%d\n", io_u->inflight_idx);
		abort();
	}
	// Writes have to be logged in the order of their numbers, without gaps. Otherwise
	// inflight_issued would cover a write that was never logged, and a saved state would claim it.
	if (io_u->numberio != td->inflight_issued) {
		log_err("inflight_issued does not match: numberio=%lu, inflight_issued=%lu\n",
			(unsigned long) io_u->numberio, (unsigned long) td->inflight_issued);
		abort();
	}
	// Starts behind the slot used last and wraps around: with depth 4 and next index 3 it tries 3,
	// 0, 1, 2. Finding none free means more writes in flight than iodepth allows, and the job
	// aborts.
	for (i = 0; i < td->o.iodepth; i++) {
		idx = (td->next_inflight_numberio_idx + i) % td->o.iodepth;
		if (td->inflight_numberio[idx] == ~0ULL)
			break;
	}
	if (i == td->o.iodepth) {
		log_err("failed to allocate inflight slot: next_inflight_numberio_idx=%u\n",
			td->next_inflight_numberio_idx);
		abort();
	}
	__atomic_store_n(&td->inflight_numberio[idx], io_u->numberio, __ATOMIC_RELAXED);
	td->next_inflight_numberio_idx = (idx + 1) % td->o.iodepth;
	io_u->inflight_idx = (int) idx;
	/* published after its slot: a state saved meanwhile never misses the write */
	__atomic_store_n(&td->inflight_issued, io_u->numberio + 1, __ATOMIC_RELEASE);
	dprint(FD_VERIFY, "log_inflight: numberio=%lu, inflight_idx=%d\n",
	       (unsigned long) io_u->numberio, io_u->inflight_idx);
}

void invalidate_inflight(struct thread_data *td, struct io_u *io_u)
{
	uint64_t *slot;

	/* an offload worker completes its owner's write */
	if ((td->flags & TD_F_CHILD) && td->parent)
		td = td->parent;

	// An index of -1 means the write was not logged or is already cleared, so a repeated call does
	// nothing.
	if (!td->inflight_numberio || io_u->ddir != DDIR_WRITE || io_u->inflight_idx == -1)
		return;
	dprint(FD_VERIFY, "invalidate_inflight: numberio=%lu, inflight_idx=%d\n",
	       (unsigned long) io_u->numberio, io_u->inflight_idx);
	slot = &td->inflight_numberio[io_u->inflight_idx];
	if (*slot == ~0ULL) {
		log_err("inflight entry already invalid: numberio=%lu, inflight_idx=%d\n",
			(unsigned long) io_u->numberio, io_u->inflight_idx);
		abort();
	}
	// The slot must still hold this write. Freeing another write's slot would let a saved state
	// count that write as done while it is in flight.
	if (*slot != io_u->numberio) {
		log_err("inflight entry numberio does not match: expected numberio=%lu, "
			"observed numberio=%lu, inflight_idx=%d\n",
			(unsigned long) io_u->numberio, (unsigned long) *slot, io_u->inflight_idx);
		abort();
	}
	// Makes the slot free for log_inflight. The release pairs with the acquire load in fill_state,
	// so a snapshot that sees the slot free also sees what happened before.
	__atomic_store_n(slot, ~0ULL, __ATOMIC_RELEASE);
	io_u->inflight_idx = -1;
}

void clear_inflight(struct thread_data *td)
{
	if (!td->inflight_numberio)
		return;
	// No write may be in flight here: a unit still holding a slot would find it free in
	// invalidate_inflight and abort.
	for (unsigned int i = 0; i < td->o.iodepth; i++)
		td->inflight_numberio[i] = ~0ULL;
	td->next_inflight_numberio_idx = 0;
	// Continues from the writes issued so far. The next write must carry exactly this number, or
	// log_inflight aborts.
	td->inflight_issued = td->io_issues[DDIR_WRITE];
}
