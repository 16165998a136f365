/*
 * request_loop.h - the body of every connection thread.
 */
#ifndef PINDAR_REQUEST_LOOP_H
#define PINDAR_REQUEST_LOOP_H

#include "connection.h"
#include "wire/ldap.h"

extern "C" {
/* Thread start function; the argument is the Connection.  Performs the TLS
 * handshake on a TLS connection, then answers one request at a time until
 * the client unbinds, a failure ends the connection or the agent stops.
 * Never returns: the thread ends inside CloseConnection. */
void *HandleConnection(void *connection);
}

#endif
