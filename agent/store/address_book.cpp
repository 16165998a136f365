// The two address-book index files and their pools of read-only handles.
//
// Each pool is a stack of idle, open position blocks (UIDCache/DNCache with
// UIDCacheTop/DNCacheTop), a count of the blocks checked out
// (UIDCacheCount/DNCacheCount), a lock over those three (UIDCacheSemaphore/
// DNCacheSemaphore) and a permit semaphore that bounds the blocks out at
// once (UIDLoadSemaphore/DNLoadSemaphore).
//
// Lock order: permit, then pool lock, on acquire; release takes the pool
// lock alone and gives the permit back after it.  The rebuild's swap takes
// LDAPWriteSemaphore first and then each pool lock in turn (UID, then DN),
// never both at once with a permit held.  An acquirer never holds a permit
// or a pool lock while it waits on LDAPWriteSemaphore.
#include "store/address_book.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "btrieve.h"
#include "globals.h"

const char *const UIDPoolOwnerName = "MistralCove KQZ";
const char *const DNPoolOwnerName = "MistralCove WJ";
const char *const UIDRebuildOwnerName = "Mistralcove KQZ";
const char *const DNRebuildOwnerName = "Mistralcove WJ";

// Written only by the rebuild, under both pool locks; read by acquirers
// under their pool lock (and by the shutdown without one).
int SwapInProgress = 0;

