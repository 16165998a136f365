// Read scopes of the directory library: one snapshot per scope, nesting,
// writes inside a scope, storage failures, scopes left open or ended by a
// thread's end, and readers in scopes beside a writer.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/directory/directory_testing.h"
#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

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
#include "messaging.h"

namespace {

using Values = DirectoryValues;

const char kDirectory[] =
    "dn: \\ACME\n"
    "objectClass: Organization\n"
    "Velmora:Domain: top.example\n"
    "\n"
    "dn: \\ACME\\Velmora\n"
    "objectClass: Messaging Server\n"
    "Velmora:Official Name: acme.example\n"
    "Velmora:Context: Staff\n"
    "Velmora:Context: .\n"
    "\n"
    "dn: \\ACME\\Staff\n"
    "objectClass: Container\n"
    "\n"
    "dn: \\ACME\\Staff\\Team\n"
    "objectClass: Container\n"
    "Velmora:Domain: team.example\n"
    "Velmora:Domain: second.example\n"
    "\n"
    "dn: \\ACME\\Staff\\Team\\jsmith\n"
    "objectClass: User\n"
    "Given Name: John\n"
    "Surname: Smith\n"
    "Velmora:Proxy List: first\n"
    "Velmora:Proxy List: second\n"
    "userPassword: Correct-Horse-1\n"
    "\n"
    "dn: \\ACME\\Staff\\bjones\n"
    "objectClass: User\n"
    "Given Name: Bob\n"
    "\n"
    "dn: \\ACME\\Staff\\js\n"
    "objectClass: Alias\n"
    "aliasedObjectName: \\ACME\\Staff\\Team\\jsmith\n"
    "\n"
    "dn: \\ACME\\Staff\\toteam\n"
    "objectClass: Alias\n"
    "aliasedObjectName: \\ACME\\Staff\\Team\n";

const char kJSmith[] = "\\ACME\\Staff\\Team\\jsmith";

// Runs fn on another thread and waits for it: a change committed by
// someone else while this thread's scope is open.
void OnOtherThread(const std::function<void()> &fn) {
    std::thread t(fn);
    t.join();
}

// The result of a WAL checkpoint that must reach the end of the log: 0
// when it did, 1 when a reader's snapshot still holds part of the log.
int TruncatingCheckpointBusy(const std::string &dbPath) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(dbPath.c_str(), &db) != SQLITE_OK) return -1;
    // A connection knows the file is in WAL mode once it has read it.
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    int log = 0, done = 0;
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
    sqlite3_close(db);
    if (rc == SQLITE_OK) return 0;
    return rc == SQLITE_BUSY ? 1 : -1;
}

// The ways a change can be committed by another writer.
struct Writer {
    const char *name;
    std::function<bool(const std::string &dbPath, const std::string &value)> write;
};

const Writer kWriters[] = {
    {"DDBWrite on another thread",
     [](const std::string &, const std::string &value) {
         return WriteValues(kJSmith, "Given Name", {value}) == 1;
     }},
    {"administration on another thread",
     [](const std::string &path, const std::string &value) {
         std::string error;
         return DirectorySetAttribute(path, kJSmith, "Given Name", {value}, &error) == 1;
     }},
    {"another process's connection",
     [](const std::string &path, const std::string &value) {
         std::string sql = "UPDATE attributes SET value = '" + value +
                           "' WHERE name = 'Given Name' AND object_id ="
                           " (SELECT id FROM objects WHERE name = '\\ACME\\Staff\\Team\\jsmith')";
         int changes = 0;
         bool ok = RunDirectorySql(path, sql, &changes);
         return ok;
     }},
};

