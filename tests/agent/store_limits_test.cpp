// The store's fixed figures written out as numbers, not taken from the
// code's settings (a wrong setting must fail here): 55 handles per pool,
// the semaphores' start values, the pause of DBCycleTime seconds between
// rebuild cycles; and the swap's wait for a checked-out handle, shown
// deterministically by holding one across a cycle.
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/rebuild.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

int SemaphoreValue(sem_t *sem) {
    int value = -1;
    sem_getvalue(sem, &value);
    return value;
}

long long NowMilliseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

template <typename Done>
bool WaitFor(Done done, int timeoutMs = 10000) {
    long long until = NowMilliseconds() + timeoutMs;
    while (!done()) {
        if (NowMilliseconds() > until) return false;
        usleep(2000);
    }
    return true;
}

ino_t InodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string Users(int n) {
    std::string text =
        "dn: \\ACME\nobjectClass: Container\n\n"
        "dn: \\ACME\\Staff\nobjectClass: Container\n\n";
    for (int i = 0; i < n; i++)
        text += "dn: \\ACME\\Staff\\u" + std::to_string(i) +
                "\nobjectClass: User\nVelmora:EMail Address: u" + std::to_string(i) +
                "@acme.test\n\n";
    return text;
}

struct Pool {
    const char *name;
    void *(*acquire)(void);
    void (*release)(void *);
    sem_t *permits;
    sem_t *lock;
    int *checkedOut;
    int *top;
    const char *fileName;
};

const Pool POOLS[] = {
    {"UID", AcquireUIDHandle, ReleaseUIDHandle, &UIDLoadSemaphore, &UIDCacheSemaphore,
     &UIDCacheCount, &UIDCacheTop, "addruid.btr"},
    {"DN", AcquireDNHandle, ReleaseDNHandle, &DNLoadSemaphore, &DNCacheSemaphore, &DNCacheCount,
     &DNCacheTop, "addrdn.btr"},
};

using StoreLimitsTest = StoreTest;

TEST_F(StoreLimitsTest, PoolsStartEmptyWithFiftyFivePermitsAndOpenLocks) {
    EXPECT_EQ(SemaphoreValue(&LDAPWriteSemaphore), 1);
    for (const Pool &pool : POOLS) {
        SCOPED_TRACE(pool.name);
        EXPECT_EQ(SemaphoreValue(pool.permits), 55);
        EXPECT_EQ(SemaphoreValue(pool.lock), 1);
        EXPECT_EQ(*pool.top, 0);
        EXPECT_EQ(*pool.checkedOut, 0);
    }
}

// 55 handles of a pool can be out at once; the 56th acquirer waits until
// one comes back and then gets that very handle, without a new open.
TEST_F(StoreLimitsTest, TheFiftySixthHandleWaitsForOneToComeBack) {
    UseDirectory(Users(3));
    SetContexts({"\\ACME\\Staff"});
    uint32_t next = 1;
    RunRebuildCycle(&next);
    for (const Pool &pool : POOLS) {
        SCOPED_TRACE(pool.name);
        std::vector<void *> out;
        for (int i = 0; i < 55; i++) out.push_back(pool.acquire());
        EXPECT_EQ(*pool.checkedOut, 55);
        EXPECT_EQ(SemaphoreValue(pool.permits), 0);

        std::atomic<void *> got{nullptr};
        std::thread waiter([&] { got.store(pool.acquire()); });
        usleep(200000);
        EXPECT_EQ(got.load(), nullptr) << "the 56th handle did not wait";
        void *returned = out.back();
        out.pop_back();
        pool.release(returned);
        waiter.join();
        EXPECT_EQ(got.load(), returned);
        out.push_back(got.load());
        for (void *h : out) pool.release(h);
        // All 55 are kept idle, open, for the next searches.
        EXPECT_EQ(*pool.top, 55);
        EXPECT_EQ(SemaphoreValue(pool.permits), 55);
    }
}

void *RunCycleThread(void *done) {
    uint32_t next = 1000;
    RunRebuildCycle(&next);
    static_cast<std::atomic<bool> *>(done)->store(true);
    return nullptr;
}

// A handle held across a cycle: the rebuild writes its files and then
// waits, with the swap under way, until the handle is given back; the
// files in service are not touched meanwhile.
TEST_F(StoreLimitsTest, TheSwapWaitsForAHandleCheckedOut) {
    UseDirectory(Users(3));
    SetContexts({"\\ACME\\Staff"});
    uint32_t next = 1;
    RunRebuildCycle(&next);
    for (const Pool &pool : POOLS) {
        SCOPED_TRACE(pool.name);
        ino_t before = InodeOf(IndexPath(pool.fileName));
        ASSERT_NE(before, (ino_t)0);
        void *held = pool.acquire();
        ASSERT_NE(held, nullptr);

        std::atomic<bool> done{false};
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, RunCycleThread, &done), 0);
        // The work files are written and closed; the swap has begun.
        ASSERT_TRUE(WaitFor([] { return LoadShared(&SwapInProgress) == 1; }));
        usleep(300000);
        EXPECT_FALSE(done.load()) << "the swap did not wait for the handle";
        EXPECT_EQ(InodeOf(IndexPath(pool.fileName)), before);
        EXPECT_EQ(LoadShared(&SwapInProgress), 1);

        pool.release(held);
        EXPECT_TRUE(WaitFor([&] { return done.load(); }));
        pthread_join(thread, nullptr);
        EXPECT_NE(InodeOf(IndexPath(pool.fileName)), before);
        EXPECT_EQ(LoadShared(&SwapInProgress), 0);
    }
}

void *RunAgent(void *) { return DBAgent(nullptr); }

// DBCycleTime seconds pass between the end of one cycle and the start of
// the next; 0 runs them back to back.  Only lower bounds are checked
// against the clock (a loaded machine makes waits longer, never shorter).
TEST_F(StoreLimitsTest, CyclesArePausedByTheCycleTime) {
    UseDirectory(Users(3));
    SetContexts({"\\ACME\\Staff"});
    int savedCycleTime = DBCycleTime;
    struct Case {
        int cycleTime;
        int cycles;           // cycles to watch after the first
        long long minimumMs;  // from the end of the first to the end of the last
    } cases[] = {{2, 1, 2000}, {0, 3, 0}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.cycleTime);
        DBCycleTime = k.cycleTime;
        int start = LoadShared(&RebuildCycles);
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, RunAgent, nullptr), 0);
        ASSERT_TRUE(WaitFor([&] { return LoadShared(&RebuildCycles) > start; }));
        long long first = NowMilliseconds();
        EXPECT_TRUE(WaitFor([&] { return LoadShared(&RebuildCycles) > start + k.cycles; }));
        long long last = NowMilliseconds();
        StoreShared(&Exiting, 1);
        pthread_join(thread, nullptr);
        StoreShared(&Exiting, 0);
        // Cycles each take a few milliseconds here; the pause dominates.
        EXPECT_GE(last - first, k.minimumMs - 50);
    }
    DBCycleTime = savedCycleTime;
}

}  // namespace
