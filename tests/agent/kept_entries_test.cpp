// Entries kept as encoded (entry_cache.h) over in-process connections: a
// kept entry is the very bytes a fresh build sends, and it is never sent
// once what it was built from has changed (the user, its privacy level, its
// container's domain, the index files' entry numbers) or where the request
// asks for something else (another base, the standard mode's attribute
// list and typesOnly).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "connection_harness.h"
#include "directory_admin.h"
#include "directory_cache.h"
#include "directory_changes.h"
#include "directory_fixture.h"
#include "globals.h"
#include "ldap_clients.h"
#include "runtime/registry.h"
#include "search/user_entries.h"
#include "search_address_book.h"
#include "store/address_book.h"
#include "store/entry_cache.h"
#include "text.h"
#include "wire/entry_writer.h"

namespace lc = ldap_clients;

namespace {

constexpr int kTimeoutMs = 5000;
const char *const kAlice = "\\ACME\\Staff\\asmith";
const char *const kBob = "\\ACME\\Staff\\bsmith";

const char *const kDirectory = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Sales
objectClass: Container
Velmora:Domain: sales.example

dn: \ACME\Staff\asmith
objectClass: User
Given Name: Alice
Surname: Smith
Telephone Number: +44 1

dn: \ACME\Staff\bsmith
objectClass: User
Given Name: Bob
Surname: Smith
OU: Staff

dn: \ACME\Sales\ssmith
objectClass: User
Given Name: Sam
Surname: Smith
)";

// The protocol operation's tag of one message, -1 when it is cut short.
int OperationTag(const Bytes &message) {
    size_t p = 1;
    if (message.size() < 2) return -1;
    p += 1 + ((message[1] & 0x80) ? (message[1] & 0x7f) : 0);  // LDAPMessage length
    if (p + 1 >= message.size()) return -1;
    p += 2 + message[p + 1];  // messageID
    return p < message.size() ? message[p] : -1;
}

// Every message of the answer to request, up to the SearchResultDone,
// as the bytes that came.
Bytes RawAnswer(int fd, const Bytes &request) {
    Bytes all;
    EXPECT_TRUE(SendAll(fd, request));
    for (int i = 0; i < 1000; i++) {
        Bytes raw = ReadLdapMessage(fd, kTimeoutMs);
        if (raw.empty()) {
            ADD_FAILURE() << "no complete response";
            break;
        }
        all.insert(all.end(), raw.begin(), raw.end());
        if (OperationTag(raw) != 0x64) break;
    }
    return all;
}

std::vector<LdapResponse> Answer(int fd, const Bytes &request) {
    return ResponseReader(RawAnswer(fd, request)).All();
}

// One line per entry: objectName, then type=value for each attribute
// (type alone for a type without values); "done:<code>" at the end.
std::vector<std::string> Lines(const std::vector<LdapResponse> &messages) {
    std::vector<std::string> out;
    for (const LdapResponse &m : messages) {
        if (m.operationTag != 0x64) {
            out.push_back("done:" + std::to_string(m.resultCode));
            continue;
        }
        std::string line = m.objectName;
        for (const auto &a : m.attributes) line += " " + a.first + "=" + a.second;
        out.push_back(line);
    }
    return out;
}

using Lined = std::vector<std::string>;

uint64_t KeptHits() {
    EntryCacheStats stats;
    GetEntryCacheStats(&stats);
    return stats.hits;
}

uint64_t KeptMisses() {
    EntryCacheStats stats;
    GetEntryCacheStats(&stats);
    return stats.misses;
}

// A commit that changes nothing the entries show: every snapshot after it
// has another generation, so the next search builds its entries afresh.
void CommitElsewhere() {
    static int n = 0;
    ASSERT_EQ(WriteValues("\\ACME", "Description", {"touched " + std::to_string(++n)}), 1);
}

class KeptEntries : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_[0] = LDAPRequireBaseDN;
        saved_[1] = StandardSearchMode;
        saved_[2] = DoPersonal;
    }
    void TearDown() override { CloseAll(); }
    void CloseAll() {
        for (int fd : fds_) close(fd);
        fds_.clear();
        // The connection threads read the settings: they end before the
        // settings change back.
        WaitForNoLiveConnections();
        EXPECT_EQ(LiveConnectionCount(), 0);
        LDAPRequireBaseDN = saved_[0];
        StandardSearchMode = saved_[1];
        DoPersonal = saved_[2];
    }
    int Open() {
        int fd = OpenHarnessConnection();
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    int saved_[3] = {};
    std::vector<int> fds_;
};

