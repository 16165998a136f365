// LDAP over TLS: the listener starts when the agent object names a
// certificate and a key, real clients (openssl s_client, libldap over
// ldaps://) complete the handshake and read through the TLS channel, and a
// missing or unusable certificate leaves only the plain port.
#include <gtest/gtest.h>
#include <ldap.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "runtime_support.h"

namespace {

std::string DirectoryText(int port, int sslPort, const std::string &tlsLines) {
    return "dn: \\ACME\nobjectClass: Container\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\n"
           "Velmora:Context: \\ACME\\Staff\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) +
           "\n"
           "Velmora:SSL Port: " +
           std::to_string(sslPort) +
           "\n"
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n" +
           tlsLines +
           "\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\n"
           "Given Name: John\nSurname: Smith\n"
           "Internet EMail Address: john.smith@acme.example\n";
}

/* Runs a shell command line; its exit status and its output (both
 * streams). */
int RunCommand(const std::string &command, std::string *output) {
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return -1;
    char buf[4096];
    size_t n;
    output->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* One search for (cn=smi*) over uri; the "mail" values found, or an error
 * text starting with "error". */
std::vector<std::string> SearchMail(const std::string &uri) {
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return {"error: initialize"};
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    int never = LDAP_OPT_X_TLS_NEVER;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
    int newContext = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &newContext);
    struct timeval timeout = {5, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    struct berval empty = {0, nullptr};
    int rc = ldap_sasl_bind_s(ld, "", LDAP_SASL_SIMPLE, &empty, nullptr, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return {std::string("error: bind ") + ldap_err2string(rc)};
    }
    LDAPMessage *result = nullptr;
    char mailAttr[] = "mail";
    char *attrs[] = {mailAttr, nullptr};
    rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_SUBTREE, "(cn=smi*)", attrs, 0, nullptr, nullptr,
                           &timeout, 0, &result);
    std::vector<std::string> mails;
    if (rc != LDAP_SUCCESS) {
        mails.push_back(std::string("error: search ") + ldap_err2string(rc));
    } else {
        for (LDAPMessage *e = ldap_first_entry(ld, result); e; e = ldap_next_entry(ld, e)) {
            struct berval **values = ldap_get_values_len(ld, e, "mail");
            for (int i = 0; values && values[i]; i++) {
                mails.emplace_back(values[i]->bv_val, values[i]->bv_len);
            }
            ldap_value_free_len(values);
        }
    }
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return mails;
}

class TlsAgentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = FindFreePort();
        sslPort_ = FindFreePort();
        ASSERT_GT(port_, 0);
        ASSERT_GT(sslPort_, 0);
        ASSERT_NE(port_, sslPort_);
        files_ = std::make_unique<TempFolder>("pindar-tls");
        ASSERT_FALSE(files_->path().empty());
        cert_ = files_->File("agent.pem");
        key_ = files_->File("agent.key");
    }
    void TearDown() override {
        directory_.reset();
        files_.reset();
    }
    std::string TlsLines() const {
        return "Velmora:SSL Certificate: " + cert_ + "\nVelmora:SSL Key: " + key_ + "\n";
    }
    void MakeDirectory(const std::string &tlsLines) {
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(port_, sslPort_, tlsLines));
    }
    std::string Folder() const { return directory_->folder(); }
    // A self-signed certificate and key made with the openssl program.
    void MakeCertificate(const std::string &cert, const std::string &key) {
        std::string out;
        int rc = RunCommand(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
            "-nodes -days 2 -subj /CN=localhost -keyout '" +
                key + "' -out '" + cert + "'",
            &out);
        ASSERT_EQ(rc, 0) << out;
    }
    std::vector<std::string> Env() { return {"VELMORA_DIRECTORY=" + directory_->dbPath()}; }
    bool WaitForIndex() {
        std::string uid = Folder() + "/dbf/addruid.btr";
        return WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000) &&
               WaitForIndexInService(port_, 10000);
    }

    int port_ = 0;
    int sslPort_ = 0;
    std::unique_ptr<TempFolder> files_;
    std::string cert_, key_;
    std::unique_ptr<DirectoryFixture> directory_;
};

TEST_F(TlsAgentTest, RealClientsSearchThroughBothChannels) {
    MakeCertificate(cert_, key_);
    MakeDirectory(TlsLines());

    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(WaitUntil([&] { return agent.ListensOn(sslPort_); }, 5000)) << agent.Stderr();
    ASSERT_TRUE(WaitForIndex());

    std::string out;
    int rc = RunCommand(
        "openssl s_client -connect 127.0.0.1:" + std::to_string(sslPort_) + " -brief </dev/null",
        &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("CONNECTION ESTABLISHED"), std::string::npos) << out;

    // Nothing older than TLS 1.2 is offered.
    rc = RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(sslPort_) +
                        " -brief -tls1_1 -cipher DEFAULT@SECLEVEL=0 </dev/null",
                    &out);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("protocol version"), std::string::npos) << out;

    const std::vector<std::string> expected = {"john.smith@acme.example"};
    EXPECT_EQ(SearchMail("ldaps://127.0.0.1:" + std::to_string(sslPort_)), expected);
    EXPECT_EQ(SearchMail("ldap://127.0.0.1:" + std::to_string(port_)), expected);
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_EQ(runtime_test::CountOccurrences(agent.Stdout(), "\rPINDAR: "), 7);
}

