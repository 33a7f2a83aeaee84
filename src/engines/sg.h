#ifndef ZUB_ENGINES_SG_H
#define ZUB_ENGINES_SG_H

/*
 * The SCSI commands of the SCSI generic engine, as the bytes a device reads
 * (command descriptor blocks and the UNMAP parameter list) and the answers
 * it parses (capacity, stream IDs, error reports). Pure functions: no
 * device, no job.
 */
#include <cstddef>
#include <cstdint>
#include <scsi/sg.h>
#include "zub.h"

#define SGIO_CDB_LEN		16
#define SGIO_SENSE_LEN		64
#define SGIO_TIMEOUT_MS		30000
/* Commands the sg driver queues per open device (its SG_MAX_QUEUE). */
#define SGIO_MAX_QUEUE		16
/* The largest block address the 10-byte commands are used for. */
#define SGIO_MAX_10B_LBA	0xfffffffeULL
#define SGIO_MAX_10B_BLOCKS	0xffffULL
#define SGIO_UNMAP_HDR_LEN	8
#define SGIO_UNMAP_DESC_LEN	16

/* Polled completion of a request (header flag). */
#ifndef SGV4_FLAG_HIPRI
#define SGV4_FLAG_HIPRI		0x800
#endif

enum {
	SCSI_READ_10		= 0x28,
	SCSI_READ_16		= 0x88,
	SCSI_WRITE_10		= 0x2a,
	SCSI_WRITE_16		= 0x8a,
	SCSI_WRITE_VERIFY_10	= 0x2e,
	SCSI_WRITE_VERIFY_16	= 0x8e,
	SCSI_VERIFY_10		= 0x2f,
	SCSI_VERIFY_16		= 0x8f,
	SCSI_WRITE_SAME_10	= 0x41,
	SCSI_WRITE_SAME_16	= 0x93,
	SCSI_WRITE_STREAM_16	= 0x9a,
	SCSI_SYNC_CACHE_10	= 0x35,
	SCSI_SYNC_CACHE_16	= 0x91,
	SCSI_UNMAP		= 0x42,
	SCSI_READ_CAPACITY_10	= 0x25,
	SCSI_SERVICE_ACTION_IN_16 = 0x9e,
	SCSI_SAI_READ_CAPACITY_16 = 0x10,
	SCSI_SAI_STREAM_CONTROL	= 0x14,
};

/* sg_write_mode */
enum zub_sg_write_mode {
	ZUB_SG_WRITE		= 1,
	ZUB_SG_WRITE_VERIFY	= 2,
	ZUB_SG_WRITE_SAME	= 3,
	ZUB_SG_WRITE_SAME_NDOB	= 4,
	ZUB_SG_WRITE_STREAM	= 5,
	ZUB_SG_VERIFY_BYTCHK_00	= 6,
	ZUB_SG_VERIFY_BYTCHK_01	= 7,
	ZUB_SG_VERIFY_BYTCHK_11	= 8,
};

/* The engine's option record (the job's eo). */
struct sg_options {
	void *pad;
	unsigned int hipri;
	unsigned int readfua;
	unsigned int writefua;
	unsigned int write_mode;
	unsigned int stream_id;		/* 16 bits, bounded by its option */
};

/* One command: its CDB, how data moves, and how much. */
struct sgio_command {
	uint8_t cdb[SGIO_CDB_LEN];
	unsigned int cmd_len;
	int dxfer_direction;		/* SG_DXFER_NONE, _TO_DEV or _FROM_DEV */
	uint64_t dxfer_len;		/* bytes from the start of the unit's buffer */
	unsigned int flags;		/* request header flags */
};

/*
 * Block address and count of a read/write-class CDB: the 16-byte form when
 * the address is past SGIO_MAX_10B_LBA, the count past 65535 or force16,
 * else the 10-byte form. Answers the form's length (10 or 16), or 0 when
 * the count does not fit even the 16-byte form; the caller writes the
 * opcode of that form.
 */
unsigned int zub_sgio_rw_lba(uint8_t *cdb, uint64_t lba, uint64_t nr_blocks, bool force16);

/*
 * The command of one read, write or sync-type unit of len bytes at byte
 * offset, on a device of bs-byte blocks, under the job's options and the
 * file's stream ID. 0, or EINVAL for what no command can say (a length or
 * offset off the block size, a count no CDB holds).
 */
int zub_sgio_build(struct sgio_command *c, enum zub_ddir ddir, uint64_t offset, uint64_t len,
		   uint32_t bs, const struct sg_options *o, uint16_t stream_id);

/* UNMAP: its 10-byte CDB for n descriptors, the list header and descriptor i. */
unsigned int zub_sgio_unmap_cdb(uint8_t *cdb, unsigned int n);
void zub_sgio_unmap_header(uint8_t *param, unsigned int n);
void zub_sgio_unmap_desc(uint8_t *param, unsigned int i, uint64_t lba, uint32_t nr_blocks);

/* READ CAPACITY (10) and (16): the CDBs and the answers' allocation lengths. */
#define SGIO_CAP10_LEN		8
#define SGIO_CAP16_LEN		32
unsigned int zub_sgio_read_capacity10_cdb(uint8_t *cdb);
unsigned int zub_sgio_read_capacity16_cdb(uint8_t *cdb);
/*
 * An answer of got bytes: 0 with the block size and largest address, 1 when
 * a (10) answer says the device needs (16), EIO when it is too short or
 * names a block size of 0.
 */
int zub_sgio_parse_capacity10(const uint8_t *buf, size_t got, uint32_t *bs, uint64_t *max_lba);
int zub_sgio_parse_capacity16(const uint8_t *buf, size_t got, uint32_t *bs, uint64_t *max_lba);

/* STREAM CONTROL: opening (stream_id unused) or closing a stream. */
#define SGIO_STREAM_CTL_LEN	8
unsigned int zub_sgio_stream_control_cdb(uint8_t *cdb, bool open, uint16_t stream_id);
/* The stream an OPEN answer of got bytes names; 0 when it names none. */
uint16_t zub_sgio_parse_stream_open(const uint8_t *buf, size_t got);

/*
 * The text that explains a failed request from its completed header, in a
 * new 1024-byte buffer the caller frees (null without memory); trim adds
 * the UNMAP parameter list.
 */
char *zub_sgio_errdetails_text(const struct sg_io_hdr *hdr, bool trim);

#endif
