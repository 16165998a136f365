// The handle pools: lazy opens and the log line of a failed one, reuse of
// the most recently released handle, the bound of 55 handles out, the wait
// for a swap, the stop, and the path buffer.
#include <atomic>
#include <thread>

#include "store_fixture.h"

using namespace storetest;

namespace {

struct Pool {
    const char *name;
    void *(*acquire)(void);
    void (*release)(void *);
    sem_t *permits;
    int *checkedOut;
    int *top;
    const char *openFailure;  // the log line while the file is missing
};

const Pool POOLS[] = {
    {"UID", AcquireUIDHandle, ReleaseUIDHandle, &UIDLoadSemaphore, &UIDCacheCount, &UIDCacheTop,
     "UID Cache:Open couldn't open addruid.btr (err:12)."},
    {"DN", AcquireDNHandle, ReleaseDNHandle, &DNLoadSemaphore, &DNCacheCount, &DNCacheTop,
     "DN Cache:Open couldn't open addrdn.btr (err:12)."},
};

size_t CountOccurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

int PermitsLeft(sem_t *sem) {
    int value = -1;
    sem_getvalue(sem, &value);
    return value;
}

using AddressBookTest = StoreTest;

// Before the first rebuild there is no file: each new handle logs the
// failed open, answers nothing, and is reused without another open.
TEST_F(AddressBookTest, MissingFileIsLoggedAndAnswersNothing) {
    for (const Pool &pool : POOLS) {
        SCOPED_TRACE(pool.name);
        void *handle = pool.acquire();
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(*pool.checkedOut, 1);
        char buffer[DN_RECORD_MAX];
        unsigned short len = sizeof(buffer);
        char key[UID_NAME_SIZE] = "a";
        EXPECT_NE(
            BTRVID(B_GET_GE + B_SINGLE_WAIT_LOCK, handle, buffer, &len, key, 0, UIDGlobalClientID),
            0);
        len = sizeof(buffer);
        uint32_t uid = 1;
        EXPECT_NE(BTRVID(B_GET_EQUAL + B_SINGLE_WAIT_LOCK, handle, buffer, &len, &uid, 0,
                         DNGlobalClientID),
                  0);
        pool.release(handle);
        EXPECT_EQ(*pool.checkedOut, 0);
        EXPECT_EQ(*pool.top, 1);

        void *again = pool.acquire();
        EXPECT_EQ(again, handle);
        pool.release(again);
        EXPECT_EQ(CountOccurrences(CapturedLog(), pool.openFailure), 1u) << CapturedLog();
    }
}

TEST_F(AddressBookTest, MostRecentlyReleasedHandleComesFirst) {
    for (const Pool &pool : POOLS) {
        SCOPED_TRACE(pool.name);
        void *a = pool.acquire();
        void *b = pool.acquire();
        ASSERT_TRUE(a && b);
        EXPECT_NE(a, b);
        pool.release(a);
        pool.release(b);
        EXPECT_EQ(pool.acquire(), b);
        EXPECT_EQ(pool.acquire(), a);
        pool.release(a);
        pool.release(b);
        EXPECT_EQ(*pool.top, 2);
    }
}

// With 55 handles out a 56th acquirer waits, and then gets the handle that
// was released, without opening another.
TEST_F(AddressBookTest, FiftySixthAcquirerWaitsForARelease) {
    for (const Pool &pool : POOLS) {
        SCOPED_TRACE(pool.name);
        std::vector<void *> held;
        for (int i = 0; i < UID_CACHESIZE; i++) {
            held.push_back(pool.acquire());
            ASSERT_NE(held.back(), nullptr);
        }
        EXPECT_EQ(PermitsLeft(pool.permits), 0);
        EXPECT_EQ(*pool.checkedOut, UID_CACHESIZE);
        size_t opensBefore = CountOccurrences(CapturedLog(), pool.openFailure);
        EXPECT_EQ(opensBefore, (size_t)UID_CACHESIZE);

        std::atomic<void *> got{nullptr};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            got = pool.acquire();
            done = true;
        });
        usleep(200000);
        EXPECT_FALSE(done.load()) << "acquired a 56th handle";
        void *released = held.back();
        held.pop_back();
        pool.release(released);
        waiter.join();
        EXPECT_EQ(got.load(), released);
        EXPECT_EQ(CountOccurrences(CapturedLog(), pool.openFailure), opensBefore);
        held.push_back(got.load());
        for (void *h : held) pool.release(h);
        EXPECT_EQ(*pool.checkedOut, 0);
        EXPECT_EQ(*pool.top, UID_CACHESIZE);
        EXPECT_EQ(PermitsLeft(pool.permits), UID_CACHESIZE);
        // Drained here so that the DN round starts from an empty log count.
        DrainUIDPool();
        DrainDNPool();
        EXPECT_EQ(*pool.top, 0);
    }
}

