/*
 * peer_address.h - a client's address as the log shows it, and the keys
 * the per-peer limits count it under.
 *
 * Addresses are written as RFC 5952 says (inet_ntop: an IPv6 address in
 * lower case with its longest run of zero groups as "::", an IPv4 one as a
 * dotted quad).  The limits count an IPv4 client by its address and its
 * network by the /24; an IPv6 client by its /64, for address and network
 * alike: a host is given a whole /64, and one that takes a new address for
 * each connection is still one peer.  An IPv4 address mapped into IPv6
 * (::ffff:a.b.c.d) counts as the IPv4 address it carries.
 *
 * Pure functions; any thread.
 */
#ifndef PINDAR_PEER_ADDRESS_H
#define PINDAR_PEER_ADDRESS_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

/* Room for any address FormatPeerAddress writes, with a prefix length
 * ("/64") after it. */
#define PEER_TEXT_SIZE (INET6_ADDRSTRLEN + 8)

/* What a limit counts a peer under: the family and the leading bits kept
 * (the address or network, left-aligned), and how many bits those are. */
struct PeerKey {
    uint64_t high;
    uint64_t low;
    uint16_t family; /* AF_INET or AF_INET6; 0 for an address of no family */
    uint16_t bits;
};

/* Copies a socket address as accept or getpeername filled it (a struct
 * sockaddr_in or sockaddr_in6, told apart by its family) into to; an
 * address of another family leaves to zero-filled. */
void CopyPeerAddress(struct sockaddr_storage *to, const void *from);
/* The peer's address as text into out (PEER_TEXT_SIZE bytes); "?" for an
 * address of another family. */
void FormatPeerAddress(const struct sockaddr_storage *peer, char *out);
/* The key the per-address limits count the peer under: an IPv4 address
 * itself, an IPv6 address's /64. */
void PeerAddressKey(const struct sockaddr_storage *peer, PeerKey *key);
/* The key of the peer's network: the /24 of an IPv4 address, the /64 of an
 * IPv6 one. */
void PeerNetworkKey(const struct sockaddr_storage *peer, PeerKey *key);
/* 1 when both keys name the same address or network. */
int SamePeerKey(const PeerKey *a, const PeerKey *b);
/* The key as text, "192.0.2.0/24", "2001:db8:1:2::/64" or an address
 * alone, into out (PEER_TEXT_SIZE bytes). */
void FormatPeerKey(const PeerKey *key, char *out);
/* A 64-bit mix of the key under seed (for open-addressed tables); never 0. */
uint64_t HashPeerKey(const PeerKey *key, uint64_t seed);

#endif
