#ifndef ZUB_SHA3_H
#define ZUB_SHA3_H

#include <cstddef>
#include <cstdint>

/*
 * SHA-3 (FIPS 202). `sha` points at the caller's output of md_len bytes; the
 * init functions leave it alone so it may be set before or after them.
 */
struct zub_sha3_ctx {
	uint64_t st[25];
	unsigned int md_len;
	unsigned int rsiz;
	unsigned int rsizw;
	unsigned int partial;
	uint8_t buf[144];
	uint8_t *sha;
};

void zub_sha3_224_init(struct zub_sha3_ctx *ctx);
void zub_sha3_256_init(struct zub_sha3_ctx *ctx);
void zub_sha3_384_init(struct zub_sha3_ctx *ctx);
void zub_sha3_512_init(struct zub_sha3_ctx *ctx);
int zub_sha3_update(struct zub_sha3_ctx *ctx, const void *data, size_t len);
void zub_sha3_final(struct zub_sha3_ctx *ctx);

#endif
