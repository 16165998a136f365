// ReadConfiguration: every setting of the "Address Book Agent" object and
// the server object, with their defaults and edge cases, as one table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection.h"
#include "directory_fixture.h"
#include "globals.h"
#include "messaging.h"
#include "runtime/runtime.h"
#include "text.h"

namespace {

struct Flags {
    int doLDAP, doLDIF, requireBaseDN, requireAuth, usersBaseDN, doPersonal;
    bool operator==(const Flags &o) const {
        return doLDAP == o.doLDAP && doLDIF == o.doLDIF && requireBaseDN == o.requireBaseDN &&
               requireAuth == o.requireAuth && usersBaseDN == o.usersBaseDN &&
               doPersonal == o.doPersonal;
    }
};

std::ostream &operator<<(std::ostream &out, const Flags &f) {
    return out << "{LDAP " << f.doLDAP << ", LDIF " << f.doLDIF << ", BaseDN " << f.requireBaseDN
               << ", Auth " << f.requireAuth << ", UsersBaseDN " << f.usersBaseDN << ", Personal "
               << f.doPersonal << "}";
}

const Flags kNoFlags = {0, 0, 0, 0, 0, 0};
const Flags kAllFlags = {1, 1, 1, 1, 1, 1};

struct ConfigCase {
    const char *name;
    const char *serverLines;  // extra attribute lines of the server object
    const char *agentLines;   // the agent object's attribute lines; null: no such object
    int cycleTime;
    int port;
    int sslPort;
    Flags flags;
    std::vector<std::string> contexts;
};

std::string Directory(const ConfigCase &tc) {
    std::string text =
        "dn: \\ACME\nobjectClass: Container\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
        "Velmora:Official Name: acme.example\n"
        "Velmora:Context: \\ACME\\Staff\n"
        "Velmora:Context: \\ACME\\Board\n";
    text += tc.serverLines;
    text +=
        "\n"
        "dn: \\ACME\\Branch\nobjectClass: Container\n"
        "Velmora:Context: \\ACME\\Sales\n\n";
    if (tc.agentLines != nullptr) {
        text += "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n";
        text += tc.agentLines;
        text += "\n";
    }
    return text;
}

class ReadConfigurationTest : public ::testing::Test {
  protected:
    // Runs ReadConfiguration as main does: Contexts tied to the server's
    // name first.
    void Read() {
        DDBInitValueStruct(MSGGetServerDN(nullptr), &Contexts);
        ReadConfiguration();
    }
    std::vector<std::string> ContextValues() {
        std::vector<std::string> values;
        for (unsigned int i = 0; i < Contexts.count; i++) values.push_back(Contexts.values[i]);
        return values;
    }
    void TearDown() override { DDBDestroyValueStruct(&Contexts); }
};

TEST_F(ReadConfigurationTest, SettingsAndDefaults) {
    const std::vector<std::string> none;
    const std::vector<std::string> serverContexts = {"\\ACME\\Staff", "\\ACME\\Board"};
    const ConfigCase cases[] = {
        {"no agent object", "", nullptr, 86400, 389, 636, kNoFlags, none},
        {"agent object without settings", "", "", 86400, 389, 636, kNoFlags, none},
        {"interval of 2 days", "", "Velmora:Time Interval: 2\n", 172800, 389, 636, kNoFlags, none},
        {"interval S3600", "", "Velmora:Time Interval: S3600\n", 3600, 389, 636, kNoFlags, none},
        {"interval s3600", "", "Velmora:Time Interval: s3600\n", 3600, 389, 636, kNoFlags, none},
        {"interval 0", "", "Velmora:Time Interval: 0\n", 86400, 389, 636, kNoFlags, none},
        {"interval S0", "", "Velmora:Time Interval: S0\n", 86400, 389, 636, kNoFlags, none},
        {"interval x", "", "Velmora:Time Interval: x\n", 86400, 389, 636, kNoFlags, none},
        {"interval with blanks and sign", "", "Velmora:Time Interval:  +3\n", 259200, 389, 636,
         kNoFlags, none},
        {"negative interval is unusable", "", "Velmora:Time Interval: -1\n", 86400, 389, 636,
         kNoFlags, none},
        {"negative seconds are unusable", "", "Velmora:Time Interval: S-5\n", 86400, 389, 636,
         kNoFlags, none},
        // 24855 days is the most the interval's seconds can count.
        {"interval of the most days", "", "Velmora:Time Interval: 24855\n", 24855 * 86400, 389, 636,
         kNoFlags, none},
        {"interval of more days than the seconds hold", "", "Velmora:Time Interval: 50000\n", 86400,
         389, 636, kNoFlags, none},
        {"first value only", "", "Velmora:Time Interval: S60\nVelmora:Time Interval: 5\n", 60, 389,
         636, kNoFlags, none},
        {"options 1", "", "Velmora:LDAP Options: 1\n", 86400, 389, 636, {1, 0, 0, 0, 0, 0}, none},
        {"options 2", "", "Velmora:LDAP Options: 2\n", 86400, 389, 636, {0, 1, 0, 0, 0, 0}, none},
        {"options 4", "", "Velmora:LDAP Options: 4\n", 86400, 389, 636, {0, 0, 1, 0, 0, 0}, none},
        {"options 8", "", "Velmora:LDAP Options: 8\n", 86400, 389, 636, {0, 0, 0, 1, 0, 0}, none},
        {"options 16 without bit 3", "", "Velmora:LDAP Options: 16\n", 86400, 389, 636, kNoFlags,
         none},
        {"options 24", "", "Velmora:LDAP Options: 24\n", 86400, 389, 636, {0, 0, 0, 1, 1, 0}, none},
        {"options 32", "", "Velmora:LDAP Options: 32\n", 86400, 389, 636, {0, 0, 0, 0, 0, 1}, none},
        {"options 63", "", "Velmora:LDAP Options: 63\n", 86400, 389, 636, kAllFlags, none},
        {"options -1", "", "Velmora:LDAP Options: -1\n", 86400, 389, 636, kAllFlags, none},
        {"higher option bits ignored", "", "Velmora:LDAP Options: 64\n", 86400, 389, 636, kNoFlags,
         none},
        {"options not a number", "", "Velmora:LDAP Options: all\n", 86400, 389, 636, kNoFlags,
         none},
        {"ports", "", "Velmora:Port: 10389\nVelmora:SSL Port: 10636\n", 86400, 10389, 10636,
         kNoFlags, none},
        // A TLS port of 0 is how a host without LDAP over TLS says so.
        {"ports of 0: the plain default, no TLS listener", "",
         "Velmora:Port: 0\nVelmora:SSL Port: 0\n", 86400, 389, 0, kNoFlags, none},
        {"ports that are no number", "", "Velmora:Port: abc\nVelmora:SSL Port: tls\n", 86400, 389,
         636, kNoFlags, none},
        {"ports outside the TCP range", "", "Velmora:Port: 70000\nVelmora:SSL Port: -5\n", 86400,
         389, 636, kNoFlags, none},
        {"RDVP server named in full: its container's contexts",
         "",
         "Velmora:RDVP Server: \\ACME\\Branch\\RDVP Agent\n",
         86400,
         389,
         636,
         kNoFlags,
         {"\\ACME\\Sales"}},
        {"RDVP server on this server", "", "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n",
         86400, 389, 636, kNoFlags, serverContexts},
        {"RDVP server without a backslash: the server's contexts", "",
         "Velmora:RDVP Server: RDVP Agent\n", 86400, 389, 636, kNoFlags, serverContexts},
        {"several RDVP servers add up in order",
         "",
         "Velmora:RDVP Server: \\ACME\\Branch\\RDVP Agent\n"
         "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n",
         86400,
         389,
         636,
         kNoFlags,
         {"\\ACME\\Sales", "\\ACME\\Staff", "\\ACME\\Board"}},
    };
    for (const ConfigCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        DirectoryFixture directory(Directory(tc));
        Read();
        EXPECT_EQ(DBCycleTime, tc.cycleTime);
        EXPECT_EQ(LDAP_LISTEN_PORT, tc.port);
        EXPECT_EQ(LDAP_SSL_LISTEN_PORT, tc.sslPort);
        Flags flags = {DoLDAP,          DoLDIF,         LDAPRequireBaseDN,
                       LDAPRequireAuth, UseUsersBaseDN, DoPersonal};
        EXPECT_EQ(flags, tc.flags);
        EXPECT_EQ(ContextValues(), tc.contexts);
        EXPECT_STREQ(OfficialName, "acme.example");
        EXPECT_EQ(std::string(DBF_DIR), directory.folder() + "/dbf");
        DDBDestroyValueStruct(&Contexts);
    }
}

// The answers one typing error brings: VELMORA_TYPO_MATCHES users at
// most (20 without it), none under option bit 128.
TEST_F(ReadConfigurationTest, TypingErrorSetting) {
    struct Case {
        const char *environment;  // null: unset
        const char *options;
        int matches;
    } cases[] = {
        {nullptr, "0", TYPO_MATCHES_DEFAULT},
        {nullptr, "128", 0},
        {"5", "0", 5},
        {"5", "192", 0},
        {"0", "0", 0},
        {"-3", "0", TYPO_MATCHES_DEFAULT},
        {"100000", "0", CANDIDATE_LIST_SIZE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.environment ? k.environment : "unset") + " " + k.options);
        if (k.environment)
            setenv("VELMORA_TYPO_MATCHES", k.environment, 1);
        else
            unsetenv("VELMORA_TYPO_MATCHES");
        ConfigCase tc = {"typos", "", nullptr, 0, 0, 0, kNoFlags, {}};
        std::string lines = std::string("Velmora:LDAP Options: ") + k.options + "\n";
        tc.agentLines = lines.c_str();
        DirectoryFixture directory(Directory(tc));
        Read();
        EXPECT_EQ(TypoMatches, k.matches);
        DDBDestroyValueStruct(&Contexts);
    }
    unsetenv("VELMORA_TYPO_MATCHES");
    TypoMatches = TYPO_MATCHES_DEFAULT;
    StandardSearchMode = 0;
}

