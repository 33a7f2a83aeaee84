#ifndef ZUB_TEST_BYTES_TABLE_H
#define ZUB_TEST_BYTES_TABLE_H

/*
 * Records that devices and peers read byte for byte (NVMe commands, SCSI CDBs and
 * parameter lists, flash requests, wire headers) are checked against tables written
 * as the published layouts show them: hex bytes in order, "." or ".." for a byte the
 * table leaves open (an address, a reserved byte that may hold anything), spaces and
 * "|" only for the reader. A command no device here takes is still checked this way.
 *
 *	EXPECT_TRUE(bytes_match(cdb, 10, "28 00 | 00 00 10 00 | 00 | 00 08 | 00"));
 */
#include <gtest/gtest.h>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

/* One table byte: its value, or -1 when any value passes. */
static inline std::vector<int> bytes_table(const char *text)
{
	std::vector<int> out;

	for (const char *p = text; *p;) {
		if (isspace((unsigned char) *p) || *p == '|') {
			p++;
		} else if (*p == '.') {
			out.push_back(-1);
			p += p[1] == '.' ? 2 : 1;
		} else if (isxdigit((unsigned char) p[0]) && isxdigit((unsigned char) p[1])) {
			out.push_back((int) std::stoi(std::string(p, 2), nullptr, 16));
			p += 2;
		} else {
			ADD_FAILURE() << "bytes table: bad text at \"" << p << "\"";
			break;
		}
	}
	return out;
}

/* Whether `len` bytes at `got` are what the table says, naming every byte that is not. */
static inline ::testing::AssertionResult bytes_match(const void *got, size_t len, const char *table)
{
	const uint8_t *b = (const uint8_t *) got;
	std::vector<int> want = bytes_table(table);
	std::string diff;
	char piece[64];

	if (want.size() != len)
		return ::testing::AssertionFailure()
		       << len << " bytes against a table of " << want.size();
	for (size_t i = 0; i < len; i++) {
		if (want[i] < 0 || want[i] == b[i])
			continue;
		snprintf(piece, sizeof(piece), "\n  byte %zu: 0x%02x, table 0x%02x", i, b[i], want[i]);
		diff += piece;
	}
	if (diff.empty())
		return ::testing::AssertionSuccess();
	return ::testing::AssertionFailure() << "bytes differ from the table:" << diff;
}

#endif