// The LDAPMessage framing in front of a kept element is the one the
// writer puts in front of a fresh one, for every length form of the
// messageID and of the message.
TEST(KeptEntryFrame, IsTheWritersFraming) {
    const int ids[] = {0, 1, 127, 128, 255, 256, 32767, 32768, 8388607, 8388608, 2147483647};
    const size_t valueLengths[] = {0, 40, 100, 200, 300, 70000};
    for (int id : ids) {
        for (size_t valueLength : valueLengths) {
            SCOPED_TRACE("messageID " + std::to_string(id) + ", value of " +
                         std::to_string(valueLength));
            std::string value(valueLength, 'v');
            EntryWriter w;
            void *block = nullptr;
            EntryWriterBegin(&w, &block, id, "cn=x", 4);
            EntryWriterPut(&w, "mail", 4, value.data(), value.size());
            size_t length = 0;
            const unsigned char *fresh = EntryWriterFinish(&w, &length);
            ASSERT_NE(fresh, nullptr);
            size_t bodyLength = 0;
            const unsigned char *body = EntryWriterBody(&w, &bodyLength);
            ASSERT_EQ(body[0], 0x64);
            std::vector<unsigned char> kept(ENTRY_FRAME_ROOM + bodyLength);
            memcpy(kept.data() + ENTRY_FRAME_ROOM, body, bodyLength);
            size_t framedLength = 0;
            unsigned char *framed =
                EntryWriterFrame(kept.data() + ENTRY_FRAME_ROOM, bodyLength, id, &framedLength);
            EXPECT_EQ(Bytes(framed, framed + framedLength), Bytes(fresh, fresh + length));
            EntryWriterRelease(&w);
        }
    }
}

// What a kept entry is served for: exactly its key, and a base only when
// it is the kept domain (in any letter case).
TEST(KeptEntryKeys, ServeOnlyTheirOwnKey) {
    // Generations far from any a directory snapshot of this program has.
    const EntryCacheKey kept = {7, 3, (1ull << 62) + 11, 99, nullptr};
    const unsigned char element[] = {0x64, 0x03, 0x04, 0x01, 'x'};
    EntryImage shown = {ENTRY_IMAGE_SHOWN, 1, "example.org", element, sizeof element};
    EntryCacheStore(&kept, &shown);
    EntryCacheKey declinedKey = {8, 3, (1ull << 62) + 11, 99, nullptr};
    EntryImage declined = {ENTRY_IMAGE_DECLINED, 0, nullptr, nullptr, 0};
    EntryCacheStore(&declinedKey, &declined);
    EntryCacheKey domainOnlyKey = {9, 3, (1ull << 62) + 11, 99, nullptr};
    EntryImage domainOnly = {ENTRY_IMAGE_SHOWN, 1, "sales.example", nullptr, 0};
    EntryCacheStore(&domainOnlyKey, &domainOnly);

    struct Case {
        const char *name;
        EntryCacheKey key;
        const char *base;
        int result;
    } cases[] = {
        {"the same key", kept, "", ENTRY_CACHE_FOUND},
        {"the same key, its domain as base", kept, "EXAMPLE.org", ENTRY_CACHE_FOUND},
        {"the same key, another base", kept, "sales.example", ENTRY_CACHE_DECLINED},
        {"another entry number", {6, 3, kept.generation, 99, nullptr}, "", ENTRY_CACHE_MISS},
        {"another index generation", {7, 4, kept.generation, 99, nullptr}, "", ENTRY_CACHE_MISS},
        {"another directory generation",
         {7, 3, kept.generation + 1, 99, nullptr},
         "",
         ENTRY_CACHE_MISS},
        {"other settings", {7, 3, kept.generation, 98, nullptr}, "", ENTRY_CACHE_MISS},
        {"generation 0", {7, 3, 0, 99, nullptr}, "", ENTRY_CACHE_MISS},
        {"a user never shown", declinedKey, "", ENTRY_CACHE_DECLINED},
        {"a user never shown, with a base", declinedKey, "example.org", ENTRY_CACHE_DECLINED},
        {"kept without its entry, another base", domainOnlyKey, "example.org",
         ENTRY_CACHE_DECLINED},
        {"kept without its entry, its base", domainOnlyKey, "sales.example", ENTRY_CACHE_MISS},
        {"kept without its entry, no base", domainOnlyKey, "", ENTRY_CACHE_MISS},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        unsigned char body[64];
        size_t length = 0;
        EXPECT_EQ(EntryCacheFetch(&k.key, k.base, body, sizeof body, &length), k.result);
        if (k.result == ENTRY_CACHE_FOUND) {
            EXPECT_EQ(Bytes(body, body + length), Bytes(element, element + sizeof element));
        }
    }
    // Nor under any other index generation or entry number, whichever set
    // of the table they fall in.
    int served = 0;
    for (uint32_t n = 1; n < 200000; n++) {
        unsigned char body[64];
        size_t length = 0;
        EntryCacheKey otherIndex = {7, 3 + n, kept.generation, 99, nullptr};
        EntryCacheKey otherNumber = {7 + n * 7919, 3, kept.generation, 99, nullptr};
        served += EntryCacheFetch(&otherIndex, "", body, sizeof body, &length) != ENTRY_CACHE_MISS;
        served += EntryCacheFetch(&otherNumber, "", body, sizeof body, &length) != ENTRY_CACHE_MISS;
    }
    EXPECT_EQ(served, 0);
    // An element that does not fit the caller's room is built again.
    unsigned char small[4];
    size_t length = 0;
    EXPECT_EQ(EntryCacheFetch(&kept, "", small, sizeof small, &length), ENTRY_CACHE_MISS);
}

