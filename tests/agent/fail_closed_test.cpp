// Reads that decide whether and how a user is shown fail closed: when the
// directory cannot be read (a storage failure, not an absent value), the
// privacy level, the mail address with its domain and the disabled flag
// count as unknown, and the user is left out rather than shown in full.
//
// In process, the directory layer's read faults pick the read that fails;
// the black-box case damages the database under a serving agent.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../platform/directory/directory_testing.h"
#include "agent_process.h"
#include "connection.h"
#include "connection_harness.h"
#include "directory.h"
#include "directory_fixture.h"
#include "files.h"
#include "globals.h"
#include "handle_pools.h"
#include "search/user_entries.h"
#include "store/address_book.h"
#include "store/rebuild.h"
#include "text.h"

namespace {

const char kDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container
Velmora:Domain: acme.example

dn: \ACME\Staff\hidden
objectClass: User
Given Name: Hidden
Telephone Number: +44 1 HIDDEN
Velmora:Privacy: 2

dn: \ACME\Staff\reduced
objectClass: User
Given Name: Reduced
Telephone Number: +44 2 REDUCED
Velmora:Privacy: 1

dn: \ACME\Staff\plain
objectClass: User
Given Name: Plain
Telephone Number: +44 3 PLAIN

dn: \ACME\Staff\stored
objectClass: User
Given Name: Stored
Internet EMail Address: stored@elsewhere.example

dn: \ACME\Staff\gone
objectClass: User
Given Name: Gone
Velmora:Messaging Disabled: 1
)";

std::vector<std::string> gWrites;

int RecordWrite(Connection *, unsigned char *bytes, int length, int) {
    gWrites.emplace_back((const char *)bytes, (size_t)length);
    return length;
}

// Disarms the read fault however the case ends.
struct ReadFault {
    ReadFault(const char *object, const char *attribute) { DDBTestFailReads(object, attribute); }
    ~ReadFault() { DDBTestFailReads(nullptr, nullptr); }
};

class FailClosedEntries : public ::testing::Test {
  protected:
    void SetUp() override {
        savedWrite_ = FuncTbl[SLOT_WRITE_CLIENT];
        FuncTbl[SLOT_WRITE_CLIENT] = RecordWrite;
        gWrites.clear();
        c_ = static_cast<Connection *>(calloc(1, sizeof(Connection)));
        ASSERT_NE(c_, nullptr);
        c_->socket = -1;
        c_->auxSocket = -1;
        CopyText(savedOfficialName_, sizeof savedOfficialName_, OfficialName);
        CopyText(OfficialName, sizeof OfficialName, "official.example");
    }
    void TearDown() override {
        free(c_);
        FuncTbl[SLOT_WRITE_CLIENT] = savedWrite_;
        CopyText(OfficialName, sizeof OfficialName, savedOfficialName_);
    }
    std::string Flush() {
        EXPECT_EQ(FlushOutput(c_), 1);
        std::string all;
        for (const std::string &w : gWrites) all += w;
        gWrites.clear();
        return all;
    }

    Connection *c_ = nullptr;
    ChannelFunction savedWrite_ = nullptr;
    char savedOfficialName_[OFFICIAL_NAME_SIZE] = "";
};

