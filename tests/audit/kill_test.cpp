// qrtaudit killed with SIGKILL while it writes the audit values back, at
// several points of the scan: the directory database stays whole (SQLite's
// own integrity check and the directory's consistency check both pass),
// every user's accounting values are either exactly as before or exactly
// as a finished write-back leaves them, and a run started afterwards
// completes and leaves every user with one audit value.
//
// (tests/audit/run_test.cpp, KilledRunLeavesEachUserAsBeforeOrFullyUpdated,
// kills one run after 100 users; these cases add the database checks, more
// kill points, the detailed report and the run after the kill.)
#include <ctype.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

using audittest::AuditChild;
using audittest::MakeRunFolder;
using audittest::ReadValues;
using audittest::ServerText;
using audittest::UserText;

const char kStaff[] = "\\ACME\\Staff";
const char kAccounting[] = "Velmora:Accounting Data";
// Enough users that the run is far from its end at every kill point, even
// on a slow machine.
const int kUsers = 2000;

// Accounting values every user starts with: a signup address, an earlier
// audit value (the one a write-back replaces), a signup time.
const std::vector<std::string> kBefore = {"Signup-EMail-Address: u@x.example", "Audit:1,",
                                          "Signup-Time: 2020-01-01 10:00:00"};

std::string User(int i) {
    char name[32];
    snprintf(name, sizeof name, "user%04d", i);
    return std::string(kStaff) + "\\" + name;
}

std::string DirectoryText(const std::string &store) {
    std::string text = ServerText(store, {kStaff});
    for (int i = 0; i < kUsers; i++) {
        std::vector<std::string> lines;
        for (const std::string &v : kBefore) lines.push_back(std::string(kAccounting) + ": " + v);
        text += UserText(User(i), lines);
    }
    return text;
}

// SQLite's own check of the database file, as a separate connection sees
// it (the killed writer's unfinished transaction is rolled back here).
std::string IntegrityCheck(const std::string &path) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open " + path;
    }
    std::string result;
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            if (!result.empty()) result += "; ";
            result += reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        }
    } else {
        result = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return result;
}

// "Audit:" and a number of seconds and a comma, then the rest; the length
// of that head, or 0 when value does not start with one.
size_t AuditHead(const std::string &value) {
    const std::string prefix = "Audit:";
    if (value.compare(0, prefix.size(), prefix) != 0) return 0;
    size_t p = prefix.size();
    while (p < value.size() && isdigit((unsigned char)value[p])) p++;
    if (p == prefix.size() || p >= value.size() || value[p] != ',') return 0;
    return p + 1;
}

// The value a write-back adds: the audit text alone, or (with the
// detailed report) the text followed by the user's row.
enum AuditShape { AUDIT_TEXT, AUDIT_ROW };

bool IsAuditValue(const std::string &value, AuditShape shape) {
    size_t head = AuditHead(value);
    if (head == 0) return false;
    if (shape == AUDIT_TEXT) return head == value.size();
    const std::string row = "\\ACME\\Staff,user";
    return value.compare(head, row.size(), row) == 0;
}

// The accounting values of a user that a finished write-back leaves: the
// earlier audit value removed, this run's added at the end.
bool IsUpdated(const std::vector<std::string> &values, AuditShape shape) {
    return values.size() == 3 && values[0] == kBefore[0] && values[1] == kBefore[2] &&
           IsAuditValue(values[2], shape) && values[2] != kBefore[1];
}

struct KillPoint {
    const char *name;
    std::vector<std::string> args;
    const char *output;  // the progress text after which the run is killed
    AuditShape audit;    // the value a finished write-back adds
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KillPoint &point, std::ostream *os) { *os << point.name; }

class AuditKillTest : public ::testing::TestWithParam<KillPoint> {};

TEST_P(AuditKillTest, DirectoryStaysWholeAndEveryUserOldOrNew) {
    const KillPoint &point = GetParam();
    TempFolder folder;
    DirectoryFixture directory(DirectoryText(folder / "store"));
    std::string run = MakeRunFolder(folder);
    {
        AuditChild child(point.args, run);
        ASSERT_TRUE(child.WaitForOutput(point.output)) << child.output();
        child.Signal(SIGKILL);
        child.Finish();
    }

    EXPECT_EQ(IntegrityCheck(directory.dbPath()), "ok");
    std::vector<std::string> problems, warnings;
    std::string error;
    EXPECT_EQ(DirectoryCheck(directory.dbPath(), &problems, &warnings, &error), 1) << error;
    EXPECT_TRUE(problems.empty()) << problems[0];

    int updated = 0;
    for (int i = 0; i < kUsers; i++) {
        std::vector<std::string> values = ReadValues(User(i), kAccounting);
        if (values == kBefore) continue;
        EXPECT_TRUE(IsUpdated(values, point.audit))
            << User(i) << ": neither old nor new, " << values.size() << " values";
        updated++;
    }
    EXPECT_LT(updated, kUsers) << "the run was not killed before its end";

    // A run after the kill goes through and leaves one audit value each.
    std::string out;
    ASSERT_EQ(audittest::RunAudit({"-q"}, run, &out), 0);
    EXPECT_NE(out.find("Audit complete"), std::string::npos) << out;
    for (int i = 0; i < kUsers; i++) {
        std::vector<std::string> values = ReadValues(User(i), kAccounting);
        EXPECT_TRUE(IsUpdated(values, AUDIT_TEXT)) << User(i);
    }
    EXPECT_EQ(IntegrityCheck(directory.dbPath()), "ok");
}

const KillPoint kKillPoints[] = {
    {"AtTheFirstUser", {}, "000000 (", AUDIT_TEXT},
    {"AfterOneHundredUsers", {}, "000100 (", AUDIT_TEXT},
    {"AfterThreeHundredUsers", {}, "000300 (", AUDIT_TEXT},
    {"DetailedAfterTwoHundredUsers", {"-d"}, "000200 (", AUDIT_ROW},
};

INSTANTIATE_TEST_SUITE_P(Points, AuditKillTest, ::testing::ValuesIn(kKillPoints),
                         [](const ::testing::TestParamInfo<KillPoint> &info) {
                             return std::string(info.param.name);
                         });

// Killed again and again at moments spread over the scan, so that some
// kills land inside a write-back: after each one the database is whole and
// no user is half written.
TEST(AuditKillRepeatedly, NoKillLeavesAUserHalfWritten) {
    TempFolder folder;
    DirectoryFixture directory(DirectoryText(folder / "store"));
    std::string run = MakeRunFolder(folder);
    std::mt19937 random(2026);
    const int kRounds = 12;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            AuditChild child({}, run);
            ASSERT_TRUE(child.WaitForOutput("Progress:")) << child.output();
            struct timespec pause = {0, (long)(random() % 40) * 1000000L};
            nanosleep(&pause, nullptr);
            child.Signal(SIGKILL);
            child.Finish();
        }
        ASSERT_EQ(IntegrityCheck(directory.dbPath()), "ok");
        for (int i = 0; i < kUsers; i++) {
            std::vector<std::string> values = ReadValues(User(i), kAccounting);
            ASSERT_TRUE(values == kBefore || IsUpdated(values, AUDIT_TEXT))
                << User(i) << ": neither old nor new, " << values.size() << " values";
        }
    }
}

}  // namespace
