// ldapload: LDAP search load against one server over libldap, the way mail
// clients look names up while a user types.
//
// Load mode: N connections, each on its own thread, each binding
// anonymously and then sending synchronous searches one after the other
// (the next only after the previous one's SearchResultDone), cycling
// through a list of name prefixes. Bounded by time (--duration, after a
// --warmup that is not measured) and by count (--max-searches over all
// connections). Prints searches/s, entries/s, latency percentiles and
// errors, as a readable line and as one "RESULT key=value ..." line for
// scripts.
//
//   ldapload --port P --prefixes FILE [--base DN] [--connections N]
//            [--duration S] [--warmup S] [--max-searches N] [--sizelimit N]
//            [--filter TEMPLATE] [--label NAME] [--no-bind]
//
// Compare mode: one connection to each of two servers; for every prefix,
// every user the second server returns must be among those of the first
// (and the attributes of the users both return must agree), wherever
// neither answer was cut by a result limit. The first (the agent) may find
// more: it matches every word of a name and folded letters, where the
// second matches the start of whole values; its users the second does not
// find are counted as "added" and listed on ADDED lines, checked against
// the second's unlimited answer where an answer was cut. Prints one line
// per difference and a "COMPARE ..." summary; exit status 1 when any
// prefix differs.
//
//   ldapload --compare --port P --base DN --port2 Q --base2 DN2
//            --prefixes FILE [--sizelimit N] [--label NAME --label2 NAME2]
//
// The prefixes file has one prefix per line (first field; '#' lines are
// comments). A second field, when present, is the number of index names
// that start with the prefix in the agent's address book; compare mode
// skips prefixes where that reaches the agent's 256-name limit.
//
// Only 127.0.0.1 is ever contacted.

#include <ldap.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The agent collects at most this many names per search, counting the
// same user once per matching name.
constexpr size_t kAgentNameLimit = 256;
// Hard ceilings so that no invocation can run away.
constexpr double kMaxSeconds = 900;
constexpr int kMaxConnections = 4096;
constexpr int kSearchTimeoutSeconds = 10;
constexpr int kMaxReconnects = 20;

const char *const kDefaultFilter = "(|(cn=%s*)(givenName=%s*)(sn=%s*)(mail=%s*))";
// What mail clients ask for; the agent sends this set whatever is asked.
const char *kAttributes[] = {"mail", "givenName", "sn", "cn", "telephoneNumber", "o", nullptr};

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string base;
    int port2 = 0;
    std::string base2;
    std::string prefixesPath;
    std::string filter = kDefaultFilter;
    std::string label = "server";
    std::string label2 = "other";
    int connections = 1;
    double duration = 10;
    double warmup = 1;
    uint64_t maxSearches = 50000000;
    int sizeLimit = 256;
    bool bind = true;
    bool compare = false;
    // Each search on a connection of its own: connect, anonymous bind, one
    // search, unbind, as a webmail front end does for every lookup.  The
    // time measured is the whole of it.
    bool webmail = false;
};

struct PrefixEntry {
    std::string text;
    long names = -1;  // index names in the agent's book, -1 when unknown
};

// ---------------------------------------------------------------------------

std::string EscapeFilterValue(const std::string &value) {
    std::string out;
    for (unsigned char c : value) {
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "\\%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Every "%s" of the template becomes the escaped prefix.
std::string BuildFilter(const std::string &templ, const std::string &prefix) {
    std::string value = EscapeFilterValue(prefix), out;
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '%' && i + 1 < templ.size() && templ[i + 1] == 's') {
            out += value;
            ++i;
        } else {
            out += templ[i];
        }
    }
    return out;
}

bool LoadPrefixes(const std::string &path, std::vector<PrefixEntry> *out) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "ldapload: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        PrefixEntry e;
        if (!(fields >> e.text)) continue;
        long names;
        if (fields >> names) e.names = names;
        out->push_back(e);
    }
    if (out->empty()) {
        std::fprintf(stderr, "ldapload: %s holds no prefixes\n", path.c_str());
        return false;
    }
    return true;
}

