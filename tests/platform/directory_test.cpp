// The directory-database calls over a real SQLite file: reads, names,
// aliases, writes, passwords, enumeration, storage failures, concurrency.
#include "directory.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/directory/directory_testing.h"
#include "directory_fixture.h"
#include "files.h"
#include "messaging.h"

namespace {

const char kDirectory[] =
    "dn: \\ACME\n"
    "objectClass: Organization\n"
    "\n"
    "dn: \\ACME\\Velmora\n"
    "objectClass: Messaging Server\n"
    "Velmora:Official Name: acme.example\n"
    "Velmora:Context: \\ACME\\Staff\n"
    "Velmora:Context: Sales\n"
    "Velmora:Context: .\n"
    "\n"
    "dn: \\ACME\\Velmora\\RDVP Agent\n"
    "objectClass: Agent\n"
    "Velmora:Message Store: /var/store\n"
    "\n"
    "dn: \\ACME\\Staff\n"
    "objectClass: Container\n"
    "Velmora:Domain: staff.example\n"
    "\n"
    "dn: \\ACME\\Staff\\jsmith\n"
    "objectClass: User\n"
    "Given Name: John\n"
    "Surname: Smith\n"
    "Velmora:Proxy List: first\n"
    "Velmora:Proxy List: second\n"
    "Velmora:Proxy List: third\n"
    "userPassword: Correct-Horse-1\n"
    "\n"
    "dn: \\ACME\\Staff\\bjones\n"
    "objectClass: User\n"
    "Given Name: Bob\n"
    "\n"
    "dn: \\ACME\\Staff\\nopass\n"
    "objectClass: User\n"
    "\n"
    "dn: \\ACME\\Staff\\Printers\n"
    "objectClass: Container\n"
    "\n"
    "dn: \\ACME\\Staff\\Printers\\lp1\n"
    "objectClass: User\n"
    "\n"
    "dn: \\ACME\\Staff\\johnny\n"
    "objectClass: Alias\n"
    "aliasedObjectName: \\ACME\\Staff\\jsmith\n"
    "\n"
    "dn: \\ACME\\Staff\\toprinters\n"
    "objectClass: Alias\n"
    "aliasedObjectName: \\ACME\\Staff\\Printers\n";

// Reads into a fresh structure tied to context; returns the values.
std::vector<std::string> Read(const char *object, const char *attribute,
                              const char *context = nullptr, int *result = nullptr,
                              bool asNames = false) {
    DDBValueStruct vs;
    DDBInitValueStruct(context, &vs);
    int n = asNames ? DDBReadDN(object, attribute, &vs) : DDBRead(object, attribute, &vs);
    if (result) *result = n;
    std::vector<std::string> out;
    for (unsigned int i = 0; i < vs.count; i++) out.push_back(vs.values[i]);
    DDBDestroyValueStruct(&vs);
    return out;
}

using Values = std::vector<std::string>;

TEST(DirectoryRead, NamesAndContextsResolveAsDocumented) {
    DirectoryFixture dir(kDirectory);
    struct Case {
        const char *object;
        const char *context;
        const char *attribute;
        Values expected;
    } cases[] = {
        {"\\ACME\\Staff\\jsmith", nullptr, "Given Name", {"John"}},
        {"\\acme\\STAFF\\JSmith", nullptr, "given name", {"John"}},  // no regard to case
        {"jsmith", "\\ACME\\Staff", "Surname", {"Smith"}},           // relative to the context
        {"Printers\\lp1", "\\ACME\\Staff", "Given Name", {}},        // exists, no value
        {".", "\\ACME\\Velmora", "Velmora:Official Name", {"acme.example"}},
        {"RDVP Agent", "\\ACME\\Velmora", "Velmora:Message Store", {"/var/store"}},
        {"jsmith", nullptr, "Given Name", {}},  // relative without a context
        {".", nullptr, "Given Name", {}},
        {"\\ACME\\Staff\\nobody", nullptr, "Given Name", {}},
        {"\\ACME\\Staff\\jsmith", nullptr, "Velmora:Proxy List", {"first", "second", "third"}},
        {"\\ACME\\Staff\\johnny", nullptr, "Given Name", {"John"}},  // an alias reads its target
        {"johnny", "\\ACME\\Staff", "Surname", {"Smith"}},
    };
    for (const Case &c : cases) {
        int n = -99;
        Values got = Read(c.object, c.attribute, c.context, &n);
        EXPECT_EQ(got, c.expected) << c.object << " / " << c.attribute;
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.object;
    }
}

TEST(DirectoryRead, AppendsToValuesAlreadyHeld) {
    DirectoryFixture dir(kDirectory);
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    ASSERT_EQ(DDBAddValue("mine", &vs), 1);
    EXPECT_EQ(DDBRead("\\ACME\\Staff\\jsmith", "Velmora:Proxy List", &vs), 3);
    ASSERT_EQ(vs.count, 4u);
    EXPECT_STREQ(vs.values[0], "mine");
    EXPECT_STREQ(vs.values[3], "third");
    DDBDestroyValueStruct(&vs);
}

TEST(DirectoryRead, PasswordIsNeverReturned) {
    DirectoryFixture dir(kDirectory);
    for (const char *attr : {"userPassword", "USERPASSWORD", "userpassword"}) {
        int n = -99;
        EXPECT_TRUE(Read("\\ACME\\Staff\\jsmith", attr, nullptr, &n).empty()) << attr;
        EXPECT_EQ(n, 0);
    }
}

TEST(DirectoryReadDN, RelativeValuesBecomeFullNamesAgainstTheContext) {
    DirectoryFixture dir(kDirectory);
    int n = 0;
    Values got = Read(".", "Velmora:Context", "\\ACME\\Velmora", &n, true);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(got, (Values{"\\ACME\\Staff", "\\ACME\\Velmora\\Sales", "\\ACME\\Velmora"}));
    // Without a context the values come as stored.
    got = Read("\\ACME\\Velmora", "Velmora:Context", nullptr, &n, true);
    EXPECT_EQ(got, (Values{"\\ACME\\Staff", "Sales", "."}));
}

TEST(DirectoryObjects, ExistenceAndKnownNames) {
    DirectoryFixture dir(kDirectory);
    struct Case {
        const char *name;
        int exists;
        const char *known;  // what DDBGetObjectDetails names
    } cases[] = {
        {"\\ACME\\Staff\\jsmith", 1, "\\ACME\\Staff\\jsmith"},
        {"\\acme\\staff\\JSMITH", 1, "\\ACME\\Staff\\jsmith"},  // the stored spelling
        {"\\ACME\\Staff\\johnny", 1, "\\ACME\\Staff\\jsmith"},  // an alias names its target
        {"\\ACME\\Staff\\toprinters", 1, "\\ACME\\Staff\\Printers"},
        {"\\ACME", 1, "\\ACME"},
        {"\\ACME\\Staff\\nobody", 0, nullptr},
        {"\\ACME\\Staff\\", 0, nullptr},
        {"", 0, nullptr},
        {"jsmith", 0, nullptr},  // not a full name
    };
    for (const Case &c : cases) {
        EXPECT_EQ(DDBIsObject(c.name, 0) != 0, c.exists == 1) << c.name;
        char buf[DDB_MAX_NAME] = "untouched";
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        int r = DDBGetObjectDetails(c.name, 0, 0, buf, &vs);
        DDBDestroyValueStruct(&vs);
        EXPECT_EQ(r != 0, c.exists == 1) << c.name;
        if (c.known) {
            EXPECT_STREQ(buf, c.known) << c.name;
        }
    }
}

TEST(DirectoryWrite, ReplacesRemovesAndFollowsAliases) {
    DirectoryFixture dir(kDirectory);
    DDBValueStruct vs;
    DDBInitValueStruct("\\ACME\\Staff", &vs);
    DDBAddValue("Audit:1,x", &vs);
    DDBAddValue("second", &vs);
    EXPECT_EQ(DDBWrite("jsmith", "Velmora:Accounting Data", &vs), 1);
    EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data"),
              (Values{"Audit:1,x", "second"}));

