#ifndef ZUB_CRC_T10DIF_H
#define ZUB_CRC_T10DIF_H

#include <cstddef>
#include <cstdint>

/* CRC-16/T10-DIF continued from `crc` (0 starts a fresh one). */
uint16_t zub_crc_t10dif(uint16_t crc, const void *buf, size_t len);

#endif
