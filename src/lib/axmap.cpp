/*
 * Records which blocks are taken and finds free ones without scanning full regions. Marking works
 * from the blocks upward: a word that becomes full sets its bit one level higher, and the climb
 * stops at the first word that is not full. Searching works downward, each level naming the word
 * to look at in the one below. Both rely on a higher bit being set exactly when the word under it
 * is full.
 */
#include "lib/axmap.h"

#include <cstdlib>
#include <cstring>
#include "compiler.h"
#include "log.h"

#define AXMAP_FAIL	((uint64_t)-1)

// Entry n has the low n bits set, so entry 3 is 7. Entry 64 is filled apart because shifting a
// 64-bit value by 64 is undefined.
static constexpr struct bit_mask_table {
	uint64_t m[65];
	constexpr bit_mask_table() : m()
	{
		for (int i = 0; i < 64; i++)
			m[i] = (1ULL << i) - 1;
		m[64] = ~0ULL;
	}
} bit_mask_table_init;

static const uint64_t (&bit_masks)[65] = bit_mask_table_init.m;

static inline unsigned int ffz64(uint64_t word)
{
	return (unsigned int)__builtin_ctzll(~word);
}

static inline uint64_t words_for(uint64_t bits)
{
	return bits / BLOCKS_PER_UNIT + (bits % BLOCKS_PER_UNIT != 0);
}

void axmap_free(struct axmap *axmap)
{
	if (!axmap)
		return;
	if (axmap->levels) {
		for (unsigned int i = 0; i < axmap->nr_levels; i++)
			free(axmap->levels[i].map);
		free(axmap->levels);
	}
	free(axmap);
}

struct axmap *axmap_new(uint64_t nr_bits)
{
	struct axmap *axmap;
	unsigned int levels = 0;
	uint64_t words = nr_bits;

	/* an empty map could never hand out a block */
	if (!nr_bits)
		return nullptr;

	// 10000 blocks take 157 words, then 3, then 1, which makes three levels; even a single block
	// gets one.
	do {
		words = words_for(words);
		levels++;
	} while (words > 1);

	axmap = (struct axmap *)calloc(1, sizeof(*axmap));
	if (!axmap)
		return nullptr;
	axmap->nr_bits = nr_bits;
	axmap->levels = (struct axmap_level *)calloc(levels, sizeof(struct axmap_level));
	if (!axmap->levels)
		goto fail;
	axmap->nr_levels = levels;

	words = nr_bits;
	for (unsigned int i = 0; i < levels; i++) {
		struct axmap_level *al = &axmap->levels[i];

		words = words_for(words);
		al->level = (int)i;
		al->map_size = words;
		al->map = (uint64_t *)calloc(words, sizeof(uint64_t));
		if (!al->map)
			goto fail;
	}
	return axmap;
fail:
	axmap_free(axmap);
	return nullptr;
}

void axmap_reset(struct axmap *axmap)
{
	for (unsigned int i = 0; i < axmap->nr_levels; i++) {
		struct axmap_level *al = &axmap->levels[i];

		memset(al->map, 0, al->map_size * sizeof(uint64_t));
	}
}