TEST(DirectoryScope, ReadsSeeOneSnapshotUntilTheEnd) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        DirectoryFixture dir(kDirectory);
        ASSERT_EQ(DDBBeginReadScope(), 1);
        EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
        bool written = false;
        OnOtherThread([&] { written = w.write(dir.dbPath(), "Johann"); });
        ASSERT_TRUE(written);
        // Neither a value read before nor one read first after the change,
        // nor the same user through its alias, shows it.
        EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
        EXPECT_EQ(ReadFirstValue("\\ACME\\Staff\\js", "Given Name"), "John");
        EXPECT_EQ(ReadFirstValue("\\acme\\staff\\team\\JSMITH", "Given Name"), "John");
        EXPECT_EQ(DDBEndReadScope(), 1);
        EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Johann");
    }
}

TEST(DirectoryScope, OutsideAScopeEveryReadIsCurrent) {
    DirectoryFixture dir(kDirectory);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Given Name", {"Jo"}), 1); });
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Jo");
}

TEST(DirectoryScope, SnapshotStartsAtTheFirstRead) {
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(DDBBeginReadScope(), 1);
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Given Name", {"Early"}), 1); });
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Early");  // committed before any read
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Given Name", {"Late"}), 1); });
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Early");
    DDBEndReadScope();
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Late");
}

TEST(DirectoryScope, NestedScopesEndWithTheOutermost) {
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Surname"), "Smith");
    ASSERT_EQ(DDBBeginReadScope(), 1);
    ASSERT_EQ(DDBBeginReadScope(), 1);
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Surname", {"Smyth"}), 1); });
    EXPECT_EQ(ReadFirstValue(kJSmith, "Surname"), "Smith");
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Surname"), "Smith");  // still inside the outer scope
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Surname"), "Smyth");
}

TEST(DirectoryScope, StrayEndIsHarmless) {
    DirectoryFixture dir(kDirectory);
    EXPECT_EQ(DDBEndReadScope(), 0);
    EXPECT_EQ(DDBEndReadScope(), 0);
    // The next scope is a whole scope, not eaten by the stray Ends.
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Given Name", {"Jon"}), 1); });
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(DDBEndReadScope(), 0);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Jon");
}

TEST(DirectoryScope, RunawayNestingIsRefusedNotWrapped) {
    DirectoryFixture dir(kDirectory);
    // A Begin without its End in a loop: refused at a fixed depth, and the
    // Ends that did pair up still unwind it completely.
    int entered = 0;
    for (int i = 0; i < (1 << 21) && DDBBeginReadScope() == 1; i++) entered++;
    EXPECT_GT(entered, 1000);
    EXPECT_LT(entered, 1 << 21);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    int ended = 0;
    for (int i = 0; i < (1 << 21) + 1 && DDBEndReadScope() == 1; i++) ended++;
    EXPECT_EQ(ended, entered);
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Given Name", {"Free"}), 1); });
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Free");
}

