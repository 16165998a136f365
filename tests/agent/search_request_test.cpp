// SearchRequests end to end over an in-process connection (a socketpair
// served by HandleConnection): the filter walk as clients send it, the base
// rules, the refusal before a bind, personal entries after one, and the
// malformed requests that end the connection without a response.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "connection.h"
#include "connection_harness.h"
#include "globals.h"
#include "runtime/registry.h"
#include "search_address_book.h"

namespace {

constexpr int kTimeoutMs = 5000;

std::string Base64(const std::string &in) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = ((unsigned char)in[i] << 16) | ((unsigned char)in[i + 1] << 8) |
                     (unsigned char)in[i + 2];
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = ((unsigned char)in[i] << 16) | ((unsigned char)in[i + 1] << 8);
        out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
    }
    return out;
}

const std::string kLongDomain = std::string(243, 'd') + ".example.org";  // 255 characters

std::string Directory() {
    return std::string(R"(dn: \ACME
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

dn: \ACME\Staff\hsmith
objectClass: User
Given Name: Hidden
Surname: Smith
Velmora:Privacy: 2

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith
userPassword: secret
Velmora:Addressbook:: )") +
           Base64("0\rmary@home.example\rMary\rSmith\r+44 1\r\r\r\r\r\r\r") + "\n" +
           "Velmora:Addressbook:: " +
           Base64("0\rbob@b.example\rBob\rJones\r\r\r\r\r\r\rsmith's friend\r") + "\n" + R"(
dn: \ACME\Staff\longdom
objectClass: User
Given Name: Lorna
Internet EMail Address: ld@)" +
           kLongDomain + R"(

dn: \ACME\Sales\ssmith
objectClass: User
Given Name: Sam
Surname: Smith
)";
}

// The agent's answer to one request: every message up to and including
// the SearchResultDone (or BindResponse).
std::vector<LdapResponse> Exchange(int fd, const Bytes &request) {
    std::vector<LdapResponse> out;
    EXPECT_TRUE(SendAll(fd, request));
    for (int i = 0; i < 1000; i++) {
        Bytes raw = ReadLdapMessage(fd, kTimeoutMs);
        if (raw.empty()) {
            ADD_FAILURE() << "no complete response";
            break;
        }
        ResponseReader reader(raw);
        LdapResponse m;
        if (!reader.Next(&m)) {
            ADD_FAILURE() << reader.error() << ": " << HexBytes(raw);
            break;
        }
        out.push_back(m);
        if (m.operationTag != 0x64) break;
    }
    return out;
}

// objectNames of the entries, then "done:<code>" for the final message.
std::vector<std::string> Outline(const std::vector<LdapResponse> &messages, long long messageID) {
    std::vector<std::string> out;
    for (const LdapResponse &m : messages) {
        EXPECT_EQ(m.messageID, messageID);
        if (m.operationTag == 0x64)
            out.push_back(m.objectName);
        else
            out.push_back((m.operationTag == 0x65 ? "done:" : "bind:") +
                          std::to_string(m.resultCode));
    }
    return out;
}

using Outlined = std::vector<std::string>;

// Saves and restores the settings a test changes; they are set before the
// connection opens, as the agent's start sets them before any connection.
class SearchRequests : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_[0] = LDAPRequireAuth;
        saved_[1] = LDAPRequireBaseDN;
        saved_[2] = DoPersonal;
        saved_[3] = UseUsersBaseDN;
    }
    void TearDown() override {
        for (int fd : fds_) close(fd);
        // The connection threads read the settings: they end (their input
        // ends) before the settings change back.
        WaitForNoLiveConnections();
        EXPECT_EQ(LiveConnectionCount(), 0);
        LDAPRequireAuth = saved_[0];
        LDAPRequireBaseDN = saved_[1];
        DoPersonal = saved_[2];
        UseUsersBaseDN = saved_[3];
    }
    int Open() {
        int fd = OpenHarnessConnection();
        EXPECT_GE(fd, 0);
        fds_.push_back(fd);
        return fd;
    }
    int saved_[4] = {};
    std::vector<int> fds_;
};

