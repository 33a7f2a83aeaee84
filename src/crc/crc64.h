#ifndef ZUB_CRC64_H
#define ZUB_CRC64_H

#include <cstddef>
#include <cstdint>

/* CRC-64/REDIS (reflected 0xad93d23594c935a9, initial 0, no final XOR). */
uint64_t zub_crc64(const void *buf, size_t len);

/*
 * CRC-64/NVME continued from `crc`: the value is inverted on entry and on
 * exit, so 0 starts a fresh CRC and feeding a result back in continues it.
 */
uint64_t zub_crc64_nvme(uint64_t crc, const void *buf, size_t len);

#endif
