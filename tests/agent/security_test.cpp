// Who gets in, and where passwords go: the real agent on a free loopback
// port with "authentication required" on, clients that try every way a
// bind can go wrong, searches before a good bind, and every file and log
// line the agent writes searched for the passwords it was given.
#include <dirent.h>
#include <gtest/gtest.h>
#include <ldap.h>
#include <semaphore.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "globals.h"
#include "handle_pools.h"
#include "store/address_book.h"
#include "store/rebuild.h"
#include "text.h"

namespace {

constexpr int kWaitMs = 5000;

// Passwords distinctive enough that finding them anywhere is no accident.
const char kJsmithPassword[] = "Canary-Jsmith-4f1d9c";
const char kTwinPassword[] = "Canary-Twin-77aa02";
const char kWrongPassword[] = "Canary-Wrong-b3e1f0";

// LDAPRequireAuth (8) and DoPersonal (32).
const int kRequireAuthOptions = 40;

std::string DirectoryText(int port, int options) {
    return "dn: \\ACME\nobjectClass: Organization\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\n"
           "Velmora:Context: \\ACME\\Staff\nVelmora:Context: \\ACME\\Sales\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) +
           "\n"
           "Velmora:LDAP Options: " +
           std::to_string(options) +
           "\n"
           "Velmora:Time Interval: S3600\n"
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\nVelmora:Domain: acme.example\n\n"
           "dn: \\ACME\\Sales\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n"
           "userPassword: " +
           std::string(kJsmithPassword) +
           "\n"
           "Velmora:Addressbook:: MA1tYXJ5QGV4YW1wbGUub3JnDU1hcnkNU21pdGgNDQ0NDQ0NDQ==\n\n"
           // Two users of one short name sharing one password: the name
           // "twin" names neither.
           "dn: \\ACME\\Staff\\twin\nobjectClass: User\nSurname: Twin\n"
           "userPassword: " +
           std::string(kTwinPassword) +
           "\n\n"
           "dn: \\ACME\\Sales\\twin\nobjectClass: User\nSurname: Twin\n"
           "userPassword: " +
           std::string(kTwinPassword) +
           "\n\n"
           "dn: \\ACME\\Staff\\nopass\nobjectClass: User\nSurname: Nopass\n\n"
           "dn: \\ACME\\Staff\\support\nobjectClass: Alias\n"
           "aliasedObjectName: \\ACME\\Staff\\jsmith\n\n";
}

std::string Base64(const std::string &bytes) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size()) v |= (unsigned char)bytes[i + 1] << 8;
        if (i + 2 < bytes.size()) v |= (unsigned char)bytes[i + 2];
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

// The forms in which a password could leak into a file: as given, and
// base64-encoded as the directory text format writes odd values.
void ExpectNoPassword(const std::string &where, const std::string &bytes) {
    for (const char *password : {kJsmithPassword, kTwinPassword, kWrongPassword}) {
        EXPECT_EQ(bytes.find(password), std::string::npos) << password << " found in " << where;
        EXPECT_EQ(bytes.find(Base64(password)), std::string::npos)
            << password << " (base64) found in " << where;
    }
}

// Every regular file below folder, by path.
std::vector<std::string> FilesBelow(const std::string &folder) {
    std::vector<std::string> files;
    DIR *d = opendir(folder.c_str());
    if (!d) return files;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string &f : FilesBelow(path)) files.push_back(f);
        } else if (S_ISREG(st.st_mode)) {
            files.push_back(path);
        }
    }
    closedir(d);
    return files;
}

// What the agent sent on one connection: the messages, and whether it then
// closed the connection.
struct Exchange {
    std::vector<LdapResponse> results;  // one per message; entries have tag 0x64
    int entries = 0;
    bool closed = false;
};

