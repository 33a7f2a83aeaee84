#ifndef ZUB_SHA512_H
#define ZUB_SHA512_H

#include <cstddef>
#include <cstdint>

/*
 * SHA-512. `buf` points at the caller's 128-byte block buffer; final writes
 * the standard 64-byte digest to its start.
 */
struct zub_sha512_ctx {
	uint64_t state[8];
	uint32_t count[4];	/* 128-bit bit count, count[0] lowest */
	uint8_t *buf;
	uint64_t W[80];
};

void zub_sha512_init(struct zub_sha512_ctx *ctx);
void zub_sha512_update(struct zub_sha512_ctx *ctx, const void *data, size_t len);
void zub_sha512_final(struct zub_sha512_ctx *ctx);

#endif
