// The agent keeps answering searches and binds while another program holds
// a batch of directory writes open (the audit's write-back between two
// commits holds the directory's write lock), and serves the batch's change
// once it is committed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "directory.h"
#include "directory_fixture.h"
#include "files.h"
#include "ldap_clients.h"

namespace {

using ldap_clients::Dns;
using ldap_clients::Entry;
using ldap_clients::HaveProgram;
using ldap_clients::RunLdapsearch;

const std::vector<std::string> kSmiths = {"cn=ksmit",  "cn=asmith",      "cn=jsmith",
                                          "cn=bsmith", "cn=lsmithfield", "cn=dsmithson"};

TEST(AgentDuringWriteBatch, SearchesAndBindsAnswerWhileTheBatchHoldsTheLock) {
    if (!HaveProgram("ldapsearch")) GTEST_SKIP() << "ldapsearch is not installed";
    std::string text = ReadWholeFile(std::string(VELMORA_SOURCE_DIR) + "/sample/directory.ldif");
    const std::string portLine = "Velmora:Port: 10389";
    size_t at = text.find(portLine);
    if (at == std::string::npos) GTEST_SKIP() << "no sample directory with a port setting";
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    text.replace(at, portLine.size(), "Velmora:Port: " + std::to_string(port));
    DirectoryFixture directory(text);
    AgentProcess agent({"VELMORA_DIRECTORY=" + directory.dbPath()}, port);

    const std::vector<std::string> search = {"-b", "", "(|(cn=smi*)(sn=smi*))"};
    std::vector<Entry> entries;
    int status = -1;
    // The index files appear with the first rebuild, shortly after start.
    for (int i = 0; i < 100 && entries.empty(); i++) {
        entries = RunLdapsearch(port, search, &status);
        if (entries.empty()) usleep(100000);
    }
    ASSERT_EQ(Dns(entries), kSmiths);

    // A batch that commits only at its end: its first write takes the lock.
    ASSERT_EQ(1, DDBBeginWriteBatch(1000000, 10 * 60 * 1000));
    ASSERT_EQ(1, WriteValues("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data", {"Audit:1,"}));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        EXPECT_EQ(Dns(RunLdapsearch(port, search, &status)), kSmiths);
        EXPECT_EQ(status, 0);
        // A bind reads the password; a personal search reads the user's book.
        entries = RunLdapsearch(
            port,
            {"-D", "jsmith", "-w", "Velmora-Demo-1", "-b", "", "(mail=mary.smith@example.org)"},
            &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(Dns(entries), std::vector<std::string>({"cn=Mary Smith"}));
    }
    EXPECT_EQ(1, DDBEndWriteBatch());
    EXPECT_EQ(0u, DDBTakeUndoneWrites());
    EXPECT_EQ("Audit:1,", ReadFirstValue("\\ACME\\Staff\\jsmith", "Velmora:Accounting Data"));
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