/* Sets a run that lies within one word of level 0, then fills upward. */
static void __axmap_set(struct axmap *axmap, uint64_t bit_nr, struct axmap_set_data *data)
{
	unsigned int nr = data->nr_bits;

	data->set_bits = 0;
	if (bit_nr >= axmap->nr_bits)
		return;
	// Cut at the end of the map, so the spare bits of the last word are never set.
	if (nr > axmap->nr_bits - bit_nr)
		nr = (unsigned int)(axmap->nr_bits - bit_nr);
	zub_assert(nr <= BLOCKS_PER_UNIT);

	for (unsigned int i = 0; i < axmap->nr_levels; i++) {
		struct axmap_level *al = &axmap->levels[i];
		uint64_t offset = bit_nr >> UNIT_SHIFT;
		unsigned int bit = bit_nr & (BLOCKS_PER_UNIT - 1);

		zub_assert(bit + nr <= BLOCKS_PER_UNIT);
		uint64_t mask = bit_masks[nr] << bit;
		uint64_t overlap = al->map[offset] & mask;
		/* The run is contiguous: its length follows from where it ends. */
		unsigned int run = nr;

		if (overlap == mask)
			return;
		// Marking blocks 4 to 11 with 9 already taken: the lowest overlap bit is 9, the mask
		// shrinks to 4 to 8 and run is 5. If 4 itself is taken, nothing is left to mark.
		if (overlap) {
			/* only the free blocks before the first marked one */
			const unsigned int first_marked = ffz64(~overlap);

			mask &= bit_masks[first_marked];
			if (!mask)
				return;
			run = first_marked - bit;
		}

		zub_assert(mask);
		zub_assert(!(al->map[offset] & mask));
		al->map[offset] |= mask;
		if (!i)
			data->set_bits = run;

		if (al->map[offset] != ~0ULL)
			break;
		bit_nr = offset;
		nr = 1;
	}
}

unsigned int __axmap_set_nr(struct axmap *axmap, uint64_t bit_nr, unsigned int nr_bits)
{
	unsigned int set = 0;

	// A run of 10 blocks from 60 becomes pieces of 4 and 6. A piece marked short ends the loop, so
	// the marked blocks are one unbroken run from bit_nr.
	while (nr_bits) {
		unsigned int bit = bit_nr & (BLOCKS_PER_UNIT - 1);
		unsigned int piece = BLOCKS_PER_UNIT - bit;
		struct axmap_set_data data;

		if (piece > nr_bits)
			piece = nr_bits;
		data.nr_bits = piece;
		__axmap_set(axmap, bit_nr, &data);
		set += data.set_bits;
		if (data.set_bits != piece)
			break;
		nr_bits -= piece;
		bit_nr += piece;
	}
	return set;
}

/* First free block at or after bit_nr, without wrapping. */
static uint64_t axmap_first_free(struct axmap *axmap, uint64_t bit_nr)
{
	uint64_t index = 0;

	for (int i = (int)axmap->nr_levels - 1; i >= 0; i--) {
		const struct axmap_level *al = &axmap->levels[i];
		uint64_t p = bit_nr >> (UNIT_SHIFT * i);
		uint64_t word, t;

		if (p < index * BLOCKS_PER_UNIT)
			p = index * BLOCKS_PER_UNIT;
		word = p >> UNIT_SHIFT;
		if (word >= al->map_size)
			return AXMAP_FAIL;

		t = al->map[word] | bit_masks[p & (BLOCKS_PER_UNIT - 1)];
		// Bits before p count as taken, so a word that is not full can still have nothing to offer
		// and the search moves on.
		while (t == ~0ULL) {
			if (++word >= al->map_size)
				return AXMAP_FAIL;
			t = al->map[word];
		}
		index = word * BLOCKS_PER_UNIT + ffz64(t);
	}

	// In a full map of 100 blocks the search lands on spare bit 100, which is no block.
	return index < axmap->nr_bits ? index : AXMAP_FAIL;
}

uint64_t axmap_next_free(struct axmap *axmap, uint64_t bit_nr)
{
	uint64_t n, t, ret;

	if (bit_nr >= axmap->nr_bits)
		return AXMAP_FAIL;

	n = bit_nr + 1;
	if (n == axmap->nr_bits)
		n = 0;

	/* most lookups end in the same word */
	t = axmap->levels[0].map[n >> UNIT_SHIFT] | bit_masks[n & (BLOCKS_PER_UNIT - 1)];
	if (t != ~0ULL) {
		ret = (n & ~(uint64_t)(BLOCKS_PER_UNIT - 1)) + ffz64(t);
		if (ret < axmap->nr_bits)
			return ret;
	}

	ret = axmap_first_free(axmap, n);
	// With n at 0 the whole map was searched already. The second pass can return bit_nr itself if
	// that is the only free block.
	if (ret == AXMAP_FAIL && n)
		ret = axmap_first_free(axmap, 0);
	return ret;
}
