/*
 * Measures the throughput of the hash functions and of several ways to copy memory. Each of the
 * two public functions turns its table into name and mask arrays, lets select_entries choose from
 * them, fills a buffer with seeded data and times the chosen entries one after another. Hash
 * results go to a shared sink and are not compared with expected digests, so a run shows speed and
 * not correctness.
 */
#include <cstdlib>
#include <cstring>
#include <xxhash.h>
#include "compiler.h"
#include "crc/crc16.h"
#include "crc/crc32.h"
#include "crc/crc32c.h"
#include "crc/crc64.h"
#include "crc/crc7.h"
#include "crc/fnv.h"
#include "crc/jhash.h"
#include "crc/md5.h"
#include "crc/murmur3.h"
#include "crc/sha1.h"
#include "crc/sha256.h"
#include "crc/sha3.h"
#include "crc/sha512.h"
#include "crc/test.h"
#include "lib/rand.h"
#include "log.h"
#include "zub_time.h"

#define TEST_SEED	0x8989
#define CHUNK		131072U
#define NR_CHUNKS	2048U
// Each test hashes 131072 * 2048 bytes, or 256 MiB; scaled by 10^6, dividing by microseconds gives
// MiB per second, so 500000 usec print 512.00.
#define CRC_MB_SCALE	256000000.0
// The same for 32 MiB copied 64 times, 2048 MiB.
#define MEMCPY_MB_SCALE	2048000000.0
#define WARMUP_USEC	100000

/* Both tests only measure speed; any reproducible data will do. */
static void fill_test_buf(void *buf, size_t len, uint64_t seed)
{
	struct frand_state state;

	init_rand_seed(&state, seed, false);
	fill_random_buf(&state, buf, (unsigned int) len);
}

/* Results land here so the compiler cannot drop the work. */
static volatile uint64_t test_sink;

/* 2048 rounds of a one-shot hash of the whole buffer. */
template <typename F>
static void rounds(F &&fn)
{
	for (unsigned int i = 0; i < NR_CHUNKS; i++)
		test_sink = fn();
}

// One row of the hash table: a name to select it by, its own bit, and a function that does all the
// rounds itself.
struct test_type {
	const char *name;
	uint32_t mask;
	void (*fn)(struct test_type *t, void *buf, size_t size);
};

static void t_md5(struct test_type *, void *buf, size_t size)
{
	uint32_t digest[4];
	// Zeroed because init leaves byte_count as it is.
	struct zub_md5_ctx ctx = {};

	ctx.hash = digest;

	zub_md5_init(&ctx);
	// Every round ends in a final, so its padding block is part of the cost; the context carries
	// on into the next round without a new init.
	for (unsigned int i = 0; i < NR_CHUNKS; i++) {
		zub_md5_update(&ctx, buf, size);
		zub_md5_final(&ctx);
	}
	test_sink = digest[0];
}

static void t_crc64(struct test_type *, void *buf, size_t size)
{
	rounds([=] { return zub_crc64(buf, size); });
}

static void t_crc32(struct test_type *, void *buf, size_t size)
{
	rounds([=] { return zub_crc32(buf, size); });
}

static void t_crc32c(struct test_type *, void *buf, size_t size)
{
	rounds([=] { return zub_crc32c(buf, size); });
}

static void t_crc16(struct test_type *, void *buf, size_t size)
{
	rounds([=] { return zub_crc16(buf, size); });
}

static void t_crc7(struct test_type *, void *buf, size_t size)
{
	rounds([=] { return zub_crc7(buf, size); });
}

static void t_sha1(struct test_type *, void *buf, size_t size)
{
	uint32_t sha[5];
	struct zub_sha1_ctx ctx = {};

	ctx.H = sha;

	zub_sha1_init(&ctx);
	for (unsigned int i = 0; i < NR_CHUNKS; i++) {
		zub_sha1_update(&ctx, buf, size);
		zub_sha1_final(&ctx);
	}
	test_sink = sha[0];
}

static void t_sha256(struct test_type *, void *buf, size_t size)
{
	// Serves as block buffer as well as result, so it needs a whole block and not just the digest
	// bytes.
	uint8_t sha[64];
	struct zub_sha256_ctx ctx = {};

	ctx.buf = sha;

	zub_sha256_init(&ctx);
	for (unsigned int i = 0; i < NR_CHUNKS; i++) {
		zub_sha256_update(&ctx, buf, (uint32_t)size);
		zub_sha256_final(&ctx);
	}
	test_sink = sha[0];
}