// Each read that decides whether or how the user is shown, failing in turn:
// the entry is declined (and reported as unreadable), where an absent value
// would have let it through in full, or under another domain.  The same
// users without the fault show what the fault must not change.
TEST_F(FailClosedEntries, AFailedDecidingReadDeclinesTheEntry) {
    DirectoryFixture directory(kDirectory);
    DDBValueStruct scratch;
    DDBInitValueStruct(nullptr, &scratch);
    struct Case {
        const char *name;
        const char *dn;
        const char *base;
        const char *faultObject;     // nullptr: every object
        const char *faultAttribute;  // nullptr: no fault
        int result;
    } cases[] = {
        {"hidden user, privacy read", "\\ACME\\Staff\\hidden", "", "\\ACME\\Staff\\hidden",
         "Velmora:Privacy", USER_ENTRY_UNREADABLE},
        {"reduced user, privacy read", "\\ACME\\Staff\\reduced", "", nullptr, "Velmora:Privacy",
         USER_ENTRY_UNREADABLE},
        {"hidden user, privacy read, with a base", "\\ACME\\Staff\\hidden", "acme.example", nullptr,
         "Velmora:Privacy", USER_ENTRY_UNREADABLE},
        {"stored address read", "\\ACME\\Staff\\stored", "official.example", nullptr,
         "Internet EMail Address", USER_ENTRY_UNREADABLE},
        {"stored address read, no base", "\\ACME\\Staff\\stored", "", nullptr,
         "Internet EMail Address", USER_ENTRY_UNREADABLE},
        {"container domain read", "\\ACME\\Staff\\plain", "official.example", "\\ACME\\Staff",
         "Velmora:Domain", USER_ENTRY_UNREADABLE},
        {"container domain read, no base", "\\ACME\\Staff\\plain", "", nullptr, "Velmora:Domain",
         USER_ENTRY_UNREADABLE},
        // A read that shows less when it fails keeps the documented
        // fallback: the telephone number is left out.
        {"telephone read", "\\ACME\\Staff\\plain", "", nullptr, "Telephone Number", 1},
        // Another user's failure leaves this one alone.
        {"another user's privacy", "\\ACME\\Staff\\plain", "", "\\ACME\\Staff\\hidden",
         "Velmora:Privacy", 1},
        {"control: hidden", "\\ACME\\Staff\\hidden", "", nullptr, nullptr, 0},
        {"control: reduced", "\\ACME\\Staff\\reduced", "", nullptr, nullptr, 1},
        {"control: stored address, other domain", "\\ACME\\Staff\\stored", "official.example",
         nullptr, nullptr, 0},
        {"control: plain in its domain", "\\ACME\\Staff\\plain", "acme.example", nullptr, nullptr,
         1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ReadFault fault(k.faultObject, k.faultAttribute);
        char dn[DDB_MAX_NAME];
        CopyText(dn, sizeof dn, k.dn);
        EXPECT_EQ(SendUserEntry(c_, 4, dn, k.base, &scratch), k.result);
        EXPECT_STREQ(dn, k.dn);
        EXPECT_EQ(scratch.count, 0u);
        std::string bytes = Flush();
        EXPECT_EQ(bytes.empty(), k.result != 1);
        // Whatever was sent, no telephone number of a user that is not
        // shown in full.
        EXPECT_EQ(bytes.find("HIDDEN"), std::string::npos);
        EXPECT_EQ(bytes.find("REDUCED"), std::string::npos);
        if (k.faultAttribute && std::strcmp(k.faultAttribute, "Telephone Number") == 0) {
            EXPECT_EQ(bytes.find("PLAIN"), std::string::npos);
        }
    }
    DDBDestroyValueStruct(&scratch);
}

// A rebuild cycle over kDirectory with the LDIF export on, in a folder of
// its own.
class FailClosedRebuild : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string dbf = directory_.folder() + "/dbf";
        mkdir(dbf.c_str(), 0700);
        CopyText(DBF_DIR, sizeof DBF_DIR, dbf.c_str());
        CopyText(OfficialName, sizeof OfficialName, "official.example");
        ldif_ = directory_.folder() + "/addrbook.ldif";
        work_ = directory_.folder() + "/addrbook.wrk";
        CopyText(LDIF_WORKBASE, sizeof LDIF_WORKBASE, work_.c_str());
        CopyText(LDIF_DATABASE, sizeof LDIF_DATABASE, ldif_.c_str());
        ASSERT_TRUE(SetUpHandlePools());
        DDBInitValueStruct(nullptr, &Contexts);
        DDBAddValue("\\ACME\\Staff", &Contexts);
        StoreShared(&DoLDIF, 1);
    }
    void TearDown() override {
        StoreShared(&DoLDIF, 0);
        TearDownHandlePools();
        DDBDestroyValueStruct(&Contexts);
        memset(&Contexts, 0, sizeof Contexts);
    }
    DirectoryFixture directory_{kDirectory};
    std::string ldif_;
    std::string work_;
    uint32_t next_ = 1;
};

// The rebuild leaves out a user whose disabled flag cannot be read (it may
// be a 1), keeps the others, and says so once at LOG_ERR.
TEST_F(FailClosedRebuild, AnUnreadableDisabledFlagLeavesTheUserOut) {
    std::string log;
    {
        LogCapture capture;
        ReadFault fault("\\ACME\\Staff\\plain", "Velmora:Messaging Disabled");
        RunRebuildCycle(&next_);
        log = capture.Text();
    }
    std::string text = ReadWholeFile(ldif_);
    EXPECT_EQ(text.find("cn=plain,"), std::string::npos) << text;
    EXPECT_EQ(text.find("cn=gone,"), std::string::npos) << text;
    EXPECT_NE(text.find("cn=reduced,"), std::string::npos) << text;
    EXPECT_NE(text.find("cn=stored,"), std::string::npos) << text;
    EXPECT_NE(log.find("Directory unreadable: 1 users left out of the address book"),
              std::string::npos)
        << log;
}

