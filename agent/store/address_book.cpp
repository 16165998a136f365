// The two address-book index files and their pools of read-only handles.
//
// Each pool is a stack of idle, open position blocks (UIDCache/DNCache with
// UIDCacheTop/DNCacheTop), a count of the blocks checked out
// (UIDCacheCount/DNCacheCount), a lock over those three (UIDCacheSemaphore/
// DNCacheSemaphore) and a permit semaphore that bounds the blocks out at
// once (UIDLoadSemaphore/DNLoadSemaphore).
//
// Generations.  Each pair of files put into service is one generation.  It
// opens one handle of its own on each of its two files when it goes into
// service (the swap, or the start), which is when the record manager takes
// the private copies every reader of the generation reads; the pools open
// their handles from those (never from the names again), so whatever is
// done to the files on disk afterwards, the generation serves what was put
// into service.  A search reads one generation only: its first read binds
// it to the generation in service (IndexGeneration, counted in `holders`),
// and every later read of the search, scan or lookup, goes to that same
// pair.  While the generation is in service those reads use the pools.
// Once another pair is in service the generation is retired; its holders
// then read through its own two handles, one reader at a time under the
// generation's lock, until the last holder lets go and the handles are
// closed.  The swap never waits for holders (a client that does not read
// may stall its search for minutes), only for handles checked out of the
// pools.
//
// Lock order: permit, then pool lock, then GenerationLock on acquire;
// release takes the pool lock alone and gives the permit back after it.
// The rebuild's swap takes LDAPWriteSemaphore first and then each pool lock
// in turn (UID, then DN), never both at once with a permit held.  An
// acquirer never holds a permit or a pool lock while it waits on
// LDAPWriteSemaphore.  A retired generation's lock is taken with no other
// lock held.  The generation in service (CurrentGeneration) changes only
// under both pool locks and GenerationLock, while SwapInProgress is set; no
// search binds to a generation while SwapInProgress is set.
#include "store/address_book.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "btrieve.h"
#include "directory.h"
#include "globals.h"
#include "store/little_endian.h"
#include "store/recent_changes.h"
#include "text.h"

const char *const UIDPoolOwnerName = "MistralCove KQZ";
const char *const DNPoolOwnerName = "MistralCove WJ";
const char *const UIDRebuildOwnerName = "Mistralcove KQZ";
const char *const DNRebuildOwnerName = "Mistralcove WJ";

// One pair of files put into service.
struct IndexGeneration {
    unsigned number;
    int holders;  // searches bound to it; guarded by GenerationLock
    int retired;  // 1 once another pair is in service; GenerationLock
    // The generation's own handle on each of its files, opened when the
    // pair went into service, so that both private copies are taken then
    // (null when that file could not be opened: the open's status is
    // kept).  While the generation is in service the pools open their
    // handles from these (B_OPEN_AGAIN), not from the names, so nothing
    // done to the files on disk afterwards changes what is served; once it
    // is retired its holders read through them, under `lock`.
    void *uidHandle;
    void *dnHandle;
    // The directory's change position when the build of these files began
    // (0: not known, files of an earlier run): the recent changes after it
    // are served beside them (recent_changes.h).
    uint64_t buildPosition;
    int uidStatus;
    int dnStatus;
    pthread_mutex_t lock;
    IndexGeneration *nextRetired;  // GenerationLock
};

namespace {

pthread_mutex_t GenerationLock = PTHREAD_MUTEX_INITIALIZER;
// The generation in service; see the lock rules above.
IndexGeneration *CurrentGeneration = nullptr;
// Retired generations that searches still hold.  GenerationLock.
IndexGeneration *RetiredGenerations = nullptr;
unsigned GenerationsMade = 0;        // rebuild thread (and start) only
uint64_t IncomingBuildPosition = 0;  // rebuild thread only: for the next swap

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
    void ***cache;             // &UIDCache: the stack of idle handles
    int *top;                  // &UIDCacheTop
    int *count;                // &UIDCacheCount
    sem_t *lock;               // &UIDCacheSemaphore
    sem_t *permits;            // &UIDLoadSemaphore
    int capacity;              // UID_CACHESIZE
    const char *fileName;      // file in service, logged bare
    const char *const *owner;  // owner name passed at open
    const unsigned char *clientId;
    const char *logName;           // "UID Cache" / "DN Cache"
    void *IndexGeneration::*kept;  // the generation's own handle on this file
    int IndexGeneration::*status;  // and the status of its open
    struct FileWatch *watch;       // what is known of its file in service
};

// What the store knows of one file in service, to tell an operator when it
// was changed under the agent (the readers read a private copy of each file
// taken when the pair went into service, so such a change does them no
// harm, but the file is not the one the rebuild wrote any more) or cannot
// be read.
// Written under the pool's lock, or by the swap while SwapInProgress keeps
// every acquirer out.
struct FileWatch {
    int known;             // identity below taken
    struct stat identity;  // of the file when first opened in this generation
    int changeReported;
    int failureReported;
};

