/*
 * admission.h - who may have a connection: a bound on connections per
 * peer address, and a reserve of descriptors no client can take.
 *
 * Without a bound one client can open connections until every descriptor
 * is taken: new clients then wait and fail, the rebuild cannot create its
 * files and the index handles cannot open (searches then answer with no
 * entries).  The listener admits a client only while its address holds
 * fewer than ConnectionsPerAddress connections (a default no NAT'd office
 * reaches; an IPv6 client is counted by its /64, peer_address.h), and only while the accepted
 * descriptor lies below the top DESCRIPTOR_RESERVE descriptors of the open-files limit: those stay
 * for the rebuild's work files, the index handles, the directory's connections and the log.  A
 * refused client is closed at once, without an answer; the log says so once a minute per address
 * (and once a minute for the reserve).
 *
 * The per-address counts are a fixed table (admission.cpp) under one
 * mutex, held for table steps only; the listeners take slots, connection
 * threads give them back.
 */
#ifndef PINDAR_ADMISSION_H
#define PINDAR_ADMISSION_H

#include <sys/socket.h>

/* The agent object's attribute that sets ConnectionsPerAddress. */
#define CONNECTIONS_PER_ADDRESS_ATTRIBUTE "Velmora:Connections Per Address"
/* Connections one address may hold at once, by default. */
#define DEFAULT_CONNECTIONS_PER_ADDRESS 256
/* Descriptors at the top of the open-files limit that clients never get
 * (a quarter of the limit when that is less): the directory's pooled
 * connections (three descriptors each), the index handles, the rebuild's
 * work files and the export. */
#define DESCRIPTOR_RESERVE 256

/* Connections one address may hold at once (0: no bound).  Set at start
 * from the agent object's "Velmora:Connections Per Address" or
 * VELMORA_CONNECTIONS_PER_ADDRESS (the environment wins); read without a
 * lock afterwards. */
extern int ConnectionsPerAddress;
/* The largest VELMORA_CONNECTIONS_PER_ADDRESS taken. */
#define MAX_CONNECTIONS_PER_ADDRESS 1000000
/* Takes VELMORA_CONNECTIONS_PER_ADDRESS when it is a number from 0 to
 * MAX_CONNECTIONS_PER_ADDRESS; otherwise the value stays. */
void ReadAdmissionSetting(void);

/* Whether the client just accepted on descriptor fd from peer may be
 * served.  1: admitted; *counted is then 1 when a slot of the peer's
 * address was taken (give it back with ReleaseAddressSlot when the
 * connection ends), 0 when the table had no room to count it.  0: refused
 * (logged at most once a minute per address); the caller closes fd.
 * Listener threads. */
int AdmitClient(int fd, const struct sockaddr_storage *peer, int *counted);
/* Gives back the slot AdmitClient took for peer. */
void ReleaseAddressSlot(const struct sockaddr_storage *peer);
/* Connections peer's address (an IPv6 peer: its /64) holds now (tests,
 * diagnostics). */
int ConnectionsFrom(const struct sockaddr_storage *peer);

#endif
