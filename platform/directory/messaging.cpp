// The messaging server's support calls (MSG...), the date helper and the
// module revision register, answering from the directory database.
#include "messaging.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "services.h"
#include "store.h"
#include "volume.h"

using namespace velmora_directory;

namespace {

const char kServerClass[] = "Messaging Server";
const char kDisabledFeatures[] = "Velmora:Disabled Features";
constexpr size_t kMaxRevisions = 64;
constexpr size_t kRevisionText = 64;

// Lock order: ServerMutex, then the pool's mutex (store.cpp); the pool never
// calls back into this file.
//
// The server's name, worked out once per open database.  Old texts are kept
// (never freed) because callers hold the pointer for the life of the
// process.  Guarded by ServerMutex.
std::mutex ServerMutex;
std::list<std::string> ServerNames;
uint64_t ServerEpoch = 0;
const char *ServerName = "";

// Module revisions, guarded by RevisionMutex.
std::mutex RevisionMutex;
std::vector<std::pair<std::string, std::string>> Revisions;

// The one object of class "Messaging Server"; "" (reported) otherwise.
std::string FindServerObject() {
    const char *env = std::getenv("VELMORA_SERVER");
    if (env && *env) {
        ObjectInfo info;
        int found = LookupObject(env, &info);
        if (found == 1) return info.EffectiveName();
        if (found == 0) {
            std::string m = std::string("VELMORA_SERVER names ") + env +
                            ", which is not an object of the directory";
            ReportOnce("server-env", m.c_str());
        }
        return std::string();
    }
    Lease lease;
    if (lease.state() != LEASE_OK) return std::string();
    StoreStatement *st = lease.Statement(STMT_FIND_CLASS);
    if (!st) return std::string();
    st->BindText(1, kServerClass);
    std::vector<std::string> names;
    StepResult rc;
    while ((rc = st->Step()) == STEP_ROW) names.push_back(st->String(0));
    st->Reset();
    if (rc != STEP_DONE) {
        ReportStorageError("cannot look for the messaging server", lease.store());
        return std::string();
    }
    if (names.size() == 1) return names[0];
    std::string m = "the directory " + TargetDisplayName(PoolPath()) +
                    (names.empty() ? " has no object of class \"Messaging Server\""
                                   : " has several objects of class \"Messaging Server\"; set "
                                     "VELMORA_SERVER to the one to use");
    ReportOnce("server-class", m.c_str());
    return std::string();
}

bool ResolveWith(const char *name, DDBValueStruct *vs, char *out, size_t size) {
    return ResolveName(name, vs ? vs->context : nullptr, out, size);
}

// The first value of the server object's attribute ("" when none).
std::string ServerAttribute(const char *attribute) {
    const char *server = MSGGetServerDN(nullptr);
    if (!server[0]) return std::string();
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    std::string value;
    if (ReadAttribute(server, attribute, &vs, nullptr) > 0) value = vs.values[0];
    DDBDestroyValueStruct(&vs);
    return value;
}

// Runs the statement (text bound as ?1) and adds each (id, name) row.
bool CollectUsers(StatementId id, const std::string &text,
                  std::set<std::pair<int64_t, std::string>> *users) {
    if (id == STMT_FIND_SHORT && FindShortNameInBatch(text, users)) return true;
    Lease lease;
    if (lease.state() != LEASE_OK) return false;
    StoreStatement *st = lease.Statement(id);
    if (!st) return false;
    st->BindText(1, text);
    StepResult rc;
    while ((rc = st->Step()) == STEP_ROW) users->insert({st->Int(0), st->String(1)});
    st->Reset();
    if (rc != STEP_DONE) {
        ReportStorageError("cannot look a user up", lease.store());
        return false;
    }
    return true;
}

// The value of the first component of an LDAP DN ("cn=jsmith,o=acme" gives
// "jsmith"), with RFC 4514 escapes undone; false when text is not one.
bool FirstDNValue(const std::string &text, std::string *value) {
    size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    for (size_t i = 0; i < eq; i++) {
        char c = text[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.' || c == ' ';
        if (!ok) return false;
    }
    std::string out;
    size_t i = eq + 1;
    while (i < text.size() && text[i] == ' ') i++;
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (; i < text.size(); i++) {
        char c = text[i];
        if (c == ',' || c == '+' || c == ';') break;
        if (c == '\\' && i + 1 < text.size()) {
            int h = hex(text[i + 1]), l = i + 2 < text.size() ? hex(text[i + 2]) : -1;
            if (h >= 0 && l >= 0) {
                out += static_cast<char>(h * 16 + l);
                i += 2;
            } else {
                out += text[++i];
            }
            continue;
        }
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.empty()) return false;
    *value = out;
    return true;
}

// True when one of the values lists feature (numbers separated by commas or
// blanks).
bool ListsFeature(const DDBValueStruct &vs, int feature) {
    for (unsigned int i = 0; i < vs.count; i++) {
        const char *p = vs.values[i];
        while (*p) {
            if (*p >= '0' && *p <= '9') {
                char *end = nullptr;
                long n = std::strtol(p, &end, 10);
                if (n == feature) return true;
                p = end;
            } else {
                p++;
            }
        }
    }
    return false;
}

int CopyOut(const std::string &text, char *buf, size_t size) {
    if (text.size() >= size) return 0;
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return 1;
}

}  // namespace

extern "C" {

int MSGSrvInit(void) { return 1; }

const char *MSGGetServerDN(void *reserved) {
    (void)reserved;
    std::lock_guard<std::mutex> lock(ServerMutex);
    uint64_t epoch = PoolEpoch();
    if (ServerEpoch == epoch) return ServerName;
    std::string name = FindServerObject();
    if (name.empty()) return "";  // looked for again next time, reported once
    ServerNames.push_back(name);
    ServerName = ServerNames.back().c_str();
    ServerEpoch = epoch;
    return ServerName;
}

int MSGGetDBFDir(char *buf) {
    if (!buf) return 0;
    buf[0] = 0;
    std::string configured = ServerAttribute("Velmora:DBF Directory");
    if (!configured.empty()) {
        // The setting may name a volume ("sys:/velmora/mail/dbf").
        if (MSGResolveVolumePath(configured.c_str(), buf, MSG_PATH_MAX, nullptr)) return 1;
        std::string m =
            "\"Velmora:DBF Directory\" " + configured + " names no folder: " + std::strerror(errno);
        ReportOnce("dbf-volume", m.c_str());
        buf[0] = 0;
        return 0;
    }
    std::string db = PoolPath();
    if (db.empty()) db = DirectoryPathFromEnvironment();
    size_t slash = db.rfind('/');
    std::string dir = slash == std::string::npos ? std::string("dbf")
                      : slash == 0               ? std::string("/dbf")
                                                 : db.substr(0, slash) + "/dbf";
    if (IsPostgresTarget(db)) {
        // No file to put the folder beside: this host's own setting, else
        // the usual place.
        const char *env = std::getenv("VELMORA_DBF_DIR");
        dir = env && *env ? env : "/var/lib/velmora/dbf";
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::string m = "cannot create the database directory " + dir + ": " + std::strerror(errno);
        ReportOnce("dbf-dir", m.c_str());
    }
    return CopyOut(dir, buf, MSG_PATH_MAX);
}

int RegisterSourceFileRevision(const char *file, const char *revision) {
    if (!file || !revision) return 0;
    std::lock_guard<std::mutex> lock(RevisionMutex);
    for (auto &r : Revisions) {
        if (r.first == file) {
            r.second = std::string(revision).substr(0, kRevisionText);
            return 1;
        }
    }
    if (Revisions.size() >= kMaxRevisions) return 0;
    Revisions.emplace_back(std::string(file).substr(0, kRevisionText),
                           std::string(revision).substr(0, kRevisionText));
    return 1;
}

int MSGGetSourceFileRevision(const char *file, char *buf, unsigned int size) {
    if (!file || !buf || size == 0) return 0;
    std::lock_guard<std::mutex> lock(RevisionMutex);
    for (auto &r : Revisions)
        if (r.first == file) return CopyOut(r.second, buf, size);
    return 0;
}

int MSGFindUser(const char *name, char *userName, void *reserved, unsigned int *address,
                DDBValueStruct *vs) {
    (void)reserved;
    if (address) *address = 0;
    if (!name || !name[0] || !userName) return 0;
    // The four lookups answer from one snapshot.
    ScopedRead scope;
    std::set<std::pair<int64_t, std::string>> users;
    char full[DDB_MAX_NAME];
    if (ResolveWith(name, vs, full, sizeof full)) {
        ObjectInfo info;
        if (LookupObject(full, &info) == 1 && EqualsNoCase(info.EffectiveClass().c_str(), "User"))
            users.insert({info.EffectiveId(), info.EffectiveName()});
    }
    std::string text = name;
    if (text.size() < DDB_MAX_NAME) {
        if (!CollectUsers(STMT_FIND_SHORT, text, &users)) return 0;
        if (!CollectUsers(STMT_FIND_MAIL, text, &users)) return 0;
        std::string value;
        if (FirstDNValue(text, &value) && !CollectUsers(STMT_FIND_SHORT, value, &users)) return 0;
    }
    // One person, several ways (short name, address, an alias) is one match;
    // two different users under one name is none: a bind must never pick one.
    if (users.size() != 1) return 0;
    return CopyOut(users.begin()->second, userName, DDB_MAX_NAME);
}

int MSGGetParentAttribute(const char *object, const char *attribute, DDBValueStruct *vs) {
    if (!vs || !attribute) return 0;
    char full[DDB_MAX_NAME];
    if (!ResolveWith(object, vs, full, sizeof full)) return 0;
    // A storage failure stays negative: a caller that decides by the value
    // (whose domain an address is in) must not take it for "none has it".
    return ReadNearestContainerAttribute(full, attribute, vs);
}

unsigned int MSGGetAgentBindIPAddress(void) {
    std::string text = ServerAttribute("Velmora:Agent Bind Address");
    struct in_addr addr;
    if (text.empty() || inet_pton(AF_INET, text.c_str(), &addr) != 1) return 0;
    return addr.s_addr;
}

int MSGGetAgentBindAddress(struct sockaddr_storage *address) {
    std::memset(address, 0, sizeof *address);
    std::string text = ServerAttribute("Velmora:Agent Bind Address");
    if (text.size() > 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (text.empty()) return 0;
    struct sockaddr_in *v4 = reinterpret_cast<struct sockaddr_in *>(address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return 1;
    }
    // IPv6 through getaddrinfo, which also reads a zone; numeric only, so
    // that nothing is looked up in the DNS.
    if (text.find(':') == std::string::npos) return 0;
    struct addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return 0;
    int ok = 0;
    if (found->ai_family == AF_INET6 && found->ai_addrlen <= sizeof *address) {
        std::memcpy(address, found->ai_addr, found->ai_addrlen);
        ok = 1;
    }
    freeaddrinfo(found);
    return ok;
}

int MSGSendTrap(int trap, const char *text) {
    syslog(LOG_ALERT, "Trap %d: %s", trap, text ? text : "");
    return 1;
}

const char *MSGFindUserStore(const char *shortName, const char *storeBase) {
    thread_local std::string result;
    result = storeBase ? storeBase : "";
    if (!shortName || !shortName[0] || std::strlen(shortName) >= DDB_MAX_NAME)
        return result.c_str();
    ScopedRead scope;
    std::set<std::pair<int64_t, std::string>> users;
    if (!CollectUsers(STMT_FIND_SHORT, shortName, &users) || users.size() != 1)
        return result.c_str();
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    if (ReadAttribute(users.begin()->second.c_str(), "Velmora:Message Store", &vs, nullptr) > 0) {
        // A store on a volume ("mail:/users") is given as the host's path;
        // one whose volume has no folder is given as stored.
        char mapped[MSG_PATH_MAX];
        result = MSGResolveVolumePath(vs.values[0], mapped, sizeof mapped, nullptr) ? mapped
                                                                                    : vs.values[0];
    }
    DDBDestroyValueStruct(&vs);
    return result.c_str();
}

int MSGCleanPath(char *path) {
    if (!path) return 0;
    size_t len = strnlen(path, MSG_PATH_MAX);
    if (len == MSG_PATH_MAX) return 0;  // not terminated within the buffer
    bool absolute = path[0] == '/';
    size_t out = 0, i = 0;
    if (absolute) out = 1;  // path[0] stays '/'
    while (i < len) {
        while (i < len && path[i] == '/') i++;
        size_t start = i;
        while (i < len && path[i] != '/') i++;
        size_t n = i - start;
        if (n == 0 || (n == 1 && path[start] == '.')) continue;
        if (out > (absolute ? 1u : 0u)) path[out++] = '/';
        std::memmove(path + out, path + start, n);  // out <= start: never overtakes
        out += n;
    }
    if (out == 0) path[out++] = '.';  // "." or "./" stays a name for here
    path[out] = 0;
    return 1;
}

int MSGGetUserFeature(const char *object, int letter, int feature, const char *attribute,
                      DDBValueStruct *vs) {
    (void)letter;
    if (attribute && !vs) return 0;
    char full[DDB_MAX_NAME];
    if (!ResolveWith(object, vs, full, sizeof full)) return 0;
    ScopedRead scope;
    // Features belong to the user: an alias answers with its target's own
    // values and its target's containers.  An object that is not there (or
    // cannot be looked up) has no feature enabled.
    ObjectInfo info;
    if (LookupObject(full, &info) != 1) return 0;
    if (info.aliasId && info.targetName.size() < sizeof full)
        std::memcpy(full, info.targetName.c_str(), info.targetName.size() + 1);
    // Both forms of the call agree on whether the feature is enabled: a
    // disabled feature has no effective values either.
    DDBValueStruct disabled;
    DDBInitValueStruct(nullptr, &disabled);
    int n = ReadAttribute(full, kDisabledFeatures, &disabled, nullptr);
    if (n == 0) n = ReadNearestContainerAttribute(full, kDisabledFeatures, &disabled);
    bool off = n > 0 && ListsFeature(disabled, feature);
    DDBDestroyValueStruct(&disabled);
    if (off) return 0;
    if (!attribute) return 1;
    n = ReadAttribute(full, attribute, vs, nullptr);
    if (n == 0) n = ReadNearestContainerAttribute(full, attribute, vs);
    return n > 0 ? n : 0;
}

int DTGetRFC822Date(long when, int flags, char *buf) {
    (void)flags;
    static const char *const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!buf) return 0;
    time_t t = when == -1 ? std::time(nullptr) : static_cast<time_t>(when);
    struct tm tm;
    if (!localtime_r(&t, &tm) || tm.tm_wday < 0 || tm.tm_wday > 6 || tm.tm_mon < 0 ||
        tm.tm_mon > 11) {
        buf[0] = 0;
        return 0;
    }
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buf, 80, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, sign, offset / 3600, (offset % 3600) / 60);
    return 1;
}

}  // extern "C"
