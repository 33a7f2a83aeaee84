#ifndef ZUB_SHA1_H
#define ZUB_SHA1_H

#include <cstddef>
#include <cstdint>

/*
 * SHA-1. `H` points at the caller's 5 words; the result stays there as
 * 32-bit words in host order, not as the big-endian digest bytes.
 */
struct zub_sha1_ctx {
	uint32_t *H;
	uint32_t W[16];
	uint64_t size;
};

void zub_sha1_init(struct zub_sha1_ctx *ctx);
void zub_sha1_update(struct zub_sha1_ctx *ctx, const void *data, size_t len);
void zub_sha1_final(struct zub_sha1_ctx *ctx);

#endif
