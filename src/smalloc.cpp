#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include "compiler.h"
#include "log.h"
#include "smalloc.h"
#include "zub_sem.h"

#define SMALLOC_REDZONE_PRE	0xdeadbeefU
#define SMALLOC_REDZONE_POST	0x5aa55aa5U

#define SMALLOC_BPB		32U	/* bytes per block */
#define SMALLOC_BPI		32U	/* blocks per bitmap word */
#define SMALLOC_BPL		(SMALLOC_BPB * SMALLOC_BPI)
#define MAX_POOL		16U
#define INITIAL_POOLS		8U
#define SMALLOC_MIN_POOL	(16ULL * 1024 * 1024)

struct pool {
	struct zub_sem *lock;
	void *map;
	uint32_t *bitmap;
	size_t free_blocks;
	size_t nr_blocks;
	size_t next_non_full;
	size_t mmap_size;
};

struct block_hdr {
	size_t size;
	uint32_t prered;
};
static_assert(sizeof(struct block_hdr) == 16, "caller memory starts 16 bytes into a span");

/* Header in front plus the post red zone behind. */
#define SMALLOC_OVERHEAD	(sizeof(struct block_hdr) + sizeof(uint32_t))

uint32_t smalloc_pool_size = 16 * 1024 * 1024;

/* The table is shared so that every process sees the same counters. */
static struct pool *mp;
static unsigned int nr_pools;
static unsigned int last_pool;

static uint64_t pool_data_size(const struct pool *pool)
{
	return (uint64_t)pool->nr_blocks * SMALLOC_BPL;
}

