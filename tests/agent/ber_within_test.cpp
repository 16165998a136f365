// The bounded element read that walks of nested elements use: an element
// that does not end before its parent's end is refused without ending the
// connection; another tag still ends it.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <vector>

#include "connection_harness.h"
#include "wire/ber_reader.h"

namespace {

constexpr int kWaitMs = 5000;

struct WithinCase {
    const char *name;
    Bytes operation;  // protocol operation of the message
    int tag;          // expected tag of the first element inside it
    int limitAdjust;  // limit = end of that element + limitAdjust
    bool ends;        // the connection ends (another tag)
    int result;       // otherwise: ReadElementWithin's result
    int length;       // and, when 1, the content length
};

std::vector<WithinCase> WithinCases() {
    Bytes text = BerText(0x04, "abc");
    Bytes longForm = BerTlv(0x04, Bytes(130, 'x'));
    // An inner length that runs past the operation and the message.
    Bytes pastMessage = FromHex("04 7f 61 62");
    return {
        {"ends exactly at the limit", BerTlv(0x63, text), 0x04, 0, false, 1, 3},
        {"ends one byte before the limit", BerTlv(0x63, text), 0x04, 1, false, 1, 3},
        {"one byte past the limit", BerTlv(0x63, text), 0x04, -1, false, 0, -1},
        {"long form within", BerTlv(0x63, longForm), 0x04, 0, false, 1, 130},
        {"long form past the limit", BerTlv(0x63, longForm), 0x04, -1, false, 0, -1},
        {"limit before the header", BerTlv(0x63, text), 0x04, -4, false, 0, -1},
        {"past the message, whatever the limit", BerTlv(0x63, pastMessage), 0x04, 200, false, 0,
         -1},
        {"another tag ends the connection", BerTlv(0x63, text), 0x0a, 0, true, 0, -1},
        {"another tag than simple authentication", BerTlv(0x63, text), 0x80, 0, false, 0, -1},
    };
}

TEST(ReadElementWithinTest, ElementsMustEndBeforeTheLimit) {
    for (const WithinCase &tc : WithinCases()) {
        SCOPED_TRACE(tc.name);
        int result = -1, length = -1, position = -1, start = -1;
        ConnectionThread thread([&](Connection *c) {
            int id = 0, len = 0;
            int p = ReadMessage(c, c->inputBuffer, &id, &len);
            int opLength = 0;
            if (!ReadElement(c, c->inputBuffer, 0x63, &opLength, &p)) return;
            start = p;
            int inner = c->inputBuffer[p + 1] < 0x80 ? 2 + c->inputBuffer[p + 1] : 3 + 130;
            int limit = p + inner + tc.limitAdjust;
            length = -1;
            position = p;
            result = ReadElementWithin(c, c->inputBuffer, tc.tag, limit, &length, &position);
        });
        ASSERT_GE(thread.fd(), 0);
        ASSERT_TRUE(SendAll(thread.fd(), LdapMessage(2, tc.operation)));
        shutdown(thread.fd(), SHUT_WR);
        EXPECT_TRUE(ReadLdapMessage(thread.fd(), kWaitMs).empty());
        ASSERT_TRUE(thread.Join(kWaitMs));
        if (tc.ends) {
            EXPECT_FALSE(thread.bodyReturned());
            continue;
        }
        ASSERT_TRUE(thread.bodyReturned());
        EXPECT_EQ(result, tc.result);
        EXPECT_EQ(length, tc.length);
        // A refused element leaves the position where it was.
        if (tc.result == 0) {
            EXPECT_EQ(position, start);
        }
    }
}

}  // namespace