// While a swap is under way an acquirer takes nothing and holds no permit;
// it goes on once the swap is over.
TEST_F(AddressBookTest, AcquirerWaitsWhileASwapIsUnderWay) {
    for (const Pool &pool : POOLS) {
        SCOPED_TRACE(pool.name);
        // What the swap holds.
        sem_wait(&LDAPWriteSemaphore);
        StoreShared(&SwapInProgress, 1);
        std::atomic<void *> got{nullptr};
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            got = pool.acquire();
            done = true;
        });
        usleep(200000);
        EXPECT_FALSE(done.load());
        EXPECT_EQ(*pool.checkedOut, 0);
        EXPECT_EQ(PermitsLeft(pool.permits), UID_CACHESIZE);
        StoreShared(&SwapInProgress, 0);
        sem_post(&LDAPWriteSemaphore);
        waiter.join();
        ASSERT_NE(got.load(), nullptr);
        EXPECT_EQ(*pool.checkedOut, 1);
        pool.release(got.load());
    }
}

TEST_F(AddressBookTest, StoppingAgentGetsNoHandle) {
    for (const Pool &pool : POOLS) {
        SCOPED_TRACE(pool.name);
        StoreShared(&Exiting, 1);
        EXPECT_EQ(pool.acquire(), nullptr);
        EXPECT_EQ(*pool.checkedOut, 0);
        EXPECT_EQ(PermitsLeft(pool.permits), UID_CACHESIZE);
        StoreShared(&Exiting, 0);
    }
    // Releasing nothing is harmless.
    ReleaseUIDHandle(nullptr);
    ReleaseDNHandle(nullptr);
    EXPECT_EQ(PermitsLeft(&UIDLoadSemaphore), UID_CACHESIZE);
}

TEST_F(AddressBookTest, PathsThatDoNotFitAreRefused) {
    const struct {
        size_t dirLength;
        int fits;
    } table[] = {
        {255 - 1 - strlen(UID_FILE_NAME), 1},  // exactly 255 characters
        {256 - 1 - strlen(UID_FILE_NAME), 0},
        {3000, 0},
    };
    for (const auto &c : table) {
        std::string dir(c.dirLength, 'd');
        dir[0] = '/';
        SetText(DBF_DIR, sizeof(DBF_DIR), dir);
        char out[INDEX_PATH_SIZE];
        memset(out, 'z', sizeof(out));
        EXPECT_EQ(BuildIndexPath(UID_FILE_NAME, out), c.fits) << c.dirLength;
        if (c.fits)
            EXPECT_EQ(std::string(out), dir + "/" UID_FILE_NAME);
        else
            EXPECT_EQ(out[0], 0);
    }
    EXPECT_NE(CapturedLog().find("is too long"), std::string::npos);

    // A pool on such a path hands out an unopened block, never a cut path.
    void *h = AcquireUIDHandle();
    ASSERT_NE(h, nullptr);
    char buffer[UID_RECORD_SIZE];
    unsigned short len = sizeof(buffer);
    char key[UID_NAME_SIZE] = "";
    EXPECT_NE(BTRVID(B_GET_GE, h, buffer, &len, key, 0, UIDGlobalClientID), 0);
    ReleaseUIDHandle(h);
}

}  // namespace
