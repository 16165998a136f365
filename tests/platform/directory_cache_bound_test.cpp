// The shared object cache at its bound: once its values fill the bound set
// by VELMORA_OBJECT_CACHE_MB (here 1 MiB, set before the first read of
// this program), objects read again and again must still be kept, in the
// place of objects read once (a rebuild's pass over a directory larger than
// the bound), and the values kept never go past the bound.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "directory.h"
#include "directory_cache.h"
#include "directory_fixture.h"

namespace {

// Read once per process, at the first store: set before any test runs.
const int kBoundSet = setenv("VELMORA_OBJECT_CACHE_MB", "1", 1);

const int kUsers = 6000;
// About 320 bytes of values per user, more than the 256 the slots are
// made for: 1 MiB holds some 3,300 of them, in 4,096 slots (sets of four),
// so the bound is reached before the slots are filled.
const std::string kPadding(280, 'p');

std::string UserName(int i) {
    char name[48];
    snprintf(name, sizeof(name), "\\ACME\\Staff\\u%05d", i);
    return name;
}

std::string Directory() {
    std::string text =
        "dn: \\ACME\nobjectClass: Container\n\ndn: \\ACME\\Staff\nobjectClass: Container\n\n";
    for (int i = 0; i < kUsers; i++)
        text += "dn: " + UserName(i) + "\nobjectClass: User\nGiven Name: G" + std::to_string(i) +
                "\nDescription: " + kPadding + "\n\n";
    return text;
}

// Reads one user's given name inside a scope of its own.
void ReadInScope(int i) {
    ASSERT_EQ(DDBBeginReadScope(), 1);
    DDBValueStruct *vs = DDBInitValueStruct(nullptr, nullptr);
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(DDBRead(UserName(i).c_str(), "Given Name", vs), 1);
    DDBDestroyValueStruct(vs);
    ASSERT_EQ(DDBEndReadScope(), 1);
}

DDBObjectCacheStats Stats() {
    DDBObjectCacheStats stats;
    DDBGetObjectCacheStats(&stats);
    return stats;
}

TEST(DirectoryCacheBound, ObjectsAskedForAgainDisplaceThoseReadOnce) {
    ASSERT_EQ(kBoundSet, 0);
    DirectoryFixture dir(Directory());
    // A pass over every user, as the rebuild makes: the bound is reached
    // long before its end.
    for (int i = 0; i < kUsers; i++) ReadInScope(i);
    DDBObjectCacheStats full = Stats();
    EXPECT_EQ(full.bytesMax, 1u << 20);
    EXPECT_LE(full.bytes, full.bytesMax + 4096);
    EXPECT_GT(full.bytes, full.bytesMax * 3 / 4);

    // Then users of the whole range asked for again, as searches ask: the
    // first round reads them from the database and keeps them, the second
    // is served from the cache.
    const int asked = 200;
    for (int round = 0; round < 2; round++) {
        DDBObjectCacheStats before = Stats();
        for (int k = 0; k < asked; k++) ReadInScope((k * 7919) % kUsers);
        DDBObjectCacheStats after = Stats();
        if (round == 1) {
            EXPECT_GE(after.hits - before.hits, (uint64_t)asked * 9 / 10);
        }
        EXPECT_LE(after.bytes, after.bytesMax + 4096);
    }
}

}  // namespace
