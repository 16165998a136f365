// The rebuild thread: once per DBCycleTime it writes fresh index files (and,
// under DoLDIF, the LDIF export) from every User object of Contexts under
// work names, then swaps them into service.
//
// The rebuild is the only writer of the index files and, through the
// store's SwapIndexFiles, the only taker of LDAPWriteSemaphore.
#include "store/rebuild.h"

#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "btrieve.h"
#include "directory.h"
#include "directory_changes.h"
#include "globals.h"
#include "store/address_book.h"
#include "store/change_follower.h"
#include "store/ldif_export.h"
#include "store/little_endian.h"
#include "store/rebuild_request.h"
#include "store/rebuild_scan.h"
#include "text.h"

namespace {

// Pause before a create that found no file is tried again.
const unsigned CREATE_RETRY_SECONDS = 1;
const useconds_t CREATE_RETRY_MICROSECONDS = 500;
const int FILE_SPEC_SIZE = 32;
// Index files: the agent's user writes them, the service's group may read.
const mode_t INDEX_FILE_MODE = 0640;
// Scratch key buffer of an insert (the record manager may write the key).
const int INSERT_KEY_SIZE = 256;

// What one cycle counts, and why it may keep the files in service.
struct RebuildState {
    int unreadable;          // users left out: their disabled flag could not be read
    int listFailed;          // a context's list of users could not be read to its end
    char listFailure[256];   // why, as the directory says
    unsigned users;          // users indexed this cycle
    unsigned personalBooks;  // of those, users with a personal address book
};

// Handles of the two work files during one cycle.
struct WorkFiles {
    unsigned char uid[BTRV_POSITION_BLOCK_SIZE];
    unsigned char dn[BTRV_POSITION_BLOCK_SIZE];
};

// The 32-byte file specification: a 16-byte file header and one 16-byte
// key specification.
void BuildUIDFileSpec(unsigned char *spec) {
    memset(spec, 0, FILE_SPEC_SIZE);
    WriteLittleEndian16(spec + 0, UID_RECORD_SIZE);
    WriteLittleEndian16(spec + 2, UID_PAGESIZE);
    WriteLittleEndian16(spec + 4, 1);
    WriteLittleEndian16(spec + 10, 0);
    WriteLittleEndian16(spec + 16, 1);
    WriteLittleEndian16(spec + 18, UID_NAME_SIZE);
    WriteLittleEndian16(spec + 20, B_KEY_DUPLICATES | B_KEY_EXTENDED_TYPE | B_KEY_CASE_INSENSITIVE);
    spec[26] = B_EXTTYPE_ZSTRING;
}

void BuildDNFileSpec(unsigned char *spec) {
    memset(spec, 0, FILE_SPEC_SIZE);
    WriteLittleEndian16(spec + 0, 4);
    WriteLittleEndian16(spec + 2, DN_PAGESIZE);
    WriteLittleEndian16(spec + 4, 1);
    WriteLittleEndian16(spec + 10, B_FILE_VARIABLE);
    WriteLittleEndian16(spec + 16, 1);
    WriteLittleEndian16(spec + 18, 4);
    WriteLittleEndian16(spec + 20, B_KEY_BINARY);
}

// Logs a record manager failure on one file: the status, and the system's
// reason when it had one ("No space left on device"), so that an operator
// reads the cause rather than a number.  what is the line's start
// ("Create couldn't create").  A file that cannot be made, opened or
// closed for a reason of the system (a full disk) is an operator's
// business (LOG_ERR); record failures stay at debug priority, since one
// cause fails every insert of the cycle.
void LogFileFailure(const char *what, const char *name, int status, int priority = LOG_ERR) {
    int err = BTRVSystemError();
    if (err != 0)
        syslog(priority, "%s %s (err:%d): %s.", what, name, status, strerror(err));
    else
        syslog(LOG_DEBUG, "%s %s (err:%d).", what, name, status);
}

// Removes the work file name when this cycle created it and will not swap
// it in: a half-written file on a full disk is room another program needs.
void RemoveWorkFile(const char *name) {
    char path[INDEX_PATH_SIZE];
    if (BuildIndexPath(name, path) && unlink(path) != 0 && errno != ENOENT)
        syslog(LOG_DEBUG, "Couldn't remove %s (%s).", name, strerror(errno));
}

// Creates (replacing) one work file.  A status of 12 is taken up again
// after a pause, without limit while the agent runs; 1 when created.  The
// file is made readable by its owner and group only (it lists every user,
// hidden ones too) before anything is written to it.
int CreateWorkFile(const char *name, unsigned char *spec) {
    char path[INDEX_PATH_SIZE];
    if (!BuildIndexPath(name, path)) return 0;
    for (;;) {
        unsigned char block[BTRV_POSITION_BLOCK_SIZE];
        memset(block, 0, sizeof(block));
        unsigned short dataLength = FILE_SPEC_SIZE;
        int status = BTRV(B_CREATE, block, spec, &dataLength, path, 0);
        if (status == 0) {
            if (chmod(path, INDEX_FILE_MODE) != 0)
                syslog(LOG_DEBUG, "Create couldn't set the mode of %s (err:%d).", name, errno);
            return 1;
        }
        if (status != B_FILE_NOT_FOUND) {
            LogFileFailure("Create couldn't create", name, status);
            return 0;
        }
        // The stop would otherwise wait for a folder that may never appear.
        if (IsExiting()) return 0;
        sleep(CREATE_RETRY_SECONDS);
        usleep(CREATE_RETRY_MICROSECONDS);
        if (IsExiting()) return 0;
    }
}

int OpenWorkFile(const char *name, const char *owner, unsigned char *block) {
    char path[INDEX_PATH_SIZE];
    if (!BuildIndexPath(name, path)) return 0;
    char ownerBuffer[32];
    size_t ownerLength = strlen(owner) + 1;
    memcpy(ownerBuffer, owner, ownerLength);
    unsigned short dataLength = (unsigned short)ownerLength;
    int status = BTRV(B_OPEN, block, ownerBuffer, &dataLength, path, B_OPEN_NORMAL);
    if (status != 0) {
        LogFileFailure("Open couldn't open", name, status);
        return 0;
    }
    return 1;
}

int CloseWorkFile(const char *name, unsigned char *block) {
    unsigned short dataLength = 0;
    int status = BTRV(B_CLOSE, block, nullptr, &dataLength, nullptr, 0);
    if (status != 0) {
        LogFileFailure("Close couldn't close", name, status);
        return 0;
    }
    return 1;
}

// Inserts a UID record whose Name field (UID_NAME_SIZE bytes) is name as
// it is to be stored, padding included; text is what a failure logs.
void InsertNameField(WorkFiles *files, const char *name, const char *text, uint32_t uid) {
    unsigned char record[UID_RECORD_SIZE];
    memcpy(record, name, UID_NAME_SIZE);
    WriteLittleEndian32(record + UID_NAME_SIZE, uid);
    unsigned short dataLength = UID_RECORD_SIZE;
    char key[INSERT_KEY_SIZE];
    memset(key, 0, sizeof(key));
    int status = BTRV(B_INSERT, files->uid, record, &dataLength, key, -1);
    if (status != 0) LogFileFailure("Couldn't insert UID", text, status, LOG_DEBUG);
}

void InsertName(WorkFiles *files, const char *text, uint32_t uid) {
    char name[UID_NAME_SIZE];
    memset(name, 0, sizeof(name));
    // Names are searched by prefix, so the first 39 characters serve.
    memcpy(name, text, strnlen(text, UID_NAME_SIZE - 1));
    InsertNameField(files, name, text, uid);
}

void InsertObjectName(WorkFiles *files, const char *name, const char *shortName, uint32_t uid) {
    unsigned char record[DN_RECORD_MAX];
    size_t n = strlen(name);  // at most DN_TEXT_MAX, checked by the caller
    WriteLittleEndian32(record, uid);
    memcpy(record + 4, name, n + 1);
    unsigned short dataLength = (unsigned short)(4 + n + 1);
    char key[INSERT_KEY_SIZE];
    memset(key, 0, sizeof(key));
    int status = BTRV(B_INSERT, files->dn, record, &dataLength, key, -1);
    if (status != 0) LogFileFailure("Couldn't insert DN", shortName, status, LOG_DEBUG);
}

// Adds one user as the scan read it: its names to the UID work file, its
// object name to the DN work file, and under DoLDIF its LDIF entry.
// Skipped objects (no backslash, messaging disabled, name too long) take
// no entry number.
void IndexUser(RebuildState *state, WorkFiles *files, const ScannedUser *u, uint32_t *nextUID) {
    switch (u->kind) {
        case SCANNED_NAME_TOO_LONG:
            syslog(LOG_DEBUG, "Couldn't add %.*s... (name longer than %d characters).",
                   SCAN_LONG_NAME_SHOWN, u->name, DN_TEXT_MAX);
            return;
        case SCANNED_UNREADABLE:
            state->unreadable++;
            return;
        case SCANNED_SKIPPED:
            return;
        default:
            break;
    }
    const char *S = u->S;
    uint32_t uid = *nextUID;
    InsertName(files, S, uid);
    if (!EqualsIgnoreCase(u->G, S)) InsertName(files, u->G, uid);
    if (u->F && !EqualsIgnoreCase(u->F, S)) InsertName(files, u->F, uid);
    if (u->fullName) InsertName(files, u->fullName, uid);
    // The keys of words and folded names, after the stored names.
    for (int i = 0; i < u->addedKeys.count; i++)
        InsertNameField(files, u->addedKeys.names[i], u->addedKeys.names[i], uid);
    InsertObjectName(files, u->name, S, uid);

    // Entry numbers are never 0 (readers use 0 to mark a removed duplicate).
    (*nextUID)++;
    if (*nextUID == 0) *nextUID = 1;

    if (LoadShared(&DoLDIF)) WriteLDIFUser(S, u->G, u->F, u->M, u->name, u->fullName, u->telephone);

    state->users++;
    if (u->personalBook) state->personalBooks++;
}

// Walks every User object of every context of Contexts, in order, until
// done or until the agent stops, writing each user as the scan hands it
// over (rebuild_scan.h: the reads run ahead on reader threads).
void ScanContexts(RebuildState *state, WorkFiles *files, uint32_t *nextUID) {
    DirectoryScan scan;
    if (!StartDirectoryScan(&scan, LoadShared(&DoLDIF))) {
        // No scan is no list: the files in service stay.
        state->listFailed = 1;
        CopyText(state->listFailure, sizeof(state->listFailure), "out of memory");
        return;
    }
    for (;;) {
        ScanBatch *batch = NextScanBatch(&scan);
        if (!batch) break;
        int stopped = 0;
        for (int i = 0; i < batch->count && !stopped; i++) {
            IndexUser(state, files, &batch->users[i], nextUID);
            // What was scanned so far is still finished and swapped in.
            stopped = IsExiting();
        }
        if (batch->listFailed) {
            state->listFailed = 1;
            CopyText(state->listFailure, sizeof(state->listFailure), batch->listFailure);
        }
        FinishScanBatch(&scan);
        if (stopped || IsExiting() || state->listFailed) break;
    }
    EndDirectoryScan(&scan);
}

// The cycle between the creates and the swap; 1 when the new files were
// put in service.  The work files exist when it is called.
int FillAndSwap(RebuildState *state, uint32_t *nextUID) {
    WorkFiles files;
    memset(&files, 0, sizeof(files));
    if (!OpenWorkFile(UID_WORK_NAME, UIDRebuildOwnerName, files.uid)) return 0;
    if (!OpenWorkFile(DN_WORK_NAME, DNRebuildOwnerName, files.dn)) {
        CloseWorkFile(UID_WORK_NAME, files.uid);
        return 0;
    }

    if (LoadShared(&DoLDIF) && !StartLDIFExport()) StoreShared(&DoLDIF, 0);

    // The scan reads every user after this position: the changes up to it
    // are in the new files, those after it stay with the recent changes.
    uint64_t buildPosition = 0;
    DDBChangePosition(&buildPosition);
    ScanContexts(state, &files, nextUID);
    if (state->unreadable > 0)
        syslog(LOG_ERR, "Directory unreadable: %d users left out of the address book",
               state->unreadable);

    // An export of a list that broke off would lose the users after the
    // break from the file every later reader takes as the whole book.
    if (LoadShared(&DoLDIF)) {
        if (state->listFailed)
            AbandonLDIFExport();
        else
            FinishLDIFExport();
    }

    int closedUID = CloseWorkFile(UID_WORK_NAME, files.uid);
    int closedDN = CloseWorkFile(DN_WORK_NAME, files.dn);
    // The record manager kept every page of the work files in memory until
    // the close (one transaction per file: about 550 MB at a million
    // users); freed, those pages stay with the allocator, among the
    // directory's small blocks, unless given back now.
    malloc_trim(0);
    if (!closedUID || !closedDN) return 0;
    // A directory that could not be read (its server gone, say) must not
    // swap an empty or partial book in for the last good one.
    if (state->listFailed) {
        syslog(LOG_ERR,
               "Directory unreadable: the list of users could not be read (%s); "
               "the address book in service is kept",
               state->listFailure);
        return 0;
    }

    NoteIndexBuildPosition(buildPosition);
    return SwapIndexFiles();
}

// One cycle; 1 when the new files were put in service.  Work files the
// cycle created and did not swap in are removed (a create that failed
// made none, and may have failed on a file another writer holds).
int RunCycle(RebuildState *state, uint32_t *nextUID) {
    // A directory file replaced or removed since the last cycle is
    // reopened before it is read (it says so itself).
    DDBReopenIfReplaced();
    unsigned char spec[FILE_SPEC_SIZE];
    BuildUIDFileSpec(spec);
    if (!CreateWorkFile(UID_WORK_NAME, spec)) return 0;
    BuildDNFileSpec(spec);
    if (!CreateWorkFile(DN_WORK_NAME, spec)) {
        RemoveWorkFile(UID_WORK_NAME);
        return 0;
    }
    if (FillAndSwap(state, nextUID)) return 1;
    RemoveWorkFile(UID_WORK_NAME);
    RemoveWorkFile(DN_WORK_NAME);
    return 0;
}

long MonotonicMilliseconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

void RunRebuildCycle(uint32_t *nextUID) {
    RebuildState state;
    memset(&state, 0, sizeof(state));
    long started = MonotonicMilliseconds();
    int swapped = RunCycle(&state, nextUID);
    long elapsed = MonotonicMilliseconds() - started;
    // One line per cycle for the operator: what was indexed, how long it
    // took, and whether the new files serve.
    syslog(LOG_INFO, "Rebuild: %u users indexed, %u personal address books, %ld.%03ld s; %s",
           state.users, state.personalBooks, elapsed / 1000, elapsed % 1000,
           swapped ? "the new index files are in service" : "the index files in service were kept");
    __atomic_store_n(&LastRebuildMilliseconds, elapsed, __ATOMIC_RELAXED);
    __atomic_add_fetch(&RebuildCycles, 1, __ATOMIC_ACQ_REL);
}

extern "C" void *DBAgent(void *) {
    // The shutdown sets Exiting and then looks at RebuildRunning; this side
    // sets RebuildRunning and then looks at Exiting.  Sequentially
    // consistent accesses keep the two from missing each other.
    __atomic_store_n(&RebuildRunning, 1, __ATOMIC_SEQ_CST);
    int stopping = __atomic_load_n(&Exiting, __ATOMIC_SEQ_CST);
    // Entry numbers go on from cycle to cycle, and from the files a
    // previous run left in service, so a UID that a search took from the
    // old files never names another user in the new ones.
    uint32_t nextUID = HighestEntryNumberInService() + 1;
    if (nextUID == 0) nextUID = 1;
    int requested = 0;
    // Changes reach the answers through the follower between cycles.
    if (!stopping) StartChangeFollower();
    while (!stopping) {
        // One line per rebuild a request starts, however many signals
        // asked for it.
        if (requested) syslog(LOG_INFO, "SIGHUP: rebuilding the address book now");
        RunRebuildCycle(&nextUID);
        // The pause is taken in one-second steps so that a stop is seen
        // within a second; a request (SIGHUP) ends it at once.
        requested = 0;
        for (int waited = 0; waited < DBCycleTime && !requested; waited++) {
            if (IsExiting()) break;
            requested = WaitForRebuildRequest(1);
        }
        // With no pause between cycles a request is taken all the same.
        if (DBCycleTime <= 0) requested = WaitForRebuildRequest(0);
        stopping = IsExiting();
    }
    StopChangeFollower();
    StoreShared(&RebuildRunning, 0);
    return nullptr;
}
