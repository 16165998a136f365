// The directory's change log as its readers see it (directory_changes.h):
// every writer's change is in it by object, the audit's figures can be
// left out, a large import is one change of everything, a database made
// before the log gains it on open with its data intact, and a reader
// behind what pruning removed is told so.
#include "directory_changes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

const char kDirectory[] =
    "dn: \\ACME\nobjectClass: Organization\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\n\n"
    "dn: \\ACME\\Staff\\bjones\nobjectClass: User\nGiven Name: Bob\n\n"
    "dn: \\ACME\\Staff\\js\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\\jsmith\n";

// "name(class)" for each change after position, "*" for a change of
// everything, "gone" for an object that no longer exists.
std::vector<std::string> ChangesAfter(uint64_t position, uint64_t *upto = nullptr) {
    DDBChange changes[64];
    uint64_t reached = 0;
    int n = DDBReadChanges(position, changes, 64, &reached);
    if (upto) *upto = reached;
    std::vector<std::string> out;
    if (n < 0) out.push_back("error " + std::to_string(n));
    for (int i = 0; i < n; i++) {
        if (changes[i].everything)
            out.push_back("*");
        else
            out.push_back(std::string(changes[i].object) + "(" +
                          (changes[i].exists ? changes[i].className : "gone") + ")");
    }
    return out;
}

uint64_t Now() {
    uint64_t position = 0;
    EXPECT_EQ(DDBChangePosition(&position), 1);
    return position;
}

using Names = std::vector<std::string>;

