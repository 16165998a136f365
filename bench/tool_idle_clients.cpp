// idle_clients: what an idle connection costs the agent.
//
//   idle_clients --port PORT (--pid PID | --agent PATH) [--clients N] [--bind]
//
// Targets a running agent (--pid) or starts one (--agent PATH, with the
// current environment: VELMORA_DIRECTORY must name a directory whose agent
// object listens on PORT).  Opens N connections to 127.0.0.1:PORT (default
// 10000), each optionally bound anonymously (--bind) so that its thread has
// answered a request and waits in its read, and reports the agent's
// resident memory (VmRSS) before and after, and the cost per connection.
// Also measures connection set-up: connect to the first answered byte of a
// bind, median and 99th percentile over 1000 fresh connections.
// Every wait is bounded; only 127.0.0.1 is contacted.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

extern char **environ;

namespace {

const unsigned char kAnonymousBind[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07,
                                        0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00};
constexpr size_t kBindResponseSize = 14;
constexpr int kSetupSamples = 1000;
constexpr int kWaitMs = 30000;

long NowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000L;
}

void SleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

long ReadStatusKiB(pid_t pid, const char *field) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, field, n) == 0 && line[n] == ':') {
            value = strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

int CountEntries(const std::string &folder) {
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return -1;
    int count = 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] != '.') count++;
    }
    closedir(d);
    return count;
}

int Threads(pid_t pid) { return CountEntries("/proc/" + std::to_string(pid) + "/task"); }

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* Sends the anonymous bind and reads its whole response (bounded). */
bool Bind(int fd) {
    if (send(fd, kAnonymousBind, sizeof kAnonymousBind, 0) != (ssize_t)sizeof kAnonymousBind) {
        return false;
    }
    size_t got = 0;
    unsigned char buf[64];
    while (got < kBindResponseSize) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got += (size_t)n;
    }
    return true;
}

bool WaitForPort(int port, pid_t pid) {
    for (int waited = 0; waited < kWaitMs; waited += 20) {
        int fd = Connect(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) return false;
        SleepMs(20);
    }
    return false;
}

int Usage() {
    fprintf(stderr,
            "usage: idle_clients --port PORT (--pid PID | --agent PATH) [--clients N] "
            "[--bind]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int port = 0, clients = 10000;
    pid_t pid = 0;
    const char *agentPath = nullptr;
    bool bind = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") return Usage(), 0;
        if (a == "--version")
            return printf("idle_clients (Velmora address book) %s\n", VELMORA_VERSION), 0;
        if (a == "--bind") {
            bind = true;
        } else if (i + 1 < argc && a == "--port") {
            port = atoi(argv[++i]);
        } else if (i + 1 < argc && a == "--clients") {
            clients = atoi(argv[++i]);
        } else if (i + 1 < argc && a == "--pid") {
            pid = (pid_t)atoi(argv[++i]);
        } else if (i + 1 < argc && a == "--agent") {
            agentPath = argv[++i];
        } else {
            return Usage();
        }
    }
    if (port <= 0 || clients <= 0 || (pid <= 0) == (agentPath == nullptr)) return Usage();

    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    if ((rlim_t)clients + 64 > limit.rlim_cur) {
        fprintf(stderr, "idle_clients: %d clients need more descriptors than the limit %lu\n",
                clients, (unsigned long)limit.rlim_cur);
        return 1;
    }

    bool started = false;
    if (agentPath != nullptr) {
        char *args[] = {const_cast<char *>(agentPath), nullptr};
        if (posix_spawn(&pid, agentPath, nullptr, nullptr, args, environ) != 0) {
            fprintf(stderr, "idle_clients: cannot start %s: %s\n", agentPath, strerror(errno));
            return 1;
        }
        started = true;
    }
    int status = 0;
    if (!WaitForPort(port, started ? pid : 0)) {
        fprintf(stderr, "idle_clients: nothing listens on 127.0.0.1:%d\n", port);
        if (started) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
        return 1;
    }

    // Connection set-up: connect to the first byte of the bind's answer.
    std::vector<long> setup;
    for (int i = 0; i < kSetupSamples; i++) {
        long t0 = NowUs();
        int fd = Connect(port);
        if (fd < 0) break;
        bool ok = Bind(fd);
        long t1 = NowUs();
        close(fd);
        if (!ok) break;
        setup.push_back(t1 - t0);
    }
    std::sort(setup.begin(), setup.end());
    SleepMs(500);

    int threadsBefore = Threads(pid);
    long rssBefore = ReadStatusKiB(pid, "VmRSS");
    std::vector<int> fds;
    fds.reserve((size_t)clients);
    long t0 = NowUs();
    for (int i = 0; i < clients; i++) {
        int fd = Connect(port);
        if (fd < 0) {
            fprintf(stderr, "idle_clients: connection %d failed: %s\n", i + 1, strerror(errno));
            break;
        }
        if (bind && !Bind(fd)) {
            fprintf(stderr, "idle_clients: bind on connection %d failed\n", i + 1);
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    long connectUs = NowUs() - t0;
    int held = (int)fds.size();
    // Every connection has its thread running before memory is read.
    for (int waited = 0; waited < kWaitMs && Threads(pid) < threadsBefore + held; waited += 50) {
        SleepMs(50);
    }
    SleepMs(500);
    int threadsAfter = Threads(pid);
    long rssAfter = ReadStatusKiB(pid, "VmRSS");

    printf("connection set-up (connect to bind answer), %zu samples: median %ld us, p99 %ld us\n",
           setup.size(), setup.empty() ? 0L : setup[setup.size() / 2],
           setup.empty() ? 0L : setup[setup.size() * 99 / 100]);
    printf("idle clients held: %d of %d%s, opened in %.2f s\n", held, clients,
           bind ? " (each bound)" : "", connectUs / 1e6);
    printf("agent threads: %d before, %d after\n", threadsBefore, threadsAfter);
    printf("agent VmRSS: %ld KiB before, %ld KiB after\n", rssBefore, rssAfter);
    if (held > 0) {
        printf("per idle connection: %.1f KiB\n", (double)(rssAfter - rssBefore) / held);
    }

    for (int fd : fds) close(fd);
    if (started) {
        kill(pid, SIGTERM);
        for (int waited = 0; waited < kWaitMs; waited += 20) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                started = false;
                break;
            }
            SleepMs(20);
        }
        if (started) kill(pid, SIGKILL), waitpid(pid, &status, 0);
    }
    return held == clients ? 0 : 1;
}
