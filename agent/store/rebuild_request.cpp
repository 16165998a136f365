// The rebuild thread's requests (rebuild_request.h).
#include "store/rebuild_request.h"

#include <errno.h>
#include <pthread.h>
#include <time.h>

// A rebuild asked for between cycles.  The flag stays up while a cycle
// runs, so a request made during a scan (the change may have come after
// the scan passed that user) gets one more cycle right after it.
static pthread_mutex_t RebuildRequestLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t RebuildRequestCond = PTHREAD_COND_INITIALIZER;
static int RebuildRequested = 0;

void RequestRebuild(void) {
    pthread_mutex_lock(&RebuildRequestLock);
    RebuildRequested = 1;
    pthread_cond_broadcast(&RebuildRequestCond);
    pthread_mutex_unlock(&RebuildRequestLock);
}

int WaitForRebuildRequest(int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&RebuildRequestLock);
    while (!RebuildRequested) {
        if (pthread_cond_clockwait(&RebuildRequestCond, &RebuildRequestLock, CLOCK_MONOTONIC,
                                   &until) == ETIMEDOUT)
            break;
    }
    int requested = RebuildRequested;
    RebuildRequested = 0;
    pthread_mutex_unlock(&RebuildRequestLock);
    return requested;
}
