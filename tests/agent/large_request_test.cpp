// Request framing beyond inputBuffer: requests up to 64 KiB are read and
// answered, larger ones get a Notice of Disconnection before the connection
// ends (as message IDs outside 0..2^31-1 do: ber_reader_test), and a large
// request's block is taken only while it is in flight.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connection.h"
#include "connection_harness.h"
#include "wire/ber_reader.h"

namespace {

constexpr int kWaitMs = 5000;

// The name that ends the Notice of Disconnection.
const char kNoticeName[] =
    "8a 16 31 2e 33 2e 36 2e 31 2e 34 2e 31 2e 31 34 36 36 2e 32 30 30 33 36";

// An AddRequest (which the agent refuses with unwillingToPerform) of
// exactly size bytes.
Bytes AddRequestOfSize(int id, size_t size) {
    for (size_t value = size > 64 ? size - 64 : 1;; value++) {
        Bytes m = LdapMessage(
            id,
            BerTlv(
                0x68,
                Concat({BerText(0x04, "cn=x"),
                        BerTlv(0x30,
                               BerTlv(0x30,
                                      Concat({BerText(0x04, "sn"),
                                              BerTlv(0x31, BerText(0x04, std::string(value,
                                                                                     'v')))})))})));
        if (m.size() == size) return m;
        if (m.size() > size) return {};
    }
}

// A search naming count attributes, as desktop address books send.
Bytes SearchWithAttributes(int id, int count) {
    SearchFields fields;
    fields.filter = BerText(0x87, "objectClass");  // no term: no address book needed
    Bytes names;
    for (int i = 0; i < count; i++) {
        Bytes one = BerText(0x04, "attributeNumber" + std::to_string(i));
        names.insert(names.end(), one.begin(), one.end());
    }
    fields.attributes = BerTlv(0x30, names);
    return EncodeSearchRequest(id, fields);
}

std::string Hex(const Bytes &b) { return HexBytes(b); }

struct SizeCase {
    const char *name;
    Bytes request;
    int operationTag;  // of the answer; 0: a Notice of Disconnection, then the close
    int messageID;
};

std::vector<SizeCase> SizeCases() {
    return {
        {"1,024 bytes", AddRequestOfSize(3, 1024), 0x69, 3},
        {"a search naming 81 attributes", SearchWithAttributes(4, 81), 0x65, 4},
        {"16 KiB", AddRequestOfSize(5, 16384), 0x69, 5},
        {"exactly 64 KiB", AddRequestOfSize(6, 65536), 0x69, 6},
        {"one byte over 64 KiB", AddRequestOfSize(7, 65537), 0, 0},
        {"a length of two gigabytes", FromHex("30 84 7f ff ff ff 02 01 01"), 0, 0},
        {"a length of four gigabytes", FromHex("30 84 ff ff ff ff 02 01 05"), 0, 0},
    };
}

TEST(LargeRequestTest, SizesUpTo64KiBAreAnswered) {
    for (const SizeCase &tc : SizeCases()) {
        SCOPED_TRACE(tc.name);
        ASSERT_FALSE(tc.request.empty());
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        // Only the header of a refused request is read: the rest may meet a
        // closed connection.
        size_t send =
            tc.operationTag == 0 ? std::min<size_t>(tc.request.size(), 4096) : tc.request.size();
        ASSERT_TRUE(SendAll(fd, Bytes(tc.request.begin(), tc.request.begin() + send)));
        LdapResponse answer = ParseLdapResult(ReadLdapMessage(fd, kWaitMs));
        ASSERT_TRUE(answer.valid);
        EXPECT_EQ(answer.messageID, tc.messageID);
        if (tc.operationTag != 0) {
            EXPECT_EQ(answer.operationTag, tc.operationTag);
            EXPECT_TRUE(StaysSilent(fd, 100));  // still open
        } else {
            EXPECT_EQ(answer.operationTag, 0x78);
            EXPECT_EQ(answer.resultCode, 2);
            EXPECT_EQ(Hex(answer.resultExtras), kNoticeName);
            EXPECT_TRUE(WaitForClose(fd, kWaitMs));
        }
        close(fd);
    }
}

// A large request and a small one sent together: both are answered, in
// order (the block of the large one holds exactly its own bytes).
TEST(LargeRequestTest, LargeRequestFollowedByASmallOne) {
    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Concat({AddRequestOfSize(1, 5000), EncodeBindRequest(2, "", ""),
                                    AddRequestOfSize(3, 2000), EncodeBindRequest(4, "", "")})));
    for (int id = 1; id <= 4; id++) {
        LdapResponse answer = ParseLdapResult(ReadLdapMessage(fd, kWaitMs));
        ASSERT_TRUE(answer.valid) << id;
        EXPECT_EQ(answer.messageID, id);
        EXPECT_EQ(answer.operationTag, id % 2 ? 0x69 : 0x61);
    }
    close(fd);
}

