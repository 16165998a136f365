// The read side of the channel table, plain and TLS: what each kind of
// client behaviour gives, and that no read outlives the idle limit.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "connection.h"
#include "globals.h"
#include "runtime/registry.h"
#include "runtime/runtime.h"
#include "runtime_support.h"

using runtime_test::TcpPair;

namespace {

constexpr int kShortIdleMs = 200;

class ReadLimitGuard {
  public:
    explicit ReadLimitGuard(int ms) { StoreShared(&IdleLimitMilliseconds, ms); }
    ~ReadLimitGuard() {
        StoreShared(&IdleLimitMilliseconds, DEFAULT_IDLE_LIMIT_MS);
        StoreShared(&Exiting, 0);
    }
};

enum class ClientDoes { SendsAbc, HalfCloses, Resets, StaysSilent, SendsLater };

struct PlainCase {
    const char *name;
    ClientDoes action;
    bool exiting;
    int expected;  // exact result, or 1 for "the bytes sent"
};

TEST(ReadClientTest, ResultForEachClientBehaviour) {
    ReadLimitGuard limit(kShortIdleMs);
    const PlainCase cases[] = {
        {"bytes waiting", ClientDoes::SendsAbc, false, 3},
        {"bytes after a pause within the limit", ClientDoes::SendsLater, false, 3},
        {"client closed its side: end of stream", ClientDoes::HalfCloses, false, 0},
        {"client reset the connection", ClientDoes::Resets, false, -1},
        {"silent past the idle limit", ClientDoes::StaysSilent, false, -1},
        {"agent stopping, even with bytes waiting", ClientDoes::SendsAbc, true, 0},
    };
    for (const PlainCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        TcpPair pair;
        Connection *c = MakeConnection(pair.TakeServer(), &pair.peer());
        ASSERT_NE(c, nullptr);
        std::thread later;
        switch (tc.action) {
            case ClientDoes::SendsAbc:
                ASSERT_EQ(send(pair.client(), "abc", 3, 0), 3);
                break;
            case ClientDoes::SendsLater:
                later = std::thread([&] {
                    SleepMs(50);
                    send(pair.client(), "abc", 3, 0);
                });
                break;
            case ClientDoes::HalfCloses:
                shutdown(pair.client(), SHUT_WR);
                break;
            case ClientDoes::Resets:
                pair.ResetClient();
                break;
            case ClientDoes::StaysSilent:
                break;
        }
        SleepMs(10);
        StoreShared(&Exiting, tc.exiting ? 1 : 0);
        unsigned char buffer[INPUT_BUFFER_SIZE] = {0};
        int n = FuncTbl[SLOT_READ_CLIENT + c->tlsFlag](c, buffer, INPUT_BUFFER_FILL, 0);
        StoreShared(&Exiting, 0);
        if (later.joinable()) later.join();
        EXPECT_EQ(n, tc.expected);
        if (n == 3) {
            EXPECT_EQ(std::string((char *)buffer, 3), "abc");
        }
        ReleaseUnstartedConnection(c);
    }
}

TEST(ReadClientTest, ReadTakesNoMoreThanAsked) {
    TcpPair pair;
    Connection *c = MakeConnection(pair.TakeServer(), &pair.peer());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(send(pair.client(), "0123456789", 10, 0), 10);
    unsigned char buffer[16] = {0};
    EXPECT_EQ(ReadClient(c, buffer, 4, 0), 4);
    EXPECT_EQ(std::string((char *)buffer, 4), "0123");
    EXPECT_EQ(ReadClient(c, buffer, 16, 0), 6);
    ReleaseUnstartedConnection(c);
}

/* ---- TLS ---------------------------------------------------------------- */

enum class TlsClientDoes {
    SendsHello,
    ClosesWithNotify,
    VanishesAfterHello,
    EndsStreamAfterHello,
    StaysSilent,
    SendsHalfARecord
};

/* A TLS connection between a Connection record (the agent's side, served
 * on the test thread) and a client on its own thread. */
class TlsSession {
  public:
    TlsSession(SSL_CTX *serverCtx, TlsClientDoes action) : action_(action) {
        c_ = MakeConnection(pair_.TakeServer(), &pair_.peer());
        if (c_ == nullptr) return;
        TuneClientSocket(c_->socket, 1);
        c_->tlsFlag = 1;
        c_->tls = SSL_new(serverCtx);
        SSL_set_fd(c_->tls, c_->socket);
        client_ = std::thread([this] { RunClient(); });
        handshake_ = SSL_accept(c_->tls);
    }
    ~TlsSession() {
        done_ = true;
        if (client_.joinable()) client_.join();
        if (c_ != nullptr) ReleaseUnstartedConnection(c_);
    }
    Connection *connection() { return c_; }
    int handshake() const { return handshake_; }
    std::string received() {
        std::lock_guard<std::mutex> hold(lock_);
        return received_;
    }
    void Finish() {
        done_ = true;
        if (client_.joinable()) client_.join();
    }

