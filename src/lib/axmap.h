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

/* Marks up to nr_bits free blocks from bit_nr on; returns how many were marked. */
unsigned int axmap_set_nr(struct axmap *map, uint64_t bit_nr, unsigned int nr_bits);
bool axmap_isset(struct axmap *map, uint64_t bit_nr);
/* The first free block after bit_nr, wrapping to 0; -1 when there is none. */
uint64_t axmap_next_free(struct axmap *map, uint64_t bit_nr);

#endif
