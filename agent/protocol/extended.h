/*
 * extended.h - the extended operations the agent performs: StartTLS
 * (RFC 4511 4.14) and Who am I? (RFC 4532).  Any other extended request
 * gets protocolError.  Runs on the connection's own thread.
 */
#ifndef PINDAR_EXTENDED_H
#define PINDAR_EXTENDED_H

#include "connection.h"

/* Answers the ExtendedRequest whose 0x77 tag is at position.  After a
 * successful StartTLS the connection goes on over TLS; a handshake that
 * fails ends it (the thread ends inside CloseConnection). */
void HandleExtended(Connection *c, int messageID, int position);

/* The object identifiers of the extended operations the agent performs
 * now (StartTLS only while a certificate is in service); null-terminated,
 * in a caller's array of at least 3 entries.  Returns the count. */
int SupportedExtensions(const char **oids);

#endif
