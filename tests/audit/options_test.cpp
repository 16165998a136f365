// qrtaudit's command line: the option table, the usage and version texts
// byte for byte, and the check for the local RDVP agent object.
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audit_test_support.h"
#include "directory_fixture.h"

namespace {

using audittest::RunAudit;

struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    AuditAction action;
    long ageDays;
    unsigned int reportOptions;
    int detailed;
    int progress;
};

const OptionCase kOptionCases[] = {
    {"none", {}, AUDIT_RUN, 45, 0x800007FFu, 0, 1},
    {"empty letters", {"-o:"}, AUDIT_RUN, 45, 0x800007FFu, 0, 1},
    {"unknown letter", {"-o:z"}, AUDIT_RUN, 45, 0x800007FFu, 0, 1},
    {"upper-case letters", {"-o:UW"}, AUDIT_RUN, 45, 0x800007FFu, 0, 1},
    {"m alone", {"-o:m"}, AUDIT_RUN, 45, 0x80000000u, 0, 1},
    {"u alone", {"-o:u"}, AUDIT_RUN, 45, 0x1u, 0, 1},
    {"every letter", {"-o:uwfvrlapxsnm"}, AUDIT_RUN, 45, 0x800007FFu, 0, 1},
    {"letters one by one", {"-o:w", "-o:f", "-o:v", "-o:r"}, AUDIT_RUN, 45, 0x1Eu, 0, 1},
    {"l a p x s n", {"-o:lapxsn"}, AUDIT_RUN, 45, 0x7E0u, 0, 1},
    {"letters add up", {"-o:u", "-o:w"}, AUDIT_RUN, 45, 0x3u, 0, 1},
    {"mixed known and unknown", {"-o:uZq!w"}, AUDIT_RUN, 45, 0x3u, 0, 1},
    {"upper-case names", {"-O:uw", "-D", "-Q", "-A:30"}, AUDIT_RUN, 30, 0x3u, 1, 0},
    {"lower-case names", {"-d", "-q", "-a:7"}, AUDIT_RUN, 7, 0x800007FFu, 1, 0},
    {"age no number", {"-a:abc"}, AUDIT_RUN, 0, 0x800007FFu, 0, 1},
    {"age negative", {"-a:-3"}, AUDIT_RUN, -3, 0x800007FFu, 0, 1},
    {"age number prefix", {"-a:12days"}, AUDIT_RUN, 12, 0x800007FFu, 0, 1},
    {"later age wins", {"-a:10", "-a:20"}, AUDIT_RUN, 20, 0x800007FFu, 0, 1},
    {"unknown argument", {"-x", "plain", "-dd", "-a"}, AUDIT_RUN, 45, 0x800007FFu, 0, 1},
    {"help", {"-h"}, AUDIT_USAGE, 45, 0, 0, 1},
    {"help upper case", {"-H"}, AUDIT_USAGE, 45, 0, 0, 1},
    {"question mark", {"-?"}, AUDIT_USAGE, 45, 0, 0, 1},
    {"help after others", {"-d", "-h"}, AUDIT_USAGE, 45, 0, 1, 1},
    {"help before version", {"-?", "-v"}, AUDIT_USAGE, 45, 0, 0, 1},
    {"version", {"-v"}, AUDIT_VERSION, 45, 0, 0, 1},
    {"version upper case", {"-V"}, AUDIT_VERSION, 45, 0, 0, 1},
    {"version before help", {"-o:u", "-v", "-h"}, AUDIT_VERSION, 45, 0x1u, 0, 1},
};

TEST(AuditOptionsTest, TableOfCommandLines) {
    for (const OptionCase &c : kOptionCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> text = {"qrtaudit"};
        text.insert(text.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &a : text) argv.push_back(a.data());
        argv.push_back(nullptr);
        AuditOptions options;
        ParseAuditOptions(static_cast<int>(text.size()), argv.data(), &options);
        EXPECT_EQ(c.action, options.action);
        EXPECT_EQ(c.detailed, options.detailed);
        EXPECT_EQ(c.progress, options.progress);
        EXPECT_EQ(c.ageDays, options.ageDays);
        // The word is settled (and defaulted) only for a run.
        if (c.action == AUDIT_RUN) {
            EXPECT_EQ(c.reportOptions, options.reportOptions);
        }
    }
}

