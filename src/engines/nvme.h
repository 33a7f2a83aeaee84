#ifndef ZUB_ENGINES_NVME_H
#define ZUB_ENGINES_NVME_H

/*
 * What the io_uring engines know of NVMe: a namespace identified through its
 * generic character device, the I/O command of a unit, protection
 * information (PI) generated for writes and checked on reads, and the zone
 * and placement management commands. Layouts are those of the NVMe Base,
 * NVM and Zoned Namespace command set standards; the driver's records
 * (nvme_passthru_cmd, nvme_uring_cmd) come from its uapi header.
 */
#include <cstddef>
#include <cstdint>
#include <linux/nvme_ioctl.h>

struct thread_data;
struct io_u;
struct iovec;
struct zub_file;
struct zbd_zone;

/* One namespace as a job sees it: a file's engine data. */
struct nvme_data {
	uint32_t nsid;
	uint32_t lba_shift;	/* log2 of the data bytes per block; 0 for extended blocks */
	uint32_t lba_size;	/* data bytes per block */
	uint32_t lba_ext;	/* data + metadata bytes per extended block, else 0 */
	uint16_t ms;		/* metadata bytes per block (0: the controller's own PI only) */
	uint16_t pi_size;	/* bytes of one PI tuple: 8 or 16 */
	uint8_t pi_type;	/* 0 none, 1, 2, 3 */
	uint8_t guard_type;	/* NVME_NVM_NS_*_GUARD */
	uint8_t pi_loc;		/* non-zero: the tuple leads the metadata */
};

/* Bytes per block as the host moves them: with the metadata of extended blocks. */
static inline uint64_t nvme_block_bytes(const struct nvme_data *data)
{
	return data->lba_ext ? data->lba_ext : data->lba_size;
}

/* Per unit when the host makes and checks the PI (pi_act 0). */
struct nvme_pi_data {
	uint32_t interval;	/* where the tuple sits in a block's data or metadata */
	uint32_t io_flags;	/* NVME_IO_PRINFO_PRCHK_* */
	uint16_t apptag;
	uint16_t apptag_mask;
};

/* The job's PI settings. */
struct nvme_cmd_ext_io_opts {
	uint32_t io_flags;
	uint16_t apptag;
	uint16_t apptag_mask;
};

/* A trim's range list, one per unit; the device reads it from `range`. */
struct nvme_dsm_range {
	uint32_t cattr;		/* little-endian */
	uint32_t nlb;
	uint64_t slba;
};
static_assert(sizeof(struct nvme_dsm_range) == 16);

struct nvme_dsm {
	uint32_t nr_ranges;
	uint32_t pad;
	struct nvme_dsm_range range[];
};
static_assert(offsetof(struct nvme_dsm, range) == 8);

enum nvme_guard_type {
	NVME_NVM_NS_16B_GUARD	= 0,
	NVME_NVM_NS_32B_GUARD	= 1,
	NVME_NVM_NS_64B_GUARD	= 2,
};

enum nvme_io_opcode {
	nvme_cmd_flush		= 0x00,
	nvme_cmd_write		= 0x01,
	nvme_cmd_read		= 0x02,
	nvme_cmd_write_uncor	= 0x04,
	nvme_cmd_compare	= 0x05,
	nvme_cmd_write_zeroes	= 0x08,
	nvme_cmd_dsm		= 0x09,
	nvme_cmd_verify		= 0x0c,
	nvme_cmd_io_mgmt_recv	= 0x12,
	nvme_cmd_zone_mgmt_send	= 0x79,
	nvme_cmd_zone_mgmt_recv	= 0x7a,
};

enum nvme_admin_opcode {
	nvme_admin_identify	= 0x06,
};

/* Dword 12 bits of reads and writes. */
#define NVME_IO_PRINFO_PRCHK_REF	(1U << 26)
#define NVME_IO_PRINFO_PRCHK_APP	(1U << 27)
#define NVME_IO_PRINFO_PRCHK_GUARD	(1U << 28)
#define NVME_IO_PRINFO_PRACT		(1U << 29)
#define NVME_IO_DEAC			(1U << 25)
#define NVME_IO_FUA			(1U << 30)

