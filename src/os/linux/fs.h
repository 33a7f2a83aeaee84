#ifndef ZUB_OS_LINUX_FS_H
#define ZUB_OS_LINUX_FS_H

/*
 * File and block-layer values newer than the build machine's headers, each
 * defined only where those lack it, with the kernel's own value: per-call
 * read/write flags and the logical-block-metadata (integrity) capability
 * query of block devices.
 */
#include <cstdint>
#include <linux/ioctl.h>
#include <sys/uio.h>

#ifndef RWF_HIPRI
#define RWF_HIPRI	0x00000001
#endif
#ifndef RWF_NOWAIT
#define RWF_NOWAIT	0x00000008
#endif
#ifndef RWF_ATOMIC
#define RWF_ATOMIC	0x00000040	/* 6.11 */
#endif
#ifndef RWF_DONTCACHE
#define RWF_DONTCACHE	0x00000080	/* 6.14 */
#endif

/* What a block device says of its per-block metadata and protection information (6.17). */
#ifndef FS_IOC_GETLBMD_CAP
struct logical_block_metadata_cap {
	uint32_t lbmd_flags;
	uint16_t lbmd_interval;
	uint8_t lbmd_size;
	uint8_t lbmd_opaque_size;
	uint8_t lbmd_opaque_offset;
	uint8_t lbmd_pi_size;
	uint8_t lbmd_pi_offset;
	uint8_t lbmd_guard_tag_type;
	uint8_t lbmd_app_tag_size;
	uint8_t lbmd_ref_tag_size;
	uint8_t lbmd_storage_tag_size;
	uint8_t pad;
};
#define FS_IOC_GETLBMD_CAP	_IOWR(0x15, 2, struct logical_block_metadata_cap)

#define LBMD_PI_CAP_INTEGRITY		(1 << 0)
#define LBMD_PI_CAP_REFTAG		(1 << 1)

#define LBMD_PI_CSUM_NONE		0
#define LBMD_PI_CSUM_IP			1
#define LBMD_PI_CSUM_CRC16_T10DIF	2
#define LBMD_PI_CSUM_CRC64_NVME		4
#endif
static_assert(sizeof(struct logical_block_metadata_cap) == 16);
static_assert(FS_IOC_GETLBMD_CAP == 0xc0101502);

/* What the device checks of a read or write with protection information (6.14). */
#ifndef IO_INTEGRITY_CHK_GUARD
#define IO_INTEGRITY_CHK_GUARD		(1U << 0)
#define IO_INTEGRITY_CHK_REFTAG		(1U << 1)
#define IO_INTEGRITY_CHK_APPTAG		(1U << 2)
#endif

#endif
