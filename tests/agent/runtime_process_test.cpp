// The agent as a process: its stop on SIGTERM, a port already taken, the
// idle limit, and clients that come and go without leaving anything behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "ldap_wire.h"
#include "runtime_support.h"

namespace {

const char kShutdownLines[] =
    "\rPINDAR: Closing server sockets\n"
    "\rPINDAR: Closing 3 client sockets\n"
    "\rPINDAR: Waiting for threads to terminate\n"
    "\rPINDAR: Closing LDAP cache\n"
    "\rPINDAR: Closing semaphores\n"
    "\rPINDAR: Removing SSL data\n"
    "\rPINDAR: Shutdown complete\n";

const char kPortTakenLines[] =
    "\rPindar.AGT: Could not start address book agent. The LDAP port is\n"
    "\rPindar.AGT: already being used! Please check your configuration,\n"
    "\rPindar.AGT: you may be running another LDAP server!\n";

// An anonymous simple BindRequest (message ID 1) and its success response.
const unsigned char kAnonymousBind[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
                                        0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
const unsigned char kBindSuccess[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x61, 0x07,
                                      0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};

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
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n"
           "\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\n"
           "objectClass: Agent\n"
           "\n"
           "dn: \\ACME\\Staff\n"
           "objectClass: Container\n"
           "\n"
           "dn: \\ACME\\Staff\\jsmith\n"
           "objectClass: User\n"
           "Given Name: John\n"
           "Surname: Smith\n";
}

int CountEntries(const std::string &folder) {
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') n++;
    }
    closedir(d);
    return n;
}

int Descriptors(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/fd"); }
int Threads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(port_));
    }
    std::vector<std::string> Env(std::vector<std::string> extra = {}) {
        extra.push_back("VELMORA_DIRECTORY=" + directory_->dbPath());
        return extra;
    }
    // The first rebuild has put its files in place: the agent is settled.
    bool WaitForFirstRebuild() {
        std::string uid = directory_->folder() + "/dbf/addruid.btr";
        return WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000) &&
               WaitForIndexInService(port_, 10000);
    }

    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
};

TEST_F(AgentTest, SigtermPrintsTheSevenLinesInOrderAndExitsZero) {
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_EQ(agent.Stdout(), kShutdownLines);
}

// The stop gives the threads two seconds before it tears the pools down.
// The figure is written out: a wrong setting in the code must not pass.
TEST_F(AgentTest, SigtermWaitsTwoSecondsBeforeClosingTheCache) {
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    long long sent = NowMs();
    ASSERT_EQ(kill(agent.pid(), SIGTERM), 0);
    ASSERT_TRUE(agent.WaitForStdout("Closing LDAP cache", 10000)) << agent.Stdout();
    EXPECT_GE(NowMs() - sent, 2000);
    EXPECT_EQ(agent.Wait(5000), 0);
}

TEST_F(AgentTest, SecondSigtermDuringTheStopChangesNothing) {
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    kill(agent.pid(), SIGTERM);
    ASSERT_TRUE(agent.WaitForStdout("Waiting for threads", 3000));
    kill(agent.pid(), SIGTERM);
    EXPECT_EQ(agent.Wait(6000), 0);
    EXPECT_EQ(agent.Stdout(), kShutdownLines);
}

TEST_F(AgentTest, ShutdownNamesTheHighestClientSocketAndClosesLiveClients) {
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    std::vector<int> clients;
    for (int i = 0; i < 3; i++) clients.push_back(ConnectLoopback(port_));
    for (int fd : clients) ASSERT_GE(fd, 0);
    // Accepted and served, not just waiting in the backlog: each answers a
    // bind (a count of the agent's threads would also see its rebuild
    // readers come and go).
    for (int fd : clients) {
        Bytes bind = EncodeBindRequest(1, "", "");
        ASSERT_EQ(send(fd, bind.data(), bind.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bind.size()));
        struct pollfd readable = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&readable, 1, 5000), 1);
        uint8_t answer[256];
        ASSERT_GT(recv(fd, answer, sizeof answer, 0), 0);
    }
    EXPECT_EQ(agent.Stop(), 0);
    for (int fd : clients) {
        EXPECT_TRUE(WaitForClose(fd, 1000));
        close(fd);
    }
    std::string out = agent.Stdout();
    size_t end = out.find(" client sockets\n");
    size_t start = out.rfind("Closing ", end);
    ASSERT_NE(end, std::string::npos) << out;
    ASSERT_NE(start, std::string::npos) << out;
    int highest = atoi(out.substr(start + 8, end - start - 8).c_str());
    EXPECT_GE(highest, 6);  // 0-2 standard, then at least the listener and three clients
    EXPECT_EQ(runtime_test::CountOccurrences(out, "\rPINDAR: "), 7);
}

TEST_F(AgentTest, PortAlreadyTakenIsReportedAndTheAgentStopsInOrder) {
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons((uint16_t)port_);
    int one = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(holder, (struct sockaddr *)&a, sizeof a), 0);
    ASSERT_EQ(listen(holder, 4), 0);

    AgentProcess agent(Env(), port_, false);
    // A failed start, for the service manager: status 1.
    EXPECT_EQ(agent.Wait(8000), 1);
    close(holder);
    EXPECT_EQ(agent.Stdout(), std::string(kPortTakenLines) + "\rPindar.AGT: The port in use is " +
                                  std::to_string(port_) + ".\n" + kShutdownLines);
    std::string log = agent.Stderr();
    EXPECT_NE(log.find("LDAP port in use. Did not start address book agent."), std::string::npos)
        << log;
    EXPECT_NE(log.find("LDAP Port " + std::to_string(port_) +
                       " is in use, Address book agent not started!"),
              std::string::npos)
        << log;
}

