// Peer addresses: inet_ntop for the text, the leading bits of the address
// for the keys.
#include "peer_address.h"

#include <arpa/inet.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace {

const int IPV4_NETWORK_BITS = 24;
const int IPV6_PREFIX_BITS = 64;

uint64_t LoadBigEndian64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
    return v;
}

void StoreBigEndian64(uint64_t v, unsigned char *p) {
    for (int i = 7; i >= 0; i--) {
        p[i] = (unsigned char)(v & 0xff);
        v >>= 8;
    }
}

/* The IPv4 address a peer carries (plain, or mapped into IPv6), in host
 * order; 0 when it carries none. */
int PeerIPv4(const struct sockaddr_storage *peer, uint32_t *address) {
    if (peer->ss_family == AF_INET) {
        *address = ntohl(((const struct sockaddr_in *)peer)->sin_addr.s_addr);
        return 1;
    }
    if (peer->ss_family == AF_INET6) {
        const struct in6_addr *a = &((const struct sockaddr_in6 *)peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(a)) {
            uint32_t v;
            memcpy(&v, a->s6_addr + 12, sizeof v);
            *address = ntohl(v);
            return 1;
        }
    }
    return 0;
}

/* The key of the first bits (IPv4: of 32, IPv6: of 128) of the peer. */
void KeyOf(const struct sockaddr_storage *peer, int ipv4Bits, int ipv6Bits, PeerKey *key) {
    memset(key, 0, sizeof *key);
    uint32_t v4 = 0;
    if (PeerIPv4(peer, &v4)) {
        key->family = AF_INET;
        key->bits = (uint16_t)ipv4Bits;
        uint32_t mask = ipv4Bits >= 32 ? 0xffffffffu : ~(0xffffffffu >> ipv4Bits);
        key->high = (uint64_t)(v4 & mask) << 32;
        return;
    }
    if (peer->ss_family != AF_INET6) return;
    const unsigned char *bytes = ((const struct sockaddr_in6 *)peer)->sin6_addr.s6_addr;
    key->family = AF_INET6;
    key->bits = (uint16_t)ipv6Bits;
    key->high = LoadBigEndian64(bytes);
    key->low = ipv6Bits > 64 ? LoadBigEndian64(bytes + 8) : 0;
}

}  // namespace

void CopyPeerAddress(struct sockaddr_storage *to, const void *from) {
    memset(to, 0, sizeof *to);
    sa_family_t family;
    memcpy(&family, (const char *)from + offsetof(struct sockaddr, sa_family), sizeof family);
    if (family == AF_INET)
        memcpy(to, from, sizeof(struct sockaddr_in));
    else if (family == AF_INET6)
        memcpy(to, from, sizeof(struct sockaddr_in6));
}

void FormatPeerAddress(const struct sockaddr_storage *peer, char *out) {
    const void *address = nullptr;
    if (peer->ss_family == AF_INET)
        address = &((const struct sockaddr_in *)peer)->sin_addr;
    else if (peer->ss_family == AF_INET6)
        address = &((const struct sockaddr_in6 *)peer)->sin6_addr;
    if (address == nullptr || inet_ntop(peer->ss_family, address, out, PEER_TEXT_SIZE) == nullptr)
        snprintf(out, PEER_TEXT_SIZE, "?");
}

void PeerAddressKey(const struct sockaddr_storage *peer, PeerKey *key) {
    KeyOf(peer, 32, IPV6_PREFIX_BITS, key);
}

void PeerNetworkKey(const struct sockaddr_storage *peer, PeerKey *key) {
    KeyOf(peer, IPV4_NETWORK_BITS, IPV6_PREFIX_BITS, key);
}

int SamePeerKey(const PeerKey *a, const PeerKey *b) {
    return a->family == b->family && a->bits == b->bits && a->high == b->high && a->low == b->low;
}

void FormatPeerKey(const PeerKey *key, char *out) {
    char text[INET6_ADDRSTRLEN];
    int whole = 0;
    if (key->family == AF_INET) {
        struct in_addr a;
        a.s_addr = htonl((uint32_t)(key->high >> 32));
        inet_ntop(AF_INET, &a, text, sizeof text);
        whole = key->bits >= 32;
    } else if (key->family == AF_INET6) {
        struct in6_addr a;
        StoreBigEndian64(key->high, a.s6_addr);
        StoreBigEndian64(key->low, a.s6_addr + 8);
        inet_ntop(AF_INET6, &a, text, sizeof text);
        whole = key->bits >= 128;
    } else {
        snprintf(out, PEER_TEXT_SIZE, "?");
        return;
    }
    if (whole)
        snprintf(out, PEER_TEXT_SIZE, "%s", text);
    else
        snprintf(out, PEER_TEXT_SIZE, "%s/%u", text, (unsigned)key->bits);
}

uint64_t HashPeerKey(const PeerKey *key, uint64_t seed) {
    uint64_t h = seed ^ ((uint64_t)key->family << 48 | (uint64_t)key->bits << 32);
    const uint64_t parts[2] = {key->high, key->low};
    for (uint64_t part : parts) {
        h ^= part;
        h *= 0x9E3779B97F4A7C15ull;
        h ^= h >> 31;
    }
    return h ? h : 1;
}
