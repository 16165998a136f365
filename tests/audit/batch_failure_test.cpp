// The write-back goes to the directory in batches of many users per
// transaction: a write the database refuses, or a commit that fails, costs
// the users of the open batch only.  They keep their values exactly as
// before, the users of earlier commits and of later ones are written back,
// each user not written is counted once, and the run ends with the "Not
// written" line and exit status 2.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "../../platform/directory/directory_testing.h"
#include "audit_test_support.h"
#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"
#include "globals.h"
#include "options.h"
#include "scan.h"

namespace {

using audittest::MakeRunFolder;
using audittest::ReadValues;
using audittest::ServerText;
using audittest::UserText;

const char kStaff[] = "\\ACME\\Staff";
const char kAccounting[] = "Velmora:Accounting Data";
const char kBefore[] = "Signup-Time: 2020-01-01";
const int kUsers = 10;

std::string StaffUser(int i) { return std::string(kStaff) + "\\user" + std::to_string(i); }

std::string StaffText(const std::string &store) {
    std::string text = ServerText(store, {kStaff});
    for (int i = 0; i < kUsers; i++)
        text += UserText(StaffUser(i), {std::string(kAccounting) + ": " + kBefore});
    return text;
}

// "o" for each user whose values are exactly as before, "n" for each one
// written back (its value and one audit value), "?" for anything else.
std::string Shown() {
    std::string shown;
    for (int i = 0; i < kUsers; i++) {
        std::vector<std::string> values = ReadValues(StaffUser(i), kAccounting);
        if (values == std::vector<std::string>{kBefore})
            shown += "o";
        else if (values.size() == 2 && values[0] == kBefore && values[1].rfind("Audit:", 0) == 0 &&
                 values[1].back() == ',')
            shown += "n";
        else
            shown += "?";
    }
    return shown;
}

void ExpectConsistent(const DirectoryFixture &directory) {
    std::vector<std::string> problems, warnings;
    std::string error;
    EXPECT_EQ(1, DirectoryCheck(directory.dbPath(), &problems, &warnings, &error)) << error;
    EXPECT_TRUE(problems.empty()) << problems.front();
}

// qrtaudit itself, against a database that refuses one user's write (a
// trigger, as a damaged database refuses a page): all ten users are in the
// first batch, so the refused user and the six before it are not written;
// the three after it go in the next transaction.
TEST(AuditBatchFailureTest, RefusedWriteCostsTheOpenBatchAndEndsWithStatus2) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "sets an SQLite trigger";
    TempFolder folder;
    DirectoryFixture directory(StaffText(folder / "store"));
    ASSERT_TRUE(RunDirectorySql(directory.dbPath(),
                                "CREATE TRIGGER refuse BEFORE INSERT ON attributes"
                                " WHEN NEW.object_id = (SELECT id FROM objects WHERE name = '" +
                                    StaffUser(6) +
                                    "') BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    std::string run = MakeRunFolder(folder);
    std::string out;
    ASSERT_EQ(AUDIT_EXIT_OUTPUT_FAILED, audittest::RunAudit({"-q"}, run, &out));
    // The count, the result line (its elapsed time varies), the outputs not
    // written, and nothing else.
    const std::string count = "\rQRTAUDIT: Accounting data of 7 users could not be written.\r\n";
    const std::string missing = "\rQRTAUDIT: Not written: the write-back of the audit values.\r\n";
    ASSERT_EQ(0u, out.find(count)) << out;
    size_t result = out.find("\rQRTAUDIT: Audit complete. Elapsed time: ");
    EXPECT_EQ(count.size(), result) << out;
    size_t end = out.find(" seconds.\r\n", result);
    ASSERT_NE(std::string::npos, end) << out;
    EXPECT_EQ(missing, out.substr(end + 11)) << out;
    EXPECT_EQ("ooooooonnn", Shown());
    ExpectConsistent(directory);
}

class AuditBatchCommitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        snprintf(AuditLog, sizeof AuditLog, "%s", (folder_ / "qrtaudit.log").c_str());
        snprintf(AuditDetails, sizeof AuditDetails, "%s", (folder_ / "qrtaudit.csv").c_str());
        Progress = 0;
        Exiting = 0;
        Detailed = 0;
        directory_ = std::make_unique<DirectoryFixture>(StaffText(folder_ / "store"));
    }
    void TearDown() override {
        DDBTestSetFault(DDB_FAULT_NONE, 0);
        directory_.reset();
        Progress = 1;
    }
    TempFolder folder_;
    std::unique_ptr<DirectoryFixture> directory_;
};

// The batch's last commit, at the end of the scan, fails: every user it
// held is counted, none is changed, and the scan still completes.
TEST_F(AuditBatchCommitTest, FailedLastCommitCountsEveryUserItHeld) {
    DDBTestSetFault(DDB_FAULT_COMMIT, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, AuditUsers(audittest::kAgentName, 0, REPORT_DEFAULT));
    std::string screen = testing::internal::GetCapturedStdout();
    DDBTestSetFault(DDB_FAULT_NONE, 0);
    EXPECT_EQ("\rQRTAUDIT: Accounting data of 10 users could not be written.\r\n", screen);
    EXPECT_EQ(OUTPUT_WRITE_BACK, FailedOutputs);
    EXPECT_EQ("oooooooooo", Shown());
    ExpectConsistent(*directory_);

    // The next run writes every user back.
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, AuditUsers(audittest::kAgentName, 0, REPORT_DEFAULT));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, FailedOutputs);
    EXPECT_EQ("nnnnnnnnnn", Shown());
}

}  // namespace
