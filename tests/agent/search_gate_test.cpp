// The search gate: places go to waiting threads in the order they came,
// and a search that waits for a client that does not read gives its place
// up, so that stalled clients cannot hold up everyone else.
#include "search/search_gate.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "connection_harness.h"
#include "runtime/registry.h"
#include "runtime_support.h"
#include "search_address_book.h"

namespace {

constexpr int kWaitMs = 20000;

TEST(SearchGate, PlacesGoToWaitersInTheOrderTheyCame) {
    int places = SearchGateSlots();
    ASSERT_GE(places, 2);
    ASSERT_EQ(SearchGateWaiting(), 0);

    // Every place taken by records that stand for running searches.
    std::vector<Connection> holders(places);
    for (Connection &h : holders) {
        h = Connection();
        EnterSearchGate(&h);
        ASSERT_EQ(h.searchGateHeld, 1);
    }

    // Waiters queued one after the other, each known to wait before the
    // next one starts; each passes its place on as soon as it has it.
    constexpr int kWaiters = 5;
    std::vector<Connection> waiters(kWaiters);
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < kWaiters; i++) {
        waiters[i] = Connection();
        threads.emplace_back([&, i] {
            EnterSearchGate(&waiters[i]);
            {
                std::lock_guard<std::mutex> lock(orderLock);
                order.push_back(i);
            }
            LeaveSearchGate(&waiters[i]);
        });
        ASSERT_TRUE(WaitUntil([&] { return SearchGateWaiting() == i + 1; }, kWaitMs, 1));
    }

    // One place given back, and asked for again at once: it goes to the
    // longest waiter, and the thread that gave it back gets it only after
    // every earlier waiter has had it.
    LeaveSearchGate(&holders[0]);
    EXPECT_EQ(holders[0].searchGateHeld, 0);
    EnterSearchGate(&holders[0]);
    EXPECT_EQ(holders[0].searchGateHeld, 1);
    {
        std::lock_guard<std::mutex> lock(orderLock);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    }
    for (std::thread &t : threads) t.join();

    // Leaving twice gives back one place only; the gate ends as it began.
    for (Connection &h : holders) {
        LeaveSearchGate(&h);
        LeaveSearchGate(&h);
    }
    EXPECT_EQ(SearchGateWaiting(), 0);
    std::vector<Connection> again(places);
    for (Connection &h : again) EnterSearchGate(&h);  // would wait for ever were a place lost
    for (Connection &h : again) LeaveSearchGate(&h);
}

// 200 users whose short names start with "gate": one search for them
// answers about 30 KB.
std::string ManyUsers() {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Staff\nobjectClass: Container\n\n";
    char line[512];
    for (int i = 0; i < 200; i++) {
        snprintf(line, sizeof line,
                 "dn: \\ACME\\Staff\\gate%03d\nobjectClass: User\nGiven Name: Gerda\n"
                 "Surname: Gatekeeper%03d\nFull Name: Gerda Gatekeeper %03d\n"
                 "Telephone Number: +44 20 7946 %04d\nOU: Reception and Security\n\n",
                 i, i, i, i);
        text += line;
    }
    return text;
}

// Reads one search's messages up to its SearchResultDone; the number of
// entries, or -1 when the answer does not come whole in time.
int ReadSearchAnswer(int fd) {
    int entries = 0;
    for (;;) {
        Bytes m = ReadLdapMessage(fd, kWaitMs);
        if (m.empty()) return -1;
        LdapResponse r = ParseLdapResult(m);
        if (r.valid && r.operationTag == 0x65) return r.resultCode == 0 ? entries : -1;
        entries++;
    }
}

// The entry counts of the answers completed in bytes (LDAP messages, one
// after the other), one count per SearchResultDone, -1 for a failed one;
// *entries carries the count of the answer in progress from one call to
// the next, *used the bytes of the whole messages taken.
std::vector<int> CountAnswers(const Bytes &bytes, int *entries, size_t *used) {
    std::vector<int> answers;
    size_t p = 0;
    while (p + 2 <= bytes.size()) {
        size_t length = bytes[p + 1], header = 2;
        if (length & 0x80) {
            size_t octets = length & 0x7f;
            if (octets == 0 || octets > 4 || p + 2 + octets > bytes.size()) break;
            length = 0;
            for (size_t i = 0; i < octets; i++) length = (length << 8) | bytes[p + 2 + i];
            header += octets;
        }
        if (p + header + length > bytes.size()) break;
        Bytes m(bytes.begin() + (long)p, bytes.begin() + (long)(p + header + length));
        LdapResponse r = ParseLdapResult(m);
        if (r.valid && r.operationTag == 0x65) {
            answers.push_back(r.resultCode == 0 ? *entries : -1);
            *entries = 0;
        } else {
            ++*entries;
        }
        p += header + length;
    }
    *used = p;
    return answers;
}

