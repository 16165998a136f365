/*
 * directory_changes.h - what changed in the directory, for the caches and
 * indexes that programs keep above it.
 *
 * Every committed change of an object or of an attribute, made by any
 * program (the services, dirtool, qrtaudit, psql, sqlite3), is written to
 * the directory's change log under a change position that grows in the
 * order of the commits.  Positions here are given plus one, so that 0
 * means "none": DDBReadScopeGeneration (directory_cache.h) gives the
 * position of the calling thread's snapshot in this form.
 *
 * The process keeps a table of the objects changed lately (the last
 * position at which each changed), filled as its read scopes catch up
 * with the log; DDBObjectUnchangedSince asks it whether something kept
 * from one snapshot still stands for another.
 *
 * The log is pruned with DDBPruneChanges: rows older than a bound go, the
 * newest row always stays (its position is the log's).  A reader that
 * falls behind the pruned rows cannot tell what changed: DDBReadChanges
 * then says so (DDB_CHANGES_LOST) and the reader starts afresh (the agent
 * rebuilds its index).
 *
 * Any thread.  DDBReadChanges, DDBChangePosition and DDBPruneChanges are
 * called outside a read scope (they use a connection of their own).
 */
#ifndef VELMORA_DIRECTORY_CHANGES_H
#define VELMORA_DIRECTORY_CHANGES_H

#include <stdint.h>

#include "directory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The hash by which DDBObjectUnchangedSince knows an object: of its full
 * name, ASCII letters folded, never 0. */
uint64_t DDBObjectNameHash(const char *fullName);

/* 1 when the object of nameHash is known to have had no change (other than
 * to an ignored attribute, DDBIgnoreAttributeChanges) between the
 * snapshots of positions since and upto (either order), both given by
 * DDBReadScopeGeneration; 0 when it may have had one, or when the table
 * does not reach back that far. */
int DDBObjectUnchangedSince(uint64_t nameHash, uint64_t since, uint64_t upto);

/* Changes of attribute (compared without regard to case) no longer count
 * for DDBObjectUnchangedSince or DDBReadChanges: for an attribute that
 * nothing kept above the directory is made from (the audit's figures).
 * At most DDB_IGNORED_ATTRIBUTES_MAX; changes caught up before the call
 * still count. */
#define DDB_IGNORED_ATTRIBUTES_MAX 8
void DDBIgnoreAttributeChanges(const char *attribute);

/* One changed object, as DDBReadChanges gives it. */
typedef struct DDBChange {
    uint64_t position; /* of the change, plus one */
    int everything;    /* anything may have changed (a bulk import, a truncate) */
    int exists;        /* the object exists at the snapshot read */
    char className[64];
    char object[DDB_MAX_NAME];
} DDBChange;

#define DDB_CHANGES_LOST (-3) /* rows after `after` were pruned: start afresh */
#define DDB_CHANGES_MORE (-4) /* more than room changes: start afresh */

/* Reads the changes logged after position after (0: from the start) up
 * to the latest committed one, one entry per changed object and position
 * (ignored attributes left out; an alias's name follows its target's),
 * into changes[0 .. room).  *upto gets the position read to.  Returns the
 * count, DDB_CHANGES_MORE when there are more than room, DDB_CHANGES_LOST
 * when the log no longer holds them, or DDB_STORAGE_ERROR (no database too). */
int DDBReadChanges(uint64_t after, DDBChange *changes, int room, uint64_t *upto);

/* The latest committed position into *position: 1, or 0 when it cannot be
 * read. */
int DDBChangePosition(uint64_t *position);

/* Removes log rows written more than seconds ago (the newest kept): 1, or
 * DDB_STORAGE_ERROR / DDB_LOCK_TIMEOUT.  A write: it waits for other
 * writers as DDBWrite does. */
int DDBPruneChanges(int64_t seconds);

#ifdef __cplusplus
}
#endif

#endif
