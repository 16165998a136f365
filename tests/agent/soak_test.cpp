// LONG-RUNNING: the agent under a bounded soak (VELMORA_SOAK_SECONDS,
// default 30 s; label this program for long runs).
//
// The real agent on a free loopback port, rebuilding its index files every
// two seconds ("Velmora:Time Interval: S2") while the directory is written
// to, serves 32 client threads that mix everything clients do: anonymous
// and password binds (right and wrong), the searches mail clients send,
// pipelined requests, abrupt disconnects, malformed and truncated requests,
// and clients that send half a message and stall.  Then SIGTERM.
//
// It passes when every well-formed search got exactly the right answer
// (worked out from what the test put into the directory: the users, their
// attributes and privacy levels, the personal address books), no
// connection was refused, every malformed request ended its connection
// without a response, the agent stayed within its memory bound, its
// threads went back to where they started, and it stopped in order with
// status 0.
//
// A search that overlaps a swap of the index files reads the pair it
// started on to its end, so its answer is as complete as any other.  Such
// searches are recognised by the files' inode numbers changing while they
// ran and counted apart; every answer that left a user out is counted as
// short, and there must be none.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

constexpr int kClientThreads = 32;
constexpr int kDefaultSeconds = 30;
// Longest wait for one response; generous for sanitizer builds on 2 cores.
constexpr int kReplyMs = 15000;
// The agent's idle limit in this test: a stalled client is closed after it.
constexpr int kIdleLimitMs = 2000;
// At most this many clients stall at once.
constexpr int kMaxStalled = 4;
// Users added to the growing container during the run ("soak" finds them
// all: two index names each, within the 256 entries a search collects).
constexpr int kMaxGrowingUsers = 100;
// Peak resident memory the agent may reach.  Sanitizer builds keep freed
// memory in quarantine and shadow memory beside it.
#ifdef VELMORA_SANITIZED
constexpr long kMemoryBoundKiB = 3L << 20;
#else
constexpr long kMemoryBoundKiB = 256L << 10;
#endif

const char kGivenNames[][8] = {"Alice", "Bob",   "Carol", "Dave", "Erin",
                               "Frank", "Grace", "Heidi", "Ivan", "Judy"};
const char kSurnames[][8] = {"Smith", "Jones", "Brown", "Taylor", "Wilson", "Moore"};
// The user whose telephone number the writer keeps changing.
const char kToggledUser[] = "bjones";
const char kToggledPhones[2][24] = {"+44 20 7946 0999", "+44 20 7946 0888"};

int SoakSeconds() {
    const char *text = getenv("VELMORA_SOAK_SECONDS");
    int seconds = text ? atoi(text) : 0;
    return seconds > 0 ? seconds : kDefaultSeconds;
}

std::string Lower(std::string s) {
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
    return text.size() >= prefix.size() && Lower(text.substr(0, prefix.size())) == Lower(prefix);
}

/* ---- what the test puts into the directory ---------------------------- */

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct Entry {
    std::string dn;
    Attributes attributes;
    bool operator==(const Entry &o) const { return dn == o.dn && attributes == o.attributes; }
};

struct StableUser {
    std::string shortName, given, surname, fullName, phone, ou, mail, password;
    int privacy = 0;
    std::vector<std::string> book;  // personal address-book values
};

std::string Base64(const std::string &bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) v |= (unsigned char)bytes[i + 2];
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