    // Replace with fewer values through the alias: the target changes.
    DDBFreeValue(0, &vs);
    EXPECT_EQ(DDBWrite("johnny", "Velmora:Accounting Data", &vs), 1);
    EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data"), (Values{"second"}));

    // No values removes the attribute; a missing object is 0.
    DDBFreeValues(&vs);
    EXPECT_EQ(DDBWrite("jsmith", "Velmora:Accounting Data", &vs), 1);
    int n = -99;
    EXPECT_TRUE(Read("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data", nullptr, &n).empty());
    EXPECT_EQ(n, 0);
    DDBAddValue("x", &vs);
    EXPECT_EQ(DDBWrite("nobody", "Velmora:Accounting Data", &vs), 0);
    EXPECT_EQ(DDBWrite("jsmith", "", &vs), 0);
    DDBDestroyValueStruct(&vs);
}

// A write replaces the whole list, whatever it had: longer, shorter, the
// same values in another order, one of them changed, bytes that are not
// text; the object's other attributes and other objects stay as they were.
TEST(DirectoryWrite, EveryNewListIsStoredAsWritten) {
    const std::string binary(
        "\x01\xff\xfe"
        "a\x7f",
        5);
    const struct {
        Values before, after;
    } kCases[] = {
        {{"a", "b", "c"}, {"a", "b", "d"}},
        {{"a", "b", "c"}, {"a"}},
        {{"a"}, {"a", "b", "c"}},
        {{"a", "b"}, {"b", "a"}},
        {{"a", "b"}, {}},
        {{}, {"x"}},
        {{"a", "a"}, {"a", "a", "a"}},
        {{"text"}, {binary, "text"}},
    };
    DirectoryFixture dir(kDirectory);
    for (const auto &c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.before) + " -> " +
                     ::testing::PrintToString(c.after));
        ASSERT_EQ(WriteValues("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data", c.before), 1);
        ASSERT_EQ(WriteValues("\\ACME\\Staff\\bjones", "Velmora:Accounting Data", {"other"}), 1);
        // Another spelling of the attribute's name is the same attribute.
        ASSERT_EQ(WriteValues("\\ACME\\Staff\\jsmith", "velmora:ACCOUNTING data", c.after), 1);
        EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data"), c.after);
        ASSERT_EQ(DDBBeginReadScope(), 1);
        EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data"), c.after);
        EXPECT_EQ(DDBEndReadScope(), 1);
        EXPECT_EQ(Read("\\ACME\\Staff\\bjones", "Velmora:Accounting Data"), (Values{"other"}));
        EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Surname"), (Values{"Smith"}));
    }
}

