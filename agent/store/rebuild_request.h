/*
 * rebuild_request.h - asking the rebuild thread for a cycle now: the
 * SIGHUP reload and the change follower ask, the rebuild thread
 * (rebuild.cpp) waits for it between cycles.
 */
#ifndef PINDAR_REBUILD_REQUEST_H
#define PINDAR_REBUILD_REQUEST_H

/* Ends the rebuild thread's wait between cycles at once, so that the next
 * cycle starts now and the interval counts from its end; a request made
 * during a cycle starts one more right after it.  Any thread (not from a
 * signal handler). */
void RequestRebuild(void);
/* Waits at most seconds for a request; 1 (and the request taken) when one
 * came, 0 after the time.  Rebuild thread. */
int WaitForRebuildRequest(int seconds);

#endif