// One client connection. Owns its LDAP handle.
class Connection {
  public:
    Connection(const Options &o, int port) : options_(o), port_(port) {}
    ~Connection() { Close(); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Connects (and binds anonymously unless --no-bind); false with a
    // message in *error on failure.
    bool Open(std::string *error) {
        Close();
        std::string url = "ldap://" + options_.host + ":" + std::to_string(port_) + "/";
        int rc = ldap_initialize(&ld_, url.c_str());
        if (rc != LDAP_SUCCESS) {
            *error = std::string("ldap_initialize: ") + ldap_err2string(rc);
            ld_ = nullptr;
            return false;
        }
        int version = LDAP_VERSION3;
        ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
        ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
        struct timeval connectTimeout = {5, 0};
        ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &connectTimeout);
        if (options_.bind) {
            struct berval empty = {0, const_cast<char *>("")};
            rc = ldap_sasl_bind_s(ld_, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr);
        } else {
            // Without a bind the first search would open the socket; do it
            // now so that connection set-up is not measured as a search.
            rc = ldap_connect(ld_);
        }
        if (rc != LDAP_SUCCESS) {
            *error = std::string(options_.bind ? "bind: " : "connect: ") + ldap_err2string(rc);
            Close();
            return false;
        }
        return true;
    }

    void Close() {
        if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
        ld_ = nullptr;
    }

    // Sends one search and reads every answer up to its SearchResultDone.
    // Counts the entries; when `entries` is given, keeps each entry's
    // attributes. sizeLimit -1 means the --sizelimit option, 0 none.
    // Returns the LDAP result code (sizeLimitExceeded after a full page
    // counts as success for the caller), or -1 when the connection failed
    // or timed out (it is then closed).
    int Search(const std::string &base, const std::string &filter, size_t *count,
               std::vector<std::map<std::string, std::vector<std::string>>> *entries,
               int sizeLimit = -1) {
        *count = 0;
        if (!ld_) return -1;
        struct timeval limit = {kSearchTimeoutSeconds, 0};
        int msgid = 0;
        int rc = ldap_search_ext(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                 const_cast<char **>(kAttributes), 0, nullptr, nullptr, &limit,
                                 sizeLimit < 0 ? options_.sizeLimit : sizeLimit, &msgid);
        if (rc != LDAP_SUCCESS) {
            Close();
            return -1;
        }
        Clock::time_point deadline = Clock::now() + std::chrono::seconds(kSearchTimeoutSeconds);
        for (;;) {
            LDAPMessage *msg = nullptr;
            struct timeval wait = {kSearchTimeoutSeconds, 0};
            rc = ldap_result(ld_, msgid, LDAP_MSG_ONE, &wait, &msg);
            if (rc <= 0 || Clock::now() > deadline) {
                if (msg) ldap_msgfree(msg);
                Close();
                return -1;
            }
            int type = ldap_msgtype(msg);
            if (type == LDAP_RES_SEARCH_ENTRY) {
                ++*count;
                if (entries) entries->push_back(ReadEntry(msg));
                ldap_msgfree(msg);
                continue;
            }
            if (type == LDAP_RES_SEARCH_RESULT) {
                int result = LDAP_OTHER;
                int parsed =
                    ldap_parse_result(ld_, msg, &result, nullptr, nullptr, nullptr, nullptr, 1);
                return parsed == LDAP_SUCCESS ? result : -1;
            }
            ldap_msgfree(msg);  // references and anything else: not counted
        }
    }

  private:
    std::map<std::string, std::vector<std::string>> ReadEntry(LDAPMessage *msg) {
        std::map<std::string, std::vector<std::string>> attrs;
        BerElement *ber = nullptr;
        for (char *a = ldap_first_attribute(ld_, msg, &ber); a;
             a = ldap_next_attribute(ld_, msg, ber)) {
            std::string name = a;
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            struct berval **vals = ldap_get_values_len(ld_, msg, a);
            for (int i = 0; vals && vals[i]; ++i)
                attrs[name].emplace_back(vals[i]->bv_val, vals[i]->bv_len);
            if (vals) ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        if (ber) ber_free(ber, 0);
        return attrs;
    }

    const Options &options_;
    int port_;
    LDAP *ld_ = nullptr;
};

// An answer cut by the client's size limit or by the server's own
// (adminLimitExceeded: the agent's standard search mode past 256 users)
// is an answer.
bool IsSuccess(int rc) {
    return rc == LDAP_SUCCESS || rc == LDAP_SIZELIMIT_EXCEEDED || rc == LDAP_ADMINLIMIT_EXCEEDED;
}

// ---------------------------------------------------------------------------
// Load mode

struct WorkerResult {
    std::vector<uint64_t> latencyNs;  // measured searches only
    uint64_t searches = 0;
    uint64_t entries = 0;
    uint64_t errors = 0;
    uint64_t reconnects = 0;
    bool connected = false;
    std::string error;
};

struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    int ready = 0;
    bool go = false;
    Clock::time_point measureFrom, stopAt;
    std::atomic<uint64_t> started{0};
    std::atomic<bool> stop{false};
};

