// In-process LDAP connections and raw wire helpers for the agent's tests.
#include "connection_harness.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "connection.h"
#include "ldap_wire.h"
#include "protocol/request_loop.h"
#include "runtime/registry.h"
#include "runtime/runtime.h"

namespace {

// Stack of a connection thread started by the harness itself (only while the
// runtime's own constructor is unavailable); roomy enough for sanitizer builds.
constexpr size_t kFallbackStackBytes = 512 * 1024;

struct sockaddr_in LoopbackPeer() {
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return peer;
}

// Builds the record the way the listener does, for builds where
// MakeConnection is not available.
Connection *MakeRecordDirectly(int fd, const struct sockaddr_in *peer) {
    Connection *c = (Connection *)calloc(1, sizeof(Connection));
    if (!c) return nullptr;
    c->socket = fd;
    c->auxSocket = -1;
    memcpy(&c->peer, peer, sizeof *peer);
    c->registrySlot = -1;
    return c;
}

bool StartThreadDirectly(Connection *c) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kFallbackStackBytes);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, HandleConnection, c);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

// Hands an agent-side socket to a connection thread; true when served.  On
// failure the socket is closed and nothing is left behind.
bool ServeSocket(int fd, const struct sockaddr_in *peer) {
    SigpipeBlocked blocked;
    Connection *c = MakeConnection(fd, peer);
    if (c) return StartConnectionThread(c) == 1;  // it releases all on failure
    c = MakeRecordDirectly(fd, peer);
    if (c && StartThreadDirectly(c)) return true;
    free(c);
    close(fd);
    return false;
}

// Waits until fd is readable or the deadline passes; true when readable
// (or hung up, so that the following read reports it).
bool WaitReadable(int fd, long long deadline) {
    for (int round = 0; round < 100000; round++) {
        long long left = deadline - NowMs();
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, (int)(left > 1000 ? 1000 : left));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
    return false;
}

// Reads exactly count bytes before the deadline.
bool ReadExactly(int fd, uint8_t *out, size_t count, long long deadline) {
    size_t got = 0;
    while (got < count) {
        if (!WaitReadable(fd, deadline)) return false;
        ssize_t n = recv(fd, out + got, count - got, 0);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        got += (size_t)n;
    }
    return true;
}

std::once_flag listenerOnce;
int listenerPort = -1;

void *AcceptLoop(void *arg) {
    int server = (int)(intptr_t)arg;
    for (;;) {
        struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        int fd = accept(server, (struct sockaddr *)&peer, &len);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
            return nullptr;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ServeSocket(fd, &peer);
    }
}

void StartListenerOnce() {
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0) return;
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = LoopbackPeer();
    socklen_t len = sizeof addr;
    if (bind(server, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(server, 64) != 0 ||
        getsockname(server, (struct sockaddr *)&addr, &len) != 0) {
        close(server);
        return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, AcceptLoop, (void *)(intptr_t)server);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        close(server);
        return;
    }
    listenerPort = ntohs(addr.sin_port);
}

}  // namespace

void WaitForNoLiveConnections() {
    for (int i = 0; i < 500 && LiveConnectionCount() > 0; i++) usleep(10000);
}

int OpenHarnessConnection() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    struct sockaddr_in peer = LoopbackPeer();
    if (!ServeSocket(sv[0], &peer)) {
        close(sv[1]);
        return -1;
    }
    return sv[1];
}

ConnectionThread::ConnectionThread(std::function<void(Connection *)> body)
    : body_(std::move(body)) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    struct sockaddr_in peer = LoopbackPeer();
    connection_ = MakeConnection(sv[0], &peer);
    if (!connection_) connection_ = MakeRecordDirectly(sv[0], &peer);
    if (!connection_) {
        close(sv[0]);
        close(sv[1]);
        return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kFallbackStackBytes);
    SigpipeBlocked blocked;
    started_ = pthread_create(&thread_, &attr, Run, this) == 0;
    pthread_attr_destroy(&attr);
    if (!started_) {
        UnregisterConnection(connection_);
        free(connection_);
        connection_ = nullptr;
        close(sv[0]);
        close(sv[1]);
        return;
    }
    fd_ = sv[1];
}

void *ConnectionThread::Run(void *self) {
    ConnectionThread *t = (ConnectionThread *)self;
    Connection *c = t->connection_;
    t->body_(c);
    t->returned_.store(true);
    CloseConnection(c);
    return nullptr;
}

