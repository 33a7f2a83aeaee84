/*
 * Runs the red-black tree of lib/rbtree.h beside a std::multiset that holds the same keys. insert
 * finds the place by key, links the node and lets rb_insert_color rebalance; check_tree then walks
 * the tree, verifies its rules and compares the keys with the multiset. Tree and model must be
 * changed together, or the next check fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "lib/rbtree.h"

// The tree links the rb member in place, so an item must not move while it is linked; the vectors
// below get their full size at the start.
struct item {
	uint64_t key;
	bool linked;
	struct zub_rb_node rb;
};

/* Equal keys go right, so the in-order walk is a sorted multiset. */
static void insert(struct rb_root *root, struct item *it)
{
	// link is the child slot to fill and parent the node that owns it; rb_link_node needs both.
	struct zub_rb_node **link = &root->rb_node, *parent = nullptr;

	while (*link) {
		parent = *link;
		if (it->key < rb_entry(parent, struct item, rb)->key)
			link = &parent->rb_left;
		else
			link = &parent->rb_right;
	}
	rb_link_node(&it->rb, parent, link);
	rb_insert_color(&it->rb, root);
	it->linked = true;
}

/*
 * Checks parent links, order and the red-black rules below node; returns the
 * black height, appending the keys in order.
 */
static int check_subtree(const struct zub_rb_node *node, const struct zub_rb_node *parent,
			 std::vector<uint64_t> &keys)
{
	// A missing child counts as a black leaf of height 1, so a lone black node returns 2.
	if (!node)
		return 1;
	EXPECT_EQ(rb_parent(node), parent);
	if (rb_is_red(node)) {
		EXPECT_TRUE(!node->rb_left || rb_is_black(node->rb_left)) << "red node with red child";
		EXPECT_TRUE(!node->rb_right || rb_is_black(node->rb_right)) << "red node with red child";
	}
	EXPECT_EQ(node->rb_parent_color & 2, 0u) << "stray bit in parent word";

	int lh = check_subtree(node->rb_left, node, keys);
	keys.push_back(rb_entry(node, struct item, rb)->key);
	int rh = check_subtree(node->rb_right, node, keys);

	EXPECT_EQ(lh, rh) << "black heights differ";
	return lh + (rb_is_black(node) ? 1 : 0);
}

static void check_tree(struct rb_root *root, const std::multiset<uint64_t> &model)
{
	std::vector<uint64_t> keys;

	if (root->rb_node) {
		EXPECT_TRUE(rb_is_black(root->rb_node)) << "red root";
	}
	check_subtree(root->rb_node, nullptr, keys);
	EXPECT_EQ(keys, std::vector<uint64_t>(model.begin(), model.end()));

	struct zub_rb_node *first = rb_first(root);
	if (model.empty())
		EXPECT_EQ(first, nullptr);
	else
		EXPECT_EQ(rb_entry(first, struct item, rb)->key, *model.begin());
}

TEST(Rbtree, RandomInsertsAndErasesKeepInvariants)
{
	const unsigned int nr = 2000;
	std::vector<item> items(nr);
	std::multiset<uint64_t> model;
	struct rb_root root = RB_ROOT;
	std::mt19937_64 rng(12345);

	ASSERT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(rb_first(&root), nullptr);

	for (unsigned int round = 0; round < 4; round++) {
		/* small key range so equal keys occur */
		for (auto &it : items) {
			// Items that survived the previous round keep their place and key.
			if (it.linked)
				continue;
			it.key = rng() % 500;
			insert(&root, &it);
			model.insert(it.key);
		}
		check_tree(&root, model);

		for (unsigned int i = 0; i < nr; i++) {
			// Picks repeat, so 2000 of them leave roughly a third of the items linked, and the
			// next round inserts into a filled tree.
			item &it = items[rng() % nr];

			if (!it.linked)
				continue;
			rb_erase(&it.rb, &root);
			it.linked = false;
			// Erasing through an iterator removes one copy; erasing by key would drop the equal
			// keys too.
			model.erase(model.find(it.key));
			if (i % 97 == 0)
				check_tree(&root, model);
		}
		check_tree(&root, model);
	}

	/* drain in order through rb_first */
	uint64_t prev = 0;
	while (struct zub_rb_node *n = rb_first(&root)) {
		item *it = rb_entry(n, struct item, rb);

		EXPECT_GE(it->key, prev);
		prev = it->key;
		rb_erase(n, &root);
		model.erase(model.find(it->key));
	}
	EXPECT_TRUE(model.empty());
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

// Rising and falling keys would turn an unbalanced tree into a list. Both trees end with keys 0 to
// 1022, so one model serves both.
TEST(Rbtree, SortedInsertsKeepInvariants)
{
	const unsigned int nr = 1023;
	std::vector<item> up(nr), down(nr);
	struct rb_root r_up = RB_ROOT, r_down = RB_ROOT;
	std::multiset<uint64_t> model;

	for (unsigned int i = 0; i < nr; i++) {
		up[i].key = i;
		insert(&r_up, &up[i]);
		down[i].key = nr - 1 - i;
		insert(&r_down, &down[i]);
		model.insert(i);
	}
	check_tree(&r_up, model);
	check_tree(&r_down, model);
}
