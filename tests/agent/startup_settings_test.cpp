// What a real start makes of its settings: the environment's bound on the
// connections of one address wins over the agent object's, and a TLS port
// of 0 with a certificate is logged as what it is (no TLS port, StartTLS
// on the plain port), never as a listener on port 0.
#include <gtest/gtest.h>
#include <ldap.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"
#include "runtime_support.h"

namespace {

std::string DirectoryText(int port, const std::string &agentLines) {
    return "dn: \\ACME\nobjectClass: Organization\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\nVelmora:Context: \\ACME\\Staff\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) +
           "\n"
           "Velmora:Time Interval: S3600\n"
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n" +
           agentLines +
           "\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nSurname: Smith\n\n";
}

// True when an anonymous bind on fd is answered with success.
bool Served(int fd) {
    if (fd < 0 || !SendAll(fd, EncodeBindRequest(1, "", ""))) return false;
    LdapResponse view = ParseLdapResult(ReadLdapMessage(fd, 5000));
    return view.valid && view.operationTag == 0x61 && view.resultCode == 0;
}

struct BoundCase {
    const char *name;
    std::vector<std::string> env;
    int served;  // connections of one address served; the next one is refused
};

// The agent object allows 2 connections per address.
TEST(StartupSettings, TheEnvironmentsConnectionBoundWinsOverTheDirectorys) {
    const BoundCase cases[] = {
        {"the directory's bound alone", {}, 2},
        {"the environment's, larger", {"VELMORA_CONNECTIONS_PER_ADDRESS=3"}, 3},
        {"the environment's, smaller", {"VELMORA_CONNECTIONS_PER_ADDRESS=1"}, 1},
    };
    for (const BoundCase &c : cases) {
        SCOPED_TRACE(c.name);
        int port = FindFreePort();
        ASSERT_GT(port, 0);
        DirectoryFixture dir(DirectoryText(port, "Velmora:Connections Per Address: 2\n"));
        AgentProcess agent(c.env, port);
        ASSERT_TRUE(agent.running());
        std::vector<int> held;
        for (int i = 0; i < c.served; i++) {
            int fd = ConnectFrom("127.0.0.2", port);
            EXPECT_TRUE(Served(fd)) << "connection " << i << " was refused";
            held.push_back(fd);
        }
        int refused = ConnectFrom("127.0.0.2", port);
        ASSERT_GE(refused, 0);
        SendAll(refused, EncodeBindRequest(1, "", ""));
        EXPECT_TRUE(WaitForClose(refused, 5000)) << "connection " << c.served << " was served";
        close(refused);
        for (int fd : held)
            if (fd >= 0) close(fd);
        EXPECT_EQ(agent.Stop(), 0);
        std::string line = "already holds " + std::to_string(c.served) + " connections";
        EXPECT_EQ(runtime_test::CountOccurrences(agent.Stderr(), line), 1) << agent.Stderr();
    }
}

// "Velmora:SSL Port: 0" with a certificate: the log says there is no TLS
// port and that StartTLS uses the certificate, which it does.
TEST(StartupSettings, ATlsPortOfZeroIsLoggedAsOff) {
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    TempFolder files("pindar-tls-off");
    std::string certPem, keyPem;
    ASSERT_TRUE(runtime_test::MakeSelfSignedPem(&certPem, &keyPem));
    std::string cert = files.File("agent.pem"), key = files.File("agent.key");
    ASSERT_TRUE(WriteWholeFile(cert, certPem));
    ASSERT_TRUE(WriteWholeFile(key, keyPem));
    DirectoryFixture dir(DirectoryText(port, "Velmora:SSL Port: 0\nVelmora:SSL Certificate: " +
                                                 cert + "\nVelmora:SSL Key: " + key + "\n"));
    AgentProcess agent({}, port);
    ASSERT_TRUE(agent.running());
    std::string line = "LDAP over TLS is off (Velmora:SSL Port 0); StartTLS on port " +
                       std::to_string(port) + " uses certificate " + cert;
    EXPECT_TRUE(agent.WaitForStderr(line, 5000)) << agent.Stderr();

    LDAP *ld = nullptr;
    std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(ldap_initialize(&ld, uri.c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    int never = LDAP_OPT_X_TLS_NEVER;
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &never);
    int newContext = 0;
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &newContext);
    struct timeval timeout = {5, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    EXPECT_EQ(ldap_start_tls_s(ld, nullptr, nullptr), LDAP_SUCCESS);
    ldap_unbind_ext_s(ld, nullptr, nullptr);

    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_EQ(agent.Stderr().find("on port 0"), std::string::npos) << agent.Stderr();
}

}  // namespace
