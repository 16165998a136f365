/*
 * recent_changes.h - the users changed since the index files in service
 * were built, served beside those files until a build that started after
 * the changes replaces them.
 *
 * The change follower (change_follower.h) records here, for each user
 * object that changed, either the user as it is now (its full object
 * name, the names it is found by and an entry number of its own) or a
 * tombstone (removed, disabled, moved out of the contexts).  Each record
 * carries the change position it stands for (DDBReadScopeGeneration's
 * form, directory_changes.h); each pair of index files the position at
 * which its build began.  A record applies to a pair built before its
 * position; for such a pair:
 *   - a name scan (RecentChangesScan) also finds the records' users by
 *     their names now;
 *   - the pair's own record of an object that has a record is not served
 *     (RecentChangesShadows): the user is served by its record, or not at
 *     all (a tombstone);
 *   - an entry number of a record is looked up here (RecentChangesObjectName).
 * A user is recorded once: a newer change replaces its record (and its
 * entry number).  Records no pair in service or held needs are dropped
 * (RecentChangesFold).
 *
 * Entry numbers of records count down from RECENT_NUMBER_TOP, far above
 * the numbers the rebuild gives (from 1 up), so that no record's number is
 * ever one that a pair of files uses.
 *
 * Thread safety: any thread.  One read-write lock over the records: the
 * follower writes, searches read; with no record at all a search takes no
 * lock.
 */
#ifndef PINDAR_RECENT_CHANGES_H
#define PINDAR_RECENT_CHANGES_H

#include <stddef.h>
#include <stdint.h>

/* Records kept at most; past RECENT_CHANGES_REBUILD the follower asks for
 * a rebuild, which folds them. */
#define RECENT_CHANGES_MAX 16384
#define RECENT_CHANGES_REBUILD 4096
/* Names of one recorded user at most. */
#define RECENT_NAMES_MAX 32
#define RECENT_NUMBER_TOP 0xFFFFFFFEu
/* Entry numbers RECENT_NUMBER_TOP - RECENT_NUMBER_SPAN + 1 ..
 * RECENT_NUMBER_TOP belong to records. */
#define RECENT_NUMBER_SPAN 0x40000000u

/* Records the user dn as it is at position, found by names[0 .. count)
 * (cut to the index's name length).  1, or 0 when the records are full. */
int RecentChangesRecordUser(const char *dn, uint64_t position, const char *const *names, int count);
/* Records that dn is not served since position.  1, or 0 when full. */
int RecentChangesRecordRemoved(const char *dn, uint64_t position);

/* Drops the records of position built or earlier (no pair in service or
 * held was built before them). */
void RecentChangesFold(uint64_t built);
/* Records kept now. */
int RecentChangesCount(void);

/* For a pair built at position built: appends to list (room free) the
 * entry numbers of the recorded users with a name that starts with term
 * (exact: that equals it), compared over at most compareLength characters,
 * ASCII letter case ignored.  Returns the count appended. */
int RecentChangesScan(uint64_t built, const char *term, size_t compareLength, int exact,
                      unsigned int *list, int room);
/* The same as a visit: for a pair built at built, calls visit(context,
 * name, number) for each name of a recorded user that starts with term
 * (compared over at most compareLength characters, ASCII letter case
 * ignored), until visit returns 0.  Returns the names visited.  visit runs
 * under the records' read lock: it must not record changes. */
int RecentChangesVisit(uint64_t built, const char *term, size_t compareLength,
                       int (*visit)(void *context, const char *name, unsigned int number),
                       void *context);
/* 1 when number is a record's entry number (whatever the pair). */
int RecentChangesOwnsNumber(uint32_t number);
/* For a pair built at built: copies the full name of the user of entry
 * number into dn (size bytes) and returns 1, or returns 0 when no record
 * that applies has that number (or it is a tombstone). */
int RecentChangesObjectName(uint64_t built, uint32_t number, char *dn, size_t size);
/* 1 when a record that applies to a pair built at built has the object dn:
 * the pair's own record of dn is not to be served. */
int RecentChangesShadows(uint64_t built, const char *dn);

/* 1 when a record of the object of nameHash (DDBObjectNameHash of its
 * full name) may exist, 0 when none does; without a lock.  For what was
 * kept from the index files before the record was made (entry_cache.h). */
int RecentChangesMayHaveObject(uint64_t nameHash);

/* The calling thread's view of the records, from a search's first read of
 * the index to its letting go of the pair (address_book.cpp): until the
 * end, the scans, shadows and entry numbers above answer as the records
 * stood at the beginning.  Without a view they answer as they stand. */
void RecentChangesBeginView(void);
void RecentChangesEndView(void);

/* Drops every record (tests). */
void RecentChangesClear(void);

#endif
