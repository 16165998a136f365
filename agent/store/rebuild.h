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

/* RequestRebuild and WaitForRebuildRequest: store/rebuild_request.h. */

/* One cycle, with the next entry number kept by the caller.  Used by
 * DBAgent and by the tests. */
void RunRebuildCycle(uint32_t *nextUID);

#endif