TEST_F(ReadConfigurationTest, OfficialNameIsCutToItsArray) {
    std::string longName(300, 'n');
    longName.replace(250, 10, "0123456789");
    std::string text =
        "dn: \\ACME\nobjectClass: Container\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
        "Velmora:Official Name: " +
        longName + "\n";
    DirectoryFixture directory(text);
    Read();
    EXPECT_EQ(strlen(OfficialName), (size_t)OFFICIAL_NAME_SIZE - 1);
    EXPECT_EQ(std::string(OfficialName), longName.substr(0, OFFICIAL_NAME_SIZE - 1));
}

TEST_F(ReadConfigurationTest, MissingOfficialNameGivesEmptyText) {
    DirectoryFixture directory(
        "dn: \\ACME\nobjectClass: Container\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n");
    CopyText(OfficialName, sizeof OfficialName, "left over");
    Read();
    EXPECT_STREQ(OfficialName, "");
}

TEST_F(ReadConfigurationTest, EmptyDirectoryGivesEveryDefault) {
    DirectoryFixture directory("");
    DoLDIF = 1;
    LDAP_LISTEN_PORT = 1;
    Read();
    EXPECT_EQ(LDAP_LISTEN_PORT, 389);
    EXPECT_EQ(LDAP_SSL_LISTEN_PORT, 636);
    EXPECT_EQ(DBCycleTime, 86400);
    EXPECT_EQ(DoLDIF, 0);
    EXPECT_EQ(Contexts.count, 0u);
    EXPECT_STREQ(SSLCertificateFile, "");
}

