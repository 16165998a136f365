/*
 * rebuild_scan.h - the rebuild's pass over the directory: every User object
 * of Contexts, read in batches of SCAN_BATCH_USERS, handed to the rebuild
 * thread in the order the directory lists them.
 *
 * The reads (the enumeration and five to eight attribute reads per user)
 * cost about three times what the index inserts cost, so they are made by
 * reader threads, one per CPU the process may run on (at most
 * SCAN_READERS_MAX), while the rebuild thread writes the index files from
 * the batches read already.  The readers take the next names from the one
 * enumeration in turn, under the scan's lock, and read them each in its
 * own read scope; the rebuild thread takes the batches back in the order
 * their names were taken, so entry numbers, record order and every log
 * line come out as a single thread would make them.  With no reader
 * threads (SetScanReaders(0), or none could be started) the rebuild thread
 * reads each batch itself before it writes it.
 *
 * Calls: StartDirectoryScan, then NextScanBatch / FinishScanBatch until a
 * batch says it is the last (or the caller stops), then EndDirectoryScan.
 * All from the rebuild thread; a batch is the caller's alone between
 * NextScanBatch and FinishScanBatch.
 *
 * Locking: DirectoryScan::lock guards the enumeration, the context index,
 * the ticket counters, the slots' states and stop; a batch's contents
 * belong to the thread that holds the slot (the reader while READING, the
 * rebuild thread while READY and taken).  No directory lock is held while
 * the scan's lock waits.
 */
#ifndef PINDAR_REBUILD_SCAN_H
#define PINDAR_REBUILD_SCAN_H

#include <pthread.h>
#include <stdint.h>

#include "directory.h"
#include "store/address_book.h"
#include "store/name_keys.h"

/* Users read in one directory read scope (about a millisecond of reads). */
#define SCAN_BATCH_USERS 64
/* Reader threads at most, whatever the CPUs. */
#define SCAN_READERS_MAX 4
/* Batches read ahead of the writer: eight per reader, and the one written.
 * With two (the readers and the writer sharing two CPUs) each of the three
 * threads spent a third of a 1,000,000-user scan waiting for another. */
#define SCAN_SLOTS (8 * SCAN_READERS_MAX + 1)
/* Room for a context list's failure, as the directory words it. */
#define SCAN_FAILURE_SIZE 256
/* What a name too long to index keeps for its log line. */
#define SCAN_LONG_NAME_SHOWN 64

enum ScannedKind {
    SCANNED_USER,         /* to be indexed */
    SCANNED_SKIPPED,      /* not a user of the book: no backslash, or messaging disabled */
    SCANNED_UNREADABLE,   /* its disabled flag could not be read: left out */
    SCANNED_NAME_TOO_LONG /* longer than DN_TEXT_MAX: left out and logged */
};

/* One enumerated object as the reader found it.  S, G, F, M, fullName and
 * telephone point into name or into the value structures (null: none);
 * they hold until the batch is read again. */
struct ScannedUser {
    int kind;
    int personalBook; /* under DoPersonal: the user has a personal address book */
    char name[DN_TEXT_MAX + 1];
    DDBValueStruct *given;     /* "Velmora:Messaging Disabled", then "Given Name" (or S) */
    DDBValueStruct *surname;   /* "Surname" */
    DDBValueStruct *fullNames; /* "Full Name" */
    DDBValueStruct *mail;      /* the mail address, stored or derived */
    DDBValueStruct *phone;     /* "Telephone Number", read under DoLDIF only */
    const char *S;
    const char *G;
    const char *F;
    const char *M;
    const char *fullName;
    const char *telephone;
    NameKeys addedKeys; /* the keys of its words and folded names (name_keys.h) */
};

struct ScanBatch {
    int count;                           /* users[0 .. count) */
    int last;                            /* no batch follows */
    int listFailed;                      /* a context's list broke off: the scan is no list */
    char listFailure[SCAN_FAILURE_SIZE]; /* why, as the directory says */
    ScannedUser users[SCAN_BATCH_USERS];
};

enum ScanSlotState { SLOT_FREE, SLOT_READING, SLOT_READY };

struct ScanSlot {
    int state;       /* ScanSlotState */
    uint64_t ticket; /* order of its names in the scan */
    ScanBatch *batch;
};

struct DirectoryScan {
    pthread_mutex_t lock;
    pthread_cond_t changed; /* a slot changed state, or stop was set */
    DDBEnumStruct enumState;
    unsigned context; /* index in Contexts of the list being read */
    int listsDone;    /* no names left to take: every list read, one failed, or the stop */
    int stop;         /* the rebuild thread takes no more batches */
    int withTelephone;
    uint64_t nextTicket;  /* given to the next batch of names taken */
    uint64_t nextToWrite; /* the ticket the rebuild thread takes next */
    int slotCount;
    ScanSlot slots[SCAN_SLOTS];
    int readers;
    pthread_t threads[SCAN_READERS_MAX];
};

/* One user read on its own (the change follower): PrepareScannedUser
 * gives u its value structures (1, or 0 when out of memory: release it
 * all the same), ReleaseScannedUser frees them.  ReadScannedUser reads
 * what the index needs of the object whose full name is in u->name, with
 * u->kind set to SCANNED_USER first, as the scan reads each user (scratch
 * is an empty structure of the caller's). */
int PrepareScannedUser(ScannedUser *u);
void ReleaseScannedUser(ScannedUser *u);
void ReadScannedUser(ScannedUser *u, int withTelephone, DDBValueStruct *scratch);

/* The names a user read as SCANNED_USER is found by, one UIDRecord each,
 * in the order the rebuild inserts them: its short name S, its given name
 * and surname where they differ from S, its full name, then the keys of
 * words and folded names (name_keys.h).  Puts at most room pointers (into
 * u) in names; returns the count.  The change follower finds a changed
 * user by these, as the rebuild's files do. */
#define USER_INDEX_NAMES_MAX (4 + NAME_KEYS_MAX)
int UserIndexNames(const ScannedUser *u, const char **names, int room);

/* Reader threads to use from now on: 0 reads on the rebuild thread itself,
 * a negative count one per CPU the process may use (the default).  For
 * the tests and the benchmark; any thread, between cycles. */
void SetScanReaders(int readers);

/* Starts the pass over Contexts (under DoLDIF each user's telephone number
 * is read as well).  1, or 0 when its memory could not be had (logged;
 * nothing to end).  Reader threads that cannot be started are done
 * without. */
int StartDirectoryScan(DirectoryScan *scan, int withTelephone);
/* The next batch in the scan's order, waiting for it; null once a batch
 * marked last has been taken. */
ScanBatch *NextScanBatch(DirectoryScan *scan);
/* Gives the batch taken last back for reading again. */
void FinishScanBatch(DirectoryScan *scan);
/* Stops the readers (a batch being read is finished first), waits for
 * them and releases everything.  Also after a stop midway. */
void EndDirectoryScan(DirectoryScan *scan);

#endif
