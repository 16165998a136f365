/*
 * rebuild.h - the rebuild thread that keeps the index files (and the LDIF
 * export) in step with the directory.
 */
#ifndef PINDAR_REBUILD_H
#define PINDAR_REBUILD_H

#include <stdint.h>

#include "globals.h"

extern "C" {
/* Thread start function (no argument used).  Runs a cycle at once, then
 * one every DBCycleTime seconds, until Exiting is set. */
void *DBAgent(void *unused);
}

/* Ends the rebuild thread's wait between cycles at once, so that the next
 * cycle starts now and the interval counts from its end; a request made
 * during a cycle starts one more right after it.  Any thread (not from a
 * signal handler). */
void RequestRebuild(void);
/* Waits at most seconds for a request; 1 (and the request taken) when one
 * came, 0 after the time.  Rebuild thread. */
int WaitForRebuildRequest(int seconds);

/* One cycle, with the next entry number kept by the caller.  Used by
 * DBAgent and by the tests. */
void RunRebuildCycle(uint32_t *nextUID);

#endif
