// Client libraries that nobody here wrote, against the real agent: Debian's
// python3-ldap and the npm package ldapts run their checks
// (tests/clients/) on a directory with DN-shaped names and Latin-1 values,
// served in the standard search mode, which its "Velmora:LDAP Options"
// (96) turn on.  A missing library skips its test with a line saying so,
// except under CI=true, where it fails: there the test script has
// installed everything.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "directory_fixture.h"
#include "ldap_clients.h"

namespace lc = ldap_clients;

namespace {

std::string Directory(int port) {
    return R"(dn: \ACME
objectClass: Organization

dn: \ACME\Velmora
objectClass: Messaging Server
Velmora:Official Name: acme.example
Velmora:Context: \ACME\Staff
Velmora:Context: \ACME\Sales

dn: \ACME\Velmora\Address Book Agent
objectClass: Agent
Velmora:Port: )" +
           std::to_string(port) +
           R"(
Velmora:Time Interval: S3600
Velmora:RDVP Server: \ACME\Velmora\RDVP Agent
Velmora:LDAP Options: 96

dn: \ACME\Velmora\RDVP Agent
objectClass: Agent

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Sales
objectClass: Container
Velmora:Domain: sales.acme.example

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith
Internet EMail Address: john.smith@acme.example
userPassword: secret
Velmora:Addressbook:: DWthaUBleGFtcGxlLm9yZw1L5HRoZQ1GcvZobGljaA0NDQ0NDQ0N

dn: \ACME\Staff\ksmit
objectClass: User
Given Name: Karel
Surname: Smit

dn: \ACME\Staff\#hash
objectClass: User
Given Name: Hashim
Surname: Khan

dn: \ACME\Staff\doe, jr.
objectClass: User
Given Name: Hank
Surname: Doe, Jr.

dn: \ACME\Staff\mueller
objectClass: User
Given Name:: SvxyZ2Vu
Surname:: TfxsbGVy

dn: \ACME\Sales\bsmith
objectClass: User
Given Name: Bob
Surname: Smithson
)";
}

bool InCI() {
    const char *ci = getenv("CI");
    return ci && strcmp(ci, "true") == 0;
}

// The agent on the directory, once its first rebuild has made the index
// files (polled with libldap, at most 10 s).
class ClientLibraries : public ::testing::Test {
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
            ready = !client.Search("", "(sn=smi*)", &rc).empty();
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
    void Expect(const std::vector<std::string> &argv) {
        int status = -1;
        std::string out = lc::RunProgram(argv, &status);
        EXPECT_EQ(status, 0) << out;
    }

    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

const std::string kClients = std::string(VELMORA_SOURCE_DIR) + "/tests/clients";

TEST_F(ClientLibraries, PythonLdap) {
    // Debian's module lives beside Debian's interpreter, which may not be
    // the first python3 on PATH.
    std::string python;
    for (const char *candidate : {"/usr/bin/python3", "python3"}) {
        std::string command = std::string(candidate) + " -c 'import ldap' >/dev/null 2>&1";
        if (system(command.c_str()) == 0) {
            python = candidate;
            break;
        }
    }
    if (python.empty()) {
        if (InCI()) FAIL() << "python3-ldap is not installed (scripts/deps.sh installs it)";
        GTEST_SKIP() << "python3-ldap is not installed; scripts/deps.sh installs it";
    }
    Expect({python, kClients + "/python_ldap_client.py", std::to_string(port_)});
}

TEST_F(ClientLibraries, Ldapts) {
    std::string folder = std::string(VELMORA_BINARY_DIR) + "/npm-clients";
    int status = -1;
    std::string out = lc::RunProgram({kClients + "/install_ldapts.sh", folder}, &status, {}, 300);
    if (status == 3) {
        if (InCI()) FAIL() << "npm is not installed (scripts/deps.sh installs it)";
        GTEST_SKIP() << "npm is not installed, so ldapts cannot be; scripts/deps.sh installs npm";
    }
    ASSERT_EQ(status, 0) << "npm could not install ldapts into " << folder;
    Expect(
        {"node", kClients + "/ldapts_client.mjs", folder + "/node_modules", std::to_string(port_)});
}

}  // namespace
