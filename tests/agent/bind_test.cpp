// The bind against a real directory: the result codes, when the connection
// ends, and what a successful bind leaves on the connection (authenticated,
// the personal address book, the search base).  Raw bytes for the exact
// answers, libldap as a real client for the same paths.
#include "protocol/bind.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "connection.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "globals.h"
#include "protocol/ber_reader.h"
#include "protocol/request_loop.h"
#include "text.h"

namespace {

constexpr int kWaitMs = 5000;

// Two personal entries (fields ended by carriage returns), base64 below.
const char kBookEntry1[] = "0\ra@b\rAl\rBo\r\r\r\r\r\r\r\r";

std::string DirectoryText() {
    return "dn: \\ACME\n"
           "objectClass: Organization\n"
           "\n"
           "dn: \\ACME\\Mail\n"
           "objectClass: Messaging Server\n"
           "\n"
           "dn: \\ACME\\Staff\n"
           "objectClass: Container\n"
           "Velmora:Domain: staff.acme.example\n"
           "\n"
           "dn: \\ACME\\Staff\\jsmith\n"
           "objectClass: User\n"
           "Given Name: John\n"
           "userPassword: secret\n"
           "Internet EMail Address: John.Smith@acme.example\n"
           "Velmora:Addressbook:: MA1hQGINQWwNQm8NDQ0NDQ0NDQ==\n"
           "Velmora:Addressbook: second\n"
           "\n"
           "dn: \\ACME\\Staff\\nobook\n"
           "objectClass: User\n"
           "userPassword: pw2\n"
           "\n"
           "dn: \\ACME\\Staff\\noat\n"
           "objectClass: User\n"
           "userPassword: pw3\n"
           "Internet EMail Address: no-domain-here\n"
           "\n"
           "dn: \\ACME\\Staff\\nopassword\n"
           "objectClass: User\n"
           "\n";
}

struct Settings {
    int requireAuth = 0;
    int doPersonal = 0;
    int useUsersBaseDN = 0;
};

void Apply(const Settings &s) {
    LDAPRequireAuth = s.requireAuth;
    DoPersonal = s.doPersonal;
    UseUsersBaseDN = s.useUsersBaseDN;
    CopyText(OfficialName, sizeof OfficialName, "official.example");
}

// What HandleBind left behind, seen from the connection thread.
struct BindState {
    bool authenticated = false;
    int bookValues = -1;  // -1: no personal address book
    bool bookHasCandidates = false;
    std::string baseDN;
};

class BindTest : public ::testing::Test {
  protected:
    void TearDown() override { Apply(Settings()); }
    DirectoryFixture directory_{DirectoryText()};
};

// Runs HandleBind on request; returns what the agent sent.  *returned is
// false when the bind ended the connection.
Bytes RunBind(const Bytes &request, bool *returned, BindState *state,
              const char *baseDNBefore = "preset.example") {
    ConnectionThread thread([&](Connection *c) {
        char baseDN[BASE_DN_SIZE];
        CopyText(baseDN, sizeof baseDN, baseDNBefore);
        int id = 0, length = 0;
        int position = ReadMessage(c, c->inputBuffer, &id, &length);
        HandleBind(c, id, position, baseDN);
        state->authenticated = c->authenticated;
        state->bookValues = c->personalBook ? (int)c->personalBook->count : -1;
        state->bookHasCandidates = c->personalCandidates != nullptr;
        state->baseDN = baseDN;
    });
    EXPECT_GE(thread.fd(), 0);
    EXPECT_TRUE(SendAll(thread.fd(), request));
    Bytes response = ReadLdapMessage(thread.fd(), kWaitMs);
    EXPECT_TRUE(WaitForClose(thread.fd(), kWaitMs));
    EXPECT_TRUE(thread.Join(kWaitMs));
    *returned = thread.bodyReturned();
    return response;
}

std::string BindResponseHex(int id, int code) {
    char text[64];
    snprintf(text, sizeof text, "30 0c 02 01 %02x 61 07 0a 01 %02x 04 00 04 00", id, code);
    return text;
}

// The message ID of one of our short-form encoded requests.
long long RequestID(const Bytes &request) {
    long long id = 0;
    for (int i = 0; i < request[3]; i++) id = id << 8 | request[4 + i];
    return id;
}

struct BindCase {
    const char *name;
    Settings settings;
    Bytes request;
    int resultCode;
    bool staysOpen;
    bool authenticated;
    int bookValues;      // -1: none
    const char *baseDN;  // after the bind (it starts as "preset.example")
};

std::vector<BindCase> BindCases() {
    const Settings open, requireAuth{1, 0, 0}, personal{0, 1, 0}, useBase{0, 0, 1},
        everything{1, 1, 1};
    return {
        {"anonymous", open, EncodeBindRequest(1, "", ""), 0, true, false, -1, "preset.example"},
        {"anonymous with a password: not looked at", open, EncodeBindRequest(2, "", "whatever"), 0,
         true, false, -1, "preset.example"},
        {"anonymous SASL: not looked at", open, EncodeSaslBindRequest(2, "", "EXTERNAL"), 0, true,
         false, -1, "preset.example"},
        {"anonymous when authentication is required", requireAuth, EncodeBindRequest(3, "", ""), 49,
         false, false, -1, ""},
        {"unknown name", open, EncodeBindRequest(4, "nobody", "secret"), 49, false, false, -1, ""},
        {"unknown name with SASL: the lookup comes first", open,
         EncodeSaslBindRequest(4, "nobody", "GSSAPI"), 49, false, false, -1, ""},
        {"wrong password", open, EncodeBindRequest(5, "jsmith", "Secret"), 49, false, false, -1,
         ""},
        {"SASL choice", open, EncodeSaslBindRequest(6, "jsmith", "DIGEST-MD5"), 7, false, false, -1,
         ""},
        {"empty password never authenticates", open, EncodeBindRequest(7, "jsmith", ""), 49, false,
         false, -1, ""},
        {"user without a password", open, EncodeBindRequest(7, "nopassword", "x"), 49, false, false,
         -1, ""},
        {"success", open, EncodeBindRequest(8, "jsmith", "secret"), 0, true, true, -1,
         "preset.example"},
        {"success by full name", open, EncodeBindRequest(8, "\\ACME\\Staff\\jsmith", "secret"), 0,
         true, true, -1, "preset.example"},
        {"success by LDAP DN", open, EncodeBindRequest(8, "cn=jsmith,o=acme", "secret"), 0, true,
         true, -1, "preset.example"},
        {"success by mail address", open, EncodeBindRequest(8, "John.Smith@acme.example", "secret"),
         0, true, true, -1, "preset.example"},
        {"a zero byte ends the name", open,
         EncodeBindRequest(8, std::string("jsmith\0junk", 11), "secret"), 0, true, true, -1,
         "preset.example"},
        {"any version, the request's id", open, EncodeBindRequest(300, "jsmith", "secret", 2), 0,
         true, true, -1, "preset.example"},
        {"success loads the personal book", personal, EncodeBindRequest(9, "jsmith", "secret"), 0,
         true, true, 2, "preset.example"},
        {"user without a personal book", personal, EncodeBindRequest(9, "nobook", "pw2"), 0, true,
         true, -1, "preset.example"},
        {"search base from the stored address", useBase, EncodeBindRequest(10, "jsmith", "secret"),
         0, true, true, -1, "acme.example"},
        {"search base from the container's domain", useBase, EncodeBindRequest(10, "nobook", "pw2"),
         0, true, true, -1, "staff.acme.example"},
        {"address without @ keeps the restriction", useBase, EncodeBindRequest(10, "noat", "pw3"),
         0, true, true, -1, "@"},
        {"everything at once", everything, EncodeBindRequest(11, "jsmith", "secret"), 0, true, true,
         2, "acme.example"},
    };
}

TEST_F(BindTest, Matrix) {
    for (const BindCase &tc : BindCases()) {
        SCOPED_TRACE(tc.name);
        Apply(tc.settings);
        bool returned = false;
        BindState state;
        Bytes response = RunBind(tc.request, &returned, &state);
        LdapResponse view = ParseLdapResult(response);
        ASSERT_TRUE(view.valid) << HexBytes(response);
        if (view.messageID < 0x80) {
            EXPECT_EQ(HexBytes(response), BindResponseHex((int)view.messageID, tc.resultCode));
        }
        EXPECT_EQ(view.operationTag, 0x61);
        EXPECT_EQ(view.resultCode, tc.resultCode);
        EXPECT_EQ(view.messageID, RequestID(tc.request));
        EXPECT_EQ(returned, tc.staysOpen);
        if (!tc.staysOpen) continue;
        EXPECT_EQ(state.authenticated, tc.authenticated);
        EXPECT_EQ(state.bookValues, tc.bookValues);
        EXPECT_EQ(state.bookHasCandidates, tc.bookValues > 0);
        EXPECT_EQ(state.baseDN, tc.baseDN);
    }
}

// The BindResponse for id 300 carries 02 02 01 2c.
TEST_F(BindTest, ResponseCarriesTwoOctetMessageID) {
    bool returned = false;
    BindState state;
    Bytes response = RunBind(EncodeBindRequest(300, "", ""), &returned, &state);
    EXPECT_EQ(HexBytes(response), "30 0d 02 02 01 2c 61 07 0a 01 00 04 00 04 00");
}

// A second bind on one connection replaces the first one's personal book
// and search base; a failed bind afterwards still closes the connection.
TEST_F(BindTest, RebindReplacesPersonalBookAndBase) {
    Apply(Settings{0, 1, 1});
    std::vector<BindState> states;
    ConnectionThread thread([&](Connection *c) {
        char baseDN[BASE_DN_SIZE] = "";
        for (int i = 0; i < 3; i++) {
            c->inputCount = 0;
            c->messageEnd = 0;
            int id = 0, length = 0;
            int position = ReadMessage(c, c->inputBuffer, &id, &length);
            HandleBind(c, id, position, baseDN);
            BindState s;
            s.authenticated = c->authenticated;
            s.bookValues = c->personalBook ? (int)c->personalBook->count : -1;
            s.bookHasCandidates = c->personalCandidates != nullptr;
            s.baseDN = baseDN;
            states.push_back(s);
        }
    });
    ASSERT_GE(thread.fd(), 0);
    const Bytes requests[] = {EncodeBindRequest(1, "jsmith", "secret"),
                              EncodeBindRequest(2, "nobook", "pw2"),
                              EncodeBindRequest(3, "jsmith", "bad")};
    const int codes[] = {0, 0, 49};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(SendAll(thread.fd(), requests[i]));
        EXPECT_EQ(HexBytes(ReadLdapMessage(thread.fd(), kWaitMs)),
                  BindResponseHex(i + 1, codes[i]));
    }
    EXPECT_TRUE(WaitForClose(thread.fd(), kWaitMs));
    ASSERT_TRUE(thread.Join(kWaitMs));
    EXPECT_FALSE(thread.bodyReturned());
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].bookValues, 2);
    EXPECT_EQ(states[0].baseDN, "acme.example");
    EXPECT_TRUE(states[1].authenticated);
    EXPECT_EQ(states[1].bookValues, -1);
    EXPECT_FALSE(states[1].bookHasCandidates);
    EXPECT_EQ(states[1].baseDN, "staff.acme.example");
}

