// StartTLS, Who am I? and critical controls, over real clients (ldapsearch,
// ldapwhoami, python3-ldap3) against the agent as a process.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"

namespace {

/* Runs a shell command line; its exit status, and both streams in *output. */
int RunCommand(const std::string &command, std::string *output) {
    FILE *p = popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    output->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Have(const std::string &program) {
    return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class ExtendedTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("VELMORA_PBKDF2_ITERATIONS", "1000", 1);
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        sslPort_ = FindFreePort();
        ASSERT_GT(sslPort_, 0);
        files_ = std::make_unique<TempFolder>("pindar-extended");
        cert_ = files_->File("agent.pem");
        key_ = files_->File("agent.key");
    }
    // Starts the agent, with a certificate when tls is true.
    void Start(bool tls) {
        std::string tlsLines;
        if (tls) {
            std::string out;
            ASSERT_EQ(RunCommand("openssl req -x509 -newkey ec -pkeyopt "
                                 "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost "
                                 "-keyout '" +
                                     key_ + "' -out '" + cert_ + "'",
                                 &out),
                      0)
                << out;
            tlsLines = "Velmora:SSL Certificate: " + cert_ + "\nVelmora:SSL Key: " + key_ + "\n";
        }
        directory_ = std::make_unique<DirectoryFixture>(
            "dn: \\ACME\nobjectClass: Container\n\n"
            "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
            "Velmora:Official Name: acme.example\nVelmora:Context: \\ACME\\Staff\n\n"
            "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
            "Velmora:Port: " +
            std::to_string(port_) + "\nVelmora:SSL Port: " + std::to_string(sslPort_) +
            "\nVelmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n" + tlsLines +
            "\n"
            "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
            "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
            "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n"
            "Internet EMail Address: john.smith@acme.example\nuserPassword: Secret-1\n\n"
            "dn: \\ACME\\Staff\\jsmythe\nobjectClass: User\nGiven Name: Jane\nSurname: Smythe\n"
            "Internet EMail Address: jane.smythe@acme.example\n\n"
            "dn: \\ACME\\Staff\\psmall\nobjectClass: User\nGiven Name: Paul\nSurname: Small\n\n"
            "dn: \\ACME\\Staff\\ssmart\nobjectClass: User\nGiven Name: Sue\nSurname: Smart\n\n"
            "dn: \\ACME\\Staff\\tsmed\nobjectClass: User\nGiven Name: Tom\nSurname: Smed\n");
        agent_ = std::make_unique<AgentProcess>(
            std::vector<std::string>{"VELMORA_DIRECTORY=" + directory_->dbPath()}, port_);
        ASSERT_TRUE(agent_->running());
        std::string uid = directory_->folder() + "/dbf/addruid.btr";
        ASSERT_TRUE(WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000));
        ASSERT_TRUE(WaitForIndexInService(port_, 10000));
    }
    std::string Uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
    // An OpenLDAP client with certificate checks off and no other settings
    // (LDAPNOINIT would drop LDAPTLS_REQCERT too).
    int Client(const std::string &args, std::string *out) {
        return RunCommand(
            "env LDAPCONF=/dev/null LDAPRC=/nonexistent LDAPTLS_REQCERT=never " + args, out);
    }