static void t_sha512(struct test_type *, void *buf, size_t size)
{
	uint8_t sha[128];
	struct zub_sha512_ctx ctx = {};

	ctx.buf = sha;

	zub_sha512_init(&ctx);
	// No final here: a chunk is a multiple of 128 bytes, so update alone brings all of it into the
	// state.
	for (unsigned int i = 0; i < NR_CHUNKS; i++)
		zub_sha512_update(&ctx, buf, size);
	test_sink = ctx.state[0];
}

static void t_xxhash(struct test_type *, void *buf, size_t size)
{
	// All rounds stream through one state, so this is one 256 MiB hash and not 2048 separate ones.
	XXH32_state_t *state = XXH32_createState();

	if (!state)
		return;
	XXH32_reset(state, TEST_SEED);
	for (unsigned int i = 0; i < NR_CHUNKS; i++)
		XXH32_update(state, buf, size);
	test_sink = XXH32_digest(state);
	XXH32_freeState(state);
}

static void t_murmur3(struct test_type *, void *buf, size_t size)
{
	rounds([=] { return murmurhash3(buf, (uint32_t)size, TEST_SEED); });
}

static void t_jhash(struct test_type *, void *buf, size_t size)
{
	rounds([=] { return jhash(buf, (uint32_t)size, TEST_SEED); });
}

static void t_fnv(struct test_type *, void *buf, size_t size)
{
	rounds([=] { return fnv(buf, size, TEST_SEED); });
}

static void t_sha3(void (*init)(struct zub_sha3_ctx *), void *buf, size_t size)
{
	// Large enough for the longest digest, SHA3-512.
	uint8_t sha[64];
	struct zub_sha3_ctx ctx = {};

	ctx.sha = sha;

	init(&ctx);
	for (unsigned int i = 0; i < NR_CHUNKS; i++) {
		zub_sha3_update(&ctx, buf, size);
		zub_sha3_final(&ctx);
	}
	test_sink = sha[0];
}

static void t_sha3_224(struct test_type *, void *buf, size_t size)
{
	t_sha3(zub_sha3_224_init, buf, size);
}

static void t_sha3_256(struct test_type *, void *buf, size_t size)
{
	t_sha3(zub_sha3_256_init, buf, size);
}

static void t_sha3_384(struct test_type *, void *buf, size_t size)
{
	t_sha3(zub_sha3_384_init, buf, size);
}

static void t_sha3_512(struct test_type *, void *buf, size_t size)
{
	t_sha3(zub_sha3_512_init, buf, size);
}

// Each entry needs a bit of its own within the 32-bit mask; the order here is the order of the
// runs and of the printed names.
static struct test_type tests[] = {
	{ "md5",	1U << 0,	t_md5 },
	{ "crc64",	1U << 1,	t_crc64 },
	{ "crc32",	1U << 2,	t_crc32 },
	{ "crc32c",	1U << 3,	t_crc32c },
	{ "crc16",	1U << 4,	t_crc16 },
	{ "crc7",	1U << 5,	t_crc7 },
	{ "sha1",	1U << 6,	t_sha1 },
	{ "sha256",	1U << 7,	t_sha256 },
	{ "sha512",	1U << 8,	t_sha512 },
	{ "xxhash",	1U << 9,	t_xxhash },
	{ "murmur3",	1U << 10,	t_murmur3 },
	{ "jhash",	1U << 11,	t_jhash },
	{ "fnv",	1U << 12,	t_fnv },
	{ "sha3-224",	1U << 13,	t_sha3_224 },
	{ "sha3-256",	1U << 14,	t_sha3_256 },
	{ "sha3-384",	1U << 15,	t_sha3_384 },
	{ "sha3-512",	1U << 16,	t_sha3_512 },
};

/*
 * Selection shared by both tests: a mask over the entries named in `list`
 * (all when there is none), 0 for "help"/"list" or when nothing matched.
 */