// Sends request bytes and reads until the agent closes the connection, or
// nothing more comes, or (results > 0) that many LDAPResults have come.
Exchange Talk(int fd, const Bytes &request, size_t results) {
    Exchange out;
    EXPECT_TRUE(SendAll(fd, request));
    for (int guard = 0; guard < 1000; guard++) {
        Bytes message = ReadLdapMessage(fd, kWaitMs);
        if (message.empty()) {
            out.closed = WaitForClose(fd, 200);
            break;
        }
        LdapResponse response = ParseResponse(message);
        if (response.operationTag == 0x64) {
            out.entries++;
            continue;
        }
        EXPECT_TRUE(response.valid) << HexBytes(message);
        out.results.push_back(response);
        if (results > 0 && out.results.size() == results) break;
    }
    return out;
}

Bytes Search(int id, const std::string &base, const std::string &term) {
    return EncodeSearchRequest(id, base, SubstringsFilter("cn", term));
}

class SecurityTest : public ::testing::Test {
  protected:
    void Start(int options, std::vector<std::string> env = {}) {
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(port_, options));
        env.push_back("VELMORA_DIRECTORY=" + directory_->dbPath());
        agent_ = std::make_unique<AgentProcess>(env, port_);
        ASSERT_TRUE(agent_->running());
        // The first rebuild has put the index files in place.
        std::string uid = directory_->folder() + "/dbf/" + UID_FILE_NAME;
        WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000, 10);
        ASSERT_EQ(access(uid.c_str(), F_OK), 0) << "no index files";
    }
    int Connect() {
        int fd = ConnectLoopback(port_);
        EXPECT_GE(fd, 0);
        return fd;
    }

    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

struct FailedBind {
    const char *name;
    Bytes bind;
    int resultCode;
};

// With authentication required, none of these binds lets the client in: the
// agent answers with the error, closes the connection, and the search sent
// right behind the bind (in the same packet) is never answered.
TEST_F(SecurityTest, BindsThatNeverAuthenticate) {
    // Two dozen failures from one address would wait for its budget of
    // failed binds (bind_defense_test.cpp holds that); not here.
    Start(kRequireAuthOptions, {"VELMORA_BIND_DELAY_MAX_MS=0"});
    const std::string right = kJsmithPassword;
    const std::vector<FailedBind> cases = {
        {"empty password", EncodeBindRequest(1, "jsmith", ""), 49},
        {"wrong password", EncodeBindRequest(1, "jsmith", kWrongPassword), 49},
        {"password in other letter case", EncodeBindRequest(1, "jsmith", "canary-jsmith-4F1D9C"),
         49},
        {"password less its last character",
         EncodeBindRequest(1, "jsmith", right.substr(0, right.size() - 1)), 49},
        {"password with one character more", EncodeBindRequest(1, "jsmith", right + "x"), 49},
        {"zero byte before the password",
         EncodeBindRequest(1, "jsmith", std::string("\0", 1) + right), 49},
        {"another user's password", EncodeBindRequest(1, "jsmith", kTwinPassword), 49},
        {"ambiguous short name", EncodeBindRequest(1, "twin", kTwinPassword), 49},
        {"ambiguous short name in capitals", EncodeBindRequest(1, "TWIN", kTwinPassword), 49},
        {"ambiguous LDAP DN", EncodeBindRequest(1, "cn=twin,o=acme", kTwinPassword), 49},
        {"user without a password", EncodeBindRequest(1, "nopass", right), 49},
        {"user without a password, empty password", EncodeBindRequest(1, "nopass", ""), 49},
        {"anonymous", EncodeBindRequest(1, "", ""), 49},
        {"empty name with a password", EncodeBindRequest(1, "", right), 49},
        {"SQL wildcard %", EncodeBindRequest(1, "jsmit%", right), 49},
        {"SQL wildcard _", EncodeBindRequest(1, "jsmit_", right), 49},
        {"LDAP wildcard", EncodeBindRequest(1, "j*", right), 49},
        {"SQL injection", EncodeBindRequest(1, "jsmith' OR '1'='1", right), 49},
        {"SQL injection in the password", EncodeBindRequest(1, "jsmith", "x' OR '1'='1"), 49},
        {"a container's name", EncodeBindRequest(1, "\\ACME\\Staff", right), 49},
        {"the server object", EncodeBindRequest(1, "\\ACME\\Velmora", right), 49},
        {"name with a trailing backslash", EncodeBindRequest(1, "\\ACME\\Staff\\jsmith\\", right),
         49},
        {"SASL instead of a password", EncodeSaslBindRequest(1, "jsmith", "PLAIN"), 7},
    };
    for (const FailedBind &tc : cases) {
        SCOPED_TRACE(tc.name);
        int fd = Connect();
        Exchange e = Talk(fd, Concat({tc.bind, Search(2, "", "smi")}), 0);
        ASSERT_EQ(e.results.size(), 1u);
        EXPECT_EQ(e.results[0].operationTag, 0x61);
        EXPECT_EQ(e.results[0].resultCode, tc.resultCode);
        EXPECT_EQ(e.entries, 0);
        EXPECT_TRUE(e.closed);
        close(fd);
    }

    // The right password, the same way, gets in; so does its alias.
    for (const char *name : {"jsmith", "support"}) {
        SCOPED_TRACE(name);
        int fd = Connect();
        Exchange e = Talk(fd, Concat({EncodeBindRequest(1, name, right), Search(2, "", "smi")}), 2);
        ASSERT_EQ(e.results.size(), 2u);
        EXPECT_EQ(e.results[0].resultCode, 0);
        EXPECT_EQ(e.results[1].operationTag, 0x65);
        EXPECT_EQ(e.results[1].resultCode, 0);
        // jsmith, the alias support (whose surname is jsmith's) and the
        // personal entry Mary Smith.
        EXPECT_EQ(e.entries, 3);
        EXPECT_FALSE(e.closed);
        close(fd);
    }
    EXPECT_EQ(agent_->Stop(), 0);
}