namespace {

// The swap looks at the checked-out counts this often.
const useconds_t SWAP_POLL_MICROSECONDS = 250;
// Once the agent is stopping, the swap waits this many polls (one second)
// for handles still out, then gives up and leaves the files in service as
// they are, so that the shutdown is never held up by a stuck reader.
const int SWAP_POLLS_WHEN_EXITING = 4000;

// Names in the UID file hold at most this many characters (longer ones are
// stored cut), so a term is compared over at most as many, and the scan is
// positioned with no more of it either: a longer key sorts after every
// stored name that shares its first 39 characters, and a long term (a
// pasted full name) would then find nothing, not even its own user.
const size_t NAME_COMPARE_MAX = UID_NAME_SIZE - 1;

// Everything that tells one pool from the other; the state itself lives in
// the process-wide variables under their own names.
struct HandlePool {
    void ***cache;              // &UIDCache: the stack of idle handles
    int *top;                   // &UIDCacheTop
    int *count;                 // &UIDCacheCount
    sem_t *lock;                // &UIDCacheSemaphore
    sem_t *permits;             // &UIDLoadSemaphore
    int capacity;               // UID_CACHESIZE
    const char *fileName;       // file in service, logged bare
    const char *const *owner;   // owner name passed at open
    const unsigned char *clientId;
    const char *logName;        // "UID Cache" / "DN Cache"
};

const HandlePool UIDPool = {&UIDCache,         &UIDCacheTop,      &UIDCacheCount,
                            &UIDCacheSemaphore, &UIDLoadSemaphore, UID_CACHESIZE,
                            UID_FILE_NAME,      &UIDPoolOwnerName, UIDGlobalClientID,
                            "UID Cache"};
const HandlePool DNPool = {&DNCache,         &DNCacheTop,      &DNCacheCount,
                           &DNCacheSemaphore, &DNLoadSemaphore, DN_CACHESIZE,
                           DN_FILE_NAME,      &DNPoolOwnerName, DNGlobalClientID,
                           "DN Cache"};

// Opens a fresh block read-only on the file in service.  The block is
// handed out even when the open fails: every read on it then fails, which
// the readers take as "nothing found", and it is stacked like any other
// until the next swap drains it.  Called with the pool lock held, so all
// acquirers of the pool wait for the open.
void OpenPooledHandle(const HandlePool *pool, void *block) {
    char path[INDEX_PATH_SIZE];
    if (!BuildIndexPath(pool->fileName, path)) return;
    // The owner name goes with its terminating NUL.
    char owner[32];
    size_t ownerLength = strlen(*pool->owner) + 1;
    memcpy(owner, *pool->owner, ownerLength);
    unsigned short dataLength = (unsigned short)ownerLength;
    int status = BTRVID(B_OPEN, block, owner, &dataLength, path, B_OPEN_READONLY_BYTE,
                        pool->clientId);
    if (status != 0) {
        syslog(LOG_DEBUG, "%s:Open couldn't open %s (err:%d).", pool->logName, pool->fileName,
               (int)(unsigned short)status);
    }
}

void CloseAndFreeHandle(const HandlePool *pool, void *handle) {
    unsigned short dataLength = 0;
    BTRVID(B_CLOSE, handle, nullptr, &dataLength, nullptr, 0, pool->clientId);
    free(handle);
}

void *AcquireHandle(const HandlePool *pool) {
    for (;;) {
        if (IsExiting()) return nullptr;
        WaitSemaphore(pool->permits);
        if (IsExiting()) {
            // The shutdown is about to tear the pool down: take nothing.
            sem_post(pool->permits);
            return nullptr;
        }
        WaitSemaphore(pool->lock);
        if (LoadShared(&SwapInProgress)) {
            // The swap is closing the idle handles and replacing the file.
            // Give back what we took, so that its wait for the checked-out
            // count can end, and wait for it to post LDAPWriteSemaphore.
            sem_post(pool->lock);
            sem_post(pool->permits);
            WaitSemaphore(&LDAPWriteSemaphore);
            sem_post(&LDAPWriteSemaphore);
            continue;
        }
        void *handle;
        int top = LoadShared(pool->top);
        if (top > 0) {
            // Most recently released first: it is the likeliest to be warm.
            top--;
            handle = (*pool->cache)[top];
            (*pool->cache)[top] = nullptr;
            StoreShared(pool->top, top);
        } else {
            handle = calloc(1, BTRV_POSITION_BLOCK_SIZE);
            if (!handle) {
                sem_post(pool->lock);
                sem_post(pool->permits);
                syslog(LOG_ERR, "%s:Open couldn't allocate a handle.", pool->logName);
                return nullptr;
            }
            OpenPooledHandle(pool, handle);
        }
        StoreShared(pool->count, LoadShared(pool->count) + 1);
        sem_post(pool->lock);
        return handle;
    }
}

void ReleaseHandle(const HandlePool *pool, void *handle) {
    if (!handle) return;
    WaitSemaphore(pool->lock);
    int top = LoadShared(pool->top);
    if (top >= pool->capacity) {
        CloseAndFreeHandle(pool, handle);
    } else {
        (*pool->cache)[top] = handle;
        StoreShared(pool->top, top + 1);
    }
    StoreShared(pool->count, LoadShared(pool->count) - 1);
    sem_post(pool->lock);
    sem_post(pool->permits);
}

void DrainPool(const HandlePool *pool) {
    WaitSemaphore(pool->lock);
    int top = LoadShared(pool->top);
    while (top > 0) {
        top--;
        void *handle = (*pool->cache)[top];
        (*pool->cache)[top] = nullptr;
        StoreShared(pool->top, top);
        CloseAndFreeHandle(pool, handle);
    }
    sem_post(pool->lock);
}

unsigned char FoldLower(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') ? (unsigned char)(ch - 'A' + 'a') : ch;
}

// 1 when name (nameSize bytes at most) starts with the first length
// characters of term, ignoring ASCII letter case.
int StartsWithIgnoreCase(const char *name, size_t nameSize, const char *term, size_t length) {
    if (length > nameSize) return 0;
    for (size_t i = 0; i < length; i++) {
        if (FoldLower((unsigned char)name[i]) != FoldLower((unsigned char)term[i])) return 0;
    }
    return 1;
}

uint32_t ReadLittleEndian32(const unsigned char *bytes) {
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
           ((uint32_t)bytes[3] << 24);
}

void WriteLittleEndian32(unsigned char *bytes, uint32_t value) {
    bytes[0] = (unsigned char)value;
    bytes[1] = (unsigned char)(value >> 8);
    bytes[2] = (unsigned char)(value >> 16);
    bytes[3] = (unsigned char)(value >> 24);
}

// Set and cleared under both pool locks, so that no acquirer is between
// its look at the flag and its count of the handle it takes.
void SetSwapInProgress(int value) {
    WaitSemaphore(&UIDCacheSemaphore);
    WaitSemaphore(&DNCacheSemaphore);
    StoreShared(&SwapInProgress, value);
    sem_post(&DNCacheSemaphore);
    sem_post(&UIDCacheSemaphore);
}

// Renames one work file over the file in service.  rename() replaces the
// target in one step, so a failure leaves the file in service untouched.
int ReplaceIndexFile(const char *workName, const char *fileName) {
    char workPath[INDEX_PATH_SIZE];
    char filePath[INDEX_PATH_SIZE];
    if (!BuildIndexPath(workName, workPath) || !BuildIndexPath(fileName, filePath)) return 0;
    if (rename(workPath, filePath) != 0) {
        syslog(LOG_DEBUG, "Rename couldn't replace %s with %s (err:%d).", fileName, workName,
               errno);
        return 0;
    }
    return 1;
}

void ResetRecordManager(void) {
    unsigned char block[BTRV_POSITION_BLOCK_SIZE];
    unsigned short length = 0;
    memset(block, 0, sizeof block);
    BTRVID(B_RESET, block, nullptr, &length, nullptr, 0, UIDGlobalClientID);
    length = 0;
    BTRVID(B_RESET, block, nullptr, &length, nullptr, 0, DNGlobalClientID);
    length = 0;
    BTRV(B_STOP, block, nullptr, &length, nullptr, 0);
}

}  // namespace