void RunWorker(const Options &o, const std::vector<std::string> &filters, size_t startAt,
               Shared *shared, WorkerResult *result) {
    Connection conn(o, o.port);
    std::string error;
    result->connected = conn.Open(&error);
    if (!result->connected) result->error = error;
    {
        std::unique_lock<std::mutex> lock(shared->mutex);
        ++shared->ready;
        shared->cv.notify_all();
        shared->cv.wait(lock, [&] { return shared->go; });
    }
    if (!result->connected) return;
    bool open = true;
    bool first = true;
    size_t next = startAt;
    while (!shared->stop.load(std::memory_order_relaxed)) {
        Clock::time_point begin = Clock::now();
        if (begin >= shared->stopAt) break;
        if (shared->started.fetch_add(1, std::memory_order_relaxed) >= o.maxSearches) break;
        if (!open) {
            // A lost connection is counted and replaced, a bounded number
            // of times.
            if (result->reconnects >= static_cast<uint64_t>(kMaxReconnects)) break;
            ++result->reconnects;
            open = conn.Open(&error);
            if (!open) {
                ++result->errors;
                result->error = error;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            begin = Clock::now();
        }
        if (o.webmail && !first) {
            // A connection of its own for every search but the first (the
            // one opened before the start).
            conn.Close();
            open = conn.Open(&error);
            if (!open) {
                ++result->errors;
                result->error = error;
                continue;
            }
        }
        first = false;
        size_t count = 0;
        int rc = conn.Search(o.base, filters[next], &count, nullptr);
        Clock::time_point end = Clock::now();
        next = (next + 1) % filters.size();
        if (rc < 0) open = false;
        bool measured = begin >= shared->measureFrom && end <= shared->stopAt;
        if (!measured) continue;
        if (!IsSuccess(rc)) {
            ++result->errors;
            continue;
        }
        ++result->searches;
        result->entries += count;
        result->latencyNs.push_back(static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count()));
    }
}

double Percentile(const std::vector<uint64_t> &sorted, double p) {
    if (sorted.empty()) return 0;
    size_t rank = static_cast<size_t>(p / 100.0 * static_cast<double>(sorted.size()) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return static_cast<double>(sorted[rank - 1]) / 1000.0;  // microseconds
}

int RunLoad(const Options &o, const std::vector<PrefixEntry> &prefixes) {
    std::vector<std::string> filters;
    for (const auto &p : prefixes) filters.push_back(BuildFilter(o.filter, p.text));

    Shared shared;
    std::vector<WorkerResult> results(o.connections);
    std::vector<std::thread> threads;
    threads.reserve(o.connections);
    for (int i = 0; i < o.connections; ++i) {
        // Spread the starting points so connections do not all search
        // for the same prefix at the same moment.
        size_t startAt = (static_cast<size_t>(i) * 7919u) % filters.size();
        threads.emplace_back(RunWorker, std::cref(o), std::cref(filters), startAt, &shared,
                             &results[i]);
    }
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        shared.cv.wait_for(lock, std::chrono::seconds(60),
                           [&] { return shared.ready == o.connections; });
        Clock::time_point now = Clock::now();
        shared.measureFrom = now + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(o.warmup));
        shared.stopAt = shared.measureFrom + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(o.duration));
        if (shared.ready != o.connections) shared.stop = true;  // some thread hung while connecting
        shared.go = true;
        shared.cv.notify_all();
    }
    for (auto &t : threads) t.join();
    Clock::time_point finished = Clock::now();

    uint64_t searches = 0, entries = 0, errors = 0, reconnects = 0;
    int failedConnections = 0;
    std::string firstError;
    std::vector<uint64_t> all;
    for (auto &r : results) {
        searches += r.searches;
        entries += r.entries;
        errors += r.errors;
        reconnects += r.reconnects;
        if (!r.connected) ++failedConnections;
        if (firstError.empty() && !r.error.empty()) firstError = r.error;
        all.insert(all.end(), r.latencyNs.begin(), r.latencyNs.end());
    }
    std::sort(all.begin(), all.end());
    // When the count bound ends the run early, rates are over the time
    // actually measured.
    double seconds =
        std::chrono::duration<double>(std::min(finished, shared.stopAt) - shared.measureFrom)
            .count();
    if (seconds <= 0) seconds = 1e-9;
    double sps = static_cast<double>(searches) / seconds,
           eps = static_cast<double>(entries) / seconds;
    double p50 = Percentile(all, 50), p90 = Percentile(all, 90), p99 = Percentile(all, 99);
    double max = all.empty() ? 0 : static_cast<double>(all.back()) / 1000.0;
    double epq = searches ? static_cast<double>(entries) / static_cast<double>(searches) : 0;

    std::printf(
        "%-8s conns=%-4d searches/s=%-10.1f entries/s=%-11.1f entries/search=%-6.1f "
        "p50=%.3fms p90=%.3fms p99=%.3fms max=%.3fms errors=%llu\n",
        o.label.c_str(), o.connections, sps, eps, epq, p50 / 1000, p90 / 1000, p99 / 1000,
        max / 1000, static_cast<unsigned long long>(errors));
    std::printf(
        "RESULT label=%s conns=%d seconds=%.3f searches=%llu entries=%llu sps=%.1f eps=%.1f "
        "p50_us=%.1f p90_us=%.1f p99_us=%.1f max_us=%.1f errors=%llu reconnects=%llu "
        "failed_connections=%d\n",
        o.label.c_str(), o.connections, seconds, static_cast<unsigned long long>(searches),
        static_cast<unsigned long long>(entries), sps, eps, p50, p90, p99, max,
        static_cast<unsigned long long>(errors), static_cast<unsigned long long>(reconnects),
        failedConnections);
    if (!firstError.empty())
        std::fprintf(stderr, "ldapload: %s: first error: %s\n", o.label.c_str(),
                     firstError.c_str());
    std::fflush(stdout);
    return (failedConnections == o.connections || searches == 0) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Compare mode