// With authentication required, every search before a good bind is
// refused with insufficientAccessRights and no entry, whatever it asks,
// and whatever else the connection did first; a good bind on one
// connection lets no other connection in.
TEST_F(SecurityTest, SearchesBeforeAGoodBindAreRefused) {
    Start(kRequireAuthOptions);
    const Bytes searches[] = {
        Search(2, "", "smi"),
        Search(3, "", ""),
        Search(4, "c=us", "j"),
        Search(5, "acme.example", "twin"),
        EncodeSearchRequest(
            6, "",
            BerTlv(0xa1, Concat({SubstringsFilter("cn", "smi"), SubstringsFilter("mail", "j")}))),
        EncodeSearchRequest(7, "", BerText(0x87, "objectClass")),
    };
    // One connection, one search after the other, with an abandon and an
    // operation the agent does not perform in between.
    int fd = Connect();
    for (const Bytes &search : searches) {
        Exchange e = Talk(fd, search, 1);
        ASSERT_EQ(e.results.size(), 1u) << HexBytes(search);
        EXPECT_EQ(e.results[0].operationTag, 0x65);
        EXPECT_EQ(e.results[0].resultCode, 50);
        EXPECT_EQ(e.entries, 0);
        EXPECT_FALSE(e.closed);
        EXPECT_TRUE(SendAll(fd, EncodeAbandonRequest(20, 2)));
    }
    close(fd);

    // A good bind on one connection; another connection is still refused,
    // while the bound one is answered.
    int bound = Connect();
    Exchange b = Talk(bound, EncodeBindRequest(1, "jsmith", kJsmithPassword), 1);
    ASSERT_FALSE(b.results.empty());
    ASSERT_EQ(b.results[0].resultCode, 0);
    int other = Connect();
    Exchange refused = Talk(other, Search(2, "", "smi"), 1);
    ASSERT_EQ(refused.results.size(), 1u);
    EXPECT_EQ(refused.results[0].resultCode, 50);
    EXPECT_EQ(refused.entries, 0);
    Exchange answered = Talk(bound, Search(3, "", "smi"), 1);
    ASSERT_EQ(answered.results.size(), 1u);
    EXPECT_EQ(answered.results[0].resultCode, 0);
    EXPECT_EQ(answered.entries, 3);
    close(other);
    close(bound);

    // libldap searching without a bind gets the same refusal.
    setenv("LDAPNOINIT", "1", 1);
    LDAP *ld = nullptr;
    std::string url = "ldap://127.0.0.1:" + std::to_string(port_);
    ASSERT_EQ(ldap_initialize(&ld, url.c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct timeval limit = {5, 0};
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_SUBTREE, "(cn=smi*)", nullptr, 0, nullptr,
                               nullptr, &limit, 0, &result);
    EXPECT_EQ(rc, LDAP_INSUFFICIENT_ACCESS) << ldap_err2string(rc);
    EXPECT_EQ(result ? ldap_count_entries(ld, result) : 0, 0);
    if (result) ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    EXPECT_EQ(agent_->Stop(), 0);
}

// Binds with right and wrong passwords, then every file of the directory
// and the index files, and everything the agent printed and logged (debug
// lines included), are searched for the passwords: none holds one.
TEST_F(SecurityTest, NoPasswordInTheDatabaseTheIndexFilesOrTheLog) {
    Start(kRequireAuthOptions);
    const std::vector<Bytes> binds = {
        EncodeBindRequest(1, "jsmith", kJsmithPassword),
        EncodeBindRequest(1, "jsmith", kWrongPassword),
        EncodeBindRequest(1, "twin", kTwinPassword),
        EncodeBindRequest(1, "nobody", kWrongPassword),
        EncodeBindRequest(1, kWrongPassword, kWrongPassword),
    };
    for (const Bytes &bind : binds) {
        int fd = Connect();
        Talk(fd, Concat({bind, Search(2, "", "smi")}), 2);
        close(fd);
    }
    EXPECT_EQ(agent_->Stop(), 0);

    std::string log = agent_->Stderr();
    EXPECT_NE(log.find("Closing connection"), std::string::npos)
        << "the debug lines were not captured";
    ExpectNoPassword("the agent's log", log);
    ExpectNoPassword("the agent's console output", agent_->Stdout());
    std::vector<std::string> files = FilesBelow(directory_->folder());
    EXPECT_GE(files.size(), 3u);  // the database and both index files at least
    for (const std::string &path : files) ExpectNoPassword(path, ReadWholeFile(path));
}

// The LDIF export that a rebuild writes holds no password either: the
// rebuild runs here in-process with the export on, into a private folder.
TEST(SecurityExport, NoPasswordInTheLdifExport) {
    DirectoryFixture directory(DirectoryText(389, 2));
    std::string dbf = directory.folder() + "/dbf";
    mkdir(dbf.c_str(), 0700);
    CopyText(DBF_DIR, sizeof DBF_DIR, dbf.c_str());
    CopyText(OfficialName, sizeof OfficialName, "acme.example");
    std::string ldif = directory.folder() + "/addrbook.ldif";
    CopyText(LDIF_WORKBASE, sizeof LDIF_WORKBASE, (directory.folder() + "/addrbook.wrk").c_str());
    CopyText(LDIF_DATABASE, sizeof LDIF_DATABASE, ldif.c_str());
    ASSERT_TRUE(SetUpHandlePools());
    DDBInitValueStruct(nullptr, &Contexts);
    DDBAddValue("\\ACME\\Staff", &Contexts);
    DDBAddValue("\\ACME\\Sales", &Contexts);
    StoreShared(&DoLDIF, 1);

    uint32_t next = 1;
    RunRebuildCycle(&next);
    std::string text = ReadWholeFile(ldif);
    EXPECT_NE(text.find("dn: cn=jsmith,mail=jsmith@acme.example\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("sn: Twin\r\n"), std::string::npos) << text;
    ExpectNoPassword("the LDIF export", text);
    for (const std::string &path : FilesBelow(directory.folder()))
        ExpectNoPassword(path, ReadWholeFile(path));

    StoreShared(&DoLDIF, 0);
    TearDownHandlePools();
    DDBDestroyValueStruct(&Contexts);
    memset(&Contexts, 0, sizeof Contexts);
}

}  // namespace
