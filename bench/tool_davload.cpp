// davload: addressbook-query load on a CardDAV server, for comparing the
// agent with another server on the same cards.
//
//   davload --port P --path /carddav/books/USER/directory/ --user U:PASSWORD
//           --prefixes FILE [--connections 16] [--requests 2000] [--length 3]
//           [--timeout 30]
//
// Each connection (one thread, one keep-alive HTTP/1.1 socket to
// 127.0.0.1, opened again whenever the server closes it: an HTTP/1.0
// server answers one request per connection) sends REPORT
// addressbook-query requests whose filter is FN starts-with a prefix of
// the given length, taken in turn from the prefixes file (gendata's: one
// prefix a line, '#' comments), and times each from the first byte sent
// to the last byte of the answer (a new connection's set-up included).
// A query fails when the answer does not arrive whole within the timeout
// (seconds) or is not a 207.  Prints the latencies (p50, p90, p99, max in
// ms), the queries per second and the cards per second (address-data
// elements counted in the answers).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Settings {
    int port = 0;
    std::string path;
    std::string user;
    std::string prefixesFile;
    int connections = 16;
    int requests = 2000;
    size_t length = 3;
    int timeout = 30;
};

Settings Config;
std::vector<std::string> Prefixes;

struct Worker {
    int index = 0;
    std::vector<double> latencies;
    long cards = 0;
    int failures = 0;
};

double NowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

std::string Base64(const std::string &in) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16;
        if (i + 1 < in.size()) v |= (unsigned char)in[i + 1] << 8;
        if (i + 2 < in.size()) v |= (unsigned char)in[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < in.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < in.size() ? table[v & 63] : '=';
    }
    return out;
}

int Connect() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)Config.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct timeval limit = {Config.timeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

/* Reads one whole answer (Content-Length or chunked); its body into body,
 * its status into *status, and whether the server keeps the connection
 * open into *keepAlive. */
bool ReadAnswer(int fd, std::string *body, int *status, bool *keepAlive) {
    std::string data;
    char buf[65536];
    size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        data.append(buf, (size_t)n);
        headerEnd = data.find("\r\n\r\n");
    }
    std::string headers = data.substr(0, headerEnd);
    for (char &c : headers) c = (char)tolower((unsigned char)c);
    *status = headers.size() > 12 ? atoi(headers.c_str() + 9) : 0;
    bool http10 = headers.compare(0, 8, "http/1.0") == 0;
    *keepAlive = http10 ? headers.find("connection: keep-alive") != std::string::npos
                        : headers.find("connection: close") == std::string::npos;
    data.erase(0, headerEnd + 4);
    size_t cl = headers.find("content-length:");
    if (cl != std::string::npos) {
        size_t want = strtoul(headers.c_str() + cl + 15, nullptr, 10);
        while (data.size() < want) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, (size_t)n);
        }
        *body = data.substr(0, want);
        return true;
    }
    // Chunked: read until the last chunk.
    std::string out;
    for (int round = 0; round < 1000000; round++) {
        size_t line = data.find("\r\n");
        while (line == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, (size_t)n);
            line = data.find("\r\n");
        }
        size_t size = strtoul(data.c_str(), nullptr, 16);
        while (data.size() < line + 2 + size + 2) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, (size_t)n);
        }
        out.append(data, line + 2, size);
        data.erase(0, line + 2 + size + 2);
        if (size == 0) break;
    }
    *body = out;
    return true;
}

void *Run(void *arg) {
    Worker *w = (Worker *)arg;
    int fd = Connect();
    std::string auth = Base64(Config.user);
    for (int i = 0; i < Config.requests; i++) {
        const std::string &prefix = Prefixes[(size_t)(w->index * 7919 + i) % Prefixes.size()];
        std::string body =
            "<?xml version=\"1.0\"?><C:addressbook-query xmlns:D=\"DAV:\" "
            "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/><C:address-data/>"
            "</D:prop><C:filter><C:prop-filter name=\"FN\"><C:text-match "
            "match-type=\"starts-with\">" +
            prefix + "</C:text-match></C:prop-filter></C:filter></C:addressbook-query>";
        std::string request = "REPORT " + Config.path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              "Authorization: Basic " +
                              auth +
                              "\r\nDepth: 1\r\n"
                              "Content-Type: application/xml\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
        double start = NowMs();
        if (fd < 0) fd = Connect();
        std::string answer;
        int status = 0;
        bool keepAlive = false;
        bool answered =
            fd >= 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) == (ssize_t)request.size() &&
            ReadAnswer(fd, &answer, &status, &keepAlive);
        if (!answered || !keepAlive) {
            if (fd >= 0) close(fd);
            fd = -1;
        }
        if (!answered || status != 207) {
            w->failures++;
            continue;
        }
        w->latencies.push_back(NowMs() - start);
        for (size_t at = answer.find("address-data>BEGIN"); at != std::string::npos;
             at = answer.find("address-data>BEGIN", at + 1))
            w->cards++;
    }
    if (fd >= 0) close(fd);
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i], v = argv[i + 1];
        if (a == "--port")
            Config.port = atoi(v.c_str());
        else if (a == "--path")
            Config.path = v;
        else if (a == "--user")
            Config.user = v;
        else if (a == "--prefixes")
            Config.prefixesFile = v;
        else if (a == "--connections")
            Config.connections = atoi(v.c_str());
        else if (a == "--requests")
            Config.requests = atoi(v.c_str());
        else if (a == "--length")
            Config.length = (size_t)atoi(v.c_str());
        else if (a == "--timeout")
            Config.timeout = atoi(v.c_str());
        else {
            fprintf(stderr, "davload: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    if (Config.port <= 0 || Config.path.empty() || Config.prefixesFile.empty()) {
        fprintf(stderr,
                "usage: davload --port P --path PATH --user U:PW --prefixes FILE "
                "[--connections N] [--requests N] [--length L] [--timeout S]\n");
        return 2;
    }
    std::ifstream in(Config.prefixesFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string p = line.substr(0, line.find('\t'));
        if (p.size() >= Config.length) Prefixes.push_back(p.substr(0, Config.length));
    }
    if (Prefixes.empty()) {
        fprintf(stderr, "davload: no prefixes of length %zu in %s\n", Config.length,
                Config.prefixesFile.c_str());
        return 1;
    }
    std::vector<Worker> workers((size_t)Config.connections);
    std::vector<pthread_t> threads(workers.size());
    double start = NowMs();
    for (size_t i = 0; i < workers.size(); i++) {
        workers[i].index = (int)i;
        pthread_create(&threads[i], nullptr, Run, &workers[i]);
    }
    for (pthread_t t : threads) pthread_join(t, nullptr);
    double seconds = (NowMs() - start) / 1000.0;
    std::vector<double> all;
    long cards = 0;
    int failures = 0;
    for (Worker &w : workers) {
        all.insert(all.end(), w.latencies.begin(), w.latencies.end());
        cards += w.cards;
        failures += w.failures;
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all.empty() ? 0.0 : all[(size_t)(q * (all.size() - 1))]; };
    printf(
        "queries %zu failed %d connections %d: p50 %.2f ms p90 %.2f ms p99 %.2f ms max %.2f ms; "
        "%.0f queries/s, %.0f cards/s\n",
        all.size(), failures, Config.connections, at(0.5), at(0.9), at(0.99),
        all.empty() ? 0.0 : all.back(), all.size() / seconds, cards / seconds);
    return failures == 0 ? 0 : 1;
}
