// Clients that treat the agent as a directory, against the real agent in
// the standard search mode ("Velmora:LDAP Options" 64) with the base
// dc=acme,dc=test: Java's JNDI (relative names read back by their full
// name, countLimit, attribute lists), PHP's ldap extension (ldap_read of a
// returned DN, a non-matching read, a sizelimit, an exact mail lookup) and
// lbdb's LDAP query (exact matches, as its default setup sends them).
// Each client program (tests/clients/) prints what failed and exits with 0
// when all its checks held.  A client that is not installed skips its test
// with a line saying so, except under CI=true, where it fails: there the
// test script has installed everything (scripts/deps.sh).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "directory_fixture.h"
#include "files.h"
#include "ldap_clients.h"

namespace lc = ldap_clients;

namespace {

// Three users whose names begin with "smi" (two of them surnamed exactly
// Smith), and one other.
std::string Directory(int port) {
    return R"(dn: \ACME
objectClass: Organization

dn: \ACME\Velmora
objectClass: Messaging Server
Velmora:Official Name: acme.test
Velmora:Context: \ACME\Staff

dn: \ACME\Velmora\Address Book Agent
objectClass: Agent
Velmora:Port: )" +
           std::to_string(port) +
           R"(
Velmora:Time Interval: S3600
Velmora:RDVP Server: \ACME\Velmora\RDVP Agent
Velmora:LDAP Options: 64

dn: \ACME\Velmora\RDVP Agent
objectClass: Agent

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Staff\smithj
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith
Internet EMail Address: john.smith@acme.test

dn: \ACME\Staff\smithk
objectClass: User
Given Name: Karen
Surname: Smith
Full Name: Karen Smith
Internet EMail Address: karen.smith@acme.test

dn: \ACME\Staff\smitha
objectClass: User
Given Name: Anna
Surname: Smithson
Full Name: Anna Smithson
Internet EMail Address: anna.smithson@acme.test

dn: \ACME\Staff\jonesb
objectClass: User
Given Name: Bob
Surname: Jones
Full Name: Bob Jones
Internet EMail Address: bob.jones@acme.test
)";
}

bool InCI() {
    const char *ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

// The agent on the directory, once its first rebuild has made the index
// files (polled with libldap, at most 10 s).
class DirectoryClients : public ::testing::Test {
  protected:
    void SetUp() override {
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_.reset(new DirectoryFixture(Directory(port_)));
        agent_.reset(new AgentProcess({"VELMORA_DIRECTORY=" + directory_->dbPath()}, port_));
        bool ready = false;
        for (int i = 0; i < 100 && !ready; i++) {
            lc::LdapClient client(port_);
            int rc = -1;
            ready = !client.Search("dc=acme,dc=test", "(sn=smi*)", &rc).empty();
            if (!ready) usleep(100000);
        }
        ASSERT_TRUE(ready) << agent_->Stderr();
    }
    void TearDown() override {
        if (agent_) {
            EXPECT_EQ(agent_->Stop(), 0);
        }
    }

    // Runs argv; the checks print what failed and exit with 0 when all held.
    void Expect(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
        int status = -1;
        std::string out = lc::RunProgram(argv, &status, env);
        EXPECT_EQ(status, 0) << out;
    }

    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

const std::string kClients = std::string(VELMORA_SOURCE_DIR) + "/tests/clients";

// Skips (or fails under CI) with why when the client cannot run here.
#define REQUIRE_CLIENT(available, what)                                     \
    do {                                                                    \
        if (!(available)) {                                                 \
            if (InCI()) FAIL() << what << " (scripts/deps.sh installs it)"; \
            GTEST_SKIP() << what << "; scripts/deps.sh installs it";        \
        }                                                                   \
    } while (0)

TEST_F(DirectoryClients, JavaJndi) {
    // Run from its source file: no compile step, nothing left behind.
    REQUIRE_CLIENT(lc::HaveProgram("java") && lc::HaveProgram("javac"),
                   "no Java runtime (default-jdk-headless) is installed");
    Expect({"java", "-Xshare:auto", "-XX:TieredStopAtLevel=1", kClients + "/JndiClient.java",
            std::to_string(port_)});
}

TEST_F(DirectoryClients, PhpLdap) {
    REQUIRE_CLIENT(system("php -r 'exit(function_exists(\"ldap_connect\") ? 0 : 1);' "
                          ">/dev/null 2>&1") == 0,
                   "php-cli with php-ldap is not installed");
    Expect({"php", kClients + "/php_ldap_client.php", std::to_string(port_)});
}

// lbdbq with the LDAP method only (m_ldap, whose mutt_ldap_query sends
// (|(givenname=Q)(sn=Q)(cn=Q)(mail=Q)) for a query Q), set up in a
// private home folder as its manual says.
TEST_F(DirectoryClients, LbdbExactMatch) {
    REQUIRE_CLIENT(lc::HaveProgram("lbdbq") &&
                       system("perl -MNet::LDAP -MAuthen::SASL -e 1 >/dev/null 2>&1") == 0,
                   "lbdb with libnet-ldap-perl and libauthen-sasl-perl is not installed");
    TempFolder home("pindar-lbdb");
    ASSERT_EQ(mkdir((home / ".lbdb").c_str(), 0700), 0);
    ASSERT_TRUE(WriteWholeFile(home / ".lbdb/lbdbrc", "METHODS=\"m_ldap\"\nLDAP_NICKS=\"acme\"\n"));
    ASSERT_TRUE(WriteWholeFile(
        home / ".lbdb/ldap.rc",
        "%ldap_server_db = (\n  'acme' => ['ldap://127.0.0.1:" + std::to_string(port_) +
            "', 'dc=acme,dc=test',\n"
            "    'givenname sn cn mail', 'givenname sn mail',\n"
            "    '${mail}', '${givenname} ${sn}', 'acme'],\n);\n1;\n"));
    struct Case {
        const char *query;
        int status;  // lbdbq: 0 with matches, 1 without
        const char *lines;
    };
    const Case cases[] = {
        // An exact surname: both Smiths, not Smithson.
        {"Smith", 0,
         "lbdbq: 2 matches\n"
         "john.smith@acme.test\tJohn Smith\tacme\n"
         "karen.smith@acme.test\tKaren Smith\tacme\n"},
        // A sender's address, in other letter case.
        {"Karen.Smith@ACME.test", 0,
         "lbdbq: 1 matches\nkaren.smith@acme.test\tKaren Smith\tacme\n"},
        {"anna", 0, "lbdbq: 1 matches\nanna.smithson@acme.test\tAnna Smithson\tacme\n"},
        // A prefix is no exact match.
        {"Smi", 1, "lbdbq: no matches\n"},
    };
    for (const Case &c : cases) {
        int status = -1;
        std::string out = lc::RunProgram({"lbdbq", c.query}, &status, {"HOME=" + home.path()}, 30);
        EXPECT_EQ(status, c.status) << c.query << ":\n" << out;
        EXPECT_EQ(out, c.lines) << c.query;
    }
}

}  // namespace
