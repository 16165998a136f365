// The user audit scan in process: the eleven counters on a directory where
// each test's case is present once, the option letters that turn tests
// on, the alias test, the CSV rows, the accounting walk under n and m, the
// set-up failures and the progress display.
#include "scan.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "directory_fixture.h"
#include "globals.h"
#include "messaging.h"
#include "options.h"
#include "store_space.h"

namespace {

using audittest::AliasText;
using audittest::CrLfLines;
using audittest::ReadValues;
using audittest::ServerText;
using audittest::Split;
using audittest::TouchAt;
using audittest::UserText;

const char kStaff[] = "\\ACME\\Staff";
const char kSales[] = "\\ACME\\Sales";
const char kAccounting[] = "Velmora:Accounting Data";

class ScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        store_ = folder_ / "store";
        snprintf(AuditLog, sizeof AuditLog, "%s", (folder_ / "qrtaudit.log").c_str());
        snprintf(AuditDetails, sizeof AuditDetails, "%s", (folder_ / "qrtaudit.csv").c_str());
        Progress = 0;
        Detailed = 0;
        Exiting = 0;
        now_ = time(nullptr);
        cutoff_ = static_cast<unsigned int>(now_ - 30 * 86400);
    }
    void TearDown() override {
        Progress = 1;
        Detailed = 0;
        Exiting = 0;
    }

    int Audit(unsigned int options, int detailed) {
        Detailed = detailed;
        return AuditUsers(audittest::kAgentName, cutoff_, options);
    }

    // The counters as the summary log shows them.
    std::map<std::string, unsigned long> Counters() {
        std::map<std::string, unsigned long> counters;
        for (const std::string &line : Split(ReadWholeFile(AuditLog), "\r\n")) {
            size_t colon = line.find(':');
            if (colon == std::string::npos || line.rfind("Date", 0) == 0 ||
                line.rfind("Store", 0) == 0 || line.rfind("Control", 0) == 0 ||
                line.rfind("ZOLT", 0) == 0)
                continue;
            counters[line.substr(0, colon)] = std::stoul(line.substr(colon + 1));
        }
        return counters;
    }

    // The CSV rows by user name (field 2), each split at its commas.
    std::map<std::string, std::vector<std::string>> Rows(std::string *header = nullptr) {
        std::vector<std::string> lines = CrLfLines(ReadWholeFile(AuditDetails));
        std::map<std::string, std::vector<std::string>> rows;
        if (lines.empty()) return rows;
        if (header) *header = lines[0];
        for (size_t i = 1; i < lines.size(); i++) {
            std::vector<std::string> fields = Split(lines[i], ",");
            if (fields.size() > 2) rows[fields[2]] = fields;
        }
        return rows;
    }

    TempFolder folder_;
    std::string store_;
    time_t now_;
    unsigned int cutoff_;
};

// One user for each test's case, two contexts, two aliases and an object
// of another class; INBOX index files around the cutoff.
class CountersTest : public ScanTest {
  protected:
    void SetUp() override {
        ScanTest::SetUp();
        std::string s = std::string(kStaff) + "\\";
        std::string text = ServerText(store_, {kStaff, kSales});
        text += UserText(s + "alice");
        text += UserText(s + "bob", {"Velmora:Messaging Disabled: 1"});
        text +=
            UserText(s + "carol", {"Velmora:Messaging Disabled: 0", "Velmora:Forwarding Enabled: 2",
                                   "Velmora:Forwarding Address: a@x.example",
                                   "Velmora:Forwarding Address: b@x.example"});
        text += AliasText(s + "carol-alias", s + "carol");
        text += UserText(s + "dave", {"Velmora:Forwarding Enabled: 1"});
        text += UserText(s + "erin", {"Velmora:Forwarding Enabled: 0",
                                      "Velmora:Forwarding Address: e@x.example"});
        text += UserText(s + "frank", {"Velmora:Vacation Message Enabled: 1",
                                       "Velmora:Use Quota: 1", "Velmora:Quota Value: 2048"});
        text += UserText(s + "grace", {"Velmora:Vacation Message Enabled: 0",
                                       "Velmora:Use Quota: 0", "Velmora:Quota Value: 4096"});
        text +=
            UserText(s + "heidi", {"Velmora:Proxy List: p1", "Velmora:Proxy List: p2",
                                   "Velmora:Proxy List: p3", "Velmora:Disabled Features: 2, 20"});
        text += UserText(s + "ivan", {"ZOLT:Rule: 12345678aa000z000zb000z000z"});
        text += UserText(s + "judy", {"ZOLT:Rule: 00000001AB000Z000ZB000Z000Z",
                                      "ZOLT:Rule: 12345678AA000Z000ZB000Z000Z"});
        text += UserText(s + "mallory", {"ZOLT:ParentObject: \\ACME\\Staff\\alice"});
        text += "dn: " + s + "printer\nobjectClass: Agent\n\n";
        text += UserText(std::string(kSales) + "\\zed");
        text += AliasText(std::string(kSales) + "\\alice2", s + "alice");
        // Staff users lose feature 21 through their container.
        std::string staff = std::string("dn: ") + kStaff + "\nobjectClass: Organizational Unit\n";
        text.replace(text.find(staff), staff.size(), staff + "Velmora:Disabled Features: 21\n");
        directory_ = std::make_unique<DirectoryFixture>(text);
        TouchAt(store_ + "/alice/INBOX.idx", now_ - 2 * 86400 - 60);
        TouchAt(store_ + "/bob/INBOX.idx", static_cast<time_t>(cutoff_) - 1);
        TouchAt(store_ + "/carol/INBOX.idx", static_cast<time_t>(cutoff_));
        audittest::WriteFile(store_ + "/zed/cur/1", std::string(30000, 'm'));
    }
    std::unique_ptr<DirectoryFixture> directory_;
};

