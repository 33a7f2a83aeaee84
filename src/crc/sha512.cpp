/*
 * Computes SHA-512 over a message fed in pieces. Update advances the bit count and gives data to
 * hash_blocks, which gets the caller's buf and runs sha512_transform on 128-byte blocks with W as
 * scratch space. Final pads through update as well, then overwrites the start of buf with the
 * digest. buf must be set before the first update, because init fills only state and count.
 */
#include "crc/sha512.h"
#include "crc/crc_util.h"

static const uint64_t sha512_k[80] = {
	0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL,
	0xe9b5dba58189dbbcULL, 0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL,
	0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL, 0xd807aa98a3030242ULL,
	0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
	0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL,
	0xc19bf174cf692694ULL, 0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL,
	0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL, 0x2de92c6f592b0275ULL,
	0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
	0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL,
	0xbf597fc7beef0ee4ULL, 0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL,
	0x06ca6351e003826fULL, 0x142929670a0e6e70ULL, 0x27b70a8546d22ffcULL,
	0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
	0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL,
	0x92722c851482353bULL, 0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL,
	0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL, 0xd192e819d6ef5218ULL,
	0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
	0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL,
	0x34b0bcb5e19b48a8ULL, 0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL,
	0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL, 0x748f82ee5defb2fcULL,
	0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
	0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL,
	0xc67178f2e372532bULL, 0xca273eceea26619cULL, 0xd186b8c721c0c207ULL,
	0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL, 0x06f067aa72176fbaULL,
	0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
	0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL,
	0x431d67c49c100d4cULL, 0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL,
	0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

// S0 and S1 work on a and e in each round, s0 and s1 expand the schedule; the second pair ends in
// a plain shift, not a rotation.
#define S0(x)	(ror64(x, 28) ^ ror64(x, 34) ^ ror64(x, 39))
#define S1(x)	(ror64(x, 14) ^ ror64(x, 18) ^ ror64(x, 41))
#define s0(x)	(ror64(x, 1) ^ ror64(x, 8) ^ ((x) >> 7))
#define s1(x)	(ror64(x, 19) ^ ror64(x, 61) ^ ((x) >> 6))
#define Ch(x, y, z)	((z) ^ ((x) & ((y) ^ (z))))
// Gives the bit value that at least two of x, y and z share.
#define Maj(x, y, z)	(((x) & (y)) | ((z) & ((x) | (y))))

/* One round with the working variables renamed instead of moved. */
#define ROUND(a, b, c, d, e, f, g, h, i)				\
	do {								\
		uint64_t t1 = h + S1(e) + Ch(e, f, g) + sha512_k[i] + W[i]; \
		uint64_t t2 = S0(a) + Maj(a, b, c);			\
		d += t1;						\
		h = t1 + t2;						\
	} while (0)

// W is scratch space from the context, so its contents outlast this call until update clears them.
static void sha512_transform(uint64_t *state, uint64_t *W, const uint8_t *input)
{
	uint64_t a = state[0], b = state[1], c = state[2], d = state[3];
	uint64_t e = state[4], f = state[5], g = state[6], h = state[7];

	for (int i = 0; i < 16; i++)
		W[i] = get_be64(input + 8 * i);
	for (int i = 16; i < 80; i++)
		W[i] = s1(W[i - 2]) + W[i - 7] + s0(W[i - 15]) + W[i - 16];

	// Runs 80 rounds in groups of eight, the number of renamings that brings a to h back to their
	// places.
	for (int i = 0; i < 80; i += 8) {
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

void zub_sha512_init(struct zub_sha512_ctx *ctx)
{
	static const uint64_t init[8] = {
		0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
		0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
		0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL,
	};

	memcpy(ctx->state, init, sizeof(init));
	memset(ctx->count, 0, sizeof(ctx->count));
}

// Adds len bytes to a bit count kept as four 32-bit words, by joining them into two 64-bit halves
// and splitting them again.
static void sha512_count_add(uint32_t *count, size_t len)
{
	uint64_t lo = (uint64_t)count[0] | (uint64_t)count[1] << 32;
	uint64_t hi = (uint64_t)count[2] | (uint64_t)count[3] << 32;
	uint64_t add = (uint64_t)len << 3;

	// These are the three bits that the shift by 3 pushes out of add: a len of 2^61 gives add 0
	// and one in hi.
	hi += (uint64_t)len >> 61;
	lo += add;
	// An unsigned sum smaller than one of its addends has wrapped, so a carry goes to hi.
	if (lo < add)
		hi++;
	count[0] = (uint32_t)lo;
	count[1] = (uint32_t)(lo >> 32);
	count[2] = (uint32_t)hi;
	count[3] = (uint32_t)(hi >> 32);
}

void zub_sha512_update(struct zub_sha512_ctx *ctx, const void *data, size_t len)
{
	// count holds bits, so the shift gives bytes and the mask the fill of a 128-byte block: 1032
	// bits leave 1 byte.
	size_t used = (ctx->count[0] >> 3) & 0x7f;

	sha512_count_add(ctx->count, len);
	hash_blocks(ctx->buf, 128, used, static_cast<const uint8_t *>(data), len,
		    [ctx](const uint8_t *b) { sha512_transform(ctx->state, ctx->W, b); });

	/* The schedule is derived from the message; keep none of it around. */
	memset(ctx->W, 0, sizeof(ctx->W));
}

void zub_sha512_final(struct zub_sha512_ctx *ctx)
{
	static const uint8_t pad[128] = { 0x80 };
	uint8_t bits[16];
	size_t used = (ctx->count[0] >> 3) & 0x7f;

	// Saved before the padding changes count, highest word first, to form one big-endian 128-bit
	// number.
	for (int i = 0; i < 4; i++)
		put_be32(bits + 4 * i, ctx->count[3 - i]);
	// Stops at byte 112, leaving 16 for the length: 111 used bytes take 1 pad byte, 112 take 128.
	zub_sha512_update(ctx, pad, used < 112 ? 112 - used : 240 - used);
	zub_sha512_update(ctx, bits, sizeof(bits));

	for (int i = 0; i < 8; i++)
		put_be64(ctx->buf + 8 * i, ctx->state[i]);
}
