// The search gate: places go to waiting threads in the order they came,
// and a search that waits for a client that does not read gives its place
// up, so that stalled clients cannot hold up everyone else.
#include <gtest/gtest.h>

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
#include "search_address_book.h"
#include "search_gate.h"

namespace {

constexpr int kWaitMs = 20000;

// Polls cond every millisecond for at most kWaitMs.
template <typename Cond>
bool WaitUntil(Cond cond)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        usleep(1000);
    }
    return true;
}

TEST(SearchGate, PlacesGoToWaitersInTheOrderTheyCame)
{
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
        ASSERT_TRUE(WaitUntil([&] { return SearchGateWaiting() == i + 1; }));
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
    for (std::thread &t : threads)
        t.join();

    // Leaving twice gives back one place only; the gate ends as it began.
    for (Connection &h : holders) {
        LeaveSearchGate(&h);
        LeaveSearchGate(&h);
    }
    EXPECT_EQ(SearchGateWaiting(), 0);
    std::vector<Connection> again(places);
    for (Connection &h : again)
        EnterSearchGate(&h);  // would wait for ever were a place lost
    for (Connection &h : again)
        LeaveSearchGate(&h);
}

// 200 users whose short names start with "gate": one search for them
// answers about 30 KB.
std::string ManyUsers()
{
    std::string text = "dn: \\ACME\nobjectClass: Organization\n\n"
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
int ReadSearchAnswer(int fd)
{
    int entries = 0;
    for (;;) {
        Bytes m = ReadLdapMessage(fd, kWaitMs);
        if (m.empty())
            return -1;
        LdapResultView r = ParseLdapResult(m);
        if (r.valid && r.operationTag == 0x65)
            return r.resultCode == 0 ? entries : -1;
        entries++;
    }
}

TEST(SearchGate, ClientsThatStopReadingHoldUpNoOtherSearch)
{
    SearchAddressBook book(ManyUsers(), {"\\ACME\\Staff"});
    Bytes search = EncodeSearchRequest(1, "", SubstringsFilter("cn", "gate"));

    // More stalled clients than places, each with more answers asked for
    // than its socket can hold: every one of their threads ends up waiting
    // in a write.  Were a place kept through such a wait, the gate would
    // be full for good.
    int stalledCount = SearchGateSlots() + 2;
    std::vector<int> stalled;
    for (int i = 0; i < stalledCount; i++) {
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        stalled.push_back(fd);
        Bytes pipelined;
        for (int k = 0; k < 20; k++)
            pipelined.insert(pipelined.end(), search.begin(), search.end());
        ASSERT_TRUE(SendAll(fd, pipelined));
    }

    // Every stalled client's thread writes until its socket is full, which
    // needs a place in turn for each of them: wait until no more bytes
    // arrive for any of them.
    auto unread = [&] {
        std::vector<int> counts;
        for (int fd : stalled) {
            int n = -1;
            ioctl(fd, FIONREAD, &n);
            counts.push_back(n);
        }
        return counts;
    };
    std::vector<int> before = unread();
    ASSERT_TRUE(WaitUntil([&] {
        usleep(300 * 1000);
        std::vector<int> now = unread();
        bool settled = now == before;
        for (int n : now)
            settled = settled && n > 0;
        before = now;
        return settled;
    })) << SearchGateWaiting() << " searches still wait for a place";

    // Another client still gets its whole answer, and again.
    for (int round = 0; round < 2; round++) {
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, search));
        EXPECT_EQ(ReadSearchAnswer(fd), 200) << "round " << round;
        close(fd);
    }

    // The stalled clients go; their threads' writes fail and they end.
    for (int fd : stalled)
        close(fd);
    EXPECT_TRUE(WaitUntil([] { return LiveConnectionCount() == 0; }));
    EXPECT_EQ(SearchGateWaiting(), 0);
}

}  // namespace