    int port_ = 0, sslPort_ = 0;
    std::unique_ptr<TempFolder> files_;
    std::string cert_, key_;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

TEST_F(ExtendedTest, StartTLSContinuesTheConnectionOverTLS) {
    if (!Have("ldapsearch")) GTEST_SKIP() << "ldapsearch missing";
    Start(true);
    std::string out;
    EXPECT_EQ(Client("ldapsearch -x -ZZ -LLL -H " + Uri() + " -b '' '(cn=smi*)' mail", &out), 0)
        << out;
    EXPECT_NE(out.find("mail: john.smith@acme.example"), std::string::npos) << out;
    // A bound user over the same kind of connection.
    EXPECT_EQ(Client("ldapwhoami -x -ZZ -H " + Uri() + " -D jsmith -w Secret-1", &out), 0) << out;
    EXPECT_EQ(out, "dn:cn=jsmith\n");
    // StartTLS on a connection that is TLS already: operationsError.
    EXPECT_NE(Client("ldapwhoami -x -ZZ -H ldaps://127.0.0.1:" + std::to_string(sslPort_), &out),
              0);
    EXPECT_NE(out.find("Operations error"), std::string::npos) << out;
}

TEST_F(ExtendedTest, WithoutCertificateStartTLSIsUnavailable) {
    if (!Have("ldapsearch")) GTEST_SKIP() << "ldapsearch missing";
    Start(false);
    std::string out;
    EXPECT_NE(Client("ldapsearch -x -ZZ -LLL -H " + Uri() + " -b '' '(cn=smi*)' mail", &out), 0);
    EXPECT_NE(out.find("Server is unavailable (52)"), std::string::npos) << out;
    // -Z tries, and goes on in the clear.
    EXPECT_EQ(Client("ldapsearch -x -Z -LLL -H " + Uri() + " -b '' '(cn=smi*)' mail", &out), 0)
        << out;
    EXPECT_NE(out.find("mail: john.smith@acme.example"), std::string::npos) << out;
}

TEST_F(ExtendedTest, WhoAmINamesTheBoundUser) {
    if (!Have("ldapwhoami")) GTEST_SKIP() << "ldapwhoami missing";
    Start(false);
    std::string out;
    EXPECT_EQ(Client("ldapwhoami -x -H " + Uri(), &out), 0) << out;
    EXPECT_EQ(out, "anonymous\n");
    EXPECT_EQ(Client("ldapwhoami -x -H " + Uri() + " -D jsmith -w Secret-1", &out), 0) << out;
    EXPECT_EQ(out, "dn:cn=jsmith\n");
}

TEST_F(ExtendedTest, CriticalControlsThatAreNotSupportedRefuseTheSearch) {
    if (!Have("ldapsearch")) GTEST_SKIP() << "ldapsearch missing";
    Start(false);
    std::string out;
    // Sorting is not supported: marked critical, no entries and result 12.
    EXPECT_EQ(
        Client("ldapsearch -x -LLL -H " + Uri() + " -E '!sss=cn' -b '' '(cn=sm*)' mail", &out), 12)
        << out;
    EXPECT_EQ(out.find("mail:"), std::string::npos) << out;
    EXPECT_NE(out.find("Critical extension is unavailable (12)"), std::string::npos) << out;
    // Not critical: ignored, and the search is answered.
    EXPECT_EQ(Client("ldapsearch -x -LLL -H " + Uri() + " -E 'sss=cn' -b '' '(cn=sm*)' mail", &out),
              0)
        << out;
    EXPECT_NE(out.find("mail: john.smith@acme.example"), std::string::npos) << out;
    EXPECT_NE(out.find("mail: jane.smythe@acme.example"), std::string::npos) << out;
    // A critical control on a bind refuses the bind.
    EXPECT_NE(Client("ldapwhoami -x -H " + Uri() + " -e '!1.2.3.4' -D jsmith -w Secret-1", &out),
              0);
    EXPECT_NE(out.find("Critical extension is unavailable (12)"), std::string::npos) << out;
}

TEST_F(ExtendedTest, Ldap3StartsTLSAndAsksWhoItIs) {
    std::string out;
    // The Debian package, for the system interpreter.
    if (RunCommand("/usr/bin/python3 -c 'import ldap3'", &out) != 0)
        GTEST_SKIP() << "python3-ldap3 missing";
    Start(true);
    std::string script = files_->File("client.py");
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "import ssl, sys, ldap3\n"
            "tls = ldap3.Tls(validate=ssl.CERT_NONE)\n"
            "s = ldap3.Server('127.0.0.1', port=%d, tls=tls)\n"
            "c = ldap3.Connection(s, user='jsmith', password='Secret-1')\n"
            "c.open()\n"
            "assert c.start_tls(), c.result\n"
            "assert c.bind(), c.result\n"
            "print(c.extend.standard.who_am_i())\n"
            "c.search('', '(cn=smy*)', attributes=['mail'])\n"
            "print([str(e.mail) for e in c.entries])\n"
            "c.unbind()\n",
            port_);
    fclose(f);
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + script, &out), 0) << out;
    EXPECT_EQ(out, "dn:cn=jsmith\n['jane.smythe@acme.example']\n");
}

// Counts the lines of text that start with prefix.
int CountLines(const std::string &text, const std::string &prefix) {
    int n = 0;
    for (size_t at = 0; (at = text.find("\n" + prefix, at)) != std::string::npos; at++) n++;
    if (text.compare(0, prefix.size(), prefix) == 0) n++;
    return n;
}

