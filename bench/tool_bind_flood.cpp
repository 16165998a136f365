// bind_flood: what wrong-password floods and repeated good binds cost.
//
//   bind_flood --port PORT flood --attackers N --seconds S
//              --victim NAME --good-name NAME --password PASS
//   bind_flood --port PORT repeat --clients N --seconds S
//              --good-name NAME --password PASS
//
// flood: N connections from 127.0.0.2 loop wrong passwords for NAME (each
// connects, binds, reads the answer or the close, connects again) while one
// client from 127.0.0.1 connects, binds with the right password and
// searches (cn=smi*), one after the other; a second client from 127.0.0.3,
// bound once at the start, searches on its open connection.  Reports the
// latency of the good client's connect-bind-search and of the bound
// client's searches (median, 99th percentile, max), and the attackers'
// answers per second.
// repeat: N clients from 127.0.0.1 each loop connect, bind with the right
// password, read the answer, close; reports binds per second (and the same
// with the binds repeated on one open connection each).
//
// Every wait is bounded; only loopback addresses are contacted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWaitMs = 15000;
constexpr size_t kAttackerStack = 64 * 1024;

using Bytes = std::vector<unsigned char>;

long long NowUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

void Tlv(Bytes *out, unsigned char tag, const Bytes &content) {
    out->push_back(tag);
    size_t n = content.size();
    if (n < 0x80) {
        out->push_back((unsigned char)n);
    } else if (n < 0x100) {
        out->push_back(0x81);
        out->push_back((unsigned char)n);
    } else {
        out->push_back(0x82);
        out->push_back((unsigned char)(n >> 8));
        out->push_back((unsigned char)n);
    }
    out->insert(out->end(), content.begin(), content.end());
}

Bytes Text(unsigned char tag, const std::string &s) {
    Bytes out;
    Tlv(&out, tag, Bytes(s.begin(), s.end()));
    return out;
}

Bytes Message(int id, const Bytes &op) {
    Bytes content;
    Tlv(&content, 0x02, Bytes{(unsigned char)id});
    content.insert(content.end(), op.begin(), op.end());
    Bytes out;
    Tlv(&out, 0x30, content);
    return out;
}

Bytes Bind(int id, const std::string &name, const std::string &password) {
    Bytes op;
    Tlv(&op, 0x02, Bytes{3});
    Bytes n = Text(0x04, name), p = Text(0x80, password);
    op.insert(op.end(), n.begin(), n.end());
    op.insert(op.end(), p.begin(), p.end());
    Bytes out;
    Tlv(&out, 0x60, op);
    return Message(id, out);
}

Bytes Search(int id, const std::string &initial) {
    Bytes op = Text(0x04, "");
    Tlv(&op, 0x0a, Bytes{2});
    Tlv(&op, 0x0a, Bytes{0});
    Tlv(&op, 0x02, Bytes{0});
    Tlv(&op, 0x02, Bytes{0});
    Tlv(&op, 0x01, Bytes{0});
    Bytes sub = Text(0x04, "cn"), parts;
    Bytes first = Text(0x80, initial);
    Tlv(&parts, 0x30, first);
    sub.insert(sub.end(), parts.begin(), parts.end());
    Tlv(&op, 0xa4, sub);
    Tlv(&op, 0x30, Bytes{});
    Bytes out;
    Tlv(&out, 0x63, op);
    return Message(id, out);
}

