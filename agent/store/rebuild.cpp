// The rebuild thread: once per DBCycleTime it writes fresh index files (and,
// under DoLDIF, the LDIF export) from every User object of Contexts under
// work names, then swaps them into service.
//
// The rebuild is the only writer of the index files and, through the
// store's SwapIndexFiles, the only taker of LDAPWriteSemaphore.
#include "store/rebuild.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "btrieve.h"
#include "directory.h"
#include "globals.h"
#include "store/address_book.h"
#include "store/ldif_export.h"
#include "store/little_endian.h"
#include "store/mail_address.h"
#include "text.h"

namespace {

// Pause before a create that found no file is tried again.
const unsigned CREATE_RETRY_SECONDS = 1;
const useconds_t CREATE_RETRY_MICROSECONDS = 500;
const int FILE_SPEC_SIZE = 32;
// Index files: the agent's user writes them, the service's group may read.
const mode_t INDEX_FILE_MODE = 0640;
// The attribute that holds a user's personal address book.
const char *const PERSONAL_BOOK = "Velmora:Addressbook";
// Scratch key buffer of an insert (the record manager may write the key).
const int INSERT_KEY_SIZE = 256;
// Users read in one directory read scope (about a millisecond of reads and
// inserts).
const int USERS_PER_READ_SCOPE = 64;

// State of one cycle: the value structures that hold the
// attributes of the user being processed, and the enumeration state.
struct RebuildState {
    DDBValueStruct *given;     // "Velmora:Messaging Disabled", then "Given Name"
    DDBValueStruct *surname;   // "Surname"
    DDBValueStruct *fullName;  // "Full Name"
    DDBValueStruct *mail;      // mail address, later the telephone number
    DDBEnumStruct enumState;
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

int InitRebuildState(RebuildState *state) {
    memset(state, 0, sizeof(*state));
    state->given = DDBInitValueStruct(nullptr, nullptr);
    state->surname = DDBInitValueStruct(nullptr, nullptr);
    state->fullName = DDBInitValueStruct(nullptr, nullptr);
    state->mail = DDBInitValueStruct(nullptr, nullptr);
    if (!state->given || !state->surname || !state->fullName || !state->mail) return 0;
    DDBShareContext(state->surname, state->given);
    DDBShareContext(state->fullName, state->given);
    DDBShareContext(state->mail, state->given);
    DDBInitEnumStruct(&state->enumState);
    return 1;
}

void DestroyRebuildState(RebuildState *state) {
    if (state->given) DDBDestroyValueStruct(state->given);
    if (state->surname) DDBDestroyValueStruct(state->surname);
    if (state->fullName) DDBDestroyValueStruct(state->fullName);
    if (state->mail) DDBDestroyValueStruct(state->mail);
    DDBDestroyEnumStruct(&state->enumState);
    memset(state, 0, sizeof(*state));
}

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
            syslog(LOG_DEBUG, "Create couldn't create %s (err:%d).", name, status);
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
        syslog(LOG_DEBUG, "Open couldn't open %s (err:%d).", name, status);
        return 0;
    }
    return 1;
}

int CloseWorkFile(const char *name, unsigned char *block) {
    unsigned short dataLength = 0;
    int status = BTRV(B_CLOSE, block, nullptr, &dataLength, nullptr, 0);
    if (status != 0) {
        syslog(LOG_DEBUG, "Close couldn't close %s (err:%d).", name, status);
        return 0;
    }
    return 1;
}

void InsertName(WorkFiles *files, const char *text, uint32_t uid) {
    unsigned char record[UID_RECORD_SIZE];
    memset(record, 0, sizeof(record));
    // Names are searched by prefix, so the first 39 characters serve.
    size_t n = strnlen(text, UID_NAME_SIZE - 1);
    memcpy(record, text, n);
    WriteLittleEndian32(record + UID_NAME_SIZE, uid);
    unsigned short dataLength = UID_RECORD_SIZE;
    char key[INSERT_KEY_SIZE];
    memset(key, 0, sizeof(key));
    int status = BTRV(B_INSERT, files->uid, record, &dataLength, key, -1);
    if (status != 0) syslog(LOG_DEBUG, "Couldn't insert UID %s (err:%d).", text, status);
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
    if (status != 0) syslog(LOG_DEBUG, "Couldn't insert DN %s (err:%d).", shortName, status);
}