std::vector<StableUser> MakeUsers() {
    std::vector<StableUser> users;
    int n = 0;
    for (const char *surname : kSurnames) {
        for (const char *given : kGivenNames) {
            StableUser u;
            u.given = given;
            u.surname = surname;
            u.shortName = Lower(std::string(1, given[0]) + surname);
            u.fullName = u.given + " " + u.surname;
            char phone[32];
            snprintf(phone, sizeof phone, "+44 20 7946 %04d", n);
            u.phone = phone;
            u.ou = "Dept " + std::to_string(n % 7);
            u.mail = u.shortName + "@acme.example";
            u.password = "pw-" + u.shortName;
            // Wilsons show only cn and mail, Moores are never listed.
            u.privacy = std::string(surname) == "Wilson"  ? 1
                        : std::string(surname) == "Moore" ? 2
                                                          : 0;
            users.push_back(u);
            n++;
        }
    }
    for (StableUser &u : users) {
        if (u.shortName == "asmith") {
            u.book = {"0\rmary@home.example\rMary\rSmith\r+1 555 0100\r\r\r\r\r\r\r",
                      "0\rpeter@club.example\rPeter\rParker\r\r\r\r\r\r\rfriend from the club\r\r",
                      "0\rzed@zulu.example\rZed\rZulu\r\r\r\r\r\r\r\r"};
        }
        if (u.shortName == kToggledUser)
            u.book = {"0\rgran@home.example\rGrace\rJones\r\r\r\r\r\r\rgrandmother\r\r"};
    }
    return users;
}

std::string DirectoryText(int port, const std::vector<StableUser> &users) {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\nVelmora:Official Name: acme.example\n"
        "Velmora:Context: \\ACME\\Staff\nVelmora:Context: \\ACME\\Soak\n\n"
        "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
        "Velmora:Port: " +
        std::to_string(port) +
        "\nVelmora:LDAP Options: 32\n"
        "Velmora:Time Interval: S2\nVelmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
        "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
        "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
        "dn: \\ACME\\Soak\nobjectClass: Container\n\n";
    for (const StableUser &u : users) {
        text +=
            "dn: \\ACME\\Staff\\" + u.shortName + "\nobjectClass: User\nGiven Name: " + u.given +
            "\nSurname: " + u.surname + "\nFull Name: " + u.fullName +
            "\nTelephone Number: " + (u.shortName == kToggledUser ? kToggledPhones[0] : u.phone) +
            "\nOU: " + u.ou + "\nInternet EMail Address: " + u.mail +
            "\nuserPassword: " + u.password + "\n";
        if (u.privacy) text += "Velmora:Privacy: " + std::to_string(u.privacy) + "\n";
        for (const std::string &v : u.book) text += "Velmora:Addressbook:: " + Base64(v) + "\n";
        text += "\n";
    }
    return text;
}

std::string GrowingName(int i) {
    char name[16];
    snprintf(name, sizeof name, "soak%04d", i);
    return name;
}

std::string GrowingUserText(int i) {
    char surname[8];
    snprintf(surname, sizeof surname, "%04d", i);
    return "dn: \\ACME\\Soak\\" + GrowingName(i) +
           "\nobjectClass: User\nGiven Name: Soak\nSurname: " + surname +
           "\nInternet EMail Address: " + GrowingName(i) + "@acme.example\n\n";
}

Entry GrowingEntry(int i) {
    char surname[8];
    snprintf(surname, sizeof surname, "%04d", i);
    return {"cn=" + GrowingName(i),
            {{"mail", GrowingName(i) + "@acme.example"},
             {"givenName", "Soak"},
             {"sn", surname},
             {"cn", std::string("Soak ") + surname}}};
}

/* ---- the expected answers --------------------------------------------- */

// The user's entry as the agent sends it at its privacy level (phone given).
Entry UserEntry(const StableUser &u, const std::string &phone) {
    Entry e{"cn=" + u.shortName, {}};
    if (u.privacy > 0) {
        e.attributes = {{"cn", u.shortName}, {"mail", u.mail}};
    } else {
        e.attributes = {{"mail", u.mail},   {"givenName", u.given},     {"sn", u.surname},
                        {"cn", u.fullName}, {"telephoneNumber", phone}, {"o", u.ou}};
    }
    return e;
}