// The second of two same searches is answered from kept entries, with the
// bytes the first one built, whatever its messageID's length.
TEST_F(KeptEntries, AreTheBytesOfAFreshBuild) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    int fd = Open();
    for (int id : {5, 127, 128, 300, 70000}) {
        SCOPED_TRACE(id);
        CommitElsewhere();
        // The first snapshot of each pooled directory connection after a
        // commit keeps nothing; the answer that comes from kept entries
        // follows the last one built.
        Bytes built, kept;
        for (int i = 0; i < 20 && kept.empty(); i++) {
            uint64_t hits = KeptHits();
            Bytes answer = RawAnswer(fd, EncodeSearchRequest(id, "", "(sn=smi*)"));
            if (KeptHits() - hits == 3)
                kept = answer;
            else
                built = answer;
        }
        ASSERT_FALSE(built.empty());
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(HexBytes(kept), HexBytes(built));
        EXPECT_EQ(Lines(ResponseReader(kept).All()),
                  Lined({"cn=asmith mail=asmith@example.org givenName=Alice sn=Smith "
                         "cn=Alice Smith telephoneNumber=+44 1",
                         "cn=bsmith mail=bsmith@example.org givenName=Bob sn=Smith cn=Bob Smith "
                         "o=Staff",
                         "cn=ssmith mail=ssmith@sales.example givenName=Sam sn=Smith cn=Sam Smith",
                         "done:0"}));
    }
}

// A search whose candidates are partly kept sends them in the order they
// were collected, the kept ones as kept and the others built after the DN
// lookups of only those (a kept one between two built ones, and the other
// way round).
TEST_F(KeptEntries, AMixOfKeptAndBuiltEntriesKeepsItsOrder) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    const Lined all = {
        "cn=asmith mail=asmith@example.org givenName=Alice sn=Smith cn=Alice Smith "
        "telephoneNumber=+44 1",
        "cn=bsmith mail=bsmith@example.org givenName=Bob sn=Smith cn=Bob Smith o=Staff",
        "cn=ssmith mail=ssmith@sales.example givenName=Sam sn=Smith cn=Sam Smith", "done:0"};
    struct Case {
        const char *kept; /* the filter that keeps some of them first */
        uint64_t hits;    /* of the full search afterwards */
    } cases[] = {{"(cn=bob*)", 1}, {"(|(cn=alice*)(cn=sam*))", 2}};
    int id = 1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.kept);
        CommitElsewhere();
        int fd = Open();
        // Until the directory connection's snapshot serves kept entries.
        for (int i = 0; i < 20; i++) {
            uint64_t hits = KeptHits();
            Answer(fd, EncodeSearchRequest(++id, "", k.kept));
            if (KeptHits() - hits == k.hits) break;
        }
        uint64_t hits = KeptHits();
        EXPECT_EQ(Lines(Answer(fd, EncodeSearchRequest(++id, "", "(sn=smi*)"))), all);
        EXPECT_EQ(KeptHits() - hits, k.hits);
        EXPECT_EQ(Lines(Answer(fd, EncodeSearchRequest(++id, "", "(sn=smi*)"))), all);
    }
}