// The first value of vs, or null when it has none.
const char *FirstValue(const DDBValueStruct *vs) {
    return (vs->count > 0 && vs->values && vs->values[0]) ? vs->values[0] : nullptr;
}

// Adds one enumerated user: its names to the UID work file, its object name
// to the DN work file, and under DoLDIF its LDIF entry.  Skipped objects
// (no backslash, messaging disabled, name too long) take no entry number.
void AddUser(RebuildState *state, WorkFiles *files, const char *enumerated, uint32_t *nextUID) {
    // BuildMailAddress changes the name while it works, so it gets a copy.
    char name[DN_TEXT_MAX + 1];
    size_t nameLength = strlen(enumerated);
    if (nameLength > DN_TEXT_MAX) {
        // A cut name would be another object (or none): leave it out.
        syslog(LOG_DEBUG, "Couldn't add %.*s... (name longer than %d characters).", 64, enumerated,
               DN_TEXT_MAX);
        return;
    }
    memcpy(name, enumerated, nameLength + 1);
    const char *lastSlash = strrchr(name, '\\');
    if (!lastSlash) return;
    const char *S = lastSlash + 1;

    DDBFreeValues(state->given);
    DDBFreeValues(state->surname);
    DDBFreeValues(state->fullName);
    DDBFreeValues(state->mail);

    // A flag that cannot be read may be a 1: the user is left out of this
    // cycle's files rather than shown.
    int disabled = DDBRead(name, "Velmora:Messaging Disabled", state->given);
    if (disabled < 0) {
        state->unreadable++;
        return;
    }
    if (disabled > 0) {
        const char *flag = FirstValue(state->given);
        if (flag && flag[0] == '1') return;
    }
    DDBFreeValues(state->given);

    if (DDBRead(name, "Given Name", state->given) <= 0) DDBAddValue(S, state->given);
    const char *G = FirstValue(state->given);
    if (!G) G = S;

    const char *F = nullptr;
    if (DDBRead(name, "Surname", state->surname) > 0) F = FirstValue(state->surname);

    if (DDBRead(name, "Velmora:EMail Address", state->mail) <= 0) {
        char address[MAIL_ADDRESS_SIZE];
        address[0] = 0;
        BuildMailAddress(name, OfficialName, address, state->mail);
        DDBFreeValues(state->mail);
        DDBAddValue(address, state->mail);
    }
    const char *M = FirstValue(state->mail);
    if (!M) M = "";

    const char *fullName = nullptr;
    if (DDBRead(name, "Full Name", state->fullName) > 0) fullName = FirstValue(state->fullName);

    uint32_t uid = *nextUID;
    InsertName(files, S, uid);
    if (!EqualsIgnoreCase(G, S)) InsertName(files, G, uid);
    if (F && !EqualsIgnoreCase(F, S)) InsertName(files, F, uid);
    if (fullName) InsertName(files, fullName, uid);
    InsertObjectName(files, name, S, uid);

    // Entry numbers are never 0 (readers use 0 to mark a removed duplicate).
    (*nextUID)++;
    if (*nextUID == 0) *nextUID = 1;

    if (LoadShared(&DoLDIF)) WriteLDIFEntry(S, G, F, M, name, fullName, state->mail);

    state->users++;
    // Personal address books are served only under DoPersonal, and only
    // then are they counted (one more read per user).
    if (LoadShared(&DoPersonal)) {
        DDBFreeValues(state->given);
        if (DDBRead(name, PERSONAL_BOOK, state->given) > 0) state->personalBooks++;
    }
}