TEST(DirectoryScope, OwnWritesInsideAScopeAreReadBack) {
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    EXPECT_EQ(ReadFirstValue(kJSmith, "Surname"), "Smith");  // read twice: its values are kept
    // Through the library, through an alias, and through the administration
    // functions: each works and the scope reads the change next.
    EXPECT_EQ(WriteValues(kJSmith, "Given Name", {"Jack"}), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Jack");
    EXPECT_EQ(WriteValues("\\ACME\\Staff\\js", "Surname", {"Smythe", "Smith"}), 1);
    EXPECT_EQ(ReadValues(kJSmith, "Surname"), (Values{"Smythe", "Smith"}));
    std::string error;
    EXPECT_EQ(DirectorySetAttribute(dir.dbPath(), kJSmith, "Given Name", {"Jake"}, &error), 1)
        << error;
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Jake");
    // A write that finds nothing changes nothing and leaves the scope usable.
    EXPECT_EQ(WriteValues("\\ACME\\Staff\\nobody", "Given Name", {"x"}), 0);
    EXPECT_EQ(ReadFirstValue("\\ACME\\Staff\\bjones", "Given Name"), "Bob");
    // The snapshot taken after the own write holds against later changes.
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Given Name", {"Other"}), 1); });
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Jake");
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Other");
}

TEST(DirectoryScope, PasswordChecksAndWritesInsideAScope) {
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_NE(DDBVerifyPassword(kJSmith, "Correct-Horse-1", nullptr), 0);
    EXPECT_EQ(WriteValues(kJSmith, "userPassword", {"Changed-Horse-2"}), 1);
    EXPECT_EQ(DDBVerifyPassword(kJSmith, "Correct-Horse-1", nullptr), 0);
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\js", "Changed-Horse-2", nullptr), 0);
    EXPECT_TRUE(ReadValues(kJSmith, "userPassword").empty());  // never read out, scope or not
    DDBEndReadScope();
}

// Every kind of read answers inside a scope exactly as outside one: names
// with other letter cases, relative names, aliases, missing objects, more
// objects than the scope remembers.
TEST(DirectoryScope, ReadsInsideAScopeAnswerAsOutside) {
    DirectoryFixture dir(kDirectory);
    struct Case {
        const char *object;
        const char *context;
        const char *attribute;
        bool asNames;
    } cases[] = {
        {kJSmith, nullptr, "Given Name", false},
        {"\\acme\\STAFF\\team\\JSmith", nullptr, "given name", false},
        {"jsmith", "\\ACME\\Staff\\Team", "Surname", false},
        {"js", "\\ACME\\Staff", "Velmora:Proxy List", false},
        {"\\ACME\\Staff\\toteam", nullptr, "Velmora:Domain", false},
        {".", "\\ACME\\Velmora", "Velmora:Official Name", false},
        {".", "\\ACME\\Velmora", "Velmora:Context", true},
        {"\\ACME\\Velmora", nullptr, "Velmora:Context", true},
        {"\\ACME\\Staff\\nobody", nullptr, "Given Name", false},
        {"\\ACME\\Staff\\NOBODY", nullptr, "Given Name", false},
        {"\\ACME\\Staff\\bjones", nullptr, "Surname", false},
        {"jsmith", nullptr, "Given Name", false},
        {kJSmith, nullptr, "userPassword", false},
        {"\\ACME\\Staff\\bjones", nullptr, "Given Name", false},
        {kJSmith, nullptr, "Given Name", false},
    };
    auto readAll = [&] {
        std::vector<std::pair<int, Values>> out;
        for (const Case &c : cases) {
            DDBValueStruct vs;
            DDBInitValueStruct(c.context, &vs);
            DDBAddValue("held", &vs);
            int n = c.asNames ? DDBReadDN(c.object, c.attribute, &vs)
                              : DDBRead(c.object, c.attribute, &vs);
            Values v;
            for (unsigned int i = 0; i < vs.count; i++) v.push_back(vs.values[i]);
            DDBDestroyValueStruct(&vs);
            out.push_back({n, v});
        }
        return out;
    };
    auto outside = readAll();
    ASSERT_EQ(outside[0].second, (Values{"held", "John"}));
    ASSERT_EQ(outside[6].second, (Values{"held", "\\ACME\\Velmora\\Staff", "\\ACME\\Velmora"}));
    ASSERT_EQ(DDBBeginReadScope(), 1);
    auto once = readAll();
    auto twice = readAll();  // the second round answers from remembered objects
    DDBEndReadScope();
    for (size_t i = 0; i < outside.size(); i++) {
        EXPECT_EQ(once[i], outside[i]) << cases[i].object << " / " << cases[i].attribute;
        EXPECT_EQ(twice[i], outside[i]) << cases[i].object << " / " << cases[i].attribute;
    }
}

TEST(DirectoryScope, ManyObjectsInOneScope) {
    std::string text = "dn: \\Many\nobjectClass: Container\n";
    const int kUsers = 40;  // far more than the scope remembers
    for (int i = 0; i < kUsers; i++)
        text += "\ndn: \\Many\\u" + std::to_string(i) + "\nobjectClass: User\nGiven Name: g" +
                std::to_string(i) + "\n";
    DirectoryFixture dir(text);
    ASSERT_EQ(DDBBeginReadScope(), 1);
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < kUsers; i++) {
            // Forward and backward, so that remembered and forgotten names mix.
            int k = round % 2 ? kUsers - 1 - i : (i * 7) % kUsers;
            char name[32], given[16];
            snprintf(name, sizeof name, "\\Many\\u%d", k);
            snprintf(given, sizeof given, "g%d", k);
            EXPECT_EQ(ReadFirstValue(name, "Given Name"), given);
        }
    }
    DDBEndReadScope();
}