// The ways a change reaches the directory: this library on another
// thread, the administration functions (as dirtool calls them), the
// dirtool program itself, and another program's own connection.
struct Writer {
    const char *name;
    std::function<bool(const std::string &path, const char *object, const char *attribute,
                       const std::string &value)>
        write;
};

const Writer kWriters[] = {
    {"DDBWrite on another thread",
     [](const std::string &, const char *object, const char *attribute, const std::string &value) {
         bool ok = false;
         std::thread t([&] {
             ok = WriteValues(object, attribute,
                              value.empty() ? DirectoryValues{} : DirectoryValues{value}) == 1;
         });
         t.join();
         return ok;
     }},
    {"the administration functions",
     [](const std::string &path, const char *object, const char *attribute,
        const std::string &value) {
         std::string error;
         std::vector<std::string> values;
         if (!value.empty()) values.push_back(value);
         return DirectorySetAttribute(path, object, attribute, values, &error) == 1;
     }},
#ifdef DIRTOOL_PATH
    {"the dirtool program",
     [](const std::string &path, const char *object, const char *attribute,
        const std::string &value) {
         pid_t pid = fork();
         if (pid == 0) {
             execl(DIRTOOL_PATH, "dirtool", "--db", path.c_str(), "set", object, attribute,
                   value.empty() ? nullptr : value.c_str(), (char *)nullptr);
             _exit(127);
         }
         int status = 0;
         return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0;
     }},
#endif
};

// What the next search shows after each change, the entry of asmith.
struct Change {
    const char *attribute;
    const char *value;
    const char *entry; /* "" when the entry is not sent */
};

const Change kChanges[] = {
    {"Given Name", "Alicia",
     "cn=asmith mail=asmith@example.org givenName=Alicia sn=Smith cn=Alicia Smith "
     "telephoneNumber=+44 1"},
    {"Velmora:Privacy", "2", ""},
    {"Velmora:Privacy", "1", "cn=asmith cn=asmith mail=asmith@example.org"},
    {"Velmora:Privacy", "-1", "cn=asmith mail=asmith@example.org"},
    {"Velmora:Privacy", "",
     "cn=asmith mail=asmith@example.org givenName=Alicia sn=Smith "
     "cn=Alicia Smith telephoneNumber=+44 1"},
    {"Internet EMail Address", "alice@elsewhere.example",
     "cn=asmith mail=alice@elsewhere.example givenName=Alicia sn=Smith cn=Alicia Smith "
     "telephoneNumber=+44 1"},
    {"Telephone Number", "",
     "cn=asmith mail=alice@elsewhere.example givenName=Alicia sn=Smith "
     "cn=Alicia Smith"},
};

TEST_F(KeptEntries, EveryWritersChangeShowsInTheNextSearch) {
    for (const Writer &w : kWriters) {
        SCOPED_TRACE(w.name);
        SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
        const std::string &path = book.dbPath();
        int fd = Open();
        int id = 1;
        // Twice: the second answer is the kept one.
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(Lines(Answer(fd, EncodeSearchRequest(++id, "", "(cn=alice*)")))[0],
                      "cn=asmith mail=asmith@example.org givenName=Alice sn=Smith "
                      "cn=Alice Smith telephoneNumber=+44 1");
        for (const Change &k : kChanges) {
            SCOPED_TRACE(std::string(k.attribute) + "=" + k.value);
            ASSERT_TRUE(w.write(path, kAlice, k.attribute, k.value));
            Lined expected;
            if (k.entry[0]) expected.push_back(k.entry);
            expected.push_back("done:0");
            // On the connection that saw the entry kept, and on a new one;
            // each twice, so that a second kept answer is checked as well.
            int other = Open();
            for (int i = 0; i < 2; i++) {
                EXPECT_EQ(Lines(Answer(fd, EncodeSearchRequest(++id, "", "(cn=alice*)"))),
                          expected);
                EXPECT_EQ(Lines(Answer(other, EncodeSearchRequest(++id, "", "(cn=alice*)"))),
                          expected);
            }
        }
        CloseAll();
    }
}