TEST_F(SearchRequests, FiltersAsClientsSendThem) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"});
    int fd = Open();
    struct Case {
        const char *filter;
        Outlined answer;
    } cases[] = {
        {"(cn=smi*)", {"cn=asmith", "cn=jsmith", "cn=ssmith", "done:0"}},
        {"(cn=*son)", {"done:0"}},
        {"(cn=*alic*)", {"cn=asmith", "done:0"}},
        {"(|(cn=sam*)(mail=sam*))", {"cn=ssmith", "done:0"}},
        {"(|(cn=jo*ith)(sn=al*))", {"cn=jsmith", "cn=asmith", "done:0"}},
        {"(!(cn=smi*))", {"done:0"}},
        {"(cn=*)", {"done:0"}},
        {"(cn=john)", {"done:0"}},
        {"(&(objectClass=person)(cn=alice*))", {"cn=asmith", "done:0"}},
        {"(&(cn=alice*)(objectClass=person))", {"cn=asmith", "done:0"}},
        {"(&(mail=*)(|(mail=lor*)(cn=lor*)(sn=lor*)(givenName=lor*)))", {"cn=longdom", "done:0"}},
        {"(&(objectClass=inetOrgPerson)(mail=*)(|(cn=*sam*)(mail=*sam*)))",
         {"cn=ssmith", "done:0"}},
    };
    int id = 10;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.filter);
        id++;
        EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(id, "", k.filter)), id), k.answer);
    }
}

TEST_F(SearchRequests, EntriesCarryTheirAttributes) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"});
    int fd = Open();
    std::vector<LdapResponse> answer = Exchange(fd, EncodeSearchRequest(300, "", "(cn=john*)"));
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(answer[0].Types(), "mail,givenName,sn,cn");
    EXPECT_EQ(answer[0].Get("mail"), "jsmith@example.org");
    EXPECT_EQ(answer[0].Get("cn"), "John Smith");
    EXPECT_EQ(answer[1].operationTag, 0x65);
    EXPECT_EQ(answer[1].resultCode, 0);
    EXPECT_EQ(answer[1].messageID, 300);
}

// Each search has its own base: a domain one search names restricts that
// search only, and "c=us" restricts nothing.
TEST_F(SearchRequests, EachSearchHasItsOwnBase) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"});
    int fd = Open();
    const Outlined everyone = {"cn=asmith", "cn=jsmith", "cn=ssmith", "done:0"};
    const Outlined salesOnly = {"cn=ssmith", "done:0"};
    const Outlined staffOnly = {"cn=asmith", "cn=jsmith", "done:0"};
    struct Step {
        const char *base;
        Outlined answer;
    } steps[] = {
        {"c=us", everyone},
        {"C=US", everyone},
        {"", everyone},
        {"SALES.example", salesOnly},
        {"example.org", staffOnly},
        {"", everyone},
        {"dc=sales,dc=example", salesOnly},
    };
    int id = 1;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.base);
        id++;
        EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(id, s.base, "(sn=smi*)")), id),
                  s.answer);
    }

    // A base longer than 255 bytes is cut to its first 255.
    int other = Open();
    std::string base = kLongDomain + std::string(45, 'x');
    EXPECT_EQ(Outline(Exchange(other, EncodeSearchRequest(7, base, "(cn=lor*)")), 7),
              Outlined({"cn=longdom", "done:0"}));
}

TEST_F(SearchRequests, RefusedBeforeABindAndAnsweredAfter) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"});
    LDAPRequireAuth = 1;
    DoPersonal = 1;
    int fd = Open();
    EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(2, "", "(cn=smi*)")), 2),
              Outlined({"done:50"}));
    EXPECT_EQ(Outline(Exchange(fd, EncodeBindRequest(3, "jsmith", "secret")), 3),
              Outlined({"bind:0"}));
    EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(4, "", "(cn=smi*)")), 4),
              Outlined({"cn=asmith", "cn=jsmith", "cn=ssmith", "cn=Mary Smith", "cn=Bob Jones",
                        "done:0"}));
}