// A client that asks for many answers and then stops reading: over a plain
// socket, or over TLS.
struct StalledClient {
    int fd = -1;
    SSL *tls = nullptr;
};

TEST(SearchGate, ClientsThatStopReadingHoldUpNoOtherSearch) {
    SigpipeBlocked blocked;  // the TLS clients below write to connections that may be gone
    SearchAddressBook book(ManyUsers(), {"\\ACME\\Staff"});
    Bytes search = EncodeSearchRequest(1, "", SubstringsFilter("cn", "gate"));
    constexpr int kPipelined = 20;
    Bytes pipelined;
    for (int k = 0; k < kPipelined; k++)
        pipelined.insert(pipelined.end(), search.begin(), search.end());
    SSL_CTX *server = runtime_test::MakeSelfSignedServerContext();
    ASSERT_NE(server, nullptr);
    SSL_CTX *client = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client, nullptr);

    // More stalled clients than places over plain sockets, and as many
    // again over TLS, each with more answers asked for than its socket can
    // hold: every one of their threads ends up waiting in a write.  Were a
    // place kept through such a wait, the gate would be full for good.
    int stalledCount = 2 * (SearchGateSlots() + 2);
    std::vector<StalledClient> stalled(stalledCount);
    for (int i = 0; i < stalledCount; i++) {
        StalledClient &s = stalled[i];
        if (i % 2 == 0) {
            s.fd = OpenHarnessConnection();
            ASSERT_GE(s.fd, 0);
            ASSERT_TRUE(SendAll(s.fd, pipelined));
            continue;
        }
        s.fd = OpenHarnessTLSConnection(server);
        ASSERT_GE(s.fd, 0);
        struct timeval limit = {kWaitMs / 1000, 0};
        setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        s.tls = SSL_new(client);
        ASSERT_NE(s.tls, nullptr);
        SSL_set_fd(s.tls, s.fd);
        ASSERT_EQ(SSL_connect(s.tls), 1);
        ASSERT_EQ(SSL_write(s.tls, pipelined.data(), (int)pipelined.size()), (int)pipelined.size());
    }

    // Every stalled client's thread writes until its socket is full, which
    // needs a place in turn for each of them: wait until no more bytes
    // arrive for any of them.
    auto unread = [&] {
        std::vector<int> counts;
        for (const StalledClient &s : stalled) {
            int n = -1;
            ioctl(s.fd, FIONREAD, &n);
            counts.push_back(n);
        }
        return counts;
    };
    std::vector<int> before = unread();
    ASSERT_TRUE(WaitUntil(
        [&] {
            usleep(300 * 1000);
            std::vector<int> now = unread();
            bool settled = now == before;
            for (int n : now) settled = settled && n > 0;
            before = now;
            return settled;
        },
        kWaitMs, 1))
        << SearchGateWaiting() << " searches still wait for a place";

    // Another client still gets its whole answer, and again.
    for (int round = 0; round < 2; round++) {
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, search));
        EXPECT_EQ(ReadSearchAnswer(fd), 200) << "round " << round;
        close(fd);
    }

    // A stalled client that reads again gets every answer whole, over a
    // plain socket and over TLS (where a record the agent could not finish
    // at once was finished later).
    for (int k = 0; k < kPipelined; k++)
        ASSERT_EQ(ReadSearchAnswer(stalled[0].fd), 200) << "plain answer " << k;
    Bytes received;
    std::vector<int> answers;
    int entries = 0;
    unsigned char piece[16384];
    for (int reads = 0; reads < 100000 && (int)answers.size() < kPipelined; reads++) {
        int n = SSL_read(stalled[1].tls, piece, sizeof piece);
        ASSERT_GT(n, 0) << "TLS answers stop after " << answers.size();
        received.insert(received.end(), piece, piece + n);
        size_t used = 0;
        for (int count : CountAnswers(received, &entries, &used)) answers.push_back(count);
        received.erase(received.begin(), received.begin() + (long)used);
    }
    EXPECT_EQ(answers, std::vector<int>(kPipelined, 200));

    // The stalled clients go; their threads' writes fail and they end.
    for (StalledClient &s : stalled) {
        SSL_free(s.tls);
        close(s.fd);
    }
    EXPECT_TRUE(WaitUntil([] { return LiveConnectionCount() == 0; }, kWaitMs, 1));
    EXPECT_EQ(SearchGateWaiting(), 0);
    SSL_CTX_free(client);
    SSL_CTX_free(server);
}

}  // namespace
