/*
 * tls_handshake.h - the server side of a TLS handshake, within a deadline.
 *
 * SSL_accept on a blocking socket waits as long as the client likes: a
 * client that connects to the TLS port and sends nothing, or a byte every
 * few seconds, would hold its thread and descriptor for ever.  The
 * handshake here runs on the socket made non-blocking for its length and
 * ends, failed, when the whole handshake has not completed within
 * TLSHandshakeMilliseconds (or the idle limit, when that is shorter).  The
 * same deadline holds on the TLS port and after StartTLS.  A client whose
 * first bytes are plain LDAP is logged (once, with its address) and
 * refused without a handshake.
 *
 * Called on the connection's own thread: first thing on the TLS port
 * (request_loop.cpp), and after the answer to StartTLS (extended.cpp).
 */
#ifndef PINDAR_TLS_HANDSHAKE_H
#define PINDAR_TLS_HANDSHAKE_H

#include "connection.h"

/* Milliseconds a TLS handshake may take, by default. */
#define DEFAULT_TLS_HANDSHAKE_MS 10000

/* The handshake deadline; set at start from VELMORA_TLS_HANDSHAKE_MS
 * (ReadTLSHandshakeSetting); read and written whole (LoadShared). */
extern int TLSHandshakeMilliseconds;
/* The largest VELMORA_TLS_HANDSHAKE_MS taken. */
#define MAX_TLS_HANDSHAKE_MS 600000
/* Takes VELMORA_TLS_HANDSHAKE_MS when it is a number from 1 to
 * MAX_TLS_HANDSHAKE_MS. */
void ReadTLSHandshakeSetting(void);

/* Runs the server side of the handshake on c->tls.  1 when it completed in
 * time (the socket is blocking again); 0 when it failed, timed out, the
 * client spoke plain LDAP or the agent is stopping. */
int AcceptTLSWithinDeadline(Connection *c);

#endif
