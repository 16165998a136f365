// Write batches of the directory library: what other processes and the
// writing thread see at each commit, nesting, what a failed write or a
// failed commit inside a batch leaves behind, writes to objects that do not
// exist, and a thread that ends inside a batch.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "../../platform/directory/directory_testing.h"
#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

const char kStaff[] = "\\ACME\\Staff";
const char kAttribute[] = "Velmora:Accounting Data";
const int kUsers = 12;
// Long enough that no commit comes from the clock in these tests, even on
// a slow machine: every commit is the one the write count asks for.
const unsigned int kNoTimeLimit = 10 * 60 * 1000;

std::string User(int i) { return std::string(kStaff) + "\\user" + std::to_string(i); }
std::string OldValue(int i) { return "old " + std::to_string(i); }
std::string NewValue(int i) { return "new " + std::to_string(i); }

std::string DirectoryText() {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Staff\nobjectClass: Container\n";
    for (int i = 0; i < kUsers; i++)
        text +=
            "\ndn: " + User(i) + "\nobjectClass: User\n" + kAttribute + ": " + OldValue(i) + "\n";
    return text;
}

int Write(int i, const std::string &value) {
    return WriteValues(User(i).c_str(), kAttribute, {value});
}

// How many users show their new value to another process (dirtool's
// export of the container).
int CommittedElsewhere(const DirectoryFixture &directory) {
    std::string command = std::string(DIRTOOL_PATH) + " --db '" + directory.dbPath() +
                          "' export '" + kStaff + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0) {
        ADD_FAILURE() << out;
        return -1;
    }
    int count = 0;
    for (size_t at = out.find(": new "); at != std::string::npos; at = out.find(": new ", at + 1))
        count++;
    return count;
}

// What the writing thread itself reads.
int CommittedHere() {
    int count = 0;
    for (int i = 0; i < kUsers; i++)
        count += ReadFirstValue(User(i).c_str(), kAttribute) == NewValue(i);
    return count;
}

