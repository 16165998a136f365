// The buffered writer: how a response is cut into writes, what a failed
// write does, and what CloseConnection releases.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "connection.h"
#include "connection_harness.h"
#include "globals.h"
#include "runtime/registry.h"
#include "runtime_support.h"

using runtime_test::TcpPair;

namespace {

// What the test channel saw: the size of each write and the bytes.
std::vector<int> gWriteSizes;
std::string gWritten;
// At most this many bytes accepted per write (0: all).
int gMaxPerWrite = 0;
// Result of every write once set (0 or -1 make writes fail).
bool gFailWrites = false;
int gFailResult = -1;

int RecordingWriter(Connection *, unsigned char *buffer, int length, int flags) {
    EXPECT_EQ(flags, 0);
    if (gFailWrites) return gFailResult;
    int n = (gMaxPerWrite > 0 && length > gMaxPerWrite) ? gMaxPerWrite : length;
    gWriteSizes.push_back(n);
    gWritten.append((const char *)buffer, (size_t)n);
    return n;
}

std::string Pattern(int length) {
    std::string s;
    for (int i = 0; i < length; i++) s.push_back((char)('A' + (i * 7) % 26));
    return s;
}

// Runs body on a thread of its own, as a connection thread would be, and
// joins it.  True when body ran to its end (false: it ended in
// CloseConnection).
bool RunOnConnectionThread(const std::function<void()> &body) {
    struct Job {
        const std::function<void()> *body;
        bool returned;
    } job = {&body, false};
    pthread_t thread;
    auto run = [](void *arg) -> void * {
        Job *j = static_cast<Job *>(arg);
        (*j->body)();
        j->returned = true;
        return nullptr;
    };
    if (pthread_create(&thread, nullptr, run, &job) != 0) return false;
    pthread_join(thread, nullptr);
    return job.returned;
}

class ChannelOutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = FuncTbl[SLOT_WRITE_CLIENT];
        FuncTbl[SLOT_WRITE_CLIENT] = RecordingWriter;
        gWriteSizes.clear();
        gWritten.clear();
        gMaxPerWrite = 0;
        gFailWrites = false;
        gFailResult = -1;
        StoreShared(&Exiting, 0);
        baseline_ = LiveConnectionCount();
        c_ = MakeConnection(pair_.TakeServer(), &pair_.peer());
        ASSERT_NE(c_, nullptr);
    }
    void TearDown() override {
        if (c_ != nullptr) ReleaseUnstartedConnection(c_);
        FuncTbl[SLOT_WRITE_CLIENT] = saved_;
        StoreShared(&Exiting, 0);
        EXPECT_EQ(LiveConnectionCount(), baseline_);
    }
    // The record is released by CloseConnection on another thread.
    void Forget() { c_ = nullptr; }

    TcpPair pair_;
    Connection *c_ = nullptr;
    ChannelFunction saved_ = nullptr;
    int baseline_ = 0;
};

struct WriteCase {
    const char *name;
    std::vector<int> pieces;       // QueueOutput calls, by length
    std::vector<int> duringQueue;  // writes made while queueing
    std::vector<int> atFlush;      // writes made by FlushOutput
};

TEST_F(ChannelOutputTest, ResponsesLeaveInFullBuffersAndOneFinalWrite) {
    const WriteCase cases[] = {
        {"short response, one write at the flush", {100}, {}, {100}},
        {"one byte under the buffer", {4379}, {}, {4379}},
        {"exactly one buffer, written by the queue", {4380}, {4380}, {}},
        {"10000 bytes in one piece", {10000}, {4380, 4380}, {1240}},
        {"10000 bytes in 100-byte pieces", std::vector<int>(100, 100), {4380, 4380}, {1240}},
        {"pieces that straddle the buffer end", {4000, 1000, 4000}, {4380, 4380}, {240}},
        {"nothing queued", {0}, {}, {}},
    };
    for (const WriteCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        gWriteSizes.clear();
        gWritten.clear();
        std::string all;
        for (int length : tc.pieces) {
            std::string piece = Pattern(length);
            all += piece;
            ASSERT_EQ(QueueOutput(c_, (const unsigned char *)piece.data(), length), 1);
            // The byte after the pending ones is always 0.
            EXPECT_EQ(c_->outputBuffer[c_->outputCount], 0);
        }
        EXPECT_EQ(gWriteSizes, tc.duringQueue);
        gWriteSizes.clear();
        ASSERT_EQ(FlushOutput(c_), 1);
        EXPECT_EQ(gWriteSizes, tc.atFlush);
        EXPECT_EQ(c_->outputCount, 0);
        EXPECT_EQ(c_->outputBuffer[0], 0);
        EXPECT_EQ(gWritten, all);
    }
}