// Another program's write transaction, open with a change not committed
// yet, on either engine: it holds the directory's write lock until
// Release.
class OtherWriter {
  public:
    explicit OtherWriter(const std::string &target) {
        const char change[] =
            "UPDATE attributes SET value = 'Uncommitted' WHERE name = 'Given Name'";
        if (DirectoryOnPostgres()) {
            pg_ = PQconnectdb(target.c_str());
            PGresult *r = PQexec(pg_, (std::string("BEGIN; ") + change).c_str());
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
            PQclear(r);
        } else {
            EXPECT_EQ(sqlite3_open(target.c_str(), &db_), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(db_, (std::string("BEGIN IMMEDIATE; ") + change).c_str(),
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
    }
    ~OtherWriter() { Release(); }
    void Release() {
        if (pg_) PQclear(PQexec(pg_, "ROLLBACK"));
        PQfinish(pg_);
        pg_ = nullptr;
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    PGconn *pg_ = nullptr;
    sqlite3 *db_ = nullptr;
};

// A write that waits out the engine's whole wait for another writer's lock
// says so (the audit then decides whether to go on trying), writes
// nothing, and the next write after the lock is let go goes in.
TEST(DirectoryWrite, AnotherWritersLockRunsOutAsLockTimeout) {
    DDBTestSetBusyTimeout(100);  // before the fixture: connections take it when opened
    {
        DirectoryFixture dir(kDirectory);
        OtherWriter other(dir.dbPath());
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        DDBAddValue("Audit:1,x", &vs);
        testing::internal::CaptureStderr();
        EXPECT_EQ(DDBWrite("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data", &vs),
                  DDB_LOCK_TIMEOUT);
        // Once more on the same pooled connection: it is still usable.
        EXPECT_EQ(DDBWrite("\\ACME\\Staff\\bjones", "Velmora:Accounting Data", &vs),
                  DDB_LOCK_TIMEOUT);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // not a storage error
        other.Release();
        EXPECT_TRUE(Read("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data").empty());
        EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Given Name"), Values{"John"});
        EXPECT_EQ(DDBWrite("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data", &vs), 1);
        EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data"), Values{"Audit:1,x"});
        DDBDestroyValueStruct(&vs);
    }
    DDBTestSetBusyTimeout(0);
}

TEST(DirectoryPassword, VerifiesOnlyTheRightPassword) {
    DirectoryFixture dir(kDirectory);
    struct Case {
        const char *object;
        const char *context;
        const char *password;
        int verifies;
    } cases[] = {
        {"\\ACME\\Staff\\jsmith", nullptr, "Correct-Horse-1", 1},
        {"jsmith", "\\ACME\\Staff", "Correct-Horse-1", 1},
        {"\\ACME\\Staff\\johnny", nullptr, "Correct-Horse-1", 1},  // alias of jsmith
        {"\\ACME\\Staff\\jsmith", nullptr, "correct-horse-1", 0},
        {"\\ACME\\Staff\\jsmith", nullptr, "Correct-Horse-12", 0},
        {"\\ACME\\Staff\\jsmith", nullptr, "Correct-Horse-", 0},
        {"\\ACME\\Staff\\jsmith", nullptr, "", 0},
        {"\\ACME\\Staff\\nopass", nullptr, "", 0},  // no password: nothing verifies
        {"\\ACME\\Staff\\nopass", nullptr, "anything", 0},
        {"\\ACME\\Staff\\nobody", nullptr, "Correct-Horse-1", 0},
    };
    for (const Case &c : cases) {
        DDBValueStruct vs;
        DDBInitValueStruct(c.context, &vs);
        EXPECT_EQ(DDBVerifyPassword(c.object, c.password, &vs) != 0, c.verifies == 1)
            << c.object << " / '" << c.password << "'";
        DDBDestroyValueStruct(&vs);
    }
}

TEST(DirectoryPassword, WrittenPasswordIsHashedAndVerifies) {
    DirectoryFixture dir(kDirectory);
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    DDBAddValue("New-Secret-77", &vs);
    ASSERT_EQ(DDBWrite("\\ACME\\Staff\\nopass", "userPassword", &vs), 1);
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\nopass", "New-Secret-77", &vs), 0);
    EXPECT_EQ(DDBVerifyPassword("\\ACME\\Staff\\nopass", "New-Secret-7", &vs), 0);
    DDBDestroyValueStruct(&vs);
}

// Builds the stored text of a PBKDF2-SHA512 hash with the given cost.
std::string PlantedHash(const char *password, int iterations) {
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char hash[64];
    PKCS5_PBKDF2_HMAC(password, static_cast<int>(strlen(password)), salt, sizeof salt, iterations,
                      EVP_sha512(), sizeof hash, hash);
    auto b64 = [](const unsigned char *p, int n) {
        std::string out(4 * ((n + 2) / 3) + 1, '\0');
        int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, n);
        out.resize(static_cast<size_t>(len));
        return out;
    };
    return "{PBKDF2-SHA512}" + std::to_string(iterations) + "$" + b64(salt, 16) + "$" +
           b64(hash, 64);
}

TEST(DirectoryPassword, StoredCostAboveTheCapNeverVerifies) {
    // A value planted with a huge iteration count must be refused, not
    // computed: the same password at a cost just within the cap verifies.
    std::string within = PlantedHash("pw-cap", 1000);
    std::string above = PlantedHash("pw-cap", 1000001);
    DirectoryFixture dir(
        "dn: \\A\nobjectClass: Container\n\n"
        "dn: \\A\\ok\nobjectClass: User\nuserPassword: " +
        within +
        "\n\n"
        "dn: \\A\\big\nobjectClass: User\nuserPassword: {PBKDF2-SHA512}1000$" +
        within.substr(within.find('$') + 1) + "\n");
    EXPECT_NE(DDBVerifyPassword("\\A\\ok", "pw-cap", nullptr), 0);
    // Put the over-cap hash in place behind the importer's back.
    std::string sql = "UPDATE attributes SET value = '" + above +
                      "' WHERE name = 'userPassword' AND object_id ="
                      " (SELECT id FROM objects WHERE name = '\\A\\big')";
    ASSERT_TRUE(RunDirectorySql(dir.dbPath(), sql));
    EXPECT_EQ(DDBVerifyPassword("\\A\\big", "pw-cap", nullptr), 0);
}

TEST(DirectoryPassword, NoClearTextAnywhereInTheDatabaseFiles) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "reads the SQLite files themselves";
    DirectoryFixture dir(kDirectory);
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    DDBAddValue("Written-Through-Api-42", &vs);
    ASSERT_EQ(DDBWrite("\\ACME\\Staff\\bjones", "userPassword", &vs), 1);
    DDBDestroyValueStruct(&vs);
    std::string all;
    for (const char *suffix : {"", "-wal", "-shm"}) {
        all += ReadWholeFile(dir.dbPath() + suffix);
    }
    ASSERT_NE(all.find("\\ACME\\Staff\\jsmith"), std::string::npos);  // the files were read
    EXPECT_EQ(all.find("Correct-Horse-1"), std::string::npos);
    EXPECT_EQ(all.find("Written-Through-Api-42"), std::string::npos);
    EXPECT_NE(all.find("{PBKDF2-SHA512}"), std::string::npos);
}

std::vector<std::string> EnumerateAll(const char *context, const char *className, DDBEnumStruct *es,
                                      DDBValueStruct *vs) {
    std::vector<std::string> out;
    const char *name;
    for (int guard = 0;
         guard < 100000 && (name = DDBEnumerateObjectsEx(context, className, 0, es, vs)) != nullptr;
         guard++)
        out.push_back(name);
    return out;
}

TEST(DirectoryEnumerate, UsersOfOneContextInNameOrderWithAliases) {
    DirectoryFixture dir(kDirectory);
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    DDBAddValue("kept", &vs);
    DDBEnumStruct es;
    DDBInitEnumStruct(&es);
    Values users = EnumerateAll("\\ACME\\Staff", "User", &es, &vs);
    // Directly inside only (not Printers\lp1); the alias of a user is listed,
    // the alias of a container is not.
    EXPECT_EQ(users, (Values{"\\ACME\\Staff\\bjones", "\\ACME\\Staff\\johnny",
                             "\\ACME\\Staff\\jsmith", "\\ACME\\Staff\\nopass"}));
    // The same state serves the next context, and a context again.
    EXPECT_EQ(EnumerateAll("\\ACME\\Staff\\Printers", "User", &es, &vs),
              (Values{"\\ACME\\Staff\\Printers\\lp1"}));
    EXPECT_EQ(EnumerateAll("\\ACME\\Staff", "user", &es, &vs).size(), 4u);
    // By class: the alias of the container comes with it, under its own name.
    EXPECT_EQ(EnumerateAll("\\ACME\\Staff", "Container", &es, &vs),
              (Values{"\\ACME\\Staff\\Printers", "\\ACME\\Staff\\toprinters"}));
    EXPECT_TRUE(EnumerateAll("\\ACME\\Nowhere", "User", &es, &vs).empty());
    EXPECT_TRUE(EnumerateAll("\\ACME\\Velmora", "User", &es, &vs).empty());
    // A context given through an alias lists the target's children.
    EXPECT_EQ(EnumerateAll("\\ACME\\Staff\\toprinters", "User", &es, &vs).size(), 1u);
    ASSERT_EQ(vs.count, 1u);  // the structure keeps its values
    EXPECT_STREQ(vs.values[0], "kept");
    DDBDestroyEnumStruct(&es);
    DDBDestroyValueStruct(&vs);
}

TEST(DirectoryEnumerate, LargeContextComesCompleteAndOnce) {
    std::string text = "dn: \\Big\nobjectClass: Container\n";
    const int kUsers = 700;  // more than one internal batch
    for (int i = 0; i < kUsers; i++)
        text += "\ndn: \\Big\\u" + std::to_string(i) + "\nobjectClass: User\n";
    DirectoryFixture dir(text);
    DDBEnumStruct es;
    DDBInitEnumStruct(&es);
    Values got = EnumerateAll("\\Big", "User", &es, nullptr);
    DDBDestroyEnumStruct(&es);
    ASSERT_EQ(got.size(), static_cast<size_t>(kUsers));
    for (size_t i = 1; i < got.size(); i++)
        EXPECT_LT(strcasecmp(got[i - 1].c_str(), got[i].c_str()), 0);
}

TEST(DirectoryStorage, FailedReadIsNegativeAndLeavesValuesAlone) {
    DirectoryFixture dir(kDirectory);
    // Damage the schema behind the library's back: every read now fails.
    ASSERT_TRUE(RunDirectorySql(dir.dbPath(), "DROP TABLE attributes"));
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    DDBAddValue("before", &vs);
    EXPECT_LT(DDBRead("\\ACME\\Staff\\jsmith", "Given Name", &vs), 0);
    EXPECT_LT(DDBReadDN("\\ACME\\Velmora", "Velmora:Context", &vs), 0);
    ASSERT_EQ(vs.count, 1u);
    EXPECT_STREQ(vs.values[0], "before");
    EXPECT_LT(DDBWrite("\\ACME\\Staff\\jsmith", "Given Name", &vs), 0);
    EXPECT_EQ(DDBVerifyPassword("\\ACME\\Staff\\jsmith", "Correct-Horse-1", &vs), 0);
    DDBDestroyValueStruct(&vs);
}

TEST(DirectoryStorage, FailedLookupsFindNothing) {
    DirectoryFixture dir(kDirectory);
    ASSERT_TRUE(RunDirectorySql(dir.dbPath(), "DROP TABLE objects"));
    DDBEnumStruct es;
    DDBInitEnumStruct(&es);
    EXPECT_EQ(DDBEnumerateObjectsEx("\\ACME\\Staff", "User", 0, &es, nullptr), nullptr);
    DDBDestroyEnumStruct(&es);
    EXPECT_EQ(DDBIsObject("\\ACME\\Staff\\jsmith", 0), 0);
    char user[DDB_MAX_NAME];
    unsigned int address;
    EXPECT_EQ(MSGFindUser("jsmith", user, nullptr, &address, nullptr), 0);
    EXPECT_LT(Read("\\ACME\\Staff\\jsmith", "Given Name").size(), 1u);
    int n = 0;
    Read("\\ACME\\Staff\\jsmith", "Given Name", nullptr, &n);
    EXPECT_LT(n, 0);
}

TEST(DirectoryStorage, ReadersAreNotBlockedByAnOpenWrite) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "holds SQLite's write lock itself";
    DirectoryFixture dir(kDirectory);
    // Another writer holds the write lock with a change not yet committed.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.dbPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "BEGIN IMMEDIATE; UPDATE attributes SET value = 'Uncommitted'"
                           " WHERE name = 'Given Name'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Given Name"), Values{"John"});
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // Committed: the next read sees it (no connection keeps an old picture).
    EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Given Name"), Values{"Uncommitted"});
}

