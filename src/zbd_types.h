#ifndef ZUB_ZBD_TYPES_H
#define ZUB_ZBD_TYPES_H

/* Zones as devices report them; the zone table of zoned jobs is built from these records. */
#include <cstdint>

enum zbd_zoned_model {
	ZBD_NONE		= 1,	/* not zoned */
	ZBD_HOST_AWARE		= 2,
	ZBD_HOST_MANAGED	= 3,
};

enum zbd_zone_type {
	ZBD_ZONE_TYPE_CNV	= 1,	/* conventional */
	ZBD_ZONE_TYPE_SWR	= 2,	/* sequential write required */
	ZBD_ZONE_TYPE_SWP	= 3,	/* sequential write preferred */
	ZBD_ZONE_TYPE_SOBR	= 4,
};

enum zbd_zone_cond {
	ZBD_ZONE_COND_NOT_WP	= 0,
	ZBD_ZONE_COND_EMPTY	= 1,
	ZBD_ZONE_COND_IMP_OPEN	= 2,
	ZBD_ZONE_COND_EXP_OPEN	= 3,
	ZBD_ZONE_COND_CLOSED	= 4,
	ZBD_ZONE_COND_READONLY	= 13,
	ZBD_ZONE_COND_FULL	= 14,
	ZBD_ZONE_COND_OFFLINE	= 15,
};

/* One zone of a report, all in bytes. */
struct zbd_zone {
	uint64_t start;
	uint64_t wp;
	uint64_t len;
	uint64_t capacity;
	enum zbd_zone_type type;
	enum zbd_zone_cond cond;
};

#endif
