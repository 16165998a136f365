// What the directory library keeps between reads: objects read inside read
// scopes are kept for later scopes of the same directory state, the
// pooled connections are bounded, and a scope can let its snapshot go in
// the middle (DDBReleaseReadScope).  Every change, by whichever writer,
// must show in the next scope; a snapshot that began before a change must
// never hand its older values to a later scope; passwords are never served.
#include "directory_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/directory/directory_testing.h"
#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"
#include "messaging.h"

namespace {
// These tests hold snapshots on purpose and check what each one sees; a slow
// machine (a sanitizer build under load) must not renew one midway.  Every
// scope reads the data version itself, so that another program's change
// shows in the very next scope on PostgreSQL too (the few milliseconds a
// read of it answers for later scopes are checked in
// directory_version_check_test.cpp).
class LongSnapshots : public ::testing::Environment {
  public:
    void SetUp() override {
        DDBTestSetScopeSnapshotMaxMs(10 * 60 * 1000);
        DDBTestSetVersionCheckMs(-1);
    }
    void TearDown() override {
        DDBTestSetScopeSnapshotMaxMs(0);
        DDBTestSetVersionCheckMs(0);
    }
};
::testing::Environment *const kLongSnapshots =
    ::testing::AddGlobalTestEnvironment(new LongSnapshots);
}  // namespace

namespace {

using Values = DirectoryValues;

const char kDirectory[] =
    "dn: \\ACME\n"
    "objectClass: Organization\n"
    "Velmora:Domain: top.example\n"
    "\n"
    "dn: \\ACME\\Staff\n"
    "objectClass: Container\n"
    "Velmora:Domain: staff.example\n"
    "\n"
    "dn: \\ACME\\Staff\\jsmith\n"
    "objectClass: User\n"
    "Given Name: John\n"
    "Surname: Smith\n"
    "userPassword: Correct-Horse-1\n"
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

void OnOtherThread(const std::function<void()> &fn) {
    std::thread t(fn);
    t.join();
}

// The ways a change reaches the file: this library and the administration
// functions on another thread, and a connection of another program.
struct Writer {
    const char *name;
    std::function<bool(const std::string &dbPath, const std::string &value)> write;
};

const Writer kWriters[] = {
    {"DDBWrite on another thread",
     [](const std::string &, const std::string &value) {
         bool ok = false;
         OnOtherThread([&] { ok = WriteValues(kJSmith, "Given Name", {value}) == 1; });
         return ok;
     }},
    // On another thread: the administration functions renew the calling
    // thread's own snapshot, so that it reads back its own change.
    {"administration on another thread",
     [](const std::string &path, const std::string &value) {
         bool ok = false;
         OnOtherThread([&] {
             std::string error;
             ok = DirectorySetAttribute(path, kJSmith, "Given Name", {value}, &error) == 1;
         });
         return ok;
     }},
    {"another program's connection",
     [](const std::string &path, const std::string &value) {
         std::string sql = "UPDATE attributes SET value = '" + value +
                           "' WHERE name = 'Given Name' AND object_id ="
                           " (SELECT id FROM objects WHERE name = '\\ACME\\Staff\\jsmith')";
         int changes = 0;
         bool ok = RunDirectorySql(path, sql, &changes) && changes == 1;
         return ok;
     }},
};

TEST(DirectoryCache, EveryWritersChangeShowsInTheNextScope) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        DirectoryFixture dir(kDirectory);
        // Read in two scopes: the second may be served what the first kept.
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
        EXPECT_EQ(FirstValueInScope(kAlias, "Given Name"), "John");
        ASSERT_TRUE(w.write(dir.dbPath(), "Johann"));
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "Johann");
        EXPECT_EQ(FirstValueInScope("\\acme\\STAFF\\JSmith", "Given Name"), "Johann");
        EXPECT_EQ(FirstValueInScope(kAlias, "Given Name"), "Johann");
        EXPECT_EQ(FirstValueInScope(kJSmith, "Surname"), "Smith");
        EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Johann");
    }
}

uint64_t CacheHits() {
    DDBObjectCacheStats stats;
    DDBGetObjectCacheStats(&stats);
    return stats.hits;
}