// The reader takes a block of the message's exact size for a large message
// only; a small one stays in inputBuffer.
TEST(LargeRequestTest, BlockOnlyForALargeMessage) {
    for (size_t size : {size_t(200), size_t(1023), size_t(1024), size_t(40000)}) {
        SCOPED_TRACE(size);
        bool large = false, released = false;
        int limit = -1, length = -1;
        ConnectionThread thread([&](Connection *c) {
            int id = 0;
            int p = ReadMessage(c, c->inputBuffer, &id, &length);
            large = c->largeInput != nullptr;
            limit = c->inputLimit;
            length += p;
            ReleaseLargeRequest(c);
            released = c->largeInput == nullptr && c->inputCount == 0;
        });
        ASSERT_GE(thread.fd(), 0);
        ASSERT_TRUE(SendAll(thread.fd(), AddRequestOfSize(1, size)));
        ASSERT_TRUE(thread.Join(kWaitMs));
        ASSERT_TRUE(thread.bodyReturned());
        EXPECT_EQ(length, (int)size);
        EXPECT_EQ(large, size > 1023);
        if (size > 1023) {
            EXPECT_EQ(limit, (int)size);
            EXPECT_TRUE(released);
        }
    }
}

// A request dropped for its framing says why, at LOG_DEBUG, before the
// close; a client that just goes away logs only the close.
TEST(LargeRequestTest, DroppedRequestsSayWhy) {
    struct {
        const char *name;
        Bytes bytes;
        const char *logged;  // null: no "Request dropped" line
    } cases[] = {
        {"oversized", FromHex("30 84 00 01 00 01 02 01 01"),
         "Request dropped: request larger than 65536 bytes"},
        {"another tag", FromHex("31 05 02 01 05 42 00"),
         "Request dropped: tag 31 where 30 was expected"},
        {"bind name tagged as an integer", FromHex("30 0c 02 01 01 60 07 02 01 03 02 00 80 00"),
         "Request dropped: tag 02 where 04 was expected"},
        {"a length past the message", FromHex("30 07 02 01 01 60 02 02 05"),
         "Request dropped: element length runs past the message"},
        {"message ID out of range", FromHex("30 0b 02 04 80 00 00 00 42 00 00 00 00"),
         "Request dropped: message ID out of range"},
        {"client gone mid-message", FromHex("30 0c 02 01"), nullptr},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        LogCapture log;
        int fd = OpenHarnessConnection();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, tc.bytes));
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(WaitForClose(fd, kWaitMs));
        close(fd);
        EXPECT_TRUE(log.WaitFor("[127.0.0.1] Closing connection", kWaitMs)) << log.Text();
        if (tc.logged) {
            EXPECT_NE(log.Text().find(std::string("[127.0.0.1] ") + tc.logged), std::string::npos)
                << log.Text();
        } else {
            EXPECT_EQ(log.Text().find("Request dropped"), std::string::npos) << log.Text();
        }
    }
}

}  // namespace