TEST(AuditOptionsTest, CutoffIsDaysBeforeStartIn32Bits) {
    struct {
        time_t start;
        long days;
        unsigned int cutoff;
    } cases[] = {
        {1700000000, 45, 1700000000u - 45u * 86400u},
        {1700000000, 0, 1700000000u},                 // -a:abc: the start itself
        {1700000000, -2, 1700000000u + 2u * 86400u},  // a negative age looks ahead
        {86400, 2, 0xFFFFFFFFu - 86400u + 1u},        // wraps like the 32-bit times
        {0x1'0000'0010LL, 0, 0x10u},                  // a 64-bit time is cut to 32 bits
    };
    for (const auto &c : cases) EXPECT_EQ(c.cutoff, AuditCutoff(c.start, c.days)) << c.days;
}

TEST(AuditOptionsTest, AgentNameIsServerAndRdvpAgentOrNothingWhenTooLong) {
    char name[AGENT_NAME_SIZE];
    ASSERT_EQ(1, BuildAgentName("\\ACME\\Velmora", name));
    EXPECT_STREQ("\\ACME\\Velmora\\RDVP Agent", name);

    std::string longest(AGENT_NAME_SIZE - 1 - 11, 'x');  // + "\RDVP Agent" fills 255
    ASSERT_EQ(1, BuildAgentName(longest.c_str(), name));
    EXPECT_EQ(longest + "\\RDVP Agent", std::string(name));

    std::string tooLong = longest + "y";
    EXPECT_EQ(0, BuildAgentName(tooLong.c_str(), name));
    EXPECT_STREQ("", name);
}

const char kUsage[] =
    "\r\nBrenlo QRT Audit Tool usage:\n"
    "\rQRTAUDIT [-a:<days>] [-d] [-q] [-o:<uwfvrlapxns>] [-v] [-h | -?]\n"
    "\r-a:<days>     - Count accounts older than <days>\n"
    "\r-d            - Create a detailed report\n"
    "\r-q            - Run quiet\n"
    "\r-v            - Display version information\n"
    "\r-? | -h       - This help screen\n\n"
    "\r-o:<options>  - Set reporting options\n\n"
    "\rOptions:\n"
    "\r   u          - Report users\n"
    "\r   w          - Report forwarding\n"
    "\r   f          - Report features\n"
    "\r   v          - Report vacation replies\n"
    "\r   r          - Report rules\n"
    "\r   l          - Report login time\n"
    "\r   a          - Report age\n"
    "\r   p          - Report parent objects\n"
    "\r   x          - Report proxies\n"
    "\r   s          - Report space used\n"
    "\r   n          - Update VDR accounting attribute\n";

const char kVersion[] =
    "\r\n\n\nBrenlo QRT Audit Tool [$Revision:   1.10  $]\n"
    "\r  Author:      Velmora address book project [velmora-dev@lists.velmora.example]\n";

// The texts need no directory: these runs end before the libraries start,
// so the directory named in the environment is never opened.
TEST(AuditOptionsTest, UsageAndVersionTextsByteForByte) {
    TempFolder folder;
    setenv("VELMORA_DIRECTORY", (folder / "none.db").c_str(), 1);
    const struct {
        std::vector<std::string> args;
        const char *expected;
    } cases[] = {
        {{"-h"}, kUsage},       {{"-?"}, kUsage},   {{"-d", "-h"}, kUsage},
        {{"-H", "-v"}, kUsage}, {{"-v"}, kVersion}, {{"-o:u", "-x", "-V", "-?"}, kVersion},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.front());
        std::string out;
        EXPECT_EQ(0, RunAudit(c.args, folder.path(), &out));
        EXPECT_EQ(c.expected, out);
    }
    EXPECT_FALSE(audittest::Exists(folder / "none.db"));
}

TEST(AuditOptionsTest, MissingAgentObjectEndsWithStatus255) {
    TempFolder store;
    DirectoryFixture directory(
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
        "Velmora:Context: \\ACME\n\n"
        // An agent object of another server does not count.
        "dn: \\ACME\\Other\nobjectClass: Messaging Server\n\n"
        "dn: \\ACME\\Other\\RDVP Agent\nobjectClass: Agent\n\n"
        "dn: \\ACME\\jsmith\nobjectClass: User\n\n");
    setenv("VELMORA_SERVER", "\\ACME\\Velmora", 1);
    std::string run = audittest::MakeRunFolder(store);
    std::string out;
    int status = RunAudit({}, run, &out);
    unsetenv("VELMORA_SERVER");
    EXPECT_EQ(255, status);
    EXPECT_EQ("\rQRTAUDIT can only be run on systems with a local RDVP agent\r\n", out);
    EXPECT_FALSE(audittest::Exists(audittest::RunLogPath(run)));
    // Nothing was written back to the user either.
    EXPECT_TRUE(audittest::ReadValues("\\ACME\\jsmith", "Velmora:Accounting Data").empty());
}

}  // namespace
