// The running agent when its directory goes away: the database file is
// removed under it and a SIGHUP asks for a rebuild, which notices the
// file's identity change and reopens.  With nothing to read, searches and
// good-password binds are answered "unavailable" (52), not "nothing found"
// or "invalid credentials", and the log says the directory is unreachable
// without a failed-bind line that a ban tool would count against the user.
// A database put back at the path is served at the next rebuild.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_admin.h"
#include "directory_fixture.h"
#include "ldap_wire.h"

namespace {

constexpr int kWaitMs = 10000;
constexpr int kUnavailable = 52;
const char kPassword[] = "secret";

std::string DirectoryText(int port) {
    return "dn: \\ACME\nobjectClass: Organization\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\nVelmora:Context: \\ACME\\Staff\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\nVelmora:Port: " +
           std::to_string(port) +
           "\nVelmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n"
           "userPassword: " +
           std::string(kPassword) + "\n\n";
}

struct Answer {
    int bindCode = -1;
    int searchCode = -1;
    std::string searchMessage;
    int entries = 0;
};

// Binds (anonymously when user is empty), then searches (cn=term*).
Answer BindAndSearch(int port, const std::string &user, const std::string &term) {
    Answer answer;
    int fd = ConnectLoopback(port);
    if (fd < 0) return answer;
    SendAll(fd, Concat({EncodeBindRequest(1, user, user.empty() ? "" : kPassword),
                        EncodeSearchRequest(2, "", SubstringsFilter("cn", term))}));
    for (int guard = 0; guard < 100; guard++) {
        Bytes m = ReadLdapMessage(fd, kWaitMs);
        if (m.empty()) break;
        LdapResponse r = ParseResponse(m);
        if (!r.valid) break;
        if (r.operationTag == 0x61) answer.bindCode = r.resultCode;
        if (r.operationTag == 0x64) answer.entries++;
        if (r.operationTag == 0x65) {
            answer.searchCode = r.resultCode;
            answer.searchMessage = r.errorMessage;
            break;
        }
    }
    close(fd);
    return answer;
}

TEST(Outage, ARemovedDirectoryIsAnsweredUnavailableUntilItIsBack) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "the file case";
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    DirectoryFixture directory(DirectoryText(port));
    AgentProcess agent({"VELMORA_DIRECTORY=" + directory.dbPath()}, port);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(
        WaitUntil([&] { return BindAndSearch(port, "", "john").entries == 1; }, kWaitMs, 50))
        << agent.Stderr();

    for (const char *suffix : {"", "-wal", "-shm"}) unlink((directory.dbPath() + suffix).c_str());
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    ASSERT_TRUE(agent.WaitForStderr("was removed while in use", kWaitMs)) << agent.Stderr();

    Answer anonymous = BindAndSearch(port, "", "john");
    EXPECT_EQ(anonymous.bindCode, 0);
    EXPECT_EQ(anonymous.searchCode, kUnavailable);
    EXPECT_EQ(anonymous.entries, 0);
    EXPECT_NE(anonymous.searchMessage, "");
    Answer bound = BindAndSearch(port, "jsmith", "john");
    EXPECT_EQ(bound.bindCode, kUnavailable);
    EXPECT_EQ(bound.entries, 0);
    std::string log = agent.Stderr();
    EXPECT_NE(log.find("Directory unreachable"), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown or ambiguous name"), std::string::npos) << log;
    EXPECT_EQ(log.find("Bind failed"), std::string::npos) << log;

    std::string error;
    ASSERT_EQ(DirectoryImportText(directory.dbPath(), DirectoryText(port), "test", &error), 1)
        << error;
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    EXPECT_TRUE(
        WaitUntil([&] { return BindAndSearch(port, "jsmith", "john").entries == 1; }, kWaitMs, 50))
        << agent.Stderr();
    EXPECT_NE(agent.Stderr().find("Directory reachable again"), std::string::npos);
}

}  // namespace
