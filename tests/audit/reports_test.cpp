// The summary log (layout, control identifier recomputed from the file's
// own bytes, screen copy, a log that cannot be created) and the pieces of
// the CSV layout.
#include "reports.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <regex>
#include <string>

#include "audit_test_support.h"
#include "globals.h"

namespace {

// MD5 straight from OpenSSL, independent of the tool's own wrapper.
std::string Md5Hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

const char kTitle[] =
    "ZOLT Audit Tool Results                         [$Revision:   1.10  $]\r\n"
    "=========================================================================\r\n"
    "\r\n";

class SummaryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = AuditLog;
        snprintf(AuditLog, sizeof AuditLog, "%s", (folder_ / "qrtaudit.log").c_str());
        Progress = 0;
    }
    void TearDown() override {
        snprintf(AuditLog, sizeof AuditLog, "%s", saved_.c_str());
        Progress = 1;
    }
    TempFolder folder_;
    std::string saved_;
};

// Splits a summary into the part the digest covers and its last line.
struct SummaryParts {
    std::string covered;
    std::string digest;
    unsigned long time = 0;
};

SummaryParts ParseSummary(const std::string &text) {
    SummaryParts parts;
    size_t at = text.rfind("Control ID:     ");
    EXPECT_NE(std::string::npos, at) << text;
    if (at == std::string::npos) return parts;
    parts.covered = text.substr(0, at);
    std::smatch m;
    std::string last = text.substr(at);
    std::regex line("Control ID:     ([0-9a-f]{32})-([1-9a-f][0-9a-f]*)\r\n");
    EXPECT_TRUE(std::regex_match(last, m, line)) << last;
    if (m.size() == 3) {
        parts.digest = m[1];
        parts.time = std::stoul(m[2], nullptr, 16);
    }
    return parts;
}

TEST_F(SummaryTest, LayoutAndControlIdentifierOverTheFileBytes) {
    AuditCounters counters = {101, 202, 303, 404, 505, 606, 707, 808, 909, 1010, 4294967295u};
    unsigned long before = static_cast<unsigned long>(time(nullptr));
    ASSERT_EQ(1, WriteAuditSummary("\\ACME\\Velmora\\RDVP Agent", &counters));
    unsigned long after = static_cast<unsigned long>(time(nullptr));

    std::string text = ReadWholeFile(AuditLog);
    SummaryParts parts = ParseSummary(text);
    EXPECT_EQ(Md5Hex(parts.covered), parts.digest);
    EXPECT_GE(parts.time, before);
    EXPECT_LE(parts.time, after);

    std::string counterLines =
        "Usercount:      101\r\n"
        "Parentcount:    202\r\n"
        "Disabled:       303\r\n"
        "LoggedIn:       404\r\n"
        "Aged:           505\r\n"
        "Forwarding:     606\r\n"
        "VacationReply:  707\r\n"
        "Rules:          808\r\n"
        "Proxies:        909\r\n"
        "Aliases:        1010\r\n"
        "Spammers:       4294967295\r\n"
        "\r\n\r\nDate:           ";
    std::string head = std::string(kTitle) + counterLines;
    ASSERT_EQ(head, parts.covered.substr(0, head.size()));
    std::string rest = parts.covered.substr(head.size());
    std::regex tail("([^\r\n]+)\r\nStore identity: \\\\ACME\\\\Velmora\\\\RDVP Agent\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rest, m, tail)) << rest;
}

TEST_F(SummaryTest, ZeroCountersPrintZero) {
    AuditCounters counters = {};
    ASSERT_EQ(1, WriteAuditSummary("id", &counters));
    std::string text = ReadWholeFile(AuditLog);
    for (const char *label :
         {"Usercount:      ", "Parentcount:    ", "Disabled:       ", "LoggedIn:       ",
          "Aged:           ", "Forwarding:     ", "VacationReply:  ", "Rules:          ",
          "Proxies:        ", "Aliases:        ", "Spammers:       "})
        EXPECT_NE(std::string::npos, text.find(std::string("\r\n") + label + "0\r\n")) << label;
    EXPECT_EQ(Md5Hex(ParseSummary(text).covered), ParseSummary(text).digest);
}

TEST_F(SummaryTest, ScreenShowsTheSameContentAndDigest) {
    AuditCounters counters = {3, 0, 1, 2, 1, 0, 0, 1, 0, 1, 0};
    Progress = 1;
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, WriteAuditSummary("\\S\\RDVP Agent", &counters));
    fflush(stdout);
    std::string screen = testing::internal::GetCapturedStdout();
    std::string file = ReadWholeFile(AuditLog);
    SummaryParts fromScreen = ParseSummary(screen), fromFile = ParseSummary(file);
    EXPECT_EQ(fromFile.covered, fromScreen.covered);
    EXPECT_EQ(fromFile.digest, fromScreen.digest);
}