void ExpectConsistent(const DirectoryFixture &directory) {
    std::vector<std::string> problems, warnings;
    std::string error;
    EXPECT_EQ(1, DirectoryCheck(directory.dbPath(), &problems, &warnings, &error)) << error;
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// The users whose value is the new one, in order ("" marks one that still
// has its old value exactly; anything else is a failure).
std::string Written() {
    std::string shown;
    for (int i = 0; i < kUsers; i++) {
        std::vector<std::string> values = ReadValues(User(i).c_str(), kAttribute);
        if (values == std::vector<std::string>{NewValue(i)})
            shown += "n";
        else if (values == std::vector<std::string>{OldValue(i)})
            shown += "o";
        else
            shown += "?";
    }
    return shown;
}

TEST(DirectoryWriteBatch, EachCommitShowsWholeToOtherProcessesAndTheThread) {
    DirectoryFixture directory(DirectoryText());
    ASSERT_EQ(1, DDBBeginWriteBatch(5, kNoTimeLimit));
    // Nested: only the outer pair counts.
    ASSERT_EQ(1, DDBBeginWriteBatch(1, 1));
    // The writes after which the batch's commits come: none, then five,
    // then ten; a reader in another process, which is not held up by the
    // open transaction, sees exactly the committed ones.
    const struct {
        int written;
        int committed;
    } kSteps[] = {{1, 0}, {4, 0}, {5, 5}, {9, 5}, {10, 10}, {12, 10}};
    int next = 0;
    for (const auto &step : kSteps) {
        for (; next < step.written; next++) ASSERT_EQ(1, Write(next, NewValue(next)));
        SCOPED_TRACE("after " + std::to_string(step.written) + " writes");
        EXPECT_EQ(step.committed, CommittedElsewhere(directory));
        EXPECT_EQ(step.committed, CommittedHere());
    }
    EXPECT_EQ(1, DDBEndWriteBatch());  // the inner level: nothing committed
    EXPECT_EQ(10, CommittedElsewhere(directory));
    EXPECT_EQ(1, DDBEndWriteBatch());
    EXPECT_EQ(kUsers, CommittedElsewhere(directory));
    EXPECT_EQ(std::string(kUsers, 'n'), Written());
    EXPECT_EQ(0u, DDBTakeUndoneWrites());
    // Outside a batch again: a stray End does nothing, writes commit at once.
    EXPECT_EQ(0, DDBEndWriteBatch());
    ASSERT_EQ(1, Write(0, "again"));
    EXPECT_EQ("again", ReadFirstValue(User(0).c_str(), kAttribute));
    ExpectConsistent(directory);
}

// A write refused by the database (a trigger of its own, as a damaged or
// full database would refuse it) undoes the writes of the open transaction
// only: the users of earlier commits keep their new values, the ones of
// the open transaction their old ones, and the batch goes on.
TEST(DirectoryWriteBatch, RefusedWriteUndoesTheOpenTransactionOnly) {
    DirectoryFixture directory(DirectoryText());
    std::string poison = DirectoryOnPostgres()
                             ? "CREATE FUNCTION poison() RETURNS trigger LANGUAGE plpgsql AS $$"
                               " BEGIN IF NEW.value = 'poison'::bytea THEN"
                               " RAISE EXCEPTION 'poisoned value'; END IF; RETURN NEW; END $$;"
                               "CREATE TRIGGER poison BEFORE INSERT OR UPDATE ON attributes"
                               " FOR EACH ROW EXECUTE FUNCTION poison();"
                             : "CREATE TRIGGER poison BEFORE INSERT ON attributes"
                               " WHEN NEW.value = 'poison'"
                               " BEGIN SELECT RAISE(ABORT, 'poisoned value'); END;";
    ASSERT_TRUE(RunDirectorySql(directory.dbPath(), poison));
    ASSERT_EQ(1, DDBBeginWriteBatch(4, kNoTimeLimit));
    for (int i = 0; i < 6; i++) ASSERT_EQ(1, Write(i, NewValue(i)));  // commit after 4
    // The third write of the open transaction is refused: either at once,
    // or (an engine that sends writes ahead) at the commit.
    int refused = Write(6, "poison");
    EXPECT_TRUE(refused == 1 || refused == DDB_STORAGE_ERROR) << refused;
    if (refused == 1) {
        // The fourth write commits the transaction, and the commit fails.
        EXPECT_EQ(DDB_STORAGE_ERROR, Write(7, NewValue(7)));
        EXPECT_EQ(3u, DDBTakeUndoneWrites());  // users 4 to 6
    } else {
        EXPECT_EQ(2u, DDBTakeUndoneWrites());  // users 4 and 5
        EXPECT_EQ(1, Write(7, NewValue(7)));
    }
    for (int i = 8; i < kUsers; i++) EXPECT_EQ(1, Write(i, NewValue(i)));
    EXPECT_EQ(1, DDBEndWriteBatch());
    EXPECT_EQ(0u, DDBTakeUndoneWrites());
    EXPECT_EQ(refused == 1 ? "nnnnoooonnnn" : "nnnnooonnnnn", Written());
    ExpectConsistent(directory);
}

// A commit that fails undoes every write it held: the write that asked for
// it returns the failure, the others are counted; an End whose commit fails
// says so.
TEST(DirectoryWriteBatch, FailedCommitsUndoTheirWritesAndAreCounted) {
    DirectoryFixture directory(DirectoryText());
    ASSERT_EQ(1, DDBBeginWriteBatch(3, kNoTimeLimit));
    DDBTestSetFault(DDB_FAULT_COMMIT, 1);  // the first commit works
    for (int i = 0; i < 5; i++) ASSERT_EQ(1, Write(i, NewValue(i)));
    EXPECT_EQ(DDB_STORAGE_ERROR, Write(5, NewValue(5)));
    EXPECT_EQ(2u, DDBTakeUndoneWrites());
    EXPECT_EQ(1, Write(6, NewValue(6)));
    EXPECT_EQ(1, Write(7, NewValue(7)));
    EXPECT_EQ(DDB_STORAGE_ERROR, DDBEndWriteBatch());
    DDBTestSetFault(DDB_FAULT_NONE, 0);
    EXPECT_EQ(2u, DDBTakeUndoneWrites());
    EXPECT_EQ(0u, DDBTakeUndoneWrites());
    EXPECT_EQ("nnnooooooooo", Written());
    ExpectConsistent(directory);

    // The statements of a write failing (the store's own fault) do the same.
    ASSERT_EQ(1, DDBBeginWriteBatch(100, kNoTimeLimit));
    DDBTestSetFault(DDB_FAULT_WRITE, 2);
    EXPECT_EQ(1, Write(3, NewValue(3)));
    EXPECT_EQ(1, Write(4, NewValue(4)));
    EXPECT_EQ(DDB_STORAGE_ERROR, Write(5, NewValue(5)));
    DDBTestSetFault(DDB_FAULT_NONE, 0);
    EXPECT_EQ(2u, DDBTakeUndoneWrites());
    EXPECT_EQ(1, Write(6, NewValue(6)));
    EXPECT_EQ(1, DDBEndWriteBatch());
    EXPECT_EQ("nnnooonooooo", Written());
    ExpectConsistent(directory);
}

TEST(DirectoryWriteBatch, WriteToAMissingObjectChangesNothing) {
    DirectoryFixture directory(DirectoryText());
    ASSERT_EQ(1, DDBBeginWriteBatch(0, 0));
    EXPECT_EQ(1, Write(0, NewValue(0)));  // the transaction's first write
    int missing = WriteValues("\\ACME\\Staff\\nobody", kAttribute, {"x"});
    EXPECT_EQ(1, Write(1, NewValue(1)));
    EXPECT_EQ(1, DDBEndWriteBatch());
    // 0 at once, or (sent ahead) counted when the commit found no object.
    unsigned long undone = DDBTakeUndoneWrites();
    EXPECT_TRUE((missing == 0 && undone == 0) || (missing == 1 && undone == 1))
        << missing << " " << undone;
    EXPECT_EQ(0, DDBIsObject("\\ACME\\Staff\\nobody", 0));
    EXPECT_EQ("nnoooooooooo", Written());
}

TEST(DirectoryWriteBatch, ThreadThatEndsInsideABatchCommitsIt) {
    DirectoryFixture directory(DirectoryText());
    std::thread writer([] {
        ASSERT_EQ(1, DDBBeginWriteBatch(0, kNoTimeLimit));
        for (int i = 0; i < 3; i++) EXPECT_EQ(1, Write(i, NewValue(i)));
    });
    writer.join();
    EXPECT_EQ(3, CommittedElsewhere(directory));
    EXPECT_EQ("nnnooooooooo", Written());
}

}  // namespace
