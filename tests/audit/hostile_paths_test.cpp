// Paths an attacker can shape: a symbolic link planted where the reports
// go, and a user whose short name leads out of the message store.  The
// reports are never written through a link (its target stays as it was)
// and are created readable by owner and group only; a store path that
// would leave the store is not walked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "directory_fixture.h"
#include "globals.h"
#include "options.h"
#include "scan.h"

namespace {

using audittest::CrLfLines;
using audittest::ServerText;
using audittest::Split;
using audittest::TouchAt;
using audittest::UserText;
using audittest::WriteFile;

const char kStaff[] = "\\ACME\\Staff";

class HostilePathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        snprintf(AuditLog, sizeof AuditLog, "%s", (folder_ / "qrtaudit.log").c_str());
        snprintf(AuditDetails, sizeof AuditDetails, "%s", (folder_ / "qrtaudit.csv").c_str());
        Progress = 0;
        Exiting = 0;
        previousMask_ = umask(022);
    }
    void TearDown() override {
        umask(previousMask_);
        Progress = 1;
        Detailed = 0;
    }
    int Audit(unsigned int options, std::string *screen) {
        Detailed = 1;
        testing::internal::CaptureStdout();
        int result = AuditUsers(audittest::kAgentName, 0, options);
        *screen = testing::internal::GetCapturedStdout();
        return result;
    }
    mode_t Mode(const std::string &path) {
        struct stat st;
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return st.st_mode & 07777;
    }
    TempFolder folder_;
    mode_t previousMask_ = 0;
};

TEST_F(HostilePathsTest, ReportsAreNotWrittenThroughPlantedLinks) {
    DirectoryFixture directory(ServerText(folder_ / "store", {kStaff}) +
                               UserText(std::string(kStaff) + "\\alice"));
    const std::string victim = folder_ / "victim", absent = folder_ / "made-by-link";
    WriteFile(victim, "precious\n");
    chmod(victim.c_str(), 0600);
    ASSERT_EQ(0, symlink(victim.c_str(), AuditLog));
    ASSERT_EQ(0, symlink(absent.c_str(), AuditDetails));

    std::string screen;
    EXPECT_EQ(1, Audit(REPORT_DEFAULT, &screen));
    EXPECT_EQ("precious\n", ReadWholeFile(victim));
    EXPECT_EQ(0600u, Mode(victim));
    EXPECT_FALSE(audittest::Exists(absent));
    EXPECT_NE(std::string::npos,
              screen.find(std::string("Cannot create the summary log ") + AuditLog +
                          ": a symbolic link is in its place and is not followed"))
        << screen;
    EXPECT_NE(std::string::npos,
              screen.find(std::string("Cannot create the detailed report ") + AuditDetails +
                          ": a symbolic link is in its place and is not followed"))
        << screen;
}

// Created 0640; an older report readable by everyone is narrowed to it.
TEST_F(HostilePathsTest, ReportsAreForOwnerAndGroup) {
    DirectoryFixture directory(ServerText(folder_ / "store", {kStaff}) +
                               UserText(std::string(kStaff) + "\\alice"));
    WriteFile(AuditDetails, "old report");
    chmod(AuditDetails, 0666);
    std::string screen;
    EXPECT_EQ(1, Audit(REPORT_DEFAULT, &screen));
    EXPECT_EQ(0640u, Mode(AuditLog));
    EXPECT_EQ(0640u, Mode(AuditDetails));
    EXPECT_NE(std::string::npos, ReadWholeFile(AuditDetails).find(",alice,"));
}

TEST_F(HostilePathsTest, ShortNamesThatLeaveTheStoreAreNotWalked) {
    // The store, and a folder beside it with a large file and a login index
    // that the names below would reach.
    const std::string store = folder_ / "store";
    WriteFile(folder_ / "outside/big", std::string(200000, 'x'));
    TouchAt(folder_ / "outside/INBOX.idx", time(nullptr) - 86400);
    TouchAt(store + "/INBOX.idx", time(nullptr) - 86400);
    WriteFile(store + "/good/cur/1", std::string(20000, 'm'));
    const char *hostile[] = {"../outside", "a/../../outside", "..", "."};
    std::string text = ServerText(store, {kStaff});
    for (int i = 0; i < 4; i++) text += UserText(std::string(kStaff) + "\\h" + std::to_string(i));
    text += UserText(std::string(kStaff) + "\\good");
    DirectoryFixture directory(text);
    // dirtool refuses such names; a directory may hold them all the same
    // (written before, or by other tools): renamed in the file itself.
    DDBClose();
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(directory.dbPath().c_str(), &db));
    for (int i = 0; i < 4; i++) {
        std::string sql = std::string("UPDATE objects SET name = '") + kStaff + "\\" + hostile[i] +
                          "', short = '" + hostile[i] + "' WHERE short = 'h" + std::to_string(i) +
                          "'";
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sql;
    }
    sqlite3_close(db);
    DDBInit();

    std::string screen;
    ASSERT_EQ(1, Audit(REPORT_DEFAULT, &screen));
    std::map<std::string, std::vector<std::string>> rows;
    std::vector<std::string> lines = CrLfLines(ReadWholeFile(AuditDetails));
    for (size_t i = 1; i < lines.size(); i++) {
        // "a/../../outside" holds no comma: the fields stay in place.
        std::vector<std::string> fields = Split(lines[i], ",");
        ASSERT_GT(fields.size(), 11u);
        rows[fields[2]] = fields;
    }
    ASSERT_EQ(5u, rows.size());
    for (const char *name : hostile) {
        SCOPED_TRACE(name);
        EXPECT_EQ("", rows[name][8]);    // LastLogin
        EXPECT_EQ("0", rows[name][11]);  // SpaceUsed
        const std::string line = std::string("QRTAUDIT: ") + kStaff + "\\" + name +
                                 ": the short name leaves the message store; its mail "
                                 "directory is not read.\r\n";
        size_t at = screen.find(line);
        EXPECT_NE(std::string::npos, at) << screen;
        EXPECT_EQ(std::string::npos, screen.find(line, at + 1)) << "said more than once";
    }
    EXPECT_NE("0", rows["good"][11]);
}

}  // namespace
