// How soon a change shows in the scopes of a process that serves them from
// its shared object cache.  With SQLite every scope checks the file's data
// version; with PostgreSQL a scope that begins within a few milliseconds of
// another scope's read of the change counter trusts that read instead of
// asking the server again.  What must hold either way: a change committed
// by this process shows in its very next scope; another program's change
// shows once the bound has passed; and a scope that has to read the
// database finds any change there and stops serving what the cache kept.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "../../platform/directory/directory_testing.h"
#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

const char kDirectory[] =
    "dn: \\ACME\n"
    "objectClass: Organization\n"
    "\n"
    "dn: \\ACME\\Staff\n"
    "objectClass: Container\n"
    "\n"
    "dn: \\ACME\\Staff\\jsmith\n"
    "objectClass: User\n"
    "Given Name: John\n"
    "\n"
    "dn: \\ACME\\Staff\\bjones\n"
    "objectClass: User\n"
    "Given Name: Bob\n"
    "\n"
    "dn: \\ACME\\Staff\\js\n"
    "objectClass: Alias\n"
    "aliasedObjectName: \\ACME\\Staff\\jsmith\n";

const char kJSmith[] = "\\ACME\\Staff\\jsmith";
const char kBJones[] = "\\ACME\\Staff\\bjones";
const char kAlias[] = "\\ACME\\Staff\\js";

// Another program changes jsmith's given name (and bjones', when asked).
bool ChangeElsewhere(const std::string &target, const std::string &value, bool bjonesToo = false) {
    std::string sql = "UPDATE attributes SET value = '" + value +
                      "' WHERE name = 'Given Name' AND object_id IN"
                      " (SELECT id FROM objects WHERE name = '\\ACME\\Staff\\jsmith'" +
                      (bjonesToo ? " OR name = '\\ACME\\Staff\\bjones'" : "") + ")";
    return RunDirectorySql(target, sql);
}

// Each case sets the bound it needs and leaves the default behind.
class VersionCheck : public ::testing::Test {
  protected:
    void TearDown() override { DDBTestSetVersionCheckMs(0); }
};

// Writes of this process, on another thread, through the pool and through
// the administration functions: the next scope sees them at once, even
// though a scope read the version just before.
TEST_F(VersionCheck, OwnChangesShowInTheVeryNextScope) {
    DDBTestSetVersionCheckMs(60 * 1000);
    const std::function<bool(const std::string &, const char *)> writers[] = {
        [](const std::string &, const char *value) {
            bool ok = false;
            std::thread t([&] { ok = WriteValues(kJSmith, "Given Name", {value}) == 1; });
            t.join();
            return ok;
        },
        [](const std::string &path, const char *value) {
            bool ok = false;
            std::thread t([&] {
                std::string error;
                ok = DirectorySetAttribute(path, kJSmith, "Given Name", {value}, &error) == 1;
            });
            t.join();
            return ok;
        },
    };
    DirectoryFixture dir(kDirectory);
    int round = 0;
    for (const auto &write : writers) {
        SCOPED_TRACE(round);
        std::string value = "Johann-" + std::to_string(round++);
        FirstValueInScope(kJSmith, "Given Name");
        FirstValueInScope(kAlias, "Given Name");
        ASSERT_TRUE(write(dir.dbPath(), value.c_str()));
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), value);
        EXPECT_EQ(FirstValueInScope(kAlias, "Given Name"), value);
    }
}

// Another program's change shows in a scope that begins once the bound has
// passed since the last read of the version, with the default bound.
TEST_F(VersionCheck, AnotherProgramsChangeShowsOnceTheBoundHasPassed) {
    DirectoryFixture dir(kDirectory);
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
    ASSERT_TRUE(ChangeElsewhere(dir.dbPath(), "Johann"));
    // The default is 10 ms; well past it on a slow machine too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "Johann");
    EXPECT_EQ(FirstValueInScope(kAlias, "Given Name"), "Johann");
}

// Within a long bound a scope served from the cache may see the state of
// the last read of the version (PostgreSQL) or the change (SQLite, which
// checks every scope); but the first read that the cache cannot answer
// begins the scope's transaction, which finds the change: from then on the
// scope, and every later one, reads the new state.
TEST_F(VersionCheck, AScopeThatReadsTheDatabaseFindsTheChange) {
    DDBTestSetVersionCheckMs(60 * 1000);
    DirectoryFixture dir(kDirectory);
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
    ASSERT_TRUE(ChangeElsewhere(dir.dbPath(), "Johann", true));
    std::string cached = FirstValueInScope(kJSmith, "Given Name");
    if (DirectoryOnPostgres())
        EXPECT_EQ(cached, "John");  // the bound at work
    else
        EXPECT_EQ(cached, "Johann");
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kBJones, "Given Name"), "Johann");  // not kept: read
    EXPECT_EQ(ReadFirstValue(kAlias, "Given Name"), "Johann");
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "Johann");
    EXPECT_EQ(FirstValueInScope(kAlias, "Given Name"), "Johann");
}

}  // namespace
