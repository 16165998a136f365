/*
 * shown.h - which object a kept entry shows: the user itself, or for an
 * alias the user it stands for.
 *
 * The standard mode sends a user and its alias once per answer, so it
 * needs the object every entry shows; a kept entry (protocol/
 * entry_cache.h) skips the lookup that tells.  This memo remembers it when
 * the entry is built or looked up, for the same key: the index files' entry
 * number and the directory snapshot the entry was read in.
 *
 * A table of SHOWN_MEMO_SETS sets of SHOWN_MEMO_WAYS, each set under a
 * sequence number instead of a lock: a reader that meets a set being
 * written finds nothing (and looks the object up), a writer that meets
 * one being written keeps nothing.  What is found is always what was
 * stored for that key.
 *
 * Any thread; never blocks.
 */
#ifndef PINDAR_SEARCH_SHOWN_H
#define PINDAR_SEARCH_SHOWN_H

#include <stdint.h>

#include "store/entry_cache.h"

/* 131,072 keys in sets of four (3.2 MiB): the benchmark's lookups return
 * about 60,000 users at 100,000 users, and about one in thirty of them
 * finds its set full. */
#define SHOWN_MEMO_WAYS 4
#define SHOWN_MEMO_SETS 32768

/* A hash of an object's name, letters folded as the directory compares
 * names; never 0. */
uint64_t ObjectHash(const char *name);

/* Remembers that the entry of key shows the object of hash shown
 * (ObjectHash).  Nothing is kept for generation 0. */
void RememberShown(const EntryCacheKey *key, uint64_t shown);

/* The object the entry of key shows, 0 when not remembered. */
uint64_t RecallShown(const EntryCacheKey *key);

#endif
