// The request loop over a whole connection (HandleConnection on its own
// thread): pipelined requests, the operations that are refused or ignored,
// unbind, and malformed input that must end only its own connection.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connection.h"
#include "connection_harness.h"
#include "globals.h"
#include "runtime/registry.h"
#include "runtime_support.h"

namespace {

constexpr int kWaitMs = 5000;
// The message of a search answered "unavailable" for want of a directory.
const char kNoDirectory[] = "The directory cannot be reached; try again later";

std::string BindOkHex(int id) {
    char text[64];
    if (id < 0x80) {
        snprintf(text, sizeof text, "30 0c 02 01 %02x 61 07 0a 01 00 04 00 04 00", id);
    } else {
        snprintf(text, sizeof text, "30 0d 02 02 %02x %02x 61 07 0a 01 00 04 00 04 00", id >> 8,
                 id & 0xff);
    }
    return text;
}

Bytes AnonymousBind(int id) { return EncodeBindRequest(id, "", ""); }

// (objectClass=*): a filter that names no search term, so the search needs
// no address book and ends with its SearchResultDone at once.
Bytes PresentFilter() { return BerText(0x87, "objectClass"); }

Bytes ModifyRequest(int id) {
    return LdapMessage(
        id,
        BerTlv(
            0x66,
            Concat(
                {BerText(0x04, "cn=x"),
                 BerTlv(0x30,
                        BerTlv(0x30,
                               Concat({BerInteger(0x0a, 2),
                                       BerTlv(0x30,
                                              Concat({BerText(0x04, "sn"),
                                                      BerTlv(0x31, BerText(0x04, "y"))}))})))})));
}
Bytes AddRequest(int id, size_t valueLength = 1) {
    return LdapMessage(
        id,
        BerTlv(0x68,
               Concat({BerText(0x04, "cn=x"),
                       BerTlv(0x30,
                              BerTlv(0x30,
                                     Concat({BerText(0x04, "sn"),
                                             BerTlv(0x31, BerText(0x04, std::string(valueLength,
                                                                                    'v')))})))})));
}
Bytes DeleteRequest(int id) { return LdapMessage(id, BerText(0x4a, "cn=x,o=acme")); }
Bytes ModifyDNRequest(int id) {
    return LdapMessage(
        id,
        BerTlv(0x6c, Concat({BerText(0x04, "cn=x"), BerText(0x04, "cn=y"), BerTlv(0x01, {0xff})})));
}
Bytes CompareRequest(int id) {
    return LdapMessage(
        id,
        BerTlv(0x6e, Concat({BerText(0x04, "cn=x"),
                             BerTlv(0x30, Concat({BerText(0x04, "sn"), BerText(0x04, "y")}))})));
}
// Sends one buffer, then reads the expected number of responses.
std::vector<std::string> Exchange(int fd, const Bytes &requests, size_t responses) {
    std::vector<std::string> got;
    EXPECT_TRUE(SendAll(fd, requests));
    for (size_t i = 0; i < responses; i++) {
        Bytes m = ReadLdapMessage(fd, kWaitMs);
        if (m.empty()) break;
        got.push_back(HexBytes(m));
    }
    return got;
}

struct PipelineCase {
    const char *name;
    Bytes requests;  // all sent in one write
    std::vector<std::string> responses;
    bool closesAfter;
};

std::vector<PipelineCase> PipelineCases() {
    // The harness has no directory open: nothing to answer from.
    const std::string searchDone2 =
        "30 3c 02 01 02 65 37 0a 01 34 04 00 04 30 " +
        HexBytes(Bytes(kNoDirectory, kNoDirectory + strlen(kNoDirectory)));
    const std::string modify1 = "30 0c 02 01 01 67 07 0a 01 35 04 00 04 00";
    return {
        {"a bind and a search together",
         Concat({AnonymousBind(1), EncodeSearchRequest(2, "o=acme", PresentFilter())}),
         {BindOkHex(1), searchDone2},
         false},
        {"three binds",
         Concat({AnonymousBind(1), AnonymousBind(2), AnonymousBind(3)}),
         {BindOkHex(1), BindOkHex(2), BindOkHex(3)},
         false},
        {"ids 127, 128 and 200",
         Concat({AnonymousBind(127), AnonymousBind(128), AnonymousBind(200)}),
         {BindOkHex(127), BindOkHex(128), BindOkHex(200)},
         false},
        {"abandon gets no answer, the next request does",
         Concat({EncodeAbandonRequest(1, 0), AnonymousBind(2)}),
         {BindOkHex(2)},
         false},
        {"refused operation, then a bind",
         Concat({ModifyRequest(1), AnonymousBind(2)}),
         {modify1, BindOkHex(2)},
         false},
        {"unknown operation is only logged",
         Concat({LdapMessage(1, BerText(0x55, "?")), AnonymousBind(2)}),
         {BindOkHex(2)},
         false},
        {"a large request followed by a small one",
         Concat({AddRequest(1, 980), AnonymousBind(2)}),
         {"30 0c 02 01 01 69 07 0a 01 35 04 00 04 00", BindOkHex(2)},
         false},
        {"a request of exactly 1023 bytes",
         AddRequest(1, 986),
         {"30 0c 02 01 01 69 07 0a 01 35 04 00 04 00"},
         false},
        {"nothing after an unbind is answered",
         Concat({AnonymousBind(1), EncodeUnbindRequest(2), AnonymousBind(3)}),
         {BindOkHex(1)},
         true},
        {"garbage after a good request ends the connection",
         Concat({AnonymousBind(1), FromHex("04 03 61 62 63")}),
         {BindOkHex(1)},
         true},
    };
}

TEST(RequestLoopTest, PipelinedRequests) {
    for (const PipelineCase &tc : PipelineCases()) {
        SCOPED_TRACE(tc.name);
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        EXPECT_EQ(Exchange(fd, tc.requests, tc.responses.size()), tc.responses);
        if (tc.closesAfter) {
            EXPECT_TRUE(WaitForClose(fd, kWaitMs));
        } else {
            // Still serving: one more request is answered.
            EXPECT_EQ(Exchange(fd, AnonymousBind(99), 1), std::vector<std::string>{BindOkHex(99)});
        }
        close(fd);
    }
}

// The next request begins in the receive that ended the previous one and
// is completed by a later one.
TEST(RequestLoopTest, RequestSplitAcrossReceives) {
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    Bytes second = AnonymousBind(2);
    Bytes firstPart(second.begin(), second.begin() + 5);
    Bytes rest(second.begin() + 5, second.end());
    EXPECT_EQ(Exchange(fd, Concat({AnonymousBind(1), firstPart}), 1),
              std::vector<std::string>{BindOkHex(1)});
    EXPECT_EQ(Exchange(fd, rest, 1), std::vector<std::string>{BindOkHex(2)});
    close(fd);
}

TEST(RequestLoopTest, RequestArrivingOneByteAtATime) {
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendOneByteAtATime(fd, AnonymousBind(4)));
    EXPECT_EQ(HexBytes(ReadLdapMessage(fd, kWaitMs)), BindOkHex(4));
    close(fd);
}