static uint32_t select_entries(const char *list, const char *const *names,
			       const uint32_t *masks, size_t nr)
{
	uint32_t mask = 0;

	if (!list) {
		for (size_t i = 0; i < nr; i++)
			mask |= masks[i];
		return mask;
	}
	// Compared with the whole list, so help inside a longer list is just a name that matches
	// nothing.
	if (!strcmp(list, "help") || !strcmp(list, "list"))
		return 0;

	const char *p = list;
	while (*p) {
		const char *end = strchrnul(p, ',');
		size_t len = end - p;

		// Lengths must agree first, so crc32 does not also pick crc32c. Unknown or empty items add
		// nothing: md5,foo runs md5 alone.
		for (size_t i = 0; i < nr; i++)
			if (strlen(names[i]) == len && !strncmp(names[i], p, len))
				mask |= masks[i];
		// Steps over the comma, or stays on the terminator so that the loop ends.
		p = *end ? end + 1 : end;
	}
	return mask;
}

static void print_names(const char *const *names, size_t nr)
{
	for (size_t i = 0; i < nr; i++)
		log_info("%s\n", names[i]);
}

int zub_crctest(const char *list)
{
	const char *names[ZUB_ARRAY_SIZE(tests)];
	uint32_t masks[ZUB_ARRAY_SIZE(tests)];
	bool first = true;
	uint32_t mask;
	void *buf;

	for (size_t i = 0; i < ZUB_ARRAY_SIZE(tests); i++) {
		names[i] = tests[i].name;
		masks[i] = tests[i].mask;
	}
	mask = select_entries(list, names, masks, ZUB_ARRAY_SIZE(tests));
	if (!mask) {
		// A mask of 0 has two causes; the error is printed just for a list that matched nothing,
		// but both return 1.
		if (list && strcmp(list, "help") && strcmp(list, "list"))
			log_err("zub: unknown hash `%s`. Available:\n", list);
		print_names(names, ZUB_ARRAY_SIZE(tests));
		return 1;
	}

	// Called ahead of the loop, so its cost stays out of the timed runs.
	crc32c_intel_probe();

	buf = malloc(CHUNK);
	if (!buf) {
		log_err("zub: crctest: out of memory\n");
		return 1;
	}
	fill_test_buf(buf, CHUNK, TEST_SEED);

	for (size_t i = 0; i < ZUB_ARRAY_SIZE(tests); i++) {
		struct test_type *t = &tests[i];
		struct timespec start;
		uint64_t usec;

		if (!(t->mask & mask))
			continue;
		// The first selected test also runs once untimed, so that it does not carry start-up
		// costs, such as cold caches, that later ones are spared.
		if (first) {
			usec_spin(WARMUP_USEC);
			t->fn(t, buf, CHUNK);
			first = false;
		}

		zub_gettime(&start, nullptr);
		t->fn(t, buf, CHUNK);
		usec = utime_since_now(&start);

		// A run too short for the clock reads 0 and would divide by zero.
		if (usec) {
			// Lines up the figures at column 16: sha256 with its colon is 7 characters and needs
			// two tabs, murmur3 is 8 and needs one.
			const char *sep = strlen(t->name) < 7 ? "\t\t" : "\t";
			log_info("%s:%s%8.2f MiB/sec\n", t->name, sep,
				 CRC_MB_SCALE / (double)usec);
		} else {
			log_info("%s:inf MiB/sec\n", t->name);
		}
	}

	free(buf);
	return 0;
}

#define MEMCPY_REGION	(32U * 1024 * 1024)
#define MEMCPY_PASSES	64

// One row per chunk size; src and dst stay null until zub_memcpy_test fills them in.
struct memcpy_test {
	const char *name;
	void *src;
	void *dst;
	size_t size;
};

// One row per copy method, each run over every row of memcpy_sizes.
struct memcpy_type {
	const char *name;
	uint32_t mask;
	void (*fn)(struct memcpy_test *t);
};

static struct memcpy_test memcpy_sizes[] = {
	{ "8 bytes", nullptr, nullptr, 8 },
	{ "16 bytes", nullptr, nullptr, 16 },
	{ "96 bytes", nullptr, nullptr, 96 },
	{ "128 bytes", nullptr, nullptr, 128 },
	{ "256 bytes", nullptr, nullptr, 256 },
	{ "512 bytes", nullptr, nullptr, 512 },
	{ "2048 bytes", nullptr, nullptr, 2048 },
	{ "8192 bytes", nullptr, nullptr, 8192 },
	{ "131072 bytes", nullptr, nullptr, 131072 },
	{ "262144 bytes", nullptr, nullptr, 262144 },
	{ "524288 bytes", nullptr, nullptr, 524288 },
};

