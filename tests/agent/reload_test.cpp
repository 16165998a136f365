// SIGHUP on the running agent: a user added to the directory is found at
// once instead of after the next day's rebuild, a renewed TLS certificate
// serves new connections, a damaged one leaves the old pair in service, and
// the agent goes on running (and still stops in order on SIGTERM).
#include <gtest/gtest.h>
#include <ldap.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>

#include <string>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_admin.h"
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
           std::to_string(port) + "\nVelmora:SSL Port: " + std::to_string(sslPort) +
           "\n"
           // A day between rebuilds: only the first cycle and SIGHUP rebuild.
           "Velmora:Time Interval: 1\n"
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n" +
           tlsLines +
           "\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\n"
           "Given Name: John\nSurname: Smith\n";
}

/* Number of entries an anonymous search for filter finds on the plain
 * port; -1 when the search fails. */
int CountEntries(int port, const char *filter) {
    LDAP *ld = nullptr;
    std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return -1;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct timeval timeout = {5, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_SUBTREE, filter, nullptr, 0, nullptr, nullptr,
                               &timeout, 0, &result);
    int count = rc == LDAP_SUCCESS ? ldap_count_entries(ld, result) : -1;
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return count;
}

/* SHA-256 of a certificate's DER form, as hex. */
std::string Fingerprint(X509 *cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < n; i++) {
        text += hex[md[i] >> 4];
        text += hex[md[i] & 15];
    }
    return text;
}

std::string FingerprintOfPem(const std::string &pem) {
    BIO *b = BIO_new_mem_buf(pem.data(), (int)pem.size());
    X509 *cert = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    std::string text = Fingerprint(cert);
    X509_free(cert);
    BIO_free(b);
    return text;
}

/* The fingerprint of the certificate a new TLS connection to port is
 * shown, or "" when the handshake fails. */
std::string ServedFingerprint(int port) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    struct timeval limit = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string text;
    if (connect(fd, (struct sockaddr *)&a, sizeof a) == 0) {
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1) {
            X509 *cert = SSL_get1_peer_certificate(ssl);
            text = Fingerprint(cert);
            X509_free(cert);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
    close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return text;
}

TEST(Reload, SighupRebuildsAtOnceAndTheAgentKeepsServing) {
    int port = FindFreePort();
    DirectoryFixture dir(DirectoryText(port, FindFreePort(), ""));
    AgentProcess agent({}, port);
    ASSERT_TRUE(WaitUntil([&] { return CountEntries(port, "(cn=smi*)") == 1; }, 10000))
        << agent.Stderr();
    ASSERT_EQ(dir.Import("dn: \\ACME\\Staff\\alovelace\nobjectClass: User\n"
                         "Given Name: Ada\nSurname: Lovelace\n"),
              "");
    // Found before any rebuild (the change log is followed), and still
    // after the one the signal starts at once (the next cycle is a day away).
    EXPECT_TRUE(WaitUntil([&] { return CountEntries(port, "(cn=lov*)") == 1; }, 10000))
        << agent.Stderr();
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return runtime_test::CountOccurrences(agent.Stderr(), "Rebuild: 2 users") == 1; },
        10000))
        << agent.Stderr();
    EXPECT_EQ(CountEntries(port, "(cn=lov*)"), 1);
    EXPECT_TRUE(agent.running());
    EXPECT_NE(agent.Stderr().find("SIGHUP: rebuilding the address book now"), std::string::npos);
    // A second signal in a row is as harmless as the first.
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    EXPECT_EQ(CountEntries(port, "(cn=smi*)"), 1);
    EXPECT_EQ(agent.Stop(), 0);
}

