/*
 * connection_harness.h - in-process LDAP connections for the agent's tests.
 *
 * OpenHarnessConnection makes a socketpair, turns one end into a Connection
 * and serves it with HandleConnection on a detached connection thread, just
 * as the listener does for an accepted client; the test talks LDAP on the
 * other end.  StartInProcessListener does the same for real TCP clients
 * (libldap, ldapsearch) on an ephemeral 127.0.0.1 port.
 *
 * The raw helpers (ReadLdapMessage, WaitForClose, SendAll) with the request
 * encoder and response parser of ldap_wire.h keep byte-exact wire tests
 * short.  All of them are called from
 * the test's own thread; every wait is bounded by the caller's timeout.
 *
 * Connection threads started here run with SIGPIPE blocked, as all of the
 * agent's threads do.
 *
 * Settings the connection thread reads (LDAPRequireAuth, DoPersonal, ...)
 * must be set before the connection is opened: the thread start is what
 * makes them visible to it.
 *
 * Never call HandleConnection or CloseConnection on the test's main thread:
 * CloseConnection ends the calling thread.
 */
#ifndef VELMORA_TESTS_CONNECTION_HARNESS_H
#define VELMORA_TESTS_CONNECTION_HARNESS_H

#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "files.h"
#include "ldap_wire.h"

struct Connection;

/* Blocks SIGPIPE on the calling thread for the object's life; a SIGPIPE
 * raised meanwhile is dropped before the mask is restored.  Threads the
 * harness starts run with it blocked, as every thread of the agent does (a
 * new thread takes its creator's mask, so it is blocked around the start
 * only); a test that writes to a connection the agent may have closed (a
 * TLS client: SSL_write cannot pass MSG_NOSIGNAL) blocks it too. */
class SigpipeBlocked {
  public:
    SigpipeBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~SigpipeBlocked() {
        sigset_t set, pending;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) && !sigismember(&saved_, SIGPIPE)) {
            int signal;
            sigwait(&set, &signal);
        }
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeBlocked(const SigpipeBlocked &) = delete;
    SigpipeBlocked &operator=(const SigpipeBlocked &) = delete;

  private:
    sigset_t saved_;
};

/* Serves one end of a new socketpair with HandleConnection on its own
 * detached thread (peer 127.0.0.1).  Returns the test's end (the caller
 * closes it), or -1 when the pair or the thread cannot be made. */
int OpenHarnessConnection();

/* Waits up to five seconds for every connection thread to end (a thread
 * frees its connection, and with TLS its TLS object, after the socket has
 * closed); the caller checks LiveConnectionCount() afterwards. */
void WaitForNoLiveConnections();

/* The same for a TLS connection: the record gets tlsFlag 1 and a TLS object
 * made from serverContext (which must hold a certificate and key) on the
 * agent's end, so the connection thread begins with the server side of the
 * handshake; the test runs the client side on the returned fd. */
int OpenHarnessTLSConnection(SSL_CTX *serverContext);

/* Starts, once per test program, a 127.0.0.1 listener on an ephemeral port
 * whose accept thread serves every client with HandleConnection; the
 * thread runs for the life of the program.  Returns the port, or -1. */
int StartInProcessListener();

/* Runs body on a connection thread of its own, over a socketpair whose
 * other end the test holds (fd()): the white-box way to drive ReadMessage,
 * HandleBind, SendResult and friends exactly as HandleConnection would.
 * When body returns, the thread ends in CloseConnection; when body ends
 * the connection itself (a failure, an unbind), the thread ends inside it
 * and bodyReturned() stays false.  The destructor closes the test's end
 * and joins the thread (bounded). */
class ConnectionThread {
  public:
    explicit ConnectionThread(std::function<void(Connection *)> body);
    ~ConnectionThread();
    ConnectionThread(const ConnectionThread &) = delete;
    ConnectionThread &operator=(const ConnectionThread &) = delete;

    /* The test's end; -1 when the thread could not start. */
    int fd() const { return fd_; }
    /* Waits until the thread has ended; false when timeoutMs passes. */
    bool Join(int timeoutMs);
    /* True once body has run to its end. */
    bool bodyReturned() const { return returned_.load(); }
    /* Closes the test's end early (a client vanishing). */
    void CloseClientEnd();

  private:
    static void *Run(void *self);
    std::function<void(Connection *)> body_;
    Connection *connection_ = nullptr;
    int fd_ = -1;
    bool started_ = false;
    bool joined_ = false;
    pthread_t thread_{};
    std::atomic<bool> returned_{false};
};

/* Connects a plain TCP socket to 127.0.0.1:port; the fd, or -1. */
int ConnectLoopback(int port);

/* The same from the loopback address source (such as "127.0.0.2"), for
 * tests of what the agent does per peer address; the fd, or -1. */
int ConnectFrom(const char *source, int port);

/* Connects a plain TCP socket to [::1]:port; the fd, or -1 (also on a
 * host without IPv6). */
int ConnectLoopback6(int port);
/* True when this host has the IPv6 loopback address (::1) to test with. */
bool HaveIPv6Loopback();
/* The socket address of an IPv4 or IPv6 literal (port 0), as accept would
 * give it; zero-filled when text is neither. */
struct sockaddr_storage PeerAt(const char *text);

/* Writes all bytes (no SIGPIPE); true when every byte was written. */
bool SendAll(int fd, const Bytes &bytes);
/* Writes the bytes one write(2) at a time, pausing briefly between them so
 * the agent's reads see them separately. */
bool SendOneByteAtATime(int fd, const Bytes &bytes);

/* Reads exactly one whole BER element (an LDAP message) from fd, or an empty
 * vector on end of file, error, a malformed length or when timeoutMs
 * passes.  Bytes after the element stay unread in the socket. */
Bytes ReadLdapMessage(int fd, int timeoutMs);

/* True once an agent on 127.0.0.1:port answers a search with anything but
 * unavailable (52): the index files are in service (the files are on disk a moment before, and
 * until then a search is told the index is unavailable).  Asks every 20 ms
 * for at most timeoutMs. */
bool WaitForIndexInService(int port, int timeoutMs);

/* Waits until the other side has closed fd (end of file or reset),
 * discarding any bytes that arrive first.  False when timeoutMs passes. */
bool WaitForClose(int fd, int timeoutMs);

/* True when no byte arrives on fd within waitMs and fd is still open; used
 * to show that a request got no response. */
bool StaysSilent(int fd, int waitMs);

/* Captures what the agent logs: opens syslog as the agent does (identity
 * "AddrBook", facility LOG_MAIL) with LOG_PERROR, and points standard error
 * at a temporary file for the life of the object.  Text() returns what has
 * been written so far. */
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;
    std::string Text() const;
    /* Waits (bounded) until Text() contains needle; true when it does. */
    bool WaitFor(const std::string &needle, int timeoutMs) const;
    /* Waits (bounded) until needle stands at least count times in Text(). */
    bool WaitFor(const std::string &needle, int count, int timeoutMs) const;

  private:
    int savedStderr_ = -1;
    std::string path_;
};

#endif