/* Identify values. */
enum {
	NVME_IDENTIFY_CNS_NS		= 0,
	NVME_IDENTIFY_CNS_CTRL		= 1,
	NVME_IDENTIFY_CNS_CSI_NS	= 5,
	NVME_IDENTIFY_CNS_CSI_CTRL	= 6,
	NVME_CSI_NVM			= 0,
	NVME_CSI_ZNS			= 2,
	NVME_IDENTIFY_DATA_SIZE		= 4096,
};

#define NVME_CTRL_CTRATT_ELBAS		(1U << 15)
#define NVME_NS_FLBAS_META_EXT		0x10
#define NVME_NS_DPS_PI_MASK		0x7
#define NVME_NS_DPS_PI_FIRST		0x8

/*
 * Records the device returns, read at the standards' byte offsets; only
 * the fields used are named.
 */
struct nvme_lbaf {
	uint16_t ms;
	uint8_t ds;
	uint8_t rp;
};

struct nvme_id_ns {
	uint64_t nsze;
	uint64_t ncap;
	uint64_t nuse;
	uint8_t nsfeat;
	uint8_t nlbaf;
	uint8_t flbas;
	uint8_t mc;
	uint8_t dpc;
	uint8_t dps;
	uint8_t rsvd30[98];
	struct nvme_lbaf lbaf[64];
	uint8_t rsvd384[3712];
};
static_assert(sizeof(struct nvme_id_ns) == NVME_IDENTIFY_DATA_SIZE);
static_assert(offsetof(struct nvme_id_ns, flbas) == 26 && offsetof(struct nvme_id_ns, dps) == 29);
static_assert(offsetof(struct nvme_id_ns, lbaf) == 128);

struct nvme_id_ctrl {
	uint8_t rsvd0[96];
	uint32_t ctratt;
	uint8_t rsvd100[3996];
};
static_assert(sizeof(struct nvme_id_ctrl) == NVME_IDENTIFY_DATA_SIZE);

struct nvme_nvm_id_ns {
	uint64_t lbstm;
	uint8_t pic;
	uint8_t rsvd9[3];
	uint32_t elbaf[64];	/* bits 0-6 storage tag size, bits 7-8 guard type */
	uint8_t rsvd268[3828];
};
static_assert(sizeof(struct nvme_nvm_id_ns) == NVME_IDENTIFY_DATA_SIZE);

struct nvme_zns_lbafe {
	uint64_t zsze;		/* zone size in blocks */
	uint8_t zdes;
	uint8_t rsvd9[7];
};

struct nvme_zns_id_ns {
	uint16_t zoc;
	uint16_t ozcs;
	uint32_t mar;
	uint32_t mor;		/* maximum open resources, 0-based */
	uint32_t rrl;
	uint32_t frl;
	uint8_t rsvd20[2796];
	struct nvme_zns_lbafe lbafe[64];
	uint8_t vs[256];
};
static_assert(sizeof(struct nvme_zns_id_ns) == NVME_IDENTIFY_DATA_SIZE);
static_assert(offsetof(struct nvme_zns_id_ns, lbafe) == 2816);

struct nvme_zns_desc {
	uint8_t zt;		/* zone type */
	uint8_t zs;		/* state in bits 4-7 */
	uint8_t za;
	uint8_t zai;
	uint8_t rsvd4[4];
	uint64_t zcap;
	uint64_t zslba;
	uint64_t wp;
	uint8_t rsvd32[32];
};
static_assert(sizeof(struct nvme_zns_desc) == 64);

struct nvme_zone_report {
	uint64_t nr_zones;
	uint8_t rsvd8[56];
	struct nvme_zns_desc entries[];
};
static_assert(sizeof(struct nvme_zone_report) == 64);