TEST_F(ChannelOutputTest, ShortWritesContinueAfterTheBytesAlreadyWritten) {
    gMaxPerWrite = 1000;
    std::string response = Pattern(5000);
    ASSERT_EQ(QueueOutput(c_, (const unsigned char *)response.data(), 5000), 1);
    EXPECT_EQ(gWriteSizes, (std::vector<int>{1000, 1000, 1000, 1000, 380}));
    gWriteSizes.clear();
    ASSERT_EQ(FlushOutput(c_), 1);
    EXPECT_EQ(gWriteSizes, (std::vector<int>{620}));
    EXPECT_EQ(gWritten, response);
}

TEST_F(ChannelOutputTest, NullBytesAreRefusedButAnEmptyPieceIsDone) {
    EXPECT_EQ(QueueOutput(c_, nullptr, 5), 0);
    EXPECT_EQ(QueueOutput(c_, nullptr, 0), 1);
    EXPECT_EQ(c_->outputCount, 0);
}

TEST_F(ChannelOutputTest, OutputIsDroppedOnceTheAgentStops) {
    std::string piece = Pattern(300);
    ASSERT_EQ(QueueOutput(c_, (const unsigned char *)piece.data(), 300), 1);
    StoreShared(&Exiting, 1);
    std::string big = Pattern(9000);
    EXPECT_EQ(QueueOutput(c_, (const unsigned char *)big.data(), 9000), 1);
    EXPECT_EQ(FlushOutput(c_), 1);
    EXPECT_TRUE(gWriteSizes.empty());
    EXPECT_EQ(c_->outputCount, 0);
}

TEST_F(ChannelOutputTest, FailedWriteEndsTheThreadInCloseConnection) {
    LogCapture log;
    const int results[] = {0, -1};
    for (int result : results) {
        SCOPED_TRACE(result);
        if (c_ == nullptr) {
            TcpPair pair;
            c_ = MakeConnection(pair.TakeServer(), &pair.peer());
            ASSERT_NE(c_, nullptr);
        }
        gFailWrites = true;
        gFailResult = result;
        Connection *c = c_;
        // Working memory of an operation cut short is released with it.
        c->pendingElement = ber_alloc_t(LBER_USE_DER);
        ASSERT_NE(c->pendingElement, nullptr);
        ber_printf(c->pendingElement, "{is}", 7, "pending");
        c->pendingValues = DDBInitValueStruct(nullptr, nullptr);
        ASSERT_NE(c->pendingValues, nullptr);
        DDBAddValue("pending value", c->pendingValues);
        int before = runtime_test::CountOccurrences(log.Text(), "[127.0.0.1] Closing connection");
        std::string big = Pattern(6000);
        bool returned = RunOnConnectionThread(
            [&] { QueueOutput(c, (const unsigned char *)big.data(), (int)big.size()); });
        Forget();
        EXPECT_FALSE(returned);
        EXPECT_TRUE(log.WaitFor("[127.0.0.1] Closing connection", before + 1, 2000));
        EXPECT_EQ(LiveConnectionCount(), baseline_);
    }
}

TEST_F(ChannelOutputTest, CloseConnectionSendsPendingBytesThenCloses) {
    FuncTbl[SLOT_WRITE_CLIENT] = saved_;  // the real socket writer
    int client = pair_.client();
    std::string response = Pattern(700);
    ASSERT_EQ(QueueOutput(c_, (const unsigned char *)response.data(), 700), 1);
    Connection *c = c_;
    Forget();
    EXPECT_FALSE(RunOnConnectionThread([&] { CloseConnection(c); }));
    EXPECT_EQ(runtime_test::ReadBytes(client, 701, 2000), response);
    EXPECT_TRUE(WaitForClose(client, 2000));
}