TEST_F(TlsAgentTest, SilentTlsClientIsClosedAtTheIdleLimit) {
    MakeCertificate(cert_, key_);
    MakeDirectory(TlsLines());

    AgentProcess agent({"VELMORA_DIRECTORY=" + directory_->dbPath(), "VELMORA_IDLE_LIMIT_MS=300"},
                       port_);
    ASSERT_TRUE(WaitUntil([&] { return agent.ListensOn(sslPort_); }, 5000)) << agent.Stderr();
    // Connected, but no handshake is ever started.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)sslPort_);
    ASSERT_EQ(connect(fd, (struct sockaddr *)&a, sizeof a), 0);
    EXPECT_TRUE(WaitForClose(fd, 5000));
    EXPECT_TRUE(agent.WaitForStderr("Closing connection", 10000));
    close(fd);
    EXPECT_EQ(agent.Stop(), 0);
}

// After StartTLS the handshake has the TLS port's deadline: a client that
// goes silent after the answer, or sends its hello a byte at a time, is
// closed (before, it kept its thread for the idle limit, or for ever).
TEST_F(TlsAgentTest, StartTLSHandshakeEndsAtItsDeadline) {
    MakeCertificate(cert_, key_);
    MakeDirectory(TlsLines());
    AgentProcess agent(
        {"VELMORA_DIRECTORY=" + directory_->dbPath(), "VELMORA_TLS_HANDSHAKE_MS=400"}, port_);
    ASSERT_TRUE(agent.running());
    const Bytes startTLS = LdapMessage(1, BerTlv(0x77, BerText(0x80, "1.3.6.1.4.1.1466.20037")));
    // Bytes of a TLS record header announcing a hello that never ends.
    const Bytes hello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "hello a byte at a time" : "silent after the answer");
        int fd = ConnectLoopback(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, startTLS));
        LdapResponse answer = ParseLdapResult(ReadLdapMessage(fd, 5000));
        ASSERT_TRUE(answer.valid);
        EXPECT_EQ(answer.operationTag, 0x78);
        EXPECT_EQ(answer.resultCode, 0);
        // At most 100 rounds of a byte (or nothing) and a tenth of a second.
        bool closed = false;
        int rounds = 0;
        for (; rounds < 100 && !closed; rounds++) {
            if (trickle && !SendAll(fd, {hello[rounds % hello.size()]})) closed = true;
            if (!closed) closed = WaitForClose(fd, 100);
        }
        EXPECT_TRUE(closed) << "still open after " << rounds << " rounds";
        close(fd);
    }
    // The plain port goes on serving.
    EXPECT_EQ(SearchMail("ldap://127.0.0.1:" + std::to_string(port_)),
              std::vector<std::string>{"john.smith@acme.example"});
    EXPECT_EQ(agent.Stop(), 0);
}

// A client that speaks plain LDAP to the TLS port is one line in the log,
// with its address, whatever it sends after; the connection is closed.
TEST_F(TlsAgentTest, PlainLdapOnTheTlsPortIsLoggedOnce) {
    MakeCertificate(cert_, key_);
    MakeDirectory(TlsLines());
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(WaitUntil([&] { return agent.ListensOn(sslPort_); }, 5000)) << agent.Stderr();
    bool ipv6 = HaveIPv6Loopback();
    for (int family = 0; family < (ipv6 ? 2 : 1); family++) {
        int fd = family == 0 ? ConnectLoopback(sslPort_) : ConnectLoopback6(sslPort_);
        ASSERT_GE(fd, 0);
        SendAll(fd, Concat({EncodeBindRequest(1, "", ""), EncodeBindRequest(2, "", "")}));
        EXPECT_TRUE(WaitForClose(fd, 5000));
        close(fd);
    }
    // A real TLS client is not taken for one.
    ASSERT_TRUE(WaitForIndex());
    EXPECT_EQ(SearchMail("ldaps://127.0.0.1:" + std::to_string(sslPort_)),
              std::vector<std::string>{"john.smith@acme.example"});
    EXPECT_EQ(agent.Stop(), 0);
    std::string log = agent.Stderr();
    const char line[] = "Plain LDAP where a TLS handshake was expected";
    EXPECT_EQ(runtime_test::CountOccurrences(log, line), ipv6 ? 2 : 1) << log;
    EXPECT_EQ(runtime_test::CountOccurrences(log, std::string("[127.0.0.1] ") + line), 1) << log;
    if (ipv6) {
        EXPECT_EQ(runtime_test::CountOccurrences(log, std::string("[::1] ") + line), 1) << log;
    }
}