TEST_F(SearchRequests, PersonalEntriesAfterABind) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"});
    DoPersonal = 1;
    int fd = Open();
    // Anonymous: no personal book.
    EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(1, "", "(cn=mar*)")), 1),
              Outlined({"done:0"}));
    EXPECT_EQ(Outline(Exchange(fd, EncodeBindRequest(2, "jsmith", "secret")), 2),
              Outlined({"bind:0"}));
    struct Case {
        const char *filter;
        Outlined answer;
    } cases[] = {
        {"(cn=Mar*)", {"cn=Mary Smith", "done:0"}},
        {"(|(cn=*friend*)(mail=*friend*))", {"cn=Bob Jones", "done:0"}},  // inside field 10
        {"(cn=*smith's*)", {"cn=Bob Jones", "done:0"}},
        {"(mail=bob@*)", {"cn=Bob Jones", "done:0"}},
        {"(cn=SMI*)",
         {"cn=asmith", "cn=jsmith", "cn=ssmith", "cn=Mary Smith", "cn=Bob Jones", "done:0"}},
    };
    int id = 10;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.filter);
        id++;
        EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(id, "", k.filter)), id), k.answer);
    }
    std::vector<LdapResponse> mary = Exchange(fd, EncodeSearchRequest(30, "", "(cn=mary*)"));
    ASSERT_EQ(mary.size(), 2u);
    EXPECT_EQ(mary[0].Types(), "mail,givenName,sn,cn,telephoneNumber,o");
    EXPECT_EQ(mary[0].Get("mail"), "mary@home.example");
    EXPECT_EQ(mary[0].Get("o"), "Personal");
}

TEST_F(SearchRequests, RequiredBaseLeavesOnlyPersonalEntriesWithoutOne) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"});
    LDAPRequireBaseDN = 1;
    DoPersonal = 1;
    int fd = Open();
    EXPECT_EQ(Outline(Exchange(fd, EncodeBindRequest(1, "jsmith", "secret")), 1),
              Outlined({"bind:0"}));
    EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(2, "", "(sn=smi*)")), 2),
              Outlined({"cn=Mary Smith", "cn=Bob Jones", "done:0"}));
    EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(3, "example.org", "(sn=smi*)")), 3),
              Outlined({"cn=asmith", "cn=jsmith", "cn=Mary Smith", "cn=Bob Jones", "done:0"}));
}

// Without index files there is nothing to answer from: the search is
// answered "unavailable", with no entry at all (not even the personal ones,
// which would pass for the whole answer); the bind, which needs only the
// directory, still works.
TEST_F(SearchRequests, MissingIndexFilesAnswerUnavailable) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"}, "example.org", false);
    DoPersonal = 1;
    int fd = Open();
    EXPECT_EQ(Outline(Exchange(fd, EncodeBindRequest(1, "jsmith", "secret")), 1),
              Outlined({"bind:0"}));
    EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(2, "", "(sn=smi*)")), 2),
              Outlined({"done:52"}));
}

// A filter whose inner lengths run past their parents is answered from
// what could be walked, without waiting for bytes that are never coming.
TEST_F(SearchRequests, InnerLengthsPastTheirParentsAreAnswered) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"});
    int fd = Open();
    Bytes alice = EncodeFilter("(cn=alice*)");
    Bytes sam = EncodeFilter("(cn=sam*)");
    // (| (cn=alice*) <present filter claiming 60 bytes> ) then (cn=sam*)
    Bytes broken = Concat({alice, FromHex("87 3c"), BytesOf("cn")});
    Bytes filter = BerTlv(0xa0, Concat({Bytes{0xa1}, BerLength(broken.size()), broken, sam}));
    EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(5, "", filter)), 5),
              Outlined({"cn=asmith", "cn=ssmith", "done:0"}));
    // The connection goes on as before.
    EXPECT_EQ(Outline(Exchange(fd, EncodeSearchRequest(6, "", "(cn=john*)")), 6),
              Outlined({"cn=jsmith", "done:0"}));
}