using EntryList = std::vector<std::map<std::string, std::vector<std::string>>>;

std::string Lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::map<std::string, const std::map<std::string, std::vector<std::string>> *> ByMail(
    const EntryList &list) {
    std::map<std::string, const std::map<std::string, std::vector<std::string>> *> out;
    for (const auto &e : list) {
        auto it = e.find("mail");
        if (it != e.end() && !it->second.empty()) out[Lowered(it->second[0])] = &e;
    }
    return out;
}

std::string Join(const std::vector<std::string> &items, size_t max) {
    std::string out;
    for (size_t i = 0; i < items.size() && i < max; ++i) out += (i ? " " : "") + items[i];
    if (items.size() > max) out += " ...";
    return out;
}

// Attributes of one user as two servers return them. The agent sends one
// cn (the full name) where slapd holds full name and short name: a cn of
// the first must be among the second's.
int CountAttributeMismatches(const std::map<std::string, std::vector<std::string>> &a,
                             const std::map<std::string, std::vector<std::string>> &b,
                             std::string *what) {
    int mismatches = 0;
    for (const char *name : {"givenname", "sn", "telephonenumber", "o"}) {
        auto ia = a.find(name), ib = b.find(name);
        std::vector<std::string> va = ia == a.end() ? std::vector<std::string>{} : ia->second;
        std::vector<std::string> vb = ib == b.end() ? std::vector<std::string>{} : ib->second;
        if (va != vb) {
            ++mismatches;
            if (what->empty())
                *what = std::string(name) + ": '" + Join(va, 3) + "' vs '" + Join(vb, 3) + "'";
        }
    }
    auto ca = a.find("cn"), cb = b.find("cn");
    if (ca != a.end() && cb != b.end()) {
        for (const auto &v : ca->second) {
            if (std::find(cb->second.begin(), cb->second.end(), v) == cb->second.end()) {
                ++mismatches;
                if (what->empty())
                    *what = "cn: '" + v + "' not among '" + Join(cb->second, 3) + "'";
            }
        }
    } else if ((ca == a.end()) != (cb == b.end())) {
        ++mismatches;
        if (what->empty()) *what = "cn present on one side only";
    }
    return mismatches;
}

