// LDAPResult responses on the wire, byte for byte: BindResponse,
// SearchResultDone and the refusals of operations the agent does not perform.
#include "wire/result.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "connection.h"
#include "connection_harness.h"

namespace {

constexpr int kWaitMs = 5000;

// Everything the connection thread sent until it closed.
Bytes SentUntilClose(int fd) {
    Bytes all;
    for (int i = 0; i < 16; i++) {
        Bytes m = ReadLdapMessage(fd, kWaitMs);
        if (m.empty()) break;
        all.insert(all.end(), m.begin(), m.end());
    }
    return all;
}

struct ResultCase {
    const char *name;
    int operationTag;
    int resultCode;
    const char *errorMessage;
    int messageID;
    const char *matchedDN;
    const char *expected;
};

const ResultCase kResultCases[] = {
    {"search done, id 5", 0x65, 0, nullptr, 5, nullptr,
     "30 0c 02 01 05 65 07 0a 01 00 04 00 04 00"},
    {"bind refused, id 1", 0x61, 49, nullptr, 1, nullptr,
     "30 0c 02 01 01 61 07 0a 01 31 04 00 04 00"},
    {"id 300", 0x61, 0, nullptr, 300, nullptr, "30 0d 02 02 01 2c 61 07 0a 01 00 04 00 04 00"},
    {"id 127", 0x61, 0, nullptr, 127, nullptr, "30 0c 02 01 7f 61 07 0a 01 00 04 00 04 00"},
    {"id 128", 0x61, 0, nullptr, 128, nullptr, "30 0d 02 02 00 80 61 07 0a 01 00 04 00 04 00"},
    {"id 200", 0x65, 0, nullptr, 200, nullptr, "30 0d 02 02 00 c8 65 07 0a 01 00 04 00 04 00"},
    {"id 0", 0x65, 0, nullptr, 0, nullptr, "30 0c 02 01 00 65 07 0a 01 00 04 00 04 00"},
    {"id 65536", 0x65, 0, nullptr, 65536, nullptr,
     "30 0e 02 03 01 00 00 65 07 0a 01 00 04 00 04 00"},
    {"auth method not supported", 0x61, 7, nullptr, 2, nullptr,
     "30 0c 02 01 02 61 07 0a 01 07 04 00 04 00"},
    {"insufficient access", 0x65, 50, nullptr, 3, nullptr,
     "30 0c 02 01 03 65 07 0a 01 32 04 00 04 00"},
    {"empty texts given", 0x61, 0, "", 4, "", "30 0c 02 01 04 61 07 0a 01 00 04 00 04 00"},
    {"matched DN and message", 0x65, 32, "oops", 6, "o=x",
     "30 13 02 01 06 65 0e 0a 01 20 04 03 6f 3d 78 04 04 6f 6f 70 73"},
};

TEST(SendResultTest, WireBytes) {
    for (const ResultCase &tc : kResultCases) {
        SCOPED_TRACE(tc.name);
        int returned = -1;
        ConnectionThread thread([&](Connection *c) {
            returned = SendResult(c, tc.operationTag, tc.resultCode, tc.errorMessage, tc.messageID,
                                  tc.matchedDN);
        });
        ASSERT_GE(thread.fd(), 0);
        Bytes sent = SentUntilClose(thread.fd());
        ASSERT_TRUE(thread.Join(kWaitMs));
        EXPECT_EQ(returned, 1);
        EXPECT_EQ(HexBytes(sent), tc.expected);
    }
}

// The shortest definite forms, 0x81 and 0x82, for long texts.
TEST(SendResultTest, LongTextsUseTheShortestLongForm) {
    struct {
        size_t messageLength;
        const char *head;  // first bytes expected
    } cases[] = {
        {120, "30 81 84 02 01 01 61 7f 0a 01 00 04 00 04 78"},
        {200, "30 81 d6 02 01 01 61 81 d0 0a 01 00 04 00 04 81 c8"},
        {300, "30 82 01 3c 02 01 01 61 82 01 35 0a 01 00 04 00 04 82 01 2c"},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.messageLength);
        std::string message(tc.messageLength, 'm');
        ConnectionThread thread(
            [&](Connection *c) { SendResult(c, 0x61, 0, message.c_str(), 1, nullptr); });
        ASSERT_GE(thread.fd(), 0);
        Bytes sent = SentUntilClose(thread.fd());
        ASSERT_TRUE(thread.Join(kWaitMs));
        std::string hex = HexBytes(sent);
        EXPECT_EQ(hex.substr(0, strlen(tc.head)), tc.head);
        std::string tail = HexBytes(Bytes(message.begin(), message.end()));
        ASSERT_GE(hex.size(), tail.size());
        EXPECT_EQ(hex.substr(hex.size() - tail.size()), tail);
    }
}

