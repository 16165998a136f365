// The CardDAV service of the real agent, through real clients: curl for
// the answers byte for byte and for the requests the service refuses,
// vdirsyncer discovering and copying both books, khard reading the copy.
// Each test starts the agent on free loopback ports with a small directory.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"

namespace {

std::string Directory(int ldapPort, int davPort, const std::string &extraSettings,
                      const std::string &extraUsers = "") {
    return "dn: \\ACME\nobjectClass: Container\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\nVelmora:Context: \\ACME\\Staff\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(ldapPort) + "\nVelmora:CardDAV Port: " + std::to_string(davPort) +
           "\nVelmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n" + extraSettings +
           "\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n"
           "Full Name: John Smith\nTelephone Number: +44 1\nuserPassword: secret\n"
           // One personal entry: Mary Smith, mary@home.example.
           "Velmora:Addressbook:: DW1hcnlAaG9tZS5leGFtcGxlDU1hcnkNU21pdGgNDQ0NDQ0NDQ==\n\n"
           "dn: \\ACME\\Staff\\asmith\nobjectClass: User\nGiven Name: Alice\nSurname: Smith\n"
           "OU: Finance\nuserPassword: alice\n\n"
           "dn: \\ACME\\Staff\\private\nobjectClass: User\nGiven Name: Priscilla\n"
           "Surname: Smithers\nTelephone Number: +44 3\nVelmora:Privacy: 1\n\n"
           "dn: \\ACME\\Staff\\mailonly\nobjectClass: User\nGiven Name: Mona\nSurname: Smithy\n"
           "Velmora:Privacy: -1\n\n"
           "dn: \\ACME\\Staff\\secret\nobjectClass: User\nGiven Name: Sebastian\nSurname: Smith\n"
           "Velmora:Privacy: 2\n\n"
           "dn: \\ACME\\Staff\\gone\nobjectClass: User\nGiven Name: Gordon\nSurname: Smith\n"
           "userPassword: gone\nVelmora:Messaging Disabled: 1\n\n" +
           extraUsers;
}

struct Output {
    int status = -1;
    std::string out;
};

// Runs a program (argv[0] looked up in PATH) with a hard time limit and
// returns its exit status and standard output.
Output RunProgram(std::vector<std::string> argv, const std::string &input = "") {
    argv.insert(argv.begin(), {"timeout", "30"});
    int out[2], in[2];
    Output result;
    if (pipe(out) != 0 || pipe(in) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(in[0], 0);
        close(out[0]);
        close(out[1]);
        close(in[0]);
        close(in[1]);
        std::vector<char *> cargv;
        for (std::string &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(out[1]);
    close(in[0]);
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    char buf[8192];
    for (int i = 0; i < 100000; i++) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        result.out.append(buf, (size_t)n);
    }
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return result;
}

int CountOf(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool Have(const char *program) {
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One HTTP exchange through curl.
struct Http {
    int code = 0;
    std::string headers;
    std::string body;
};

// A local IPv4 address other than loopback, or "" when the host has none.
std::string OtherLocalAddress() {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (struct ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        unsigned a = ntohl(((struct sockaddr_in *)i->ifa_addr)->sin_addr.s_addr);
        if ((a >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &((struct sockaddr_in *)i->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    freeifaddrs(list);
    return found;
}

class CardDAV : public ::testing::Test {
  protected:
    void Start(const std::string &extraSettings = "", const std::string &extraUsers = "") {
        ldapPort_ = FindFreePort();
        davPort_ = FindFreePort();
        ASSERT_GT(ldapPort_, 0);
        ASSERT_GT(davPort_, 0);
        directory_ = std::make_unique<DirectoryFixture>(
            Directory(ldapPort_, davPort_, extraSettings, extraUsers));
        agent_ = std::make_unique<AgentProcess>(
            std::vector<std::string>{"VELMORA_DIRECTORY=" + directory_->dbPath()}, ldapPort_);
        std::string uid = directory_->folder() + "/dbf/addruid.btr";
        ASSERT_TRUE(WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000));
        ASSERT_TRUE(WaitUntil([&] { return agent_->ListensOn(davPort_); }, 10000))
            << agent_->Stderr();
    }
    void TearDown() override {
        if (agent_) {
            EXPECT_EQ(agent_->Stop(), 0) << agent_->Stderr();
        }
    }
    std::string Url(const std::string &path, const std::string &host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(davPort_) + path;
    }
    Http Curl(const std::string &method, const std::string &path, const std::string &body = "",
              std::vector<std::string> extra = {}, const std::string &user = "jsmith:secret",
              const std::string &host = "127.0.0.1") {
        std::string headers = agent_->dir() + "/headers.txt";
        std::vector<std::string> argv = {"curl", "-s", "--path-as-is",  "--max-time",
                                         "10",   "-D", headers,         "-X",
                                         method, "-w", "\n%{http_code}"};
        if (!user.empty()) argv.insert(argv.end(), {"-u", user});
        if (!body.empty()) argv.insert(argv.end(), {"--data-binary", "@-"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(Url(path, host));
        Output o = RunProgram(argv, body);
        Http h;
        size_t cut = o.out.rfind('\n');
        if (cut != std::string::npos) {
            h.code = atoi(o.out.c_str() + cut + 1);
            h.body = o.out.substr(0, cut);
        }
        h.headers = ReadWholeFile(headers);
        return h;
    }

    int ldapPort_ = 0;
    int davPort_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

const char kQueryHead[] =
    "<?xml version=\"1.0\"?><C:addressbook-query xmlns:D=\"DAV:\" "
    "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><C:address-data/></D:prop>";

std::string QueryBody(const std::string &filter, const std::string &limit = "") {
    return std::string(kQueryHead) + "<C:filter>" + filter + "</C:filter>" + limit +
           "</C:addressbook-query>";
}

std::string TextMatch(const char *property, const char *type, const char *text) {
    return std::string("<C:prop-filter name=\"") + property + "\"><C:text-match match-type=\"" +
           type + "\">" + text + "</C:text-match></C:prop-filter>";
}

TEST_F(CardDAV, DiscoveryAndQueryAnswerByteForByte) {
    Start();
    Http h = Curl("PROPFIND", "/",
                  "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:current-user-principal/>"
                  "</d:prop></d:propfind>",
                  {"-H", "Depth: 0"});
    EXPECT_EQ(h.code, 207);
    EXPECT_EQ(h.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
              "xmlns:card=\"urn:ietf:params:xml:ns:carddav\" "
              "xmlns:cs=\"http://calendarserver.org/ns/\">\n<d:response><d:href>/carddav/</d:href>"
              "<d:propstat><d:prop><d:current-user-principal><d:href>/carddav/principals/jsmith/"
              "</d:href></d:current-user-principal></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
              "</d:propstat></d:response>\n</d:multistatus>\n");

    h = Curl("PROPFIND", "/carddav/principals/jsmith/",
             "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:prop>"
             "<c:addressbook-home-set/></d:prop></d:propfind>",
             {"-H", "Depth: 0"});
    EXPECT_NE(h.body.find("<card:addressbook-home-set><d:href>/carddav/books/jsmith/</d:href>"),
              std::string::npos)
        << h.body;

    h = Curl("PROPFIND", "/carddav/books/jsmith/",
             "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/></d:prop></d:propfind>",
             {"-H", "Depth: 1"});
    EXPECT_NE(h.body.find("<d:href>/carddav/books/jsmith/directory/</d:href><d:propstat><d:prop>"
                          "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"),
              std::string::npos)
        << h.body;
    EXPECT_NE(h.body.find("<d:href>/carddav/books/jsmith/personal/</d:href>"), std::string::npos);

    h = Curl("REPORT", "/carddav/books/jsmith/directory/",
             QueryBody(TextMatch("FN", "starts-with", "ali")), {"-H", "Depth: 1"});
    EXPECT_EQ(h.code, 207);
    EXPECT_EQ(h.body,
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
              "xmlns:card=\"urn:ietf:params:xml:ns:carddav\" "
              "xmlns:cs=\"http://calendarserver.org/ns/\">\n<d:response><d:href>/carddav/books/"
              "jsmith/directory/asmith~88bf54a3.vcf</d:href><d:propstat><d:prop><card:address-data>"
              "BEGIN:VCARD&#13;\nVERSION:3.0&#13;\nPRODID:-//Velmora//pindar//EN&#13;\n"
              "UID:urn:uuid:88bf54a3-2bb4-5819-baa0-dd7320cfd5b1&#13;\nFN:Alice Smith&#13;\n"
              "N:Smith;Alice;;;&#13;\nNICKNAME:asmith&#13;\nEMAIL;TYPE=INTERNET:asmith@acme.example"
              "&#13;\nORG:Finance&#13;\nEND:VCARD&#13;\n</card:address-data></d:prop><d:status>"
              "HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n</d:multistatus>\n");
    EXPECT_NE(h.headers.find("Content-Type: application/xml; charset=utf-8"), std::string::npos);
}

TEST_F(CardDAV, PrivacyAndDisabledUsersAsOverLdap) {
    Start();
    // Every user whose address is in the domain, whatever the filter finds.
    Http h = Curl("REPORT", "/carddav/books/jsmith/directory/",
                  QueryBody(TextMatch("EMAIL", "contains", "ACME.example")));
    ASSERT_EQ(h.code, 207);
    const std::string &b = h.body;
    // Level 0: everything; level 1: the short name and the address; -1: the
    // address only; level 2 and disabled users: nothing at all.
    EXPECT_NE(b.find("FN:John Smith&#13;\nN:Smith;John;;;&#13;\nNICKNAME:jsmith&#13;\n"
                     "EMAIL;TYPE=INTERNET:jsmith@acme.example&#13;\nTEL:+44 1&#13;"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("FN:private&#13;\nN:;;;;&#13;\nEMAIL;TYPE=INTERNET:private@acme.example&#13;\n"
                     "END:VCARD"),
              std::string::npos)
        << b;
    EXPECT_NE(b.find("FN:mailonly@acme.example&#13;\nN:;;;;&#13;\n"
                     "EMAIL;TYPE=INTERNET:mailonly@acme.example&#13;\nEND:VCARD"),
              std::string::npos)
        << b;
    for (const char *hidden :
         {"Priscilla", "Smithers", "+44 3", "Mona", "Sebastian", "secret@", "Gordon", "gone@"})
        EXPECT_EQ(b.find(hidden), std::string::npos) << hidden;

    // A name that finds them in the index finds no more.
    h = Curl(
        "REPORT", "/carddav/books/jsmith/directory/",
        QueryBody(TextMatch("N", "starts-with", "seb") + TextMatch("N", "starts-with", "gor")));
    EXPECT_EQ(h.body.find("<d:response>"), std::string::npos) << h.body;

    // A disabled user cannot log in, with the bind's log line.
    h = Curl("PROPFIND", "/carddav/", "", {"-H", "Depth: 0"}, "gone:gone");
    EXPECT_EQ(h.code, 401);
    EXPECT_TRUE(
        agent_->WaitForStderr("Bind failed from 127.0.0.1 as \"gone\": account disabled", 5000));

    // GET of a hidden user's card name finds nothing; of a shown one, the card.
    h = Curl("GET", "/carddav/books/jsmith/directory/asmith~88bf54a3.vcf");
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h.body.rfind("BEGIN:VCARD\r\nVERSION:3.0\r\n", 0), 0u) << h.body;
    EXPECT_NE(h.headers.find("ETag: \""), std::string::npos);
    h = Curl("GET", "/carddav/books/jsmith/directory/asmith~88bf54a3.vcf", "",
             {"-H", "Accept: text/vcard; version=4.0"});
    EXPECT_NE(h.body.find("VERSION:4.0\r\n"), std::string::npos);
}

// What one user's answer reveals: every value an LDAP entry holds and
// the value of its RDN, or every value of a card (the components of N
// one by one) and the short name its resource is named after.
std::set<std::string> LdapShows(const std::string &ldif) {
    std::set<std::string> shown;
    std::istringstream lines(ldif);
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 2);
        if (line.compare(0, colon, "dn") == 0) value = value.substr(3, value.find(',') - 3);
        shown.insert(value);
    }
    return shown;
}

std::set<std::string> CardShows(const std::string &multistatus) {
    std::set<std::string> shown;
    size_t href = multistatus.find("/directory/", multistatus.find("<d:response>"));
    if (href == std::string::npos) return shown;
    shown.insert(multistatus.substr(href + 11, multistatus.find('~', href) - href - 11));
    std::istringstream lines(multistatus);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.size() >= 5 && line.compare(line.size() - 5, 5, "&#13;") == 0)
            line.resize(line.size() - 5);
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, line.find_first_of(";:"));
        std::string value = line.substr(colon + 1);
        if (name == "N") {
            for (size_t at = 0; at <= value.size();) {
                size_t end = value.find(';', at);
                if (end == std::string::npos) end = value.size();
                if (end > at) shown.insert(value.substr(at, end - at));
                at = end + 1;
            }
        } else if (name == "FN" || name == "NICKNAME" || name == "EMAIL" || name == "TEL" ||
                   name == "ORG") {
            shown.insert(value);
        }
    }
    return shown;
}

// Privacy is one rule for both protocols: for each level, and for a user
// disabled, a card reveals exactly what the user's LDAP entry reveals.
TEST_F(CardDAV, EachPrivacyLevelShowsOverCardDAVWhatLdapShows) {
    if (!Have("ldapsearch")) GTEST_SKIP() << "no ldapsearch";
    Start();
    using Values = std::set<std::string>;
    struct Case {
        const char *user;
        const char *level;
        Values shown;
    } cases[] = {
        {"jsmith",
         "0, a full name",
         {"jsmith", "John Smith", "John", "Smith", "jsmith@acme.example", "+44 1"}},
        {"asmith",
         "0, the full name composed",
         {"asmith", "Alice Smith", "Alice", "Smith", "asmith@acme.example", "Finance"}},
        {"private", "1", {"private", "private@acme.example"}},
        {"mailonly", "-1", {"mailonly", "mailonly@acme.example"}},
        {"secret", "2", {}},
        {"gone", "disabled", {}},
    };
    for (const Case &c : cases) {
        Output ldap = RunProgram({"ldapsearch", "-x", "-LLL", "-o", "ldif-wrap=no", "-H",
                                  "ldap://127.0.0.1:" + std::to_string(ldapPort_), "-b", "",
                                  std::string("(cn=") + c.user + "*)"});
        ASSERT_EQ(ldap.status, 0) << c.level;
        // The search finds other users by their names too: this user's
        // entry is the one named after it.
        std::string entry;
        std::string dn = std::string("dn: cn=") + c.user + "\n";
        size_t at = ldap.out.find(dn);
        if (at != std::string::npos) entry = ldap.out.substr(at, ldap.out.find("\n\n", at) - at);
        Http card =
            Curl("REPORT", "/carddav/books/jsmith/directory/",
                 QueryBody(TextMatch("EMAIL", "starts-with", (std::string(c.user) + "@").c_str())));
        ASSERT_EQ(card.code, 207) << c.level;
        EXPECT_EQ(LdapShows(entry), c.shown) << "LDAP, level " << c.level << "\n" << ldap.out;
        EXPECT_EQ(CardShows(card.body), c.shown) << "CardDAV, level " << c.level << "\n"
                                                 << card.body;
    }
}

// A card is kept between queries, and follows the directory: once a name
// changes, the next query shows the new card under a new ETag.
TEST_F(CardDAV, KeptCardsFollowChanges) {
    Start();
    auto query = [&] {
        return Curl("REPORT", "/carddav/books/jsmith/directory/",
                    "<?xml version=\"1.0\"?><C:addressbook-query xmlns:D=\"DAV:\" "
                    "xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/>"
                    "<C:address-data/></D:prop><C:filter>" +
                        TextMatch("FN", "starts-with", "ali") +
                        "</C:filter></C:addressbook-query>");
    };
    // The ETag as a header carries it (the answer escapes its quotes).
    auto etag = [](const Http &h) {
        size_t at = h.body.find("<d:getetag>&quot;");
        if (at == std::string::npos) return std::string();
        return "\"" + h.body.substr(at + 17, h.body.find("&quot;</d:getetag>") - at - 17) + "\"";
    };
    auto hits = [&] {
        Http m = Curl("GET", "/metrics", "", {}, "");
        const std::string name = "pindar_kept_entry_cache_total{outcome=\"hit\"} ";
        size_t at = m.body.find(name);
        return at == std::string::npos ? -1L : atol(m.body.c_str() + at + name.size());
    };
    Http first = query();
    ASSERT_EQ(first.code, 207);
    ASSERT_NE(first.body.find("FN:Alice Smith&#13;"), std::string::npos) << first.body;
    const std::string before = etag(first);
    ASSERT_FALSE(before.empty()) << first.body;

    // The same query again is answered from the kept card.
    long hitsBefore = hits();
    Http again = query();
    EXPECT_EQ(again.body, first.body);
    EXPECT_GT(hits(), hitsBefore);

    // The surname changes in the directory, the index stays as it was.
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\asmith", "Surname", {"Jones"}), 1);
    Http changed = query();
    ASSERT_EQ(changed.code, 207);
    EXPECT_NE(changed.body.find("FN:Alice Jones&#13;\nN:Jones;Alice;;;&#13;"), std::string::npos)
        << changed.body;
    EXPECT_EQ(changed.body.find("Smith"), std::string::npos) << changed.body;
    const std::string after = etag(changed);
    EXPECT_FALSE(after.empty());
    EXPECT_NE(after, before);
    // GET of the card agrees with the query.
    Http get = Curl("GET", "/carddav/books/jsmith/directory/asmith~88bf54a3.vcf");
    EXPECT_EQ(get.code, 200);
    EXPECT_NE(get.headers.find("ETag: " + after), std::string::npos) << get.headers << after;
    EXPECT_NE(get.body.find("FN:Alice Jones\r\n"), std::string::npos) << get.body;
}

TEST_F(CardDAV, LimitsMultigetAndSync) {
    Start();
    // The client's limit: two of the four, and the truncation said.
    Http h = Curl("REPORT", "/carddav/books/jsmith/directory/",
                  QueryBody(TextMatch("EMAIL", "contains", "acme"),
                            "<C:limit><C:nresults>2</C:nresults></C:limit>"));
    EXPECT_EQ(CountOf(h.body, "<card:address-data>"), 2);
    EXPECT_NE(h.body.find("<d:href>/carddav/books/jsmith/directory/</d:href><d:status>HTTP/1.1 507 "
                          "Insufficient Storage</d:status><d:error>"
                          "<d:number-of-matches-within-limits/></d:error>"),
              std::string::npos)
        << h.body;

    h = Curl("REPORT", "/carddav/books/jsmith/directory/",
             "<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\">"
             "<D:prop><D:getetag/></D:prop>"
             "<D:href>/carddav/books/jsmith/directory/asmith~88bf54a3.vcf</D:href>"
             "<D:href>/carddav/books/jsmith/directory/secret~00000000.vcf</D:href>"
             "</C:addressbook-multiget>");
    EXPECT_NE(h.body.find("asmith~88bf54a3.vcf</d:href><d:propstat><d:prop><d:getetag>"),
              std::string::npos)
        << h.body;
    EXPECT_NE(h.body.find("secret~00000000.vcf</d:href><d:status>HTTP/1.1 404 Not Found"),
              std::string::npos);

    const std::string sync =
        "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>%s</d:sync-token><d:sync-level>1"
        "</d:sync-level><d:prop><d:getetag/></d:prop></d:sync-collection>";
    auto SyncWith = [&](const std::string &token) {
        std::string body = sync;
        body.replace(body.find("%s"), 2, token);
        return Curl("REPORT", "/carddav/books/jsmith/personal/", body);
    };
    h = SyncWith("");
    EXPECT_EQ(CountOf(h.body, "<d:response>"), 1) << h.body;
    size_t at = h.body.find("<d:sync-token>");
    ASSERT_NE(at, std::string::npos);
    std::string token = h.body.substr(at + 14, h.body.find("</d:sync-token>") - at - 14);
    h = SyncWith(token);
    EXPECT_EQ(h.code, 207);
    EXPECT_EQ(CountOf(h.body, "<d:response>"), 0) << h.body;
    h = SyncWith("urn:x-pindar:sync:p:0000");
    EXPECT_EQ(h.code, 403);
    EXPECT_NE(h.body.find("<d:valid-sync-token/>"), std::string::npos);
}

TEST_F(CardDAV, BadRequestsAreRefused) {
    Start();
    std::string big(1024 * 1024 + 1, 'a');
    struct Case {
        const char *name;
        const char *method;
        std::string path;
        std::string body;
        std::string user;
        int code;
        const char *shown; /* in the headers or the body */
    } cases[] = {
        {"no credentials", "PROPFIND", "/carddav/", "", "", 401, "WWW-Authenticate: Basic realm="},
        {"wrong password", "PROPFIND", "/carddav/", "", "jsmith:nope", 401, "WWW-Authenticate"},
        {"unknown user", "PROPFIND", "/carddav/", "", "nobody:x", 401, "WWW-Authenticate"},
        {"put", "PUT", "/carddav/books/jsmith/personal/x.vcf", "BEGIN:VCARD", "jsmith:secret", 403,
         "<d:need-privileges>"},
        {"delete", "DELETE", "/carddav/books/jsmith/personal/", "", "jsmith:secret", 403,
         "<d:privilege><d:write/></d:privilege>"},
        {"proppatch", "PROPPATCH", "/carddav/", "", "jsmith:secret", 403, "need-privileges"},
        {"mkcol", "MKCOL", "/carddav/x/", "", "jsmith:secret", 403, "need-privileges"},
        {"trace", "TRACE", "/carddav/", "", "jsmith:secret", 405, "Allow: OPTIONS, GET, HEAD"},
        {"made up", "BREW", "/carddav/", "", "jsmith:secret", 405, "Allow:"},
        {"dot dot", "GET", "/carddav/../../etc/passwd", "", "jsmith:secret", 404, "Not found"},
        {"encoded dot dot", "GET", "/carddav/%2e%2e/%2e%2e/etc/passwd", "", "jsmith:secret", 404,
         ""},
        {"twice encoded", "GET", "/carddav/%252e%252e/etc/passwd", "", "jsmith:secret", 404, ""},
        {"overlong", "GET", "/carddav/%c0%ae%c0%ae/etc/passwd", "", "jsmith:secret", 404, ""},
        {"a file", "GET", "/etc/passwd", "", "jsmith:secret", 404, ""},
        {"another's book", "PROPFIND", "/carddav/books/asmith/directory/", "", "jsmith:secret", 404,
         ""},
        {"malformed xml", "PROPFIND", "/carddav/", "<d:propfind xmlns:d=\"DAV:\"><d:prop>",
         "jsmith:secret", 400, "not well-formed"},
        {"doctype", "REPORT", "/carddav/books/jsmith/directory/",
         "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>", "jsmith:secret", 400,
         "DOCTYPE"},
        {"too large", "REPORT", "/carddav/books/jsmith/directory/", big, "jsmith:secret", 413,
         "larger than 1 MiB"},
        {"report elsewhere", "REPORT", "/carddav/", QueryBody(TextMatch("FN", "starts-with", "a")),
         "jsmith:secret", 403, "supported-report"},
        {"options without login", "OPTIONS", "/carddav/", "", "", 200, "DAV: 1, 3, addressbook"},
        {"well-known", "GET", "/.well-known/carddav", "", "", 301, "Location: /carddav/"},
    };
    for (const Case &c : cases) {
        Http h = Curl(c.method, c.path, c.body, {}, c.user);
        EXPECT_EQ(h.code, c.code) << c.name << "\n" << h.headers << h.body;
        EXPECT_TRUE((h.headers + h.body).find(c.shown) != std::string::npos) << c.name << "\n"
                                                                             << h.headers << h.body;
        // Nothing of the host's files ever comes back.
        EXPECT_EQ(h.body.find("root:"), std::string::npos) << c.name;
    }
    // The refusals are counted by status.
    Http m = Curl("GET", "/metrics", "", {}, "");
    EXPECT_EQ(m.code, 200);
    EXPECT_NE(m.body.find("pindar_carddav_requests_total{status=\"413\"} 1\n"), std::string::npos)
        << m.body;
    EXPECT_NE(m.body.find("pindar_carddav_requests_total{status=\"405\"} 2\n"), std::string::npos);
}

TEST_F(CardDAV, MetricsOnlyForLoopbackAndNamedAddresses) {
    std::string other = OtherLocalAddress();
    Start(other.empty() ? "" : "Velmora:Metrics Addresses: 192.0.2.7\n");
    Http h = Curl("GET", "/metrics", "", {}, "");
    EXPECT_EQ(h.code, 200);
    EXPECT_NE(h.headers.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    EXPECT_NE(h.body.find("# TYPE pindar_searches_total counter\n"
                          "pindar_searches_total{protocol=\"ldap\"} 0\n"),
              std::string::npos)
        << h.body;
    for (const char *name : {"pindar_entries_sent_total", "pindar_binds_total{result=\"success\"}",
                             "pindar_binds_throttled_total", "pindar_connections_open",
                             "pindar_kept_entry_cache_total", "pindar_object_cache_total",
                             "pindar_index_generation", "pindar_rebuilds_total"})
        EXPECT_NE(h.body.find(name), std::string::npos) << name;
    // The last rebuild's duration, in seconds to the millisecond.
    size_t duration = h.body.find("\npindar_rebuild_duration_seconds ");
    ASSERT_NE(duration, std::string::npos) << h.body;
    std::string seconds =
        h.body.substr(duration + 33, h.body.find('\n', duration + 1) - duration - 33);
    EXPECT_EQ(seconds.find_first_not_of("0123456789."), std::string::npos) << seconds;
    EXPECT_EQ(seconds.size() - seconds.find('.'), 4u) << seconds;
    EXPECT_NE(h.body.find("# TYPE pindar_rebuild_duration_seconds gauge\n"), std::string::npos);
    EXPECT_NE(
        h.body.find("# TYPE pindar_changes_applied_total counter\npindar_changes_applied_total "),
        std::string::npos)
        << h.body;
    // A search and a login show in the counts.
    Curl("REPORT", "/carddav/books/jsmith/directory/",
         QueryBody(TextMatch("FN", "starts-with", "j")));
    h = Curl("GET", "/metrics", "", {}, "");
    EXPECT_NE(h.body.find("pindar_searches_total{protocol=\"carddav\"} 1\n"), std::string::npos);
    EXPECT_NE(h.body.find("pindar_binds_total{result=\"success\"} 1\n"), std::string::npos);
    if (other.empty()) GTEST_SKIP() << "no local address besides loopback: remote peers not tried";
    // From another address of this host: not named, so refused; and over
    // plain HTTP no credentials are taken from it.
    h = Curl("GET", "/metrics", "", {}, "", other);
    EXPECT_EQ(h.code, 403) << h.body;
    h = Curl("PROPFIND", "/carddav/", "", {}, "jsmith:secret", other);
    EXPECT_EQ(h.code, 403);
    EXPECT_NE(h.body.find("use HTTPS"), std::string::npos);
}

TEST_F(CardDAV, NamedMetricsAddressIsLetIn) {
    std::string other = OtherLocalAddress();
    if (other.empty()) GTEST_SKIP() << "no local address besides loopback";
    Start("Velmora:Metrics Addresses: " + other + "\n");
    EXPECT_EQ(Curl("GET", "/metrics", "", {}, "", other).code, 200);
}

TEST_F(CardDAV, PastTheListingLimitTheDirectoryAnswersQueriesOnly) {
    Start("Velmora:CardDAV Listing Limit: 2\n",
          "dn: \\ACME\\Staff\\omuller\nobjectClass: User\nGiven Name: \xc3\x98yvind\n"
          "Surname: M\xc3\xbcller\n");
    Http h = Curl("PROPFIND", "/carddav/books/jsmith/directory/",
                  "<d:propfind xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:prop>"
                  "<d:resourcetype/><c:addressbook-description/><d:getetag/></d:prop></d:propfind>",
                  {"-H", "Depth: 1"});
    EXPECT_EQ(CountOf(h.body, "<d:response>"), 1) << h.body;
    EXPECT_NE(h.body.find("<card:addressbook/><card:directory/>"), std::string::npos) << h.body;
    EXPECT_NE(h.body.find("more than 2 people"), std::string::npos);
    h = Curl("REPORT", "/carddav/books/jsmith/directory/",
             "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token/><d:prop><d:getetag/></d:prop>"
             "</d:sync-collection>");
    EXPECT_EQ(h.code, 403);
    EXPECT_NE(h.body.find("<d:supported-report/>"), std::string::npos);
    h = Curl("REPORT", "/carddav/books/jsmith/directory/",
             QueryBody(TextMatch("NICKNAME", "equals", "asmith")));
    EXPECT_EQ(CountOf(h.body, "<card:address-data>"), 1) << h.body;
    // Names beyond ASCII are looked up in the index as well, folded: the
    // book need not be walked (it could not be: it is over its limit).
    for (const char *typed : {"\xc3\x98yv", "oyvind m", "OYVIND M\xc3\x9cL"}) {
        h = Curl("REPORT", "/carddav/books/jsmith/directory/",
                 QueryBody(TextMatch("FN", "starts-with", typed)));
        EXPECT_EQ(CountOf(h.body, "<card:address-data>"), 1) << typed << "\n" << h.body;
        EXPECT_EQ(h.body.find(" 507 "), std::string::npos) << typed << "\n" << h.body;
    }
    h = Curl("REPORT", "/carddav/books/jsmith/directory/",
             QueryBody(TextMatch("N", "starts-with", "m\xc3\xbcll")));
    EXPECT_NE(h.body.find("N:M\xc3\xbcller;\xc3\x98yvind;;;"), std::string::npos) << h.body;
}

// Files of a folder (names only).
std::vector<std::string> FilesIn(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (!d) return names;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    return names;
}

std::string AllCards(const std::string &folder) {
    std::string all;
    for (const std::string &n : FilesIn(folder)) all += ReadWholeFile(folder + "/" + n);
    return all;
}

TEST_F(CardDAV, VdirsyncerCopiesBothBooksAndKhardReadsThem) {
    if (!Have("vdirsyncer") || !Have("khard"))
        GTEST_SKIP() << "vdirsyncer or khard is not installed (scripts/deps.sh installs both)";
    Start();
    TempFolder work("carddav-clients");
    std::string config = work / "vdirsyncer.conf";
    WriteWholeFile(config,
                   "[general]\nstatus_path = \"" + work.path() +
                       "/status/\"\n\n[pair books]\na = \"remote\"\nb = \"local\"\n"
                       "collections = [\"from a\"]\n\n[storage remote]\ntype = \"carddav\"\n"
                       "url = \"" +
                       Url("/") +
                       "\"\nusername = \"jsmith\"\npassword = \"secret\"\n"
                       "read_only = true\n\n[storage local]\ntype = \"filesystem\"\npath = \"" +
                       work.path() + "/books/\"\nfileext = \".vcf\"\n");
    mkdir((work.path() + "/books").c_str(), 0700);
    Output discover = RunProgram({"vdirsyncer", "-c", config, "discover", "books"}, "y\ny\n");
    ASSERT_EQ(discover.status, 0) << discover.out;
    Output sync = RunProgram({"vdirsyncer", "-c", config, "sync"});
    ASSERT_EQ(sync.status, 0) << sync.out;

    std::string directory = AllCards(work.path() + "/books/directory");
    std::string personal = AllCards(work.path() + "/books/personal");
    EXPECT_EQ(FilesIn(work.path() + "/books/directory").size(), 4u) << directory;
    for (const char *present : {"FN:John Smith", "FN:Alice Smith", "FN:private",
                                "EMAIL;TYPE=INTERNET:mailonly@acme.example"})
        EXPECT_NE(directory.find(present), std::string::npos) << present;
    for (const char *absent : {"Sebastian", "Gordon", "Priscilla", "Mona"})
        EXPECT_EQ(directory.find(absent), std::string::npos) << absent;
    EXPECT_NE(personal.find("FN:Mary Smith"), std::string::npos) << personal;
    EXPECT_NE(personal.find("mary@home.example"), std::string::npos);

    // A second sync finds nothing changed and copies nothing.
    sync = RunProgram({"vdirsyncer", "-c", config, "sync"});
    EXPECT_EQ(sync.status, 0);
    EXPECT_EQ(sync.out.find("Copying"), std::string::npos) << sync.out;

    std::string khardConfig = work / "khard.conf";
    WriteWholeFile(khardConfig, "[addressbooks]\n[[directory]]\npath = " + work.path() +
                                    "/books/directory/\n[[personal]]\npath = " + work.path() +
                                    "/books/personal/\n\n[general]\ndefault_action = list\n"
                                    "editor = /bin/false\nmerge_editor = /bin/false\n");
    Output list = RunProgram({"khard", "-c", khardConfig, "email", "--parsable", "smith"});
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("asmith@acme.example\tAlice Smith"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("mary@home.example\tMary Smith"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("Sebastian"), std::string::npos);
}

TEST(CardDAVCheck, CheckReportsUnusableSettings) {
    DirectoryFixture directory(Directory(389, 70000,
                                         "Velmora:CardDAV Listing Limit: many\n"
                                         "Velmora:Metrics Addresses: 10.0.0.300\n"));
    Output o = RunProgram({PINDAR_PATH, "--check"});
    EXPECT_EQ(o.status, 1) << o.out;
    EXPECT_NE(o.out.find("Velmora:CardDAV Port: \"70000\" is not a port"), std::string::npos)
        << o.out;
    EXPECT_NE(o.out.find("Velmora:CardDAV Listing Limit: \"many\" is not a number of cards"),
              std::string::npos);
    EXPECT_NE(o.out.find("Velmora:Metrics Addresses: \"10.0.0.300\" is not an IPv4 address"),
              std::string::npos);
    EXPECT_EQ(o.out.find("is not a setting of the agent"), std::string::npos) << o.out;
}

}  // namespace