// Walks every User object of every context of Contexts, in order, until
// done or until the agent stops.  The directory is read in short read
// scopes of USERS_PER_READ_SCOPE users: one transaction (and one lookup of
// the containers) per batch instead of a dozen per user, while no snapshot
// lives long enough to hold up the directory's log checkpoints.  A batch
// sees one state of the directory; the enumeration goes on by name from
// batch to batch, as it does from call to call.
void ScanContexts(RebuildState *state, WorkFiles *files, uint32_t *nextUID) {
    DDBSetValueStructContext(nullptr, &Contexts);
    for (unsigned i = 0; i < Contexts.count && !IsExiting(); i++) {
        const char *context = Contexts.values[i];
        int more = 1;
        while (more) {
            int entered = DDBBeginReadScope();
            for (int n = 0; n < USERS_PER_READ_SCOPE; n++) {
                const char *name =
                    DDBEnumerateObjectsEx(context, "User", 0, &state->enumState, &Contexts);
                if (!name) {
                    // A list that broke off is no list: the cycle ends here
                    // and keeps the files in service (RunCycle).
                    if (DDBEnumerationFailed(&state->enumState, state->listFailure,
                                             sizeof(state->listFailure)))
                        state->listFailed = 1;
                    more = 0;
                    break;
                }
                AddUser(state, files, name, nextUID);
                // What was scanned so far is still finished and swapped in.
                if (IsExiting()) {
                    more = 0;
                    break;
                }
            }
            if (entered) DDBEndReadScope();
            if (IsExiting() || state->listFailed) return;
        }
    }
}

// One cycle; 1 when the new files were put in service.
int RunCycle(RebuildState *state, uint32_t *nextUID) {
    unsigned char spec[FILE_SPEC_SIZE];
    BuildUIDFileSpec(spec);
    if (!CreateWorkFile(UID_WORK_NAME, spec)) return 0;
    BuildDNFileSpec(spec);
    if (!CreateWorkFile(DN_WORK_NAME, spec)) return 0;

    WorkFiles files;
    memset(&files, 0, sizeof(files));
    if (!OpenWorkFile(UID_WORK_NAME, UIDRebuildOwnerName, files.uid)) return 0;
    if (!OpenWorkFile(DN_WORK_NAME, DNRebuildOwnerName, files.dn)) {
        CloseWorkFile(UID_WORK_NAME, files.uid);
        return 0;
    }

    if (LoadShared(&DoLDIF) && !StartLDIFExport()) StoreShared(&DoLDIF, 0);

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

    return SwapIndexFiles();
}

long MonotonicMilliseconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

}  // namespace

void RunRebuildCycle(uint32_t *nextUID) {
    RebuildState state;
    long started = MonotonicMilliseconds();
    if (InitRebuildState(&state)) {
        int swapped = RunCycle(&state, nextUID);
        long elapsed = MonotonicMilliseconds() - started;
        // One line per cycle for the operator: what was indexed, how long
        // it took, and whether the new files serve.
        syslog(LOG_INFO, "Rebuild: %u users indexed, %u personal address books, %ld.%03ld s; %s",
               state.users, state.personalBooks, elapsed / 1000, elapsed % 1000,
               swapped ? "the new index files are in service"
                       : "the index files in service were kept");
    } else {
        syslog(LOG_ERR, "Rebuild couldn't allocate its value structures.");
    }
    DestroyRebuildState(&state);
    __atomic_add_fetch(&RebuildCycles, 1, __ATOMIC_ACQ_REL);
}

// A rebuild asked for between cycles.  The flag stays up while a cycle
// runs, so a request made during a scan (the change may have come after
// the scan passed that user) gets one more cycle right after it.
static pthread_mutex_t RebuildRequestLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t RebuildRequestCond = PTHREAD_COND_INITIALIZER;
static int RebuildRequested = 0;

void RequestRebuild(void) {
    pthread_mutex_lock(&RebuildRequestLock);
    RebuildRequested = 1;
    pthread_cond_broadcast(&RebuildRequestCond);
    pthread_mutex_unlock(&RebuildRequestLock);
}

int WaitForRebuildRequest(int seconds) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += seconds;
    pthread_mutex_lock(&RebuildRequestLock);
    while (!RebuildRequested) {
        if (pthread_cond_clockwait(&RebuildRequestCond, &RebuildRequestLock, CLOCK_MONOTONIC,
                                   &until) == ETIMEDOUT)
            break;
    }
    int requested = RebuildRequested;
    RebuildRequested = 0;
    pthread_mutex_unlock(&RebuildRequestLock);
    return requested;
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
    while (!stopping) {
        RunRebuildCycle(&nextUID);
        // The pause is taken in one-second steps so that a stop is seen
        // within a second; a request (SIGHUP) ends it at once.
        for (int waited = 0; waited < DBCycleTime; waited++) {
            if (IsExiting()) break;
            if (WaitForRebuildRequest(1)) break;
        }
        stopping = IsExiting();
    }
    StoreShared(&RebuildRunning, 0);
    return nullptr;
}
