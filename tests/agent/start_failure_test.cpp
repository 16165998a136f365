// A start that cannot serve ends with status 1, so that a service manager
// sees the failure: a missing directory database, a taken port (that case
// with its report is in runtime_process_test).  A start that serves says
// on which port it listens.
#include <gtest/gtest.h>

#include <string>

#include "agent_process.h"
#include "directory_fixture.h"
#include "files.h"

namespace {

std::string DirectoryText(int port) {
    return "dn: \\ACME\n"
           "objectClass: Container\n"
           "\n"
           "dn: \\ACME\\Velmora\n"
           "objectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\n"
           "Velmora:Context: \\ACME\\Staff\n"
           "\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\n"
           "objectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) +
           "\n"
           "\n"
           "dn: \\ACME\\Staff\n"
           "objectClass: Container\n";
}

TEST(StartFailureTest, MissingDirectoryDatabaseEndsWithStatusOne) {
    TempFolder folder("pindar-nodb");
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    std::string missing = folder.path() + "/directory.db";
    AgentProcess agent({"VELMORA_DIRECTORY=" + missing}, port, false);
    EXPECT_EQ(agent.Wait(8000), 1);
    EXPECT_NE(agent.Stdout().find("\rPindar.AGT: Cannot open the directory database; address "
                                  "book agent not started!\n"),
              std::string::npos)
        << agent.Stdout();
    // The reason names the database.
    EXPECT_NE(agent.Stderr().find(missing), std::string::npos) << agent.Stderr();
    EXPECT_EQ(CountListeners(port), 0);
}

TEST(StartFailureTest, ListenerSaysOnWhichPortItListens) {
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    DirectoryFixture directory(DirectoryText(port));
    AgentProcess agent({"VELMORA_DIRECTORY=" + directory.dbPath()}, port);
    ASSERT_TRUE(agent.running());
    EXPECT_TRUE(agent.WaitForStderr("listening on port " + std::to_string(port) + "\n", 5000))
        << agent.Stderr();
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