// A term finds a user when one of its index names starts with it.
bool Finds(const StableUser &u, const std::string &term) {
    for (const std::string &name : {u.shortName, u.given, u.surname, u.fullName})
        if (StartsWithNoCase(name, term)) return true;
    return false;
}

std::vector<std::string> Fields(const std::string &value) {
    std::vector<std::string> fields(1);
    for (char c : value) {
        if (c == '\r') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    fields.resize(std::max<size_t>(fields.size(), 11));
    return fields;
}

// Fields 1 to 8 match by prefix, fields 9 and 10 anywhere.
bool PersonalMatches(const std::string &value, const std::string &term) {
    std::vector<std::string> f = Fields(value);
    for (int k = 1; k <= 8; k++)
        if (StartsWithNoCase(f[k], term)) return true;
    for (int k = 9; k <= 10; k++)
        if (Lower(f[k]).find(Lower(term)) != std::string::npos) return true;
    return false;
}

Entry PersonalEntry(const std::string &value) {
    std::vector<std::string> f = Fields(value);
    Entry e{"cn=" + f[2] + " " + f[3],
            {{"mail", f[1]}, {"givenName", f[2]}, {"sn", f[3]}, {"cn", f[2] + " " + f[3]}}};
    if (!f[4].empty()) e.attributes.push_back({"telephoneNumber", f[4]});
    e.attributes.push_back({"o", "Personal"});
    return e;
}

/* ---- the wire --------------------------------------------------------- */

const char *kFilterShapes[] = {
    "(cn=%s*)",
    "(|(cn=%s*)(sn=%s*))",
    "(|(cn=*%s*)(mail=*%s*)(givenName=*%s*)(sn=*%s*))",          // Thunderbird
    "(|(cn=%s*)(sn=%s*)(givenName=%s*)(mail=%s*)(fileAs=%s*))",  // Evolution
    "(&(cn=%s*)(objectClass=person))",
};

const char *kTerms[] = {"al",  "bo",  "car",    "da",   "er",          "fr",  "gr",
                        "he",  "iv",  "ju",     "smi",  "jon",         "bro", "tay",
                        "wil", "moo", "asmith", "judy", "alice smith", "x",   "soak"};

// Encodes a filter in the string notation above (substrings, AND, OR and
// present/equality parts, as these shapes need).
Bytes EncodeFilter(const std::string &text, size_t *pos) {
    if (text[*pos] != '(') return {};
    (*pos)++;
    char op = text[*pos];
    if (op == '&' || op == '|') {
        (*pos)++;
        Bytes parts;
        while (text[*pos] == '(') {
            Bytes part = EncodeFilter(text, pos);
            parts.insert(parts.end(), part.begin(), part.end());
        }
        (*pos)++;  // ')'
        return BerTlv(op == '&' ? 0xa0 : 0xa1, parts);
    }
    size_t close = text.find(')', *pos);
    std::string item = text.substr(*pos, close - *pos);
    *pos = close + 1;
    size_t eq = item.find('=');
    std::string attribute = item.substr(0, eq), value = item.substr(eq + 1);
    if (value.find('*') == std::string::npos)
        return BerTlv(0xa3, Concat({BerText(0x04, attribute), BerText(0x04, value)}));
    if (value == "*") return BerText(0x87, attribute);
    // Components: initial, any..., final.
    Bytes components;
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t star = value.find('*', start);
        pieces.push_back(value.substr(start, star == std::string::npos ? star : star - start));
        if (star == std::string::npos) break;
        start = star + 1;
    }
    for (size_t i = 0; i < pieces.size(); i++) {
        if (pieces[i].empty()) continue;
        uint8_t kind = i == 0 ? 0x80 : i + 1 == pieces.size() ? 0x82 : 0x81;
        Bytes c = BerText(kind, pieces[i]);
        components.insert(components.end(), c.begin(), c.end());
    }
    return BerTlv(0xa4, Concat({BerText(0x04, attribute), BerTlv(0x30, components)}));
}