/* Every method copies the whole region 64 times in chunks of the row's size. */
template <void (*copy)(void *, const void *, size_t)>
static void memcpy_run(struct memcpy_test *t)
{
	uint8_t *dst = static_cast<uint8_t *>(t->dst);
	const uint8_t *src = static_cast<const uint8_t *>(t->src);

	for (int pass = 0; pass < MEMCPY_PASSES; pass++) {
		for (size_t off = 0; off < MEMCPY_REGION; off += t->size) {
			// Only 96 does not divide the region: its last chunk is 32 bytes, and a full one would
			// run past the end.
			size_t left = MEMCPY_REGION - off;
			copy(dst + off, src + off, left < t->size ? left : t->size);
		}
	}
}

static void copy_memcpy(void *dst, const void *src, size_t len)
{
	memcpy(dst, src, len);
}

static void copy_memmove(void *dst, const void *src, size_t len)
{
	memmove(dst, src, len);
}

static void copy_simple(void *dst, const void *src, size_t len)
{
	uint8_t *d = static_cast<uint8_t *>(dst);
	const uint8_t *s = static_cast<const uint8_t *>(src);

	while (len--)
		*d++ = *s++;
}

static void copy_hybrid(void *dst, const void *src, size_t len)
{
	// Of the sizes in the table, 8 and 16 take memcpy, as does the 32-byte remainder of the 96
	// row.
	if (len < 64)
		memcpy(dst, src, len);
	else
		copy_simple(dst, src, len);
}

// The copy function is a template argument, so each method gets its own loop with the call target
// known at compile time.
static struct memcpy_type memcpy_types[] = {
	{ "memcpy",	1U << 0,	memcpy_run<copy_memcpy> },
	{ "memmove",	1U << 1,	memcpy_run<copy_memmove> },
	{ "simple",	1U << 2,	memcpy_run<copy_simple> },
	{ "hybrid",	1U << 3,	memcpy_run<copy_hybrid> },
};

int zub_memcpy_test(const char *list)
{
	const char *names[ZUB_ARRAY_SIZE(memcpy_types)];
	uint32_t masks[ZUB_ARRAY_SIZE(memcpy_types)];
	uint32_t mask;
	void *src, *dst;

	for (size_t i = 0; i < ZUB_ARRAY_SIZE(memcpy_types); i++) {
		names[i] = memcpy_types[i].name;
		masks[i] = memcpy_types[i].mask;
	}
	mask = select_entries(list, names, masks, ZUB_ARRAY_SIZE(memcpy_types));
	// An unknown name gets the list of methods without an error line.
	if (!mask) {
		print_names(names, ZUB_ARRAY_SIZE(memcpy_types));
		return 1;
	}

	src = malloc(MEMCPY_REGION);
	dst = malloc(MEMCPY_REGION);
	if (!src || !dst) {
		log_err("setting up mem regions failed\n");
		// Either may have succeeded; free accepts null for the other.
		free(src);
		free(dst);
		return 1;
	}
	fill_test_buf(src, MEMCPY_REGION, TEST_SEED);
	for (size_t i = 0; i < ZUB_ARRAY_SIZE(memcpy_sizes); i++) {
		memcpy_sizes[i].src = src;
		memcpy_sizes[i].dst = dst;
	}

	for (size_t i = 0; i < ZUB_ARRAY_SIZE(memcpy_types); i++) {
		struct memcpy_type *m = &memcpy_types[i];

		if (!(m->mask & mask))
			continue;

		// Each method first gets an untimed run of the 8-byte row; the very first one also writes
		// dst for the first time, so those page faults stay out of the figures.
		usec_spin(WARMUP_USEC);
		m->fn(&memcpy_sizes[0]);
		log_info("%s\n", m->name);

		for (size_t j = 0; j < ZUB_ARRAY_SIZE(memcpy_sizes); j++) {
			struct memcpy_test *t = &memcpy_sizes[j];
			struct timespec start;
			uint64_t usec;

			zub_gettime(&start, nullptr);
			m->fn(t);
			usec = utime_since_now(&start);

			if (usec)
				log_info("\t%s:\t%8.2f MiB/sec\n", t->name,
					 MEMCPY_MB_SCALE / (double)usec);
			else
				log_info("\t%s:inf MiB/sec\n", t->name);
		}
	}

	free(src);
	free(dst);
	return 0;
}
