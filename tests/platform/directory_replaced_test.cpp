// The directory database file replaced or removed under a process that has
// it open: DDBReopenIfReplaced notices the file's new identity, says so and
// starts afresh on the file now at the path (nothing read from the old one
// is served again, the shared cache included); with no file there, reads
// fail as storage errors and DDBCheckReachable says the directory cannot
// be reached, instead of answers that pass for "nothing there".
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

const char kUser[] = "\\ACME\\Staff\\jsmith";

std::string Directory(const char *givenName) {
    return std::string(
               "dn: \\ACME\nobjectClass: Organization\n\n"
               "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
               "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: ") +
           givenName + "\n\n";
}

TEST(DirectoryReplaced, AFileRenamedOverTheDatabaseIsReopened) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "a server has no file to replace";
    DirectoryFixture fixture(Directory("John"));
    // Read in scopes, so that the shared cache keeps the user.
    EXPECT_EQ(FirstValueInScope(kUser, "Given Name"), "John");
    EXPECT_EQ(FirstValueInScope(kUser, "Given Name"), "John");
    EXPECT_EQ(DDBReopenIfReplaced(), 0) << "nothing changed yet";

    std::string other = fixture.folder() + "/other.db";
    std::string error;
    ASSERT_EQ(DirectoryImportText(other, Directory("Jack"), "test", &error), 1) << error;
    ASSERT_EQ(rename(other.c_str(), fixture.dbPath().c_str()), 0);
    // Without the check the open connections go on reading the old file.
    EXPECT_EQ(FirstValueInScope(kUser, "Given Name"), "John");
    EXPECT_EQ(DDBReopenIfReplaced(), 1);
    EXPECT_EQ(FirstValueInScope(kUser, "Given Name"), "Jack");
    EXPECT_EQ(ReadFirstValue(kUser, "Given Name"), "Jack");
    EXPECT_EQ(DDBReopenIfReplaced(), 0) << "reported once";
    EXPECT_EQ(DDBCheckReachable(nullptr, 0), 1);
}

TEST(DirectoryReplaced, ARemovedDatabaseFailsReadsAndIsUnreachable) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "a server has no file to remove";
    DirectoryFixture fixture(Directory("John"));
    char reason[256] = "";
    EXPECT_EQ(DDBCheckReachable(reason, sizeof reason), 1) << reason;
    ASSERT_EQ(unlink(fixture.dbPath().c_str()), 0);
    unlink((fixture.dbPath() + "-wal").c_str());
    unlink((fixture.dbPath() + "-shm").c_str());
    EXPECT_EQ(DDBReopenIfReplaced(), 1);
    int result = 0;
    DirectoryValues values = ReadValues(kUser, "Given Name", nullptr, &result);
    EXPECT_EQ(result, DDB_STORAGE_ERROR);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(DDBCheckReachable(reason, sizeof reason), 0);
    EXPECT_NE(reason[0], 0) << "no reason given";
    EXPECT_EQ(DDBReopenIfReplaced(), 0) << "reported once";

    // A database put back at the path is found at the next check.
    std::string error;
    ASSERT_EQ(DirectoryImportText(fixture.dbPath(), Directory("Jack"), "test", &error), 1) << error;
    EXPECT_EQ(DDBReopenIfReplaced(), 1);
    EXPECT_EQ(DDBCheckReachable(reason, sizeof reason), 1) << reason;
    EXPECT_EQ(ReadFirstValue(kUser, "Given Name"), "Jack");
}

}  // namespace
