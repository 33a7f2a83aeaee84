#ifndef ZUB_CRC7_H
#define ZUB_CRC7_H

#include <cstddef>
#include <cstdint>

/* CRC-7/MMC; the result is in the low 7 bits. */
uint8_t zub_crc7(const void *buf, size_t len);

#endif
