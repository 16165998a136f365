/*
 * directory_testing.h - fault injection for tests of the directory's
 * callers (internal to platform/directory and its tests).
 *
 * Not for the programs.  A test arms a fault to see what a caller does
 * when the storage fails, as a damaged or vanished database file would
 * make it fail: armed reads report DDB_STORAGE_ERROR and add nothing;
 * armed enumeration steps end the list with a failure.  A test can also
 * shorten the wait for a write lock that another writer holds.  Unarmed,
 * each check costs one relaxed atomic load.
 *
 * Thread safety: arm and disarm from the test's thread while no call is in
 * flight; calls on any thread see the armed fault.  A fault armed stays
 * armed until it is disarmed.
 */
#ifndef VELMORA_DIRECTORY_TESTING_H
#define VELMORA_DIRECTORY_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes every following read of attribute (DDBRead, DDBReadDN, and the
 * container walk of MSGGetParentAttribute) fail with DDB_STORAGE_ERROR:
 * of that object only (a full name, compared without regard to case), or
 * of every object when object is NULL.  attribute NULL disarms. */
void DDBTestFailReads(const char *object, const char *attribute);

/* Steps of DDBEnumerateObjectsEx at which a storage error can be injected. */
#define DDB_FAULT_NONE 0
#define DDB_FAULT_ENUM_LOOKUP 1 /* looking the context up reports a storage error */
#define DDB_FAULT_ENUM_BATCH 2  /* reading the next part of the list reports one */
#define DDB_FAULT_WRITE 3       /* a DDBWrite's statements report a storage error */
#define DDB_FAULT_COMMIT 4      /* committing a DDBWrite's transaction (or a batch's) fails */

/* Arms point: the first `pass` times the step runs it works, every later
 * time it fails (DDB_FAULT_NONE disarms). */
void DDBTestSetFault(int point, int pass);

/* How long a connection opened from now on waits for another writer's
 * lock before a write fails with DDB_LOCK_TIMEOUT; 0 restores the
 * default. */
void DDBTestSetBusyTimeout(int ms);

/* How old a read scope's snapshot may grow before its next read renews it
 * (a second by default); 0 restores the default.  For tests that hold a
 * snapshot on purpose on a machine that may be slow. */
void DDBTestSetScopeSnapshotMaxMs(int ms);

/* How long, in ms, a read of the data version by one scope answers for
 * the scopes that begin after it, with an engine whose version is one
 * counter in the database (PostgreSQL; 10 ms by default); -1: every scope
 * reads it itself, as with SQLite; 0 restores the default.  For tests that
 * check that another program's change shows in the very next scope. */
void DDBTestSetVersionCheckMs(int ms);

#ifdef __cplusplus
}
#endif

namespace velmora_directory {
/* True when the armed fault covers this read (store side). */
bool ReadFaultArmed(const char *fullName, const char *attribute);
/* True when the armed DDBTestSetFault point is point and its passes are
 * used up (the step is then to fail). */
bool FaultFires(int point);
}  // namespace velmora_directory

#endif