// The entry is built from the containers above the user too: a new domain
// on the container is a new mail address for the users in it.
TEST_F(KeptEntries, AContainersChangeShowsInItsUsersEntries) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    int fd = Open();
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(Answer(fd, EncodeSearchRequest(1 + i, "", "(cn=sam*)"))[0].Get("mail"),
                  "ssmith@sales.example");
    ASSERT_EQ(WriteValues("\\ACME\\Sales", "Velmora:Domain", {"shop.example"}), 1);
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(Answer(fd, EncodeSearchRequest(3 + i, "", "(cn=sam*)"))[0].Get("mail"),
                  "ssmith@shop.example");
}

// A commit drops the kept entries of the objects it changed and of the
// users below a container it changed, and no others; a change to an
// attribute no entry is made from (the audit's figures) drops none.
TEST_F(KeptEntries, ACommitDropsOnlyTheEntriesOfWhatItChanged) {
    DDBIgnoreAttributeChanges("Velmora:Accounting Data");
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    int fd = Open();
    int id = 1;
    const Lined everyone = {"cn=asmith", "cn=bsmith", "cn=ssmith", "done:0"};
    auto names = [&] {
        Lined out;
        for (const LdapResponse &m : Answer(fd, EncodeSearchRequest(++id, "", "(sn=smith*)")))
            out.push_back(m.operationTag == 0x64 ? m.objectName
                                                 : "done:" + std::to_string(m.resultCode));
        return out;
    };
    EXPECT_EQ(names(), everyone);
    EXPECT_EQ(names(), everyone);
    struct Step {
        const char *what;
        const char *object;
        const char *attribute;
        const char *value;
        uint64_t hits;
        uint64_t misses;
    } steps[] = {
        {"a user's telephone number", kBob, "Telephone Number", "+1 5", 2, 1},
        {"the audit's figures", kAlice, "Velmora:Accounting Data", "12 34", 3, 0},
        {"another container's domain", "\\ACME\\Sales", "Velmora:Domain", "shop.example", 2, 1},
        {"the users' container", "\\ACME\\Staff", "Description", "people", 1, 2},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(WriteValues(step.object, step.attribute, {step.value}), 1);
        uint64_t hits = KeptHits(), misses = KeptMisses();
        EXPECT_EQ(names(), everyone);
        EXPECT_EQ(KeptHits() - hits, step.hits);
        EXPECT_EQ(KeptMisses() - misses, step.misses);
        // And all three are kept again.
        hits = KeptHits();
        EXPECT_EQ(names(), everyone);
        EXPECT_EQ(KeptHits() - hits, 3u);
    }
}

// A search base is applied to kept entries as to fresh ones, each
// connection with its own, in whatever order the connections come.
TEST_F(KeptEntries, EachConnectionsBaseIsApplied) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    const Lined everyone = {"cn=asmith", "cn=bsmith", "cn=ssmith", "done:0"};
    const Lined sales = {"cn=ssmith", "done:0"};
    const Lined staff = {"cn=asmith", "cn=bsmith", "done:0"};
    auto names = [](const std::vector<LdapResponse> &answer) {
        Lined out;
        for (const LdapResponse &m : answer)
            out.push_back(m.operationTag == 0x64 ? m.objectName
                                                 : "done:" + std::to_string(m.resultCode));
        return out;
    };
    struct Step {
        const char *base;
        const Lined *answer;
    } steps[] = {
        // The base declines first (kept without the entry), then the
        // entries are asked for without one, then with the other bases.
        {"sales.example", &sales},    {"", &everyone},
        {"sales.example", &sales},    {"EXAMPLE.ORG", &staff},
        {"nowhere.example", nullptr}, {"", &everyone},
    };
    const Lined none = {"done:0"};
    int id = 1;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.base);
        // A connection per step: the first base of a connection stays.
        int fd = Open();
        for (int i = 0; i < 2; i++)
            EXPECT_EQ(names(Answer(fd, EncodeSearchRequest(++id, s.base, "(sn=smi*)"))),
                      s.answer ? *s.answer : none);
    }
}

