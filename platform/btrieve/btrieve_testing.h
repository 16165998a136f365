/*
 * btrieve_testing.h - hooks of the record manager for its own tests.
 *
 * Not for the programs: the tests use them to make a writer's Close fail
 * (or the process end) at a chosen step, and to see how many files the
 * process holds open for reading.  Callable from any thread.
 */
#ifndef VELMORA_BTRIEVE_TESTING_H
#define VELMORA_BTRIEVE_TESTING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Steps of a writer's Close at which a fault can be injected. */
#define BTRV_FAULT_NONE 0
#define BTRV_FAULT_COMMIT_FAILS 1       /* the LMDB commit reports an error */
#define BTRV_FAULT_SEAL_FAILS 2         /* writing the seal reports an error */
#define BTRV_FAULT_RENAME_FAILS 3       /* replacing the name reports an error */
#define BTRV_FAULT_EXIT_AFTER_COMMIT 4  /* the process ends after the commit, before the seal */
#define BTRV_FAULT_EXIT_BEFORE_RENAME 5 /* the process ends after the seal, before the rename */
/* Exit status of a process ended by one of the EXIT faults. */
#define BTRV_FAULT_EXIT_STATUS 77

/* Arms one fault for every following writer Close (BTRV_FAULT_NONE
 * disarms). */
void BtrvTestSetFault(int point);

/* 1 (the default): readers map a private copy of each file; 0: they map
 * the file itself (for the benchmark that measures the copy's cost). */
void BtrvTestSetSnapshots(int on);

/* Number of distinct files the process has open for reading. */
int BtrvTestOpenFileCount(void);

#ifdef __cplusplus
}
#endif

#endif
