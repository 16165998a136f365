/*
 * address_book.h - the two index files and their handle pools.
 *
 * The UID file ("addruid.btr") holds one UIDRecord per searchable name of a
 * user; the DN file ("addrdn.btr") one DNRecord per user.  Both live in
 * DBF_DIR, are written only by the rebuild thread and read by connection
 * threads through two pools of read-only handles.
 *
 * This file is the only one that talks to the record manager about the
 * files in service: the pools, the two reads a search makes (a prefix scan
 * of the UID file, lookups in the DN file) and the swap that puts a fresh
 * pair into service.  Every lock rule of the pools is written in
 * address_book.cpp.
 *
 * Locking (per pool): the permit semaphore (UIDLoadSemaphore) is taken
 * before the pool lock (UIDCacheSemaphore) on acquire; release takes the
 * pool lock alone and gives the permit back after it.  No acquisition
 * proceeds while a swap is under way (SwapInProgress, set under both pool
 * locks while the rebuild holds LDAPWriteSemaphore).
 */
#ifndef PINDAR_ADDRESS_BOOK_H
#define PINDAR_ADDRESS_BOOK_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "globals.h"

#define UID_FILE_NAME "addruid.btr"
#define UID_WORK_NAME "addruid.tmp"
#define DN_FILE_NAME "addrdn.btr"
#define DN_WORK_NAME "addrdn.tmp"
/* Buffers that hold a full path of an index file ("%s/%s"). */
#define INDEX_PATH_SIZE 256
#define UID_NAME_SIZE 40
#define UID_RECORD_SIZE 44
#define DN_RECORD_MAX 260
#define DN_TEXT_MAX 255

/* Owner names passed at open (the files have no owner, so any is accepted);
 * the pools and the rebuild each pass their own. */
extern const char *const UIDPoolOwnerName;    /* "MistralCove KQZ" */
extern const char *const DNPoolOwnerName;     /* "MistralCove WJ" */
extern const char *const UIDRebuildOwnerName; /* "Mistralcove KQZ" */
extern const char *const DNRebuildOwnerName;  /* "Mistralcove WJ" */

#pragma pack(push, 1)
struct UIDRecord {
    char Name[UID_NAME_SIZE]; /* NUL-terminated, NUL-padded, at most 39 chars */
    uint32_t UID;             /* little-endian entry number, never 0 */
};
struct DNRecord {
    uint32_t UID;               /* key, unique */
    char DN[DN_RECORD_MAX - 4]; /* full object name with its NUL */
};
#pragma pack(pop)

/* Process start: allocates the two pool arrays (UID_CACHESIZE and
 * DN_CACHESIZE entries) and initialises the five semaphores (the pool
 * locks to 1, the permits to the capacities, LDAPWriteSemaphore to 1), with
 * empty pools.  1, or 0 when an array cannot be allocated (then nothing is
 * left allocated).  Call before any thread that searches or rebuilds. */
int OpenHandlePools(void);
/* Process end: drains both pools (UID first), destroys the five semaphores,
 * frees the arrays, and resets the record manager for each pool's client
 * identifier and stops it.  Call once no other thread can touch the pools. */
void CloseHandlePools(void);

/* Checks out a handle (128-byte position block) on the file in service,
 * opened (lazily) from the generation's own handle; may block while UID_CACHESIZE handles are out
 * or a swap is under way.  Returns null when no block could be allocated, or when the agent is
 * stopping; then nothing is to be released. */
void *AcquireUIDHandle(void);
void ReleaseUIDHandle(void *handle);
void *AcquireDNHandle(void);
void ReleaseDNHandle(void *handle);

/* Closes and frees every idle handle of a pool. */
void DrainUIDPool(void);
void DrainDNPool(void);

/* One generation of the pair of files in service: each swap that puts a new
 * pair into service starts a new one.  A search holds the generation its
 * first read was made on (a pointer that starts null), and all its reads
 * go to that pair, even after a swap: its files stay readable until the
 * last search holding it lets go. */
struct IndexGeneration;

/* Ends a search's hold (null is fine); *held becomes null.  The connection
 * thread that holds it; CloseConnection lets go of a search cut short. */
void LetGoIndexGeneration(IndexGeneration **held);

/* The number of the held generation, or (null) of the one in service;
 * generations are numbered from 1 in each process. */
unsigned IndexGenerationNumber(const IndexGeneration *held);
/* Retired generations still held by a search. */
int RetiredIndexGenerationCount(void);

/* The directory's change position (DDBChangePosition) at which the build
 * of the next pair to be swapped in began; rebuild thread, before
 * SwapIndexFiles. */