TEST_F(SummaryTest, QuietRunPrintsNothing) {
    AuditCounters counters = {};
    testing::internal::CaptureStdout();
    ASSERT_EQ(1, WriteAuditSummary("id", &counters));
    fflush(stdout);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(SummaryTest, LogThatCannotBeCreatedIsNamedWithTheReason) {
    std::string path = folder_ / "no-such-folder/qrtaudit.log";
    snprintf(AuditLog, sizeof AuditLog, "%s", path.c_str());
    AuditCounters counters = {};
    Progress = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, WriteAuditSummary("id", &counters));
    fflush(stdout);
    EXPECT_EQ(
        "\rQRTAUDIT: Cannot create the summary log " + path + ": No such file or directory\r\n",
        testing::internal::GetCapturedStdout());
    EXPECT_FALSE(audittest::Exists(path));
}

// Runs write into an in-memory stream and returns what it wrote.
template <typename Write>
std::string Written(Write write) {
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    write(out);
    fclose(out);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

TEST(CsvLayoutTest, HeaderWithAndWithoutFeatures) {
    EXPECT_EQ(
        "Ident,Context,Name,Parent,Disabled,Forward,VacationReply,ProxyCount,LastLogin,Age,"
        "Spammer,SpaceUsed,SingupEMail,SignupIP,SignupDate\r\n",
        Written([](FILE *f) { WriteCSVHeader(f, 0); }));
    EXPECT_EQ(
        "Ident,Context,Name,Parent,Disabled,Forward,VacationReply,ProxyCount,LastLogin,Age,"
        "Spammer,SpaceUsed,IMAP,POP,Addressbook,Proxy,Forward,Autoreply,Rules,Finger,Quota,"
        "Webnest,Schedix,Calendar,AntiVirus,SingupEMail,SignupIP,SignupDate\r\n",
        Written([](FILE *f) { WriteCSVHeader(f, 1); }));
}

TEST(CsvLayoutTest, RowTextIsAuditTextThenFields) {
    setenv("TZ", "UTC", 1);
    tzset();
    static AuditRowText row;
    UserAuditRecord user = {};
    char parent[] = "boss";
    user.name = "jsmith";
    user.parent = parent;
    user.disabled = 1;
    user.forward = 2;
    user.vacation = 1;
    user.proxies = 3;
    user.lastLogin = 1700000000;  // 14/11/2023 22:13:20 UTC
    user.age = 10 * 86400 + 86399;
    user.spammer = 1;
    user.space = 4294967295u;
    StartAuditRow(&row, 1700000123);
    EXPECT_STREQ("Audit:1700000123,", row.text);
    AppendUserFields(&row, "\\ACME\\Staff", &user);
    EXPECT_STREQ(
        "Audit:1700000123,\\ACME\\Staff,jsmith,boss,1,2,1,3,14/11/2023 22:13:20,10,1,4294967295",
        row.text);
    EXPECT_EQ(strlen(row.text), row.length);

    UserAuditRecord empty = {};
    empty.name = "x";
    StartAuditRow(&row, 5);
    AppendUserFields(&row, "\\C", &empty);
    EXPECT_STREQ("Audit:5,\\C,x,,0,0,0,0,,0,0,0", row.text);
}

TEST(CsvLayoutTest, RowTextNeverOverrunsItsBuffer) {
    static AuditRowText row;
    StartAuditRow(&row, 1);
    std::string big(AUDIT_ROW_SIZE / 3, 'z');
    for (int i = 0; i < 5; i++) AppendAuditRow(&row, ",%s", big.c_str());
    EXPECT_EQ(1, row.truncated);
    EXPECT_EQ(static_cast<size_t>(AUDIT_ROW_SIZE - 1), row.length);
    EXPECT_EQ(row.length, strlen(row.text));
}

TEST(CsvLayoutTest, SignupColumnsShowTheFourthCharacterAsBlank) {
    const struct {
        const char *email, *ip, *time, *expected;
    } cases[] = {
        {"a@x.example", "10.0.0.1", "2024-01-02 03:04", ",a@x.example,10.0.0.1,202 -01-02 03:04"},
        {nullptr, nullptr, nullptr, ",,,"},
        {nullptr, "1.2.3.4", "abc", ",,1.2.3.4,abc"},
        {"e", nullptr, "abcd", ",e,,abc "},
        {nullptr, nullptr, "", ",,,"},
    };
    for (const auto &c : cases) {
        UserAuditRecord user = {};
        user.signupEmail = c.email;
        user.signupIP = c.ip;
        user.signupTime = c.time;
        EXPECT_EQ(c.expected, Written([&](FILE *f) { WriteSignupColumns(f, &user); }));
    }
}

TEST(CsvLayoutTest, LastLoginIsEmptyForNone) {
    char text[LAST_LOGIN_SIZE];
    FormatLastLogin(0, text);
    EXPECT_STREQ("", text);
}

}  // namespace