struct UnsupportedCase {
    const char *name;
    Bytes request;
    const char *response;  // empty: none
    const char *logLine;
};

TEST(RequestLoopTest, UnsupportedOperationsAreLoggedAndAnswered) {
    const UnsupportedCase cases[] = {
        {"modify", ModifyRequest(5), "30 0c 02 01 05 67 07 0a 01 35 04 00 04 00",
         "Received unsupported LDAP request 66"},
        {"add", AddRequest(5), "30 0c 02 01 05 69 07 0a 01 35 04 00 04 00",
         "Received unsupported LDAP request 68"},
        {"delete", DeleteRequest(5), "30 0c 02 01 05 6b 07 0a 01 35 04 00 04 00",
         "Received unsupported LDAP request 4a"},
        {"modify DN", ModifyDNRequest(5), "30 0c 02 01 05 6d 07 0a 01 35 04 00 04 00",
         "Received unsupported LDAP request 6c"},
        {"compare", CompareRequest(5), "30 0c 02 01 05 6f 07 0a 01 35 04 00 04 00",
         "Received unsupported LDAP request 6e"},
        // StartTLS and Who am I? are performed (extended_test.cpp); any other
        // extended operation is not.
        {"unknown extended operation", LdapMessage(300, BerTlv(0x77, BerText(0x80, "1.2.3.4"))),
         "30 0d 02 02 01 2c 78 07 0a 01 02 04 00 04 00", "Received unsupported LDAP request 77"},
        {"unknown tag", LdapMessage(5, BerTlv(0x7f, {})), "",
         "Received unsupported LDAP request 7f"},
    };
    for (const UnsupportedCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        LogCapture log;
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        // The bind behind it shows both that the loop goes on and that no
        // other response came first.
        std::vector<std::string> expected;
        if (tc.response[0]) expected.push_back(tc.response);
        expected.push_back(BindOkHex(6));
        EXPECT_EQ(Exchange(fd, Concat({tc.request, AnonymousBind(6)}), expected.size()), expected);
        EXPECT_TRUE(log.WaitFor(std::string(tc.logLine) + "\n", kWaitMs)) << log.Text();
        close(fd);
    }
}