TEST(DirectoryChanges, EachWritersChangeIsLoggedByObject) {
    DirectoryFixture dir(kDirectory);
    struct Case {
        const char *what;
        std::function<bool()> write;
        Names changes;
    } cases[] = {
        {"a value written",
         [&] { return WriteValues("\\ACME\\Staff\\bjones", "Surname", {"Jones"}) == 1; },
         {"\\ACME\\Staff\\bjones(User)"}},
        // The alias follows the object it shows.
        {"a value of an alias's target",
         [&] {
             std::string error;
             return DirectorySetAttribute(dir.dbPath(), "\\ACME\\Staff\\jsmith", "Surname",
                                          {"Smith"}, &error) == 1;
         },
         {"\\ACME\\Staff\\jsmith(User)", "\\ACME\\Staff\\js(User)"}},
        {"another program's SQL",
         [&] {
             return RunDirectorySql(dir.dbPath(),
                                    "UPDATE objects SET name = '\\ACME\\Staff\\bj',"
                                    " short = 'bj' WHERE name = '\\ACME\\Staff\\bjones'");
         },
         {"\\ACME\\Staff\\bjones(gone)", "\\ACME\\Staff\\bj(User)"}},
        {"an object removed",
         [&] {
             std::string error;
             return DirectoryDeleteObject(dir.dbPath(), "\\ACME\\Staff\\bj", &error) == 1;
         },
         {"\\ACME\\Staff\\bj(gone)"}},
        {"a container's value",
         [&] { return WriteValues("\\ACME\\Staff", "Velmora:Domain", {"staff.example"}) == 1; },
         {"\\ACME\\Staff(Container)"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        uint64_t before = Now();
        ASSERT_TRUE(k.write());
        uint64_t upto = 0;
        EXPECT_EQ(ChangesAfter(before, &upto), k.changes);
        EXPECT_GT(upto, before);
        EXPECT_EQ(ChangesAfter(upto), Names{});
    }
}

TEST(DirectoryChanges, IgnoredAttributesAndBulkImports) {
    DirectoryFixture dir(kDirectory);
    DDBIgnoreAttributeChanges("Velmora:Accounting Data");
    uint64_t before = Now();
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\bjones", "Velmora:Accounting Data", {"1,2"}), 1);
    EXPECT_EQ(ChangesAfter(before), Names{});
    // A large import logs one change of everything, not one per value.
    std::string text;
    for (int i = 0; i < 1200; i++)
        text += "dn: \\ACME\\Staff\\u" + std::to_string(i) +
                "\nobjectClass: User\nGiven Name: U\nSurname: S\n\n";
    before = Now();
    std::string error;
    ASSERT_EQ(DirectoryImportText(dir.dbPath(), text, "bulk", &error), 1) << error;
    EXPECT_EQ(ChangesAfter(before), Names{"*"});
    // And the next change is logged by object again.
    before = Now();
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\u7", "Surname", {"T"}), 1);
    EXPECT_EQ(ChangesAfter(before), Names{"\\ACME\\Staff\\u7(User)"});
}

// A directory made before the log existed: no log table, no triggers.  Its
// next open adds them, with every object and value kept.
TEST(DirectoryChanges, AnOlderDatabaseGainsTheLogOnOpen) {
    DirectoryFixture dir(kDirectory);
    const char *drop =
        DirectoryOnPostgres()
            ? "DROP TRIGGER objects_logged ON objects;"
              "DROP TRIGGER attributes_logged ON attributes;"
              "DROP TRIGGER objects_truncate_logged ON objects;"
              "DROP TRIGGER attributes_truncate_logged ON attributes;"
              "DROP TABLE directory_change_log;"
              "DROP FUNCTION directory_log_change(), directory_log_truncate();"
              "UPDATE directory_meta SET value = '1' WHERE key = 'version'"
            : "DROP TRIGGER objects_logged_insert; DROP TRIGGER objects_logged_delete;"
              "DROP TRIGGER objects_logged_update;"
              "DROP TRIGGER attributes_logged_insert;"
              "DROP TRIGGER attributes_logged_delete;"
              "DROP TRIGGER attributes_logged_update;"
              "DROP TABLE directory_change_log;"
              "UPDATE directory_meta SET value = '1' WHERE key = 'version'";
    std::string text;
    std::string error;
    ASSERT_EQ(DirectoryExportText(dir.dbPath(), "", &text, &error), 1) << error;
    DDBClose();
    ASSERT_TRUE(RunDirectorySql(dir.dbPath(), drop));
    ASSERT_FALSE(RunDirectorySql(dir.dbPath(), "SELECT 1 FROM directory_change_log"));
    ASSERT_EQ(DDBInit(), 1);
    uint64_t opened = Now();
    EXPECT_TRUE(RunDirectorySql(dir.dbPath(), "SELECT 1 FROM directory_change_log"));
    int changes = 0;
    EXPECT_TRUE(RunDirectorySql(dir.dbPath(),
                                "UPDATE directory_meta SET value = value WHERE key = 'version'"
                                " AND value = '2'",
                                &changes));
    EXPECT_EQ(changes, 1);
    std::string after;
    ASSERT_EQ(DirectoryExportText(dir.dbPath(), "", &after, &error), 1) << error;
    EXPECT_EQ(after, text);
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\bjones", "Surname", {"Jones"}), 1);
    EXPECT_EQ(ChangesAfter(opened), Names{"\\ACME\\Staff\\bjones(User)"});
}

TEST(DirectoryChanges, AReaderBehindWhatWasPrunedIsToldSo) {
    DirectoryFixture dir(kDirectory);
    uint64_t start = Now();
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\bjones", "Surname", {"A"}), 1);
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\bjones", "Surname", {"B"}), 1);
    // Rows written up to now (and before) go; the newest stays.
    ASSERT_EQ(DDBPruneChanges(-10), 1);
    EXPECT_EQ(ChangesAfter(start), Names{"error " + std::to_string(DDB_CHANGES_LOST)});
    EXPECT_EQ(ChangesAfter(Now()), Names{});
    // Nor does another program's delete of every row take the position back.
    uint64_t now = Now();
    ASSERT_TRUE(RunDirectorySql(dir.dbPath(), "DELETE FROM directory_change_log"));
    EXPECT_EQ(Now(), now);
}

}  // namespace
