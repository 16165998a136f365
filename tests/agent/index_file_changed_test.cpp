// An index file changed in place under the serving agent (truncated,
// overwritten, an older copy written over it): the agent does not go down,
// searches keep their answers, the next rebuild (asked for with SIGHUP)
// replaces the file and the log says what happened.  The real agent over
// loopback; the index files are memory-mapped by the record manager, so
// before each file was read from a private copy this ended the agent with
// SIGBUS at the first search.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"
#include "ldap_wire.h"

namespace {

constexpr int kUsers = 300;
constexpr int kReplyMs = 10000;

std::string DirectoryText(int port) {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\nVelmora:Official Name: acme.example\n"
        "Velmora:Context: \\ACME\\Staff\n\n"
        "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
        "Velmora:Port: " +
        std::to_string(port) +
        "\nVelmora:Time Interval: S3600\n"
        "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
        "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
        "dn: \\ACME\\Staff\nobjectClass: Container\n\n";
    for (int i = 0; i < kUsers; i++) {
        char name[16];
        snprintf(name, sizeof name, "u%03d", i);
        text += std::string("dn: \\ACME\\Staff\\") + name + "\nobjectClass: User\n" +
                "Velmora:EMail Address: " + name + "@acme.example\n\n";
    }
    return text;
}

// Entries of one (cn=u*) search on a new connection; -1 when it was not
// answered with a success.
int SearchEntries(int port) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return -1;
    int entries = 0;
    bool done = false;
    if (SendAll(fd, EncodeSearchRequest(1, "", "(cn=u*)"))) {
        for (;;) {
            LdapResponse m;
            ResponseReader reader(ReadLdapMessage(fd, kReplyMs));
            if (!reader.Next(&m)) break;
            if (m.operationTag == 0x64) {
                entries++;
                continue;
            }
            done = m.operationTag == 0x65 && m.resultCode == 0;
            break;
        }
    }
    close(fd);
    return done ? entries : -1;
}

TEST(IndexFileChanged, AFileChangedInPlaceUnderTheAgentNeverTakesItDown) {
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    DirectoryFixture directory(DirectoryText(port));
    std::string dbf = directory.folder() + "/dbf";
    AgentProcess agent({"VELMORA_DIRECTORY=" + directory.dbPath()}, port);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(WaitUntil([&] { return access((dbf + "/addrdn.btr").c_str(), F_OK) == 0; }, 20000))
        << agent.Stderr();
    // The files are on disk a moment before the pair is in service (until
    // then a search is told the index is unavailable).
    ASSERT_TRUE(WaitUntil([&] { return SearchEntries(port) == 256; }, 20000)) << agent.Stderr();
    const std::string olderUID = ReadWholeFile(dbf + "/addruid.btr");
    ASSERT_FALSE(olderUID.empty());

    struct Case {
        const char *file;
        const char *what;
        std::string bytes;  // written over the file in place
    } cases[] = {
        {"addruid.btr", "truncated to nothing", ""},
        {"addruid.btr", "overwritten with zeros", std::string(olderUID.size(), '\0')},
        {"addrdn.btr", "truncated to nothing", ""},
        {"addruid.btr", "an older copy written over it", olderUID},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.file) + " " + k.what);
        size_t logBefore = agent.Stderr().size();
        ASSERT_TRUE(WriteWholeFile(dbf + "/" + k.file, k.bytes));
        // Answered from the copy the agent read when the file went into
        // service.
        EXPECT_EQ(SearchEntries(port), 256);
        ASSERT_TRUE(agent.running()) << agent.Stderr().substr(logBefore);

        ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
        std::string said = std::string(k.file) +
                           " was changed on disk while in service "
                           "(rewritten or replaced); this rebuild replaces it.";
        EXPECT_TRUE(WaitUntil(
            [&] { return agent.Stderr().find(said, logBefore) != std::string::npos; }, 10000))
            << agent.Stderr().substr(logBefore);
        EXPECT_TRUE(WaitUntil([&] { return SearchEntries(port) == 256; }, 10000));
    }
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.Stop(15000), 0);
}

}  // namespace
