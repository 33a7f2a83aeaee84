#ifndef ZUB_CRC32_H
#define ZUB_CRC32_H

#include <cstddef>
#include <cstdint>

/*
 * Plain (MSB-first) CRC with polynomial 0x04c11db7, initial value 0 and no
 * final inversion; an empty buffer gives 0.
 */
uint32_t zub_crc32(const void *buf, size_t len);

#endif