TEST_F(ReadConfigurationTest, TlsFilesAreTakenAsNamed) {
    const struct {
        const char *name;
        const char *lines;
        const char *certificate;
        const char *key;
    } cases[] = {
        {"both files",
         "Velmora:SSL Certificate: /etc/velmora/agent.pem\n"
         "Velmora:SSL Key: /etc/velmora/agent.key\n",
         "/etc/velmora/agent.pem", "/etc/velmora/agent.key"},
        {"neither", "", "", ""},
        {"a path too long for its buffer is refused, not cut", nullptr, "", "/k"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string lines = tc.lines != nullptr
                                ? std::string(tc.lines)
                                : "Velmora:SSL Certificate: /" + std::string(SSL_PATH_SIZE, 'c') +
                                      "\nVelmora:SSL Key: /k\n";
        DirectoryFixture directory(
            "dn: \\ACME\nobjectClass: Container\n\n"
            "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n\n"
            "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n" +
            lines);
        Read();
        EXPECT_STREQ(SSLCertificateFile, tc.certificate);
        EXPECT_STREQ(SSLKeyFile, tc.key);
        DDBDestroyValueStruct(&Contexts);
    }
}

// The agent's only idle limit, 15 minutes, written out: a wrong default in
// the code must not pass.
constexpr int kFifteenMinutesMs = 900000;

TEST(IdleLimitSettingTest, FifteenMinutesWithoutASetting) {
    unsetenv("VELMORA_IDLE_LIMIT_MS");
    EXPECT_EQ(LoadShared(&IdleLimitMilliseconds), kFifteenMinutesMs);
    ReadIdleLimitFromEnvironment();
    EXPECT_EQ(LoadShared(&IdleLimitMilliseconds), kFifteenMinutesMs);
}

TEST(IdleLimitSettingTest, TakenFromTheEnvironmentWhenUsable) {
    const struct {
        const char *value;
        int expected;
    } cases[] = {
        {"250", 250},
        {"0", kFifteenMinutesMs},
        {"-3", kFifteenMinutesMs},
        {"12ms", kFifteenMinutesMs},
        {"", kFifteenMinutesMs},
        {"99999999999", kFifteenMinutesMs},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.value);
        StoreShared(&IdleLimitMilliseconds, DEFAULT_IDLE_LIMIT_MS);
        setenv("VELMORA_IDLE_LIMIT_MS", tc.value, 1);
        ReadIdleLimitFromEnvironment();
        EXPECT_EQ(LoadShared(&IdleLimitMilliseconds), tc.expected);
    }
    unsetenv("VELMORA_IDLE_LIMIT_MS");
    StoreShared(&IdleLimitMilliseconds, DEFAULT_IDLE_LIMIT_MS);
}

}  // namespace