TEST_F(ExtendedTest, RootDSETellsWhatTheAgentSupports) {
    if (!Have("ldapsearch")) GTEST_SKIP() << "ldapsearch missing";
    Start(true);
    std::string out;
    EXPECT_EQ(
        Client("ldapsearch -x -LLL -H " + Uri() + " -s base -b '' '(objectClass=*)' '+'", &out), 0)
        << out;
    EXPECT_EQ(out,
              "dn:\nobjectClass: top\nnamingContexts: dc=acme,dc=example\n"
              "subschemaSubentry: cn=Subschema\nsupportedLDAPVersion: 3\n"
              "supportedExtension: 1.3.6.1.4.1.1466.20037\n"
              "supportedExtension: 1.3.6.1.4.1.4203.1.11.3\n"
              "supportedControl: 1.2.840.113556.1.4.319\nvendorName: Velmora\nvendorVersion: " +
                  std::string(VELMORA_VERSION) + "\n\n");
    // A subtree search from the same base is an ordinary search.
    EXPECT_EQ(Client("ldapsearch -x -LLL -H " + Uri() + " -b '' '(cn=smi*)' mail", &out), 0);
    EXPECT_NE(out.find("mail: john.smith@acme.example"), std::string::npos) << out;
    EXPECT_EQ(out.find("vendorName"), std::string::npos) << out;
}

TEST_F(ExtendedTest, PagedResultsSendEveryEntryInPages) {
    if (!Have("ldapsearch")) GTEST_SKIP() << "ldapsearch missing";
    Start(false);
    std::string out;
    // Five users start with "sm": pages of 2, 2 and 1.
    EXPECT_EQ(
        Client("ldapsearch -x -LLL -H " + Uri() + " -E pr=2/noprompt -b '' '(sn=sm*)' sn", &out), 0)
        << out;
    EXPECT_EQ(CountLines(out, "dn: "), 5) << out;
    EXPECT_EQ(CountLines(out, "# pagedresults: cookie="), 3) << out;
    for (const char *sn : {"Smith", "Smythe", "Small", "Smart", "Smed"})
        EXPECT_NE(out.find(std::string("sn: ") + sn + "\n"), std::string::npos) << sn;
    // A page larger than the result: one page.
    EXPECT_EQ(
        Client("ldapsearch -x -LLL -H " + Uri() + " -E pr=50/noprompt -b '' '(sn=sm*)' sn", &out),
        0)
        << out;
    EXPECT_EQ(CountLines(out, "dn: "), 5) << out;
    EXPECT_EQ(CountLines(out, "# pagedresults: cookie="), 1) << out;
}

TEST_F(ExtendedTest, Ldap3ReadsTheServerInfoAndPages) {
    std::string out;
    if (RunCommand("/usr/bin/python3 -c 'import ldap3'", &out) != 0)
        GTEST_SKIP() << "python3-ldap3 missing";
    Start(true);
    std::string script = files_->File("info.py");
    FILE *f = fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fprintf(f,
            "import ldap3\n"
            "s = ldap3.Server('127.0.0.1', port=%d, get_info=ldap3.ALL)\n"
            "c = ldap3.Connection(s, auto_bind=True)\n"
            "i = s.info\n"
            "print(i.supported_ldap_versions, i.vendor_name, sorted(x[0] for x in "
            "i.supported_extensions), [x[0] for x in i.supported_controls])\n"
            "names = []\n"
            "for e in c.extend.standard.paged_search('', '(sn=sm*)', attributes=['sn'], "
            "paged_size=2, generator=True):\n"
            "    names.append(e['attributes']['sn'][0])\n"
            "print(len(names), sorted(str(n) for n in names))\n",
            port_);
    fclose(f);
    EXPECT_EQ(RunCommand("/usr/bin/python3 " + script, &out), 0) << out;
    EXPECT_EQ(out,
              "['3'] ['Velmora'] ['1.3.6.1.4.1.1466.20037', '1.3.6.1.4.1.4203.1.11.3'] "
              "['1.2.840.113556.1.4.319']\n"
              "5 ['Small', 'Smart', 'Smed', 'Smith', 'Smythe']\n");
}