bool ConnectionThread::Join(int timeoutMs) {
    if (!started_) return true;
    if (joined_) return true;
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += timeoutMs / 1000;
    deadline.tv_nsec += (long)(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    joined_ = pthread_timedjoin_np(thread_, nullptr, &deadline) == 0;
    return joined_;
}

void ConnectionThread::CloseClientEnd() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

ConnectionThread::~ConnectionThread() {
    CloseClientEnd();
    // With the client end closed every read of the thread fails, so it ends.
    if (started_ && !Join(10000)) pthread_detach(thread_);
}

int OpenHarnessTLSConnection(SSL_CTX *serverContext) {
    int sv[2];
    if (!serverContext || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    struct sockaddr_in peer = LoopbackPeer();
    Connection *c = MakeConnection(sv[0], &peer);
    SSL *tls = SSL_new(serverContext);
    if (!c || !tls || SSL_set_fd(tls, sv[0]) != 1) {
        if (tls) SSL_free(tls);
        if (c) {
            ReleaseUnstartedConnection(c);  // closes sv[0]
        } else {
            close(sv[0]);
        }
        close(sv[1]);
        return -1;
    }
    c->tlsFlag = 1;
    c->tls = tls;
    SigpipeBlocked blocked;
    if (StartConnectionThread(c) != 1) {
        close(sv[1]);
        return -1;
    }
    return sv[1];
}

int StartInProcessListener() {
    std::call_once(listenerOnce, StartListenerOnce);
    return listenerPort;
}

int ConnectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = LoopbackPeer();
    addr.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectFrom(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in local = {};
    local.sin_family = AF_INET;
    struct sockaddr_in remote = LoopbackPeer();
    remote.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
        bind(fd, (struct sockaddr *)&local, sizeof local) != 0 ||
        connect(fd, (struct sockaddr *)&remote, sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectLoopback6(int port) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in6 remote = {};
    remote.sin6_family = AF_INET6;
    remote.sin6_addr = in6addr_loopback;
    remote.sin6_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&remote, sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool HaveIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    struct sockaddr_in6 local = {};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    bool have = bind(fd, (struct sockaddr *)&local, sizeof local) == 0;
    close(fd);
    return have;
}

struct sockaddr_storage PeerAt(const char *text) {
    struct sockaddr_storage peer;
    memset(&peer, 0, sizeof peer);
    struct sockaddr_in *v4 = (struct sockaddr_in *)&peer;
    struct sockaddr_in6 *v6 = (struct sockaddr_in6 *)&peer;
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
    }
    return peer;
}

bool SendAll(int fd, const Bytes &bytes) {
    size_t sent = 0;
    for (int round = 0; sent < bytes.size() && round < 100000; round++) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        sent += (size_t)n;
    }
    return sent == bytes.size();
}

bool SendOneByteAtATime(int fd, const Bytes &bytes) {
    for (uint8_t b : bytes) {
        if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) return false;
        usleep(500);
    }
    return true;
}

Bytes ReadLdapMessage(int fd, int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    uint8_t head[2];
    if (!ReadExactly(fd, head, 2, deadline)) return {};
    Bytes message(head, head + 2);
    size_t length = head[1];
    if (head[1] & 0x80) {
        int n = head[1] & 0x7f;
        if (n == 0 || n > 4) return {};
        uint8_t octets[4];
        if (!ReadExactly(fd, octets, (size_t)n, deadline)) return {};
        length = 0;
        for (int i = 0; i < n; i++) {
            length = (length << 8) | octets[i];
            message.push_back(octets[i]);
        }
    }
    // No response of the agent comes near this; a larger value is garbage.
    if (length > (1u << 24)) return {};
    size_t start = message.size();
    message.resize(start + length);
    if (length && !ReadExactly(fd, message.data() + start, length, deadline)) return {};
    return message;
}

bool WaitForIndexInService(int port, int timeoutMs) {
    for (int waited = 0; waited <= timeoutMs; waited += 20) {
        int fd = ConnectLoopback(port);
        if (fd >= 0) {
            bool ok = false;
            if (SendAll(fd, EncodeSearchRequest(1, "", "(cn=index-probe*)"))) {
                for (;;) {
                    LdapResponse m;
                    ResponseReader reader(ReadLdapMessage(fd, 5000));
                    if (!reader.Next(&m)) break;
                    if (m.operationTag == 0x64) continue;
                    // Anything but unavailable (52): a search refused
                    // before a bind (option 8) is answered from the index too.
                    ok = m.operationTag == 0x65 && m.resultCode != 52;
                    break;
                }
            }
            close(fd);
            if (ok) return true;
        }
        usleep(20000);
    }
    return false;
}

bool WaitForClose(int fd, int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    uint8_t scratch[4096];
    for (int round = 0; round < 100000; round++) {
        if (!WaitReadable(fd, deadline)) return false;
        ssize_t n = recv(fd, scratch, sizeof scratch, 0);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return true;  // reset or another error: the peer is gone
        }
    }
    return false;
}

bool StaysSilent(int fd, int waitMs) {
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, waitMs);
    return rc == 0;
}

LogCapture::LogCapture() {
    char path[] = "/tmp/agent-log-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return;
    path_ = path;
    fflush(stderr);
    savedStderr_ = dup(2);
    dup2(fd, 2);
    close(fd);
    openlog("AddrBook", LOG_PERROR, LOG_MAIL);
}

LogCapture::~LogCapture() {
    // Back to the agent's own options: no copy of every line on stderr.
    openlog("AddrBook", 0, LOG_MAIL);
    if (savedStderr_ >= 0) {
        fflush(stderr);
        dup2(savedStderr_, 2);
        close(savedStderr_);
    }
    if (!path_.empty()) unlink(path_.c_str());
}

std::string LogCapture::Text() const {
    return path_.empty() ? std::string() : ReadWholeFile(path_);
}

bool LogCapture::WaitFor(const std::string &needle, int timeoutMs) const {
    return WaitUntil([&] { return Text().find(needle) != std::string::npos; }, timeoutMs, 2);
}

bool LogCapture::WaitFor(const std::string &needle, int count, int timeoutMs) const {
    auto enough = [&] {
        std::string text = Text();
        int seen = 0;
        for (size_t at = text.find(needle); at != std::string::npos && seen < count;
             at = text.find(needle, at + 1))
            seen++;
        return seen >= count;
    };
    return WaitUntil(enough, timeoutMs, 2);
}