// A signal (SIGTERM lands on any thread) may interrupt a wait; the wait is
// simply taken up again, and the callers look at Exiting afterwards.
void WaitSemaphore(sem_t *sem) {
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

int OpenHandlePools(void) {
    UIDCache = (void **)calloc(UID_CACHESIZE, sizeof(void *));
    DNCache = (void **)calloc(DN_CACHESIZE, sizeof(void *));
    if (UIDCache == nullptr || DNCache == nullptr) {
        free(UIDCache);
        free(DNCache);
        UIDCache = DNCache = nullptr;
        return 0;
    }
    UIDCacheTop = DNCacheTop = 0;
    UIDCacheCount = DNCacheCount = 0;
    StoreShared(&SwapInProgress, 0);
    sem_init(&LDAPWriteSemaphore, 0, 1);
    sem_init(&UIDCacheSemaphore, 0, 1);
    sem_init(&UIDLoadSemaphore, 0, UID_CACHESIZE);
    sem_init(&DNCacheSemaphore, 0, 1);
    sem_init(&DNLoadSemaphore, 0, DN_CACHESIZE);
    return 1;
}

void CloseHandlePools(void) {
    if (UIDCache == nullptr || DNCache == nullptr) return;
    DrainUIDPool();
    DrainDNPool();
    sem_destroy(&LDAPWriteSemaphore);
    sem_destroy(&UIDCacheSemaphore);
    sem_destroy(&UIDLoadSemaphore);
    sem_destroy(&DNCacheSemaphore);
    sem_destroy(&DNLoadSemaphore);
    free(UIDCache);
    free(DNCache);
    UIDCache = DNCache = nullptr;
    ResetRecordManager();
}

void *AcquireUIDHandle(void) { return AcquireHandle(&UIDPool); }
void ReleaseUIDHandle(void *handle) { ReleaseHandle(&UIDPool, handle); }
void *AcquireDNHandle(void) { return AcquireHandle(&DNPool); }
void ReleaseDNHandle(void *handle) { ReleaseHandle(&DNPool, handle); }

void DrainUIDPool(void) { DrainPool(&UIDPool); }
void DrainDNPool(void) { DrainPool(&DNPool); }

int BuildIndexPath(const char *name, char *out) {
    int n = snprintf(out, INDEX_PATH_SIZE, "%s/%s", DBF_DIR, name);
    if (n < 0 || n >= INDEX_PATH_SIZE) {
        // A cut path would name another file; refuse it instead.
        out[0] = 0;
        syslog(LOG_DEBUG, "Path of %s in %s is too long (more than %d characters).", name,
               DBF_DIR, INDEX_PATH_SIZE - 1);
        return 0;
    }
    return 1;
}

int ScanNamePrefix(const char *term, unsigned int *list, int room) {
    if (room <= 0) return 0;
    size_t termLength = strlen(term);
    size_t compareLength = termLength < NAME_COMPARE_MAX ? termLength : NAME_COMPARE_MAX;
    // The key buffer has the key's full size: the record manager may
    // return the found record's key in it.
    char key[UID_NAME_SIZE + 1];
    memset(key, 0, sizeof key);
    memcpy(key, term, compareLength);

    void *handle = AcquireUIDHandle();
    if (!handle) return 0;
    int appended = 0;
    UIDRecord record;
    unsigned short dataLength = sizeof(record);
    int status = BTRVID(B_GET_GE + B_SINGLE_WAIT_LOCK, handle, &record, &dataLength, key, 0,
                        UIDGlobalClientID);
    while (status == B_NO_ERROR && appended < room &&
           StartsWithIgnoreCase(record.Name, sizeof(record.Name), term, compareLength)) {
        list[appended++] = ReadLittleEndian32((const unsigned char *)&record + UID_NAME_SIZE);
        dataLength = sizeof(record);
        status = BTRVID(B_GET_NEXT + B_SINGLE_WAIT_LOCK, handle, &record, &dataLength, key, 0,
                        UIDGlobalClientID);
    }
    ReleaseUIDHandle(handle);
    return appended;
}

int LookUpObjectNames(const unsigned int *uids, int count, int *next, DNRecord *records,
                      int room) {
    void *handle = AcquireDNHandle();
    if (!handle) return -1;
    int found = 0;
    for (; *next < count && found < room; (*next)++) {
        unsigned int uid = uids[*next];
        if (uid == 0) continue;
        DNRecord *record = &records[found];
        unsigned short dataLength = sizeof(*record);
        unsigned char key[4];
        WriteLittleEndian32(key, uid);
        int status = BTRVID(B_GET_EQUAL + B_SINGLE_WAIT_LOCK, handle, record, &dataLength, key, 0,
                            DNGlobalClientID);
        if (status != B_NO_ERROR || dataLength <= 4) continue;
        // A stored name carries its terminator; the record manager's
        // length is trusted no further than the buffer.
        size_t textBytes = (size_t)dataLength - 4;
        record->DN[textBytes < sizeof(record->DN) ? textBytes : sizeof(record->DN) - 1] = 0;
        found++;
    }
    ReleaseDNHandle(handle);
    return found;
}

// Puts the closed work files in service while no handle is checked out.
// LDAPWriteSemaphore is held from before the wait for the checked-out
// handles until the files are in place; SwapInProgress is set and cleared
// under both pool locks (UID lock, then DN lock) inside that span, so an
// acquirer either sees the flag and waits for the semaphore, or has its
// handle counted before the swap looks at the counts.
void SwapIndexFiles(void) {
    WaitSemaphore(&LDAPWriteSemaphore);
    SetSwapInProgress(1);
    int pollsLeft = SWAP_POLLS_WHEN_EXITING;
    int idle = 1;
    while (LoadShared(&UIDCacheCount) > 0 || LoadShared(&DNCacheCount) > 0) {
        if (IsExiting() && --pollsLeft <= 0) {
            idle = 0;
            break;
        }
        usleep(SWAP_POLL_MICROSECONDS);
    }
    if (idle) {
        DrainUIDPool();
        DrainDNPool();
        // The pair must match: a new UID file beside an old DN file would
        // answer nothing.  If the first replace fails, both old files stay.
        if (ReplaceIndexFile(UID_WORK_NAME, UID_FILE_NAME))
            ReplaceIndexFile(DN_WORK_NAME, DN_FILE_NAME);
    } else {
        syslog(LOG_DEBUG, "Swap abandoned: handles still checked out at shutdown.");
    }
    SetSwapInProgress(0);
    sem_post(&LDAPWriteSemaphore);
}