// A SearchRequest message for (sn=sm*) carrying the paged results control
// with size and cookie.
Bytes PagedSearch(int id, int size, const Bytes &cookie) {
    Bytes message = EncodeSearchRequest(id, "", SubstringsFilter("sn", "sm"));
    // The operation: after the outer header and the message ID.
    size_t at = message[1] < 0x80 ? 2 : 2 + (message[1] & 0x7f);
    at += 2 + message[at + 1];
    Bytes operation(message.begin() + (long)at, message.end());
    Bytes value = BerTlv(0x30, Concat({BerInteger(0x02, size), BerTlv(0x04, cookie)}));
    Bytes control = BerTlv(0x30, Concat({BerText(0x04, "1.2.840.113556.1.4.319"),
                                         BerTlv(0x01, {0xff}), BerTlv(0x04, value)}));
    return BerTlv(0x30, Concat({BerInteger(0x02, id), operation, BerTlv(0xa0, control)}));
}

// The cookie of a SearchResultDone's paged results control (its last
// element), "none" when it carries no control.
Bytes CookieOf(const LdapResponse &done, bool *present) {
    *present = false;
    const Bytes &c = done.controls;
    std::string hex = HexBytes(c);
    size_t oid = hex.find(HexBytes(BytesOf("1.2.840.113556.1.4.319")));
    if (oid == std::string::npos) return {};
    *present = true;
    // The value's cookie is the last element: 04 <length> <cookie>.
    for (size_t i = c.size(); i-- > 1;) {
        if (c[i - 1] == 0x04 && c[i] == c.size() - i - 1)
            return Bytes(c.begin() + (long)i + 1, c.end());
    }
    return {};
}

// Reads the entries and the SearchResultDone of one search; the number of
// entries in *entries.
LdapResponse ReadSearch(int fd, int *entries) {
    *entries = 0;
    for (int i = 0; i < 50; i++) {
        LdapResponse m = ParseResponse(ReadLdapMessage(fd, 5000));
        if (!m.valid || m.operationTag != 0x64) return m;
        (*entries)++;
    }
    return {};
}

TEST_F(ExtendedTest, PagingCookiesOnTheWire) {
    Start(false);
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    int entries = 0;
    bool present = false;
    // First page of 3, then the rest with its cookie.
    ASSERT_TRUE(SendAll(fd, PagedSearch(1, 3, {})));
    LdapResponse done = ReadSearch(fd, &entries);
    ASSERT_TRUE(done.valid);
    EXPECT_EQ(entries, 3);
    Bytes cookie = CookieOf(done, &present);
    EXPECT_TRUE(present);
    ASSERT_FALSE(cookie.empty()) << HexBytes(done.controls);
    ASSERT_TRUE(SendAll(fd, PagedSearch(2, 3, cookie)));
    done = ReadSearch(fd, &entries);
    EXPECT_EQ(entries, 2);
    EXPECT_TRUE(CookieOf(done, &present).empty());
    EXPECT_TRUE(present);
    // The cookie of a paging that has ended is refused.
    ASSERT_TRUE(SendAll(fd, PagedSearch(3, 3, cookie)));
    done = ReadSearch(fd, &entries);
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(done.resultCode, 53);
    // A page size of 0 ends a paging at once: no entries, an empty cookie,
    // and its cookie no longer continues.
    ASSERT_TRUE(SendAll(fd, PagedSearch(4, 2, {})));
    done = ReadSearch(fd, &entries);
    cookie = CookieOf(done, &present);
    EXPECT_EQ(entries, 2);
    ASSERT_TRUE(SendAll(fd, PagedSearch(5, 0, cookie)));
    done = ReadSearch(fd, &entries);
    EXPECT_EQ(entries, 0);
    EXPECT_EQ(done.resultCode, 0);
    EXPECT_TRUE(CookieOf(done, &present).empty());
    EXPECT_TRUE(present);
    ASSERT_TRUE(SendAll(fd, PagedSearch(6, 2, cookie)));
    done = ReadSearch(fd, &entries);
    EXPECT_EQ(done.resultCode, 53);
    // A search without the control in between ends a paging too.
    ASSERT_TRUE(SendAll(fd, PagedSearch(7, 2, {})));
    done = ReadSearch(fd, &entries);
    cookie = CookieOf(done, &present);
    ASSERT_TRUE(SendAll(fd, EncodeSearchRequest(8, "", SubstringsFilter("sn", "sm"))));
    done = ReadSearch(fd, &entries);
    EXPECT_EQ(entries, 5);
    EXPECT_TRUE(done.controls.empty());
    ASSERT_TRUE(SendAll(fd, PagedSearch(9, 2, cookie)));
    done = ReadSearch(fd, &entries);
    EXPECT_EQ(done.resultCode, 53);
    close(fd);
}

}  // namespace
