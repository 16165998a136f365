/*
 * scan.h - the user audit scan, the body of qrtaudit.
 *
 * Called once per run by main() (options.cpp), on the tool's one thread.
 * It walks every User object of every context the messaging server serves,
 * runs the tests the report option word asks for, adds up the counters,
 * writes the detailed CSV when Detailed is set, writes each user's audit
 * value back under option n, and ends with the summary log.  It reads
 * Detailed, Progress, Exiting and AuditDetails, and clears Detailed when
 * the CSV cannot be created.
 */
#ifndef QRTAUDIT_SCAN_H
#define QRTAUDIT_SCAN_H

/* Results of AuditUsers other than 1. */
#define AUDIT_NO_CONTEXTS (-1) /* the server's context list cannot be read */
#define AUDIT_NO_STORE (-2)    /* the agent's message store cannot be read */
#define AUDIT_STOPPED (-3)     /* SIGTERM stopped the scan */
#define AUDIT_LIST_FAILED (-4) /* a context's users could not be listed to the end */

/* The spammer rule, compared without regard to case. */
#define SPAMMER_RULE "12345678AA000Z000ZB000Z000Z"

extern "C" {

/* Audits every user.  identity is the full name of the local RDVP agent
 * object (the summary's store identity); cutoff the age limit in seconds
 * since 1970; options the report option word.
 *
 * Returns 1 when every context was scanned (whether or not every output
 * was written: FailedOutputs says which was not), AUDIT_NO_STORE or AUDIT_NO_CONTEXTS when set-up
 * fails (no file is written), AUDIT_STOPPED when Exiting stopped it: the user being audited is
 * finished, write-back included, the CSV is closed and no summary is written.  AUDIT_LIST_FAILED
 * when the directory could not list a context's users to the end (a storage error, not the end of
 * the list): the scan stops there, prints a line naming the context and the reason and logs it at
 * LOG_ERR, closes the CSV and writes no summary, so that no control identifier ever certifies a
 * partial audit.
 *
 * Each user's accounting attribute is rewritten by one directory write, and
 * the writes are committed in batches of many users (DDBBeginWriteBatch), so
 * a run stopped at any moment leaves every user's values either as they
 * were or fully updated.  A write or commit that fails undoes the users of
 * the open batch: each user not written is counted once, and the count
 * sets OUTPUT_WRITE_BACK.  A user whose accounting values cannot be
 * read (a storage error, not an empty attribute) is not written back; the
 * number of such users is printed at the end, and like a write-back that
 * failed it sets OUTPUT_WRITE_BACK in FailedOutputs.  A user whose mail
 * directory cannot be read in full is named with the reason, and the
 * number of such users is printed at the end. */
int AuditUsers(const char *identity, unsigned int cutoff, unsigned int options);

}  // extern "C"

/* 1 when known, the name the directory gives for the enumerated object,
 * names another object than enumerated: the entry is an alias.  Names
 * compare without regard to case over the whole text, so a directory that
 * gives the object's own name in other letter case is not taken for one. */
int NamesAnotherObject(const char *enumerated, const char *known);

#endif
