/*
 * Packs job options into their wire record and back, and compares the bytes with a known digest. A
 * table-driven fixture fills the options with values derived from field names, to_net packs them,
 * and md5_hex reduces the record to the text compared with the golden one. Further tests unpack
 * that record and pack it again, check single values at fixed offsets, and feed in records with
 * bad lengths and counts. Options unpacked from a record own memory, which cconv_free_options
 * releases after the last use.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "cconv.h"
#include "crc/md5.h"
#include "lib/ieee754.h"

/* What tests/e2e/zubpeer.py, written from the byte layout, computes for the golden record. */
static const char golden_md5[] = "257c07f46fb1676b912a508797b9b019";

// FNV-1a: the xor comes before the multiply and the product wraps at 64 bits. The golden digest
// depends on these values, so a change here alters the record.
static uint64_t fnv1a64(const std::string &s)
{
	uint64_t h = 0xcbf29ce484222325ULL;

	for (unsigned char c : s) {
		h ^= c;
		h *= 0x100000001b3ULL;
	}
	return h;
}

/* The options of the golden record; the texts live as long as the record. */
struct golden_options {
	struct thread_options o = {};
	std::vector<std::string> texts;
	struct bssplit bs_read[2] = { { 4096, 60 }, { 65536, 40 } };
	struct bssplit bs_trim[1] = { { 8192, 100 } };
	struct zone_split zs[1] = { { 70, 30, {}, 0 } };
	char vpat[5] = { 'V', 'V', 'V', 'V', 'V' };
	char bpat[3] = { 'B', 'B', 'B' };

	golden_options()
	{
		// The options keep raw pointers into these strings. Growing the vector would move them,
		// and short strings carry their characters inside the object, so the saved pointers would
		// dangle.
		texts.reserve(cconv_nr_fields);
		for (size_t i = 0; i < cconv_nr_fields; i++) {
			const struct cconv_field *f = &cconv_fields[i];
			uint8_t *p = (uint8_t *)&o + f->opt_off;

			if (f->kind == CCONV_TEXT) {
				texts.emplace_back(f->name);
				const char *s = texts.back().c_str();
				memcpy(p, &s, sizeof(s));
				continue;
			}
			for (unsigned int e = 0; e < f->nr; e++) {
				uint64_t h = fnv1a64(std::string(f->name) + "[" + std::to_string(e) + "]");

				if (f->kind == CCONV_FP) {
					zub_fp64_t v = {};

					// The dividend is below 2^20 and 64 is a power of two, so the quotient is
					// exact and can be compared bit for bit after a round trip.
					v.f = (double)(h % 1000003) / 64.0;
					memcpy(p + e * f->opt_size, &v, sizeof(v));
				} else {
					// The result lies in 1 to 32767: nonzero, and still positive in a signed
					// 16-bit field.
					uint64_t v = h % 32767 + 1;

					memcpy(p + e * f->opt_size, &v, f->opt_size);
				}
			}
		}
		// Arrays and their counts are set after the loop, so they agree with each other whatever
		// the field table wrote.
		o.bssplit[0] = bs_read;
		o.bssplit[2] = bs_trim;
		o.bssplit_nr[0] = 2;
		o.bssplit_nr[1] = 0;
		o.bssplit_nr[2] = 1;
		o.zone_split[0] = zs;
		o.zone_split_nr[0] = 1;
		o.zone_split_nr[1] = o.zone_split_nr[2] = 0;
		o.dp_nr_ids = 3;
		memset(o.dp_ids, 0, sizeof(o.dp_ids));
		o.dp_ids[0] = 7;
		o.dp_ids[1] = 8;
		o.dp_ids[2] = 9;
		// The patterns have no terminator; only the byte counts, 5 and 3, delimit them.
		o.verify_pattern = vpat;
		o.verify_pattern_bytes = sizeof(vpat);
		o.buffer_pattern = bpat;
		o.buffer_pattern_bytes = sizeof(bpat);
		/* fields that do not travel carry values that must not show on the wire */
		o.error_dump = 77;
		o.verify_only = 1;
	}
};

static std::vector<uint8_t> to_net(const struct thread_options *o)
{
	std::vector<uint8_t> buf(thread_options_pack_size(o));

	convert_thread_options_to_net((struct thread_options_pack *)buf.data(), o);
	return buf;
}

static std::string md5_hex(const std::vector<uint8_t> &buf)
{
	uint32_t hash[4] = {};
	struct zub_md5_ctx ctx = {};
	char out[33];

	// The digest is written through this pointer, so it has to be set before the context is used.
	ctx.hash = hash;
	zub_md5_init(&ctx);
	zub_md5_update(&ctx, buf.data(), buf.size());
	zub_md5_final(&ctx);
	for (int i = 0; i < 16; i++)
		snprintf(out + 2 * i, 3, "%02x", ((uint8_t *)hash)[i]);
	return out;
}

