// Fields of the CSV row and of the audit value: an over-long value is cut
// within its own field, so that every row keeps its 28 fields; a feature
// disabled for the user shows as off in its column, the Quota column too.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "directory_fixture.h"
#include "globals.h"
#include "options.h"
#include "reports.h"
#include "scan.h"

namespace {

using audittest::CrLfLines;
using audittest::ReadValues;
using audittest::ServerText;
using audittest::Split;
using audittest::UserText;

const char kStaff[] = "\\ACME\\Staff";
const char kAccounting[] = "Velmora:Accounting Data";
// Columns of a row with the default options: 12, the 13 features, 3 signup.
const size_t kRowFields = 28;
const size_t kQuotaField = 12 + 8;

class RowFieldsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        snprintf(AuditLog, sizeof AuditLog, "%s", (folder_ / "qrtaudit.log").c_str());
        snprintf(AuditDetails, sizeof AuditDetails, "%s", (folder_ / "qrtaudit.csv").c_str());
        Progress = 0;
        Exiting = 0;
    }
    void TearDown() override {
        Progress = 1;
        Detailed = 0;
    }
    // Runs the default audit with the CSV; the rows by user name, and what
    // the run printed.
    std::map<std::string, std::vector<std::string>> Audit(std::string *screen) {
        Detailed = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(1, AuditUsers(audittest::kAgentName, 0, REPORT_DEFAULT));
        *screen = testing::internal::GetCapturedStdout();
        std::map<std::string, std::vector<std::string>> rows;
        std::vector<std::string> lines = CrLfLines(ReadWholeFile(AuditDetails));
        for (size_t i = 1; i < lines.size(); i++) {
            std::vector<std::string> fields = Split(lines[i], ",");
            EXPECT_EQ(kRowFields, fields.size()) << lines[i].substr(0, 200);
            if (fields.size() > 2) rows[fields[2]] = fields;
        }
        return rows;
    }
    TempFolder folder_;
};

TEST_F(RowFieldsTest, OverLongParentIsCutInItsFieldAndTheRowKeepsAllFields) {
    const std::string s = std::string(kStaff) + "\\";
    const std::string longName(20000, 'p');
    // A multi-byte character across the cut: the cut backs up to its start.
    const std::string wideName = std::string(AUDIT_FIELD_MAX - 1, 'q') + "\xc3\xa9" + "tail";
    std::string text = ServerText(folder_ / "store", {kStaff});
    text += UserText(s + "alice", {"ZOLT:ParentObject: \\ACME\\" + longName,
                                   "Velmora:Accounting Data: Signup-Time: 2026-01-01"});
    text += UserText(s + "bob", {"ZOLT:ParentObject: \\ACME\\" + wideName});
    text += UserText(s + "carol", {"ZOLT:ParentObject: \\ACME\\Staff\\alice"});
    DirectoryFixture directory(text);

    std::string screen;
    auto rows = Audit(&screen);
    ASSERT_EQ(3u, rows.size());
    EXPECT_EQ(std::string(AUDIT_FIELD_MAX, 'p'), rows["alice"][3]);
    EXPECT_EQ(std::string(AUDIT_FIELD_MAX - 1, 'q'), rows["bob"][3]);
    EXPECT_EQ("alice", rows["carol"][3]);
    // The fields after the cut one are all there, the signup date too.
    EXPECT_EQ("0", rows["alice"][kQuotaField]);
    EXPECT_EQ("202 -01-01", rows["alice"][27]);

    // The written-back value is the row before its signup columns, whole.
    std::vector<std::string> values = ReadValues(s + "alice", kAccounting);
    ASSERT_EQ(2u, values.size());
    std::vector<std::string> stored = Split(values[1], ",");
    ASSERT_EQ(kRowFields - 3, stored.size());
    EXPECT_EQ(std::vector<std::string>(rows["alice"].begin(), rows["alice"].end() - 3), stored);

    // Said once, however many rows were cut.
    size_t first = screen.find("longer than 4095 bytes");
    ASSERT_NE(std::string::npos, first) << screen;
    EXPECT_EQ(std::string::npos, screen.find("longer than", first + 1)) << screen;
    EXPECT_NE(std::string::npos, screen.find("2 rows had a field")) << screen;
}

TEST_F(RowFieldsTest, NothingCutNothingSaid) {
    std::string text = ServerText(folder_ / "store", {kStaff});
    text += UserText(std::string(kStaff) + "\\alice");
    DirectoryFixture directory(text);
    std::string screen;
    Audit(&screen);
    EXPECT_EQ("", screen);
}

// "Velmora:Disabled Features" turns a feature off for both forms of the
// feature call: the Quota column of a user whose quota feature (11) is
// disabled is 0 whatever its quota values say.
TEST_F(RowFieldsTest, DisabledQuotaFeatureShowsNoQuota) {
    const std::string s = std::string(kStaff) + "\\";
    std::string text = ServerText(folder_ / "store", {kStaff});
    text += UserText(s + "own", {"Velmora:Disabled Features: 11", "Velmora:Use Quota: 1",
                                 "Velmora:Quota Value: 99"});
    text += UserText(s + "kept", {"Velmora:Disabled Features: 2", "Velmora:Use Quota: 1",
                                  "Velmora:Quota Value: 99"});
    DirectoryFixture directory(text);
    std::string screen;
    auto rows = Audit(&screen);
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("0", rows["own"][kQuotaField]);
    EXPECT_EQ("99", rows["kept"][kQuotaField]);
    EXPECT_EQ("0", rows["kept"][12 + 1]);  // POP, feature 2
    std::vector<std::string> values = ReadValues(s + "own", kAccounting);
    ASSERT_EQ(1u, values.size());
    EXPECT_EQ("0", Split(values[0], ",")[kQuotaField]);
}

}  // namespace