// The first personal entry arrives as stored, carriage returns included.
TEST_F(BindTest, PersonalBookHoldsTheStoredValues) {
    Apply(Settings{0, 1, 0});
    std::vector<std::string> values;
    ConnectionThread thread([&](Connection *c) {
        char baseDN[BASE_DN_SIZE] = "";
        int id = 0, length = 0;
        int position = ReadMessage(c, c->inputBuffer, &id, &length);
        HandleBind(c, id, position, baseDN);
        for (unsigned i = 0; c->personalBook && i < c->personalBook->count; i++)
            values.push_back(c->personalBook->values[i]);
    });
    ASSERT_GE(thread.fd(), 0);
    ASSERT_TRUE(SendAll(thread.fd(), EncodeBindRequest(1, "jsmith", "secret")));
    EXPECT_EQ(HexBytes(ReadLdapMessage(thread.fd(), kWaitMs)), BindResponseHex(1, 0));
    ASSERT_TRUE(thread.Join(kWaitMs));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0], kBookEntry1);
    EXPECT_EQ(values[1], "second");
}

// --- libldap as the client, over TCP to the in-process listener ---

struct ClientCase {
    const char *name;
    Settings settings;
    const char *who;
    const char *password;
    const char *mechanism;  // LDAP_SASL_SIMPLE (null) or a SASL name
    int expected;
};