TEST(DirectoryStorage, MissingOrForeignDatabaseReadsAsAbsent) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "about SQLite files";
    DirectoryFixture dir("");
    std::string foreign = dir.folder() + "/foreign.db";
    {
        std::ofstream out(foreign);
        out << "this is not a database at all, just some text in a file\n";
    }
    std::string otherSqlite = dir.folder() + "/other.db";
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(otherSqlite.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    for (std::string path : {dir.folder() + "/missing.db", foreign, otherSqlite}) {
        DDBClose();
        setenv("VELMORA_DIRECTORY", path.c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(DDBInit(), 0) << path;
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(path), std::string::npos) << said;  // names the file
        int n = -99;
        EXPECT_TRUE(Read("\\ACME\\Velmora", "Velmora:Official Name", nullptr, &n).empty());
        EXPECT_EQ(n, 0) << path;
        EXPECT_EQ(DDBIsObject("\\ACME", 0), 0);
    }
    std::ifstream gone(dir.folder() + "/missing.db");
    EXPECT_FALSE(gone.good());  // opening never creates the file
}

TEST(DirectoryConcurrency, ReadersSeeWholeWritesOnly) {
    DirectoryFixture dir(kDirectory);
    const int kReaders = 6, kWrites = 60, kValues = 5;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, failed{0}, reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; r++) {
        readers.emplace_back([&] {
            DDBValueStruct vs;
            DDBInitValueStruct("\\ACME\\Staff", &vs);
            for (int i = 0; i < 100000 && !done.load(); i++) {
                DDBFreeValues(&vs);
                int n = DDBRead("jsmith", "Velmora:Proxy List", &vs);
                if (n < 0) failed++;
                reads++;
                // Either the three values of the import or five of one write.
                if (n == 3) continue;
                if (n != kValues) {
                    torn++;
                    continue;
                }
                for (int k = 1; k < kValues; k++)
                    if (strcmp(vs.values[k], vs.values[0]) != 0) torn++;
            }
            DDBDestroyValueStruct(&vs);
        });
    }
    DDBValueStruct w;
    DDBInitValueStruct(nullptr, &w);
    for (int g = 0; g < kWrites; g++) {
        DDBFreeValues(&w);
        for (int k = 0; k < kValues; k++) DDBAddValue(("gen-" + std::to_string(g)).c_str(), &w);
        EXPECT_EQ(DDBWrite("\\ACME\\Staff\\jsmith", "Velmora:Proxy List", &w), 1);
    }
    DDBDestroyValueStruct(&w);
    done = true;
    for (auto &t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(Read("\\ACME\\Staff\\jsmith", "Velmora:Proxy List"),
              Values(kValues, "gen-" + std::to_string(kWrites - 1)));
}