Bytes FilterFor(const char *shape, const std::string &term) {
    std::string text;
    for (const char *p = shape; *p; p++) {
        if (p[0] == '%' && p[1] == 's') {
            text += term;
            p++;
        } else {
            text += *p;
        }
    }
    size_t pos = 0;
    return EncodeFilter(text, &pos);
}

/* ---- the soak --------------------------------------------------------- */

struct Stats {
    std::atomic<long> searches{0}, exact{0}, overlapped{0}, shortAnswers{0}, binds{0},
        refusedBinds{0}, malformed{0}, abrupt{0}, stalled{0}, connectFailures{0}, failures{0};
};

class Soak {
  public:
    Soak(int port, std::string dbPath, std::string dbf, std::vector<StableUser> users)
        : port_(port), dbPath_(std::move(dbPath)), dbf_(std::move(dbf)), users_(std::move(users)) {}

    void Fail(const std::string &what) {
        stats.failures++;
        std::lock_guard<std::mutex> guard(lock_);
        if (messages_.size() < 20) messages_.push_back(what);
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> guard(lock_);
        return messages_;
    }

    // The client threads' loop: one kind of client after the other.
    void Client(unsigned seed, long deadline) {
        std::mt19937 random(seed);
        while (NowMs() < deadline) {
            int kind = (int)(random() % 100);
            if (kind < 30) {
                Searching(random, nullptr);
            } else if (kind < 50) {
                Searching(random, &users_[random() % users_.size()]);
            } else if (kind < 58) {
                WrongPassword(random);
            } else if (kind < 66) {
                Pipelined(random);
            } else if (kind < 76) {
                Abrupt(random);
            } else if (kind < 88) {
                Malformed(random);
            } else if (kind < 94) {
                Truncated(random);
            } else {
                Stalled(random);
            }
        }
    }

    // Adds the growing users, changes one user's telephone number and
    // rewrites attributes the agent does not show, until the deadline: the
    // agent serves each change through its change follower and its
    // rebuilds, during the searches.
    void Writer(long deadline) {
        std::mt19937 random(7);
        for (int round = 0; NowMs() < deadline; round++) {
            std::string error;
            if (growing_.load() < kMaxGrowingUsers) {
                // Counted as being added first: the agent follows the
                // directory's changes and may serve the user before the
                // import has returned here.
                adding_ = growing_.load() + 1;
                if (DirectoryImportText(dbPath_, GrowingUserText(growing_.load()), "soak", &error))
                    growing_++;
                else
                    Fail("growing user not added: " + error);
            }
            if (!DirectorySetAttribute(dbPath_, std::string("\\ACME\\Staff\\") + kToggledUser,
                                       "Telephone Number", {kToggledPhones[round % 2]}, &error))
                Fail("telephone number not changed: " + error);
            const StableUser &u = users_[random() % users_.size()];
            if (!DirectorySetAttribute(dbPath_, "\\ACME\\Staff\\" + u.shortName,
                                       "Velmora:Accounting Data",
                                       {"Audit:" + std::to_string(round) + ","}, &error))
                Fail("accounting data not written: " + error);
            usleep(200000);
        }
    }

    Stats stats;

  private:
    int Connect() {
        int fd = ConnectLoopback(port_);
        if (fd < 0) stats.connectFailures++;
        return fd;
    }

    // Inode numbers of the two index files: they change at every swap.
    std::pair<ino_t, ino_t> IndexFiles() {
        struct stat a, b;
        ino_t uid = stat((dbf_ + "/addruid.btr").c_str(), &a) == 0 ? a.st_ino : 0;
        ino_t dn = stat((dbf_ + "/addrdn.btr").c_str(), &b) == 0 ? b.st_ino : 0;
        return {uid, dn};
    }

