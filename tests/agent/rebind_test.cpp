// Binds on a connection that has bound before, and bind credentials with a
// zero byte in them, with libldap as the client against the agent as a
// process: every bind starts from anonymous, so an anonymous rebind leaves
// the connection exactly as a fresh anonymous one (Who am I?, the entries
// a search finds), and a password cut short by a zero byte never binds.
#include <gtest/gtest.h>
#include <ldap.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "store/address_book.h"

namespace {

const char kPassword[] = "s3cret!";
// The personal address book (DoPersonal) and nothing else.
const int kPersonalOptions = 32;

// jsmith's personal book holds Mary Smith, whom "smi" finds only while he
// is bound.
std::string DirectoryText(int port) {
    return "dn: \\ACME\nobjectClass: Organization\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\nVelmora:Context: \\ACME\\Staff\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) + "\nVelmora:LDAP Options: " + std::to_string(kPersonalOptions) +
           "\n"
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\nVelmora:Domain: acme.example\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n"
           "userPassword: " +
           std::string(kPassword) +
           "\n"
           "Velmora:Addressbook:: MA1tYXJ5QGV4YW1wbGUub3JnDU1hcnkNU21pdGgNDQ0NDQ0NDQ==\n\n"
           "dn: \\ACME\\Staff\\asmith\nobjectClass: User\nGiven Name: Alice\nSurname: Smith\n\n"
           "dn: \\ACME\\Staff\\bsmithers\nobjectClass: User\nGiven Name: Bob\n"
           "Surname: Smithers\n\n";
}

class RebindTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("LDAPNOINIT", "1", 1);
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(port_));
        agent_ = std::make_unique<AgentProcess>(
            std::vector<std::string>{"VELMORA_DIRECTORY=" + directory_->dbPath(),
                                     "VELMORA_PBKDF2_ITERATIONS=1000"},
            port_);
        ASSERT_TRUE(agent_->running());
        std::string uid = directory_->folder() + "/dbf/" + UID_FILE_NAME;
        ASSERT_TRUE(WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000));
    }
    void TearDown() override {
        for (LDAP *ld : open_) ldap_unbind_ext_s(ld, nullptr, nullptr);
        if (agent_) {
            EXPECT_EQ(agent_->Stop(), 0);
        }
    }

    // A new LDAPv3 connection (closed by TearDown); null on failure.
    LDAP *Open() {
        std::string url = "ldap://127.0.0.1:" + std::to_string(port_);
        LDAP *ld = nullptr;
        if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return nullptr;
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        struct timeval timeout = {5, 0};
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
        open_.push_back(ld);
        return ld;
    }

    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
    std::vector<LDAP *> open_;
};

// A simple bind; the password may hold zero bytes.
int Bind(LDAP *ld, const char *name, const std::string &password) {
    struct berval cred;
    cred.bv_val = (char *)password.data();
    cred.bv_len = password.size();
    return ldap_sasl_bind_s(ld, name, LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
}

// Who am I?: "dn:cn=..." when bound, "" when anonymous, "error N" when the
// operation failed.
std::string WhoAmI(LDAP *ld) {
    struct berval *authzid = nullptr;
    int rc = ldap_whoami_s(ld, &authzid, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) return "error " + std::to_string(rc);
    std::string who =
        authzid && authzid->bv_val ? std::string(authzid->bv_val, authzid->bv_len) : "";
    ber_bvfree(authzid);
    return who;
}

// The names (sorted) of the entries "(cn=smi*)" finds; "error N" alone when
// the search failed.
std::vector<std::string> Found(LDAP *ld) {
    struct timeval limit = {5, 0};
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_SUBTREE, "(cn=smi*)", nullptr, 0, nullptr,
                               nullptr, &limit, 0, &result);
    std::vector<std::string> names;
    if (rc != LDAP_SUCCESS) {
        names.push_back("error " + std::to_string(rc));
    } else {
        for (LDAPMessage *e = ldap_first_entry(ld, result); e; e = ldap_next_entry(ld, e)) {
            char *dn = ldap_get_dn(ld, e);
            names.push_back(dn ? dn : "");
            ldap_memfree(dn);
        }
    }
    if (result) ldap_msgfree(result);
    std::sort(names.begin(), names.end());
    return names;
}

// An anonymous bind after jsmith's, on the same connection, leaves what a
// fresh anonymous connection has: no identity, no personal book.  Before,
// Who am I? still said jsmith and his book's entry was still found.
TEST_F(RebindTest, AnonymousRebindIsAFreshAnonymousConnection) {
    LDAP *fresh = Open();
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(Bind(fresh, "", ""), LDAP_SUCCESS);
    const std::string freshWho = WhoAmI(fresh);
    const std::vector<std::string> freshFound = Found(fresh);
    EXPECT_EQ(freshWho, "");
    EXPECT_EQ(freshFound.size(), 3u);

    LDAP *ld = Open();
    ASSERT_NE(ld, nullptr);
    ASSERT_EQ(Bind(ld, "jsmith", kPassword), LDAP_SUCCESS);
    EXPECT_EQ(WhoAmI(ld), "dn:cn=jsmith");
    // The personal book's Mary Smith, besides the directory's three.
    EXPECT_EQ(Found(ld).size(), freshFound.size() + 1);

    ASSERT_EQ(Bind(ld, "", ""), LDAP_SUCCESS);
    EXPECT_EQ(WhoAmI(ld), freshWho);
    EXPECT_EQ(Found(ld), freshFound);
    // And a bind as jsmith again brings the book back.
    ASSERT_EQ(Bind(ld, "jsmith", kPassword), LDAP_SUCCESS);
    EXPECT_EQ(WhoAmI(ld), "dn:cn=jsmith");
    EXPECT_EQ(Found(ld).size(), freshFound.size() + 1);
}

// A failed rebind leaves nothing of the good bind before it: the answer is
// invalidCredentials and the connection ends, so no request is answered
// under jsmith's name afterwards.
TEST_F(RebindTest, FailedRebindLeavesNothingBound) {
    const std::string attempts[] = {"wrong", std::string("s3cret!\0garbage", 15)};
    for (const std::string &password : attempts) {
        SCOPED_TRACE(password.size());
        LDAP *ld = Open();
        ASSERT_NE(ld, nullptr);
        ASSERT_EQ(Bind(ld, "jsmith", kPassword), LDAP_SUCCESS);
        EXPECT_EQ(Bind(ld, "jsmith", password), LDAP_INVALID_CREDENTIALS);
        EXPECT_EQ(WhoAmI(ld), "error " + std::to_string(LDAP_SERVER_DOWN));
    }
}

// A password with a zero byte in it never binds, even when what precedes
// the zero is the password and was verified a moment ago.
TEST_F(RebindTest, ZeroByteInThePasswordNeverBinds) {
    LDAP *good = Open();
    ASSERT_NE(good, nullptr);
    ASSERT_EQ(Bind(good, "jsmith", kPassword), LDAP_SUCCESS);
    const std::string passwords[] = {
        std::string("s3cret!\0garbage", 15),
        std::string("s3cret!\0", 8),
        std::string("\0s3cret!", 8),
    };
    for (const std::string &password : passwords) {
        LDAP *ld = Open();
        ASSERT_NE(ld, nullptr);
        EXPECT_EQ(Bind(ld, "jsmith", password), LDAP_INVALID_CREDENTIALS);
    }
    EXPECT_NE(agent_->Stderr().find("zero byte in the password"), std::string::npos);
}

}  // namespace