// A list of users that breaks off midway leaves the last whole LDIF export
// in place, not one that lacks the users after the break.
TEST_F(FailClosedRebuild, AListThatBreaksOffKeepsTheLastWholeExport) {
    RunRebuildCycle(&next_);
    std::string whole = ReadWholeFile(ldif_);
    ASSERT_NE(whole.find("cn=reduced,"), std::string::npos) << whole;

    std::string log;
    {
        LogCapture capture;
        DDBTestSetFault(DDB_FAULT_ENUM_BATCH, 0);
        RunRebuildCycle(&next_);
        DDBTestSetFault(DDB_FAULT_NONE, 0);
        log = capture.Text();
    }
    EXPECT_EQ(ReadWholeFile(ldif_), whole);
    EXPECT_NE(access(work_.c_str(), F_OK), 0) << "the work file is left behind";
    EXPECT_NE(log.find("LDIF export left unfinished"), std::string::npos) << log;
    EXPECT_EQ(LoadShared(&DoLDIF), 1) << "a broken list does not turn the export off";
}

int CountOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}

// Reads and counts the answer to one search: entries, then the result.
struct SearchAnswer {
    int entries = 0;
    int resultCode = -1;
    std::string bytes;
};

SearchAnswer AskSearch(int port, int id, const std::string &term) {
    SearchAnswer answer;
    int fd = ConnectLoopback(port);
    EXPECT_GE(fd, 0);
    if (fd < 0) return answer;
    EXPECT_TRUE(SendAll(fd, EncodeSearchRequest(id, "", SubstringsFilter("cn", term))));
    for (int guard = 0; guard < 100; guard++) {
        Bytes m = ReadLdapMessage(fd, 5000);
        if (m.empty()) break;
        answer.bytes.append(m.begin(), m.end());
        LdapResponse view = ParseLdapResult(m);
        if (view.valid && view.operationTag == 0x65) {
            answer.resultCode = view.resultCode;
            break;
        }
        answer.entries++;
    }
    close(fd);
    return answer;
}

// A database damaged under a serving agent: the index files still name the
// users, but no attribute can be read.  Searches answer without those
// users (never with the hidden one in full), each such search logs one
// LOG_ERR line, and the agent goes on serving.
TEST(FailClosedAgent, ADamagedDatabaseShowsNobody) {
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    std::string text =
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
        "Velmora:Official Name: official.example\n"
        "Velmora:Context: \\ACME\\Staff\n\n"
        "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
        "Velmora:Port: " +
        std::to_string(port) +
        "\n"
        "Velmora:Time Interval: S3600\n"
        "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
        "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n";
    DirectoryFixture directory(std::string(kDirectory) + "\n" + text);
    AgentProcess agent({"VELMORA_DIRECTORY=" + directory.dbPath()}, port);
    ASSERT_TRUE(agent.running());
    std::string uid = directory.folder() + "/dbf/" + UID_FILE_NAME;
    for (int i = 0; i < 1000 && access(uid.c_str(), F_OK) != 0; i++) usleep(10000);
    ASSERT_EQ(access(uid.c_str(), F_OK), 0) << "no index files";

    // Before the damage: plain and reduced are shown, hidden is not.
    SearchAnswer before = AskSearch(port, 2, "");
    EXPECT_EQ(before.resultCode, 0);
    EXPECT_EQ(before.entries, 3);  // plain, reduced, stored
    EXPECT_EQ(before.bytes.find("HIDDEN"), std::string::npos);

    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(directory.dbPath().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE attributes", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    for (int id = 3; id < 6; id++) {
        SearchAnswer after = AskSearch(port, id, "");
        EXPECT_EQ(after.resultCode, 0);
        EXPECT_EQ(after.entries, 0);
        EXPECT_EQ(after.bytes.find("HIDDEN"), std::string::npos);
        EXPECT_EQ(after.bytes.find("Hidden"), std::string::npos);
    }
    ASSERT_TRUE(agent.WaitForStderr("left out of a search", 5000)) << agent.Stderr();
    EXPECT_TRUE(agent.running());
    EXPECT_EQ(agent.Stop(), 0);
    // One line per search (three searches), whatever number of entries.
    EXPECT_EQ(CountOf(agent.Stderr(), "Directory unreadable: 4 entries left out of a search"), 3)
        << agent.Stderr();
}

}  // namespace
