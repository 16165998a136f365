// Fair connection slots: one address cannot hold more than its share of
// connections, a request that trickles in is cut off at its deadline
// however often a byte arrives, a TLS handshake that never completes ends
// at its own, and descriptors stay for the rebuild and the index files
// whatever the clients take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"
#include "globals.h"
#include "runtime/admission.h"
#include "runtime/registry.h"
#include "runtime_support.h"
#include "store/address_book.h"
#include "tls_handshake.h"

namespace {

std::string DirectoryText(int port) {
    return "dn: \\ACME\nobjectClass: Organization\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\nVelmora:Context: \\ACME\\Staff\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) +
           "\n"
           "Velmora:Time Interval: S3600\n"
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nSurname: Smith\n\n"
           "dn: \\ACME\\Staff\\asmith\nobjectClass: User\nSurname: Smith\n\n";
}

// True when an anonymous bind on fd is answered with success.
bool Served(int fd) {
    if (fd < 0 || !SendAll(fd, EncodeBindRequest(1, "", ""))) return false;
    LdapResponse view = ParseLdapResult(ReadLdapMessage(fd, 5000));
    return view.valid && view.operationTag == 0x61 && view.resultCode == 0;
}

int CountOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

class ConnectionLimits : public ::testing::Test {
  protected:
    void Start(std::vector<std::string> env) {
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(port_));
        env.push_back("VELMORA_DIRECTORY=" + directory_->dbPath());
        agent_ = std::make_unique<AgentProcess>(env, port_);
        ASSERT_TRUE(agent_->running());
        uid_ = directory_->folder() + "/dbf/" + UID_FILE_NAME;
        ASSERT_TRUE(WaitUntil([&] { return access(uid_.c_str(), F_OK) == 0; }, 10000));
    }
    int port_ = 0;
    std::string uid_;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

// Four connections from 127.0.0.2 are served; the fifth and later are
// closed at once without an answer, while other addresses are served; a
// slot given back is taken again.  One log line for all the refusals.
TEST_F(ConnectionLimits, OneAddressHoldsAtMostItsShare) {
    Start({"VELMORA_CONNECTIONS_PER_ADDRESS=4"});
    std::vector<int> held;
    for (int i = 0; i < 4; i++) {
        int fd = ConnectFrom("127.0.0.2", port_);
        EXPECT_TRUE(Served(fd)) << i;
        held.push_back(fd);
    }
    for (int i = 0; i < 3; i++) {
        int fd = ConnectFrom("127.0.0.2", port_);
        ASSERT_GE(fd, 0);
        SendAll(fd, EncodeBindRequest(1, "", ""));
        EXPECT_TRUE(WaitForClose(fd, 5000)) << "refused connection " << i << " was served";
        close(fd);
    }
    int other = ConnectFrom("127.0.0.3", port_);
    EXPECT_TRUE(Served(other));
    close(other);

    close(held.back());
    held.pop_back();
    bool again = WaitUntil(
        [&] {
            int fd = ConnectFrom("127.0.0.2", port_);
            bool ok = Served(fd);
            if (ok)
                held.push_back(fd);
            else if (fd >= 0)
                close(fd);
            return ok;
        },
        5000, 50);
    EXPECT_TRUE(again) << "the slot given back was not taken again";
    for (int fd : held) close(fd);
    EXPECT_EQ(agent_->Stop(), 0);
    EXPECT_EQ(CountOf(agent_->Stderr(), "[127.0.0.2] Connection refused"), 1) << agent_->Stderr();
    EXPECT_EQ(CountOf(agent_->Stderr(), "[127.0.0.3] Connection refused"), 0);
}

// A request sent a byte at a time, each byte well within the idle limit,
// is cut off when the request deadline passes; a request that comes whole
// is answered as ever.
TEST_F(ConnectionLimits, ARequestThatTricklesInIsCutOff) {
    Start({"VELMORA_REQUEST_DEADLINE_MS=800", "VELMORA_IDLE_LIMIT_MS=5000"});
    Bytes bind = EncodeBindRequest(1, "someone with a rather long name", "and a password too");
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    long long started = NowMs();
    bool closed = false;
    for (size_t i = 0; i + 1 < bind.size() && !closed; i++) {
        SendAll(fd, Bytes{bind[i]});
        // 150 ms between bytes: the idle limit (5 s) never runs out.
        closed = WaitForClose(fd, 150);
    }
    long long took = NowMs() - started;
    EXPECT_TRUE(closed || WaitForClose(fd, 2000)) << "still open after " << took << " ms";
    EXPECT_LT(took, 3000);
    close(fd);

    // Requests one after the other on one connection each get their own
    // deadline.
    int whole = ConnectLoopback(port_);
    for (int i = 0; i < 3; i++) {
        EXPECT_TRUE(Served(whole)) << i;
        SleepMs(400);
    }
    close(whole);
    EXPECT_EQ(agent_->Stop(), 0);
}

// Clients take every descriptor they can; the ones kept back still let the
// rebuild make and swap in new index files, and a search on a connection
// that was there before answers from them.
TEST_F(ConnectionLimits, DescriptorsStayForTheRebuild) {
    Start({"VELMORA_CONNECTIONS_PER_ADDRESS=0"});
    int early = ConnectLoopback(port_);
    ASSERT_TRUE(Served(early));

    struct rlimit tight;
    ASSERT_EQ(prlimit(agent_->pid(), RLIMIT_NOFILE, nullptr, &tight), 0);
    tight.rlim_cur = 400;
    ASSERT_EQ(prlimit(agent_->pid(), RLIMIT_NOFILE, &tight, nullptr), 0);

    struct stat before;
    ASSERT_EQ(stat(uid_.c_str(), &before), 0);
    std::vector<int> flood;
    for (int i = 0; i < 450; i++) {
        char source[32];
        snprintf(source, sizeof source, "127.0.1.%d", 1 + i % 200);
        int fd = ConnectFrom(source, port_);
        if (fd >= 0) flood.push_back(fd);
    }
    ASSERT_TRUE(agent_->WaitForStderr("Cannot accept LDAP clients", 5000)) << agent_->Stderr();

    ASSERT_EQ(kill(agent_->pid(), SIGHUP), 0);
    bool swapped = WaitUntil(
        [&] {
            struct stat now;
            return stat(uid_.c_str(), &now) == 0 && now.st_ino != before.st_ino;
        },
        10000, 20);
    EXPECT_TRUE(swapped) << "the rebuild did not replace the index files\n" << agent_->Stderr();

    ASSERT_TRUE(SendAll(early, EncodeSearchRequest(2, "", SubstringsFilter("cn", "smi"))));
    int entries = 0, code = -1;
    for (int guard = 0; guard < 10; guard++) {
        LdapResponse m = ParseResponse(ReadLdapMessage(early, 5000));
        if (!m.valid) break;
        if (m.operationTag == 0x64) {
            entries++;
            continue;
        }
        code = m.resultCode;
        break;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(entries, 2);
    for (int fd : flood) close(fd);
    close(early);
    EXPECT_TRUE(agent_->running());
    EXPECT_EQ(agent_->Stop(8000), 0);
}

// A TLS client that connects and never completes the handshake is closed
// when the handshake deadline passes, not kept for ever.
TEST(TLSHandshakeDeadline, AHandshakeThatNeverCompletesEnds) {
    SigpipeBlocked sigpipe;
    SSL_CTX *server = runtime_test::MakeSelfSignedServerContext();
    ASSERT_NE(server, nullptr);
    int saved = LoadShared(&TLSHandshakeMilliseconds);
    StoreShared(&TLSHandshakeMilliseconds, 400);
    int before = LiveConnectionCount();
    int silent = OpenHarnessTLSConnection(server);
    ASSERT_GE(silent, 0);
    // A client that sends the first bytes of a record and then stalls.
    int stalled = OpenHarnessTLSConnection(server);
    ASSERT_GE(stalled, 0);
    SendAll(stalled, Bytes{0x16, 0x03, 0x01});
    long long started = NowMs();
    EXPECT_TRUE(WaitForClose(silent, 5000));
    EXPECT_TRUE(WaitForClose(stalled, 5000));
    EXPECT_LT(NowMs() - started, 4000);
    close(silent);
    close(stalled);
    // Each thread frees its TLS object after its socket has closed: let both
    // finish before the context goes.
    EXPECT_TRUE(WaitUntil([before] { return LiveConnectionCount() <= before; }, 5000));
    StoreShared(&TLSHandshakeMilliseconds, saved);
    SSL_CTX_free(server);
}

// The per-address bound counts an IPv4 client by its address and an IPv6
// one by its /64 (a host that takes a new address for each connection is
// one peer); the refusal names what was counted, once.
TEST(Admission, AnIPv6PeerCountsByItsSlash64) {
    LogCapture log;
    int saved = ConnectionsPerAddress;
    ConnectionsPerAddress = 3;
    struct Ask {
        const char *peer;
        bool admitted;
    } asks[] = {
        {"2001:db8:7:1::1", true},  {"2001:db8:7:1::2", true},  {"2001:db8:7:1:ffff::3", true},
        {"2001:db8:7:1::4", false}, {"2001:db8:7:1::5", false}, {"2001:db8:7:2::1", true},
        {"127.0.9.1", true},        {"127.0.9.1", true},        {"127.0.9.1", true},
        {"127.0.9.1", false},       {"127.0.9.2", true},
    };
    std::vector<struct sockaddr_storage> taken;
    for (const Ask &ask : asks) {
        struct sockaddr_storage peer = PeerAt(ask.peer);
        int counted = 0;
        EXPECT_EQ(AdmitClient(3, &peer, &counted) == 1, ask.admitted) << ask.peer;
        if (counted) taken.push_back(peer);
    }
    struct sockaddr_storage member = PeerAt("2001:db8:7:1::abcd");
    EXPECT_EQ(ConnectionsFrom(&member), 3);
    for (const struct sockaddr_storage &peer : taken) ReleaseAddressSlot(&peer);
    EXPECT_EQ(ConnectionsFrom(&member), 0);
    ConnectionsPerAddress = saved;
    EXPECT_TRUE(
        log.WaitFor("[2001:db8:7:1::4] Connection refused: 2001:db8:7:1::/64 already "
                    "holds 3 connections",
                    2000))
        << log.Text();
    EXPECT_EQ(runtime_test::CountOccurrences(log.Text(), "Connection refused"), 2) << log.Text();
}

}  // namespace