int ConnectFrom(const char *source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    int one = 1;
    // The port is chosen at connect, as for an unbound socket: a bind to
    // port 0 first would search the whole port range on every connect.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (bind(fd, (sockaddr *)&local, sizeof local) != 0 ||
        connect(fd, (sockaddr *)&remote, sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const Bytes &b) {
    size_t done = 0;
    while (done < b.size()) {
        ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

bool ReadExact(int fd, unsigned char *buf, size_t n, long long deadline) {
    size_t have = 0;
    while (have < n) {
        struct pollfd p = {fd, POLLIN, 0};
        int left = (int)((deadline - NowUs()) / 1000);
        if (left <= 0 || poll(&p, 1, left) <= 0) return false;
        ssize_t got = recv(fd, buf + have, n - have, 0);
        if (got <= 0) return false;
        have += (size_t)got;
    }
    return true;
}

// Reads one whole LDAP message; its protocol tag, or -1.  *code gets the
// result code of an LDAPResult.
int ReadMessage(int fd, int *code, int waitMs = kWaitMs) {
    unsigned char buf[16384];
    long long deadline = NowUs() + (long long)waitMs * 1000;
    if (!ReadExact(fd, buf, 2, deadline) || buf[0] != 0x30) return -1;
    size_t length = buf[1];
    if (buf[1] >= 0x80) {
        size_t octets = buf[1] & 0x7f;
        if (octets == 0 || octets > 3 || !ReadExact(fd, buf, octets, deadline)) return -1;
        length = 0;
        for (size_t i = 0; i < octets; i++) length = length << 8 | buf[i];
    }
    if (length < 5 || length > sizeof buf || !ReadExact(fd, buf, length, deadline)) return -1;
    size_t p = 2 + buf[1];  // past the message ID
    if (p + 2 > length) return -1;
    int tag = buf[p];
    size_t q = p + 1;
    q += buf[q] < 0x80 ? 1 : 1 + (buf[q] & 0x7f);
    if (code && q + 2 < length && buf[q] == 0x0a) *code = buf[q + 2];
    return tag;
}

struct Latencies {
    std::vector<long long> us;
    void Report(const char *what) const {
        if (us.empty()) {
            printf("%-44s no samples\n", what);
            return;
        }
        std::vector<long long> s = us;
        std::sort(s.begin(), s.end());
        auto at = [&](double q) {
            return s[std::min(s.size() - 1, (size_t)(q * s.size()))] / 1000.0;
        };
        printf("%-44s n=%zu  median %.1f ms  p99 %.1f ms  max %.1f ms\n", what, s.size(), at(0.5),
               at(0.99), s.back() / 1000.0);
    }
};

std::string Arg(int argc, char **argv, const char *name, const char *fallback) {
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// One search on an open connection; true when its SearchResultDone came.
bool SearchOn(int fd, int id) {
    if (!SendAll(fd, Search(id, "smi"))) return false;
    for (int guard = 0; guard < 1000; guard++) {
        int code = -1;
        int tag = ReadMessage(fd, &code);
        if (tag == 0x65) return code == 0;
        if (tag != 0x64) return false;
    }
    return false;
}

int Flood(int port, int attackers, int seconds, const std::string &victim,
          const std::string &goodName, const std::string &password) {
    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, refusedAtConnect{0};
    std::vector<pthread_t> threads;
    struct AttackerArgs {
        int port;
        std::string victim;
        std::atomic<bool> *stop;
        std::atomic<long> *answered, *refused;
    } args{port, victim, &stop, &answered, &refusedAtConnect};
    auto attacker = [](void *p) -> void * {
        AttackerArgs *a = (AttackerArgs *)p;
        Bytes wrong = Bind(1, a->victim, "not-the-password");
        while (!a->stop->load()) {
            int fd = ConnectFrom("127.0.0.2", a->port);
            if (fd < 0) {
                usleep(10000);
                continue;
            }
            int code = -1;
            if (SendAll(fd, wrong) && ReadMessage(fd, &code, 30000) == 0x61)
                (*a->answered)++;
            else
                (*a->refused)++;
            close(fd);
        }
        return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kAttackerStack);
    for (int i = 0; i < attackers; i++) {
        pthread_t t;
        if (pthread_create(&t, &attr, attacker, &args) == 0) threads.push_back(t);
    }
    pthread_attr_destroy(&attr);
    printf("%zu attacker connections from 127.0.0.2 looping wrong passwords for %s\n",
           threads.size(), victim.c_str());
    // Let the flood build up before measuring.
    sleep(3);

    int bound = ConnectFrom("127.0.0.3", port);
    int code = -1;
    bool boundOk = bound >= 0 && SendAll(bound, Bind(1, goodName, password)) &&
                   ReadMessage(bound, &code) == 0x61 && code == 0;
    Latencies good, boundSearches;
    std::atomic<bool> measuring{true};
    std::thread searcher([&] {
        int id = 2;
        while (boundOk && measuring.load()) {
            long long t0 = NowUs();
            if (!SearchOn(bound, id++ % 120 + 2)) break;
            boundSearches.us.push_back(NowUs() - t0);
            usleep(20000);
        }
    });
    long answeredBefore = answered.load();
    long long end = NowUs() + (long long)seconds * 1000000;
    int failures = 0;
    while (NowUs() < end) {
        long long t0 = NowUs();
        int fd = ConnectFrom("127.0.0.1", port);
        bool ok = fd >= 0 && SendAll(fd, Bind(1, goodName, password)) &&
                  ReadMessage(fd, &code) == 0x61 && code == 0 && SearchOn(fd, 2);
        if (fd >= 0) close(fd);
        if (ok)
            good.us.push_back(NowUs() - t0);
        else
            failures++;
        usleep(20000);
    }
    long answeredDuring = answered.load() - answeredBefore;
    measuring = false;
    searcher.join();
    stop = true;
    for (pthread_t t : threads) pthread_join(t, nullptr);
    if (bound >= 0) close(bound);
    good.Report("127.0.0.1 connect + bind + search");
    boundSearches.Report("127.0.0.3 search on a bound connection");
    printf("good client failures: %d; attackers: %.1f answers/s, %ld refused or cut\n", failures,
           answeredDuring / (double)seconds, refusedAtConnect.load());
    return failures == 0 ? 0 : 1;
}

int Repeat(int port, int clients, int seconds, const std::string &goodName,
           const std::string &password) {
    for (int reuse = 0; reuse < 2; reuse++) {
        std::atomic<long> binds{0}, failures{0};
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < clients; i++) {
            threads.emplace_back([&] {
                Bytes bind = Bind(1, goodName, password);
                int fd = -1;
                while (!stop.load()) {
                    if (fd < 0) fd = ConnectFrom("127.0.0.1", port);
                    int code = -1;
                    bool ok =
                        fd >= 0 && SendAll(fd, bind) && ReadMessage(fd, &code) == 0x61 && code == 0;
                    if (ok)
                        binds++;
                    else
                        failures++;
                    if (!reuse || !ok) {
                        if (fd >= 0) close(fd);
                        fd = -1;
                    }
                }
                if (fd >= 0) close(fd);
            });
        }
        // The first bind of the run pays the hash; the rest are measured.
        sleep(1);
        long before = binds.load();
        long long t0 = NowUs();
        sleep((unsigned)seconds);
        long done = binds.load() - before;
        double span = (NowUs() - t0) / 1e6;
        stop = true;
        for (std::thread &t : threads) t.join();
        printf("%-44s %.0f binds/s (%d clients, %ld failures)\n",
               reuse ? "repeated good binds, one connection each"
                     : "repeated good binds, a new connection each",
               done / span, clients, failures.load());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int port = atoi(Arg(argc, argv, "--port", "0").c_str());
    std::string mode = argc > 3 ? argv[3] : "";
    if (port <= 0 || (mode != "flood" && mode != "repeat")) {
        fprintf(stderr,
                "usage: bind_flood --port PORT flood --attackers N --seconds S --victim NAME "
                "--good-name NAME --password PASS\n"
                "       bind_flood --port PORT repeat --clients N --seconds S --good-name NAME "
                "--password PASS\n");
        return 2;
    }
    int seconds = atoi(Arg(argc, argv, "--seconds", "20").c_str());
    std::string goodName = Arg(argc, argv, "--good-name", "jsmith");
    std::string password = Arg(argc, argv, "--password", "");
    if (mode == "flood")
        return Flood(port, atoi(Arg(argc, argv, "--attackers", "1000").c_str()), seconds,
                     Arg(argc, argv, "--victim", "victim"), goodName, password);
    return Repeat(port, atoi(Arg(argc, argv, "--clients", "8").c_str()), seconds, goodName,
                  password);
}