TEST_F(AgentTest, SilentClientIsClosedAtTheIdleLimitWhileOthersAreServed) {
    AgentProcess agent(Env({"VELMORA_IDLE_LIMIT_MS=400"}), port_);
    ASSERT_TRUE(agent.running());
    int silent = ConnectLoopback(port_);
    ASSERT_GE(silent, 0);
    // The listener goes on at once: another client binds while the silent
    // one still holds its thread.
    int talker = ConnectLoopback(port_);
    ASSERT_GE(talker, 0);
    ASSERT_EQ(send(talker, kAnonymousBind, sizeof kAnonymousBind, 0),
              (ssize_t)sizeof kAnonymousBind);
    std::string reply = runtime_test::ReadBytes(talker, sizeof kBindSuccess, 3000);
    EXPECT_EQ(reply, std::string((const char *)kBindSuccess, sizeof kBindSuccess));

    EXPECT_TRUE(WaitForClose(silent, 5000));
    EXPECT_TRUE(agent.WaitForStderr("[127.0.0.1] Closing connection", 3000)) << agent.Stderr();
    close(silent);
    close(talker);
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentTest, ClientChurnLeavesNoDescriptorOrThreadBehind) {
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(WaitForFirstRebuild());
    SleepMs(200);
    int fds = Descriptors(agent.pid());
    int threads = Threads(agent.pid());
    ASSERT_GT(fds, 0);

    // Clients that vanish in every way a client can: closing at once,
    // resetting, sending half a request, sending garbage.
    const unsigned char halfRequest[] = {0x30, 0x0c, 0x02, 0x01};
    const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff};
    for (int round = 0; round < 6; round++) {
        std::vector<int> open;
        for (int i = 0; i < 50; i++) {
            int fd = ConnectLoopback(port_);
            ASSERT_GE(fd, 0);
            switch (i % 4) {
                case 1: {
                    struct linger l = {1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    break;
                }
                case 2:
                    send(fd, halfRequest, sizeof halfRequest, 0);
                    break;
                case 3:
                    send(fd, garbage, sizeof garbage, 0);
                    break;
            }
            open.push_back(fd);
        }
        for (int fd : open) close(fd);
    }
    bool settled = WaitUntil(
        [&] { return Descriptors(agent.pid()) == fds && Threads(agent.pid()) == threads; }, 10000);
    EXPECT_TRUE(settled) << "descriptors " << Descriptors(agent.pid()) << " (was " << fds
                         << "), threads " << Threads(agent.pid()) << " (was " << threads << ")";
    // Still serving.
    int talker = ConnectLoopback(port_);
    ASSERT_GE(talker, 0);
    send(talker, kAnonymousBind, sizeof kAnonymousBind, 0);
    EXPECT_EQ(runtime_test::ReadBytes(talker, sizeof kBindSuccess, 3000),
              std::string((const char *)kBindSuccess, sizeof kBindSuccess));
    close(talker);
    EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentTest, RunningOutOfDescriptorsPausesAcceptingInsteadOfStopping) {
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(WaitForFirstRebuild());
    SleepMs(200);
    struct rlimit saved;
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
    struct rlimit tight = saved;
    tight.rlim_cur = (rlim_t)Descriptors(agent.pid()) + 3;
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    std::vector<int> clients;
    for (int i = 0; i < 12; i++) {
        int fd = ConnectLoopback(port_);  // completes in the listen backlog
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
    }
    EXPECT_TRUE(agent.WaitForStderr("Cannot accept LDAP clients", 5000)) << agent.Stderr();
    EXPECT_TRUE(agent.running());
    for (int fd : clients) close(fd);
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_NOFILE, &saved, nullptr), 0);

    int talker = ConnectLoopback(port_);
    ASSERT_GE(talker, 0);
    send(talker, kAnonymousBind, sizeof kAnonymousBind, 0);
    EXPECT_EQ(runtime_test::ReadBytes(talker, sizeof kBindSuccess, 5000),
              std::string((const char *)kBindSuccess, sizeof kBindSuccess));
    close(talker);
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_EQ(runtime_test::CountOccurrences(agent.Stdout(), "\rPINDAR: "), 7);
}

TEST_F(AgentTest, SigtermUnderLoadEndsWithStatusZero) {
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    std::vector<int> clients;
    for (int i = 0; i < 200; i++) {
        int fd = ConnectLoopback(port_);
        ASSERT_GE(fd, 0);
        // Some in the middle of a request, some bound and idle.
        if (i % 2 == 0) send(fd, kAnonymousBind, sizeof kAnonymousBind, 0);
        if (i % 5 == 0) send(fd, kAnonymousBind, 4, 0);
        clients.push_back(fd);
    }
    EXPECT_TRUE(WaitUntil([&] { return Threads(agent.pid()) >= 200; }, 5000));
    EXPECT_EQ(agent.Stop(6000), 0);
    std::string out = agent.Stdout();
    EXPECT_NE(out.find("\rPINDAR: Shutdown complete\n"), std::string::npos) << out;
    EXPECT_EQ(runtime_test::CountOccurrences(out, "\rPINDAR: "), 7);
    // Every connection thread left in time, so the teardown freed the pools.
    EXPECT_EQ(agent.Stderr().find("still in use"), std::string::npos) << agent.Stderr();
    for (int fd : clients) {
        EXPECT_TRUE(WaitForClose(fd, 1000));
        close(fd);
    }
}

}  // namespace
