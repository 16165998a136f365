// The in-place request reader: message header, element lengths, and every
// malformed or oversized input ending only its own connection.
#include "wire/ber_reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connection_harness.h"

namespace {

constexpr int kWaitMs = 5000;

// What ReadMessage reported on the connection thread.
struct MessageResult {
    int position = -1;
    int length = -1;
    int messageID = -1;
    int messageEnd = -1;
};

// Sends input (whole, or one byte per write), then closes the sending side,
// so that a reader waiting for more sees the end of the stream.
void Feed(int fd, const Bytes &input, bool oneByteAtATime) {
    if (oneByteAtATime) {
        ASSERT_TRUE(SendOneByteAtATime(fd, input));
    } else {
        ASSERT_TRUE(SendAll(fd, input));
    }
    shutdown(fd, SHUT_WR);
}

// Bytes the agent sent before closing (it should send none on a failure).
Bytes DrainUntilClose(int fd) {
    Bytes all;
    for (int i = 0; i < 64; i++) {
        Bytes m = ReadLdapMessage(fd, kWaitMs);
        if (m.empty()) break;
        all.insert(all.end(), m.begin(), m.end());
    }
    return all;
}

// A message of 133 content bytes (a two-octet message ID 256 and a 129-byte
// operation) whose outer length is written as given.
Bytes MessageWithOuterLength(const Bytes &outerLength) {
    return Concat(
        {Bytes{0x30}, outerLength, FromHex("02 02 01 00"), BerTlv(0x77, Bytes(127, 'x'))});
}

struct ReadMessageCase {
    const char *name;
    Bytes input;
    bool oneByteAtATime;
    int position;  // expected; -1: the connection ends without a response
    int length;
    int messageID;  // expected
};

std::vector<ReadMessageCase> ReadMessageCases() {
    Bytes longForm = MessageWithOuterLength({0x81, 0x85});
    Bytes twoOctets = MessageWithOuterLength({0x82, 0x00, 0x85});
    Bytes fourOctets = MessageWithOuterLength({0x84, 0x00, 0x00, 0x00, 0x85});
    Bytes fullBuffer = LdapMessage(9, BerTlv(0x68, Bytes(1023 - 4 - 3 - 4, 'a')));
    return {
        {"one octet id", FromHex("30 05 02 01 05 42 00"), false, 5, 2, 5},
        {"id 127", FromHex("30 05 02 01 7f 42 00"), false, 5, 2, 127},
        {"id 128 with its zero octet", FromHex("30 06 02 02 00 80 42 00"), false, 6, 2, 128},
        {"two octet id 300", FromHex("30 06 02 02 01 2c 42 00"), false, 6, 2, 300},
        {"four octet id", FromHex("30 08 02 04 7f ff ff fe 42 00"), false, 8, 2, 0x7ffffffe},
        {"long form 81 85", longForm, false, 7, 129, 256},
        {"long form 82 00 85", twoOctets, false, 8, 129, 256},
        {"long form 84 00 00 00 85", fourOctets, false, 10, 129, 256},
        {"one byte per receive", EncodeBindRequest(3, "cn=x", "pw"), true, 5,
         (int)EncodeBindRequest(3, "cn=x", "pw").size() - 5, 3},
        {"exactly fills the buffer", fullBuffer, false, 7, 1023 - 7, 9},
        {"outer tag not a sequence", FromHex("31 05 02 01 05 42 00"), false, -1, 0, 0},
        {"message id not an integer", FromHex("30 05 04 01 05 42 00"), false, -1, 0, 0},
        {"indefinite length", FromHex("30 80 02 01 05 42 00 00 00"), false, -1, 0, 0},
        {"five length octets", FromHex("30 85 00 00 00 00 05 02 01 05 42 00"), false, -1, 0, 0},
        {"length just past the buffer", FromHex("30 82 03 fe 02 01 05"), false, -1, 0, 0},
        {"truncated, client closes", FromHex("30 05 02 01"), false, -1, 0, 0},
        {"only a tag, client closes", FromHex("30"), false, -1, 0, 0},
        {"empty message", FromHex("30 00"), false, -1, 0, 0},
        {"id longer than the message", FromHex("30 03 02 05 01 02 03 04 05 42 00"), false, -1, 0,
         0},
        {"no protocol operation", FromHex("30 03 02 01 05"), false, -1, 0, 0},
        {"nothing at all", Bytes(), false, -1, 0, 0},
    };
}

TEST(ReadMessageTest, HeaderLengthsAndFailures) {
    for (const ReadMessageCase &tc : ReadMessageCases()) {
        SCOPED_TRACE(tc.name);
        MessageResult result;
        ConnectionThread thread([&result](Connection *c) {
            int id = 77, length = -1;
            result.position = ReadMessage(c, c->inputBuffer, &id, &length);
            result.length = length;
            result.messageID = id;
            result.messageEnd = c->messageEnd;
        });
        ASSERT_GE(thread.fd(), 0);
        Feed(thread.fd(), tc.input, tc.oneByteAtATime);
        Bytes sent = DrainUntilClose(thread.fd());
        ASSERT_TRUE(thread.Join(kWaitMs));
        EXPECT_TRUE(sent.empty()) << HexBytes(sent);
        if (tc.position < 0) {
            EXPECT_FALSE(thread.bodyReturned()) << "position " << result.position;
            continue;
        }
        ASSERT_TRUE(thread.bodyReturned());
        EXPECT_EQ(result.position, tc.position);
        EXPECT_EQ(result.length, tc.length);
        EXPECT_EQ(result.messageID, tc.messageID);
        EXPECT_EQ(result.messageEnd, tc.position + tc.length);
    }
}

TEST(ReadMessageTest, LeavesFollowingMessageInTheBuffer) {
    Bytes first = EncodeBindRequest(1, "", "");
    Bytes second = EncodeUnbindRequest(2);
    Bytes both = Concat({first, second});
    int messageEnd = -1, inputCount = -1;
    Bytes kept;
    ConnectionThread thread([&](Connection *c) {
        int id = 0, length = 0;
        // One send of both: a single receive brings the second one too.
        ReadMessage(c, c->inputBuffer, &id, &length);
        messageEnd = c->messageEnd;
        inputCount = c->inputCount;
        kept.assign(c->inputBuffer + c->messageEnd, c->inputBuffer + c->inputCount);
    });
    ASSERT_GE(thread.fd(), 0);
    ASSERT_TRUE(SendAll(thread.fd(), both));
    ASSERT_TRUE(thread.Join(kWaitMs));
    ASSERT_TRUE(thread.bodyReturned());
    EXPECT_EQ(messageEnd, (int)first.size());
    EXPECT_EQ(inputCount, (int)both.size());
    EXPECT_EQ(kept, second);
}

struct MessageIDCase {
    const char *name;
    const char *id;      // the message ID element of an anonymous BindRequest
    const char *answer;  // the whole reply: a BindResponse, or the Notice
    bool closes;         // the Notice, then the connection ends
};

// The Notice of Disconnection: message ID 0, ExtendedResponse,
// protocolError, empty matched DN, the reason, the notice's name.
std::string NoticeHex(const std::string &why) {
    return HexBytes(
        LdapMessage(0, BerTlv(0x78, Concat({FromHex("0a 01 02 04 00"), BerText(0x04, why),
                                            BerText(0x8a, "1.3.6.1.4.1.1466.20036")}))));
}

// Message IDs are INTEGERs of 0 to 2^31 - 1 in their shortest form.  Each
// case is the whole exchange on one connection: the request's ID, and every
// byte of the reply.  Before, ff, 80 and ff ff were answered as 255, 128
// and 65535, a five-octet 5 as the previous ID, an empty one as well.
TEST(MessageIDTest, OnlyLdapMessageIDsAreAnswered) {
    const std::string outOfRange = NoticeHex("message ID out of range");
    const std::string notMinimal = NoticeHex("message ID not minimally encoded");
    const std::string empty = NoticeHex("message ID empty");
    const MessageIDCase cases[] = {
        {"0", "02 01 00", "30 0c 02 01 00 61 07 0a 01 00 04 00 04 00", false},
        {"127", "02 01 7f", "30 0c 02 01 7f 61 07 0a 01 00 04 00 04 00", false},
        {"128 needs its zero octet", "02 02 00 80", "30 0d 02 02 00 80 61 07 0a 01 00 04 00 04 00",
         false},
        {"300", "02 02 01 2c", "30 0d 02 02 01 2c 61 07 0a 01 00 04 00 04 00", false},
        {"2^31 - 1", "02 04 7f ff ff ff", "30 0f 02 04 7f ff ff ff 61 07 0a 01 00 04 00 04 00",
         false},
        {"-1 in one octet", "02 01 ff", outOfRange.c_str(), true},
        {"-128 in one octet", "02 01 80", outOfRange.c_str(), true},
        {"-1 in two octets", "02 02 ff ff", outOfRange.c_str(), true},
        {"-2^31", "02 04 80 00 00 00", outOfRange.c_str(), true},
        {"-1 in four octets", "02 04 ff ff ff ff", outOfRange.c_str(), true},
        {"2^31", "02 05 00 80 00 00 00", outOfRange.c_str(), true},
        {"2^40", "02 06 01 00 00 00 00 00", outOfRange.c_str(), true},
        {"5 in five octets", "02 05 00 00 00 00 05", notMinimal.c_str(), true},
        {"5 in two octets", "02 02 00 05", notMinimal.c_str(), true},
        {"127 in two octets", "02 02 00 7f", notMinimal.c_str(), true},
        {"0 in two octets", "02 02 00 00", notMinimal.c_str(), true},
        {"no octets", "02 00", empty.c_str(), true},
    };
    for (const MessageIDCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        Bytes id = FromHex(tc.id);
        Bytes bind = FromHex("60 07 02 01 03 04 00 80 00");
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, BerTlv(0x30, Concat({id, bind}))));
        EXPECT_EQ(HexBytes(ReadLdapMessage(fd, kWaitMs)), tc.answer);
        if (!tc.closes) {
            // Answered: the connection serves the next request too.
            ASSERT_TRUE(SendAll(fd, EncodeBindRequest(9, "", "")));
            EXPECT_EQ(HexBytes(ReadLdapMessage(fd, kWaitMs)),
                      "30 0c 02 01 09 61 07 0a 01 00 04 00 04 00");
        } else {
            EXPECT_TRUE(WaitForClose(fd, kWaitMs));
        }
        close(fd);
    }
}