struct nvme_fdp_ruh_status_desc {
	uint16_t pid;
	uint16_t ruhid;
	uint32_t earutr;
	uint64_t ruamw;
	uint8_t rsvd16[16];
};
static_assert(sizeof(struct nvme_fdp_ruh_status_desc) == 32);

struct nvme_fdp_ruh_status {
	uint8_t rsvd0[14];
	uint16_t nruhsd;
	struct nvme_fdp_ruh_status_desc ruhss[];
};
static_assert(sizeof(struct nvme_fdp_ruh_status) == 16);

static_assert(sizeof(struct nvme_uring_cmd) == 72 && sizeof(struct nvme_passthru_cmd) == 72);

/* The LBA format in use: flbas bits 0-3, and bits 5-6 as bits 4-5 beyond 16 formats. */
static inline unsigned int nvme_lbaf_index(const struct nvme_id_ns *ns)
{
	unsigned int index = ns->flbas & 0xf;

	if (ns->nlbaf > 15)
		index |= ((ns->flbas >> 5) & 0x3) << 4;
	return index;
}

/*
 * Namespace identification: fills data and the size in blocks. 0; 1 when
 * f is not a character device; a negative errno; or the failing command's
 * answer.
 */
int zub_nvme_get_info(struct zub_file *f, uint64_t *nlba, unsigned int pi_act,
		      struct nvme_data *data);

/*
 * The layout part of identification, from the namespace's Identify records
 * (nvm_ns null when the controller has no extended LBA formats): 0 or
 * -EOPNOTSUPP (a storage tag).
 */
int zub_nvme_layout(const struct nvme_id_ns *ns, const struct nvme_nvm_id_ns *nvm_ns,
		    unsigned int pi_act, struct nvme_data *data, const char *name);

/* The NVMe command of a unit, in cmd: 0 or -EOPNOTSUPP. */
int zub_nvme_uring_cmd_prep(struct nvme_uring_cmd *cmd, struct io_u *io_u, struct iovec *iov,
			    struct nvme_dsm *dsm, uint8_t read_opcode, uint8_t write_opcode,
			    unsigned int cdw12_flags);

/* PI fields of a passthrough command, and a write's tuples unless the controller makes them. */
void zub_nvme_pi_fill(struct nvme_uring_cmd *cmd, struct io_u *io_u,
		      const struct nvme_cmd_ext_io_opts *opts);

/* The tuples of a write on the block-layer path. */
void zub_nvme_generate_guard(struct io_u *io_u, const struct nvme_cmd_ext_io_opts *opts);

/* Checks the tuples of a read: 0 or -EIO (after saying which check failed where). */
int zub_nvme_pi_verify(const struct nvme_data *data, struct io_u *io_u);

/* Where the tuple sits in a block (the interval of nvme_pi_data). */
uint32_t zub_nvme_pi_interval(const struct nvme_data *data);

/* Zone and placement commands behind the passthrough engine's slots. */
int zub_nvme_get_zoned_model(struct thread_data *td, struct zub_file *f, int *model);
int zub_nvme_report_zones(struct thread_data *td, struct zub_file *f, uint64_t offset,
			  struct zbd_zone *zones, unsigned int nr_zones);
int zub_nvme_reset_wp(struct thread_data *td, struct zub_file *f, uint64_t offset,
		      uint64_t length);
int zub_nvme_get_max_open_zones(struct thread_data *td, struct zub_file *f,
				unsigned int *max_open_zones);
int zub_nvme_iomgmt_ruhs(struct thread_data *td, struct zub_file *f, void *buf,
			 unsigned int len);

/*
 * One zone descriptor of a report as a zone record (zone_bytes the zone size,
 * block_bytes the bytes of one block): 0, or -EIO for a zone type other than
 * sequential write required.
 */
int zub_nvme_zone_from_desc(const struct nvme_zns_desc *desc, uint64_t zone_bytes,
			    uint64_t block_bytes, struct zbd_zone *z);

#endif