    // Reads responses up to and including the SearchResultDone of id.
    bool ReadSearch(int fd, int id, std::vector<Entry> *entries, const std::string &what) {
        for (int guard = 0; guard < 2000; guard++) {
            Bytes m = ReadLdapMessage(fd, kReplyMs);
            LdapResponse r = ParseResponse(m);
            if (m.empty() || !r.valid) {
                Fail(what + ": no complete answer");
                return false;
            }
            if (r.messageID != id) {
                Fail(what + ": answer with message ID " + std::to_string(r.messageID));
                return false;
            }
            if (r.operationTag == 0x64) {
                entries->push_back(Entry{r.objectName, r.attributes});
                continue;
            }
            if (r.operationTag != 0x65 || r.resultCode != 0) {
                Fail(what + ": search ended with " + std::to_string(r.operationTag) + "/" +
                     std::to_string(r.resultCode));
                return false;
            }
            return true;
        }
        Fail(what + ": endless answer");
        return false;
    }

    bool ReadBind(int fd, int id, int code, const std::string &what) {
        Bytes m = ReadLdapMessage(fd, kReplyMs);
        LdapResponse r = ParseResponse(m);
        if (m.empty() || !r.valid || r.operationTag != 0x61 || r.messageID != id ||
            r.resultCode != code) {
            Fail(what + ": bind answer " + HexBytes(m) + ", expected code " + std::to_string(code));
            return false;
        }
        return true;
    }

    // Compares an answer with the directory: every entry sent must be
    // right, and every expected one sent (else the answer is short).
    void Check(const std::string &term, const StableUser *bound, const std::vector<Entry> &got,
               bool overlapped, int growingBefore, const std::string &what) {
        std::map<std::string, std::vector<Entry>> expected;  // dn -> acceptable forms
        for (const StableUser &u : users_) {
            if (u.privacy == 2 || !Finds(u, term)) continue;
            if (u.shortName == kToggledUser) {
                expected[UserEntry(u, u.phone).dn] = {UserEntry(u, kToggledPhones[0]),
                                                      UserEntry(u, kToggledPhones[1])};
            } else {
                expected[UserEntry(u, u.phone).dn] = {UserEntry(u, u.phone)};
            }
        }
        std::vector<Entry> personal;
        if (bound)
            for (const std::string &v : bound->book)
                if (PersonalMatches(v, term)) personal.push_back(PersonalEntry(v));

        // Directory entries come first, then the personal ones.
        size_t directoryCount = got.size() >= personal.size() ? got.size() - personal.size() : 0;
        std::vector<Entry> gotPersonal(got.begin() + directoryCount, got.end());
        std::set<std::string> seen;
        int growing = 0;
        std::set<int> growingSeen;
        for (size_t i = 0; i < directoryCount; i++) {
            const Entry &e = got[i];
            if (!seen.insert(e.dn).second) {
                Fail(what + ": " + e.dn + " sent twice");
                continue;
            }
            if (term == "soak" && e.dn.rfind("cn=soak", 0) == 0) {
                int n = atoi(e.dn.c_str() + 7);
                if (!(e == GrowingEntry(n))) Fail(what + ": wrong entry for " + e.dn);
                growingSeen.insert(n);
                growing++;
                continue;
            }
            auto it = expected.find(e.dn);
            if (it == expected.end()) {
                Fail(what + ": unexpected entry " + e.dn);
                continue;
            }
            if (std::find(it->second.begin(), it->second.end(), e) == it->second.end())
                Fail(what + ": wrong attributes for " + e.dn);
        }
        if (gotPersonal != personal) Fail(what + ": personal entries differ");
        // The growing users found are the first ones added, none missing
        // between them, and none the writer had not added yet.
        int added = adding_.load();
        if (growing > added || (growing > 0 && *growingSeen.rbegin() != growing - 1))
            Fail(what + ": growing users " + std::to_string(growing) + " of " +
                 std::to_string(added));
        bool complete =
            seen.size() - growing == expected.size() && gotPersonal.size() == personal.size();
        (void)growingBefore;
        if (overlapped) stats.overlapped++;
        if (!complete) {
            stats.shortAnswers++;
            Fail(what + (overlapped ? " (overlapping a swap): " : ": ") +
                 std::to_string(seen.size() - growing) + " directory entries, expected " +
                 std::to_string(expected.size()));
        } else {
            stats.exact++;
        }
    }

