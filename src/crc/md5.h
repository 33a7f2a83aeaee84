#ifndef ZUB_MD5_H
#define ZUB_MD5_H

#include <cstddef>
#include <cstdint>

/*
 * MD5. `hash` points at the caller's 4 words, which receive the digest in
 * host order; init does not clear byte_count, so start from a zeroed context.
 */
struct zub_md5_ctx {
	uint32_t *hash;
	uint32_t block[16];
	uint64_t byte_count;
};

void zub_md5_init(struct zub_md5_ctx *ctx);
void zub_md5_update(struct zub_md5_ctx *ctx, const void *data, size_t len);
void zub_md5_final(struct zub_md5_ctx *ctx);

#endif
