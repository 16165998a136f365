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

// A signal (SIGTERM lands on any thread) may interrupt a wait; the wait is
// simply taken up again, and the callers look at Exiting afterwards.
void WaitSemaphore(sem_t *sem) {
    while (sem_wait(sem) != 0 && errno == EINTR) {
    }
}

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

}  // namespace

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