TEST(DirectoryValues, StructureOperations) {
    DDBValueStruct *vs = DDBInitValueStruct("\\ACME", nullptr);
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(vs->count, 0u);
    EXPECT_STREQ(vs->context, "\\ACME");
    for (int i = 0; i < 20; i++) EXPECT_EQ(DDBAddValue(std::to_string(i).c_str(), vs), 1);
    EXPECT_EQ(vs->count, 20u);
    EXPECT_EQ(DDBFreeValue(0, vs), 1);
    EXPECT_EQ(DDBFreeValue(18, vs), 1);  // the last one
    EXPECT_EQ(DDBFreeValue(18, vs), 0);  // past the end
    ASSERT_EQ(vs->count, 18u);
    EXPECT_STREQ(vs->values[0], "1");
    EXPECT_STREQ(vs->values[17], "18");
    EXPECT_EQ(DDBAddValue(nullptr, vs), 0);

    DDBValueStruct other;
    DDBInitValueStruct(nullptr, &other);
    EXPECT_EQ(DDBShareContext(&other, vs), 1);
    EXPECT_STREQ(other.context, "\\ACME");
    EXPECT_NE(other.context, vs->context);  // a copy: each structure owns its own
    EXPECT_EQ(DDBSetValueStructContext(nullptr, &other), 1);
    EXPECT_EQ(other.context, nullptr);
    EXPECT_EQ(DDBSetValueStructContext(vs->context, vs), 1);  // re-tie to itself
    EXPECT_STREQ(vs->context, "\\ACME");

    EXPECT_EQ(DDBFreeValues(vs), 1);
    EXPECT_EQ(vs->count, 0u);
    EXPECT_STREQ(vs->context, "\\ACME");  // the binding stays
    EXPECT_EQ(DDBAddValue("again", vs), 1);
    EXPECT_STREQ(vs->values[0], "again");
    EXPECT_EQ(DDBDestroyValueStruct(vs), 1);
    EXPECT_EQ(DDBDestroyValueStruct(&other), 1);
}

}  // namespace
