// A client that stops reading in the middle of its answers while the agent
// swaps new index files in every second: the real agent, 300 users, one
// client with a small receive buffer that pipelines many (cn=u*) searches
// in one write, sleeps, and only then reads.  The searches stalled on the
// full socket resume on the pair of files they started on, so every answer
// is complete: 256 entries (the list's size) and a success.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"
#include "ldap_wire.h"

namespace {

constexpr int kUsers = 300;
constexpr int kSearches = 170;
constexpr int kReceiveBuffer = 4096;
constexpr int kReplyMs = 20000;

std::string DirectoryText(int port) {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\nVelmora:Official Name: acme.example\n"
        "Velmora:Context: \\ACME\\Staff\n\n"
        "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
        "Velmora:Port: " +
        std::to_string(port) +
        "\nVelmora:Time Interval: S1\n"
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

// A loopback connection whose receive buffer is set small before it
// connects, so that the agent's writes stall soon.
int ConnectWithSmallReceiveBuffer(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int size = kReceiveBuffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr *)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(StalledSearch, PipelinedSearchesOfAStalledClientAnswerCompletelyAcrossSwaps) {
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    DirectoryFixture directory(DirectoryText(port));
    std::string dbf = directory.folder() + "/dbf";
    AgentProcess agent({"VELMORA_DIRECTORY=" + directory.dbPath()}, port);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(WaitUntil([&] { return access((dbf + "/addrdn.btr").c_str(), F_OK) == 0; }, 20000))
        << agent.Stderr();
    ASSERT_TRUE(WaitForIndexInService(port, 20000)) << agent.Stderr();

    int fd = ConnectWithSmallReceiveBuffer(port);
    ASSERT_GE(fd, 0);
    Bytes requests;
    for (int id = 1; id <= kSearches; id++) {
        Bytes one = EncodeSearchRequest(id, "", "(cn=u*)");
        requests.insert(requests.end(), one.begin(), one.end());
    }
    ASSERT_TRUE(SendAll(fd, requests));
    // Several swaps happen while the agent waits for this client.
    SleepMs(4000);

    int complete = 0;
    for (int id = 1; id <= kSearches; id++) {
        int entries = 0;
        LdapResponse m;
        for (;;) {
            Bytes bytes = ReadLdapMessage(fd, kReplyMs);
            ResponseReader reader(bytes);
            if (bytes.empty() || !reader.Next(&m)) break;
            if (m.operationTag != 0x64) break;
            entries++;
        }
        ASSERT_EQ(m.operationTag, 0x65)
            << "search " << id << " ended after " << entries << " entries\n"
            << agent.Stderr().substr(0, 2000);
        EXPECT_EQ(m.messageID, id);
        EXPECT_EQ(m.resultCode, 0);
        EXPECT_EQ(entries, 256) << "search " << id;
        if (entries == 256) complete++;
    }
    close(fd);
    EXPECT_EQ(complete, kSearches);
    EXPECT_EQ(agent.Stop(15000), 0);
}

}  // namespace
