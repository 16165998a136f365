// The agent as a child process: start with a private environment and
// captured output, readiness through /proc/net/tcp, bounded stop.
#include "agent_process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

extern char **environ;

namespace {

constexpr int kStartTimeoutMs = 10000;
constexpr int kPollMs = 10;

std::string EnvName(const std::string &entry) {
    size_t eq = entry.find('=');
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

int CountListenersIn(const char *table, int port) {
    FILE *f = fopen(table, "r");
    if (f == nullptr) return 0;
    char line[512];
    int count = 0;
    // Skip the heading line; each row: "sl local_address rem_address st ..."
    if (fgets(line, sizeof line, f) != nullptr) {
        while (fgets(line, sizeof line, f) != nullptr) {
            char local[128], remote[128];
            unsigned state = 0;
            if (sscanf(line, "%*s %127s %127s %x", local, remote, &state) != 3) continue;
            const char *colon = strrchr(local, ':');
            if (colon == nullptr) continue;
            unsigned localPort = (unsigned)strtoul(colon + 1, nullptr, 16);
            if (state == 0x0A && localPort == (unsigned)port) count++;
        }
    }
    fclose(f);
    return count;
}

int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

/* Ports are taken below the kernel's ephemeral range, where outgoing
 * connections (the tests' own clients among them) take their local ports,
 * so that a port found free stays free until the agent binds it. */
int FindFreePort() {
    static std::mutex lock;
    static std::set<int> handedOut;
    std::lock_guard<std::mutex> hold(lock);
    int low = 32768;
    FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (range != nullptr) {
        int a = 0, b = 0;
        if (fscanf(range, "%d %d", &a, &b) == 2 && a > 0) low = a;
        fclose(range);
    }
    const int first = 10000;
    if (low <= first + 1000) low = 60000;  // an unusual range: stay below 60000
    std::mt19937 random((unsigned)getpid() * 2654435761u ^ (unsigned)NowMs());
    std::uniform_int_distribution<int> pick(first, low - 1);
    for (int attempt = 0; attempt < 200; attempt++) {
        int port = pick(random);
        if (handedOut.count(port) != 0) continue;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);  // as the agent binds it
        a.sin_port = htons((uint16_t)port);
        bool free = bind(fd, (struct sockaddr *)&a, sizeof a) == 0;
        close(fd);
        // The agent listens on IPv6 too, where the host has it.
        int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
        if (fd6 >= 0) {
            int one = 1;
            setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
            struct sockaddr_in6 a6;
            memset(&a6, 0, sizeof a6);
            a6.sin6_family = AF_INET6;
            a6.sin6_addr = in6addr_any;
            a6.sin6_port = htons((uint16_t)port);
            if (bind(fd6, (struct sockaddr *)&a6, sizeof a6) != 0 && errno == EADDRINUSE)
                free = false;
            close(fd6);
        }
        if (free && CountListeners(port) == 0) {
            handedOut.insert(port);
            return port;
        }
    }
    return 0;
}

int CountListeners(int port) {
    return CountListenersIn("/proc/net/tcp", port) + CountListenersIn("/proc/net/tcp6", port);
}

namespace {

/* Socket inodes of the LISTEN entries for port in table (/proc/net/tcp or
 * tcp6), added to inodes. */
void AddListeningInodes(const char *table, int port, std::set<unsigned long> *inodes) {
    FILE *f = fopen(table, "r");
    if (f == nullptr) return;
    char line[512];
    if (fgets(line, sizeof line, f) != nullptr) {
        while (fgets(line, sizeof line, f) != nullptr) {
            char local[128];
            unsigned state = 0;
            unsigned long inode = 0;
            // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
            if (sscanf(line, "%*s %127s %*s %x %*s %*s %*s %*s %*s %lu", local, &state, &inode) !=
                3) {
                continue;
            }
            const char *colon = strrchr(local, ':');
            if (colon == nullptr) continue;
            if (state == 0x0A && strtoul(colon + 1, nullptr, 16) == (unsigned long)port) {
                inodes->insert(inode);
            }
        }
    }
    fclose(f);
}

/* Socket inodes of the LISTEN entries for port, IPv4 and IPv6. */
std::set<unsigned long> ListeningInodes(int port) {
    std::set<unsigned long> inodes;
    AddListeningInodes("/proc/net/tcp", port, &inodes);
    AddListeningInodes("/proc/net/tcp6", port, &inodes);
    return inodes;
}

}  // namespace

bool AgentProcess::ListensOn(int port) {
    if (pid_ <= 0 || exited_) return false;
    std::set<unsigned long> inodes = ListeningInodes(port);
    if (inodes.empty()) return false;
    std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[128];
        ssize_t n = readlink((folder + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.count(inode) != 0) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

AgentProcess::AgentProcess(const std::vector<std::string> &env, int port, bool waitForPort)
    : port_(port) {
    if (folder_.path().empty()) return;  // reported by TempFolder
    stdoutPath_ = folder_.File("stdout");
    stderrPath_ = folder_.File("stderr");

    // The child's environment: ours, less the names the caller sets.
    std::vector<std::string> entries;
    std::vector<std::string> overrides = env;
    overrides.push_back("VELMORA_LOG_STDERR=1");
    for (char **e = environ; e != nullptr && *e != nullptr; e++) {
        std::string name = EnvName(*e);
        bool replaced = false;
        for (const std::string &o : overrides) {
            if (EnvName(o) == name) replaced = true;
        }
        if (!replaced) entries.push_back(*e);
    }
    for (const std::string &o : overrides) entries.push_back(o);
    std::vector<char *> envp;
    for (std::string &s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // The test program may block or ignore signals; the agent starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char *argv[] = {const_cast<char *>(PINDAR_PATH), nullptr};
    int rc = posix_spawn(&pid_, PINDAR_PATH, &actions, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        ADD_FAILURE() << "cannot start " << PINDAR_PATH << ": " << strerror(rc);
        return;
    }
    if (!waitForPort) return;

    bool listening = false;
    WaitUntil([&] { return (listening = ListensOn(port_)) || !running(); }, kStartTimeoutMs,
              kPollMs);
    if (listening) return;
    ADD_FAILURE() << "pindar did not listen on port " << port_ << " (running: " << running()
                  << ")\nstdout:\n"
                  << Stdout() << "\nstderr:\n"
                  << Stderr();
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        Reap(0);
    }
}

bool AgentProcess::Reap(int options) {
    if (pid_ <= 0 || exited_) return exited_;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, options);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        exited_ = true;
        status_ = DecodeStatus(status);
    } else if (r < 0) {
        exited_ = true;  // not our child any more: nothing left to wait for
    }
    return exited_;
}

bool AgentProcess::running() {
    if (pid_ <= 0) return false;
    return !Reap(WNOHANG);
}

int AgentProcess::Wait(int timeoutMs) {
    if (pid_ <= 0) return -1;
    return WaitUntil([&] { return Reap(WNOHANG); }, timeoutMs, kPollMs) ? status_ : -1;
}

int AgentProcess::Stop(int timeoutMs) {
    if (pid_ <= 0) return -1;
    if (!exited_) kill(pid_, SIGTERM);
    int status = Wait(timeoutMs);
    if (status == -1 && !exited_) {
        kill(pid_, SIGKILL);
        Reap(0);
        return -1;
    }
    return status;
}

std::string AgentProcess::Stdout() { return stdoutPath_.empty() ? "" : ReadWholeFile(stdoutPath_); }

std::string AgentProcess::Stderr() { return stderrPath_.empty() ? "" : ReadWholeFile(stderrPath_); }

bool AgentProcess::WaitForStderr(const std::string &text, int timeoutMs) {
    return WaitUntil([&] { return Stderr().find(text) != std::string::npos; }, timeoutMs, kPollMs);
}

bool AgentProcess::WaitForStdout(const std::string &text, int timeoutMs) {
    return WaitUntil([&] { return Stdout().find(text) != std::string::npos; }, timeoutMs, kPollMs);
}