// Objects whose values are small, middling and too large to keep, and more
// objects than a scope keeps at once: every read answers as outside.
TEST(DirectoryScope, KeptValuesOfLargeAndManyObjects) {
    std::string text = "dn: \\K\nobjectClass: Container\n";
    const int kUsers = 30;
    for (int i = 0; i < kUsers; i++) {
        std::string n = std::to_string(i);
        text += "\ndn: \\K\\u" + n + "\nobjectClass: User\nGiven Name: g" + n + "\nSurname: s" + n +
                "\nList: a" + n + "\nList: b" + n + "\nList: c" + n + "\n";
        // Every fifth user carries a long value: 1, 2, 3, 5 or 7 KB.
        if (i % 5 == 0) {
            static const int kKiB[] = {1, 2, 3, 5, 7};
            text += "Book: " + std::string(static_cast<size_t>(kKiB[(i / 5) % 5]) * 1024, 'x') + n +
                    "\n";
        }
        text += "userPassword: pw-" + n + "\n";
    }
    DirectoryFixture dir(text);
    static const char *const kAttributes[] = {"Given Name", "LIST",         "Book",
                                              "Surname",    "userPassword", "Missing"};
    auto readAll = [&] {
        std::vector<std::pair<int, Values>> out;
        for (int i = 0; i < kUsers; i++) {
            std::string name = "\\K\\u" + std::to_string(i);
            for (const char *attribute : kAttributes) {
                int n = -99;
                Values v = ReadValues(name.c_str(), attribute, nullptr, &n);
                out.push_back({n, v});
            }
        }
        return out;
    };
    auto outside = readAll();
    ASSERT_EQ(outside[1].second, (Values{"a0", "b0", "c0"}));
    ASSERT_EQ(outside[2].second[0].size(), 1024u + 1);
    ASSERT_EQ(DDBBeginReadScope(), 1);
    auto first = readAll();
    auto second = readAll();
    DDBEndReadScope();
    ASSERT_EQ(first.size(), outside.size());
    for (size_t i = 0; i < outside.size(); i++) {
        EXPECT_EQ(first[i], outside[i]) << i;
        EXPECT_EQ(second[i], outside[i]) << i;
    }
}

// A few objects read in turn, some with long values, so that what the
// scope keeps is started again while the others are still being read.
TEST(DirectoryScope, InterleavedObjectsWithLongValues) {
    std::string text = "dn: \\I\nobjectClass: Container\n";
    const int kUsers = 4;
    for (int i = 0; i < kUsers; i++) {
        std::string n = std::to_string(i);
        text += "\ndn: \\I\\u" + n + "\nobjectClass: User\nGiven Name: g" + n + "\nSurname: s" + n +
                "\nList: a" + n + "\nList: b" + n + "\n";
        if (i == 1 || i == 2) text += "Book: " + std::string(1500, 'a' + i) + "\n";
    }
    DirectoryFixture dir(text);
    static const char *const kOrder[] = {"Given Name", "Book",    "Surname", "List",
                                         "Given Name", "Surname", "Book",    "List"};
    auto readAll = [&] {
        std::vector<Values> out;
        for (int round = 0; round < 3; round++)
            for (const char *attribute : kOrder)
                for (int i = 0; i < kUsers; i++)
                    out.push_back(ReadValues(("\\I\\u" + std::to_string(i)).c_str(), attribute));
        return out;
    };
    auto outside = readAll();
    ASSERT_EQ(DDBBeginReadScope(), 1);
    auto inside = readAll();
    DDBEndReadScope();
    ASSERT_EQ(inside.size(), outside.size());
    for (size_t i = 0; i < outside.size(); i++) EXPECT_EQ(inside[i], outside[i]) << i;
}