TEST_F(SearchRequests, MalformedRequestsEndTheConnectionWithoutAResponse) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff"});
    auto with = [](void (*change)(SearchFields *)) {
        SearchFields f;
        f.filter = EncodeFilter("(cn=smi*)");
        change(&f);
        return EncodeSearchRequest(3, f);
    };
    struct Case {
        const char *name;
        Bytes request;
    } cases[] = {
        {"scope tagged as INTEGER", with([](SearchFields *f) { f->scope = BerInteger(0x02, 2); })},
        {"typesOnly tagged as INTEGER",
         with([](SearchFields *f) { f->typesOnly = BerInteger(0x02, 0); })},
        {"derefAliases tagged as SEQUENCE",
         with([](SearchFields *f) { f->deref = BerTlv(0x30, {}); })},
        {"substrings attribute not an OCTET STRING", with([](SearchFields *f) {
             f->filter = BerTlv(0xa4, Concat({BerTlv(0x30, {}), BerTlv(0x30, BerText(0x80, "x"))}));
         })},
        {"substrings components not a SEQUENCE", with([](SearchFields *f) {
             f->filter =
                 BerTlv(0xa4, Concat({BerText(0x04, "cn"), BerTlv(0x31, BerText(0x80, "x"))}));
         })},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int fd = Open();
        ASSERT_TRUE(SendAll(fd, k.request));
        // End of file, not a response (nor a wait for more request bytes).
        EXPECT_TRUE(ReadLdapMessage(fd, kTimeoutMs).empty());
        EXPECT_TRUE(WaitForClose(fd, kTimeoutMs));
    }
}

// A client that goes away while its entries are being written ends the
// connection inside the search; the entry being encoded and the search's
// value structure go with it (a sanitizer build reports any leak).
TEST_F(SearchRequests, AClientGoneMidSearchEndsTheConnection) {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\ndn: \\ACME\\Staff\nobjectClass: Container\n\n";
    for (int i = 0; i < 80; i++) {
        std::string n = "u";
        n += std::to_string(100 + i);
        for (const std::string &piece :
             {"dn: \\ACME\\Staff\\" + n, std::string("objectClass: User"), "Given Name: Given" + n,
              "Surname: Surname" + n, "Telephone Number: +44 20 7946 0" + n.substr(1),
              "OU: Department of " + n}) {
            text += piece;
            text += '\n';
        }
        text += '\n';
    }
    SearchAddressBook book(text, {"\\ACME\\Staff"});
    int whole = Open();
    std::vector<LdapResponse> all = Exchange(whole, EncodeSearchRequest(2, "", "(cn=u*)"));
    ASSERT_EQ(all.size(), 81u);
    size_t bytes = 0;
    for (const LdapResponse &m : all) bytes += m.size;
    ASSERT_GT(bytes, 2u * OUTPUT_BUFFER_SIZE);  // written in pieces while queued

    int fd = OpenHarnessConnection();
    ASSERT_GE(fd, 0);
    fds_.push_back(fd);
    // The request arrives whole, but nothing the agent writes can be read:
    // its first write of a full buffer, in the middle of the entries,
    // fails.  The reading side is shut before the request goes, or a quick
    // agent could have written the whole answer into the socket first.
    ASSERT_EQ(shutdown(fd, SHUT_RD), 0);
    ASSERT_TRUE(SendAll(fd, EncodeSearchRequest(3, "", "(cn=u*)")));
    close(whole);
    fds_.erase(fds_.begin());
    // Both connection threads end: one on the failed write, one on the
    // end of its input.
    WaitForNoLiveConnections();
    EXPECT_EQ(LiveConnectionCount(), 0);
}

}  // namespace
