/*
 * globals.h - qrtaudit's process-wide settings and state.
 *
 * All are exported symbols of qrtaudit under these names, defined in
 * globals.cpp so that the tests link the audit modules without main().
 * The tool has one thread: main() writes the settings while it reads the
 * command line, the scan and the report writers only read them (the scan
 * clears Detailed when the CSV cannot be created).  Exiting and TGid are
 * also written by the SIGTERM handler, which may interrupt the main flow at
 * any instruction; both are therefore read and written through the atomic
 * helpers below (lock-free, so safe inside a signal handler).
 */
#ifndef QRTAUDIT_GLOBALS_H
#define QRTAUDIT_GLOBALS_H

/* Size of the two report paths, terminator included. */
#define AUDIT_PATH_SIZE 4096

/* Bits of FailedOutputs. */
#define OUTPUT_SUMMARY 0x1    /* the summary log */
#define OUTPUT_DETAILS 0x2    /* the detailed CSV report */
#define OUTPUT_WRITE_BACK 0x4 /* some user's audit value */

extern "C" {

/* 1 once SIGTERM has arrived; the scan stops at its next test of it. */
extern int Exiting;
/* 1 under -d: the scan writes the detailed CSV report. */
extern int Detailed;
/* 1 unless -q: progress, context lines and the summary on the screen. */
extern int Progress;
/* Path of the summary log; fixed, on the volume sys: (report_file.h). */
extern char AuditLog[AUDIT_PATH_SIZE];
/* Path of the detailed CSV report; fixed, on the volume sys:. */
extern char AuditDetails[AUDIT_PATH_SIZE];
/* Set to 1 by the SIGTERM handler and never read by the tool itself. */
extern int TGid;
/* The outputs of the last scan that were not written (OUTPUT_ bits below):
 * cleared when the scan starts, set by it, read by the run for its exit
 * status. */
extern int FailedOutputs;

}  // extern "C"

/* Whole-value access to the ints the signal handler writes. */
static inline int LoadShared(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void StoreShared(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
static inline int IsExiting(void) { return LoadShared(&Exiting); }

#endif