// The standard search mode's attribute list and typesOnly are never
// answered with the full entries kept for the other searches, nor are the
// full entries answered with what the standard mode sent (libldap).
TEST_F(KeptEntries, TheStandardModeIsAnsweredAsItAsks) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    const std::string full =
        "cn=asmith mail=asmith@example.org givenName=Alice sn=Smith cn=Alice Smith "
        "telephoneNumber=+44 1";
    auto line = [](const lc::Entry &e) {
        std::string out = e.dn;
        for (const auto &a : e.attributes)
            out += " " + a.first + (a.second.empty() ? "" : "=" + a.second[0]);
        return out;
    };
    struct Case {
        int standard;
        std::vector<std::string> attributes;
        int typesOnly;
        std::string entry;
    } cases[] = {
        {0, {}, 0, full},
        {1, {"mail"}, 0, "cn=asmith mail=asmith@example.org"},
        {1, {"sn", "telephoneNumber"}, 1, "cn=asmith sn telephoneNumber"},
        {1, {}, 0, full},
        {1, {"cn"}, 0, "cn=asmith cn=Alice Smith"},
        {0, {}, 0, full},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.entry);
        StandardSearchMode = k.standard;
        {
            lc::TestListener listener;
            ASSERT_GT(listener.port(), 0);
            lc::LdapClient client(listener.port());
            lc::Query q;
            q.filter = "(cn=alice*)";
            q.attributes = k.attributes;
            q.typesOnly = k.typesOnly;
            for (int i = 0; i < 2; i++) {
                std::vector<lc::Entry> entries = client.Search(q);
                ASSERT_EQ(entries.size(), 1u);
                EXPECT_EQ(line(entries[0]), k.entry);
            }
        }
        CloseAll();
    }
}

// After an index swap an entry number may stand for another user, with the
// directory just as it was: kept entries of the files swapped out are not
// served for the files swapped in.
TEST_F(KeptEntries, AnIndexSwapGivesEntryNumbersTheirNewUsers) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    int fd = Open();
    const char *filter = "(|(cn=alice*)(cn=bob*)(cn=sam*))";
    const Lined before = {"cn=asmith", "cn=bsmith", "cn=ssmith", "done:0"};
    auto names = [&](int id) {
        Lined out;
        for (const LdapResponse &m : Answer(fd, EncodeSearchRequest(id, "", filter)))
            out.push_back(m.operationTag == 0x64 ? m.objectName
                                                 : "done:" + std::to_string(m.resultCode));
        return out;
    };
    EXPECT_EQ(names(1), before);
    EXPECT_EQ(names(2), before);

    // The same directory, the contexts in the other order and the entry
    // numbers counted from 1 again: ssmith now has asmith's number.
    DDBDestroyValueStruct(&Contexts);
    DDBInitValueStruct(nullptr, &Contexts);
    DDBAddValue("\\ACME\\Sales", &Contexts);
    DDBAddValue("\\ACME\\Staff", &Contexts);
    uint32_t next = 1;
    RunRebuildCycle(&next);
    for (int i = 0; i < 2; i++) {
        std::vector<LdapResponse> answer = Answer(fd, EncodeSearchRequest(3 + i, "", "(cn=sam*)"));
        ASSERT_EQ(answer.size(), 2u);
        EXPECT_EQ(answer[0].objectName, "cn=ssmith");
        EXPECT_EQ(answer[0].Get("mail"), "ssmith@sales.example");
        answer = Answer(fd, EncodeSearchRequest(5 + i, "", "(cn=alice*)"));
        ASSERT_EQ(answer.size(), 2u);
        EXPECT_EQ(answer[0].objectName, "cn=asmith");
        EXPECT_EQ(answer[0].Get("givenName"), "Alice");
    }
}