// Entries queued before the result leave with it, in order, in one go.
TEST(SendResultTest, WritesOutWhatWasQueuedBefore) {
    Bytes entry = LdapMessage(7, BerTlv(0x64, BerText(0x04, "cn=a")));
    ConnectionThread thread([&](Connection *c) {
        QueueOutput(c, entry.data(), (int)entry.size());
        SendResult(c, 0x65, 0, nullptr, 7, nullptr);
    });
    ASSERT_GE(thread.fd(), 0);
    EXPECT_EQ(ReadLdapMessage(thread.fd(), kWaitMs), entry);
    EXPECT_EQ(HexBytes(ReadLdapMessage(thread.fd(), kWaitMs)),
              "30 0c 02 01 07 65 07 0a 01 00 04 00 04 00");
    ASSERT_TRUE(thread.Join(kWaitMs));
}

// A client that has gone: the write fails and the thread ends inside
// SendResult, with the encoder released (the sanitizer build would report
// it otherwise).
TEST(SendResultTest, WriteFailureEndsTheThread) {
    ConnectionThread thread([](Connection *c) {
        // Wait (bounded) until the client's end is gone, then answer.
        struct pollfd p = {c->socket, POLLIN, 0};
        char byte;
        for (int i = 0; i < 50; i++) {
            if (poll(&p, 1, 100) > 0 && recv(c->socket, &byte, 1, MSG_DONTWAIT) <= 0) break;
        }
        SendResult(c, 0x65, 0, nullptr, 9, nullptr);
    });
    ASSERT_GE(thread.fd(), 0);
    thread.CloseClientEnd();
    ASSERT_TRUE(thread.Join(kWaitMs));
    EXPECT_FALSE(thread.bodyReturned());
}

struct UnsupportedCase {
    const char *name;
    int requestTag;
    const char *expected;  // empty: no response
};

const UnsupportedCase kUnsupportedCases[] = {
    {"modify", 0x66, "30 0c 02 01 0b 67 07 0a 01 35 04 00 04 00"},
    {"add", 0x68, "30 0c 02 01 0b 69 07 0a 01 35 04 00 04 00"},
    {"delete", 0x4a, "30 0c 02 01 0b 6b 07 0a 01 35 04 00 04 00"},
    {"modify DN", 0x6c, "30 0c 02 01 0b 6d 07 0a 01 35 04 00 04 00"},
    {"compare", 0x6e, "30 0c 02 01 0b 6f 07 0a 01 35 04 00 04 00"},
    {"extended", 0x77, "30 0c 02 01 0b 78 07 0a 01 02 04 00 04 00"},
    {"abandon", 0x50, ""},
    {"unbind", 0x42, ""},
    {"bind response sent by a client", 0x61, ""},
    {"unknown application tag", 0x7e, ""},
};

TEST(SendUnsupportedResultTest, AnswersWhatExpectsAnAnswer) {
    for (const UnsupportedCase &tc : kUnsupportedCases) {
        SCOPED_TRACE(tc.name);
        int returned = -1;
        ConnectionThread thread(
            [&](Connection *c) { returned = SendUnsupportedResult(c, tc.requestTag, 11); });
        ASSERT_GE(thread.fd(), 0);
        Bytes sent = SentUntilClose(thread.fd());
        ASSERT_TRUE(thread.Join(kWaitMs));
        EXPECT_EQ(HexBytes(sent), tc.expected);
        EXPECT_EQ(returned, tc.expected[0] ? 1 : 0);
        EXPECT_EQ(UnsupportedResponseTag(tc.requestTag) != 0, tc.expected[0] != 0);
    }
}

}  // namespace
