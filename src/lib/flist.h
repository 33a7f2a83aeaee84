/*
 * Links records through a node embedded in them, with a head that is itself a node of the ring.
 * Because the ring has no null ends, insertion and removal are plain pointer writes without
 * special cases for an empty list or an end. A head must be initialised before use, and
 * flist_entry leads from a node back to its record.
 */
#ifndef ZUB_FLIST_H
#define ZUB_FLIST_H

#include <cstddef>
#include "compiler.h"

/*
 * Intrusive doubly linked circular list. Nodes live inside the records they
 * link, so records in shared memory can be listed without heap allocation.
 */
struct flist_head {
	struct flist_head *next, *prev;
};

#define FLIST_HEAD_INIT(name) { &(name), &(name) }
#define FLIST_HEAD(name) struct flist_head name = FLIST_HEAD_INIT(name)

static inline void INIT_FLIST_HEAD(struct flist_head *list)
{
	list->next = list;
	list->prev = list;
}

static inline void __flist_add(struct flist_head *entry, struct flist_head *prev,
			       struct flist_head *next)
{
	next->prev = entry;
	entry->next = next;
	entry->prev = prev;
	prev->next = entry;
}

static inline void flist_add(struct flist_head *entry, struct flist_head *head)
{
	__flist_add(entry, head, head->next);
}

static inline void flist_add_tail(struct flist_head *entry, struct flist_head *head)
{
	__flist_add(entry, head->prev, head);
}

static inline void __flist_del(struct flist_head *prev, struct flist_head *next)
{
	next->prev = prev;
	prev->next = next;
}

static inline void flist_del(struct flist_head *entry)
{
	__flist_del(entry->prev, entry->next);
	/* The node is on no list now and must not be deleted again or tested with flist_empty;
	   flist_del_init leaves one that allows both. */
	entry->next = nullptr;
	entry->prev = nullptr;
}

static inline void flist_del_init(struct flist_head *entry)
{
	__flist_del(entry->prev, entry->next);
	INIT_FLIST_HEAD(entry);
}

static inline int flist_empty(const struct flist_head *head)
{
	return head->next == head;
}

static inline void __flist_splice(const struct flist_head *list, struct flist_head *prev,
				  struct flist_head *next)
{
	/* The list must not be empty, or its own head would be linked into the target ring; both
	   callers check. */
	struct flist_head *first = list->next;
	struct flist_head *last = list->prev;

	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

static inline void flist_splice_tail_init(struct flist_head *list, struct flist_head *head)
{
	if (!flist_empty(list)) {
		__flist_splice(list, head->prev, head);
		INIT_FLIST_HEAD(list);
	}
}

static inline void flist_splice_init(struct flist_head *list, struct flist_head *head)
{
	if (!flist_empty(list)) {
		__flist_splice(list, head, head->next);
		INIT_FLIST_HEAD(list);
	}
}

#define flist_entry(ptr, type, member)	container_of(ptr, type, member)
/* Only for a list that is not empty: an empty head would be converted as if it sat in a record. */
#define flist_first_entry(ptr, type, member) flist_entry((ptr)->next, type, member)
#define flist_last_entry(ptr, type, member) flist_entry((ptr)->prev, type, member)

#define flist_for_each(pos, head) \
	for (pos = (head)->next; pos != (head); pos = pos->next)

/* The next node is read before the body runs, so the body may unlink or free pos, but not n. */
#define flist_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)

#endif
