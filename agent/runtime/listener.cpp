// The two accept loops: one Connection record and one detached thread per
// client, and the report of a port that cannot be opened.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "connection.h"
#include "globals.h"
#include "messaging.h"
#include "protocol/request_loop.h"
#include "runtime/admission.h"
#include "runtime/registry.h"
#include "runtime/runtime.h"

int ListenerPortInUse = 0;

/* Trap texts of a port that is taken, with the port number. */
static const char PlainTrapFormat[] = "LDAP Port %d is in use, Address book agent not started!";
static const char SSLTrapFormat[] = "LDAP SSL Port %d is in use, Address book agent not started!";
#define TRAP_TEXT_SIZE 256
/* Pause after accept ran out of descriptors, before it is tried again. */
#define DESCRIPTOR_PAUSE_MS 10

/* The listeners wait for clients in poll() together with this pipe; the
 * shutdown writes one byte to it, which wakes every listener for good (the
 * byte is never read).  Each listener then closes its own socket, so no
 * thread ever closes a descriptor that another is blocked on. */
static int WakePipe[2] = {-1, -1};
static pthread_once_t WakePipeOnce = PTHREAD_ONCE_INIT;

static void MakeWakePipe(void) {
    if (pipe2(WakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        WakePipe[0] = -1;
        WakePipe[1] = -1;
    }
}

void WakeListeners(void) {
    pthread_once(&WakePipeOnce, MakeWakePipe);
    if (WakePipe[1] < 0) return;
    const char byte = 1;
    while (write(WakePipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
}

/* Waits until fd has a client to accept or the listeners are woken. */
static void WaitForClient(int fd) {
    struct pollfd wait[2];
    wait[0].fd = fd;
    wait[0].events = POLLIN;
    wait[1].fd = WakePipe[0];
    wait[1].events = POLLIN;
    wait[0].revents = wait[1].revents = 0;
    int count = WakePipe[0] >= 0 ? 2 : 1;
    while (poll(wait, (nfds_t)count, -1) < 0 && errno == EINTR && !IsExiting()) {
    }
}

void WriteConsole(const char *text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = write(STDOUT_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= (size_t)n;
    }
}

void RequestShutdown(void) {
    // Sent to the process, not the thread: the agent's threads block SIGTERM
    // and the shutdown thread takes it.
    kill(getpid(), SIGTERM);
}

static void ReportPortInUse(const char *trapFormat, int port) {
    syslog(LOG_ERR, "LDAP port in use. Did not start address book agent.");
    char trap[TRAP_TEXT_SIZE];
    snprintf(trap, sizeof trap, trapFormat, port);
    MSGSendTrap(PORT_IN_USE_TRAP, trap);
    WriteConsole("\rPindar.AGT: Could not start address book agent. The LDAP port is\n");
    WriteConsole("\rPindar.AGT: already being used! Please check your configuration,\n");
    WriteConsole("\rPindar.AGT: you may be running another LDAP server!\n");
    char line[TRAP_TEXT_SIZE];
    snprintf(line, sizeof line, "\rPindar.AGT: The port in use is %d.\n", port);
    WriteConsole(line);
    // A service manager must see a failed start, and restart the agent.
    StoreShared(&ListenerPortInUse, 1);
}

/* Takes the listening socket out of *socketVar and closes it, unless the
 * shutdown has already done so (whoever takes the number closes it). */
static void CloseListeningSocket(int *socketVar) {
    int fd = __atomic_exchange_n(socketVar, -1, __ATOMIC_ACQ_REL);
    if (fd >= 0) close(fd);
}

static void RaiseHighestSocket(int fd) {
    int highest = LoadShared(&HighestSocket);
    while (fd > highest && !__atomic_compare_exchange_n(&HighestSocket, &highest, fd, false,
                                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

/* Accept failures that say something about one client or a passing
 * shortage, not about the listening socket: a client that connects and
 * resets at once, or a moment without descriptors, must not stop the
 * agent. */
static bool AcceptFailureIsTransient(int error) {
    switch (error) {
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        case ETIMEDOUT:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

static bool AcceptFailureIsShortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

/* Sends carry the idle limit too, so a client that stops reading cannot
 * hold its thread for ever; a TLS socket also gets it on receives, for the
 * reads that the TLS layer makes on its own (the handshake, the rest of a
 * record). */
void TuneClientSocket(int fd, int tls) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int limit = LoadShared(&IdleLimitMilliseconds);
    struct timeval tv;
    tv.tv_sec = limit / 1000;
    tv.tv_usec = (limit % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (tls) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/* Opens, binds and listens; the socket is stored in *socketVar.  0 when the
 * agent must stop (SIGTERM already raised). */
static int OpenListeningSocket(int *socketVar, in_addr_t address, int port, int backlog,
                               const char *trapFormat) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        RequestShutdown();
        return 0;
    }
    StoreShared(socketVar, fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = address;
    local.sin_port = htons((uint16_t)port);
    if (bind(fd, (struct sockaddr *)&local, sizeof local) != 0 || listen(fd, backlog) != 0) {
        ReportPortInUse(trapFormat, port);
        CloseListeningSocket(socketVar);
        RequestShutdown();
        return 0;
    }
    syslog(LOG_INFO, "listening on port %d", port);
    // Accept never blocks: the wait is in WaitForClient, where the shutdown
    // can end it.  (Accepted sockets do not inherit the flag.)
    pthread_once(&WakePipeOnce, MakeWakePipe);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return 1;
}

/* The accept loop shared by both listeners; it closes the listening
 * socket when it ends. */
static void AcceptClients(int *socketVar, bool tls) {
    bool shortageLogged = false;
    while (!IsExiting()) {
        int fd = LoadShared(socketVar);
        if (fd < 0) return;
        struct sockaddr_in peer;
        socklen_t peerLength = sizeof peer;
        int client = accept(fd, (struct sockaddr *)&peer, &peerLength);
        if (client < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                WaitForClient(fd);
                continue;
            }
            if (IsExiting()) break;
            if (AcceptFailureIsTransient(error)) {
                if (AcceptFailureIsShortage(error)) {
                    if (!shortageLogged) {
                        syslog(LOG_ERR, "Cannot accept LDAP clients: %s", strerror(error));
                        shortageLogged = true;
                    }
                    poll(nullptr, 0, DESCRIPTOR_PAUSE_MS);
                }
                continue;
            }
            // The listening socket itself has failed: the agent stops.
            CloseListeningSocket(socketVar);
            RequestShutdown();
            return;
        }
        shortageLogged = false;
        if (IsExiting()) {
            // Accepted as the stop began: closed without a thread.
            close(client);
            break;
        }
        // One address cannot take every connection, and no client takes
        // the descriptors kept for the index files and the rebuild.
        int counted = 0;
        if (!AdmitClient(client, peer.sin_addr.s_addr, &counted)) {
            close(client);
            continue;
        }
        Connection *c = MakeConnection(client, &peer);
        if (c == nullptr) {
            if (counted) ReleaseAddressSlot(peer.sin_addr.s_addr);
            close(client);
            continue;
        }
        c->addressCounted = counted;
        RaiseHighestSocket(client);
        if (tls) {
            c->tlsFlag = 1;
            c->tls = NewTLSSession();
            if (c->tls == nullptr || SSL_set_fd(c->tls, client) != 1) {
                ReleaseUnstartedConnection(c);
                continue;
            }
        }
        TuneClientSocket(client, tls ? 1 : 0);
        StartConnectionThread(c);
    }
    CloseListeningSocket(socketVar);
}

int StartConnectionThread(Connection *c) {
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, CONNECTION_STACK_SIZE);
    int rc = pthread_create(&thread, &attributes, HandleConnection, c);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        ReleaseUnstartedConnection(c);
        return 0;
    }
    return 1;
}

void RunListener(void) {
    if (!IsExiting() && OpenListeningSocket(&ServerSocket, htonl(INADDR_ANY), LDAP_LISTEN_PORT,
                                            LDAP_LISTEN_BACKLOG, PlainTrapFormat)) {
        AcceptClients(&ServerSocket, false);
    }
    StoreShared(&ListenerRunning, 0);
}

void RunListenerSSL(void) {
    if (LDAP_SSL_LISTEN_PORT != 0 && SSLContext != nullptr && !IsExiting() &&
        OpenListeningSocket(&ServerSocketSSL, (in_addr_t)MSGGetAgentBindIPAddress(),
                            LDAP_SSL_LISTEN_PORT, LDAP_SSL_LISTEN_BACKLOG, SSLTrapFormat)) {
        AcceptClients(&ServerSocketSSL, true);
    }
    StoreShared(&ListenerSSLRunning, 0);
}

void *ListenerSSLThread(void *) {
    RunListenerSSL();
    return nullptr;
}