FileWatch UIDWatch;
FileWatch DNWatch;

const HandlePool UIDPool = {&UIDCache,
                            &UIDCacheTop,
                            &UIDCacheCount,
                            &UIDCacheSemaphore,
                            &UIDLoadSemaphore,
                            UID_CACHESIZE,
                            UID_FILE_NAME,
                            &UIDPoolOwnerName,
                            UIDGlobalClientID,
                            "UID Cache",
                            &IndexGeneration::uidHandle,
                            &IndexGeneration::uidStatus,
                            &UIDWatch};
const HandlePool DNPool = {&DNCache,
                           &DNCacheTop,
                           &DNCacheCount,
                           &DNCacheSemaphore,
                           &DNLoadSemaphore,
                           DN_CACHESIZE,
                           DN_FILE_NAME,
                           &DNPoolOwnerName,
                           DNGlobalClientID,
                           "DN Cache",
                           &IndexGeneration::dnHandle,
                           &IndexGeneration::dnStatus,
                           &DNWatch};

void ReportChangedFile(const HandlePool *pool, const char *path, const char *when);

// A new generation's files are watched afresh.
void ForgetFilesInService(void) {
    memset(&UIDWatch, 0, sizeof UIDWatch);
    memset(&DNWatch, 0, sizeof DNWatch);
}

void LogOpenFailure(const HandlePool *pool, int status) {
    syslog(LOG_DEBUG, "%s:Open couldn't open %s (err:%d).", pool->logName, pool->fileName,
           (int)(unsigned short)status);
}

// Opens the generation's own handle on the pool's file in service, by its
// name: this is when the record manager takes the private copy that every
// handle of the generation reads.  The file's identity is noted for the
// change reports.  A missing file is the normal state before the first
// rebuild; a file that is there but refused is worth an operator's look.
// Called while no acquirer can open a handle (SwapInProgress, or start).
void OpenGenerationFile(const HandlePool *pool, IndexGeneration *g) {
    char path[INDEX_PATH_SIZE];
    g->*(pool->kept) = nullptr;
    g->*(pool->status) = B_INVALID_FILE_NAME;
    if (!BuildIndexPath(pool->fileName, path)) return;
    void *block = calloc(1, BTRV_POSITION_BLOCK_SIZE);
    if (!block) {
        syslog(LOG_ERR, "%s:Open couldn't allocate a handle.", pool->logName);
        g->*(pool->status) = B_HANDLE_TABLE_FULL;
        return;
    }
    // The owner name goes with its terminating NUL.
    char owner[32];
    size_t ownerLength = strlen(*pool->owner) + 1;
    memcpy(owner, *pool->owner, ownerLength);
    unsigned short dataLength = (unsigned short)ownerLength;
    int status =
        BTRVID(B_OPEN, block, owner, &dataLength, path, B_OPEN_READONLY_BYTE, pool->clientId);
    g->*(pool->status) = status;
    if (status != B_NO_ERROR) {
        free(block);
        LogOpenFailure(pool, status);
        FileWatch *w = pool->watch;
        if (status != B_FILE_NOT_FOUND && !w->failureReported) {
            w->failureReported = 1;
            syslog(LOG_ERR,
                   "%s cannot be read (err:%d): searches are answered 'unavailable' until the "
                   "next rebuild replaces it.",
                   pool->fileName, status);
        }
        return;
    }
    g->*(pool->kept) = block;
    FileWatch *w = pool->watch;
    if (stat(path, &w->identity) == 0) w->known = 1;
}

// Opens a fresh pooled block on the file of the generation in service,
// from the generation's own handle.  The block is handed out even when
// that file could not be opened: every read on it then fails, which the
// readers take as "nothing found" (searches are refused as unavailable
// before they read, see AddressBookAvailable), and it is stacked like any
// other until the next swap drains it.  Called with the pool lock held
// (CurrentGeneration changes only under both pool locks).
void OpenPooledHandle(const HandlePool *pool, void *block) {
    char path[INDEX_PATH_SIZE];
    if (BuildIndexPath(pool->fileName, path))
        ReportChangedFile(pool, path,
                          "searches are answered from the copy taken when it went into service "
                          "until the next rebuild replaces it.");
    IndexGeneration *g = CurrentGeneration;
    void *source = g ? g->*(pool->kept) : nullptr;
    int status = g ? g->*(pool->status) : B_FILE_NOT_FOUND;
    if (source) {
        unsigned short dataLength = 0;
        status = BTRVID(B_OPEN_AGAIN, block, nullptr, &dataLength, source, 0, pool->clientId);
    }
    if (status != B_NO_ERROR) LogOpenFailure(pool, status);
}

int SameFile(const struct stat *a, const struct stat *b) {
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino && a->st_size == b->st_size &&
           a->st_mtim.tv_sec == b->st_mtim.tv_sec && a->st_mtim.tv_nsec == b->st_mtim.tv_nsec;
}

