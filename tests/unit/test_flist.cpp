/*
 * Checks the intrusive list by adding at both ends, walking it and unlinking entries until it is
 * empty.
 */
#include <gtest/gtest.h>
#include "lib/flist.h"

struct item {
	int v;
	struct flist_head list;
};

TEST(Flist, AddTailKeepsOrderAndDeleteUnlinks)
{
	FLIST_HEAD(head);
	item a{1, {}}, b{2, {}}, c{3, {}};
	flist_add_tail(&a.list, &head);
	flist_add_tail(&b.list, &head);
	// Goes in front of the other two, so the walk below sees 3, 1, 2.
	flist_add(&c.list, &head);

	int seen[3], n = 0;
	struct flist_head *pos;
	flist_for_each(pos, &head) seen[n++] = flist_entry(pos, item, list)->v;
	ASSERT_EQ(n, 3);
	EXPECT_EQ(seen[0], 3);
	EXPECT_EQ(seen[1], 1);
	EXPECT_EQ(seen[2], 2);

	flist_del(&a.list);
	EXPECT_EQ(flist_first_entry(&head, item, list)->v, 3);
	EXPECT_EQ(flist_last_entry(&head, item, list)->v, 2);
	flist_del_init(&c.list);
	flist_del_init(&b.list);
	EXPECT_TRUE(flist_empty(&head));
}