// Element reads after the header, on a bind whose authentication is SASL.
TEST(ReadElementTest, OtherChoiceThanSimpleReturnsZeroAndChangesNothing) {
    int tagResult = -1, position = -1, length = -1, positionBefore = -1;
    ConnectionThread thread([&](Connection *c) {
        int id = 0, len = 0;
        int p = ReadMessage(c, c->inputBuffer, &id, &len);
        ReadElement(c, c->inputBuffer, 0x60, &len, &p);
        ReadElement(c, c->inputBuffer, 0x02, &len, &p);
        p += len;
        ReadElement(c, c->inputBuffer, 0x04, &len, &p);
        p += len;
        positionBefore = p;
        length = 12345;
        tagResult = ReadElement(c, c->inputBuffer, 0x80, &length, &p);
        position = p;
    });
    ASSERT_GE(thread.fd(), 0);
    Feed(thread.fd(), EncodeSaslBindRequest(1, "cn=x", "GSSAPI"), false);
    ASSERT_TRUE(thread.Join(kWaitMs));
    ASSERT_TRUE(thread.bodyReturned());
    EXPECT_EQ(tagResult, 0);
    EXPECT_EQ(position, positionBefore);
    EXPECT_EQ(length, 12345);
}

struct ElementCase {
    const char *name;
    Bytes message;
    int expectedTag;
    bool ends;          // true: the connection ends inside ReadElement
    int contentLength;  // when it does not
};

