/*
 * directory_testing.h - fault injection for tests of the directory's
 * callers (internal to platform/directory and its tests).
 *
 * A test arms a read fault to see what a caller does when the storage
 * fails under one read, as a damaged or vanished database file would make
 * it fail: the armed reads report DDB_STORAGE_ERROR and add nothing.
 * Unarmed, the check costs every attribute read one relaxed atomic load.
 *
 * Thread safety: arm and disarm from the test's thread while no read is in
 * flight; reads on any thread see the armed fault.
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

#ifdef __cplusplus
}
#endif

namespace velmora_directory {
/* True when the armed fault covers this read (store side). */
bool ReadFaultArmed(const char *fullName, const char *attribute);
}  // namespace velmora_directory

#endif
