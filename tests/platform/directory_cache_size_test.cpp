// The shared object cache takes its size from VELMORA_OBJECT_CACHE_MB and
// counts what it serves: here 1 MiB (4,096 slots), set before the cache is
// first used.  A second scope is served what the first kept (a hit), and
// once the values kept reach the bound, further objects are refused and
// the bytes held stay within it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "directory.h"
#include "directory_cache.h"
#include "directory_fixture.h"

namespace {

class OneMebibyte : public ::testing::Environment {
  public:
    void SetUp() override { setenv("VELMORA_OBJECT_CACHE_MB", "1", 1); }
};
::testing::Environment *const kOneMebibyte = ::testing::AddGlobalTestEnvironment(new OneMebibyte);

DDBObjectCacheStats Stats() {
    DDBObjectCacheStats s;
    DDBGetObjectCacheStats(&s);
    return s;
}

std::string Numbered(const char *prefix, int i) {
    std::string s(prefix);
    s += std::to_string(i);
    return s;
}

TEST(DirectoryCacheSize, TheSettingBoundsTheCacheAndItsUseIsCounted) {
    // 120 users of about 12 KB each: 1.4 MB, more than the bound.
    const int users = 120;
    std::string text = "dn: \\ACME\nobjectClass: Organization\n\n";
    for (int i = 0; i < users; i++) {
        std::string n = std::to_string(i);
        text.append("dn: \\ACME\\u").append(n).append("\nobjectClass: User\nGiven Name: G");
        text.append(n).append("\nDescription: ").append(12000, 'n').append("\n\n");
    }
    DirectoryFixture dir(text);
    // The first snapshot after the import sees the database change and
    // does not use the cache; the later ones do.
    FirstValueInScope("\\ACME", "Velmora:Domain");
    FirstValueInScope("\\ACME", "Velmora:Domain");

    DDBObjectCacheStats before = Stats();
    EXPECT_EQ(before.bytesMax, 1u << 20);
    EXPECT_EQ(FirstValueInScope("\\ACME\\u0", "Given Name"), "G0");
    DDBObjectCacheStats first = Stats();
    EXPECT_EQ(first.slots, 4096u);
    EXPECT_GE(first.stored, before.stored + 1);
    EXPECT_EQ(FirstValueInScope("\\ACME\\u0", "Given Name"), "G0");
    DDBObjectCacheStats second = Stats();
    EXPECT_GE(second.hits, first.hits + 1);

    for (int i = 0; i < users; i++)
        EXPECT_EQ(FirstValueInScope(Numbered("\\ACME\\u", i), "Given Name"), Numbered("G", i));
    DDBObjectCacheStats full = Stats();
    EXPECT_GT(full.refused, second.refused);
    EXPECT_LE(full.bytes, full.bytesMax);
    EXPECT_GT(full.bytes, full.bytesMax / 2);
    EXPECT_GT(full.misses, second.misses);
}

}  // namespace
