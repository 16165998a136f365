// Peer addresses: the text the log shows (RFC 5952 for IPv6) and the keys
// the per-peer limits count under (an IPv4 address and its /24, an IPv6
// address's /64 for both).
#include "peer_address.h"

#include <gtest/gtest.h>

#include <string>

#include "connection_harness.h"

namespace {

TEST(PeerAddress, TextIsCanonical) {
    struct Case {
        const char *given;
        const char *shown;
    } cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"::1", "::1"},
        {"2001:0DB8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
        // The longest run of zeros is shortened, the first of two equal ones.
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
        // A single zero group stays as it is.
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"fe80::0001", "fe80::1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
    };
    for (const Case &c : cases) {
        struct sockaddr_storage peer = PeerAt(c.given);
        char text[PEER_TEXT_SIZE];
        FormatPeerAddress(&peer, text);
        EXPECT_EQ(std::string(text), c.shown) << c.given;
    }
    struct sockaddr_storage none = {};
    char text[PEER_TEXT_SIZE];
    FormatPeerAddress(&none, text);
    EXPECT_STREQ(text, "?");
}

TEST(PeerAddress, KeysCountIPv4ByAddressAndSlash24AndIPv6BySlash64) {
    struct Case {
        const char *a;
        const char *b;
        bool sameAddress;
        bool sameNetwork;
    } cases[] = {
        {"127.0.0.2", "127.0.0.2", true, true},
        {"127.0.0.2", "127.0.0.254", false, true},
        {"127.0.0.2", "127.0.1.2", false, false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true, true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false, false},
        // A mapped IPv4 address counts as that address.
        {"::ffff:127.0.0.2", "127.0.0.2", true, true},
        {"::ffff:127.0.0.2", "127.0.0.3", false, true},
        // Never the same across families.
        {"::7f00:2", "127.0.0.2", false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        struct sockaddr_storage a = PeerAt(c.a), b = PeerAt(c.b);
        PeerKey ka, kb;
        PeerAddressKey(&a, &ka);
        PeerAddressKey(&b, &kb);
        EXPECT_EQ(SamePeerKey(&ka, &kb) != 0, c.sameAddress);
        EXPECT_EQ(HashPeerKey(&ka, 7) == HashPeerKey(&kb, 7), c.sameAddress);
        PeerNetworkKey(&a, &ka);
        PeerNetworkKey(&b, &kb);
        EXPECT_EQ(SamePeerKey(&ka, &kb) != 0, c.sameNetwork);
    }
}

TEST(PeerAddress, KeysAreShownWithTheirPrefix) {
    struct Case {
        const char *given;
        const char *address;
        const char *network;
    } cases[] = {
        {"192.0.2.77", "192.0.2.77", "192.0.2.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
    };
    for (const Case &c : cases) {
        struct sockaddr_storage peer = PeerAt(c.given);
        PeerKey key;
        char text[PEER_TEXT_SIZE];
        PeerAddressKey(&peer, &key);
        FormatPeerKey(&key, text);
        EXPECT_STREQ(text, c.address);
        PeerNetworkKey(&peer, &key);
        FormatPeerKey(&key, text);
        EXPECT_STREQ(text, c.network);
    }
}

}  // namespace