TEST(DirectoryScope, ContainerAttributeWalk) {
    // Deeper than one statement's worth of names, with gaps and an alias.
    std::string text =
        "dn: \\D\nobjectClass: Container\nVelmora:Domain: top.example\n\n"
        "dn: \\D\\L1\nobjectClass: Container\n\n"
        "dn: \\D\\L1\\L2\nobjectClass: Container\nVelmora:Domain: two.example\n"
        "Velmora:Domain: two-b.example\n";
    std::string name = "\\D\\L1\\L2";
    for (int level = 3; level <= 12; level++) {
        name += "\\L" + std::to_string(level);
        text += "\ndn: " + name + "\nobjectClass: Container\n";
        if (level == 11) text += "Velmora:Domain: eleven.example\n";
    }
    text +=
        "\ndn: \\D\\u\nobjectClass: User\nVelmora:Domain: own.example\n"
        "\ndn: \\D\\L1\\toL2\nobjectClass: Alias\naliasedObjectName: \\D\\L1\\L2\n";
    DirectoryFixture dir(text);
    const std::string deep = name;  // \D\L1\L2\L3...\L12
    const std::string l10 = deep.substr(0, deep.find("\\L11"));
    struct Case {
        std::string object;
        const char *context;
        Values expected;
    } cases[] = {
        {deep + "\\user", nullptr, {"eleven.example"}},  // L12 has none, L11 has
        {deep, nullptr, {"eleven.example"}},
        {l10 + "\\user", nullptr, {"two.example", "two-b.example"}},  // eight levels up
        {"\\D\\L1\\L2\\L3", nullptr, {"two.example", "two-b.example"}},
        {"\\D\\L1\\x", nullptr, {"top.example"}},
        {"\\D\\u", nullptr, {"top.example"}},                 // its own value does not count
        {"\\D", nullptr, {}},                                 // no container at all
        {"\\D\\ghost\\deeper\\x", nullptr, {"top.example"}},  // by the name as given
        {"\\D\\L1\\toL2\\x", nullptr, {"two.example", "two-b.example"}},  // through an alias
        {"\\d\\l1\\L2\\someone", nullptr, {"two.example", "two-b.example"}},
        {"L3\\x", "\\D\\L1\\L2", {"two.example", "two-b.example"}},  // relative
        {"x", nullptr, {}},
    };
    for (int scoped = 0; scoped < 2; scoped++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.object + (scoped ? " (in a scope)" : ""));
            if (scoped) {
                ASSERT_EQ(DDBBeginReadScope(), 1);
            }
            DDBValueStruct vs;
            DDBInitValueStruct(c.context, &vs);
            DDBAddValue("held", &vs);
            int n = MSGGetParentAttribute(c.object.c_str(), "Velmora:Domain", &vs);
            Values got;
            for (unsigned int i = 1; i < vs.count; i++) got.push_back(vs.values[i]);
            ASSERT_GE(vs.count, 1u);
            EXPECT_STREQ(vs.values[0], "held");
            DDBDestroyValueStruct(&vs);
            if (scoped) DDBEndReadScope();
            EXPECT_EQ(got, c.expected);
            EXPECT_EQ(n, static_cast<int>(c.expected.size()));
        }
    }
}