int RunCompare(const Options &o, const std::vector<PrefixEntry> &prefixes) {
    Connection a(o, o.port), b(o, o.port2);
    std::string error;
    if (!a.Open(&error)) {
        std::fprintf(stderr, "ldapload: %s (port %d): %s\n", o.label.c_str(), o.port,
                     error.c_str());
        return 2;
    }
    if (!b.Open(&error)) {
        std::fprintf(stderr, "ldapload: %s (port %d): %s\n", o.label2.c_str(), o.port2,
                     error.c_str());
        return 2;
    }
    size_t compared = 0, skipped = 0, subsetChecked = 0, different = 0, failed = 0,
           attributeMismatches = 0, usersCompared = 0, added = 0;
    Clock::time_point deadline =
        Clock::now() + std::chrono::seconds(static_cast<long>(kMaxSeconds));
    for (const PrefixEntry &p : prefixes) {
        if (Clock::now() > deadline) break;
        std::string filter = BuildFilter(o.filter, p.text);
        EntryList ea, eb;
        size_t ca = 0, cb = 0;
        int ra = a.Search(o.base, filter, &ca, &ea);
        int rb = b.Search(o.base2, filter, &cb, &eb);
        if (!IsSuccess(ra) || !IsSuccess(rb)) {
            ++failed;
            std::printf("FAILED %s: %s result %d, %s result %d\n", p.text.c_str(), o.label.c_str(),
                        ra, o.label2.c_str(), rb);
            if (ra < 0 && !a.Open(&error)) break;
            if (rb < 0 && !b.Open(&error)) break;
            continue;
        }
        size_t limit = static_cast<size_t>(o.sizeLimit > 0 ? o.sizeLimit : 0);
        bool cut = (limit && (ca >= limit || cb >= limit)) || rb == LDAP_SIZELIMIT_EXCEEDED ||
                   ra == LDAP_SIZELIMIT_EXCEEDED ||
                   (p.names >= 0 && static_cast<size_t>(p.names) >= kAgentNameLimit);
        if (cut) {
            // Each side may pick a different subset of the matches. What
            // can still be checked: every user the first server returned
            // is among all the users the second one finds without a limit.
            ++skipped;
            EntryList all;
            size_t callCount = 0;
            int rall = b.Search(o.base2, filter, &callCount, &all, 0);
            if (!IsSuccess(rall) || rall == LDAP_SIZELIMIT_EXCEEDED) {
                if (rall < 0 && !b.Open(&error)) break;
                continue;
            }
            ++subsetChecked;
            auto ma = ByMail(ea), mall = ByMail(all);
            std::vector<std::string> stray;
            for (const auto &[mail, entry] : ma) {
                auto other = mall.find(mail);
                if (other == mall.end()) {
                    stray.push_back(mail);
                    continue;
                }
                ++usersCompared;
                std::string what;
                int n = CountAttributeMismatches(*entry, *other->second, &what);
                if (n) {
                    attributeMismatches += n;
                    if (attributeMismatches <= 20)
                        std::printf("ATTRIBUTE %s %s: %s\n", p.text.c_str(), mail.c_str(),
                                    what.c_str());
                }
            }
            // The agent finds more than the prefixes of whole attribute
            // values (words inside names, folded letters): its users that
            // the second server does not find are counted, not a
            // difference.
            if (!stray.empty()) {
                added += stray.size();
                std::printf("ADDED %s: %s %zu entries, not found by %s (%zu entries): %s\n",
                            p.text.c_str(), o.label.c_str(), ca, o.label2.c_str(), callCount,
                            Join(stray, 8).c_str());
            }
            if (ma.size() != ca) {
                ++different;
                std::printf("DIFFERENT %s: %s %zu entries, %zu distinct addresses\n",
                            p.text.c_str(), o.label.c_str(), ca, ma.size());
            }
            continue;
        }
        ++compared;
        auto ma = ByMail(ea), mb = ByMail(eb);
        std::vector<std::string> onlyA, onlyB;
        for (const auto &[mail, entry] : ma) {
            auto other = mb.find(mail);
            if (other == mb.end()) {
                onlyA.push_back(mail);
                continue;
            }
            ++usersCompared;
            std::string what;
            int n = CountAttributeMismatches(*entry, *other->second, &what);
            if (n) {
                attributeMismatches += n;
                if (attributeMismatches <= 20)
                    std::printf("ATTRIBUTE %s %s: %s\n", p.text.c_str(), mail.c_str(),
                                what.c_str());
            }
        }
        for (const auto &kv : mb)
            if (!ma.count(kv.first)) onlyB.push_back(kv.first);
        if (!onlyA.empty()) {
            added += onlyA.size();
            std::printf("ADDED %s: %s %zu entries, %s %zu entries; only %s: %s\n", p.text.c_str(),
                        o.label.c_str(), ca, o.label2.c_str(), cb, o.label.c_str(),
                        Join(onlyA, 8).c_str());
        }
        if (!onlyB.empty() || ma.size() != ca || mb.size() != cb) {
            ++different;
            std::printf("DIFFERENT %s: %s %zu entries, %s %zu entries; only %s: %s; only %s: %s\n",
                        p.text.c_str(), o.label.c_str(), ca, o.label2.c_str(), cb, o.label.c_str(),
                        Join(onlyA, 8).c_str(), o.label2.c_str(), Join(onlyB, 8).c_str());
        }
    }
    std::printf(
        "COMPARE prefixes=%zu compared=%zu skipped=%zu subset_checked=%zu different=%zu failed=%zu "
        "users_compared=%zu attribute_mismatches=%zu added=%zu\n",
        prefixes.size(), compared, skipped, subsetChecked, different, failed, usersCompared,
        attributeMismatches, added);
    std::fflush(stdout);
    return (different || failed || attributeMismatches || compared == 0) ? 1 : 0;
}

