// The two accept loops: one Connection record and one detached thread per
// client, and the report of a port that cannot be opened.  Each listener
// has a socket per address family (IPv4, and IPv6 where the host has it),
// so that an IPv6 socket never takes IPv4 clients as mapped addresses and
// a host without IPv6 still listens on IPv4.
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

/* A listener's listening sockets, one per address family; the variables
 * are the process-wide ones (the shutdown closes what a listener has not). */
#define LISTENER_FAMILIES 2
struct ListeningSockets {
    int *socketVar[LISTENER_FAMILIES];
};

/* Waits until one of the sockets has a client to accept or the listeners
 * are woken. */
static void WaitForClient(const ListeningSockets *sockets) {
    struct pollfd wait[LISTENER_FAMILIES + 1];
    nfds_t count = 0;
    for (int i = 0; i < LISTENER_FAMILIES; i++) {
        int fd = LoadShared(sockets->socketVar[i]);
        if (fd < 0) continue;
        wait[count].fd = fd;
        wait[count].events = POLLIN;
        wait[count].revents = 0;
        count++;
    }
    if (WakePipe[0] >= 0) {
        wait[count].fd = WakePipe[0];
        wait[count].events = POLLIN;
        wait[count].revents = 0;
        count++;
    }
    while (poll(wait, count, -1) < 0 && errno == EINTR && !IsExiting()) {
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

/* What OpenListeningSocket did. */
#define SOCKET_OPENED 1
#define SOCKET_FAILED 0     /* the port cannot be had: reported, the agent stops */
#define SOCKET_NO_FAMILY -1 /* the host has no such family (no IPv6): nothing opened */

/* Failures that say the host has no IPv6 (or none on the address asked
 * for), not that the port is taken. */
static bool FamilyIsMissing(int error) {
    return error == EAFNOSUPPORT || error == EPFNOSUPPORT || error == EPROTONOSUPPORT ||
           error == EADDRNOTAVAIL;
}

/* Opens, binds and listens on local (its family and address; the port is
 * set here); the socket is stored in *socketVar.  Where the family is
 * optional (IPv6 next to IPv4), a host without it gives SOCKET_NO_FAMILY;
 * otherwise every failure is a port that cannot be had. */
static int OpenListeningSocket(int *socketVar, const struct sockaddr_storage *local, int port,
                               int backlog, const char *trapFormat, bool optional) {
    int family = local->ss_family;
    int fd = socket(family, SOCK_STREAM, 0);
    if (fd < 0) {
        if (optional && FamilyIsMissing(errno)) return SOCKET_NO_FAMILY;
        RequestShutdown();
        return SOCKET_FAILED;
    }
    StoreShared(socketVar, fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // IPv6 only: IPv4 clients come to the IPv4 socket, with their own
    // addresses, whatever the host's default for mapped addresses.
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    struct sockaddr_storage address = *local;
    socklen_t length;
    if (family == AF_INET6) {
        ((struct sockaddr_in6 *)&address)->sin6_port = htons((uint16_t)port);
        length = sizeof(struct sockaddr_in6);
    } else {
        ((struct sockaddr_in *)&address)->sin_port = htons((uint16_t)port);
        length = sizeof(struct sockaddr_in);
    }
    if (bind(fd, (struct sockaddr *)&address, length) != 0 || listen(fd, backlog) != 0) {
        int error = errno;
        CloseListeningSocket(socketVar);
        if (optional && FamilyIsMissing(error)) return SOCKET_NO_FAMILY;
        ReportPortInUse(trapFormat, port);
        RequestShutdown();
        return SOCKET_FAILED;
    }
    // Accept never blocks: the wait is in WaitForClient, where the shutdown
    // can end it.  (Accepted sockets do not inherit the flag.)
    pthread_once(&WakePipeOnce, MakeWakePipe);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    return SOCKET_OPENED;
}

/* Opens a listener's sockets: on bindAddress alone when one is given (its
 * family only), else on every address of both families, IPv6 where the
 * host has it.  0 when the agent must stop (reported, SIGTERM raised;
 * whatever was opened is closed again). */
static int OpenListeningSockets(const ListeningSockets *sockets,
                                const struct sockaddr_storage *bindAddress, int port, int backlog,
                                const char *trapFormat) {
    struct sockaddr_storage any[LISTENER_FAMILIES];
    memset(any, 0, sizeof any);
    ((struct sockaddr_in *)&any[0])->sin_family = AF_INET;
    ((struct sockaddr_in *)&any[0])->sin_addr.s_addr = htonl(INADDR_ANY);
    ((struct sockaddr_in6 *)&any[1])->sin6_family = AF_INET6;
    ((struct sockaddr_in6 *)&any[1])->sin6_addr = in6addr_any;
    int opened = 0;
    for (int i = 0; i < LISTENER_FAMILIES; i++) {
        const struct sockaddr_storage *local = &any[i];
        if (bindAddress != nullptr) {
            if (bindAddress->ss_family != any[i].ss_family) continue;
            local = bindAddress;
        }
        int r = OpenListeningSocket(sockets->socketVar[i], local, port, backlog, trapFormat,
                                    bindAddress == nullptr && local->ss_family == AF_INET6);
        if (r == SOCKET_FAILED) {
            for (int j = 0; j < LISTENER_FAMILIES; j++) CloseListeningSocket(sockets->socketVar[j]);
            return 0;
        }
        if (r == SOCKET_NO_FAMILY)
            syslog(LOG_INFO, "No IPv6 on this host: port %d listens on IPv4 only", port);
        if (r == SOCKET_OPENED) opened++;
    }
    if (opened == 0) {
        RequestShutdown();
        return 0;
    }
    if (bindAddress != nullptr) {
        char text[PEER_TEXT_SIZE];
        FormatPeerAddress(bindAddress, text);
        syslog(LOG_INFO, "port %d bound to %s (Velmora:Agent Bind Address)", port, text);
    }
    syslog(LOG_INFO, "listening on port %d", port);
    return 1;
}

/* Closes every socket of the listener. */
static void CloseListeningSockets(const ListeningSockets *sockets) {
    for (int i = 0; i < LISTENER_FAMILIES; i++) CloseListeningSocket(sockets->socketVar[i]);
}

/* The accept loop shared by both listeners, over all of a listener's
 * sockets in turn; it closes them when it ends. */
static void AcceptClients(const ListeningSockets *sockets, bool tls) {
    bool shortageLogged = false;
    int next = 0;
    int idle = 0; /* sockets in a row found with no client waiting */
    while (!IsExiting()) {
        int *socketVar = sockets->socketVar[next];
        next = (next + 1) % LISTENER_FAMILIES;
        int fd = LoadShared(socketVar);
        int client = -1;
        int error = EAGAIN;
        struct sockaddr_storage peer;
        socklen_t peerLength = sizeof peer;
        if (fd >= 0) {
            client = accept(fd, (struct sockaddr *)&peer, &peerLength);
            if (client < 0) error = errno;
        } else if (LoadShared(sockets->socketVar[0]) < 0 && LoadShared(sockets->socketVar[1]) < 0) {
            break;  // closed by the shutdown
        }
        // A family not opened (no IPv6) counts as a socket with no client.
        if (client < 0) {
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Every socket has been tried since the last client: wait.
                if (++idle >= LISTENER_FAMILIES) {
                    idle = 0;
                    WaitForClient(sockets);
                }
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
            // A listening socket itself has failed: the agent stops.
            CloseListeningSockets(sockets);
            RequestShutdown();
            return;
        }
        idle = 0;
        shortageLogged = false;
        if (IsExiting()) {
            // Accepted as the stop began: closed without a thread.
            close(client);
            break;
        }
        // One address cannot take every connection, and no client takes
        // the descriptors kept for the index files and the rebuild.
        int counted = 0;
        if (!AdmitClient(client, &peer, &counted)) {
            close(client);
            continue;
        }
        Connection *c = MakeConnection(client, &peer);
        if (c == nullptr) {
            if (counted) ReleaseAddressSlot(&peer);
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
    CloseListeningSockets(sockets);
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
    const ListeningSockets sockets = {{&ServerSocket, &ServerSocket6}};
    if (!IsExiting() && OpenListeningSockets(&sockets, nullptr, LDAP_LISTEN_PORT,
                                             LDAP_LISTEN_BACKLOG, PlainTrapFormat)) {
        AcceptClients(&sockets, false);
    }
    StoreShared(&ListenerRunning, 0);
}

void RunListenerSSL(void) {
    const ListeningSockets sockets = {{&ServerSocketSSL, &ServerSocketSSL6}};
    // The address the messaging server names for its agents: IPv4 or IPv6;
    // none (or none usable) is every address of both families.
    struct sockaddr_storage bindAddress;
    int named = MSGGetAgentBindAddress(&bindAddress);
    if (LDAP_SSL_LISTEN_PORT != 0 && SSLContext != nullptr && !IsExiting() &&
        OpenListeningSockets(&sockets, named ? &bindAddress : nullptr, LDAP_SSL_LISTEN_PORT,
                             LDAP_SSL_LISTEN_BACKLOG, SSLTrapFormat)) {
        AcceptClients(&sockets, true);
    }
    StoreShared(&ListenerSSLRunning, 0);
}

void *ListenerSSLThread(void *) {
    RunListenerSSL();
    return nullptr;
}
