// The change follower (change_follower.h): a look at the change log every
// CHANGE_POLL_MS, each changed user of the served contexts read again and
// recorded in the recent changes.
#include "store/change_follower.h"

#include <pthread.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "carddav/metrics.h"
#include "clock.h"
#include "directory.h"
#include "directory_changes.h"
#include "globals.h"
#include "store/address_book.h"
#include "store/rebuild_request.h"
#include "store/rebuild_scan.h"
#include "store/recent_changes.h"
#include "text.h"

namespace {

// The follower reads users as a search's thread does (directory reads,
// the mail address).
const size_t FOLLOWER_STACK_SIZE = 256 * 1024;
// The audit writes its figures back to every user; no entry and no index
// name is made from them, so their changes are not followed.
const char *const AUDIT_FIGURES = "Velmora:Accounting Data";

pthread_t FollowerThread;
int FollowerStarted;  // rebuild thread only
int FollowerStop;     // LoadShared / StoreShared
// The changes of one look, and which of them are the last of their object
// (follower thread only).
DDBChange Changes[CHANGES_PER_POLL];
int LastOfObject[CHANGES_PER_POLL];
// Set once the records passed RECENT_CHANGES_REBUILD, so that one rebuild
// is asked for, not one per look.
int RebuildAsked;

// 1 when dn lies directly in one of the served contexts (the rebuild
// lists the users of each context, not of the containers below it).
int InServedContext(const char *dn) {
    const char *slash = strrchr(dn, '\\');
    if (!slash || slash == dn) return 0;
    size_t parentLength = (size_t)(slash - dn);
    for (unsigned i = 0; i < Contexts.count; i++) {
        const char *context = Contexts.values[i];
        if (context && strlen(context) == parentLength &&
            strncasecmp(context, dn, parentLength) == 0)
            return 1;
    }
    return 0;
}

// Records the object of a change as gone (or no longer served), counted.
int RecordRemoved(const DDBChange *change) {
    int recorded = RecentChangesRecordRemoved(change->object, change->position);
    if (recorded) CountMetric(METRIC_CHANGES_APPLIED);
    return recorded;
}

// Records the object of one change as it is now.  0 when the records are
// full.
int FollowObject(const DDBChange *change, ScannedUser *u, DDBValueStruct *scratch) {
    // A container (or any other object) that exists: what its users show
    // of it is read when their entries are sent.
    if (change->exists && !EqualsIgnoreCase(change->className, "User")) return 1;
    // Never indexed (the rebuild leaves such names out).
    if (strlen(change->object) > DN_TEXT_MAX) return 1;
    if (!change->exists || !InServedContext(change->object)) return RecordRemoved(change);
    u->kind = SCANNED_USER;
    CopyText(u->name, sizeof u->name, change->object);
    ReadScannedUser(u, 0, scratch);
    if (u->kind != SCANNED_USER) return RecordRemoved(change);
    const char *names[USER_INDEX_NAMES_MAX];
    int count = UserIndexNames(u, names, USER_INDEX_NAMES_MAX);
    int recorded = RecentChangesRecordUser(change->object, change->position, names, count);
    if (recorded) CountMetric(METRIC_CHANGES_APPLIED);
    return recorded;
}

// Marks in LastOfObject the changes that are the last of their object in
// changes[0 .. count); returns 1 when one of them is a change of
// everything.
int MarkLastChanges(int count) {
    int everything = 0;
    for (int i = count - 1; i >= 0; i--) {
        LastOfObject[i] = 0;
        if (Changes[i].everything) {
            everything = 1;
            continue;
        }
        if (!Changes[i].object[0]) continue;
        int later = 0;
        for (int j = i + 1; j < count && !later; j++)
            later = LastOfObject[j] && EqualsIgnoreCase(Changes[j].object, Changes[i].object);
        LastOfObject[i] = !later;
    }
    return everything;
}

void *FollowerMain(void *) {
    uint64_t position = 0;
    int started = DDBChangePosition(&position);
    long nextPrune = MonotonicMs() + CHANGE_PRUNE_SECONDS * 1000L;
    while (!IsExiting() && !LoadShared(&FollowerStop)) {
        struct timespec pause = {0, CHANGE_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
        if (IsExiting() || LoadShared(&FollowerStop)) break;
        // Until the directory answers, changes wait for the rebuild.
        if (!started) {
            started = DDBChangePosition(&position);
            continue;
        }
        FollowChanges(&position);
        if (MonotonicMs() >= nextPrune) {
            DDBPruneChanges(CHANGE_LOG_KEEP_SECONDS);
            nextPrune = MonotonicMs() + CHANGE_PRUNE_SECONDS * 1000L;
        }
    }
    return nullptr;
}

}  // namespace

int FollowChanges(uint64_t *position) {
    uint64_t upto = 0;
    int count = DDBReadChanges(*position, Changes, CHANGES_PER_POLL, &upto);
    int changed = 0;
    if (count == DDB_CHANGES_LOST || count == DDB_CHANGES_MORE) {
        syslog(LOG_INFO, "Changes: %s; the address book is rebuilt",
               count == DDB_CHANGES_LOST ? "the change log was pruned past what was followed"
                                         : "too many changes at once to follow");
        RequestRebuild();
        *position = upto;
        return 1;
    }
    if (count < 0) return 0;  // the directory did not answer: the next look tries again
    if (count > 0) {
        int full = 0;
        if (MarkLastChanges(count)) RequestRebuild();
        ScannedUser user;
        memset(&user, 0, sizeof user);
        DDBValueStruct scratch;
        memset(&scratch, 0, sizeof scratch);
        DDBInitValueStruct(nullptr, &scratch);
        // One snapshot, at least as late as the changes read.
        int scoped = DDBBeginReadScope();
        if (PrepareScannedUser(&user)) {
            for (int i = 0; i < count; i++) {
                if (!LastOfObject[i]) continue;
                if (!FollowObject(&Changes[i], &user, &scratch)) full = 1;
                changed = 1;
            }
        } else {
            full = 1;
        }
        if (scoped) DDBEndReadScope();
        ReleaseScannedUser(&user);
        DDBDestroyValueStruct(&scratch);
        if (full) {
            syslog(LOG_INFO,
                   "Changes: too many users changed since the last rebuild to follow; "
                   "the address book is rebuilt");
            RequestRebuild();
        }
    }
    *position = upto;
    RecentChangesFold(OldestIndexBuildPosition());
    int many = RecentChangesCount() > RECENT_CHANGES_REBUILD;
    if (many && !RebuildAsked) RequestRebuild();
    RebuildAsked = many;
    return changed;
}

int StartChangeFollower(void) {
    DDBIgnoreAttributeChanges(AUDIT_FIGURES);
    StoreShared(&FollowerStop, 0);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, FOLLOWER_STACK_SIZE);
    FollowerStarted = pthread_create(&FollowerThread, &attributes, FollowerMain, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!FollowerStarted)
        syslog(LOG_ERR, "Cannot start the change follower; changes wait for the next rebuild");
    return FollowerStarted;
}

void StopChangeFollower(void) {
    if (!FollowerStarted) return;
    StoreShared(&FollowerStop, 1);
    pthread_join(FollowerThread, nullptr);
    FollowerStarted = 0;
}