static bool add_pool(struct pool *pool, uint64_t alloc_size)
{
	uint64_t size = alloc_size + SMALLOC_OVERHEAD;
	if (size < SMALLOC_MIN_POOL)
		size = SMALLOC_MIN_POOL;
	size = (size + SMALLOC_BPL - 1) & ~(uint64_t)(SMALLOC_BPL - 1);

	size_t words = size / SMALLOC_BPL;
	size_t mmap_size = size + words * sizeof(uint32_t);

	void *p = mmap(nullptr, mmap_size, PROT_READ | PROT_WRITE,
		       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		goto fail;

	pool->lock = zub_sem_init(ZUB_SEM_UNLOCKED);
	if (!pool->lock) {
		munmap(p, mmap_size);
		goto fail;
	}

	pool->map = p;
	pool->bitmap = reinterpret_cast<uint32_t *>(static_cast<char *>(p) + size);
	memset(pool->bitmap, 0, words * sizeof(uint32_t));
	pool->free_blocks = words * SMALLOC_BPI;
	pool->nr_blocks = words;
	pool->next_non_full = 0;
	pool->mmap_size = mmap_size;
	return true;
fail:
	log_err("smalloc: failed adding pool\n");
	return false;
}

int sinit(void)
{
	unsigned int added = 0;

	if (!mp) {
		void *p = mmap(nullptr, MAX_POOL * sizeof(struct pool), PROT_READ | PROT_WRITE,
			       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED) {
			log_err("zub: failed to map the shared memory pool table: %s\n",
				strerror(errno));
			return ENOMEM;
		}
		mp = static_cast<struct pool *>(p);
	}

	while (added < INITIAL_POOLS && nr_pools < MAX_POOL) {
		if (!add_pool(&mp[nr_pools], smalloc_pool_size))
			break;
		nr_pools++;
		added++;
	}
	if (added)
		return 0;

	if (nr_pools == MAX_POOL) {
		log_err("zub: no shared memory pool added: all %u pools are in use\n", MAX_POOL);
		return ENOSPC;
	}
	log_err("zub: no shared memory pool of %u bytes could be added\n", smalloc_pool_size);
	return ENOMEM;
}

void scleanup(void)
{
	for (unsigned int i = 0; i < nr_pools; i++) {
		munmap(mp[i].map, mp[i].mmap_size);
		zub_sem_remove(mp[i].lock);
	}
	if (mp)
		munmap(mp, MAX_POOL * sizeof(struct pool));
	mp = nullptr;
	nr_pools = 0;
	last_pool = 0;
}

int smalloc_set_alloc_size(uint64_t kib)
{
	/* Checked before the shift so that no value wraps into a small pool. */
	if (kib > (UINT32_MAX >> 10)) {
		log_err("zub: --alloc-size=%llu is too large, at most %u KiB\n",
			(unsigned long long)kib, UINT32_MAX >> 10);
		return EINVAL;
	}
	smalloc_pool_size = (uint32_t)(kib << 10);
	return 0;
}

/* Bits [idx, idx + nr) of one word, nr at most 32 - idx. */
static uint32_t word_mask(unsigned int idx, size_t nr)
{
	if (nr >= SMALLOC_BPI)
		return ~0U;
	return ((1U << nr) - 1) << idx;
}

static bool blocks_free(const struct pool *pool, size_t word, unsigned int idx, size_t nr)
{
	while (nr) {
		if (word >= pool->nr_blocks)
			return false;
		size_t this_nr = nr < SMALLOC_BPI - idx ? nr : SMALLOC_BPI - idx;
		if (pool->bitmap[word] & word_mask(idx, this_nr))
			return false;
		nr -= this_nr;
		idx = 0;
		word++;
	}
	return true;
}

static void set_blocks(struct pool *pool, size_t word, unsigned int idx, size_t nr)
{
	while (nr) {
		size_t this_nr = nr < SMALLOC_BPI - idx ? nr : SMALLOC_BPI - idx;
		uint32_t mask = word_mask(idx, this_nr);
		uint32_t *map = &pool->bitmap[word];

		zub_assert(!(*map & mask));
		*map |= mask;
		nr -= this_nr;
		idx = 0;
		word++;
	}
}

static void clear_blocks(struct pool *pool, size_t word, unsigned int idx, size_t nr)
{
	while (nr) {
		size_t this_nr = nr < SMALLOC_BPI - idx ? nr : SMALLOC_BPI - idx;
		uint32_t mask = word_mask(idx, this_nr);
		uint32_t *map = &pool->bitmap[word];

		zub_assert((*map & mask) == mask);
		*map &= ~mask;
		nr -= this_nr;
		idx = 0;
		word++;
	}
}

/* First word from next_non_full with a free bit, else the first from 0. */
static size_t find_next_non_full(const struct pool *pool)
{
	for (size_t i = pool->next_non_full; i < pool->nr_blocks; i++)
		if (pool->bitmap[i] != ~0U)
			return i;
	for (size_t i = 0; i < pool->nr_blocks; i++)
		if (pool->bitmap[i] != ~0U)
			return i;
	return pool->nr_blocks;
}

static size_t span_size(size_t size)
{
	return (size + SMALLOC_OVERHEAD + 3) & ~(size_t)3;
}

static size_t span_blocks(size_t alloc_size)
{
	return (alloc_size + SMALLOC_BPB - 1) / SMALLOC_BPB;
}

static void *smalloc_pool(struct pool *pool, size_t size)
{
	size_t alloc_size = span_size(size);
	size_t nr = span_blocks(alloc_size);
	char *span = nullptr;

	zub_sem_down(pool->lock);
	if (pool->free_blocks < nr)
		goto out;

	{
		size_t i = find_next_non_full(pool);
		unsigned int p = 0;

		pool->next_non_full = i;
		while (i < pool->nr_blocks) {
			uint32_t word = pool->bitmap[i];
			/* Free bits at or above p only; lower ones were tried already. */
			uint32_t avail = ~word & (p ? ~0U << p : ~0U);

			if (!avail) {
				i++;
				p = 0;
				continue;
			}
			unsigned int idx = __builtin_ctz(avail);
			if (blocks_free(pool, i, idx, nr)) {
				set_blocks(pool, i, idx, nr);
				pool->free_blocks -= nr;
				span = static_cast<char *>(pool->map) + i * SMALLOC_BPL +
				       idx * SMALLOC_BPB;
				break;
			}
			if (idx + nr < SMALLOC_BPI) {
				p = idx + nr;
			} else {
				i += (idx + nr) / SMALLOC_BPI;
				p = 0;
			}
		}
	}
out:
	zub_sem_up(pool->lock);
	if (!span)
		return nullptr;

	struct block_hdr *hdr = reinterpret_cast<struct block_hdr *>(span);
	hdr->size = alloc_size;
	hdr->prered = SMALLOC_REDZONE_PRE;
	uint32_t postred = SMALLOC_REDZONE_POST;
	memcpy(span + alloc_size - sizeof(postred), &postred, sizeof(postred));

	void *ret = span + sizeof(*hdr);
	memset(ret, 0, size);
	return ret;
}

void *smalloc(size_t size)
{
	/* Spans and their counts are kept for requests below 4 GiB only. */
	if (size > UINT32_MAX)
		return nullptr;

	unsigned int end = last_pool;
	for (unsigned int pass = 0; pass < 2; pass++) {
		unsigned int from = pass ? 0 : last_pool;
		unsigned int to = pass ? end : nr_pools;

		for (unsigned int i = from; i < to; i++) {
			void *ptr = smalloc_pool(&mp[i], size);
			if (ptr) {
				last_pool = i;
				return ptr;
			}
		}
	}

	log_err("smalloc: OOM. Consider using --alloc-size to increase the shared memory available.\n");
	smalloc_debug(size);
	return nullptr;
}

void *scalloc(size_t nmemb, size_t size)
{
	if (size && nmemb > UINT32_MAX / size)
		return nullptr;
	return smalloc(nmemb * size);
}

char *smalloc_strdup(const char *str)
{
	size_t len = strlen(str) + 1;
	char *ptr = static_cast<char *>(smalloc(len));

	if (ptr)
		memcpy(ptr, str, len);
	return ptr;
}

static bool in_pool(const struct pool *pool, const void *ptr)
{
	const char *start = static_cast<const char *>(pool->map);
	const char *p = static_cast<const char *>(ptr);

	return p >= start && (uint64_t)(p - start) < pool_data_size(pool);
}

static struct pool *find_pool(const void *ptr)
{
	for (unsigned int i = 0; i < nr_pools; i++)
		if (in_pool(&mp[i], ptr))
			return &mp[i];
	return nullptr;
}

/* The block header in front of the caller's memory lies inside the pool too. */
static bool ptr_valid(const struct pool *pool, const void *ptr)
{
	return in_pool(pool, static_cast<const char *>(ptr) - sizeof(struct block_hdr));
}

void sfree(void *ptr)
{
	if (!ptr)
		return;

	struct pool *pool = find_pool(ptr);
	if (!pool) {
		log_err("smalloc: ptr %p not from smalloc pool\n", ptr);
		return;
	}

	zub_assert(ptr_valid(pool, ptr));
	char *span = static_cast<char *>(ptr) - sizeof(struct block_hdr);
	struct block_hdr *hdr = reinterpret_cast<struct block_hdr *>(span);

	if (hdr->prered != SMALLOC_REDZONE_PRE) {
		log_err("smalloc pre redzone destroyed!\n ptr=%p, prered=%x, expected %x\n",
			hdr, hdr->prered, SMALLOC_REDZONE_PRE);
		zub_assert(0);
	}

	/* A damaged size would send the post red zone check outside the pool. */
	uint64_t room = pool_data_size(pool) - (uint64_t)(span - static_cast<char *>(pool->map));
	zub_assert(hdr->size >= SMALLOC_OVERHEAD && hdr->size <= room);

	uint32_t postred;
	memcpy(&postred, span + hdr->size - sizeof(postred), sizeof(postred));
	if (postred != SMALLOC_REDZONE_POST) {
		log_err("smalloc post redzone destroyed!\n  ptr=%p, postred=%x, expected %x\n",
			hdr, postred, SMALLOC_REDZONE_POST);
		zub_assert(0);
	}

	size_t offset = span - static_cast<char *>(pool->map);
	size_t word = offset / SMALLOC_BPL;
	unsigned int idx = (offset % SMALLOC_BPL) / SMALLOC_BPB;
	size_t nr = span_blocks(hdr->size);

	zub_sem_down(pool->lock);
	clear_blocks(pool, word, idx, nr);
	if (word < pool->next_non_full)
		pool->next_non_full = word;
	pool->free_blocks += nr;
	zub_sem_up(pool->lock);
}

void smalloc_debug(size_t size)
{
	size_t alloc_size = span_size(size);
	size_t nr = span_blocks(alloc_size);

	if (size)
		log_err("smalloc: size = %lu, alloc_size = %lu, blocks = %lu\n",
			(unsigned long)size, (unsigned long)alloc_size, (unsigned long)nr);

	for (unsigned int i = 0; i < nr_pools; i++) {
		struct pool *pool = &mp[i];

		log_err("smalloc: pool %u, free/total blocks %u/%u\n", i,
			(unsigned int)pool->free_blocks,
			(unsigned int)(pool->nr_blocks * SMALLOC_BPI));
		if (!size || pool->free_blocks < nr)
			continue;

		void *ptr = smalloc_pool(pool, size);
		if (ptr) {
			sfree(ptr);
			last_pool = i;
			log_err("smalloc: smalloc_pool %u succeeded\n", i);
		} else {
			log_err("smalloc: smalloc_pool %u failed\n", i);
			log_err("smalloc: next_non_full=%u, nr_blocks=%u\n",
				(unsigned int)pool->next_non_full, (unsigned int)pool->nr_blocks);
		}
	}
}
