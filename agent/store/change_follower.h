/*
 * change_follower.h - follows the directory's change log so that a change
 * reaches the answers within a second or two, without a rebuild.
 *
 * Every CHANGE_POLL_MS the follower reads the objects changed since its
 * last look (DDBReadChanges, directory_changes.h) and, for each user of
 * the served contexts among them, records it as it is now in the recent
 * changes (recent_changes.h): found by its new names, under its new full
 * name, or not at all when removed, disabled or moved out of the contexts.
 * What an entry shows beyond its names (privacy, mail address, a
 * container's domain) is read when the entry is sent; the kept entries of
 * the changed objects end by themselves (entry_cache.h).  A change it
 * cannot follow one by one (a bulk import, a log pruned past it, more at
 * once than CHANGES_PER_POLL, records full) asks for a rebuild instead.
 * Records that the index files in service no longer need are folded away
 * after each look; the log's rows older than CHANGE_LOG_KEEP_SECONDS are
 * pruned every CHANGE_PRUNE_SECONDS.
 *
 * Runs on a thread of its own, which the rebuild thread starts and ends
 * (StartChangeFollower / StopChangeFollower), so that the stop waits for
 * it as it waits for the rebuild.
 */
#ifndef PINDAR_CHANGE_FOLLOWER_H
#define PINDAR_CHANGE_FOLLOWER_H

#include <stdint.h>

#define CHANGE_POLL_MS 200
#define CHANGES_PER_POLL 1024
#define CHANGE_LOG_KEEP_SECONDS 3600
#define CHANGE_PRUNE_SECONDS 600

/* Starts the follower from the directory's position now: 1, or 0 when the
 * thread could not be started (logged; changes then wait for rebuilds).
 * Rebuild thread. */
int StartChangeFollower(void);
/* Ends it and waits for it (after Exiting is set, or at once). */
void StopChangeFollower(void);

/* One look at the log from *position on, applied; *position advances.
 * For the follower's thread and the tests.  1 when something changed. */
int FollowChanges(uint64_t *position);

#endif