// Each writer's change drops from the shared cache the object it changed
// (and the alias that shows it), found in the change log, and leaves every
// other object kept: the next scope is served the other user without a
// read of the database.
TEST(DirectoryCache, AChangeDropsOnlyTheObjectItChanged) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        DirectoryFixture dir(kDirectory);
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
        EXPECT_EQ(FirstValueInScope(kBJones, "Given Name"), "Bob");
        EXPECT_EQ(FirstValueInScope(kAlias, "Given Name"), "John");
        ASSERT_TRUE(w.write(dir.dbPath(), "Johann"));
        uint64_t hits = CacheHits();
        EXPECT_EQ(FirstValueInScope(kBJones, "Given Name"), "Bob");
        EXPECT_EQ(CacheHits() - hits, 1u);
        hits = CacheHits();
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "Johann");
        EXPECT_EQ(FirstValueInScope(kAlias, "Given Name"), "Johann");
        // The containers above are served again, the user and its alias not.
        uint64_t containers = CacheHits() - hits;
        hits = CacheHits();
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "Johann");
        EXPECT_EQ(FirstValueInScope(kAlias, "Given Name"), "Johann");
        EXPECT_GT(CacheHits() - hits, containers);
    }
}

// A snapshot taken before a change reads the user for the first time after
// the change: it must see the old value, and no later scope may.
TEST(DirectoryCache, AnOlderSnapshotNeverServesALaterScope) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        DirectoryFixture dir(kDirectory);
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
        ASSERT_EQ(DDBBeginReadScope(), 1);
        EXPECT_EQ(ReadFirstValue(kBJones, "Given Name"), "Bob");  // the snapshot starts here
        ASSERT_TRUE(w.write(dir.dbPath(), "Johann"));
        std::string later;
        OnOtherThread([&] { later = FirstValueInScope(kJSmith, "Given Name"); });
        EXPECT_EQ(later, "Johann");
        EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
        EXPECT_EQ(ReadFirstValue(kAlias, "Surname"), "Smith");
        EXPECT_EQ(DDBEndReadScope(), 1);
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "Johann");
        OnOtherThread([&] { later = FirstValueInScope(kAlias, "Given Name"); });
        EXPECT_EQ(later, "Johann");
    }
}

TEST(DirectoryCache, OwnWriteInsideAScopeIsReadBackThereAndAfter) {
    DirectoryFixture dir(kDirectory);
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    ASSERT_EQ(WriteValues(kJSmith, "Given Name", {"Jack", "Jay"}), 1);
    EXPECT_EQ(ReadValues(kJSmith, "Given Name"), (Values{"Jack", "Jay"}));
    EXPECT_EQ(ReadValues(kAlias, "Given Name"), (Values{"Jack", "Jay"}));
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "Jack");
    std::string other;
    OnOtherThread([&] { other = FirstValueInScope(kAlias, "Given Name"); });
    EXPECT_EQ(other, "Jack");
}

TEST(DirectoryCache, PasswordIsNeverServed) {
    DirectoryFixture dir(kDirectory);
    for (const char *attribute : {"userPassword", "USERPASSWORD", "userpassword"}) {
        SCOPED_TRACE(attribute);
        int result = 7;
        EXPECT_TRUE(ReadValues(kJSmith, attribute, nullptr, &result).empty());
        EXPECT_EQ(result, 0);
        // Inside a scope: first read of the user, after the user's values
        // were loaded, through the alias, and in a later scope.
        for (int scope = 0; scope < 2; scope++) {
            ASSERT_EQ(DDBBeginReadScope(), 1);
            EXPECT_TRUE(ReadValues(kJSmith, attribute, nullptr, &result).empty());
            EXPECT_EQ(result, 0);
            EXPECT_EQ(ReadFirstValue(kJSmith, "Surname"), "Smith");
            EXPECT_TRUE(ReadValues(kJSmith, attribute, nullptr, &result).empty());
            EXPECT_EQ(result, 0);
            EXPECT_TRUE(ReadValues(kAlias, attribute, nullptr, &result).empty());
            EXPECT_EQ(result, 0);
            EXPECT_NE(DDBVerifyPassword(kJSmith, "Correct-Horse-1", nullptr), 0);
            EXPECT_EQ(DDBVerifyPassword(kJSmith, "wrong", nullptr), 0);
            EXPECT_EQ(DDBEndReadScope(), 1);
        }
    }
}

TEST(DirectoryCache, ReleaseLetsTheSnapshotGoButKeepsTheScope) {
    DirectoryFixture dir(kDirectory);
    EXPECT_EQ(DDBReleaseReadScope(), 0);  // in no scope: nothing to do
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(DDBReleaseReadScope(), 1);  // nothing read yet
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    ASSERT_TRUE(kWriters[0].write(dir.dbPath(), "Johann"));
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    EXPECT_EQ(DDBReleaseReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Johann");
    ASSERT_TRUE(kWriters[1].write(dir.dbPath(), "Jo"));
    EXPECT_EQ(ReadFirstValue(kAlias, "Given Name"), "Johann");
    EXPECT_EQ(DDBReleaseReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kAlias, "Given Name"), "Jo");
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(DDBEndReadScope(), 0);
    EXPECT_EQ(DDBReleaseReadScope(), 0);
}