void NoteIndexBuildPosition(uint64_t position);
/* The earliest build position of the pair in service and of the retired
 * pairs searches still hold (0 when one is not known): the recent changes
 * at or before it are in every pair that can still be read. */
uint64_t OldestIndexBuildPosition(void);

/* The prefix scan of a search term: appends to list (room entries free)
 * the UID of every record of the UID file whose Name starts with the term,
 * ignoring ASCII letter case, in the file's key order, until room is used
 * up, on the generation *held (bound to the one in service when null).
 * Names are stored cut to UID_NAME_SIZE - 1 characters, so a longer
 * term is compared (and positioned) over that many.  Returns the number of
 * UIDs appended (0 also when no handle could be had). */
int ScanNamePrefix(IndexGeneration **held, const char *term, unsigned int *list, int room);

/* The scan behind both: visit is called with each record's Name (the
 * UID_NAME_SIZE bytes as stored, padding included) and UID, in key order,
 * for the records whose Name starts with term as ScanNamePrefix compares,
 * until it returns 0 or the records run out.  Returns the records visited
 * (0 also when no handle could be had). */
typedef int (*NameVisitor)(void *context, const char *name, unsigned int uid);
int VisitNamePrefix(IndexGeneration **held, const char *term, NameVisitor visit, void *context);

/* The exact lookup of a name: appends to list (room entries free) the UID
 * of every record whose Name equals name, ignoring ASCII letter case (a
 * name longer than the stored ones is compared over their length), in key
 * order, on the generation *held as ScanNamePrefix does.  Returns the
 * number appended (0 also when no handle could be had). */
int ScanNameEqual(IndexGeneration **held, const char *name, unsigned int *list, int room);

/* DN lookups under one handle of the generation *held (bound as above):
 * for uids[*next] onward (entries of 0
 * are skipped), reads each UID's DNRecord into records until room records
 * are found or count is reached, and advances *next past the last entry
 * looked at.  Each DN comes back terminated within its buffer.  Returns the
 * number of records found, or -1 when no handle could be had (stopping). */
int LookUpObjectNames(IndexGeneration **held, const unsigned int *uids, int count, int *next,
                      DNRecord *records, int room);

/* The swap: waits on LDAPWriteSemaphore, holds new acquisitions off, waits
 * until no handle is checked out, drains both pools and renames the closed
 * work files over the files in service, both or neither (a failure leaves
 * the old pair in service, untouched, and is logged at LOG_ERR).  The new
 * pair's two files are opened (their private copies taken) before any
 * search can use them, so a file removed or replaced on disk afterwards
 * changes nothing served.  The outgoing generation is retired, kept
 * readable for the searches that hold it.  1 when the new pair is in
 * service.  Rebuild thread only. */
int SwapIndexFiles(void);

/* Start-up, once DBF_DIR is known and before any search: finishes or undoes
 * a swap that a previous run left half-done (RecoverIndexFiles), then puts
 * the pair under the names in service into service as a new generation,
 * both private copies taken now.  Tests call it after pointing DBF_DIR
 * elsewhere.  1 when a whole pair serves (IndexInService). */
int PutIndexFilesInService(void);

/* After a process ended in the middle of a swap: renames the index files
 * left in DBF_DIR so that a whole pair of one generation is under the
 * names in service (the old pair put back while the swap had not yet
 * renamed a work file in, the swap finished after), or leaves them as they
 * are when no whole pair is there; never one file of each generation.
 * Logs what it did.  1 when a whole pair is under the names in service. */
int RecoverIndexFiles(void);

/* 1 when both files of the generation in service could be opened when it
 * went into service; 0 when a search has no index to answer from. */
int IndexInService(void);

/* Before a search (needIndex 1) or a bind's answer that the user is not
 * known (needIndex 0): 1 when it can be answered; 0 when the directory
 * cannot be reached, or (needIndex) no index is in service, and then
 * message (size bytes) holds the text for the client's "unavailable"
 * result.  The log says which is unreachable, once when the outage
 * begins and once when it ends.  Any connection thread. */
int AddressBookAvailable(int needIndex, char *message, size_t size);

/* The highest entry number (UID) that the files in service use, in either
 * file (0 when there are none or they cannot be read).  Read once at the
 * rebuild thread's start, so that numbering goes on past every number a
 * previous run of the agent put in service. */
uint32_t HighestEntryNumberInService(void);

/* Waits on a semaphore, taking the wait up again after a signal. */
void WaitSemaphore(sem_t *sem);

/* Builds "%s/%s" of DBF_DIR and name into out (INDEX_PATH_SIZE bytes);
 * 1, or 0 (logged) when the path does not fit. */
int BuildIndexPath(const char *name, char *out);

#endif