size_t CountLines(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A burst of signals makes one rebuild more (or a few), and the log says
// "rebuilding now" once for each rebuild that a signal started, not once
// per signal.
TEST(Reload, ABurstOfSignalsIsOneLinePerRebuildStarted) {
    int port = FindFreePort();
    DirectoryFixture dir(DirectoryText(port, FindFreePort(), ""));
    AgentProcess agent({}, port);
    ASSERT_TRUE(WaitUntil([&] { return CountEntries(port, "(cn=smi*)") == 1; }, 10000))
        << agent.Stderr();
    const int kSignals = 100;
    for (int i = 0; i < kSignals; i++) ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    auto rebuilds = [&] { return CountLines(agent.Stderr(), "Rebuild: "); };
    auto started = [&] {
        return CountLines(agent.Stderr(), "SIGHUP: rebuilding the address book now");
    };
    // Settled: every rebuild started has finished (the first summary is the
    // start's own cycle) and nothing changed for a moment.
    size_t lines = 0, summaries = 0;
    for (int round = 0; round < 50; round++) {
        lines = started();
        summaries = rebuilds();
        SleepMs(200);
        if (lines >= 1 && summaries == lines + 1 && started() == lines && rebuilds() == summaries)
            break;
    }
    EXPECT_EQ(lines + 1, summaries) << agent.Stderr();
    EXPECT_LT(lines, (size_t)kSignals / 10) << agent.Stderr();
    EXPECT_EQ(CountEntries(port, "(cn=smi*)"), 1);
}

TEST(Reload, RenewedCertificateServesNewConnectionsAndABadOneIsRefused) {
    std::string certA, keyA, certB, keyB;
    ASSERT_TRUE(runtime_test::MakeSelfSignedPem(&certA, &keyA));
    ASSERT_TRUE(runtime_test::MakeSelfSignedPem(&certB, &keyB));
    int port = FindFreePort(), sslPort = FindFreePort();
    DirectoryFixture dir(DirectoryText(port, sslPort, ""));
    std::string cert = dir.folder() + "/ldap.pem", key = dir.folder() + "/ldap.key";
    ASSERT_TRUE(WriteWholeFile(cert, certA));
    ASSERT_TRUE(WriteWholeFile(key, keyA));
    const char agentObject[] = "\\ACME\\Velmora\\Address Book Agent";
    ASSERT_EQ(WriteValues(agentObject, "Velmora:SSL Certificate", {cert}), 1);
    ASSERT_EQ(WriteValues(agentObject, "Velmora:SSL Key", {key}), 1);
    AgentProcess agent({}, port);
    ASSERT_TRUE(WaitUntil([&] { return agent.ListensOn(sslPort); }, 10000)) << agent.Stderr();
    ASSERT_TRUE(WaitForIndexInService(port, 10000)) << agent.Stderr();
    EXPECT_EQ(ServedFingerprint(sslPort), FingerprintOfPem(certA));

    // Renewed: the new pair for connections made after the signal.
    ASSERT_TRUE(WriteWholeFile(cert, certB));
    ASSERT_TRUE(WriteWholeFile(key, keyB));
    EXPECT_EQ(ServedFingerprint(sslPort), FingerprintOfPem(certA));
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    EXPECT_TRUE(agent.WaitForStderr("Reload: TLS certificate", 5000)) << agent.Stderr();
    EXPECT_EQ(ServedFingerprint(sslPort), FingerprintOfPem(certB));

    // A certificate that does not load, and a key that does not match:
    // each is refused and the pair in service stays.
    const struct {
        const char *name;
        std::string certText, keyText, logged;
    } bad[] = {
        {"damaged certificate", "-----BEGIN CERTIFICATE-----\nnonsense\n", keyB,
         "Reload: cannot load the TLS certificate " + cert},
        {"key of another certificate", certB, keyA, "Reload: cannot load the TLS key"},
        {"key file gone", certB, "", "Reload: cannot load the TLS key " + key},
    };
    const std::string kept = "the previous certificate stays in service";
    int refusals = 0;
    for (const auto &c : bad) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteWholeFile(cert, c.certText));
        if (c.keyText.empty()) {
            unlink(key.c_str());
        } else {
            ASSERT_TRUE(WriteWholeFile(key, c.keyText));
        }
        ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
        refusals++;
        EXPECT_TRUE(WaitUntil(
            [&] { return runtime_test::CountOccurrences(agent.Stderr(), kept) == refusals; }, 5000))
            << agent.Stderr();
        EXPECT_NE(agent.Stderr().find(c.logged), std::string::npos) << agent.Stderr();
        EXPECT_EQ(ServedFingerprint(sslPort), FingerprintOfPem(certB));
    }
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(CountEntries(port, "(cn=smi*)"), 1);
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