    // One search on an open connection, checked.
    bool SearchAndCheck(int fd, int id, std::mt19937 &random, const StableUser *bound) {
        std::string term = kTerms[random() % (sizeof kTerms / sizeof *kTerms)];
        const char *shape =
            kFilterShapes[random() % (sizeof kFilterShapes / sizeof *kFilterShapes)];
        std::string what = std::string("search ") + shape + " for " + term +
                           (bound ? " as " + bound->shortName : "");
        auto before = IndexFiles();
        int growingBefore = growing_.load();
        if (!SendAll(fd,
                     EncodeSearchRequest(id, random() % 2 ? "" : "c=US", FilterFor(shape, term)))) {
            Fail(what + ": send failed");
            return false;
        }
        std::vector<Entry> entries;
        if (!ReadSearch(fd, id, &entries, what)) return false;
        stats.searches++;
        Check(term, bound, entries, IndexFiles() != before, growingBefore, what);
        return true;
    }

    void Searching(std::mt19937 &random, const StableUser *bound) {
        int fd = Connect();
        if (fd < 0) return;
        std::string what = bound ? "bind as " + bound->shortName : "anonymous bind";
        SendAll(fd,
                EncodeBindRequest(1, bound ? bound->shortName : "", bound ? bound->password : ""));
        if (ReadBind(fd, 1, 0, what)) {
            stats.binds++;
            int searches = 1 + (int)(random() % 3);
            for (int i = 0; i < searches; i++)
                if (!SearchAndCheck(fd, 2 + i, random, bound)) break;
            if (random() % 2) SendAll(fd, EncodeUnbindRequest(9));
        }
        close(fd);
    }

    void WrongPassword(std::mt19937 &random) {
        const StableUser &u = users_[random() % users_.size()];
        int fd = Connect();
        if (fd < 0) return;
        SendAll(fd, Concat({EncodeBindRequest(1, u.shortName, u.password + "x"),
                            EncodeSearchRequest(2, "", SubstringsFilter("cn", "a"))}));
        if (ReadBind(fd, 1, 49, "wrong password for " + u.shortName)) {
            stats.refusedBinds++;
            if (!WaitForClose(fd, kReplyMs)) Fail("connection left open after a wrong password");
        }
        close(fd);
    }

    // A bind and two searches in one packet.
    void Pipelined(std::mt19937 &random) {
        const StableUser &u = users_[random() % users_.size()];
        std::string first = kTerms[random() % (sizeof kTerms / sizeof *kTerms)];
        std::string second = kTerms[random() % (sizeof kTerms / sizeof *kTerms)];
        int fd = Connect();
        if (fd < 0) return;
        auto before = IndexFiles();
        int growingBefore = growing_.load();
        SendAll(fd, Concat({EncodeBindRequest(1, u.shortName, u.password),
                            EncodeSearchRequest(2, "", SubstringsFilter("cn", first)),
                            EncodeSearchRequest(3, "", SubstringsFilter("sn", second))}));
        std::vector<Entry> a, b;
        if (ReadBind(fd, 1, 0, "pipelined bind") && ReadSearch(fd, 2, &a, "pipelined " + first) &&
            ReadSearch(fd, 3, &b, "pipelined " + second)) {
            stats.binds++;
            stats.searches += 2;
            bool overlapped = IndexFiles() != before;
            Check(first, &u, a, overlapped, growingBefore, "pipelined search for " + first);
            Check(second, &u, b, overlapped, growingBefore, "pipelined search for " + second);
        }
        close(fd);
    }