int ClientBind(int port, const ClientCase &tc) {
    std::string url = "ldap://127.0.0.1:" + std::to_string(port);
    LDAP *ld = nullptr;
    if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return -1000;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct timeval timeout = {5, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    struct berval cred;
    cred.bv_val = (char *)tc.password;
    cred.bv_len = strlen(tc.password);
    int rc = ldap_sasl_bind_s(ld, tc.who, tc.mechanism, &cred, nullptr, nullptr, nullptr);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc;
}

TEST_F(BindTest, RealClient) {
    const Settings open, requireAuth{1, 0, 0}, everything{0, 1, 1};
    const ClientCase cases[] = {
        {"anonymous", open, "", "", LDAP_SASL_SIMPLE, LDAP_SUCCESS},
        {"anonymous refused", requireAuth, "", "", LDAP_SASL_SIMPLE, LDAP_INVALID_CREDENTIALS},
        {"user", open, "cn=jsmith,o=acme", "secret", LDAP_SASL_SIMPLE, LDAP_SUCCESS},
        {"user with book and base", everything, "jsmith", "secret", LDAP_SASL_SIMPLE, LDAP_SUCCESS},
        {"user when authentication is required", requireAuth, "jsmith", "secret", LDAP_SASL_SIMPLE,
         LDAP_SUCCESS},
        {"wrong password", open, "jsmith", "wrong", LDAP_SASL_SIMPLE, LDAP_INVALID_CREDENTIALS},
        {"unknown user", open, "cn=nobody,o=acme", "secret", LDAP_SASL_SIMPLE,
         LDAP_INVALID_CREDENTIALS},
        {"unauthenticated bind", open, "jsmith", "", LDAP_SASL_SIMPLE, LDAP_INVALID_CREDENTIALS},
        {"SASL mechanism", open, "jsmith", "secret", "PLAIN", LDAP_AUTH_METHOD_NOT_SUPPORTED},
    };
    int port = StartInProcessListener();
    ASSERT_GT(port, 0);
    for (const ClientCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        Apply(tc.settings);
        EXPECT_EQ(ClientBind(port, tc), tc.expected);
    }
}

}  // namespace