TEST(DirectoryScope, LookupsAndEnumerationInsideScopes) {
    std::string text = "dn: \\Big\nobjectClass: Container\n";
    const int kUsers = 600;  // more than one batch of the enumeration
    for (int i = 0; i < kUsers; i++) {
        char name[32];
        snprintf(name, sizeof name, "u%04d", i);
        text +=
            std::string("\ndn: \\Big\\") + name + "\nobjectClass: User\nGiven Name: " + name + "\n";
    }
    DirectoryFixture dir(text);
    // Scopes of a few users each, as the rebuild walks a context.
    DDBEnumStruct es;
    DDBInitEnumStruct(&es);
    std::vector<std::string> seen;
    const char *name = "";
    for (int guard = 0; name && guard < kUsers + 10; guard++) {
        ASSERT_EQ(DDBBeginReadScope(), 1);
        for (int n = 0; n < 7; n++) {
            name = DDBEnumerateObjectsEx("\\Big", "User", 0, &es, nullptr);
            if (!name) break;
            seen.push_back(name);
            EXPECT_EQ("\\Big\\" + ReadFirstValue(name, "Given Name"), name);
        }
        DDBEndReadScope();
    }
    DDBDestroyEnumStruct(&es);
    ASSERT_EQ(seen.size(), static_cast<size_t>(kUsers));
    for (size_t i = 1; i < seen.size(); i++) EXPECT_LT(seen[i - 1], seen[i]);

    ASSERT_EQ(DDBBeginReadScope(), 1);
    char user[DDB_MAX_NAME] = "";
    unsigned int address = 1;
    EXPECT_NE(MSGFindUser("u0042", user, nullptr, &address, nullptr), 0);
    EXPECT_STREQ(user, "\\Big\\u0042");
    EXPECT_NE(DDBIsObject("\\BIG\\U0042", 0), 0);
    EXPECT_EQ(DDBIsObject("\\Big\\u9999", 0), 0);
    DDBEndReadScope();
}

TEST(DirectoryScope, StorageFailureInsideAScopeIsNegative) {
    DirectoryFixture dir(kDirectory);
    ASSERT_TRUE(RunDirectorySql(dir.dbPath(), "DROP TABLE attributes"));
    ASSERT_EQ(DDBBeginReadScope(), 1);
    for (int round = 0; round < 2; round++) {
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        DDBAddValue("before", &vs);
        EXPECT_LT(DDBRead(kJSmith, "Given Name", &vs), 0);
        EXPECT_LT(DDBReadDN("\\ACME\\Velmora", "Velmora:Context", &vs), 0);
        EXPECT_LT(MSGGetParentAttribute(kJSmith, "Velmora:Domain", &vs), 0);
        EXPECT_LT(DDBWrite(kJSmith, "Given Name", &vs), 0);
        ASSERT_EQ(vs.count, 1u);
        EXPECT_STREQ(vs.values[0], "before");
        DDBDestroyValueStruct(&vs);
    }
    EXPECT_EQ(DDBEndReadScope(), 1);
    int n = 0;
    ReadValues(kJSmith, "Given Name", nullptr, &n);
    EXPECT_LT(n, 0);
}

TEST(DirectoryScope, SnapshotOutlivesADamageCommittedDuringIt) {
    if (DirectoryOnPostgres())
        GTEST_SKIP() << "drops a table under a snapshot (PostgreSQL would wait for it)";
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    OnOtherThread([&] {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(dir.dbPath().c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "DROP TABLE attributes", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    });
    EXPECT_EQ(ReadFirstValue("\\ACME\\Staff\\bjones", "Given Name"), "Bob");
    EXPECT_EQ(DDBEndReadScope(), 1);
    int n = 0;
    ReadValues("\\ACME\\Staff\\bjones", "Given Name", nullptr, &n);
    EXPECT_LT(n, 0);
}

TEST(DirectoryScope, EndAndThreadEndLetTheLogGo) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "checkpoints SQLite's log";
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(WriteValues(kJSmith, "Surname", {"one"}), 1);
    // A snapshot taken before a later change pins the log: a checkpoint to
    // its end is refused while the scope is open, and allowed after.
    ASSERT_EQ(DDBBeginReadScope(), 1);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Surname"), "one");
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Surname", {"two"}), 1); });
    EXPECT_EQ(TruncatingCheckpointBusy(dir.dbPath()), 1);
    DDBEndReadScope();
    EXPECT_EQ(TruncatingCheckpointBusy(dir.dbPath()), 0);

    // A thread that ends inside its scope (as a connection thread does when
    // its client goes away) lets it go as well.
    struct Shared {
        std::atomic<int> phase{0};
        std::string surname;
    } shared;
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, nullptr,
                  [](void *arg) -> void * {
                      Shared *s = static_cast<Shared *>(arg);
                      DDBBeginReadScope();
                      s->surname = ReadFirstValue(kJSmith, "Surname");
                      s->phase = 1;
                      for (int i = 0; i < 10000 && s->phase != 2; i++) usleep(1000);
                      pthread_exit(nullptr);  // no End
                  },
                  &shared),
              0);
    for (int i = 0; i < 10000 && shared.phase != 1; i++) usleep(1000);
    ASSERT_EQ(shared.phase.load(), 1);
    EXPECT_EQ(shared.surname, "two");
    EXPECT_EQ(WriteValues(kJSmith, "Surname", {"three"}), 1);
    EXPECT_EQ(TruncatingCheckpointBusy(dir.dbPath()), 1);  // the thread's snapshot holds
    shared.phase = 2;
    pthread_join(thread, nullptr);
    EXPECT_EQ(TruncatingCheckpointBusy(dir.dbPath()), 0);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Surname"), "three");
}

