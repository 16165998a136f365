/*
 * registry.h - the live connections, so that the shutdown can end them.
 *
 * Every record a listener makes is registered here; the shutdown shuts the
 * sockets of the live ones (shutdown(2), never close) and waits until their
 * threads have left.  A record leaves the registry in two steps, both taken
 * by CloseConnection through the record's hooks: its slot is given back
 * before its socket is closed (the number may then be reused), and it stops
 * counting as live once the record is freed.
 *
 * Thread: any; everything here is guarded by one lock of its own.
 */
#ifndef PINDAR_REGISTRY_H
#define PINDAR_REGISTRY_H

#include <netinet/in.h>

#include "connection.h"

/* Makes a zero-filled, registered record for an accepted socket (auxSocket
 * -1, peer as accept returned it: a struct sockaddr_in or sockaddr_in6, or
 * the storage holding either; null leaves it zero-filled).  Null when out
 * of memory (the caller closes the socket). */
Connection *MakeConnection(int socket, const void *peer);

/* 1, or 0 when the registry is full.  MakeConnection registers its records
 * itself. */
int RegisterConnection(Connection *c);
/* Gives the record's slot back; it still counts as live until its thread
 * has freed it. */
void UnregisterConnection(Connection *c);
/* shutdown(2) on every live socket, and on every record registered from now
 * on. */
void ShutdownLiveConnections(void);
/* Records made and not yet freed. */
int LiveConnectionCount(void);

#endif
