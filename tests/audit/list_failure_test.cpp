// A directory that cannot list a context's users to the end: the audit
// must not pass for a complete one.  The directory library's fault hook
// makes the context's lookup, or the read of the second part of a list of
// 300 users (the list is read 256 names at a time), fail as a damaged file
// would.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <vector>

#include "../../platform/directory/directory_testing.h"
#include "audit_test_support.h"
#include "directory_fixture.h"
#include "globals.h"
#include "options.h"
#include "scan.h"

namespace {

using audittest::ReadValues;
using audittest::ServerText;
using audittest::UserText;

const char kStaff[] = "\\ACME\\Staff";
const char kSales[] = "\\ACME\\Sales";
const char kAccounting[] = "Velmora:Accounting Data";
const int kUsers = 300;

std::string StaffUser(int i) {
    char name[32];
    snprintf(name, sizeof name, "%s\\user%04d", kStaff, i);
    return name;
}

class ListFailureTest : public ::testing::Test {
  protected:
    void SetUp() override {
        snprintf(AuditLog, sizeof AuditLog, "%s", (folder_ / "qrtaudit.log").c_str());
        snprintf(AuditDetails, sizeof AuditDetails, "%s", (folder_ / "qrtaudit.csv").c_str());
        std::string text = ServerText(folder_ / "store", {kStaff, kSales});
        for (int i = 0; i < kUsers; i++) text += UserText(StaffUser(i));
        text += UserText(std::string(kSales) + "\\zed");
        directory_ = std::make_unique<DirectoryFixture>(text);
        setenv("VELMORA_LOG_STDERR", "1", 1);
    }
    void TearDown() override {
        DDBTestSetFault(DDB_FAULT_NONE, 0);
        unsetenv("VELMORA_LOG_STDERR");
        Exiting = 0;
        Detailed = 0;
        Progress = 1;
    }
    // qrtaudit's whole run, in process; its screen and log lines.
    int Run(std::vector<std::string> args) {
        args.insert(args.begin(), "qrtaudit");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = RunAudit(static_cast<int>(args.size()), argv.data());
        screen_ = testing::internal::GetCapturedStdout();
        log_ = testing::internal::GetCapturedStderr();
        DDBInit();  // RunAudit closes the directory at its end
        return status;
    }
    int AuditedUsers() {
        int n = 0;
        for (int i = 0; i < kUsers; i++)
            if (!ReadValues(StaffUser(i), kAccounting).empty()) n++;
        return n;
    }

    TempFolder folder_;
    std::unique_ptr<DirectoryFixture> directory_;
    std::string screen_, log_;
};

TEST_F(ListFailureTest, CompleteListsStillEndInACertifiedAudit) {
    ASSERT_EQ(0, Run({"-q"}));
    EXPECT_NE(std::string::npos, screen_.find("QRTAUDIT: Audit complete.")) << screen_;
    EXPECT_NE(std::string::npos, ReadWholeFile(AuditLog).find("Control ID:"));
    EXPECT_EQ(kUsers, AuditedUsers());
}

TEST_F(ListFailureTest, ReadErrorPartWayThroughTheListIsAFailedAudit) {
    DDBTestSetFault(DDB_FAULT_ENUM_BATCH, 1);
    ASSERT_EQ(1, Run({"-q", "-d"}));

    // The context and the reason, on the screen and in the log at LOG_ERR.
    std::regex named(
        "\rQRTAUDIT: Cannot list the users of context \\\\ACME\\\\Staff: the list "
        "could not be read to its end \\([^)]*\\)\r\n");
    EXPECT_TRUE(std::regex_search(screen_, named)) << screen_;
    EXPECT_NE(std::string::npos, screen_.find("QRTAUDIT: Failed to complete audit, error: -4!"))
        << screen_;
    EXPECT_EQ(std::string::npos, screen_.find("Audit complete")) << screen_;
    EXPECT_NE(std::string::npos, log_.find("Cannot list the users of context \\ACME\\Staff"))
        << log_;

    // No summary, so no control identifier certifies the part that was read.
    EXPECT_FALSE(audittest::Exists(AuditLog));
    // The users audited before the failure keep their new values; the
    // second context was not started.
    EXPECT_EQ(256, AuditedUsers());
    EXPECT_TRUE(ReadValues(std::string(kSales) + "\\zed", kAccounting).empty());
}

TEST_F(ListFailureTest, ContextThatCannotBeLookedUpIsAFailedAudit) {
    DDBTestSetFault(DDB_FAULT_ENUM_LOOKUP, 0);
    Progress = 0;
    EXPECT_EQ(AUDIT_LIST_FAILED, AuditUsers(audittest::kAgentName, 0, REPORT_DEFAULT));
    EXPECT_FALSE(audittest::Exists(AuditLog));
    EXPECT_EQ(0, AuditedUsers());
}

// The library's side: the end of a list, a context that does not exist and
// a failure are told apart after the NULL.
TEST_F(ListFailureTest, EnumerationTellsTheEndFromAFailure) {
    const struct {
        const char *name;
        int fault, pass;
        const char *context;
        int returned, failed;
    } cases[] = {
        {"whole list", DDB_FAULT_NONE, 0, kStaff, kUsers, 0},
        {"no such context", DDB_FAULT_NONE, 0, "\\ACME\\Nowhere", 0, 0},
        {"lookup fails", DDB_FAULT_ENUM_LOOKUP, 0, kStaff, 0, 1},
        {"first part fails", DDB_FAULT_ENUM_BATCH, 0, kStaff, 0, 1},
        {"second part fails", DDB_FAULT_ENUM_BATCH, 1, kStaff, 256, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DDBTestSetFault(c.fault, c.pass);
        DDBEnumStruct es;
        DDBInitEnumStruct(&es);
        int returned = 0;
        while (DDBEnumerateObjectsEx(c.context, "User", 0, &es, nullptr)) returned++;
        char reason[128] = "unchanged";
        EXPECT_EQ(c.failed, DDBEnumerationFailed(&es, reason, sizeof reason));
        EXPECT_EQ(c.failed != 0, reason[0] != 0) << reason;
        EXPECT_EQ(c.returned, returned);
        DDBDestroyEnumStruct(&es);
        DDBTestSetFault(DDB_FAULT_NONE, 0);
    }
}

}  // namespace