TEST_F(ChannelOutputTest, WriteFailingWhileClosingLogsASecondLineOnly) {
    LogCapture log;
    std::string piece = Pattern(50);
    ASSERT_EQ(QueueOutput(c_, (const unsigned char *)piece.data(), 50), 1);
    gFailWrites = true;
    Connection *c = c_;
    Forget();
    EXPECT_FALSE(RunOnConnectionThread([&] { CloseConnection(c); }));
    EXPECT_TRUE(log.WaitFor("[127.0.0.1] Closing connection", 2, 2000));
    SleepMs(50);
    EXPECT_EQ(runtime_test::CountOccurrences(log.Text(), "Closing connection"), 2);
}

TEST_F(ChannelOutputTest, PeerAddressIsLoggedInDottedQuadOrder) {
    LogCapture log;
    c_->peer = PeerAt("10.20.30.40");
    Connection *c = c_;
    Forget();
    EXPECT_FALSE(RunOnConnectionThread([&] { CloseConnection(c); }));
    EXPECT_TRUE(log.WaitFor("[10.20.30.40] Closing connection", 1, 2000));
}

// An IPv6 peer in the text RFC 5952 gives: lower case, no leading zeros,
// the longest run of zero groups as "::".
TEST_F(ChannelOutputTest, IPv6PeerAddressIsLoggedInItsCanonicalText) {
    LogCapture log;
    c_->peer = PeerAt("2001:0DB8:0000:0000:0000:0000:0002:0001");
    Connection *c = c_;
    Forget();
    EXPECT_FALSE(RunOnConnectionThread([&] { CloseConnection(c); }));
    EXPECT_TRUE(log.WaitFor("[2001:db8::2:1] Closing connection", 1, 2000)) << log.Text();
}

TEST(ChannelWriteTest, WriteToAVanishedClientFailsWithoutSigpipe) {
    // SIGPIPE keeps its default action here: a write that raised it would
    // end this test program.
    signal(SIGPIPE, SIG_DFL);
    TcpPair pair;
    Connection *c = MakeConnection(pair.TakeServer(), &pair.peer());
    ASSERT_NE(c, nullptr);
    pair.ResetClient();
    SleepMs(20);
    unsigned char bytes[4096] = {0};
    int result = 1;
    for (int i = 0; i < 50 && result > 0; i++) {
        result = FuncTbl[SLOT_WRITE_CLIENT + c->tlsFlag](c, bytes, sizeof bytes, 0);
    }
    EXPECT_LE(result, 0);
    ReleaseUnstartedConnection(c);
}

TEST(ChannelTableTest, SlotsHoldTheChannelFunctionsInOrder) {
    const ChannelFunction expected[8] = {WriteAux,    WriteAuxSSL,    ReadAux,    ReadAuxSSL,
                                         WriteClient, WriteClientSSL, ReadClient, ReadClientSSL};
    for (int i = 0; i < 8; i++) EXPECT_EQ(FuncTbl[i], expected[i]) << "slot " << i;
}

TEST(ConnectionRecordTest, MadeZeroFilledAndRegistered) {
    int before = LiveConnectionCount();
    TcpPair pair;
    int fd = pair.TakeServer();
    Connection *c = MakeConnection(fd, &pair.peer());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->socket, fd);
    EXPECT_EQ(c->auxSocket, -1);
    EXPECT_EQ(c->state, 0);
    EXPECT_EQ(c->tls, nullptr);
    EXPECT_EQ(c->auxTls, nullptr);
    EXPECT_EQ(c->tlsFlag, 0);
    EXPECT_EQ(c->auxTlsFlag, 0);
    EXPECT_EQ(c->inputCount, 0);
    EXPECT_EQ(c->outputCount, 0);
    EXPECT_EQ(c->candidates, nullptr);
    EXPECT_EQ(c->personalBook, nullptr);
    EXPECT_FALSE(c->authenticated);
    EXPECT_EQ(memcmp(&c->peer, &pair.peer(), sizeof pair.peer()), 0);
    EXPECT_EQ(LiveConnectionCount(), before + 1);
    ReleaseUnstartedConnection(c);
    EXPECT_EQ(LiveConnectionCount(), before);
}

}  // namespace