// Supported requests and abandon are not logged as unsupported.
TEST(RequestLoopTest, AbandonIsNotLogged) {
    LogCapture log;
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, Concat({EncodeAbandonRequest(1, 7), AnonymousBind(2)}), 1),
              std::vector<std::string>{BindOkHex(2)});
    close(fd);
    EXPECT_EQ(log.Text().find("unsupported"), std::string::npos) << log.Text();
}

TEST(RequestLoopTest, UnbindClosesWithoutResponse) {
    LogCapture log;
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, EncodeUnbindRequest(1)));
    EXPECT_TRUE(ReadLdapMessage(fd, kWaitMs).empty());
    EXPECT_TRUE(WaitForClose(fd, kWaitMs));
    EXPECT_TRUE(log.WaitFor("[127.0.0.1] Closing connection", kWaitMs)) << log.Text();
    close(fd);
}

struct MalformedCase {
    const char *name;
    Bytes bytes;
};

std::vector<MalformedCase> MalformedCases() {
    return {
        {"truncated message", FromHex("30 0c 02 01 01 60 07")},
        {"outer tag not a sequence", FromHex("31 05 02 01 05 42 00")},
        {"message id not an integer", FromHex("30 05 04 01 05 42 00")},
        {"indefinite length", FromHex("30 80 02 01 01 42 00 00 00")},
        {"too many length octets", FromHex("30 86 00 00 00 00 00 05 02 01 01 42 00")},
        {"bind name with the wrong tag",
         LdapMessage(1, BerTlv(0x60, Concat({BerInteger(0x02, 3), BerInteger(0x02, 0),
                                             BerText(0x80, "")})))},
        {"bind without a version",
         LdapMessage(1, BerTlv(0x60, Concat({BerText(0x04, ""), BerText(0x80, "")})))},
        {"bind element longer than the bind",
         Concat({FromHex("30 0b 02 01 01 60 06 02 01 03 04 40 61"), Bytes(80, 'n')})},
        {"search with a broken base", LdapMessage(3, BerTlv(0x63, FromHex("02 01 00")))},
    };
}

TEST(RequestLoopTest, MalformedInputEndsOnlyItsConnection) {
    ASSERT_EQ(AddRequest(1, 987).size(), 1024u);
    for (const MalformedCase &tc : MalformedCases()) {
        SCOPED_TRACE(tc.name);
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, tc.bytes));
        // The client says no more; the agent must not wait for the rest.
        shutdown(fd, SHUT_WR);
        Bytes reply = ReadLdapMessage(fd, kWaitMs);
        EXPECT_TRUE(reply.empty()) << HexBytes(reply);
        EXPECT_TRUE(WaitForClose(fd, kWaitMs));
        close(fd);
    }
    // The agent still serves new connections.
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, AnonymousBind(1), 1), std::vector<std::string>{BindOkHex(1)});
    close(fd);
}

// Oversized input ends the connection even while the client keeps it open.
TEST(RequestLoopTest, OversizedRequestEndsConnectionWithoutClientHelp) {
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    // The header of a request of 70,000 bytes, and the start of it.
    ASSERT_TRUE(
        SendAll(fd, Concat({FromHex("30 83 01 11 6c 02 01 02 63 83 01 11 66"), Bytes(1500, 's')})));
    EXPECT_TRUE(WaitForClose(fd, kWaitMs));
    close(fd);
}

