#ifndef ZUB_RBTREE_H
#define ZUB_RBTREE_H

#include <cstdint>
#include "compiler.h"

/*
 * Intrusive red-black tree. Nodes live inside the caller's records; the
 * caller walks down by its own ordering, links the new node as a leaf with
 * rb_link_node and then calls rb_insert_color.
 */
struct zub_rb_node {
	/* Parent address with the colour in bit 0 (1 black, 0 red). */
	uintptr_t rb_parent_color;
	struct zub_rb_node *rb_right;
	struct zub_rb_node *rb_left;
} __attribute__((aligned(sizeof(long))));

struct rb_root {
	struct zub_rb_node *rb_node;
};

#define RB_RED		0
#define RB_BLACK	1

#define RB_ROOT		{ nullptr }
#define RB_EMPTY_ROOT(root)	((root)->rb_node == nullptr)
#define rb_entry(ptr, type, member)	container_of(ptr, type, member)

static inline struct zub_rb_node *rb_parent(const struct zub_rb_node *node)
{
	return reinterpret_cast<struct zub_rb_node *>(node->rb_parent_color & ~(uintptr_t)3);
}

static inline unsigned int rb_color(const struct zub_rb_node *node)
{
	return node->rb_parent_color & 1;
}

static inline bool rb_is_red(const struct zub_rb_node *node)
{
	return rb_color(node) == RB_RED;
}

static inline bool rb_is_black(const struct zub_rb_node *node)
{
	return rb_color(node) == RB_BLACK;
}

/* Links node as a red leaf below parent at *link (parent's child slot or the root). */
static inline void rb_link_node(struct zub_rb_node *node, struct zub_rb_node *parent,
				struct zub_rb_node **link)
{
	node->rb_parent_color = reinterpret_cast<uintptr_t>(parent);
	node->rb_left = nullptr;
	node->rb_right = nullptr;
	*link = node;
}

void rb_insert_color(struct zub_rb_node *node, struct rb_root *root);
void rb_erase(struct zub_rb_node *node, struct rb_root *root);
struct zub_rb_node *rb_first(struct rb_root *root);

#endif
