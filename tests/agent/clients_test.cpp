// Real LDAP clients against the agent: libldap with the filters that mail
// clients send, and the ldapsearch program, over 127.0.0.1 to the
// in-process listener, on a small fixture directory and on the sample
// directory that ships with the agent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "connection.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"
#include "globals.h"
#include "runtime/registry.h"
#include "runtime/runtime.h"
#include "search_address_book.h"

namespace {

struct Entry {
    std::string dn;
    std::vector<std::pair<std::string, std::string>> attributes;  // in wire order

    std::string Get(const std::string &type) const {
        for (const auto &a : attributes)
            if (a.first == type) return a.second;
        return "<none>";
    }
    std::string Types() const {
        std::string out;
        for (const auto &a : attributes) out += (out.empty() ? "" : ",") + a.first;
        return out;
    }
};

std::vector<std::string> Dns(const std::vector<Entry> &entries) {
    std::vector<std::string> out;
    for (const Entry &e : entries) out.push_back(e.dn);
    return out;
}

// One libldap session; every operation waits at most a few seconds.
class LdapClient {
  public:
    explicit LdapClient(int port) {
        setenv("LDAPNOINIT", "1", 1);  // no ldap.conf or ldaprc of the machine
        std::string url = "ldap://127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(ldap_initialize(&ld_, url.c_str()), LDAP_SUCCESS);
        int version = LDAP_VERSION3;
        ldap_set_option(ld_, LDAP_OPT_PROTOCOL_VERSION, &version);
        struct timeval limit = {5, 0};
        ldap_set_option(ld_, LDAP_OPT_NETWORK_TIMEOUT, &limit);
        ldap_set_option(ld_, LDAP_OPT_TIMEOUT, &limit);
        ldap_set_option(ld_, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    }
    ~LdapClient() {
        if (ld_) ldap_unbind_ext_s(ld_, nullptr, nullptr);
    }

    int Bind(const std::string &name, const std::string &password) {
        struct berval cred;
        cred.bv_val = const_cast<char *>(password.c_str());
        cred.bv_len = password.size();
        return ldap_sasl_bind_s(ld_, name.c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr,
                                nullptr);
    }

    // The entries of one search; *rc receives the result code.
    std::vector<Entry> Search(const std::string &base, const std::string &filter,
                              int *rc = nullptr) {
        std::vector<Entry> out;
        struct timeval limit = {5, 0};
        LDAPMessage *result = nullptr;
        const char *attrs[] = {"cn", "mail", "givenName", "sn", nullptr};  // ignored by the agent
        int code =
            ldap_search_ext_s(ld_, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                              const_cast<char **>(attrs), 0, nullptr, nullptr, &limit, 0, &result);
        if (rc)
            *rc = code;
        else
            EXPECT_EQ(code, LDAP_SUCCESS) << filter << ": " << ldap_err2string(code);
        for (LDAPMessage *e = result ? ldap_first_entry(ld_, result) : nullptr; e;
             e = ldap_next_entry(ld_, e)) {
            Entry entry;
            char *dn = ldap_get_dn(ld_, e);
            entry.dn = dn ? dn : "";
            ldap_memfree(dn);
            BerElement *ber = nullptr;
            for (char *a = ldap_first_attribute(ld_, e, &ber); a;
                 a = ldap_next_attribute(ld_, e, ber)) {
                struct berval **values = ldap_get_values_len(ld_, e, a);
                EXPECT_EQ(ldap_count_values_len(values), 1) << a;
                if (values && values[0])
                    entry.attributes.emplace_back(
                        a, std::string(values[0]->bv_val, values[0]->bv_len));
                ldap_value_free_len(values);
                ldap_memfree(a);
            }
            ber_free(ber, 0);
            out.push_back(entry);
        }
        if (result) ldap_msgfree(result);
        return out;
    }

  private:
    LDAP *ld_ = nullptr;
};

// Runs ldapsearch (simple authentication, LDIF without wrapping) and
// parses its output into entries.  Returns its exit status in *status.
std::vector<Entry> RunLdapsearch(int port, const std::vector<std::string> &args, int *status) {
    std::vector<std::string> argv = {"timeout",
                                     "20",
                                     "ldapsearch",
                                     "-x",
                                     "-LLL",
                                     "-o",
                                     "ldif-wrap=no",
                                     "-o",
                                     "nettimeout=5",
                                     "-H",
                                     "ldap://127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("LDAPNOINIT", "1", 1);
        std::vector<char *> cargv;
        for (std::string &a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        execvp(cargv[0], cargv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (int i = 0; i < 100000; i++) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, (size_t)n);
    }
    close(out[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    *status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;

    std::vector<Entry> entries;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string type = line.substr(0, colon), value = line.substr(colon + 2);
        if (type == "dn")
            entries.push_back(Entry{value, {}});
        else if (!entries.empty())
            entries.back().attributes.emplace_back(type, value);
    }
    return entries;
}

// A 127.0.0.1 listener on a free port for one test, serving each client
// with a connection thread as the agent's listener does.  It is started
// after the test has made its settings and stopped (with every connection
// ended) before the next test makes its own, so that each connection
// thread sees the settings of its own test.
class TestListener {
  public:
    TestListener() {
        server_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (server_ < 0 || bind(server_, (struct sockaddr *)&addr, sizeof addr) != 0 ||
            listen(server_, 16) != 0 || getsockname(server_, (struct sockaddr *)&addr, &len) != 0) {
            ADD_FAILURE() << "no loopback listener";
            return;
        }
        port_ = ntohs(addr.sin_port);
        running_ = pthread_create(&thread_, nullptr, Accept, this) == 0;
    }
    ~TestListener() {
        __atomic_store_n(&stop_, 1, __ATOMIC_RELEASE);
        if (running_) pthread_join(thread_, nullptr);
        if (server_ >= 0) close(server_);
        WaitForNoLiveConnections();
        EXPECT_EQ(LiveConnectionCount(), 0);
    }
    int port() const { return port_; }

  private:
    static void *Accept(void *self) {
        TestListener *l = static_cast<TestListener *>(self);
        // Bounded: the test ends long before, and stops the loop.
        for (int round = 0; round < 6000 && !__atomic_load_n(&l->stop_, __ATOMIC_ACQUIRE);
             round++) {
            struct pollfd p = {l->server_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            struct sockaddr_in peer;
            socklen_t len = sizeof peer;
            int fd = accept4(l->server_, (struct sockaddr *)&peer, &len, SOCK_CLOEXEC);
            if (fd < 0) continue;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Connection *c = MakeConnection(fd, &peer);
            if (!c)
                close(fd);
            else
                StartConnectionThread(c);
        }
        return nullptr;
    }

    int server_ = -1;
    int port_ = 0;
    int stop_ = 0;
    bool running_ = false;
    pthread_t thread_;
};

bool HaveLdapsearch() { return system("command -v ldapsearch >/dev/null 2>&1") == 0; }

class Clients : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_[0] = DoPersonal;
        saved_[1] = LDAPRequireAuth;
        saved_[2] = UseUsersBaseDN;
    }
    void TearDown() override {
        DoPersonal = saved_[0];
        LDAPRequireAuth = saved_[1];
        UseUsersBaseDN = saved_[2];
    }
    int saved_[3] = {};
};

const char kFixture[] = R"(dn: \ACME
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
Full Name: Alice Smith
Telephone Number: +44 1
OU: Finance
Internet EMail Address: alice.smith@example.org

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith
userPassword: secret
Velmora:Addressbook:: DW1hcnlAaG9tZS5leGFtcGxlDU1hcnkNU21pdGgNDQ0NDQ0NDQ==

dn: \ACME\Staff\private
objectClass: User
Given Name: Priscilla
Surname: Smithers
Velmora:Privacy: 1

dn: \ACME\Staff\secret
objectClass: User
Given Name: Sebastian
Surname: Smith
Velmora:Privacy: 2

dn: \ACME\Sales\bsmith
objectClass: User
Given Name: Bob
Surname: Smithson
)";

// The filters of common mail clients for someone typing "smi".
TEST_F(Clients, MailClientFiltersFindTheSameColleagues) {
    SearchAddressBook book(kFixture, {"\\ACME\\Staff", "\\ACME\\Sales"});
    TestListener listener;
    int port = listener.port();
    ASSERT_GT(port, 0);
    LdapClient client(port);
    const std::vector<std::string> expected = {"cn=asmith", "cn=jsmith", "cn=private", "cn=bsmith"};
    struct Case {
        const char *client;
        const char *filter;
    } cases[] = {
        {"Thunderbird autocomplete", "(|(cn=*smi*)(mail=*smi*)(givenName=*smi*)(sn=*smi*))"},
        {"Outlook", "(&(mail=*)(|(mail=smi*)(cn=smi*)(sn=smi*)(givenName=smi*)))"},
        {"Evolution", "(|(cn=smi*)(sn=smi*)(givenName=smi*)(mail=smi*)(fileAs=smi*))"},
        {"webmail", "(&(objectClass=inetOrgPerson)(mail=*)(|(cn=smi*)(mail=smi*)(sn=smi*)))"},
        {"directory URL filter in front", "(&(&(objectClass=person)(o=*))(|(cn=Smi*)(sn=Smi*)))"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.client);
        std::vector<Entry> entries = client.Search("", k.filter);
        EXPECT_EQ(Dns(entries), expected);
        ASSERT_EQ(entries.size(), expected.size());
        EXPECT_EQ(entries[0].Types(), "mail,givenName,sn,cn,telephoneNumber,o");
        EXPECT_EQ(entries[0].Get("mail"), "alice.smith@example.org");
        EXPECT_EQ(entries[0].Get("cn"), "Alice Smith");
        EXPECT_EQ(entries[2].Types(), "cn,mail");  // privacy level 1
        EXPECT_EQ(entries[2].Get("cn"), "private");
        EXPECT_EQ(entries[3].Get("mail"), "bsmith@sales.example");
    }
    // A search base restricts its own search to one mail domain, and not
    // the searches after it.
    LdapClient sales(port);
    EXPECT_EQ(Dns(sales.Search("sales.example", "(sn=smi*)")),
              std::vector<std::string>({"cn=bsmith"}));
    EXPECT_EQ(Dns(sales.Search("", "(sn=smi*)")),
              std::vector<std::string>({"cn=asmith", "cn=jsmith", "cn=private", "cn=bsmith"}));
}

TEST_F(Clients, BoundUserGetsPersonalEntries) {
    SearchAddressBook book(kFixture, {"\\ACME\\Staff", "\\ACME\\Sales"});
    DoPersonal = 1;
    LDAPRequireAuth = 1;
    TestListener listener;
    int port = listener.port();
    ASSERT_GT(port, 0);
    LdapClient client(port);
    int rc = 0;
    EXPECT_TRUE(client.Search("", "(cn=smi*)", &rc).empty());
    EXPECT_EQ(rc, LDAP_INSUFFICIENT_ACCESS);
    ASSERT_EQ(client.Bind("jsmith", "secret"), LDAP_SUCCESS);
    std::vector<Entry> entries = client.Search("", "(|(cn=Smi*)(sn=Smi*))");
    EXPECT_EQ(Dns(entries), std::vector<std::string>({"cn=asmith", "cn=jsmith", "cn=private",
                                                      "cn=bsmith", "cn=Mary Smith"}));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[4].Types(), "mail,givenName,sn,cn,o");
    EXPECT_EQ(entries[4].Get("mail"), "mary@home.example");
    EXPECT_EQ(entries[4].Get("o"), "Personal");
}

TEST_F(Clients, LdapsearchListsEntriesAsLdif) {
    if (!HaveLdapsearch()) GTEST_SKIP() << "ldapsearch is not installed";
    SearchAddressBook book(kFixture, {"\\ACME\\Staff", "\\ACME\\Sales"});
    DoPersonal = 1;
    TestListener listener;
    int port = listener.port();
    ASSERT_GT(port, 0);
    int status = -1;
    std::vector<Entry> entries = RunLdapsearch(port, {"-b", "", "(cn=john*)"}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dn, "cn=jsmith");
    EXPECT_EQ(entries[0].Types(), "mail,givenName,sn,cn");
    EXPECT_EQ(entries[0].Get("cn"), "John Smith");

    entries = RunLdapsearch(port, {"-b", "c=US", "(|(givenName=seb*)(cn=pri*))", "mail"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Dns(entries), std::vector<std::string>({"cn=private"}));

    // A bind and a search with the bound user's personal book.
    entries = RunLdapsearch(port, {"-D", "jsmith", "-w", "secret", "-b", "", "(sn=mar*)"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Dns(entries), std::vector<std::string>({"cn=Mary Smith"}));
    // A wrong password: ldapsearch reports invalid credentials (49).
    entries = RunLdapsearch(port, {"-D", "jsmith", "-w", "wrong", "-b", "", "(sn=mar*)"}, &status);
    EXPECT_EQ(status, 49);
    EXPECT_TRUE(entries.empty());
}

// The sample directory shipped with the agent, as the demo serves it.
TEST_F(Clients, SampleDirectory) {
    std::string text = ReadWholeFile(std::string(VELMORA_SOURCE_DIR) + "/sample/directory.ldif");
    if (text.empty()) GTEST_SKIP() << "no sample directory";
    SearchAddressBook book(text, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    DoPersonal = 1;
    TestListener listener;
    int port = listener.port();
    ASSERT_GT(port, 0);
    LdapClient client(port);

    std::vector<Entry> smi =
        client.Search("", "(|(cn=*smi*)(mail=*smi*)(givenName=*smi*)(sn=*smi*))");
    EXPECT_EQ(Dns(smi), std::vector<std::string>({"cn=ksmit", "cn=asmith", "cn=jsmith", "cn=bsmith",
                                                  "cn=lsmithfield", "cn=dsmithson"}));
    for (const Entry &e : smi) {
        if (e.dn == "cn=bsmith") {
            EXPECT_EQ(e.Get("mail"), "bsmith@sales.acme.example");
        }
        if (e.dn == "cn=jsmith") {
            EXPECT_EQ(e.Get("mail"), "john.smith@acme.example");
        }
    }

    struct Case {
        const char *filter;
        std::vector<std::string> dns;
        const char *types;  // of the first entry
    } cases[] = {
        {"(cn=emm*)", {"cn=ethomas"}, "cn,mail"},  // privacy level 1
        {"(cn=oli*)", {}, ""},                     // level 2: never listed
        {"(cn=charl*)", {"cn=cclark"}, "mail"},    // level -1
        {"(cn=amel*)", {}, ""},                    // messaging disabled
        {"(cn=rec*)", {"cn=reception"}, "mail,givenName,cn,telephoneNumber,o"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.filter);
        std::vector<Entry> entries = client.Search("", k.filter);
        EXPECT_EQ(Dns(entries), k.dns);
        if (!entries.empty()) {
            EXPECT_EQ(entries[0].Types(), k.types);
        }
    }

    ASSERT_EQ(client.Bind("jsmith", "Velmora-Demo-1"), LDAP_SUCCESS);
    std::vector<Entry> after = client.Search("", "(|(cn=smi*)(sn=smi*))");
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().dn, "cn=Mary Smith");
    EXPECT_EQ(after.back().Get("telephoneNumber"), "+44 7700 900123");
    // Field 9 of a personal entry matches anywhere in it.
    EXPECT_EQ(Dns(client.Search("", "(cn=*club*)")),
              std::vector<std::string>({"cn=Oscar Lindqvist"}));
}

// The agent itself, started on the sample directory as the demo starts it:
// its own settings (personal address books on), its first rebuild, and
// ldapsearch as the client.
TEST(AgentOnSample, LdapsearchFindsColleaguesAndPersonalEntries) {
    if (!HaveLdapsearch()) GTEST_SKIP() << "ldapsearch is not installed";
    std::string text = ReadWholeFile(std::string(VELMORA_SOURCE_DIR) + "/sample/directory.ldif");
    const std::string portLine = "Velmora:Port: 10389";
    size_t at = text.find(portLine);
    if (at == std::string::npos) GTEST_SKIP() << "no sample directory with a port setting";
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    text.replace(at, portLine.size(), "Velmora:Port: " + std::to_string(port));
    DirectoryFixture directory(text);
    AgentProcess agent({"VELMORA_DIRECTORY=" + directory.dbPath()}, port);

    // The index files appear with the first rebuild, shortly after start.
    std::vector<Entry> entries;
    int status = -1;
    for (int i = 0; i < 100 && entries.empty(); i++) {
        entries = RunLdapsearch(port, {"-b", "", "(|(cn=smi*)(sn=smi*))"}, &status);
        if (entries.empty()) usleep(100000);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Dns(entries),
              std::vector<std::string>({"cn=ksmit", "cn=asmith", "cn=jsmith", "cn=bsmith",
                                        "cn=lsmithfield", "cn=dsmithson"}));

    entries = RunLdapsearch(
        port, {"-D", "jsmith", "-w", "Velmora-Demo-1", "-b", "", "(mail=mary.smith@example.org)"},
        &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(Dns(entries), std::vector<std::string>({"cn=Mary Smith"}));
    EXPECT_EQ(entries[0].Get("mail"), "mary.smith@example.org");
    EXPECT_EQ(entries[0].Get("o"), "Personal");
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
