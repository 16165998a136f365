// The two address-book index files and their pools of read-only handles.
//
// Each pool is a stack of idle, open position blocks (UIDCache/DNCache with
// UIDCacheTop/DNCacheTop), a count of the blocks checked out
// (UIDCacheCount/DNCacheCount), a lock over those three (UIDCacheSemaphore/
// DNCacheSemaphore) and a permit semaphore that bounds the blocks out at
// once (UIDLoadSemaphore/DNLoadSemaphore).
//
// Generations.  Each pair of files put into service is one generation.  A
// search reads one generation only: its first read binds it to the
// generation in service (IndexGeneration, counted in `holders`), and every
// later read of the search, scan or lookup, goes to that same pair.  While
// the generation is in service those reads use the pools.  A swap that
// finds the outgoing generation held keeps one handle on each of its files
// (moved out of the pools before the rename, so they stay on the old
// files) and retires it; the holders then read through those two handles,
// one reader at a time under the generation's lock, until the last holder
// lets go and the handles are closed.  The swap never waits for holders
// (a client that does not read may stall its search for minutes), only for
// handles checked out of the pools.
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
    // The directory's change position when the build of these files began
    // (0: not known, files of an earlier run): the recent changes after it
    // are served beside them (recent_changes.h).
    uint64_t buildPosition;
    int holders;  // searches bound to it; guarded by GenerationLock
    int retired;  // 1 once another pair is in service; GenerationLock
    // A retired generation's own handles on its two files (null before it
    // is retired, or when none could be kept); used under `lock`.
    void *uidHandle;
    void *dnHandle;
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
    void *IndexGeneration::*kept;  // the handle a retired generation keeps
    struct FileWatch *watch;       // what is known of its file in service
};

// What the store knows of one file in service, to tell an operator when it
// was changed under the agent (the readers read a private copy of each file
// taken at its first open, so such a change does them no harm, but the
// file is not the one the rebuild wrote any more) or cannot be read.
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
                           &DNWatch};

void ReportChangedFile(const HandlePool *pool, const char *path, const char *when);

// Takes the identity of the file in service at the first open of a
// generation; at later opens, says when it has changed since.
void NoteFileInService(const HandlePool *pool, const char *path) {
    FileWatch *w = pool->watch;
    if (w->known) {
        ReportChangedFile(pool, path,
                          "searches are answered from the copy read when it went into service "
                          "until the next rebuild replaces it.");
        return;
    }
    if (stat(path, &w->identity) == 0) w->known = 1;
}

