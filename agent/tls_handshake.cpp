// The TLS handshake on a non-blocking socket: SSL_accept again each time
// the socket is ready in the direction it asks for, until it completes,
// fails or the deadline passes.
#include "tls_handshake.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>

#include "globals.h"

int TLSHandshakeMilliseconds = DEFAULT_TLS_HANDSHAKE_MS;

namespace {

/* Waits are cut into slices this long, so that a shutdown is seen. */
const int HANDSHAKE_POLL_SLICE_MS = 200;

long long NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void ReadTLSHandshakeSetting(void) {
    const char *text = getenv("VELMORA_TLS_HANDSHAKE_MS");
    if (!text || !*text) return;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end == 0 && v >= 1 && v <= 600000) StoreShared(&TLSHandshakeMilliseconds, (int)v);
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
    long long deadline = NowMs() + limit;
    int done = 0;
    while (!IsExiting()) {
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
        long long left = deadline - NowMs();
        if (left <= 0) break;
        struct pollfd pfd = {fd, events, 0};
        int slice = left < HANDSHAKE_POLL_SLICE_MS ? (int)left : HANDSHAKE_POLL_SLICE_MS;
        int ready = poll(&pfd, 1, slice);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLIN))
            break;
    }
    // The channel functions expect a blocking socket.
    if (fcntl(fd, F_SETFL, flags) != 0) done = 0;
    return done && !IsExiting();
}
