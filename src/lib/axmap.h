#ifndef ZUB_LIB_AXMAP_H
#define ZUB_LIB_AXMAP_H

/*
 * Random map: one bit per block in a tree of bitmaps. Level 0 holds the
 * blocks; a bit of each higher level is set when the word of the level
 * below that it covers is full, so searches skip full regions quickly.
 */
#include <cstdint>

#define BLOCKS_PER_UNIT		64U
#define UNIT_SHIFT		6

struct axmap_level {
	int level;
	unsigned long map_size;
	uint64_t *map;
};

struct axmap {
	unsigned int nr_levels;
	struct axmap_level *levels;
	uint64_t nr_bits;
};

struct axmap_set_data {
	unsigned int nr_bits;
	unsigned int set_bits;
};

/* Null when nr_bits is 0 or memory runs out. */
struct axmap *axmap_new(uint64_t nr_bits);
void axmap_free(struct axmap *map);
void axmap_reset(struct axmap *map);

unsigned int __axmap_set_nr(struct axmap *map, uint64_t bit_nr, unsigned int nr_bits);

/*
 * Marks up to nr_bits free blocks from bit_nr on; returns how many were
 * marked. One block whose word does not fill up by it (most marks of a
 * random job) is marked here; the levels above change only for a full word.
 */
static inline unsigned int axmap_set_nr(struct axmap *map, uint64_t bit_nr, unsigned int nr_bits)
{
	if (nr_bits == 1 && bit_nr < map->nr_bits) {
		uint64_t *word = &map->levels[0].map[bit_nr >> UNIT_SHIFT];
		const uint64_t mask = 1ULL << (bit_nr & (BLOCKS_PER_UNIT - 1));

		if (*word & mask)
			return 0;
		if ((*word | mask) != ~0ULL) {
			*word |= mask;
			return 1;
		}
	}
	return __axmap_set_nr(map, bit_nr, nr_bits);
}

/*
 * Whether a block is marked: a set bit covering it at any level. The
 * block's own bit answers most tests, so the walk starts there.
 */
static inline bool axmap_isset(const struct axmap *map, uint64_t bit_nr)
{
	if (bit_nr >= map->nr_bits)
		return false;
	for (unsigned int i = 0; i < map->nr_levels; i++, bit_nr >>= UNIT_SHIFT)
		if (map->levels[i].map[bit_nr >> UNIT_SHIFT] & (1ULL << (bit_nr & (BLOCKS_PER_UNIT - 1))))
			return true;
	return false;
}

/* The first free block after bit_nr, wrapping to 0; -1 when there is none. */
uint64_t axmap_next_free(struct axmap *map, uint64_t bit_nr);

#endif