// Says once per generation, at LOG_ERR, that the file in service is not
// the one the readers were given any more.  when is the rest of the line.
void ReportChangedFile(const HandlePool *pool, const char *path, const char *when) {
    FileWatch *w = pool->watch;
    if (!w->known || w->changeReported) return;
    struct stat now;
    int present = stat(path, &now) == 0;
    if (present && SameFile(&now, &w->identity)) return;
    w->changeReported = 1;
    syslog(LOG_ERR, "%s was changed on disk while in service (%s); %s", pool->fileName,
           present ? "rewritten or replaced" : "removed", when);
}

void CloseAndFreeHandle(const HandlePool *pool, void *handle) {
    unsigned short dataLength = 0;
    BTRVID(B_CLOSE, handle, nullptr, &dataLength, nullptr, 0, pool->clientId);
    free(handle);
}

IndexGeneration *MakeGeneration(void) {
    IndexGeneration *g = (IndexGeneration *)calloc(1, sizeof(IndexGeneration));
    if (!g) return nullptr;
    g->number = ++GenerationsMade;
    // No file of it is open until it goes into service.
    g->uidStatus = g->dnStatus = B_FILE_NOT_FOUND;
    pthread_mutex_init(&g->lock, nullptr);
    return g;
}

void FreeGeneration(IndexGeneration *g) {
    if (g->uidHandle) CloseAndFreeHandle(&UIDPool, g->uidHandle);
    if (g->dnHandle) CloseAndFreeHandle(&DNPool, g->dnHandle);
    pthread_mutex_destroy(&g->lock);
    free(g);
}

// Binds a search to the generation in service.  Called under a pool lock
// with SwapInProgress clear, so that no swap is between its look at the
// holders and its switch of generations.
void BindGeneration(IndexGeneration **held) {
    pthread_mutex_lock(&GenerationLock);
    *held = CurrentGeneration;
    if (*held) (*held)->holders++;
    pthread_mutex_unlock(&GenerationLock);
}

// The most recently released idle handle of the pool, taken off its stack
// (it is the likeliest to be warm), or null when none is idle.  Caller
// holds pool->lock.
void *do_PopIdleHandle(const HandlePool *pool) {
    int top = LoadShared(pool->top);
    if (top <= 0) return nullptr;
    top--;
    void *handle = (*pool->cache)[top];
    (*pool->cache)[top] = nullptr;
    StoreShared(pool->top, top);
    return handle;
}

