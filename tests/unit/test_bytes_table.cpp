/* The byte-table check that device command and wire layout tests share. */
#include "bytes_table.h"

#include <gtest/gtest-spi.h>

TEST(BytesTable, MatchesWithOpenBytesAndSeparators)
{
	// Byte 6 holds 0x7f, which neither table spells out: both "28 00 | ... | .. | ..." and the
	// run-together form leave it open, with two dots or a single one standing for one byte.
	const uint8_t cdb[10] = { 0x28, 0, 0, 0, 0x10, 0, 0x7f, 0, 8, 0 };

	EXPECT_TRUE(bytes_match(cdb, sizeof(cdb), "28 00 | 00 00 10 00 | .. | 00 08 | 00"));
	EXPECT_TRUE(bytes_match(cdb, sizeof(cdb), "2800000010 00 . 000800"));
	EXPECT_EQ(bytes_table("0a .. ff"), (std::vector<int>{ 0x0a, -1, 0xff }));
}

TEST(BytesTable, NamesEveryByteThatDiffers)
{
	const uint8_t cmd[4] = { 0x02, 0x00, 0x34, 0x12 };
	::testing::AssertionResult r = bytes_match(cmd, sizeof(cmd), "01 00 12 34");

	ASSERT_FALSE(r);
	EXPECT_STREQ(r.message(), "bytes differ from the table:\n  byte 0: 0x02, table 0x01"
				  "\n  byte 2: 0x34, table 0x12\n  byte 3: 0x12, table 0x34");
	// The first three bytes agree with the table, so only the length, 3 against 4, can fail this
	// check.
	r = bytes_match(cmd, 3, "02 00 34 12");
	ASSERT_FALSE(r);
	EXPECT_STREQ(r.message(), "3 bytes against a table of 4");
}

TEST(BytesTable, RefusesTextThatIsNotATable)
{
	EXPECT_NONFATAL_FAILURE(bytes_table("01 0g"), "bad text at \"0g\"");
	EXPECT_NONFATAL_FAILURE(bytes_table("012"), "bad text at \"2\"");
}
