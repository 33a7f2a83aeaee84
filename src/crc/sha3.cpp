/*
 * Implements four SHA-3 sizes as one sponge. Each public init only picks the digest length, from
 * which sha3_init derives the block size. Update xors whole blocks into st and permutes it with
 * keccakf, while partial records how many bytes wait in buf; final pads that remainder, absorbs it
 * and copies the digest out of st. The caller must set sha before final, and a new message needs a
 * fresh init, since final resets neither st nor partial.
 */
#include "crc/sha3.h"
#include "crc/crc_util.h"

static const uint64_t keccakf_rndc[24] = {
	0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL,
	0x8000000080008000ULL, 0x000000000000808bULL, 0x0000000080000001ULL,
	0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008aULL,
	0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
	0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL,
	0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL,
	0x000000000000800aULL, 0x800000008000000aULL, 0x8000000080008081ULL,
	0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Runs 24 rounds in place on 25 lanes, with lane (x, y) at st[x + 5 * y].
static void keccakf(uint64_t st[25])
{
	for (int round = 0; round < 24; round++) {
		uint64_t bc0, bc1, bc2, bc3, bc4, t;
		uint64_t b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15, b16, b17, b18, b19, b20, b21, b22, b23, b24;

		/* Theta */
		bc0 = st[0] ^ st[5] ^ st[10] ^ st[15] ^ st[20];
		bc1 = st[1] ^ st[6] ^ st[11] ^ st[16] ^ st[21];
		bc2 = st[2] ^ st[7] ^ st[12] ^ st[17] ^ st[22];
		bc3 = st[3] ^ st[8] ^ st[13] ^ st[18] ^ st[23];
		bc4 = st[4] ^ st[9] ^ st[14] ^ st[19] ^ st[24];
		// All five column parities are taken before any lane changes; t combines the column on the
		// left with the one on the right rotated by one.
		t = bc4 ^ rol64(bc1, 1);
		st[0] ^= t; st[5] ^= t; st[10] ^= t; st[15] ^= t; st[20] ^= t;
		t = bc0 ^ rol64(bc2, 1);
		st[1] ^= t; st[6] ^= t; st[11] ^= t; st[16] ^= t; st[21] ^= t;
		t = bc1 ^ rol64(bc3, 1);
		st[2] ^= t; st[7] ^= t; st[12] ^= t; st[17] ^= t; st[22] ^= t;
		t = bc2 ^ rol64(bc4, 1);
		st[3] ^= t; st[8] ^= t; st[13] ^= t; st[18] ^= t; st[23] ^= t;
		t = bc3 ^ rol64(bc0, 1);
		st[4] ^= t; st[9] ^= t; st[14] ^= t; st[19] ^= t; st[24] ^= t;

		/* Rho and pi: lane (x, y) moves to (y, 2x + 3y). */
		b0 = st[0];
		b16 = rol64(st[5], 36);
		b7 = rol64(st[10], 3);
		b23 = rol64(st[15], 41);
		b14 = rol64(st[20], 18);
		// st[1] is lane (1, 0), which moves to (0, 2), index 10.
		b10 = rol64(st[1], 1);
		b1 = rol64(st[6], 44);
		b17 = rol64(st[11], 10);
		b8 = rol64(st[16], 45);
		b24 = rol64(st[21], 2);
		b20 = rol64(st[2], 62);
		b11 = rol64(st[7], 6);
		b2 = rol64(st[12], 43);
		b18 = rol64(st[17], 15);
		b9 = rol64(st[22], 61);
		b5 = rol64(st[3], 28);
		b21 = rol64(st[8], 55);
		b12 = rol64(st[13], 25);
		b3 = rol64(st[18], 21);
		b19 = rol64(st[23], 56);
		b15 = rol64(st[4], 27);
		b6 = rol64(st[9], 20);
		b22 = rol64(st[14], 39);
		b13 = rol64(st[19], 8);
		b4 = rol64(st[24], 14);

		/* Chi */
		st[0] = b0 ^ (~b1 & b2);
		// Works along rows of five from the b copies; reading st instead would give st[3] and
		// st[4] an already changed st[0].
		st[1] = b1 ^ (~b2 & b3);
		st[2] = b2 ^ (~b3 & b4);
		st[3] = b3 ^ (~b4 & b0);
		st[4] = b4 ^ (~b0 & b1);
		st[5] = b5 ^ (~b6 & b7);
		st[6] = b6 ^ (~b7 & b8);
		st[7] = b7 ^ (~b8 & b9);
		st[8] = b8 ^ (~b9 & b5);
		st[9] = b9 ^ (~b5 & b6);
		st[10] = b10 ^ (~b11 & b12);
		st[11] = b11 ^ (~b12 & b13);
		st[12] = b12 ^ (~b13 & b14);
		st[13] = b13 ^ (~b14 & b10);
		st[14] = b14 ^ (~b10 & b11);
		st[15] = b15 ^ (~b16 & b17);
		st[16] = b16 ^ (~b17 & b18);
		st[17] = b17 ^ (~b18 & b19);
		st[18] = b18 ^ (~b19 & b15);
		st[19] = b19 ^ (~b15 & b16);
		st[20] = b20 ^ (~b21 & b22);
		st[21] = b21 ^ (~b22 & b23);
		st[22] = b22 ^ (~b23 & b24);
		st[23] = b23 ^ (~b24 & b20);
		st[24] = b24 ^ (~b20 & b21);

		/* Iota */
		st[0] ^= keccakf_rndc[round];
	}
}

static void sha3_init(struct zub_sha3_ctx *ctx, unsigned int md_len)
{
	memset(ctx->st, 0, sizeof(ctx->st));
	memset(ctx->buf, 0, sizeof(ctx->buf));
	ctx->md_len = md_len;
	// 28, 32, 48 and 64 bytes give 144, 136, 104 and 72, all multiples of 8 and none larger than
	// buf.
	ctx->rsiz = 200 - 2 * md_len;
	ctx->rsizw = ctx->rsiz / 8;
	ctx->partial = 0;
}

void zub_sha3_224_init(struct zub_sha3_ctx *ctx)
{
	sha3_init(ctx, 28);
}

void zub_sha3_256_init(struct zub_sha3_ctx *ctx)
{
	sha3_init(ctx, 32);
}

void zub_sha3_384_init(struct zub_sha3_ctx *ctx)
{
	sha3_init(ctx, 48);
}

void zub_sha3_512_init(struct zub_sha3_ctx *ctx)
{
	sha3_init(ctx, 64);
}

static void sha3_absorb(struct zub_sha3_ctx *ctx, const uint8_t *block)
{
	// Only the first rsizw lanes take input; the rest of the state changes through keccakf alone.
	for (unsigned int i = 0; i < ctx->rsizw; i++)
		ctx->st[i] ^= get_le64(block + 8 * i);
	keccakf(ctx->st);
}

int zub_sha3_update(struct zub_sha3_ctx *ctx, const void *data, size_t len)
{
	hash_blocks(ctx->buf, ctx->rsiz, ctx->partial, static_cast<const uint8_t *>(data),
		    len, [ctx](const uint8_t *b) { sha3_absorb(ctx, b); });
	// Stays below rsiz, so final has at least one free byte for its padding.
	ctx->partial = (unsigned int)((ctx->partial + len) % ctx->rsiz);
	return 0;
}

void zub_sha3_final(struct zub_sha3_ctx *ctx)
{
	unsigned int i;

	memset(ctx->buf + ctx->partial, 0, ctx->rsiz - ctx->partial);
	ctx->buf[ctx->partial] = 0x06;
	// Or-ed in because with one free byte both marks share it, giving 0x86.
	ctx->buf[ctx->rsiz - 1] |= 0x80;
	sha3_absorb(ctx, ctx->buf);

	for (i = 0; i + 8 <= ctx->md_len; i += 8)
		put_le64(ctx->sha + i, ctx->st[i / 8]);
	// Only 28 is not a multiple of 8: after three lanes, the last 4 bytes are the low half of
	// st[3].
	if (i < ctx->md_len)
		put_le32(ctx->sha + i, (uint32_t)ctx->st[i / 8]);
}