    // Requests and then gone: mid-answer, mid-request, or at once.
    void Abrupt(std::mt19937 &random) {
        int fd = Connect();
        if (fd < 0) return;
        Bytes request = Concat({EncodeBindRequest(1, "", ""),
                                EncodeSearchRequest(2, "", SubstringsFilter("cn", "a"))});
        SendAll(fd, request);
        if (random() % 2) ReadLdapMessage(fd, kReplyMs);  // the bind answer, then away
        if (random() % 2) {
            struct linger l = {1, 0};  // a reset instead of a close
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd);
        stats.abrupt++;
    }

    // Requests the agent must refuse by ending the connection: another tag
    // than a message's, a field with the wrong tag (without a word), a length
    // longer than any request may be (with a Notice of Disconnection).
    void Malformed(std::mt19937 &random) {
        static const std::vector<Bytes> requests = {
            FromHex("ff ff ff ff ff ff"),
            FromHex("30 03 04 01 00"),
            FromHex("30 84 7f ff ff ff 02 01 01"),
            FromHex("30 0c 02 01 01 60 07 04 01 03 04 00 80 00"),  // version tagged 04
            // A search whose scope is tagged INTEGER.
            FromHex("30 25 02 01 02 63 20 04 00 02 01 02 0a 01 00 02 01 00 02 01 00 01 01 00"
                    " a4 0b 04 02 63 6e 30 05 80 03 73 6d 69 30 00"),
            Concat({EncodeBindRequest(1, "", ""), FromHex("30 05 02 01 02 63 00")}),
        };
        const Bytes &request = requests[random() % requests.size()];
        int fd = Connect();
        if (fd < 0) return;
        SendAll(fd, request);
        // The anonymous bind of the last one is answered; nothing else is.
        if (request.size() > 14 && request[5] == 0x60)
            ReadBind(fd, 1, 0, "bind before a malformed search");
        Bytes extra = ReadLdapMessage(fd, kReplyMs);
        // A request over the size limit is told so by a Notice of
        // Disconnection (message ID 0, protocolError) before the close.
        if (request.size() == 9 && request[1] == 0x84 && !extra.empty()) {
            LdapResponse notice = ParseLdapResult(extra);
            if (!notice.valid || notice.messageID != 0 || notice.operationTag != 0x78 ||
                notice.resultCode != 2)
                Fail("oversized request answered otherwise: " + HexBytes(extra));
            extra = ReadLdapMessage(fd, kReplyMs);
        }
        if (!extra.empty())
            Fail("malformed request answered: " + HexBytes(request));
        else if (!WaitForClose(fd, kReplyMs))
            Fail("malformed request left open: " + HexBytes(request));
        close(fd);
        stats.malformed++;
    }

    void Truncated(std::mt19937 &random) {
        Bytes request = EncodeSearchRequest(2, "", SubstringsFilter("cn", "smi"));
        int fd = Connect();
        if (fd < 0) return;
        request.resize(1 + random() % (request.size() - 1));
        SendAll(fd, request);
        close(fd);
        stats.abrupt++;
    }

    // Half a message, then silence: the agent closes it at its idle limit.
    void Stalled(std::mt19937 &random) {
        if (stalling_.fetch_add(1) >= kMaxStalled) {
            stalling_--;
            Truncated(random);
            return;
        }
        int fd = Connect();
        if (fd >= 0) {
            Bytes request = EncodeBindRequest(1, "asmith", "pw-asmith");
            request.resize(request.size() / 2);
            SendAll(fd, request);
            if (!WaitForClose(fd, kIdleLimitMs + kReplyMs)) Fail("stalled client never closed");
            close(fd);
            stats.stalled++;
        }
        stalling_--;
    }

    int port_;
    std::string dbPath_, dbf_;
    std::vector<StableUser> users_;
    std::atomic<int> growing_{0};
    std::atomic<int> adding_{0};  // the growing users added, or being added
    std::atomic<int> stalling_{0};
    std::mutex lock_;
    std::vector<std::string> messages_;  // guarded by lock_
};

