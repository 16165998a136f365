// The TLS handshake on a non-blocking socket: SSL_accept again each time
// the socket is ready in the direction it asks for, until it completes,
// fails or the deadline passes.
#include "tls_handshake.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>

#include "clock.h"
#include "environment.h"
#include "globals.h"

int TLSHandshakeMilliseconds = DEFAULT_TLS_HANDSHAKE_MS;

namespace {

/* Waits are cut into slices this long, so that a shutdown is seen. */
const int HANDSHAKE_POLL_SLICE_MS = 200;
/* The first byte of every LDAP message (a SEQUENCE); a TLS record never
 * begins with it. */
const unsigned char LDAP_MESSAGE_TAG = 0x30;

/* Waits (sliced, until deadline) for fd to be ready for events.  1 ready,
 * 0 on time-out, failure, hang-up or stop. */
int WaitReady(int fd, short events, long deadline) {
    while (!IsExiting()) {
        long left = deadline - MonotonicMs();
        if (left <= 0) return 0;
        struct pollfd pfd = {fd, events, 0};
        int slice = left < HANDSHAKE_POLL_SLICE_MS ? (int)left : HANDSHAKE_POLL_SLICE_MS;
        int ready = poll(&pfd, 1, slice);
        if (ready < 0 && errno != EINTR) return 0;
        if (ready <= 0) continue;
        if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLIN)) return 0;
        return 1;
    }
    return 0;
}

/* 1 when the client's first bytes are an LDAP message instead of a TLS
 * hello: a client set up for plain LDAP on the TLS port (or one that went
 * on in the clear after StartTLS).  Logged once, with its address; the
 * connection then ends without a handshake.  Looks without taking the
 * byte, for OpenSSL to read. */
int SendsPlainLDAP(Connection *c, long deadline) {
    if (!WaitReady(c->socket, POLLIN, deadline)) return 0;
    unsigned char first = 0;
    ssize_t n;
    do {
        n = recv(c->socket, &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR && !IsExiting());
    if (n != 1 || first != LDAP_MESSAGE_TAG) return 0;
    char address[PEER_TEXT_SIZE];
    FormatPeerAddress(&c->peer, address);
    syslog(LOG_NOTICE,
           "[%s] Plain LDAP where a TLS handshake was expected (a client without TLS on the "
           "TLS port?): connection closed",
           address);
    return 1;
}

}  // namespace

void ReadTLSHandshakeSetting(void) {
    int ms = 0;
    if (ReadEnvironmentInt("VELMORA_TLS_HANDSHAKE_MS", 1, MAX_TLS_HANDSHAKE_MS, &ms))
        StoreShared(&TLSHandshakeMilliseconds, ms);
}

int AcceptTLSWithinDeadline(Connection *c) {
    int fd = c->socket;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
    // A client that stays silent meets the idle limit first, as on a
    // plain connection.
    int limit = LoadShared(&TLSHandshakeMilliseconds);
    int idle = LoadShared(&IdleLimitMilliseconds);
    if (idle > 0 && idle < limit) limit = idle;
    long deadline = MonotonicMs() + limit;
    int done = 0;
    int plain = SendsPlainLDAP(c, deadline);
    while (!plain && !IsExiting()) {
        ERR_clear_error();
        int r = SSL_accept(c->tls);
        if (r == 1) {
            done = 1;
            break;
        }
        int error = SSL_get_error(c->tls, r);
        short events;
        if (error == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (error == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            break;
        if (!WaitReady(fd, events, deadline)) break;
    }
    // The channel functions expect a blocking socket.
    if (fcntl(fd, F_SETFL, flags) != 0) done = 0;
    return done && !IsExiting();
}
