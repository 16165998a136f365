/*
 * directory_cache.h - the size and the use of the directory's shared
 * object cache.
 *
 * Reads inside read scopes keep whole objects in one process-wide cache,
 * served to later scopes of any thread that see the same directory state.
 * Its size is a setting: VELMORA_OBJECT_CACHE_MB, read when the cache is
 * first used, is the most its values may take in MiB (default 64; 0 turns
 * the cache off; at most 16384).  The table of slots follows from it, one
 * slot for every 256 bytes (262,144 slots, 13 MiB, at the default), since
 * a user's values take 150 to 500 bytes: a directory of N users wants
 * about N * 400 bytes of it to be kept whole.  It is not sized from the
 * directory: the table is made at the first read inside a scope, before
 * anything has counted the users, and what it may take is the
 * administrator's choice.  Once it is full, an object read again takes the
 * place of one not served since (a rebuild of a directory larger than the
 * cache leaves it full of the users it read last; the searches' users
 * displace them).
 *
 * Any thread may call; the figures are counted since the process started
 * (a closed and reopened pool keeps counting).
 */
#ifndef VELMORA_DIRECTORY_CACHE_H
#define VELMORA_DIRECTORY_CACHE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DDBObjectCacheStats {
    uint64_t hits;     /* fetches that found the object */
    uint64_t misses;   /* fetches that did not (read from the database) */
    uint64_t stored;   /* objects kept */
    uint64_t refused;  /* objects not kept: the values' bound was reached */
    uint64_t slots;    /* slots of the table (0: not made yet, or off) */
    uint64_t bytes;    /* bytes of values held now */
    uint64_t bytesMax; /* the bound from VELMORA_OBJECT_CACHE_MB */
} DDBObjectCacheStats;

void DDBGetObjectCacheStats(DDBObjectCacheStats *stats);

/* The generation of the calling thread's read-scope snapshot, for a cache
 * kept above the directory (what the agent builds from a user's values):
 * the snapshot's change log position plus one (directory_changes.h).  Two
 * snapshots with one non-zero generation see one committed state; a later
 * state has a higher one, and DDBObjectUnchangedSince tells whether an
 * object changed between two of them.  A commit by any connection or
 * process gives every snapshot begun after it another (with the directory
 * on PostgreSQL, a commit of another process from 10 ms after it: see
 * docs/scale-out.md).  Begins the snapshot when the scope has none open
 * (as its next read would).  0 outside a scope, while the scope writes,
 * and for a snapshot whose position could not be read: nothing is to be
 * kept or served for it. */
uint64_t DDBReadScopeGeneration(void);

#ifdef __cplusplus
}
#endif

#endif