TEST(DirectoryScope, ScopeLeftOpenDoesNotServeAnOldPictureForEver) {
    DDBTestSetScopeSnapshotMaxMs(0);  // the age limit itself is what this checks
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(DDBBeginReadScope(), 1);  // never ended by this test's reads
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    OnOtherThread([] { EXPECT_EQ(WriteValues(kJSmith, "Given Name", {"Later"}), 1); });
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
    // Past the snapshot's age limit the next read takes a new one.
    usleep(1300 * 1000);
    EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "Later");
    // The database closed and another opened under the open scope: reads go
    // to the new one.
    DirectoryFixture other("dn: \\Other\nobjectClass: User\nGiven Name: Otto\n");
    EXPECT_EQ(ReadFirstValue("\\Other", "Given Name"), "Otto");
    EXPECT_TRUE(ReadFirstValue(kJSmith, "Given Name").empty());
    EXPECT_EQ(DDBEndReadScope(), 1);
    EXPECT_EQ(DDBEndReadScope(), 0);
    DDBTestSetScopeSnapshotMaxMs(10 * 60 * 1000);
}

// Readers in scopes beside a writer: each scope sees one state (attribute
// A is always written before B, so a snapshot never has B newer than A, nor
// A more than one write ahead of B), and a read never comes back empty or
// failed while the writer holds its lock.
TEST(DirectoryScope, ConcurrentScopedReadersBesideAWriter) {
    DirectoryFixture dir(
        "dn: \\C\nobjectClass: Container\n\n"
        "dn: \\C\\u\nobjectClass: User\nA: 0\nB: 0\n");
    const int kReaders = 4, kWrites = 150;
    std::atomic<bool> done{false};
    std::atomic<int> inconsistent{0}, empty{0}, failed{0}, scopes{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&] {
            DDBValueStruct vs;
            DDBInitValueStruct("\\C", &vs);
            for (int i = 0; i < 200000 && !done.load(); i++) {
                DDBBeginReadScope();
                long gen[2] = {0, 0};
                for (int k = 0; k < 2; k++) {
                    DDBFreeValues(&vs);
                    int n = DDBRead("u", k == 0 ? "A" : "B", &vs);
                    if (n < 0) failed++;
                    if (n == 0) empty++;
                    if (n > 0) gen[k] = std::strtol(vs.values[0], nullptr, 10);
                }
                DDBEndReadScope();
                scopes++;
                if (gen[1] > gen[0] || gen[0] - gen[1] > 1) inconsistent++;
            }
            DDBDestroyValueStruct(&vs);
        });
    }
    for (int g = 1; g <= kWrites; g++) {
        EXPECT_EQ(WriteValues("\\C\\u", "A", {std::to_string(g)}), 1);
        EXPECT_EQ(WriteValues("\\C\\u", "B", {std::to_string(g)}), 1);
    }
    done = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(empty.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(scopes.load(), 0);
    EXPECT_EQ(ReadFirstValue("\\C\\u", "B"), std::to_string(kWrites));
}

}  // namespace
