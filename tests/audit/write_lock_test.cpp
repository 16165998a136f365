// Another writer holding the directory's write lock for the whole audit:
// after a few write-backs in a row that found it locked, the write-back
// stops with one line, the users not written are counted, and the scan
// finishes with its summary.  The library's wait for the lock is cut to
// 50 ms so that the case takes well under a second.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>

#include <chrono>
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
const char kAccounting[] = "Velmora:Accounting Data";
const int kUsers = 10;

std::string StaffUser(int i) { return std::string(kStaff) + "\\user" + std::to_string(i); }

// A second writer: its own SQLite connection inside BEGIN IMMEDIATE.
class LockHolder {
  public:
    explicit LockHolder(const std::string &path) {
        EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db_));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    }
    ~LockHolder() { Release(); }
    void Release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }

  private:
    sqlite3 *db_ = nullptr;
};

class WriteLockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        snprintf(AuditLog, sizeof AuditLog, "%s", (folder_ / "qrtaudit.log").c_str());
        snprintf(AuditDetails, sizeof AuditDetails, "%s", (folder_ / "qrtaudit.csv").c_str());
        Progress = 0;
        Exiting = 0;
        Detailed = 0;
        // Before the fixture: every pooled connection is opened with it.
        DDBTestSetBusyTimeout(50);
        std::string text = ServerText(folder_ / "store", {kStaff});
        for (int i = 0; i < kUsers; i++)
            text += UserText(StaffUser(i), {std::string(kAccounting) + ": Signup-Time: x"});
        directory_ = std::make_unique<DirectoryFixture>(text);
    }
    void TearDown() override {
        directory_.reset();
        DDBTestSetBusyTimeout(0);
        Progress = 1;
    }
    TempFolder folder_;
    std::unique_ptr<DirectoryFixture> directory_;
};

TEST_F(WriteLockTest, LockedDirectoryStopsTheWriteBackNotTheScan) {
    LockHolder writer(directory_->dbPath());
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(1, AuditUsers(audittest::kAgentName, 0, REPORT_DEFAULT));
    auto took = std::chrono::steady_clock::now() - start;
    std::string screen = testing::internal::GetCapturedStdout();

    const std::string stop =
        "\rQRTAUDIT: The directory stayed locked by another writer through 3 write-backs in a "
        "row; the write-back is stopped, the scan goes on.\r\n";
    size_t at = screen.find(stop);
    EXPECT_NE(std::string::npos, at) << screen;
    EXPECT_EQ(std::string::npos, screen.find(stop, at + 1)) << screen;
    EXPECT_NE(std::string::npos, screen.find("Accounting data of " + std::to_string(kUsers) +
                                             " users could not be written."))
        << screen;
    // Three waits of 50 ms, not one per user.
    EXPECT_LT(took, std::chrono::milliseconds(50 * kUsers));
    // The scan went through: every user counted, the summary written.
    EXPECT_NE(std::string::npos,
              ReadWholeFile(AuditLog).find("Usercount:      " + std::to_string(kUsers) + "\r\n"));

    writer.Release();
    for (int i = 0; i < kUsers; i++)
        EXPECT_EQ(std::vector<std::string>{"Signup-Time: x"},
                  ReadValues(StaffUser(i), kAccounting));
}

// A lock that is let go in time costs only the users it held up: the
// count of timeouts starts again after a write that went in.
TEST_F(WriteLockTest, ShortLockDoesNotStopTheWriteBack) {
    {
        LockHolder writer(directory_->dbPath());
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        DDBAddValue("x", &vs);
        EXPECT_EQ(DDB_LOCK_TIMEOUT, DDBWrite(StaffUser(0).c_str(), "Probe", &vs));
        DDBDestroyValueStruct(&vs);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(1, AuditUsers(audittest::kAgentName, 0, REPORT_DEFAULT));
    std::string screen = testing::internal::GetCapturedStdout();
    EXPECT_EQ("", screen);
    for (int i = 0; i < kUsers; i++) EXPECT_EQ(2u, ReadValues(StaffUser(i), kAccounting).size());
}

}  // namespace