// A new generation's files are watched afresh.
void ForgetFilesInService(void) {
    memset(&UIDWatch, 0, sizeof UIDWatch);
    memset(&DNWatch, 0, sizeof DNWatch);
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
    NoteFileInService(pool, path);
    int status =
        BTRVID(B_OPEN, block, owner, &dataLength, path, B_OPEN_READONLY_BYTE, pool->clientId);
    if (status != 0) {
        syslog(LOG_DEBUG, "%s:Open couldn't open %s (err:%d).", pool->logName, pool->fileName,
               (int)(unsigned short)status);
        // A missing file is the normal state before the first rebuild; a
        // file that is there but refused is worth an operator's look.
        FileWatch *w = pool->watch;
        if (status != B_FILE_NOT_FOUND && !w->failureReported) {
            w->failureReported = 1;
            syslog(LOG_ERR,
                   "%s cannot be read (err:%d): searches find none of its entries until the "
                   "next rebuild replaces it.",
                   pool->fileName, status);
        }
    }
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
            if (!*held) BindGeneration(held);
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

// A handle on the pool's file in service for a generation about to be
// retired: the most recent idle one, or a new one.  Swap only, while no
// handle is checked out.  Null when no block can be allocated.
void *TakeHandleToKeep(const HandlePool *pool) {
    WaitSemaphore(pool->lock);
    void *handle = do_PopIdleHandle(pool);
    sem_post(pool->lock);
    if (!handle) {
        handle = calloc(1, BTRV_POSITION_BLOCK_SIZE);
        if (handle) OpenPooledHandle(pool, handle);
    }
    return handle;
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

// The build position of a search's pair (bound by its first read).
uint64_t BuildPositionOf(const IndexGeneration *held) { return held ? held->buildPosition : 0; }

// The scan behind both lookups of a name: records whose Name starts with
// the term, or (exact) is equal to it.  The equal names come first among
// those that start with it (a longer one sorts after them), so the first
// name that is not equal ends an exact scan.  A stored name cut to its
// first NAME_COMPARE_MAX characters counts as equal.
int ScanNames(IndexGeneration **held, const char *term, int exact, unsigned int *list, int room) {
    if (room <= 0) return 0;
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
    int appended = 0;
    UIDRecord record;
    unsigned short dataLength = sizeof(record);
    int status = BTRVID(B_GET_GE + B_SINGLE_WAIT_LOCK, handle, &record, &dataLength, key, 0,
                        UIDGlobalClientID);
    while (status == B_NO_ERROR && appended < room &&
           StartsWithIgnoreCase(record.Name, sizeof(record.Name), term, compareLength) &&
           (!exact || compareLength == NAME_COMPARE_MAX || record.Name[compareLength] == 0)) {
        list[appended++] = ReadLittleEndian32((const unsigned char *)&record + UID_NAME_SIZE);
        dataLength = sizeof(record);
        status = BTRVID(B_GET_NEXT + B_SINGLE_WAIT_LOCK, handle, &record, &dataLength, key, 0,
                        UIDGlobalClientID);
    }
    // Recent changes: the users changed since this pair was built, by
    // their names now (their records in the pair are not served).
    appended += RecentChangesScan(BuildPositionOf(*held), term, compareLength, exact,
                                  list + appended, room - appended);
    ReleaseHandle(&UIDPool, handle, retired);
    return appended;
}

}  // namespace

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

// Puts the closed work files in service while no handle is checked out.
// LDAPWriteSemaphore is held from before the wait for the checked-out
// handles until the files are in place; SwapInProgress is set and cleared
// under both pool locks (UID lock, then DN lock) inside that span, so an
// acquirer either sees the flag and waits for the semaphore, or has its
// handle counted before the swap looks at the counts.
int SwapIndexFiles(void) {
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
    int swapped = 0;
    if (idle) {
        // No search binds while the flag is up, so the holders can only
        // go down from here: a generation held now may be held after the
        // rename, and keeps a handle on each of its files.
        IndexGeneration *old = CurrentGeneration;
        pthread_mutex_lock(&GenerationLock);
        int keep = old && old->holders > 0;
        pthread_mutex_unlock(&GenerationLock);
        void *keptUID = keep ? TakeHandleToKeep(&UIDPool) : nullptr;
        void *keptDN = keep ? TakeHandleToKeep(&DNPool) : nullptr;
        DrainPool(&UIDPool);
        DrainPool(&DNPool);
        char path[INDEX_PATH_SIZE];
        if (BuildIndexPath(UID_FILE_NAME, path))
            ReportChangedFile(&UIDPool, path, "this rebuild replaces it.");
        if (BuildIndexPath(DN_FILE_NAME, path))
            ReportChangedFile(&DNPool, path, "this rebuild replaces it.");
        next = MakeGeneration();
        if (next) next->buildPosition = IncomingBuildPosition;
        if (next && ReplaceIndexPair()) {
            ForgetFilesInService();
            if (old) {
                old->uidHandle = keptUID;
                old->dnHandle = keptDN;
            }
        } else {
            if (!next) syslog(LOG_ERR, "Swap: out of memory; the files in service stay.");
            if (keptUID) CloseAndFreeHandle(&UIDPool, keptUID);
            if (keptDN) CloseAndFreeHandle(&DNPool, keptDN);
            if (next) FreeGeneration(next);
            next = nullptr;
        }
        SetSwapInProgress(0, next);
        swapped = next != nullptr;
        if (next && old) RetireGeneration(old);
    } else {
        syslog(LOG_DEBUG, "Swap abandoned: handles still checked out at shutdown.");
        SetSwapInProgress(0, nullptr);
    }
    sem_post(&LDAPWriteSemaphore);
    return swapped;
}

namespace {

// The highest UID in one file in service: every record is read (once per
// start), the UID at offset uidOffset.  0 when the file cannot be read.
uint32_t HighestEntryNumberIn(const char *fileName, const char *owner, size_t recordSize,
                              size_t uidOffset) {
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
    dataLength = (unsigned short)recordSize;
    int status = BTRV(B_GET_FIRST, block, record, &dataLength, key, 0);
    while (status == B_NO_ERROR) {
        if (dataLength >= uidOffset + 4) {
            uint32_t uid = ReadLittleEndian32(record + uidOffset);
            if (uid > highest) highest = uid;
        }
        dataLength = (unsigned short)recordSize;
        status = BTRV(B_GET_NEXT, block, record, &dataLength, key, 0);
    }
    dataLength = 0;
    BTRV(B_CLOSE, block, nullptr, &dataLength, nullptr, 0);
    return highest;
}

}  // namespace

uint32_t HighestEntryNumberInService(void) {
    uint32_t uid =
        HighestEntryNumberIn(UID_FILE_NAME, UIDPoolOwnerName, UID_RECORD_SIZE, UID_NAME_SIZE);
    uint32_t dn = HighestEntryNumberIn(DN_FILE_NAME, DNPoolOwnerName, DN_RECORD_MAX, 0);
    return uid > dn ? uid : dn;
}