long StatusKiB(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    return -1;
}

int Threads(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

TEST(SoakLong, MixedClientsWhileTheIndexIsRebuiltAndTheDirectoryWritten) {
    const int seconds = SoakSeconds();
    const int port = FindFreePort();
    ASSERT_GT(port, 0);
    std::vector<StableUser> users = MakeUsers();
    DirectoryFixture directory(DirectoryText(port, users));
    std::string dbf = directory.folder() + "/dbf";
    // Every client of the soak comes from 127.0.0.1 and a third of its
    // binds are wrong on purpose: with the failed-bind budgets at their
    // default (ten tries per address, one more every 2 s) the good binds
    // would queue behind them for minutes.  A millisecond's interval keeps
    // the budgets' code in the soak's path.
    AgentProcess agent(
        {"VELMORA_DIRECTORY=" + directory.dbPath(),
         "VELMORA_IDLE_LIMIT_MS=" + std::to_string(kIdleLimitMs), "VELMORA_BIND_DELAY_MAX_MS=1"},
        port);
    ASSERT_TRUE(agent.running());
    WaitUntil([&] { return access((dbf + "/addrdn.btr").c_str(), F_OK) == 0; }, 20000, 20);
    ASSERT_EQ(access((dbf + "/addrdn.btr").c_str(), F_OK), 0) << agent.Stderr();
    ASSERT_TRUE(WaitForIndexInService(port, 20000)) << agent.Stderr();
    usleep(200000);
    const int threadsBefore = Threads(agent.pid());

    Soak soak(port, directory.dbPath(), dbf, users);
    long deadline = NowMs() + seconds * 1000L;
    std::vector<std::thread> threads;
    threads.emplace_back([&] { soak.Writer(deadline); });
    for (int i = 0; i < kClientThreads; i++)
        threads.emplace_back([&, i] { soak.Client(1000 + i, deadline); });
    for (std::thread &t : threads) t.join();

    const Stats &s = soak.stats;
    std::cout << "soak of " << seconds << " s: " << s.searches << " searches (" << s.exact
              << " exact, " << s.shortAnswers << " short, " << s.overlapped
              << " overlapping a swap), " << s.binds << " binds, " << s.refusedBinds
              << " wrong passwords, " << s.malformed << " malformed, " << s.abrupt
              << " abrupt or truncated, " << s.stalled << " stalled\n";
    for (const std::string &m : soak.Messages()) ADD_FAILURE() << m;
    EXPECT_EQ(s.failures.load(), 0);
    EXPECT_EQ(s.shortAnswers.load(), 0) << "answers that left users out";
    EXPECT_EQ(s.connectFailures.load(), 0) << "connections refused";
    EXPECT_GT(s.exact.load(), 0);
    EXPECT_GT(s.malformed.load(), 0);
    EXPECT_TRUE(agent.running());

    long peak = StatusKiB(agent.pid(), "VmHWM:");
    std::cout << "agent peak resident memory " << peak << " KiB\n";
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, kMemoryBoundKiB);
    // Every connection thread has ended once the clients are gone.
    WaitUntil([&] { return Threads(agent.pid()) <= threadsBefore; }, kIdleLimitMs + 15000, 50);
    EXPECT_LE(Threads(agent.pid()), threadsBefore) << "connection threads left behind";

    EXPECT_EQ(agent.Stop(15000), 0);
    std::string out = agent.Stdout();
    EXPECT_NE(out.find("\rPINDAR: Shutdown complete\n"), std::string::npos) << out;
    // In sanitizer builds the agent would have reported any fault here.
    EXPECT_EQ(agent.Stderr().find("Sanitizer"), std::string::npos)
        << agent.Stderr().substr(0, 4000);
}

}  // namespace