// Many connections search while a user changes: every entry shows a value
// the user had, and once the last change is committed every search that
// starts shows it.
TEST_F(KeptEntries, SearchesWhileAUserChanges) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    constexpr int kSearchers = 4;
    constexpr int kChanges = 20;
    std::vector<int> fds;
    for (int i = 0; i < kSearchers; i++) fds.push_back(Open());
    std::atomic<bool> writing{true};
    std::atomic<int> wrong{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < kSearchers; t++) {
        searchers.emplace_back([&, t] {
            int id = 1;
            // Bounded: at most a few hundred searches each.
            for (int n = 0; n < 400 && (writing || n < 2); n++) {
                std::vector<LdapResponse> answer =
                    Answer(fds[t], EncodeSearchRequest(++id, "", "(cn=bob*)"));
                if (answer.size() != 2) {
                    wrong++;
                    break;
                }
                std::string phone = answer[0].Get("telephoneNumber");
                if (phone != "<none>" && phone.rfind("+1 ", 0) != 0) wrong++;
            }
        });
    }
    for (int i = 1; i <= kChanges; i++) {
        ASSERT_EQ(WriteValues(kBob, "Telephone Number", {"+1 " + std::to_string(i)}), 1);
        usleep(2000);
    }
    writing = false;
    for (std::thread &t : searchers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int t = 0; t < kSearchers; t++) {
        std::vector<LdapResponse> answer =
            Answer(fds[t], EncodeSearchRequest(999, "", "(cn=bob*)"));
        ASSERT_EQ(answer.size(), 2u);
        EXPECT_EQ(answer[0].Get("telephoneNumber"), "+1 " + std::to_string(kChanges));
    }
}

}  // namespace

namespace {

// The surname in an encoded SearchResultEntry, or "" without one.
std::string SurnameIn(const unsigned char *body, size_t length) {
    std::string text(reinterpret_cast<const char *>(body), length);
    size_t at = text.find(std::string("\x04\x02sn", 4));
    if (at == std::string::npos || at + 8 > text.size()) return "";
    // sn's value set: 31 LL 04 LL value
    size_t value = at + 4 + 2 + 2;
    size_t valueLength = static_cast<unsigned char>(text[value - 1]);
    return text.substr(value, valueLength);
}

}  // namespace

// An entry built after the search's snapshot was renewed part-way (its
// reads in a later state than the one its key names) is not kept under
// the earlier state: a search still reading that state would be sent the
// later values.
TEST_F(KeptEntries, AnEntryReadAfterItsSnapshotWasRenewedIsNotKept) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"});
    ASSERT_TRUE(EntryCacheEnabled());
    Connection c;
    memset(&c, 0, sizeof c);
    c.registrySlot = -1;
    DDBValueStruct values;
    DDBValueStruct *scratch = DDBInitValueStruct(nullptr, &values);
    ASSERT_NE(scratch, nullptr);

    ASSERT_EQ(DDBBeginReadScope(), 1);
    IndexGeneration *held = nullptr;
    unsigned int uids[8];
    ASSERT_GT(ScanNameEqual(&held, "asmith", uids, 8), 0);
    EntryCacheKey key = {uids[0], IndexGenerationNumber(held), DDBReadScopeGeneration(),
                         EntrySettingsStamp(), kAlice};
    ASSERT_NE(key.generation, 0u);
    // Another program changes the user; the scope lets go of its snapshot
    // (as a search does every few entries and while a client does not
    // read), so the next read sees the change.
    ASSERT_EQ(WriteValues(kAlice, "Surname", {"Smythe"}), 1);
    DDBReleaseReadScope();

    char dn[DDB_MAX_NAME];
    CopyText(dn, sizeof dn, kAlice);
    EntryWriter w;
    ASSERT_EQ(BuildUserEntry(&c, 2, dn, "", scratch, &key, &w, nullptr), 1);
    size_t builtLength = 0;
    const unsigned char *built = EntryWriterBody(&w, &builtLength);
    EXPECT_EQ(SurnameIn(built, builtLength), "Smythe");
    EntryWriterRelease(&w);
    DDBEndReadScope();

    unsigned char body[ENTRY_CACHE_BODY_MAX];
    size_t length = 0;
    int kept = EntryCacheFetch(&key, "", body, sizeof body, &length);
    EXPECT_NE(kept, ENTRY_CACHE_FOUND)
        << "kept under the earlier state, with sn " << SurnameIn(body, length);
    LetGoIndexGeneration(&held);
    DDBDestroyValueStruct(scratch);
}
