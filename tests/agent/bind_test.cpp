// The bind against a real directory: the result codes, when the connection
// ends, and what a successful bind leaves on the connection (authenticated,
// the personal address book, the search base).  Raw bytes for the exact
// answers, libldap as a real client for the same paths.
#include "bind/bind.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "bind/bind_throttle.h"
#include "connection.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "globals.h"
#include "protocol/request_loop.h"
#include "text.h"
#include "wire/ber_reader.h"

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
    // The failures the cases record would slow the later ones down.
    void SetUp() override { ResetBindThrottle(); }
    void TearDown() override {
        Apply(Settings());
        ResetBindThrottle();
    }
    DirectoryFixture directory_{DirectoryText()};
};

// Runs HandleBind on request; returns what the agent sent.  *returned is
// false when the bind ended the connection.
Bytes RunBind(const Bytes &request, bool *returned, BindState *state,
              const char *baseDNBefore = "preset.example") {
    ConnectionThread thread([&](Connection *c) {
        char baseDN[BASE_DN_SIZE];
        CopyText(baseDN, sizeof baseDN, baseDNBefore);
        int id = 0, length = 0, baseFromBind = 0;
        int position = ReadMessage(c, c->inputBuffer, &id, &length);
        HandleBind(c, id, position, baseDN, &baseFromBind);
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
        // Cut at the zero byte, these would be jsmith and his password.
        {"a zero byte in the name", open,
         EncodeBindRequest(8, std::string("jsmith\0evil", 11), "secret"), 49, false, false, -1, ""},
        {"a zero byte in the password", open,
         EncodeBindRequest(8, "jsmith", std::string("secret\0garbage", 14)), 49, false, false, -1,
         ""},
        {"a zero byte ending the password", open,
         EncodeBindRequest(8, "jsmith", std::string("secret\0", 7)), 49, false, false, -1, ""},
        {"a name of one zero byte is not anonymous", open,
         EncodeBindRequest(8, std::string("\0", 1), ""), 49, false, false, -1, ""},
        {"a zero byte in the name, SASL", open,
         EncodeSaslBindRequest(8, std::string("jsmith\0", 7), "PLAIN"), 49, false, false, -1, ""},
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
        ResetBindThrottle();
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

// What a connection holds after a bind: seen when the body goes on, or
// from the closing hook when the bind ended the connection.
struct RebindState {
    bool authenticated = false;
    std::string boundName;
    int bookValues = -1;
    bool bookHasCandidates = false;
    std::string baseDN;
};

RebindState StateOf(const Connection *c, const char *baseDN) {
    RebindState s;
    s.authenticated = c->authenticated;
    s.boundName = c->boundShortName;
    s.bookValues = c->personalBook ? (int)c->personalBook->count : -1;
    s.bookHasCandidates = c->personalCandidates != nullptr;
    s.baseDN = baseDN;
    return s;
}

// The base buffer and the state seen at the close, for the closing hook
// (a plain function pointer); one connection at a time.
const char *gBaseAtClose = nullptr;
RebindState gStateAtClose;
bool gClosed = false;
void RecordStateAtClose(Connection *c) {
    gStateAtClose = StateOf(c, gBaseAtClose);
    gClosed = true;
}

struct RebindCase {
    const char *name;
    const char *baseBefore;  // set by a search, before any bind
    std::vector<Bytes> requests;
    std::vector<int> codes;
    RebindState last;  // after the last bind (at the close when it failed)
};

std::vector<RebindCase> RebindCases() {
    const Bytes jsmith = EncodeBindRequest(1, "jsmith", "secret");
    const RebindState anonymous{false, "", -1, false, ""};
    return {
        {"bound, then anonymous", "", {jsmith, EncodeBindRequest(2, "", "")}, {0, 0}, anonymous},
        {"bound, then anonymous with a password",
         "",
         {jsmith, EncodeBindRequest(2, "", "pw")},
         {0, 0},
         anonymous},
        {"bound, then anonymous SASL",
         "",
         {jsmith, EncodeSaslBindRequest(2, "", "EXTERNAL")},
         {0, 0},
         anonymous},
        {"bound, then a wrong password",
         "",
         {jsmith, EncodeBindRequest(2, "jsmith", "bad")},
         {0, 49},
         anonymous},
        {"bound, then an unknown name",
         "",
         {jsmith, EncodeBindRequest(2, "nobody", "secret")},
         {0, 49},
         anonymous},
        {"bound, then SASL",
         "",
         {jsmith, EncodeSaslBindRequest(2, "jsmith", "DIGEST-MD5")},
         {0, 7},
         anonymous},
        {"bound, then a zero byte in the password",
         "",
         {jsmith, EncodeBindRequest(2, "jsmith", std::string("secret\0x", 8))},
         {0, 49},
         anonymous},
        {"bound, then another user",
         "",
         {jsmith, EncodeBindRequest(2, "nobook", "pw2")},
         {0, 0},
         {true, "nobook", -1, false, "staff.acme.example"}},
        {"another user, then bound",
         "",
         {EncodeBindRequest(1, "nobook", "pw2"), EncodeBindRequest(2, "jsmith", "secret")},
         {0, 0},
         {true, "jsmith", 2, true, "acme.example"}},
        {"a search's base is not the bind's",
         "search.example",
         {EncodeBindRequest(1, "", "")},
         {0},
         {false, "", -1, false, "search.example"}},
        {"a bind's base replaces a search's, and goes with it",
         "search.example",
         {jsmith, EncodeBindRequest(2, "", "")},
         {0, 0},
         anonymous},
    };
}

// Every bind starts from anonymous: whatever an earlier bind on the
// connection set (the identity, the personal book and its candidates, the
// domain restriction) is gone before the new bind is judged, whether it
// succeeds or fails.  Before, an anonymous bind kept jsmith's identity and
// book.
TEST_F(BindTest, EveryBindStartsFromAnonymous) {
    Apply(Settings{0, 1, 1});
    for (const RebindCase &tc : RebindCases()) {
        SCOPED_TRACE(tc.name);
        ResetBindThrottle();
        gClosed = false;
        std::vector<RebindState> states;
        ConnectionThread thread([&](Connection *c) {
            char baseDN[BASE_DN_SIZE];
            CopyText(baseDN, sizeof baseDN, tc.baseBefore);
            int baseFromBind = 0;
            gBaseAtClose = baseDN;
            c->closingHook = RecordStateAtClose;
            for (size_t i = 0; i < tc.requests.size(); i++) {
                c->inputCount = 0;
                c->messageEnd = 0;
                int id = 0, length = 0;
                int position = ReadMessage(c, c->inputBuffer, &id, &length);
                HandleBind(c, id, position, baseDN, &baseFromBind);
                states.push_back(StateOf(c, baseDN));
            }
            c->closingHook = nullptr;
        });
        ASSERT_GE(thread.fd(), 0);
        for (size_t i = 0; i < tc.requests.size(); i++) {
            ASSERT_TRUE(SendAll(thread.fd(), tc.requests[i]));
            EXPECT_EQ(HexBytes(ReadLdapMessage(thread.fd(), kWaitMs)),
                      BindResponseHex((int)i + 1, tc.codes[i]));
        }
        EXPECT_TRUE(WaitForClose(thread.fd(), kWaitMs));
        ASSERT_TRUE(thread.Join(kWaitMs));
        bool failed = tc.codes.back() != 0;
        // A failed bind still closes the connection.
        EXPECT_EQ(thread.bodyReturned(), !failed);
        ASSERT_EQ(states.size(), tc.requests.size() - (failed ? 1 : 0));
        RebindState last = failed ? gStateAtClose : states.back();
        EXPECT_EQ(gClosed, failed);
        EXPECT_EQ(last.authenticated, tc.last.authenticated);
        EXPECT_EQ(last.boundName, tc.last.boundName);
        EXPECT_EQ(last.bookValues, tc.last.bookValues);
        EXPECT_EQ(last.bookHasCandidates, tc.last.bookHasCandidates);
        EXPECT_EQ(last.baseDN, tc.last.baseDN);
    }
}

// A good bind forgets the failures recorded under its user's name: the
// delay that a stranger's wrong passwords earned the name does not stay
// on the user's later binds from elsewhere.
TEST_F(BindTest, GoodBindForgetsTheNamesFailures) {
    ResetBindThrottle();
    int savedCap = BindDelayMaxMs;
    BindDelayMaxMs = 1;  // a delay, but a short one
    const char kFullName[] = "\\ACME\\Staff\\jsmith";
    const struct sockaddr_storage stranger = PeerAt("10.9.8.7");
    for (int i = 0; i < BIND_FREE_NAME_FAILURES + 2; i++) RecordBindFailure(&stranger, kFullName);
    EXPECT_GT(BindNameDelayMs(kFullName), 0);

    bool returned = false;
    BindState state;
    Bytes response = RunBind(EncodeBindRequest(1, "jsmith", "secret"), &returned, &state);
    EXPECT_EQ(HexBytes(response), BindResponseHex(1, 0));
    EXPECT_EQ(BindNameDelayMs(kFullName), 0);
    // The stranger's address keeps its own.
    EXPECT_EQ(BindPeerIsClean(&stranger), 0);
    BindDelayMaxMs = savedCap;
    ResetBindThrottle();
}

// The first personal entry arrives as stored, carriage returns included.
TEST_F(BindTest, PersonalBookHoldsTheStoredValues) {
    Apply(Settings{0, 1, 0});
    std::vector<std::string> values;
    ConnectionThread thread([&](Connection *c) {
        char baseDN[BASE_DN_SIZE] = "";
        int id = 0, length = 0, baseFromBind = 0;
        int position = ReadMessage(c, c->inputBuffer, &id, &length);
        HandleBind(c, id, position, baseDN, &baseFromBind);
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
