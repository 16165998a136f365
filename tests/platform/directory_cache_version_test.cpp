// The shared object cache and the data version a scope reads at.  With
// PostgreSQL every connection sees one data version, and a write of this
// process keeps the cache's generation in service (only the object written
// is dropped): an object that a later scope reads and keeps after the write
// then carries the generation of scopes that began before it.  Such a scope
// must still read the object as its own snapshot has it, never the newer
// copy kept from the later version.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "../../platform/directory/directory_testing.h"
#include "directory.h"
#include "directory_cache.h"
#include "directory_fixture.h"

namespace {

// No alias shows mjones: a write of hers drops her alone from the cache
// and keeps the rest in service.
const char kDirectory[] =
    "dn: \\ACME\nobjectClass: Organization\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\mjones\nobjectClass: User\nGiven Name: Mary\nSurname: Jones\n\n"
    "dn: \\ACME\\Staff\\bjones\nobjectClass: User\nGiven Name: Bob\n\n";
const char kMJones[] = "\\ACME\\Staff\\mjones";
const char kBJones[] = "\\ACME\\Staff\\bjones";

void OnOtherThread(const std::function<void()> &fn) {
    std::thread t(fn);
    t.join();
}

uint64_t StoredSoFar() {
    DDBObjectCacheStats stats;
    DDBGetObjectCacheStats(&stats);
    return stats.stored;
}

class CacheVersion : public ::testing::Test {
  protected:
    // The snapshot held on purpose must not be renewed on a slow machine,
    // and every scope asks the server for the data version.
    void SetUp() override {
        DDBTestSetScopeSnapshotMaxMs(10 * 60 * 1000);
        DDBTestSetVersionCheckMs(-1);
    }
    void TearDown() override {
        DDBTestSetScopeSnapshotMaxMs(0);
        DDBTestSetVersionCheckMs(0);
    }
};

// Scope A begins; another thread writes mjones through the pool (another
// connection) and a scope B on a third thread reads and keeps the new
// mjones; A, reading mjones for the first time, gets its own snapshot's.
TEST_F(CacheVersion, AScopeIsNeverServedAnObjectKeptFromALaterVersion) {
    DirectoryFixture dir(kDirectory);
    EXPECT_EQ(FirstValueInScope(kMJones, "Given Name"), "Mary");  // kept
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kBJones, "Given Name"), "Bob");  // A's snapshot begins
    int written = 0;
    OnOtherThread([&] { written = WriteValues(kMJones, "Given Name", {"Marie"}); });
    ASSERT_EQ(written, 1);
    uint64_t storedBefore = StoredSoFar();
    std::string later;
    OnOtherThread([&] { later = FirstValueInScope(kMJones, "Surname"); });
    EXPECT_EQ(later, "Jones");
    OnOtherThread([&] { later = FirstValueInScope(kMJones, "Given Name"); });
    EXPECT_EQ(later, "Marie");
    // B kept the new mjones: otherwise this test would prove nothing.
    ASSERT_GT(StoredSoFar(), storedBefore);
    EXPECT_EQ(ReadFirstValue(kMJones, "Given Name"), "Mary");
    EXPECT_EQ(ReadFirstValue(kMJones, "Surname"), "Jones");
    EXPECT_EQ(DDBEndReadScope(), 1);
    // A's old copy was not kept for anybody else either.
    EXPECT_EQ(FirstValueInScope(kMJones, "Given Name"), "Marie");
    OnOtherThread([&] { later = FirstValueInScope(kMJones, "Given Name"); });
    EXPECT_EQ(later, "Marie");
}

}  // namespace
