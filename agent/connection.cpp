// Connection records, the channel table and the buffered writer.
#include "connection.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "clock.h"
#include "globals.h"

int RequestDeadlineMilliseconds = DEFAULT_REQUEST_DEADLINE_MS;

/* ---- waiting for input ---------------------------------------------- */

/* Waits until fd is readable, at most the idle limit, and never past
 * requestDeadline (monotonic ms; 0 for none).  1 when it is; 0 when the
 * agent is stopping; -1 on time-out, error or hang-up.  A signal that
 * interrupts the wait does not shorten the limit. */
static int WaitReadable(int fd, long long requestDeadline) {
    if (IsExiting()) return 0;
    int limit = LoadShared(&IdleLimitMilliseconds);
    long deadline = MonotonicMs() + limit;
    if (requestDeadline > 0 && requestDeadline < deadline) deadline = (long)requestDeadline;
    struct pollfd pfd;
    int r;
    for (;;) {
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        long left = deadline - MonotonicMs();
        if (left < 0) left = 0;
        r = poll(&pfd, 1, (int)left);
        if (r < 0 && errno == EINTR && !IsExiting()) continue;
        break;
    }
    if (IsExiting()) return 0;
    if (r <= 0 || (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
    return 1;
}

/* ---- plain channels -------------------------------------------------- */

/* send() that can never raise SIGPIPE: a client that has gone is an EPIPE
 * failure of this write, not the end of the agent. */
static int SendOn(int fd, unsigned char *buffer, int length, int flags) {
    for (;;) {
        ssize_t n = send(fd, buffer, (size_t)length, flags | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR && !IsExiting()) continue;
        return (int)n;
    }
}

/* The end of the time the request being read may take, or 0 when no
 * request is under way (the idle limit alone then applies). */
static long long RequestDeadline(const Connection *c) {
    if (c == nullptr || c->requestStartedMs == 0) return 0;
    return c->requestStartedMs + LoadShared(&RequestDeadlineMilliseconds);
}

/* A read that brought bytes starts the request's clock if it is not
 * running yet. */
static void NoteRequestBytes(Connection *c, int n) {
    if (c != nullptr && n > 0 && c->requestStartedMs == 0) c->requestStartedMs = MonotonicMs();
}

void MarkRequestHandled(Connection *c) {
    c->requestStartedMs = c->inputCount > 0 ? MonotonicMs() : 0;
}

static int ReceiveOn(int fd, unsigned char *buffer, int length, long long requestDeadline) {
    int ready = WaitReadable(fd, requestDeadline);
    if (ready <= 0) return ready;
    for (;;) {
        ssize_t n = recv(fd, buffer, (size_t)length, 0);
        if (n < 0 && errno == EINTR && !IsExiting()) continue;
        return (int)n;
    }
}

/* ---- TLS channels ---------------------------------------------------- */

/* SSL_write blocks until the whole buffer is sent (no partial-write mode).
 * Any result of 0 or less is a failure: 0 means the connection has gone,
 * and reporting it as a full write would drop the response silently. */
static int WriteTLS(SSL *tls, unsigned char *buffer, int length) {
    if (tls == nullptr) return -1;
    if (length <= 0) return 0;
    ERR_clear_error();
    int n = SSL_write(tls, buffer, length);
    if (n <= 0) return -1;
    return length;
}

/* A TLS read with the plain read's idle limit.  When the TLS layer holds no
 * buffered bytes the socket is polled first, so a silent client is closed
 * after the limit; the socket also carries a receive time-out (set by the
 * listener) for a client that stops in the middle of a record.  A closed
 * connection (close_notify, end of stream, protocol error) ends the read
 * with a failure instead of being retried for ever. */
static int ReadTLS(SSL *tls, int fd, unsigned char *buffer, int length, long long requestDeadline) {
    if (tls == nullptr) return -1;
    if (length <= 0) return 0;
    bool mustWait = false;
    for (;;) {
        if (IsExiting()) return -1;
        if (mustWait || !SSL_has_pending(tls)) {
            if (WaitReadable(fd, requestDeadline) <= 0) return -1;
        }
        ERR_clear_error();
        int n = SSL_read(tls, buffer, length);
        if (n > 0) return n;
        int error = SSL_get_error(tls, n);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // A record that carried no application data, or the receive
            // time-out in the middle of one: wait for more input again.
            mustWait = true;
            continue;
        }
        return -1;
    }
}

extern "C" {

int WriteAux(Connection *c, unsigned char *buffer, int length, int flags) {
    return SendOn(c->auxSocket, buffer, length, flags);
}
int WriteAuxSSL(Connection *c, unsigned char *buffer, int length, int) {
    return WriteTLS(c->auxTls, buffer, length);
}
int ReadAux(Connection *c, unsigned char *buffer, int length, int) {
    return ReceiveOn(c->auxSocket, buffer, length, 0);
}
int ReadAuxSSL(Connection *c, unsigned char *buffer, int length, int) {
    return ReadTLS(c->auxTls, c->auxSocket, buffer, length, 0);
}
int WriteClient(Connection *c, unsigned char *buffer, int length, int flags) {
    return SendOn(c->socket, buffer, length, flags);
}
int WriteClientSSL(Connection *c, unsigned char *buffer, int length, int) {
    return WriteTLS(c->tls, buffer, length);
}
int ReadClient(Connection *c, unsigned char *buffer, int length, int) {
    int n = ReceiveOn(c->socket, buffer, length, RequestDeadline(c));
    NoteRequestBytes(c, n);
    return n;
}
int ReadClientSSL(Connection *c, unsigned char *buffer, int length, int) {
    int n = ReadTLS(c->tls, c->socket, buffer, length, RequestDeadline(c));
    NoteRequestBytes(c, n);
    return n;
}

ChannelFunction FuncTbl[8] = {WriteAux,    WriteAuxSSL,    ReadAux,    ReadAuxSSL,
                              WriteClient, WriteClientSSL, ReadClient, ReadClientSSL};

}  // extern "C"

/* ---- buffered output ------------------------------------------------- */

static ChannelFunction ClientWriter(const Connection *c) {
    return FuncTbl[SLOT_WRITE_CLIENT + (c->tlsFlag ? 1 : 0)];
}

/* A TLS write to the client tried without waiting: the socket is made
 * non-blocking for this one SSL_write.  The bytes written (all of them), -1
 * on failure, or 0 when the record could not all go out now: OpenSSL then
 * keeps what is left of it, and the write must be made again with the same
 * buffer and length (a blocking one, which finishes the record). */
static int WriteTLSWithoutWaiting(Connection *c, unsigned char *buffer, int length) {
    if (c->tls == nullptr || length <= 0) return -1;
    int mode = fcntl(c->socket, F_GETFL);
    if (mode < 0 || fcntl(c->socket, F_SETFL, mode | O_NONBLOCK) != 0) return 0;
    ERR_clear_error();
    int n = SSL_write(c->tls, buffer, length);
    int error = n > 0 ? SSL_ERROR_NONE : SSL_get_error(c->tls, n);
    if (fcntl(c->socket, F_SETFL, mode) != 0) return -1;  // cannot wait again: give up
    if (n > 0) return length;
    return error == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

/* One write of up to length bytes to the client; the channel's result.
 * Before the thread waits for a client that is not reading, the operation
 * in progress is told through its wait hook, so that it can let go of what
 * others need meanwhile (a search: its directory snapshot and its place in
 * the search gate, taken again in turn once the write has gone through).
 * The stock writers are first tried without waiting, past the table (its
 * functions are always called with flags 0): the common case, a client
 * that keeps up, then costs one send and keeps everything.  A TLS write is
 * tried so only under a hook (it costs two more system calls).  A writer a
 * test put into the table cannot be tried: under a hook each of its writes
 * lets go first.  more: the bytes are not the end of what is being queued,
 * so that a plain socket may hold a short tail of them (MSG_MORE) until the
 * next write. */
static int WriteChunk(Connection *c, unsigned char *buffer, int length, int more) {
    ChannelFunction write = ClientWriter(c);
    if (write == WriteClient) {
        int n = SendOn(c->socket, buffer, length, MSG_DONTWAIT | (more ? MSG_MORE : 0));
        if (n != -1 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    } else if (c->waitHook == nullptr) {
        return write(c, buffer, length, 0);
    } else if (write == WriteClientSSL) {
        int n = WriteTLSWithoutWaiting(c, buffer, length);
        if (n != 0) return n;
    }
    WaitHook hook = c->waitHook;
    if (hook != nullptr) hook(c, WAIT_BEGINS);
    int n = write(c, buffer, length, 0);
    if (n > 0 && hook != nullptr) hook(c, WAIT_ENDED);
    return n;
}

/* Writes the full buffer (OUTPUT_BUFFER_SIZE bytes), or drops it once the
 * agent is stopping.  1 when written or dropped; a failed write ends the
 * thread, unless the connection is already closing: then 0.
 *
 * more: bytes of the same message are queued after these, so another
 * write follows (a full buffer, or the flush at the end of the response).
 * The buffer is three segments of the common Ethernet MSS, which leave at
 * once either way; where the MSS is larger (the loopback's 64 KiB) the
 * kernel then sends a response's pieces together instead of pushing a
 * segment, waking the client, for every piece. */
static int WriteFullBuffer(Connection *c, int more) {
    if (IsExiting()) return 1;
    int written = 0;
    while (written < OUTPUT_BUFFER_SIZE) {
        int n = WriteChunk(c, c->outputBuffer + written, OUTPUT_BUFFER_SIZE - written, more);
        if (n <= 0) return CloseConnection(c);
        written += n;
        if (written < OUTPUT_BUFFER_SIZE && IsExiting()) return CloseConnection(c);
    }
    return 1;
}

int QueueOutput(Connection *c, const unsigned char *bytes, int length) {
    if (length == 0) return 1;
    if (bytes == nullptr || length < 0) return 0;
    int queued = 0;
    while (queued < length && !IsExiting()) {
        int left = length - queued;
        if (c->outputCount + left < OUTPUT_BUFFER_SIZE) {
            memcpy(c->outputBuffer + c->outputCount, bytes + queued, (size_t)left);
            c->outputCount += left;
            queued = length;
            break;
        }
        // Fill the buffer to exactly its size and send it: responses leave
        // in pieces of OUTPUT_BUFFER_SIZE bytes while they are built.
        int take = OUTPUT_BUFFER_SIZE - c->outputCount;
        memcpy(c->outputBuffer + c->outputCount, bytes + queued, (size_t)take);
        c->outputCount = OUTPUT_BUFFER_SIZE;
        queued += take;
        if (WriteFullBuffer(c, queued < length) == 0) return 0;
        c->outputCount = 0;
        c->outputBuffer[0] = 0;
    }
    c->outputBuffer[c->outputCount] = 0;
    return 1;
}

int FlushOutput(Connection *c) {
    int written = 0;
    while (written < c->outputCount && !IsExiting()) {
        int n = WriteChunk(c, c->outputBuffer + written, c->outputCount - written, 0);
        if (n <= 0) return CloseConnection(c);
        written += n;
        if (IsExiting()) return CloseConnection(c);
    }
    c->outputCount = 0;
    c->outputBuffer[0] = 0;
    return 1;
}

/* ---- making and ending connections ----------------------------------- */

void ReleaseLargeRequest(Connection *c) {
    if (c->largeInput == nullptr) return;
    free(c->largeInput);
    c->largeInput = nullptr;
    c->inputLimit = 0;
    c->inputCount = 0;
}

/* Frees what the record owns besides its socket, and the record. */
static void FreeConnectionRecord(Connection *c) {
    if (c->tls != nullptr) SSL_free(c->tls);
    if (c->auxTls != nullptr) SSL_free(c->auxTls);
    c->tls = nullptr;
    c->auxTls = nullptr;
    free(c->candidates);
    if (c->personalBook != nullptr) DDBDestroyValueStruct(c->personalBook);
    free(c->personalCandidates);
    // Working memory of the operation that was cut short by the close.
    if (c->pendingElement != nullptr) ber_free(c->pendingElement, 1);
    if (c->pendingValues != nullptr) DDBDestroyValueStruct(c->pendingValues);
    free(c->pendingBlock);
    free(c->paging);
    free(c->largeInput);
    free(c);
}

/* Tells the record's owner that its socket is about to be closed. */
static void AnnounceClosing(Connection *c) {
    if (c->closingHook != nullptr) c->closingHook(c);
}

/* Frees the record and then tells its owner that it is gone. */
static void FreeAndAnnounceGone(Connection *c) {
    ConnectionGoneHook gone = c->goneHook;
    int slot = c->registrySlot;
    FreeConnectionRecord(c);
    if (gone != nullptr) gone(slot);
}

void ReleaseUnstartedConnection(Connection *c) {
    AnnounceClosing(c);
    if (c->socket >= 0) close(c->socket);
    FreeAndAnnounceGone(c);
}

int CloseConnection(Connection *c) {
    char address[PEER_TEXT_SIZE];
    FormatPeerAddress(&c->peer, address);
    syslog(LOG_DEBUG, "[%s] Closing connection", address);
    // Reached again from a write that failed while this close flushes.
    if (c->state == 3) return 0;
    c->state = 3;
    // The thread ends here: an operation cut short lets go of what it holds
    // for others (a search its place in the gate).
    WaitHook hook = c->waitHook;
    c->waitHook = nullptr;
    if (hook != nullptr) hook(c, CONNECTION_CLOSING);
    if (c->socket != -1) FlushOutput(c);
    AnnounceClosing(c);
    if (c->socket != -1) close(c->socket);
    c->socket = -1;
    FreeAndAnnounceGone(c);
    pthread_exit(nullptr);
}
