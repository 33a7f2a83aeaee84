/*
 * Keeps eight state words and a byte count, and runs sha256_transform over 64-byte blocks through
 * hash_blocks. Update is the single way in for data: final sends its padding and length through it
 * too, then writes its result over the start of the block buffer. The caller must point buf at 64
 * bytes before the first update, as init sets only count and state.
 */
#include "crc/sha256.h"
#include "crc/crc_util.h"

static const uint32_t sha256_k[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1,
	0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3,
	0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786,
	0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
	0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13,
	0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
	0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a,
	0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
	0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// S0 and S1 serve ROUND, s0 and s1 the message schedule. Each argument is expanded more than once,
// so it must have no side effects.
#define S0(x)	(ror32(x, 2) ^ ror32(x, 13) ^ ror32(x, 22))
#define S1(x)	(ror32(x, 6) ^ ror32(x, 11) ^ ror32(x, 25))
#define s0(x)	(ror32(x, 7) ^ ror32(x, 18) ^ ((x) >> 3))
#define s1(x)	(ror32(x, 17) ^ ror32(x, 19) ^ ((x) >> 10))
// Takes the bit of y where x is 1 and of z where x is 0, without needing ~x.
#define Ch(x, y, z)	((z) ^ ((x) & ((y) ^ (z))))
#define Maj(x, y, z)	(((x) & (y)) | ((z) & ((x) | (y))))

/* One round with the working variables renamed instead of moved. */
#define ROUND(a, b, c, d, e, f, g, h, i)				\
	do {								\
		uint32_t t1 = h + S1(e) + Ch(e, f, g) + sha256_k[i] + w[i]; \
		uint32_t t2 = S0(a) + Maj(a, b, c);			\
		d += t1;						\
		h = t1 + t2;						\
	} while (0)

static void sha256_transform(uint32_t *state, const uint8_t *data)
{
	uint32_t w[64];
	uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
	uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

	for (int i = 0; i < 16; i++)
		w[i] = get_be32(data + 4 * i);
	// w[16] is built from w[14], w[9], w[1] and w[0], so the words must be filled in rising order.
	for (int i = 16; i < 64; i++)
		w[i] = s1(w[i - 2]) + w[i - 7] + s0(w[i - 15]) + w[i - 16];

	for (int i = 0; i < 64; i += 8) {
		// Each line moves the names round by one place; after eight, every variable is back in its
		// own role and the loop can repeat.
		ROUND(a, b, c, d, e, f, g, h, i);
		ROUND(h, a, b, c, d, e, f, g, i + 1);
		ROUND(g, h, a, b, c, d, e, f, i + 2);
		ROUND(f, g, h, a, b, c, d, e, i + 3);
		ROUND(e, f, g, h, a, b, c, d, i + 4);
		ROUND(d, e, f, g, h, a, b, c, i + 5);
		ROUND(c, d, e, f, g, h, a, b, i + 6);
		ROUND(b, c, d, e, f, g, h, a, i + 7);
	}

	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
	state[5] += f;
	state[6] += g;
	state[7] += h;
}

void zub_sha256_init(struct zub_sha256_ctx *ctx)
{
	static const uint32_t init[8] = {
		0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
		0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
	};

	ctx->count = 0;
	memcpy(ctx->state, init, sizeof(init));
}

void zub_sha256_update(struct zub_sha256_ctx *ctx, const void *data, uint32_t len)
{
	uint32_t used = ctx->count & 63;

	ctx->count += len;
	hash_blocks(ctx->buf, 64, used, static_cast<const uint8_t *>(data), len,
		    [ctx](const uint8_t *b) { sha256_transform(ctx->state, b); });
}

/*
 * Every padding path ends by assembling the last block in ctx->buf (the bit
 * count never arrives as a full block of its own), so the buffer holds that
 * block when the low state bytes are written over its first 8 bytes.
 */
void zub_sha256_final(struct zub_sha256_ctx *ctx)
{
	static const uint8_t pad[64] = { 0x80 };
	uint8_t bits[8];
	uint32_t used = ctx->count & 63;

	// Widened before the shift: 0x20000000 bytes are 2^32 bits, which 32 bits would lose. It must
	// also come before the padding raises count.
	put_le64(bits, (uint64_t)ctx->count << 3);
	zub_sha256_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
	zub_sha256_update(ctx, bits, sizeof(bits));

	for (int i = 0; i < 8; i++)
		ctx->buf[i] = (uint8_t)ctx->state[i];
}
