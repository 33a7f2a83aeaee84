/*
 * Computes SHA-1 over a message fed in pieces. Update hands data to hash_blocks, which gets W as
 * its 64-byte buffer and sha1_transform as its callback; final pads by calling update again. H
 * must be set before init, which writes through it.
 */
#include "crc/sha1.h"
#include "crc/crc_util.h"

static void sha1_transform(uint32_t *H, const uint8_t *data)
{
	uint32_t w[80];
	uint32_t a = H[0], b = H[1], c = H[2], d = H[3], e = H[4];

	for (int i = 0; i < 16; i++)
		w[i] = get_be32(data + 4 * i);
	for (int i = 16; i < 80; i++)
		w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

// f is evaluated into t while b, c and d still hold their old values, so the shifts must follow.
#define SHA1_STEP(f, k, i)					\
	do {							\
		uint32_t t = rol32(a, 5) + (f) + e + (k) + w[i];	\
		e = d;						\
		d = c;						\
		c = rol32(b, 30);				\
		b = a;						\
		a = t;						\
	} while (0)

	for (int i = 0; i < 20; i++)
		SHA1_STEP((b & c) | (~b & d), 0x5a827999, i);
	for (int i = 20; i < 40; i++)
		SHA1_STEP(b ^ c ^ d, 0x6ed9eba1, i);
	for (int i = 40; i < 60; i++)
		SHA1_STEP((b & c) | (b & d) | (c & d), 0x8f1bbcdc, i);
	for (int i = 60; i < 80; i++)
		SHA1_STEP(b ^ c ^ d, 0xca62c1d6, i);
#undef SHA1_STEP

	// Added, not assigned: this chains each block onto the state before it.
	H[0] += a;
	H[1] += b;
	H[2] += c;
	H[3] += d;
	H[4] += e;
}

void zub_sha1_init(struct zub_sha1_ctx *ctx)
{
	ctx->size = 0;
	ctx->H[0] = 0x67452301;
	ctx->H[1] = 0xefcdab89;
	ctx->H[2] = 0x98badcfe;
	ctx->H[3] = 0x10325476;
	ctx->H[4] = 0xc3d2e1f0;
}

void zub_sha1_update(struct zub_sha1_ctx *ctx, const void *data, size_t len)
{
	size_t used = ctx->size & 63;

	ctx->size += len;
	hash_blocks(reinterpret_cast<uint8_t *>(ctx->W), 64, used,
		    static_cast<const uint8_t *>(data), len,
		    [ctx](const uint8_t *b) { sha1_transform(ctx->H, b); });
}

void zub_sha1_final(struct zub_sha1_ctx *ctx)
{
	static const uint8_t pad[64] = { 0x80 };
	uint8_t bits[8];
	size_t used = ctx->size & 63;

	/* The length is taken before the padding adds to it. */
	put_be64(bits, ctx->size << 3);
	// Fills up to byte 56 of a block: 55 used bytes take 1 pad byte, 56 take 64 and spill into
	// another block.
	zub_sha1_update(ctx, pad, used < 56 ? 56 - used : 120 - used);
	zub_sha1_update(ctx, bits, sizeof(bits));
}
