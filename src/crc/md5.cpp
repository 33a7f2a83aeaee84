/*
 * Computes MD5 over a message fed in pieces. zub_md5_update passes data to hash_blocks, which gets
 * the context's 64-byte block and md5_transform as its callback; zub_md5_final pads and transforms
 * the last one or two blocks itself. The order is init, updates, final, with ctx->hash already
 * pointing at its words because init writes through it.
 */
#include "crc/md5.h"
#include "crc/crc_util.h"

static const uint32_t md5_k[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a,
	0xa8304613, 0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
	0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340,
	0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8,
	0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
	0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
	0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92,
	0xffeff47d, 0x85845dd1, 0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
	0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// The row is the round (i / 16), the column the step within it (i & 3): step 17 rotates by 9.
static const uint8_t md5_shift[4][4] = {
	{ 7, 12, 17, 22 }, { 5, 9, 14, 20 }, { 4, 11, 16, 23 }, { 6, 10, 15, 21 },
};

static void md5_transform(uint32_t *hash, const uint8_t *bytes)
{
	uint32_t m[16];
	uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];

	for (int i = 0; i < 16; i++)
		m[i] = get_le32(bytes + 4 * i);

	for (int i = 0; i < 64; i++) {
		uint32_t f;
		int g;

		switch (i / 16) {
		case 0:
			f = (b & c) | (~b & d);
			g = i;
			break;
		case 1:
			f = (d & b) | (~d & c);
			// Each round reads all 16 words in its own order: i = 16, 17, 18 gives words 1, 6, 11.
			g = (5 * i + 1) & 15;
			break;
		case 2:
			f = b ^ c ^ d;
			g = (3 * i + 5) & 15;
			break;
		default:
			f = c ^ (b | ~d);
			g = (7 * i) & 15;
			break;
		}
		// Uses the old a, so it must come before the variables shift down.
		f += a + md5_k[i] + m[g];
		a = d;
		d = c;
		c = b;
		b += rol32(f, md5_shift[i / 16][i & 3]);
	}

	hash[0] += a;
	hash[1] += b;
	hash[2] += c;
	hash[3] += d;
}

void zub_md5_init(struct zub_md5_ctx *ctx)
{
	ctx->hash[0] = 0x67452301;
	ctx->hash[1] = 0xefcdab89;
	ctx->hash[2] = 0x98badcfe;
	ctx->hash[3] = 0x10325476;
}

void zub_md5_update(struct zub_md5_ctx *ctx, const void *data, size_t len)
{
	// Taken before byte_count grows: it is the fill of the block left by earlier calls.
	size_t used = ctx->byte_count & 0x3f;

	ctx->byte_count += len;
	hash_blocks(reinterpret_cast<uint8_t *>(ctx->block), 64, used,
		    static_cast<const uint8_t *>(data), len,
		    [ctx](const uint8_t *b) { md5_transform(ctx->hash, b); });
}

void zub_md5_final(struct zub_md5_ctx *ctx)
{
	uint8_t *block = reinterpret_cast<uint8_t *>(ctx->block);
	size_t used = ctx->byte_count & 0x3f;

	block[used++] = 0x80;
	// If 56 or more bytes were in use before the 0x80, the 8-byte length no longer fits, so this
	// block is transformed and the length goes into a zeroed one.
	if (used > 56) {
		memset(block + used, 0, 64 - used);
		md5_transform(ctx->hash, block);
		used = 0;
	}
	memset(block + used, 0, 56 - used);
	put_le64(block + 56, ctx->byte_count << 3);
	md5_transform(ctx->hash, block);
}
