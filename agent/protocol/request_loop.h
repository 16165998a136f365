/*
 * request_loop.h - the body of every connection thread.
 */
#ifndef PINDAR_REQUEST_LOOP_H
#define PINDAR_REQUEST_LOOP_H

#include "connection.h"

/* Protocol operation tags of the requests the loop dispatches on. */
#define LDAP_TAG_UNBIND_REQUEST 0x42
#define LDAP_TAG_ABANDON_REQUEST 0x50
#define LDAP_TAG_BIND_REQUEST 0x60
#define LDAP_TAG_SEARCH_REQUEST 0x63

/* Size of the per-connection search base buffer (255 characters + NUL). */
#define BASE_DN_SIZE 256

extern "C" {
/* Thread start function; the argument is the Connection.  Performs the TLS
 * handshake on a TLS connection, then answers one request at a time until
 * the client unbinds, a failure ends the connection or the agent stops.
 * Never returns: the thread ends inside CloseConnection. */
void *HandleConnection(void *connection);
}

/* The bind, from the position of the 0x60 tag.  Answers with a BindResponse;
 * a failed bind closes the connection. */
void HandleBind(Connection *c, int messageID, int position, char *baseDN);

#endif