// ---------------------------------------------------------------------------

void Usage(FILE *to) {
    std::fprintf(
        to,
        "usage: ldapload --port P --prefixes FILE [--base DN] [--connections N]\n"
        "                [--duration S] [--warmup S] [--max-searches N] [--sizelimit N]\n"
        "                [--filter TEMPLATE] [--label NAME] [--no-bind] [--webmail]\n"
        "       ldapload --compare --port P --base DN --port2 Q --base2 DN2 --prefixes FILE\n"
        "                [--sizelimit N] [--label NAME] [--label2 NAME]\n"
        "Searches 127.0.0.1 with TEMPLATE (default %s), every %%s\n"
        "replaced by a prefix from FILE.\n",
        kDefaultFilter);
}

bool ParseInt(const char *text, long long min, long long max, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max) return false;
    *out = v;
    return true;
}

bool ParseSeconds(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = std::strtod(text, &end);
    if (errno || end == text || *end || !(v >= 0) || v > kMaxSeconds) return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s (Velmora address book) %s\n", "ldapload", VELMORA_VERSION);
            return 0;
        }
        if (arg == "--compare") {
            o.compare = true;
            continue;
        }
        if (arg == "--no-bind") {
            o.bind = false;
            continue;
        }
        if (arg == "--webmail") {
            o.webmail = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "ldapload: %s needs a value\n", arg.c_str());
            return 2;
        }
        const char *value = argv[++i];
        long long n = 0;
        bool ok = true;
        if (arg == "--port") {
            ok = ParseInt(value, 1, 65535, &n);
            o.port = static_cast<int>(n);
        } else if (arg == "--port2") {
            ok = ParseInt(value, 1, 65535, &n);
            o.port2 = static_cast<int>(n);
        } else if (arg == "--connections") {
            ok = ParseInt(value, 1, kMaxConnections, &n);
            o.connections = static_cast<int>(n);
        } else if (arg == "--max-searches") {
            ok = ParseInt(value, 1, 1000000000, &n);
            o.maxSearches = static_cast<uint64_t>(n);
        } else if (arg == "--sizelimit") {
            ok = ParseInt(value, 0, 1000000, &n);
            o.sizeLimit = static_cast<int>(n);
        } else if (arg == "--duration")
            ok = ParseSeconds(value, &o.duration) && o.duration > 0;
        else if (arg == "--warmup")
            ok = ParseSeconds(value, &o.warmup);
        else if (arg == "--base")
            o.base = value;
        else if (arg == "--base2")
            o.base2 = value;
        else if (arg == "--prefixes")
            o.prefixesPath = value;
        else if (arg == "--filter")
            o.filter = value;
        else if (arg == "--label")
            o.label = value;
        else if (arg == "--label2")
            o.label2 = value;
        else if (arg == "--host") {
            // Load is only ever sent to this machine.
            o.host = value;
            ok = o.host == "127.0.0.1" || o.host == "localhost";
        } else {
            std::fprintf(stderr, "ldapload: unknown option %s\n", arg.c_str());
            Usage(stderr);
            return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "ldapload: bad value for %s: %s\n", arg.c_str(), value);
            return 2;
        }
    }
    if (o.port == 0 || o.prefixesPath.empty() || (o.compare && o.port2 == 0)) {
        Usage(stderr);
        return 2;
    }
    if (o.warmup + o.duration > kMaxSeconds) {
        std::fprintf(stderr, "ldapload: warm-up and duration together exceed %.0f s\n",
                     kMaxSeconds);
        return 2;
    }
    std::vector<PrefixEntry> prefixes;
    if (!LoadPrefixes(o.prefixesPath, &prefixes)) return 2;
    return o.compare ? RunCompare(o, prefixes) : RunLoad(o, prefixes);
}
