#ifndef ZUB_CRC16_H
#define ZUB_CRC16_H

#include <cstddef>
#include <cstdint>

/* CRC-16/ARC. */
uint16_t zub_crc16(const void *buf, size_t len);

#endif