TEST(Cconv, GoldenRecordMatchesTheLayout)
{
	golden_options g;
	std::vector<uint8_t> wire = to_net(&g.o);

	ASSERT_EQ(wire.size(), ZUB_TOP_SIZE + 8U);
	EXPECT_EQ(md5_hex(wire), golden_md5)
		<< "the record differs from the layout: compare with golden_image() of zubpeer.py";

	/* a few fields by hand, independent of either table */
	const struct thread_options_pack *top = (const struct thread_options_pack *)wire.data();
	EXPECT_STREQ((const char *)wire.data() + 320, "name");
	// Patterns follow the fixed part back to back, verify first: 5 + 3 gives the 8 extra bytes in
	// the size above.
	EXPECT_EQ(memcmp(wire.data() + ZUB_TOP_SIZE, "VVVVVBBB", 8), 0);
	EXPECT_EQ(top->error_dump, 0U);
	EXPECT_EQ(top->bssplit[0][1].bs, 65536U);
	EXPECT_EQ(top->dp_ids[2], 9);
}

TEST(Cconv, RoundTripAndSelfTest)
{
	golden_options g;
	std::vector<uint8_t> wire = to_net(&g.o);
	struct thread_options back = {};

	ASSERT_EQ(convert_thread_options_to_cpu(&back, (struct thread_options_pack *)wire.data(),
						wire.size()), 0);
	EXPECT_STREQ(back.name, "name");
	EXPECT_EQ(back.bssplit_nr[0], 2U);
	EXPECT_EQ(back.bssplit[2][0].perc, 100U);
	EXPECT_EQ(back.zone_split[0][0].size_perc, 30);
	EXPECT_EQ(memcmp(back.buffer_pattern, "BBB", 3), 0);
	EXPECT_DOUBLE_EQ(back.zipf_theta.f, g.o.zipf_theta.f);
	// Packing the unpacked options again must reproduce every byte, which covers the fields not
	// compared singly above. It has to happen before the options are freed.
	EXPECT_EQ(to_net(&back), wire);
	cconv_free_options(&back);

	EXPECT_EQ(zub_test_cconv(&g.o), 0);
	struct thread_options zero = {};
	EXPECT_EQ(zub_test_cconv(&zero), 0);
}

TEST(Cconv, ValuesOnTheWire)
{
	struct thread_options o = {};
	std::string long_name(300, 'n');
	std::vector<uint8_t> wire;

	o.name = long_name.data();
	o.random_center.f = 0.5;
	wire = to_net(&o);

	uint64_t bits;
	memcpy(&bits, wire.data() + 19848, sizeof(bits));
	// 0.5 is 1.0 times 2^-1: sign 0, biased exponent 1023 - 1 = 0x3FE, fraction 0.
	EXPECT_EQ(bits, 0x3FE0000000000000ULL);
	// 300 characters are cut to 255. Building the string stops at the first zero byte, so this
	// also shows that the field is terminated.
	EXPECT_EQ(std::string((const char *)wire.data() + 320), std::string(255, 'n'));
}

TEST(Cconv, ReceivedRecordsAreBounded)
{
	std::vector<uint8_t> wire(ZUB_TOP_SIZE + 16);
	struct thread_options_pack *top = (struct thread_options_pack *)wire.data();
	struct thread_options o = {};

	/* short records and patterns that do not fit or are absurd */
	EXPECT_EQ(convert_thread_options_to_cpu(&o, top, ZUB_TOP_SIZE - 1), -EINVAL);
	top->verify_pattern_bytes = 0x8000000;
	EXPECT_EQ(convert_thread_options_to_cpu(&o, top, wire.size()), -EINVAL);
	top->verify_pattern_bytes = 10;
	// Each length fits the 16 trailing bytes alone, but 10 + 7 = 17 does not, so the sum has to be
	// checked.
	top->buffer_pattern_bytes = 7;
	EXPECT_EQ(convert_thread_options_to_cpu(&o, top, wire.size()), -EINVAL);

	/* counts that index fixed arrays are bounded before use */
	top->verify_pattern_bytes = top->buffer_pattern_bytes = 0;
	// Unlike bad pattern lengths, oversized counts do not fail the conversion; they are lowered to
	// the array limits.
	top->bssplit_nr[0] = 1000;
	top->zone_split_nr[1] = 5000;
	top->dp_nr_ids = 500;
	memset(top->name, 'x', sizeof(top->name));
	ASSERT_EQ(convert_thread_options_to_cpu(&o, top, wire.size()), 0);
	EXPECT_EQ(o.bssplit_nr[0], (uint32_t)BSSPLIT_MAX);
	EXPECT_EQ(o.zone_split_nr[1], (uint32_t)ZONESPLIT_MAX);
	EXPECT_EQ(o.dp_nr_ids, (uint32_t)ZUB_DP_MAX_IDS);
	/* an unterminated text field is read within its 256 bytes */
	EXPECT_EQ(strlen(o.name), 255U);
	cconv_free_options(&o);
}