// A database closed and another opened: nothing kept from the first.
TEST(DirectoryCache, NothingIsKeptAcrossDatabases) {
    {
        DirectoryFixture first(kDirectory);
        EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "John");
    }
    std::string other(kDirectory);
    other.replace(other.find("Given Name: John"), 16, "Given Name: Jane");
    DirectoryFixture second(other);
    EXPECT_EQ(FirstValueInScope(kJSmith, "Given Name"), "Jane");
}

// More threads than the pool has connections, each in scopes with a
// snapshot let go in the middle, beside a writer counting up: nobody waits
// for ever, one snapshot reads one value, and no thread ever sees the count
// go back.
TEST(DirectoryCache, ManyScopedReadersBesideAWriter) {
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(WriteValues(kBJones, "Velmora:Count", {"0"}), 1);
    constexpr int kReaders = 48;
    constexpr int kScopes = 40;
    constexpr int kWrites = 60;
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 1; i <= kWrites; i++)
            if (WriteValues(kBJones, "Velmora:Count", {std::to_string(i)}) != 1) failures++;
        writing = false;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&, r] {
            long seen = 0;
            for (int s = 0; s < kScopes; s++) {
                if (DDBBeginReadScope() != 1) {
                    failures++;
                    return;
                }
                long a = std::atol(ReadFirstValue(kBJones, "Velmora:Count").c_str());
                if (ReadFirstValue(r % 2 ? kAlias : kJSmith, "Surname") != "Smith") failures++;
                long b = std::atol(ReadFirstValue(kBJones, "Velmora:Count").c_str());
                if (a != b || a < seen) failures++;
                seen = a;
                DDBReleaseReadScope();
                long c = std::atol(ReadFirstValue(kBJones, "Velmora:Count").c_str());
                if (c < seen) failures++;
                seen = c;
                DDBEndReadScope();
            }
        });
    }
    for (std::thread &t : readers) t.join();
    writer.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(writing.load());
    EXPECT_EQ(FirstValueInScope(kBJones, "Velmora:Count"), std::to_string(kWrites));
}

// A caller that lists users inside its own scope and then reads them (the
// rebuild's readers) gets each user's own values: with a server the
// values of the users listed come in one statement at the first read, in
// runs that cross the list's batches and stop at another container's
// users, and an alias among them shows its target's.  A later listing
// after another program's change reads the new values.
TEST(DirectoryCache, UsersListedInsideAScopeReadTheirOwnValues) {
    const int kUsers = 600;  // more than two of the enumeration's batches
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Big\nobjectClass: Container\n\n"
        "dn: \\ACME\\Small\nobjectClass: Container\n\n"
        "dn: \\ACME\\Small\\only\nobjectClass: User\nGiven Name: Only\n\n";
    auto user = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "u%04d", i);
        return std::string(name);
    };
    for (int i = 0; i < kUsers; i++)
        text += "dn: \\ACME\\Big\\" + user(i) + "\nobjectClass: User\nGiven Name: G" + user(i) +
                "\nSurname: S" + user(i) + "\n\n";
    text += "dn: \\ACME\\Big\\u0300a\nobjectClass: Alias\naliasedObjectName: \\ACME\\Big\\u0007\n";
    DirectoryFixture dir(text);
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        if (round == 1) {
            ASSERT_TRUE(RunDirectorySql(
                dir.dbPath(), "UPDATE attributes SET value = 'New' WHERE name = 'Surname'"));
        }
        ASSERT_EQ(DDBBeginReadScope(), 1);
        DDBEnumStruct es;
        DDBInitEnumStruct(&es);
        std::vector<std::string> names;
        for (const char *context : {"\\ACME\\Big", "\\ACME\\Small"})
            while (const char *name = DDBEnumerateObjectsEx(context, "User", 0, &es, nullptr))
                names.push_back(name);
        DDBDestroyEnumStruct(&es);
        ASSERT_EQ(names.size(), static_cast<size_t>(kUsers + 2));
        int wrong = 0;
        for (const std::string &name : names) {
            std::string shortName = name.substr(name.rfind('\\') + 1);
            std::string shown = shortName == "u0300a" ? "u0007" : shortName;
            if (shortName == "only") {
                wrong += ReadFirstValue(name.c_str(), "Given Name") != "Only";
                continue;
            }
            wrong += ReadFirstValue(name.c_str(), "Given Name") != "G" + shown;
            wrong += ReadFirstValue(name.c_str(), "Surname") != (round ? "New" : "S" + shown);
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_EQ(DDBEndReadScope(), 1);
    }
}

}  // namespace

