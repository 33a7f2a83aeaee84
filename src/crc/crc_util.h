#ifndef ZUB_CRC_UTIL_H
#define ZUB_CRC_UTIL_H

#include <array>
#include <cstdint>
#include <cstring>

/*
 * Byte-order helpers (also for the wire formats of device commands) and CRC
 * table generators shared by the checksum files. Loads go byte by byte so
 * that unaligned input is never dereferenced as a wider type.
 */

static inline uint32_t get_le32(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 |
		(uint32_t)b[3] << 24;
}

static inline uint64_t get_le64(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint64_t)get_le32(b) | (uint64_t)get_le32(b + 4) << 32;
}

static inline uint16_t get_be16(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint16_t)(b[0] << 8 | b[1]);
}

static inline uint32_t get_be32(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 |
		(uint32_t)b[3];
}

static inline uint64_t get_be64(const void *p)
{
	const uint8_t *b = static_cast<const uint8_t *>(p);
	return (uint64_t)get_be32(b) << 32 | get_be32(b + 4);
}

static inline void put_le32(void *p, uint32_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	b[0] = v;
	b[1] = v >> 8;
	b[2] = v >> 16;
	b[3] = v >> 24;
}

static inline void put_le64(void *p, uint64_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	put_le32(b, (uint32_t)v);
	put_le32(b + 4, (uint32_t)(v >> 32));
}

static inline void put_be16(void *p, uint16_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	b[0] = v >> 8;
	b[1] = v;
}

static inline void put_be32(void *p, uint32_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	b[0] = v >> 24;
	b[1] = v >> 16;
	b[2] = v >> 8;
	b[3] = v;
}

static inline void put_be64(void *p, uint64_t v)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	put_be32(b, (uint32_t)(v >> 32));
	put_be32(b + 4, (uint32_t)v);
}

static inline uint32_t rol32(uint32_t v, unsigned int s)
{
	return (v << s) | (v >> ((32 - s) & 31));
}

static inline uint32_t ror32(uint32_t v, unsigned int s)
{
	return (v >> s) | (v << ((32 - s) & 31));
}

static inline uint64_t rol64(uint64_t v, unsigned int s)
{
	return (v << s) | (v >> ((64 - s) & 63));
}

static inline uint64_t ror64(uint64_t v, unsigned int s)
{
	return (v >> s) | (v << ((64 - s) & 63));
}

/*
 * Streams `len` bytes through a block function `fn(const uint8_t *block)`:
 * a partial block of `used` bytes held in `buf` is completed first, whole
 * blocks are taken straight from the input, and the rest stays in `buf`.
 */
template <typename F>
static inline void hash_blocks(uint8_t *buf, size_t block, size_t used,
			       const uint8_t *p, size_t len, F &&fn)
{
	if (used) {
		size_t fill = block - used;

		if (len < fill) {
			if (len)
				memcpy(buf + used, p, len);
			return;
		}
		memcpy(buf + used, p, fill);
		fn(buf);
		p += fill;
		len -= fill;
	}
	for (; len >= block; p += block, len -= block)
		fn(p);
	if (len)
		memcpy(buf, p, len);
}

/* The polynomial as a reflected CRC shifts it: bit i moves to bit width-1-i. */
template <typename T>
constexpr T crc_reflect(T v, unsigned int width)
{
	T r = 0;
	for (unsigned int i = 0; i < width; i++)
		if (v & ((T)1 << i))
			r |= (T)1 << (width - 1 - i);
	return r;
}

/* Byte-wise table of a reflected CRC: entry i is i shifted out LSB first. */
template <typename T>
constexpr std::array<T, 256> crc_table_reflected(T poly, unsigned int width)
{
	std::array<T, 256> t{};
	const T rpoly = crc_reflect(poly, width);
	for (unsigned int i = 0; i < 256; i++) {
		T r = i;
		for (int k = 0; k < 8; k++)
			r = (r & 1) ? (T)((r >> 1) ^ rpoly) : (T)(r >> 1);
		t[i] = r;
	}
	return t;
}

/* Byte-wise table of a plain CRC of `width` bits (width >= 8), MSB first. */
template <typename T>
constexpr std::array<T, 256> crc_table_plain(T poly, unsigned int width)
{
	std::array<T, 256> t{};
	const T top = (T)1 << (width - 1);
	const T mask = (T)(top | (top - 1));
	for (unsigned int i = 0; i < 256; i++) {
		T r = (T)((T)i << (width - 8));
		for (int k = 0; k < 8; k++)
			r = (r & top) ? (T)((r << 1) ^ poly) : (T)(r << 1);
		t[i] = r & mask;
	}
	return t;
}

#endif
