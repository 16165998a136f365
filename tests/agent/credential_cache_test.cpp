// The record of credentials verified a moment ago: a hit only for the same
// name, password and directory stamp, and only for the lifetime the
// setting gives (VELMORA_BIND_CACHE_SECONDS); a record past it is no hit,
// so a password that stopped being checked is checked again.
#include "bind/credential_cache.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

namespace {

const char kUser[] = "\\ACME\\Staff\\jsmith";
const char kPassword[] = "Right-Horse-9c1d";

long long MonotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

struct Stamp {
    unsigned char bytes[DDB_STAMP_SIZE];
    explicit Stamp(unsigned char fill) { memset(bytes, fill, sizeof bytes); }
};

class CredentialCacheTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = CredentialCacheSeconds;
        CredentialCacheClear();
    }
    void TearDown() override {
        CredentialCacheSeconds = saved_;
        CredentialCacheClear();
    }
    int saved_ = 0;
};

// What a stored credential is a hit for, within its lifetime.
TEST_F(CredentialCacheTest, HitOnlyForTheSameNamePasswordAndStamp) {
    CredentialCacheSeconds = 3600;
    const Stamp stamp(1), changed(2);
    CredentialCacheStore(kUser, kPassword, stamp.bytes);
    EXPECT_EQ(CredentialCacheHit(kUser, kPassword, stamp.bytes), 1);
    EXPECT_EQ(CredentialCacheHit(kUser, "Right-Horse-9c1e", stamp.bytes), 0);
    EXPECT_EQ(CredentialCacheHit("\\ACME\\Staff\\mjones", kPassword, stamp.bytes), 0);
    EXPECT_EQ(CredentialCacheHit(kUser, "", stamp.bytes), 0);
    // A changed entry drops the record: the old stamp is no hit after it.
    EXPECT_EQ(CredentialCacheHit(kUser, kPassword, changed.bytes), 0);
    EXPECT_EQ(CredentialCacheHit(kUser, kPassword, stamp.bytes), 0);
    // Off: nothing is remembered.
    CredentialCacheSeconds = 0;
    CredentialCacheStore(kUser, kPassword, stamp.bytes);
    EXPECT_EQ(CredentialCacheHit(kUser, kPassword, stamp.bytes), 0);
}

// A record is no hit once its lifetime has passed, while one stored at the
// same moment with a longer lifetime still is.  The wait is the shortest
// lifetime the setting allows, one second, and is counted on the same
// clock the record uses, so it cannot end early however loaded the machine.
TEST_F(CredentialCacheTest, RecordsExpire) {
    const Stamp stamp(7);
    CredentialCacheSeconds = 3600;
    CredentialCacheStore("\\ACME\\Staff\\mjones", kPassword, stamp.bytes);
    CredentialCacheSeconds = 1;
    CredentialCacheStore(kUser, kPassword, stamp.bytes);
    long long stored = MonotonicMs();
    EXPECT_EQ(CredentialCacheHit("\\ACME\\Staff\\mjones", kPassword, stamp.bytes), 1);

    for (int i = 0; i < 100 && MonotonicMs() < stored + 1000; i++) {
        struct timespec pause = {0, 50 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    ASSERT_GE(MonotonicMs(), stored + 1000);
    EXPECT_EQ(CredentialCacheHit(kUser, kPassword, stamp.bytes), 0);
    EXPECT_EQ(CredentialCacheHit("\\ACME\\Staff\\mjones", kPassword, stamp.bytes), 1);
    // Stored again, it is a hit again.
    CredentialCacheSeconds = 3600;
    CredentialCacheStore(kUser, kPassword, stamp.bytes);
    EXPECT_EQ(CredentialCacheHit(kUser, kPassword, stamp.bytes), 1);
}

}  // namespace