  private:
    void RunClient() {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, pair_.client());
        if (SSL_connect(ssl) == 1) {
            // Session tickets make the socket readable without application
            // data; a short receive time-out keeps SSL_read from waiting on.
            struct timeval tv = {0, 20000};
            setsockopt(pair_.client(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            switch (action_) {
                case TlsClientDoes::SendsHello:
                    SSL_write(ssl, "hello", 5);
                    break;
                case TlsClientDoes::ClosesWithNotify:
                    SSL_shutdown(ssl);
                    break;
                case TlsClientDoes::VanishesAfterHello:
                    SSL_write(ssl, "hello", 5);
                    pair_.CloseClient();
                    break;
                case TlsClientDoes::EndsStreamAfterHello:
                    // The TCP stream ends without a TLS closure alert.
                    SSL_write(ssl, "hello", 5);
                    shutdown(pair_.client(), SHUT_WR);
                    break;
                case TlsClientDoes::StaysSilent:
                    break;
                case TlsClientDoes::SendsHalfARecord: {
                    // A record header that promises bytes that never come.
                    const unsigned char header[] = {0x17, 0x03, 0x03, 0x00};
                    send(pair_.client(), header, sizeof header, 0);
                    break;
                }
            }
            // Keep the connection (and read what the agent writes) until
            // the test is done with it.
            char buf[256];
            for (int i = 0; i < 400 && !done_; i++) {
                if (pair_.client() < 0) break;
                struct pollfd p = {pair_.client(), POLLIN, 0};
                if (SSL_pending(ssl) > 0 || poll(&p, 1, 10) == 1) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n > 0) {
                        std::lock_guard<std::mutex> hold(lock_);
                        received_.append(buf, (size_t)n);
                    } else if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) {
                        break;
                    }
                }
            }
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }

    TcpPair pair_;
    TlsClientDoes action_;
    Connection *c_ = nullptr;
    int handshake_ = -1;
    std::thread client_;
    std::atomic<bool> done_{false};
    std::mutex lock_;
    std::string received_;
};

class ReadClientSSLTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A TLS write to a vanished peer raises SIGPIPE in this thread (the
        // agent blocks it in all its threads).
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        ctx_ = runtime_test::MakeSelfSignedServerContext();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { SSL_CTX_free(ctx_); }
    SSL_CTX *ctx_ = nullptr;
};

struct TlsCase {
    const char *name;
    TlsClientDoes action;
    int expected;  // 5: "hello" read
};

TEST_F(ReadClientSSLTest, ResultForEachClientBehaviour) {
    ReadLimitGuard limit(kShortIdleMs);
    const TlsCase cases[] = {
        {"application data", TlsClientDoes::SendsHello, 5},
        {"close_notify ends the read with a failure", TlsClientDoes::ClosesWithNotify, -1},
        {"silent past the idle limit", TlsClientDoes::StaysSilent, -1},
        {"half a record, then silence", TlsClientDoes::SendsHalfARecord, -1},
    };
    for (const TlsCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        TlsSession session(ctx_, tc.action);
        Connection *c = session.connection();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(session.handshake(), 1);
        unsigned char buffer[INPUT_BUFFER_SIZE] = {0};
        int n = FuncTbl[SLOT_READ_CLIENT + c->tlsFlag](c, buffer, INPUT_BUFFER_FILL, 0);
        EXPECT_EQ(n, tc.expected);
        if (n == 5) {
            EXPECT_EQ(std::string((char *)buffer, 5), "hello");
        }
    }
}

TEST_F(ReadClientSSLTest, StreamEndedWithoutAlertEndsTheReadAfterItsData) {
    ReadLimitGuard limit(kShortIdleMs);
    TlsSession session(ctx_, TlsClientDoes::EndsStreamAfterHello);
    Connection *c = session.connection();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(session.handshake(), 1);
    unsigned char buffer[INPUT_BUFFER_SIZE] = {0};
    int first = ReadClientSSL(c, buffer, INPUT_BUFFER_FILL, 0);
    EXPECT_EQ(first, 5);
    // Bounded: the old behaviour repeated a read of 0 for ever.
    int second = ReadClientSSL(c, buffer, INPUT_BUFFER_FILL, 0);
    EXPECT_EQ(second, -1);
}

TEST_F(ReadClientSSLTest, StoppingAgentEndsTheRead) {
    ReadLimitGuard limit(kShortIdleMs);
    TlsSession session(ctx_, TlsClientDoes::SendsHello);
    Connection *c = session.connection();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(session.handshake(), 1);
    StoreShared(&Exiting, 1);
    unsigned char buffer[64];
    EXPECT_EQ(ReadClientSSL(c, buffer, sizeof buffer, 0), -1);
}

TEST_F(ReadClientSSLTest, WritesReportTheFullLengthAndArrive) {
    TlsSession session(ctx_, TlsClientDoes::StaysSilent);
    Connection *c = session.connection();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(session.handshake(), 1);
    std::string response(6000, 'r');
    // Through the buffered writer, as the encoders write.
    ASSERT_EQ(QueueOutput(c, (const unsigned char *)response.data(), (int)response.size()), 1);
    ASSERT_EQ(FlushOutput(c), 1);
    ASSERT_TRUE(WaitUntil([&] { return session.received().size() >= 6000; }, 3000))
        << "received " << session.received().size();
    session.Finish();
    EXPECT_EQ(session.received(), response);
    unsigned char bytes[10] = {0};
    EXPECT_EQ(WriteClientSSL(c, bytes, 0, 0), 0);
}

TEST_F(ReadClientSSLTest, WriteToAVanishedClientFails) {
    TlsSession session(ctx_, TlsClientDoes::VanishesAfterHello);
    Connection *c = session.connection();
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(session.handshake(), 1);
    session.Finish();
    SleepMs(20);
    unsigned char bytes[4096] = {0};
    int result = 1;
    for (int i = 0; i < 50 && result > 0; i++) result = WriteClientSSL(c, bytes, sizeof bytes, 0);
    EXPECT_EQ(result, -1);
    // Consume the SIGPIPE that the write left pending on this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    struct timespec none = {0, 0};
    sigtimedwait(&pipe, nullptr, &none);
}

}  // namespace