// Elements read at the protocol operation of message ID 1.
std::vector<ElementCase> ElementCases() {
    return {
        {"short form", LdapMessage(1, BerText(0x04, "abc")), 0x04, false, 3},
        {"long form 81", LdapMessage(1, BerText(0x04, std::string(200, 'q'))), 0x04, false, 200},
        {"wrong tag", LdapMessage(1, BerText(0x04, "abc")), 0x02, true, 0},
        {"wrong tag other than simple auth ends too", LdapMessage(1, BerText(0x81, "abc")), 0x04,
         true, 0},
        {"content past the end of its message",
         Concat({FromHex("30 06 02 01 01 04 09 61"), Bytes(12, 'z')}), 0x04, true, 0},
        {"indefinite inner length", FromHex("30 07 02 01 01 04 80 61 62"), 0x04, true, 0},
        {"inner length of five octets", FromHex("30 0a 02 01 01 04 85 00 00 00 00 01"), 0x04, true,
         0},
    };
}

TEST(ReadElementTest, LengthsAndMalformedElements) {
    for (const ElementCase &tc : ElementCases()) {
        SCOPED_TRACE(tc.name);
        int result = -1, length = -1;
        ConnectionThread thread([&](Connection *c) {
            int id = 0, len = 0;
            int p = ReadMessage(c, c->inputBuffer, &id, &len);
            result = ReadElement(c, c->inputBuffer, tc.expectedTag, &length, &p);
        });
        ASSERT_GE(thread.fd(), 0);
        Feed(thread.fd(), tc.message, false);
        Bytes sent = DrainUntilClose(thread.fd());
        ASSERT_TRUE(thread.Join(kWaitMs));
        EXPECT_TRUE(sent.empty());
        if (tc.ends) {
            EXPECT_FALSE(thread.bodyReturned()) << "result " << result;
        } else {
            ASSERT_TRUE(thread.bodyReturned());
            EXPECT_EQ(result, 1);
            EXPECT_EQ(length, tc.contentLength);
        }
    }
}

// A position handed in from outside the buffer ends the connection instead
// of reading there.
TEST(ReadElementTest, PositionOutsideTheBufferEndsTheConnection) {
    for (int start : {-1, INPUT_BUFFER_FILL, INPUT_BUFFER_SIZE, 1 << 30}) {
        SCOPED_TRACE(start);
        ConnectionThread thread([start](Connection *c) {
            int p = start, length = 0;
            ReadElement(c, c->inputBuffer, 0x30, &length, &p);
        });
        ASSERT_GE(thread.fd(), 0);
        shutdown(thread.fd(), SHUT_WR);
        ASSERT_TRUE(thread.Join(kWaitMs));
        EXPECT_FALSE(thread.bodyReturned());
    }
}

}  // namespace