// Checks out a handle of the pool.  With held (a search's hold, null before
// its first read), the handle is one on the held generation's file: a
// pooled one while that generation is in service, else the retired
// generation's own, returned with its lock taken and *retired set.
void *AcquireHandle(const HandlePool *pool, IndexGeneration **held, IndexGeneration **retired) {
    if (retired) *retired = nullptr;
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
        if (held) {
            // A search's first read: its view of the recent changes begins
            // with its hold (recent_changes.h).
            if (!*held) {
                BindGeneration(held);
                RecentChangesBeginView();
            }
            if (*held && *held != CurrentGeneration) {
                // The search began on a pair that is no longer in service.
                sem_post(pool->lock);
                sem_post(pool->permits);
                IndexGeneration *g = *held;
                pthread_mutex_lock(&g->lock);
                *retired = g;
                // A generation that could keep no handle answers nothing,
                // as a pool handle whose open failed does.
                return g->*(pool->kept);
            }
        }
        void *handle = do_PopIdleHandle(pool);
        if (!handle) {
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

void ReleaseHandle(const HandlePool *pool, void *handle, IndexGeneration *retired) {
    if (retired) {
        pthread_mutex_unlock(&retired->lock);
        return;
    }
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

// 1 when name (nameSize bytes at most) starts with the first length
// characters of term, ignoring ASCII letter case.
int StartsWithIgnoreCase(const char *name, size_t nameSize, const char *term, size_t length) {
    if (length > nameSize) return 0;
    for (size_t i = 0; i < length; i++) {
        if (FoldLower((unsigned char)name[i]) != FoldLower((unsigned char)term[i])) return 0;
    }
    return 1;
}

// Set and cleared under both pool locks, so that no acquirer is between
// its look at the flag and its count of the handle it takes.  When the
// flag is cleared, next (unless null) becomes the generation in service.
void SetSwapInProgress(int value, IndexGeneration *next) {
    WaitSemaphore(&UIDCacheSemaphore);
    WaitSemaphore(&DNCacheSemaphore);
    if (next) {
        pthread_mutex_lock(&GenerationLock);
        CurrentGeneration = next;
        pthread_mutex_unlock(&GenerationLock);
    }
    StoreShared(&SwapInProgress, value);
    sem_post(&DNCacheSemaphore);
    sem_post(&UIDCacheSemaphore);
}

// Takes a generation out of service: freed at once when no search holds
// it, else kept (with its handles) until the last holder lets go.
void RetireGeneration(IndexGeneration *g) {
    pthread_mutex_lock(&GenerationLock);
    g->retired = 1;
    int held = g->holders > 0;
    if (held) {
        g->nextRetired = RetiredGenerations;
        RetiredGenerations = g;
    }
    pthread_mutex_unlock(&GenerationLock);
    if (!held) FreeGeneration(g);
}

void UnlinkRetired(IndexGeneration *g) {
    for (IndexGeneration **p = &RetiredGenerations; *p; p = &(*p)->nextRetired) {
        if (*p == g) {
            *p = g->nextRetired;
            return;
        }
    }
}

const char *const UID_ASIDE_NAME = "addruid.old";
const char *const DN_ASIDE_NAME = "addrdn.old";

// Steps of ReplaceIndexPair, each undone by renaming back.
struct PairStep {
    const char *from;
    const char *to;
    int inService;         // moves a file in service aside (it may not exist yet)
    const char *incoming;  // for those: the work file that takes its name
};

const PairStep PAIR_STEPS[] = {
    {UID_FILE_NAME, UID_ASIDE_NAME, 1, UID_WORK_NAME},
    {DN_FILE_NAME, DN_ASIDE_NAME, 1, DN_WORK_NAME},
    {UID_WORK_NAME, UID_FILE_NAME, 0, nullptr},
    {DN_WORK_NAME, DN_FILE_NAME, 0, nullptr},
};
const int PAIR_STEP_COUNT = (int)(sizeof(PAIR_STEPS) / sizeof(PAIR_STEPS[0]));

// One rename of the swap, by file name in DBF_DIR; 1 when done.  *absent
// is set when a file in service to be moved aside does not exist (the
// first swap), which is no failure.
int RenameIndexFile(const PairStep &step, int *absent) {
    char fromPath[INDEX_PATH_SIZE];
    char toPath[INDEX_PATH_SIZE];
    *absent = 0;
    if (!BuildIndexPath(step.from, fromPath) || !BuildIndexPath(step.to, toPath)) return 0;
    if (rename(fromPath, toPath) == 0) return 1;
    if (step.inService && errno == ENOENT) {
        *absent = 1;
        return 1;
    }
    if (step.inService)
        syslog(LOG_DEBUG, "Rename couldn't move %s aside (err:%d).", step.from, errno);
    else
        syslog(LOG_DEBUG, "Rename couldn't replace %s with %s (err:%d).", step.to, step.from,
               errno);
    return 0;
}

// 1 when name in DBF_DIR is absent or a regular file: anything else in the
// way (a folder, say) is not ours to move.
int ReplaceableIndexName(const char *name) {
    char path[INDEX_PATH_SIZE];
    if (!BuildIndexPath(name, path)) return 0;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode);
}

void RemoveIndexFile(const char *name) {
    char path[INDEX_PATH_SIZE];
    if (BuildIndexPath(name, path)) unlink(path);
}

// Puts the two work files in service together or not at all.  The files
// in service are first moved aside, then the work files renamed in; when
// any step fails, the steps done are undone in reverse, so that the old
// pair is back under its names, untouched.  No search opens a file while
// this runs (SwapInProgress), and handles already open keep their files.
// 1 when the new pair is in service.
int ReplaceIndexPair(void) {
    RemoveIndexFile(UID_ASIDE_NAME);
    RemoveIndexFile(DN_ASIDE_NAME);
    int done[PAIR_STEP_COUNT];
    int step = 0;
    for (; step < PAIR_STEP_COUNT; step++) {
        const PairStep &s = PAIR_STEPS[step];
        if (s.inService && !ReplaceableIndexName(s.from)) {
            syslog(LOG_DEBUG, "Rename couldn't replace %s with %s (err:%d).", s.from, s.incoming,
                   EISDIR);
            break;
        }
        int absent = 0;
        if (!RenameIndexFile(s, &absent)) break;
        done[step] = !absent;
    }
    if (step == PAIR_STEP_COUNT) {
        RemoveIndexFile(UID_ASIDE_NAME);
        RemoveIndexFile(DN_ASIDE_NAME);
        return 1;
    }
    int restored = 1;
    while (--step >= 0) {
        char fromPath[INDEX_PATH_SIZE];
        char toPath[INDEX_PATH_SIZE];
        if (!done[step]) continue;
        if (!BuildIndexPath(PAIR_STEPS[step].to, fromPath) ||
            !BuildIndexPath(PAIR_STEPS[step].from, toPath) || rename(fromPath, toPath) != 0) {
            syslog(LOG_ERR, "Swap: couldn't put %s back (err:%d).", PAIR_STEPS[step].from, errno);
            restored = 0;
        }
    }
    if (restored)
        syslog(LOG_ERR,
               "Swap failed: the new address book files were not put in service; "
               "the files in service stay as they were.");
    else
        syslog(LOG_ERR,
               "Swap failed and the files in service could not all be put back; "
               "searches may find nothing until the next rebuild.");
    return 0;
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
    ForgetFilesInService();
    CurrentGeneration = MakeGeneration();
    if (CurrentGeneration == nullptr) {
        free(UIDCache);
        free(DNCache);
        UIDCache = DNCache = nullptr;
        return 0;
    }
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
    // No search runs any more: held generations go with the pools.
    while (RetiredGenerations) {
        IndexGeneration *g = RetiredGenerations;
        RetiredGenerations = g->nextRetired;
        FreeGeneration(g);
    }
    if (CurrentGeneration) FreeGeneration(CurrentGeneration);
    CurrentGeneration = nullptr;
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

void *AcquireUIDHandle(void) { return AcquireHandle(&UIDPool, nullptr, nullptr); }
void ReleaseUIDHandle(void *handle) { ReleaseHandle(&UIDPool, handle, nullptr); }
void *AcquireDNHandle(void) { return AcquireHandle(&DNPool, nullptr, nullptr); }
void ReleaseDNHandle(void *handle) { ReleaseHandle(&DNPool, handle, nullptr); }

void LetGoIndexGeneration(IndexGeneration **held) {
    IndexGeneration *g = *held;
    if (!g) return;
    *held = nullptr;
    RecentChangesEndView();
    pthread_mutex_lock(&GenerationLock);
    int last = --g->holders == 0 && g->retired;
    if (last) UnlinkRetired(g);
    pthread_mutex_unlock(&GenerationLock);
    if (last) FreeGeneration(g);
}

unsigned IndexGenerationNumber(const IndexGeneration *held) {
    if (held) return held->number;
    pthread_mutex_lock(&GenerationLock);
    unsigned number = CurrentGeneration ? CurrentGeneration->number : 0;
    pthread_mutex_unlock(&GenerationLock);
    return number;
}

int RetiredIndexGenerationCount(void) {
    pthread_mutex_lock(&GenerationLock);
    int n = 0;
    for (IndexGeneration *g = RetiredGenerations; g; g = g->nextRetired) n++;
    pthread_mutex_unlock(&GenerationLock);
    return n;
}

void NoteIndexBuildPosition(uint64_t position) { IncomingBuildPosition = position; }

uint64_t OldestIndexBuildPosition(void) {
    pthread_mutex_lock(&GenerationLock);
    uint64_t oldest = CurrentGeneration ? CurrentGeneration->buildPosition : 0;
    for (IndexGeneration *g = RetiredGenerations; g; g = g->nextRetired)
        if (g->buildPosition < oldest) oldest = g->buildPosition;
    pthread_mutex_unlock(&GenerationLock);
    return oldest;
}

// Drained from outside the swap (the stop, a test that changes DBF_DIR),
// the pool's next handle may be on another file: it is watched afresh.
void DrainUIDPool(void) {
    DrainPool(&UIDPool);
    memset(&UIDWatch, 0, sizeof UIDWatch);
}
void DrainDNPool(void) {
    DrainPool(&DNPool);
    memset(&DNWatch, 0, sizeof DNWatch);
}

int BuildIndexPath(const char *name, char *out) {
    int n = snprintf(out, INDEX_PATH_SIZE, "%s/%s", DBF_DIR, name);
    if (n < 0 || n >= INDEX_PATH_SIZE) {
        // A cut path would name another file; refuse it instead.
        out[0] = 0;
        syslog(LOG_DEBUG, "Path of %s in %s is too long (more than %d characters).", name, DBF_DIR,
               INDEX_PATH_SIZE - 1);
        return 0;
    }
    return 1;
}

namespace {

// The scan behind every lookup of a name: the records whose Name starts
// with the term, in key order, handed to visit until it says stop.  A
// stored name cut to its first NAME_COMPARE_MAX characters counts as
// starting with a longer term.
// The build position of a search's pair (bound by its first read).
uint64_t BuildPositionOf(const IndexGeneration *held) { return held ? held->buildPosition : 0; }

int VisitNames(IndexGeneration **held, const char *term, NameVisitor visit, void *context) {
    size_t termLength = strlen(term);
    size_t compareLength = termLength < NAME_COMPARE_MAX ? termLength : NAME_COMPARE_MAX;
    // The key buffer has the key's full size: the record manager may
    // return the found record's key in it.
    char key[UID_NAME_SIZE + 1];
    memset(key, 0, sizeof key);
    memcpy(key, term, compareLength);

    IndexGeneration *retired;
    void *handle = AcquireHandle(&UIDPool, held, &retired);
    if (!handle) {
        ReleaseHandle(&UIDPool, handle, retired);
        return 0;
    }
    int visited = 0;
    int going = 1;
    UIDRecord record;
    unsigned short dataLength = sizeof(record);
    int status = BTRVID(B_GET_GE + B_SINGLE_WAIT_LOCK, handle, &record, &dataLength, key, 0,
                        UIDGlobalClientID);
    while (status == B_NO_ERROR &&
           StartsWithIgnoreCase(record.Name, sizeof(record.Name), term, compareLength)) {
        visited++;
        going = visit(context, record.Name,
                      ReadLittleEndian32((const unsigned char *)&record + UID_NAME_SIZE));
        if (!going) break;
        dataLength = sizeof(record);
        status = BTRVID(B_GET_NEXT + B_SINGLE_WAIT_LOCK, handle, &record, &dataLength, key, 0,
                        UIDGlobalClientID);
    }
    // Recent changes: the users changed since this pair was built, by their
    // names now (their records in the pair are not served: LookUpObjectNames).
    if (going)
        visited += RecentChangesVisit(BuildPositionOf(*held), term, compareLength, visit, context);
    ReleaseHandle(&UIDPool, handle, retired);
    return visited;
}

// What ScanNamePrefix and ScanNameEqual gather.  The equal names come
// first among those that start with the term (a longer one sorts after
// them), so the first name that is not equal ends an exact scan.
struct NameList {
    size_t compareLength;
    int exact;
    unsigned int *list;
    int room;
    int appended;
};

int AppendName(void *context, const char *name, unsigned int uid) {
    NameList *names = (NameList *)context;
    if (names->exact && names->compareLength < NAME_COMPARE_MAX && name[names->compareLength] != 0)
        return 0;
    names->list[names->appended++] = uid;
    return names->appended < names->room;
}

int ScanNames(IndexGeneration **held, const char *term, int exact, unsigned int *list, int room) {
    if (room <= 0) return 0;
    size_t termLength = strlen(term);
    NameList names = {termLength < NAME_COMPARE_MAX ? termLength : NAME_COMPARE_MAX, exact, list,
                      room, 0};
    VisitNames(held, term, AppendName, &names);
    // An exact scan stops at the first longer name of the pair; the recent
    // changes' equal names come after it.
    if (exact && names.appended < room)
        names.appended += RecentChangesScan(BuildPositionOf(*held), term, names.compareLength, 1,
                                            list + names.appended, room - names.appended);
    return names.appended;
}

}  // namespace

int VisitNamePrefix(IndexGeneration **held, const char *term, NameVisitor visit, void *context) {
    return VisitNames(held, term, visit, context);
}

int ScanNamePrefix(IndexGeneration **held, const char *term, unsigned int *list, int room) {
    return ScanNames(held, term, 0, list, room);
}

int ScanNameEqual(IndexGeneration **held, const char *name, unsigned int *list, int room) {
    return ScanNames(held, name, 1, list, room);
}

int LookUpObjectNames(IndexGeneration **held, const unsigned int *uids, int count, int *next,
                      DNRecord *records, int room) {
    IndexGeneration *retired;
    void *handle = AcquireHandle(&DNPool, held, &retired);
    if (!handle) {
        ReleaseHandle(&DNPool, handle, retired);
        if (!retired) return -1;
        // A retired pair without a DN handle finds none of its entries.
        *next = count;
        return 0;
    }
    int found = 0;
    for (; *next < count && found < room; (*next)++) {
        unsigned int uid = uids[*next];
        if (uid == 0) continue;
        DNRecord *record = &records[found];
        // Recent changes: a recorded user's own number, and no record of
        // the pair for a user recorded since it was built.
        uint64_t built = BuildPositionOf(*held);
        if (RecentChangesOwnsNumber(uid)) {
            WriteLittleEndian32((unsigned char *)&record->UID, uid);
            if (RecentChangesObjectName(built, uid, record->DN, sizeof(record->DN))) found++;
            continue;
        }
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
        if (RecentChangesShadows(built, record->DN)) continue;
        found++;
    }
    ReleaseHandle(&DNPool, handle, retired);
    return found;
}

namespace {

// Opens both files of a generation going into service (UID first).
void OpenGenerationFiles(IndexGeneration *g) {
    ForgetFilesInService();
    OpenGenerationFile(&UIDPool, g);
    OpenGenerationFile(&DNPool, g);
}

// Puts a new generation in service while no handle is checked out: with
// renameWorkFiles, the closed work files are first renamed over the files
// in service (both or neither); without, the pair now under the names in
// service is taken as it is (the start).  LDAPWriteSemaphore is held from
// before the wait for the checked-out handles until the new generation
// serves; SwapInProgress is set and cleared under both pool locks (UID
// lock, then DN lock) inside that span, so an acquirer either sees the
// flag and waits for the semaphore, or has its handle counted before the
// swap looks at the counts.  The outgoing generation keeps its own
// handles for the searches that still hold it.  1 when the new generation
// is in service.
int ChangeGeneration(int renameWorkFiles) {
    WaitSemaphore(&LDAPWriteSemaphore);
    SetSwapInProgress(1, nullptr);
    int pollsLeft = SWAP_POLLS_WHEN_EXITING;
    int idle = 1;
    while (LoadShared(&UIDCacheCount) > 0 || LoadShared(&DNCacheCount) > 0) {
        if (IsExiting() && --pollsLeft <= 0) {
            idle = 0;
            break;
        }
        usleep(SWAP_POLL_MICROSECONDS);
    }
    IndexGeneration *next = nullptr;
    if (idle) {
        IndexGeneration *old = CurrentGeneration;
        DrainPool(&UIDPool);
        DrainPool(&DNPool);
        char path[INDEX_PATH_SIZE];
        if (renameWorkFiles && BuildIndexPath(UID_FILE_NAME, path))
            ReportChangedFile(&UIDPool, path, "this rebuild replaces it.");
        if (renameWorkFiles && BuildIndexPath(DN_FILE_NAME, path))
            ReportChangedFile(&DNPool, path, "this rebuild replaces it.");
        next = MakeGeneration();
        if (!next) syslog(LOG_ERR, "Swap: out of memory; the files in service stay.");
        if (next && renameWorkFiles && !ReplaceIndexPair()) {
            FreeGeneration(next);
            next = nullptr;
        }
        // The copies are taken now, while no search can open a handle:
        // whatever happens to the files on disk later, this generation
        // serves what was renamed into place.
        if (next) next->buildPosition = IncomingBuildPosition;
        if (next) OpenGenerationFiles(next);
        SetSwapInProgress(0, next);
        if (next && old) RetireGeneration(old);
    } else {
        syslog(LOG_DEBUG, "Swap abandoned: handles still checked out at shutdown.");
        SetSwapInProgress(0, nullptr);
    }
    sem_post(&LDAPWriteSemaphore);
    return next != nullptr;
}

// Whether a file under name in DBF_DIR exists (anything but a regular file
// counts as absent: it is not ours to rename), and whether it is a whole
// index file a reader accepts.
int IndexNameExists(const char *name) {
    char path[INDEX_PATH_SIZE];
    struct stat st;
    return BuildIndexPath(name, path) && lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int WholeIndexFile(const char *name) {
    char path[INDEX_PATH_SIZE];
    if (!IndexNameExists(name) || !BuildIndexPath(name, path)) return 0;
    unsigned char block[BTRV_POSITION_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    char owner[32];
    size_t ownerLength = strlen(UIDPoolOwnerName) + 1;
    memcpy(owner, UIDPoolOwnerName, ownerLength);
    unsigned short dataLength = (unsigned short)ownerLength;
    if (BTRV(B_OPEN, block, owner, &dataLength, path, B_OPEN_READONLY_BYTE) != B_NO_ERROR) return 0;
    dataLength = 0;
    BTRV(B_CLOSE, block, nullptr, &dataLength, nullptr, 0);
    return 1;
}

// Renames from over to in DBF_DIR (replacing what to holds); 1 when done.
int RenameIndexName(const char *from, const char *to) {
    char fromPath[INDEX_PATH_SIZE];
    char toPath[INDEX_PATH_SIZE];
    if (!BuildIndexPath(from, fromPath) || !BuildIndexPath(to, toPath)) return 0;
    if (rename(fromPath, toPath) == 0) return 1;
    syslog(LOG_ERR, "Index files: couldn't rename %s to %s (%s).", from, to, strerror(errno));
    return 0;
}

}  // namespace

// The swap renames, in this order: addruid.btr to addruid.old, addrdn.btr
// to addrdn.old, addruid.tmp to addruid.btr, addrdn.tmp to addrdn.btr, and
// then removes the two .old files.  A process ended part-way leaves one of
// the states of that sequence.  Until the first work file has taken its
// name, the old pair is whole (under its names or aside) and is put back;
// once addruid.btr is the new file (addrdn.btr then missing), the swap is
// finished by renaming addrdn.tmp in.  Either way, when that is not
// possible (a file of it damaged or gone), the other whole pair is used,
// and with neither nothing is renamed: one file of each generation is
// never put in service together.
int RecoverIndexFiles(void) {
    int uid = IndexNameExists(UID_FILE_NAME);
    int dn = IndexNameExists(DN_FILE_NAME);
    if (uid && dn) {
        // A pair in service: at most the removal of the old pair was cut short.
        RemoveIndexFile(UID_ASIDE_NAME);
        RemoveIndexFile(DN_ASIDE_NAME);
        return 1;
    }
    // The old pair: addruid.old (addruid.btr is missing, or is the new
    // file), with addrdn.btr when that is still there, else addrdn.old.
    int canUndo = WholeIndexFile(UID_ASIDE_NAME) && (dn || WholeIndexFile(DN_ASIDE_NAME));
    // The new pair: addruid.btr when the swap renamed it in already, else
    // addruid.tmp; and addrdn.tmp.
    int canFinish = (uid || WholeIndexFile(UID_WORK_NAME)) && WholeIndexFile(DN_WORK_NAME);
    if (uid && !WholeIndexFile(UID_FILE_NAME)) canFinish = 0;
    int finish = uid ? canFinish : (canFinish && !canUndo);
    if (finish) {
        if ((uid || RenameIndexName(UID_WORK_NAME, UID_FILE_NAME)) &&
            RenameIndexName(DN_WORK_NAME, DN_FILE_NAME)) {
            RemoveIndexFile(UID_ASIDE_NAME);
            RemoveIndexFile(DN_ASIDE_NAME);
            syslog(LOG_NOTICE,
                   "Index files: a swap cut short was finished; the files it was putting in "
                   "service serve.");
            return 1;
        }
        return 0;
    }
    if (canUndo) {
        if (RenameIndexName(UID_ASIDE_NAME, UID_FILE_NAME) &&
            (dn || RenameIndexName(DN_ASIDE_NAME, DN_FILE_NAME))) {
            RemoveIndexFile(DN_ASIDE_NAME);
            syslog(LOG_NOTICE,
                   "Index files: a swap cut short was undone; the files in service before it "
                   "serve.");
            return 1;
        }
        return 0;
    }
    if (uid || dn || IndexNameExists(UID_ASIDE_NAME) || IndexNameExists(DN_ASIDE_NAME))
        syslog(LOG_ERR,
               "Index files: no whole pair of index files in %s; searches are answered "
               "'unavailable' until a rebuild puts one in service.",
               DBF_DIR);
    return 0;
}

int SwapIndexFiles(void) { return ChangeGeneration(1); }

int PutIndexFilesInService(void) {
    RecoverIndexFiles();
    ChangeGeneration(0);
    return IndexInService();
}

int IndexInService(void) {
    pthread_mutex_lock(&GenerationLock);
    IndexGeneration *g = CurrentGeneration;
    int whole = g && g->uidHandle && g->dnHandle;
    pthread_mutex_unlock(&GenerationLock);
    return whole;
}

namespace {

// The highest entry number in service: the last record of the DN file,
// whose key is the entry number (ordered as an unsigned number).  Every
// UID of the UID file of a pair in service has its DN record (a cycle
// whose inserts failed does not swap its files in), so this is the highest
// of both files, found without reading the UID file's pages (at a million
// users, hundreds of megabytes brought into memory at every start).  0
// when the file cannot be read or is empty.
uint32_t HighestEntryNumberIn(const char *fileName, const char *owner) {
    char path[INDEX_PATH_SIZE];
    if (!BuildIndexPath(fileName, path)) return 0;
    unsigned char block[BTRV_POSITION_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    char ownerBuffer[32];
    size_t ownerLength = strlen(owner) + 1;
    memcpy(ownerBuffer, owner, ownerLength);
    unsigned short dataLength = (unsigned short)ownerLength;
    if (BTRV(B_OPEN, block, ownerBuffer, &dataLength, path, B_OPEN_READONLY_BYTE) != 0) return 0;
    uint32_t highest = 0;
    unsigned char record[DN_RECORD_MAX];
    unsigned char key[DN_RECORD_MAX];
    memset(key, 0, sizeof key);
    dataLength = (unsigned short)sizeof record;
    if (BTRV(B_GET_LAST, block, record, &dataLength, key, 0) == B_NO_ERROR && dataLength >= 4)
        highest = ReadLittleEndian32(record);
    dataLength = 0;
    BTRV(B_CLOSE, block, nullptr, &dataLength, nullptr, 0);
    return highest;
}

}  // namespace

uint32_t HighestEntryNumberInService(void) {
    return HighestEntryNumberIn(DN_FILE_NAME, DNPoolOwnerName);
}

namespace {

// Outages of the two things a search answers from, each logged when it
// begins and when it ends (1: reported as down).  Any thread.
int DirectoryDownReported = 0;
int IndexMissingReported = 0;

// Logs a change of one outage's state; *reported is the state logged last.
void NoteOutage(int *reported, int down, const char *downLine, const char *upLine) {
    if (__atomic_exchange_n(reported, down, __ATOMIC_ACQ_REL) == down) return;
    if (down)
        syslog(LOG_ERR, "%s", downLine);
    else
        syslog(LOG_NOTICE, "%s", upLine);
}

}  // namespace

int AddressBookAvailable(int needIndex, char *message, size_t size) {
    char reason[256];
    int reachable = DDBCheckReachable(reason, sizeof reason);
    char line[400];
    line[0] = 0;
    if (!reachable)
        snprintf(line, sizeof line,
                 "Directory unreachable (%s): searches and binds are answered 'unavailable' until "
                 "it can be read again.",
                 reason);
    NoteOutage(&DirectoryDownReported, !reachable, line,
               "Directory reachable again: searches and binds are answered again.");
    if (!reachable) {
        CopyText(message, size, "The directory cannot be reached; try again later");
        return 0;
    }
    if (!needIndex) return 1;
    int inService = IndexInService();
    NoteOutage(&IndexMissingReported, !inService,
               "Address book index unreachable: no whole pair of index files is in service; "
               "searches are answered 'unavailable' until a rebuild puts one in service.",
               "Address book index in service again: searches are answered again.");
    if (!inService) {
        CopyText(message, size, "The address book index is not available; try again later");
        return 0;
    }
    return 1;
}