// The audit's walk: the users listed outside any scope, then for each one a
// scope with its lookup, the store of its short name, a read and a write
// of one attribute.  Every write goes in, every read sees the writes before
// it (an alias's target written earlier in the walk too) and a change made
// meanwhile by another program, and the lookups answer as the database does.
TEST(DirectoryCache, AWalkThatWritesEachUserReadsWhatIsCurrent) {
    const int kUsers = 600;  // more than two of the enumeration's batches
    auto user = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "u%04d", i);
        return std::string(name);
    };
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Big\nobjectClass: Container\n\n"
        "dn: \\ACME\\Other\nobjectClass: Container\n\n"
        "dn: \\ACME\\Other\\u0003\nobjectClass: User\n\n";
    for (int i = 0; i < kUsers; i++) {
        text += "dn: \\ACME\\Big\\" + user(i) + "\nobjectClass: User\nGiven Name: G" + user(i) +
                "\nVelmora:Accounting Data: A\n";
        if (i == 5) text += "Velmora:Message Store: /stores/five\n";
        text += "\n";
    }
    text += "dn: \\ACME\\Big\\zalias\nobjectClass: Alias\naliasedObjectName: \\ACME\\Big\\u0007\n";
    DirectoryFixture dir(text);

    std::vector<std::string> names;
    DDBEnumStruct es;
    DDBInitEnumStruct(&es);
    int wrong = 0;
    std::string failures;
    auto check = [&](bool ok, const std::string &what) {
        if (ok) return;
        wrong++;
        if (failures.size() < 2000) failures += what + "\n";
    };
    while (const char *listed = DDBEnumerateObjectsEx("\\ACME\\Big", "User", 0, &es, nullptr)) {
        std::string name = listed;
        std::string shortName = name.substr(name.rfind('\\') + 1);
        names.push_back(name);
        if (shortName == "u0300") {
            ASSERT_TRUE(RunDirectorySql(dir.dbPath(),
                                        "UPDATE attributes SET value = 'Changed' WHERE name ="
                                        " 'Given Name' AND object_id = (SELECT id FROM objects"
                                        " WHERE name = '\\ACME\\Big\\u0400')"));
        }
        ASSERT_EQ(DDBBeginReadScope(), 1);
        // Asked in another spelling: the name as the directory keeps it.
        std::string asked = name;
        for (char &c : asked) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        char known[DDB_MAX_NAME] = "";
        check(DDBGetObjectDetails(asked.c_str(), 0, 0, known, nullptr) == 1, name + " details");
        std::string target = shortName == "zalias" ? "\\ACME\\Big\\u0007" : name;
        check(known == target, name + " known as " + known);
        std::string store = MSGFindUserStore(shortName.c_str(), "/default");
        std::string wantStore = shortName == "u0005" ? "/stores/five" : "/default";
        check(store == wantStore, name + " store " + store);
        std::string given = ReadFirstValue(name.c_str(), "Given Name");
        std::string shown = shortName == "zalias" ? "u0007" : shortName;
        check(given == (shown == "u0400" ? "Changed" : "G" + shown), name + " given " + given);
        Values accounting = ReadValues(name.c_str(), "Velmora:Accounting Data");
        Values want = {"A"};
        if (shortName == "zalias") want.push_back("Wu0007");
        check(accounting == want, name + " accounting before its write");
        accounting.push_back("W" + shortName);
        check(WriteValues(name.c_str(), "Velmora:Accounting Data", accounting) == 1,
              name + " write");
        EXPECT_EQ(DDBEndReadScope(), 1);
    }
    check(!DDBEnumerationFailed(&es, nullptr, 0), "the list broke off");
    DDBDestroyEnumStruct(&es);
    EXPECT_EQ(names.size(), static_cast<size_t>(kUsers + 1));
    for (int i = 0; i < kUsers; i++) {
        const std::string id = user(i);
        std::string name = "\\ACME\\Big\\" + id;
        std::string written = "W", given = "G";
        written += id;
        given += id;
        Values want = {"A", written};
        if (i == 7) want.push_back("Wzalias");
        check(FirstValueInScope(name.c_str(), "Given Name") == (i == 400 ? "Changed" : given),
              name + " given afterwards");
        check(ReadValues(name.c_str(), "Velmora:Accounting Data") == want,
              name + " accounting afterwards");
    }
    EXPECT_EQ(wrong, 0) << failures;
}