// A client vanishing in the middle of a message ends its connection thread.
TEST(RequestLoopTest, ClientVanishingMidMessage) {
    int before = LiveConnectionCount();
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    Bytes bind = AnonymousBind(1);
    ASSERT_TRUE(SendAll(fd, Bytes(bind.begin(), bind.begin() + 4)));
    close(fd);
    int live = -1;
    for (int i = 0; i < 500; i++) {
        live = LiveConnectionCount();
        if (live <= before) break;
        usleep(10000);
    }
    EXPECT_LE(live, before);
}

// Once the agent is stopping, a connection ends at its next read instead of
// answering.
TEST(RequestLoopTest, StoppingAgentEndsTheConnection) {
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(Exchange(fd, AnonymousBind(1), 1), std::vector<std::string>{BindOkHex(1)});
    StoreShared(&Exiting, 1);
    ASSERT_TRUE(SendAll(fd, AnonymousBind(2)));
    bool closed = WaitForClose(fd, kWaitMs);
    StoreShared(&Exiting, 0);
    EXPECT_TRUE(closed);
    close(fd);
}

// --- TLS connections: the handshake is the connection thread's first step ---

void SetReceiveTimeout(int fd, int seconds) {
    struct timeval tv = {seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TEST(RequestLoopTest, TLSConnectionIsServedAfterTheHandshake) {
    SigpipeBlocked blocked;  // the TLS client writes on a socket the agent may have closed
    SSL_CTX *server = runtime_test::MakeSelfSignedServerContext();
    ASSERT_NE(server, nullptr);
    SSL_CTX *client = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client, nullptr);
    int fd = OpenHarnessTLSConnection(server);
    ASSERT_GE(fd, 0);
    SetReceiveTimeout(fd, 5);
    SSL *tls = SSL_new(client);
    ASSERT_NE(tls, nullptr);
    SSL_set_fd(tls, fd);
    ASSERT_EQ(SSL_connect(tls), 1);

    Bytes request = Concat({AnonymousBind(1), AnonymousBind(2)});
    ASSERT_EQ(SSL_write(tls, request.data(), (int)request.size()), (int)request.size());
    Bytes expected = Concat({FromHex(BindOkHex(1)), FromHex(BindOkHex(2))});
    Bytes got;
    uint8_t piece[256];
    for (int i = 0; i < 16 && got.size() < expected.size(); i++) {
        int n = SSL_read(tls, piece, sizeof piece);
        if (n <= 0) break;
        got.insert(got.end(), piece, piece + n);
    }
    EXPECT_EQ(HexBytes(got), HexBytes(expected));

    Bytes unbind = EncodeUnbindRequest(3);
    ASSERT_EQ(SSL_write(tls, unbind.data(), (int)unbind.size()), (int)unbind.size());
    EXPECT_LE(SSL_read(tls, piece, sizeof piece), 0);  // closed, nothing sent
    SSL_free(tls);
    close(fd);
    // The thread frees its TLS object after the socket has closed: let it
    // finish before the context goes and the leak check runs.
    WaitForNoLiveConnections();
    EXPECT_EQ(LiveConnectionCount(), 0);
    SSL_CTX_free(client);
    SSL_CTX_free(server);
}

// A client that speaks plain LDAP to the TLS port fails the handshake, and
// the connection ends without an LDAP answer.
TEST(RequestLoopTest, FailedHandshakeEndsTheConnection) {
    SSL_CTX *server = runtime_test::MakeSelfSignedServerContext();
    ASSERT_NE(server, nullptr);
    int fd = OpenHarnessTLSConnection(server);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, AnonymousBind(1)));
    Bytes reply = ReadLdapMessage(fd, kWaitMs);
    EXPECT_NE(HexBytes(reply), BindOkHex(1));
    EXPECT_TRUE(WaitForClose(fd, kWaitMs));
    close(fd);
    // The thread frees its TLS object after the socket has closed: let it
    // finish before the context goes and the leak check runs.
    WaitForNoLiveConnections();
    EXPECT_EQ(LiveConnectionCount(), 0);
    SSL_CTX_free(server);
}

}  // namespace