// Both ports answer on IPv6 as on IPv4: libldap and ldapsearch over [::1],
// each connection logged with the RFC 5952 text of its address.
TEST_F(TlsAgentTest, BothPortsAnswerOverIPv6) {
    if (!HaveIPv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback (::1)";
    MakeCertificate(cert_, key_);
    MakeDirectory(TlsLines());
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(WaitUntil([&] { return agent.ListensOn(sslPort_); }, 5000)) << agent.Stderr();
    ASSERT_TRUE(WaitForIndex());
    const std::vector<std::string> expected = {"john.smith@acme.example"};
    EXPECT_EQ(SearchMail("ldap://[::1]:" + std::to_string(port_)), expected);
    EXPECT_EQ(SearchMail("ldaps://[::1]:" + std::to_string(sslPort_)), expected);
    EXPECT_EQ(SearchMail("ldap://127.0.0.1:" + std::to_string(port_)), expected);
    std::string out;
    EXPECT_EQ(RunCommand("env LDAPCONF=/dev/null LDAPRC=/nonexistent ldapsearch -x -LLL -H "
                         "'ldap://[::1]:" +
                             std::to_string(port_) + "' -b '' '(cn=smi*)' mail",
                         &out),
              0)
        << out;
    EXPECT_NE(out.find("mail: john.smith@acme.example"), std::string::npos) << out;
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_GE(runtime_test::CountOccurrences(agent.Stderr(), "[::1] Closing connection"), 3)
        << agent.Stderr();
}

// "Velmora:Agent Bind Address" takes an IPv6 literal: the TLS port listens
// on that address alone, the plain port on every address.
TEST_F(TlsAgentTest, TheTlsPortBindsToAnIPv6BindAddress) {
    if (!HaveIPv6Loopback()) GTEST_SKIP() << "this host has no IPv6 loopback (::1)";
    MakeCertificate(cert_, key_);
    std::string text = DirectoryText(port_, sslPort_, TlsLines());
    text.insert(text.find("Velmora:Official Name"), "Velmora:Agent Bind Address: ::1\n");
    directory_ = std::make_unique<DirectoryFixture>(text);
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(WaitUntil([&] { return agent.ListensOn(sslPort_); }, 5000)) << agent.Stderr();
    ASSERT_TRUE(WaitForIndex());
    EXPECT_EQ(SearchMail("ldaps://[::1]:" + std::to_string(sslPort_)),
              std::vector<std::string>{"john.smith@acme.example"});
    EXPECT_LT(ConnectLoopback(sslPort_), 0) << "the TLS port answers on 127.0.0.1";
    EXPECT_EQ(SearchMail("ldap://127.0.0.1:" + std::to_string(port_)),
              std::vector<std::string>{"john.smith@acme.example"});
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_NE(agent.Stderr().find("bound to ::1 (Velmora:Agent Bind Address)"), std::string::npos)
        << agent.Stderr();
}

TEST_F(TlsAgentTest, WithoutCertificateOnlyThePlainPortOpens) {
    MakeDirectory("");
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    EXPECT_TRUE(agent.WaitForStderr("LDAP over TLS not started", 10000)) << agent.Stderr();
    EXPECT_FALSE(agent.ListensOn(sslPort_));
    EXPECT_EQ(agent.Stop(), 0);
    // A missing setting is not an error: no console line about it.
    EXPECT_EQ(agent.Stdout().find("TLS"), std::string::npos);
}

struct UnusableCase {
    const char *name;
    const char *certText;  // null: the file does not exist; "": a good one
    bool keyMatches;
    const char *reportNames;
};

void PrintTo(const UnusableCase &c, std::ostream *out) { *out << c.name; }

class UnusableCertificateTest : public TlsAgentTest,
                                public ::testing::WithParamInterface<UnusableCase> {};

TEST_P(UnusableCertificateTest, IsReportedAndThePlainPortServes) {
    const UnusableCase &tc = GetParam();
    MakeCertificate(cert_, key_);
    if (tc.certText == nullptr) {
        unlink(cert_.c_str());
    } else if (*tc.certText != '\0') {
        ASSERT_TRUE(WriteWholeFile(cert_, tc.certText));
    }
    if (!tc.keyMatches) MakeCertificate(files_->File("other.pem"), key_);
    MakeDirectory(TlsLines());

    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    EXPECT_TRUE(agent.WaitForStderr("Cannot load the TLS", 10000)) << agent.Stderr();
    EXPECT_TRUE(agent.WaitForStdout(std::string("Cannot load the TLS ") + tc.reportNames, 10000))
        << agent.Stdout();
    EXPECT_FALSE(agent.ListensOn(sslPort_));
    ASSERT_TRUE(WaitForIndex());
    EXPECT_EQ(SearchMail("ldap://127.0.0.1:" + std::to_string(port_)),
              std::vector<std::string>{"john.smith@acme.example"});
    EXPECT_EQ(agent.Stop(), 0);
}

const UnusableCase kUnusableCases[] = {
    {"CertificateMissing", nullptr, true, "certificate"},
    {"CertificateNotPem", "this is no certificate\n", true, "certificate"},
    {"KeyOfAnotherCertificate", "", false, "key"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UnusableCertificateTest, ::testing::ValuesIn(kUnusableCases),
                         [](const ::testing::TestParamInfo<UnusableCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