TEST_F(CountersTest, EachCaseCountsOnceWithTheDefaultOptions) {
    ASSERT_EQ(1, Audit(REPORT_DEFAULT, 0));
    std::map<std::string, unsigned long> expected = {
        {"Usercount", 12}, {"Parentcount", 1}, {"Disabled", 1},      {"LoggedIn", 3},
        {"Aged", 1},       {"Forwarding", 2},  {"VacationReply", 1}, {"Rules", 2},
        {"Proxies", 1},    {"Aliases", 2},     {"Spammers", 1}};
    EXPECT_EQ(expected, Counters());
    EXPECT_FALSE(audittest::Exists(AuditDetails));
}

TEST_F(CountersTest, EachLetterTurnsOnItsOwnTest) {
    const struct {
        const char *letters;
        unsigned int options;
        std::map<std::string, unsigned long> nonZero;
    } cases[] = {
        {"u", REPORT_USERS, {}},
        {"m", REPORT_ACCOUNTING, {}},
        {"f s n", REPORT_FEATURES | REPORT_SPACE | REPORT_UPDATE, {}},
        {"w", REPORT_FORWARDING, {{"Forwarding", 2}}},
        {"v", REPORT_VACATION, {{"VacationReply", 1}}},
        {"r", REPORT_RULES, {{"Rules", 2}, {"Spammers", 1}}},
        {"l", REPORT_LOGIN, {{"LoggedIn", 3}, {"Aged", 1}}},
        {"a", REPORT_AGE, {{"LoggedIn", 3}, {"Aged", 1}}},
        {"p", REPORT_PARENT, {{"Parentcount", 1}}},
        {"x", REPORT_PROXIES, {{"Proxies", 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.letters);
        ASSERT_EQ(1, Audit(c.options, 0));
        std::map<std::string, unsigned long> expected = {
            {"Usercount", 12}, {"Parentcount", 0}, {"Disabled", 1},      {"LoggedIn", 0},
            {"Aged", 0},       {"Forwarding", 0},  {"VacationReply", 0}, {"Rules", 0},
            {"Proxies", 0},    {"Aliases", 2},     {"Spammers", 0}};
        for (const auto &[name, value] : c.nonZero) expected[name] = value;
        EXPECT_EQ(expected, Counters());
    }
}

TEST_F(CountersTest, CsvRowsCarryEachUsersFindings) {
    ASSERT_EQ(1, Audit(REPORT_DEFAULT & ~REPORT_UPDATE & ~REPORT_ACCOUNTING, 1));
    std::string header;
    auto rows = Rows(&header);
    EXPECT_EQ(12u, rows.size());
    EXPECT_EQ(28u, Split(header, ",").size());
    EXPECT_EQ(0u, rows.count("carol-alias") + rows.count("alice2"));

    // Name -> Parent, Disabled, Forward, VacationReply, ProxyCount, Spammer.
    const std::map<std::string, std::vector<std::string>> expected = {
        {"alice", {"", "0", "0", "0", "0", "0"}},        {"bob", {"", "1", "0", "0", "0", "0"}},
        {"carol", {"", "0", "2", "0", "0", "0"}},        {"dave", {"", "0", "1", "0", "0", "0"}},
        {"erin", {"", "0", "0", "0", "0", "0"}},         {"frank", {"", "0", "0", "1", "0", "0"}},
        {"grace", {"", "0", "0", "0", "0", "0"}},        {"heidi", {"", "0", "0", "0", "3", "0"}},
        {"ivan", {"", "0", "0", "0", "0", "1"}},         {"judy", {"", "0", "0", "0", "0", "0"}},
        {"mallory", {"alice", "0", "0", "0", "0", "0"}}, {"zed", {"", "0", "0", "0", "0", "0"}},
    };
    for (const auto &[name, want] : expected) {
        SCOPED_TRACE(name);
        ASSERT_EQ(1u, rows.count(name));
        const std::vector<std::string> &f = rows[name];
        // 12 base fields and 13 feature columns; no signup columns without n and m.
        ASSERT_EQ(25u, f.size());
        EXPECT_EQ(name == "zed" ? kSales : kStaff, f[1]);
        EXPECT_EQ(want, (std::vector<std::string>{f[3], f[4], f[5], f[6], f[7], f[10]}));
        bool indexed = name == "alice" || name == "bob" || name == "carol";
        EXPECT_EQ(indexed, !f[8].empty()) << f[8];
        if (!indexed) {
            EXPECT_EQ("0", f[9]);
        }
        // A user without a mail directory uses no space.
        EXPECT_EQ(std::to_string(GetDirectorySize((store_ + "/" + name).c_str())), f[11]);
    }
    EXPECT_EQ("2", rows["alice"][9]);  // two days and a minute: whole days
    EXPECT_EQ("0", rows["dave"][11]);
    EXPECT_LT(15u, std::stoul(rows["zed"][11]));  // 30000 bytes of mail and more

    // Features IMAP POP Addressbook Proxy Forward Autoreply Rules Finger
    // Quota Webnest Schedix Calendar AntiVirus.
    auto features = [&](const std::string &name) {
        return std::vector<std::string>(rows[name].begin() + 12, rows[name].end());
    };
    // heidi's own list replaces her container's.
    EXPECT_EQ(
        (std::vector<std::string>{"1", "0", "1", "1", "1", "1", "1", "1", "0", "1", "1", "0", "1"}),
        features("heidi"));
    EXPECT_EQ(
        (std::vector<std::string>{"1", "1", "1", "1", "1", "1", "1", "1", "0", "1", "1", "1", "0"}),
        features("alice"));
    EXPECT_EQ("1", features("zed")[12]);
    EXPECT_EQ("2048", features("frank")[8]);
    EXPECT_EQ("0", features("grace")[8]);
}

TEST_F(CountersTest, WithoutFeaturesEachRowHasTwelveFields) {
    ASSERT_EQ(1, Audit(REPORT_USERS | REPORT_FORWARDING, 1));
    std::string header;
    auto rows = Rows(&header);
    EXPECT_EQ(15u, Split(header, ",").size());
    ASSERT_EQ(12u, rows.size());
    for (const auto &[name, fields] : rows) EXPECT_EQ(12u, fields.size()) << name;
    // Only s measures space; only l or a looks at the index file.
    EXPECT_EQ("0", rows["zed"][11]);
    EXPECT_EQ("", rows["alice"][8]);
    EXPECT_EQ("0", rows["alice"][9]);
}

TEST_F(CountersTest, SpaceOnlyLeavesLoginEmpty) {
    ASSERT_EQ(1, Audit(REPORT_SPACE, 1));
    auto rows = Rows();
    EXPECT_EQ("", rows["alice"][8]);
    EXPECT_EQ("0", rows["alice"][9]);
    EXPECT_NE("0", rows["zed"][11]);
}

TEST_F(CountersTest, ProgressDisplayText) {
    Progress = 1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, Audit(REPORT_USERS, 0));
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected =
        "Context \\ACME\\Staff [1 of 2]\r\nProgress:000000000000 (000/sec)"
        "Context \\ACME\\Sales [2 of 2]\r\nProgress:000011"
        "ZOLT Audit Tool Results";
    EXPECT_EQ(expected, out.substr(0, expected.size()));
}

TEST(AliasNameTest, OnlyAnotherNameMakesAnAlias) {
    const struct {
        const char *enumerated, *known;
        int alias;
    } cases[] = {
        {"\\ACME\\Staff\\jsmith", "\\ACME\\Staff\\jsmith", 0},
        {"\\ACME\\Staff\\jsmith", "\\acme\\STAFF\\JSmith", 0},
        {"\\ACME\\Staff\\js", "\\ACME\\Staff\\jsmith", 1},
        {"\\ACME\\Staff\\jsmith", "\\ACME\\Staff\\js", 1},
        {"\\ACME\\Sales\\john", "\\ACME\\Staff\\jsmith", 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.alias, NamesAnotherObject(c.enumerated, c.known)) << c.known;
}

TEST_F(ScanTest, SetupFailuresWriteNoFile) {
    const struct {
        const char *name;
        std::string text;
        int result;
    } cases[] = {
        {"no message store",
         "dn: \\ACME\nobjectClass: Organization\n\ndn: \\ACME\\Velmora\nobjectClass: Messaging "
         "Server\nVelmora:Context: \\ACME\n\ndn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: "
         "Agent\n\n",
         AUDIT_NO_STORE},
        {"no contexts",
         "dn: \\ACME\nobjectClass: Organization\n\ndn: \\ACME\\Velmora\nobjectClass: Messaging "
         "Server\n\ndn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\nVelmora:Message Store: "
         "/tmp\n\n",
         AUDIT_NO_CONTEXTS},
        {"store path too long",
         "dn: \\ACME\nobjectClass: Organization\n\ndn: \\ACME\\Velmora\nobjectClass: Messaging "
         "Server\nVelmora:Context: \\ACME\n\ndn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: "
         "Agent\nVelmora:Message Store: /" +
             std::string(MSG_PATH_MAX, 's') + "\n\n",
         AUDIT_NO_STORE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DirectoryFixture directory(c.text + UserText("\\ACME\\jsmith"));
        EXPECT_EQ(c.result, Audit(REPORT_DEFAULT, 1));
        EXPECT_FALSE(audittest::Exists(AuditLog));
        EXPECT_FALSE(audittest::Exists(AuditDetails));
        EXPECT_TRUE(ReadValues("\\ACME\\jsmith", kAccounting).empty());
    }
}

TEST_F(ScanTest, StopsBeforeTheNextUserOnceExiting) {
    DirectoryFixture directory(ServerText(store_, {kStaff}) + UserText("\\ACME\\Staff\\a") +
                               UserText("\\ACME\\Staff\\b"));
    Exiting = 1;
    EXPECT_EQ(AUDIT_STOPPED, Audit(REPORT_DEFAULT, 1));
    EXPECT_FALSE(audittest::Exists(AuditLog));
    // The CSV was created and closed with its header only.
    EXPECT_EQ(1u, CrLfLines(ReadWholeFile(AuditDetails)).size());
    EXPECT_TRUE(ReadValues("\\ACME\\Staff\\a", kAccounting).empty());
}

// Accounting values before a run, and what the walk should make of them.
struct AccountingCase {
    const char *user;
    std::vector<std::string> before;
    const char *email, *ip, *time;  // the CSV's signup columns
    std::vector<std::string> kept;  // the values left, in order, before the new one
};

const AccountingCase kAccountingCases[] = {
    {"signup",
     {"Signup-EMail-Address: a@x.example", "Signup-IP-Address: 10.0.0.1",
      "Signup-Time: 2024-01-02 03:04"},
     "a@x.example",
     "10.0.0.1",
     "202 -01-02 03:04",
     {"Signup-EMail-Address: a@x.example", "Signup-IP-Address: 10.0.0.1",
      "Signup-Time: 2024-01-02 03:04"}},
    {"stops",
     {"Signup-EMail-Address: b@x.example", "Audit:123,old", "Signup-Time: Mon 1 Jan"},
     "b@x.example",
     "",
     "",
     {"Signup-EMail-Address: b@x.example", "Signup-Time: Mon 1 Jan"}},
    {"digit",
     {"1234567890,legacy", "Signup-IP-Address: 1.2.3.4"},
     "",
     "",
     "",
     {"Signup-IP-Address: 1.2.3.4"}},
    {"twice", {"Audit:1,", "AUDIT:2,"}, "", "", "", {"AUDIT:2,"}},
    {"none", {}, "", "", "", {}},
    {"casing",
     {"signup-ip-address: 9.9.9.9", "SIGNUP-TIME: abc"},
     "",
     "9.9.9.9",
     "abc",
     {"signup-ip-address: 9.9.9.9", "SIGNUP-TIME: abc"}},
};

class AccountingTest : public ScanTest {
  protected:
    void SetUp() override {
        ScanTest::SetUp();
        std::string text = ServerText(store_, {kStaff});
        for (const AccountingCase &c : kAccountingCases) {
            std::vector<std::string> lines;
            for (const std::string &v : c.before)
                lines.push_back(std::string(kAccounting) + ": " + v);
            text += UserText(Name(c), lines);
        }
        directory_ = std::make_unique<DirectoryFixture>(text);
    }
    static std::string Name(const AccountingCase &c) { return std::string(kStaff) + "\\" + c.user; }
    std::unique_ptr<DirectoryFixture> directory_;
};

TEST_F(AccountingTest, WriteBackRemovesTheFirstAuditValueAndAddsTheRow) {
    unsigned long before = static_cast<unsigned long>(time(nullptr));
    ASSERT_EQ(1, Audit(REPORT_USERS | REPORT_FORWARDING | REPORT_UPDATE, 1));
    unsigned long after = static_cast<unsigned long>(time(nullptr));
    auto rows = Rows();
    for (const AccountingCase &c : kAccountingCases) {
        SCOPED_TRACE(c.user);
        ASSERT_EQ(1u, rows.count(c.user));
        const std::vector<std::string> &f = rows[c.user];
        ASSERT_EQ(15u, f.size());
        EXPECT_EQ((std::vector<std::string>{c.email, c.ip, c.time}),
                  (std::vector<std::string>{f[12], f[13], f[14]}));
        // The new value is the row without its signup columns.
        std::string row;
        for (size_t i = 0; i < 12; i++) row += (i ? "," : "") + f[i];
        std::vector<std::string> want = c.kept;
        want.push_back(row);
        EXPECT_EQ(want, ReadValues(Name(c), kAccounting));
        unsigned long stamp = std::stoul(f[0].substr(6));
        EXPECT_EQ("Audit:", f[0].substr(0, 6));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

TEST_F(AccountingTest, ReadOnlyUnderMLeavesTheValues) {
    ASSERT_EQ(1, Audit(REPORT_ACCOUNTING, 1));
    auto rows = Rows();
    for (const AccountingCase &c : kAccountingCases) {
        SCOPED_TRACE(c.user);
        EXPECT_EQ((std::vector<std::string>{c.email, c.ip, c.time}),
                  (std::vector<std::string>{rows[c.user][12], rows[c.user][13], rows[c.user][14]}));
        EXPECT_EQ(c.before, ReadValues(Name(c), kAccounting));
    }
}

TEST_F(AccountingTest, WithoutTheCsvTheNewValueIsTheAuditTextAlone) {
    unsigned long before = static_cast<unsigned long>(time(nullptr));
    ASSERT_EQ(1, Audit(REPORT_DEFAULT, 0));
    unsigned long after = static_cast<unsigned long>(time(nullptr));
    for (const AccountingCase &c : kAccountingCases) {
        SCOPED_TRACE(c.user);
        std::vector<std::string> values = ReadValues(Name(c), kAccounting);
        ASSERT_EQ(c.kept.size() + 1, values.size());
        EXPECT_EQ(c.kept, std::vector<std::string>(values.begin(), values.end() - 1));
        const std::string &added = values.back();
        ASSERT_EQ("Audit:", added.substr(0, 6));
        ASSERT_EQ(',', added.back());
        unsigned long stamp = std::stoul(added.substr(6));
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
        EXPECT_EQ("Audit:" + std::to_string(stamp) + ",", added);
    }
}

TEST_F(AccountingTest, CsvThatCannotBeCreatedIsNamedAndTheRunGoesOn) {
    std::string path = folder_ / "no-such-folder/qrtaudit.csv";
    snprintf(AuditDetails, sizeof AuditDetails, "%s", path.c_str());
    testing::internal::CaptureStdout();
    int result = Audit(REPORT_DEFAULT, 1);
    fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(1, result);
    EXPECT_EQ(0, Detailed);
    EXPECT_EQ(
        "\rQRTAUDIT: Cannot create the detailed report " + path + ": No such file or directory\r\n",
        out);
    EXPECT_TRUE(audittest::Exists(AuditLog));
    // No row was built: the value written back is the audit text alone.
    std::vector<std::string> values = ReadValues(Name(kAccountingCases[0]), kAccounting);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(',', values.back().back());
    EXPECT_EQ(std::string::npos, values.back().find("Staff"));
}

}  // namespace
