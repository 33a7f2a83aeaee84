#include "lib/rbtree.h"

#include <utility>

static inline void rb_set_parent(struct zub_rb_node *node, struct zub_rb_node *parent)
{
	node->rb_parent_color = (node->rb_parent_color & 3) | reinterpret_cast<uintptr_t>(parent);
}

static inline void rb_set_color(struct zub_rb_node *node, unsigned int color)
{
	node->rb_parent_color = (node->rb_parent_color & ~(uintptr_t)1) | color;
}

static inline void rb_set_red(struct zub_rb_node *node)
{
	rb_set_color(node, RB_RED);
}

static inline void rb_set_black(struct zub_rb_node *node)
{
	rb_set_color(node, RB_BLACK);
}

/* A missing child counts as black. */
static inline bool rb_null_or_black(const struct zub_rb_node *node)
{
	return !node || rb_is_black(node);
}

/* Puts repl where node hangs below parent (or at the root). */
static void rb_change_child(struct zub_rb_node *node, struct zub_rb_node *repl,
			    struct zub_rb_node *parent, struct rb_root *root)
{
	if (!parent)
		root->rb_node = repl;
	else if (parent->rb_left == node)
		parent->rb_left = repl;
	else
		parent->rb_right = repl;
}

/* Side 0 is left, 1 right: each fix-up case and its mirror image share one body. */
static inline struct zub_rb_node *&rb_child(struct zub_rb_node *node, int side)
{
	return side ? node->rb_right : node->rb_left;
}

/* node moves down on side; its child from the other side takes its place. */
static void rb_rotate(struct zub_rb_node *node, int side, struct rb_root *root)
{
	struct zub_rb_node *up = rb_child(node, !side);
	struct zub_rb_node *parent = rb_parent(node);

	rb_child(node, !side) = rb_child(up, side);
	if (rb_child(node, !side))
		rb_set_parent(rb_child(node, !side), node);
	rb_child(up, side) = node;
	rb_set_parent(up, parent);
	rb_change_child(node, up, parent, root);
	rb_set_parent(node, up);
}

void rb_insert_color(struct zub_rb_node *node, struct rb_root *root)
{
	struct zub_rb_node *parent, *gparent, *uncle;

	while ((parent = rb_parent(node)) && rb_is_red(parent)) {
		/* A red parent is never the root, so the grandparent exists. */
		gparent = rb_parent(parent);
		int side = parent == gparent->rb_right;

		uncle = rb_child(gparent, !side);
		if (uncle && rb_is_red(uncle)) {
			rb_set_black(uncle);
			rb_set_black(parent);
			rb_set_red(gparent);
			node = gparent;
			continue;
		}
		/* An inner grandchild is turned outward first. */
		if (node == rb_child(parent, !side)) {
			rb_rotate(parent, side, root);
			std::swap(parent, node);
		}
		rb_set_black(parent);
		rb_set_red(gparent);
		rb_rotate(gparent, !side, root);
	}

	rb_set_black(root->rb_node);
}

/*
 * Restores equal black heights after a black node left the path through
 * parent; node is what took its place (possibly null).
 */
static void rb_erase_color(struct zub_rb_node *node, struct zub_rb_node *parent,
			   struct rb_root *root)
{
	struct zub_rb_node *other;

	while (rb_null_or_black(node) && node != root->rb_node) {
		/* node may be null, so the side is told by the sibling slot. */
		int side = parent->rb_left != node;

		other = rb_child(parent, !side);
		if (rb_is_red(other)) {
			rb_set_black(other);
			rb_set_red(parent);
			rb_rotate(parent, side, root);
			other = rb_child(parent, !side);
		}
		if (rb_null_or_black(other->rb_left) && rb_null_or_black(other->rb_right)) {
			rb_set_red(other);
			node = parent;
			parent = rb_parent(node);
			continue;
		}
		if (rb_null_or_black(rb_child(other, !side))) {
			rb_set_black(rb_child(other, side));
			rb_set_red(other);
			rb_rotate(other, !side, root);
			other = rb_child(parent, !side);
		}
		rb_set_color(other, rb_color(parent));
		rb_set_black(parent);
		rb_set_black(rb_child(other, !side));
		rb_rotate(parent, side, root);
		node = root->rb_node;
		break;
	}

	if (node)
		rb_set_black(node);
}

void rb_erase(struct zub_rb_node *node, struct rb_root *root)
{
	struct zub_rb_node *child, *parent;
	unsigned int color;

	if (!node->rb_left || !node->rb_right) {
		child = node->rb_left ? node->rb_left : node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);
		if (child)
			rb_set_parent(child, parent);
		rb_change_child(node, child, parent, root);
	} else {
		/* Two children: the in-order successor takes node's place and colour. */
		struct zub_rb_node *old = node;

		node = node->rb_right;
		while (node->rb_left)
			node = node->rb_left;

		rb_change_child(old, node, rb_parent(old), root);

		child = node->rb_right;
		parent = rb_parent(node);
		color = rb_color(node);

		if (parent == old) {
			parent = node;
		} else {
			if (child)
				rb_set_parent(child, parent);
			parent->rb_left = child;
			node->rb_right = old->rb_right;
			rb_set_parent(old->rb_right, node);
		}

		node->rb_parent_color = old->rb_parent_color;
		node->rb_left = old->rb_left;
		rb_set_parent(old->rb_left, node);
	}

	if (color == RB_BLACK)
		rb_erase_color(child, parent, root);
}

struct zub_rb_node *rb_first(struct rb_root *root)
{
	struct zub_rb_node *n = root->rb_node;

	if (!n)
		return nullptr;
	while (n->rb_left)
		n = n->rb_left;
	return n;
}
