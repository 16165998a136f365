// The agent when things break underneath it: killed with SIGKILL in the
// middle of a rebuild, and index files damaged on disk.  The real agent on
// a free loopback port, its index files built by the same rebuild code in
// the test process, searched over raw sockets.
//
// To show which files a restarted agent serves, the tests can keep its
// rebuild from replacing them: they hold the writers' lock on the work file
// "addruid.tmp", as a second writer would, so the rebuild's create fails
// ("Create couldn't create addruid.tmp") and leaves the files in service
// alone until the lock is let go.
//
// (A disk that fills during the LDIF export is covered by
// tests/agent/ldif_export_test.cpp, FailedWriteKeepsThePreviousExport,
// which writes under RLIMIT_FSIZE.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process.h"
#include "btrieve.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "globals.h"
#include "handle_pools.h"
#include "store/address_book.h"
#include "store/rebuild.h"
#include "text.h"
#include "wire/ldap.h"

namespace {

constexpr int kWaitMs = 5000;
// Long enough for the rebuild after the lock is let go, also in sanitizer
// builds.
constexpr int kRecoveryMs = 30000;
const char kPassword[] = "secret";

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The server, the agent object (port, DoPersonal, a rebuild every second)
// and the users: jsmith with a password and a personal address book, then
// `count` more.
std::string DirectoryText(int port, int count) {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\n"
        "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\nVelmora:Official Name: acme.example\n"
        "Velmora:Context: \\ACME\\Staff\n\n"
        "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
        "Velmora:Port: " +
        std::to_string(port) +
        "\nVelmora:LDAP Options: 32\n"
        "Velmora:Time Interval: S1\nVelmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
        "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
        "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
        "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n"
        "userPassword: " +
        std::string(kPassword) +
        "\n"
        "Velmora:Addressbook:: MA1tYXJ5QGV4YW1wbGUub3JnDU1hcnkNU21pdGgNDQ0NDQ0NDQ==\n\n";
    for (int i = 0; i < count; i++) {
        char name[16];
        snprintf(name, sizeof name, "user%04d", i);
        text += std::string("dn: \\ACME\\Staff\\") + name +
                "\nobjectClass: User\nGiven Name: Given" + name + "\nSurname: Sur" + name +
                "\nFull Name: Full " + name + "\n\n";
    }
    return text;
}

// The index files built in this process by one rebuild cycle, into the
// folder the agent will use (DBF_DIR is "dbf" beside the database).
void BuildIndexFiles(const std::string &dbf) {
    mkdir(dbf.c_str(), 0700);
    CopyText(DBF_DIR, sizeof DBF_DIR, dbf.c_str());
    CopyText(OfficialName, sizeof OfficialName, "acme.example");
    ASSERT_TRUE(SetUpHandlePools());
    DDBInitValueStruct(nullptr, &Contexts);
    DDBAddValue("\\ACME\\Staff", &Contexts);
    uint32_t next = 1;
    RunRebuildCycle(&next);
    TearDownHandlePools();
    DDBDestroyValueStruct(&Contexts);
    memset(&Contexts, 0, sizeof Contexts);
}

// The writers' lock on a work file, held as a second writer would hold it.
class WorkFileLock {
  public:
    explicit WorkFileLock(const std::string &path) {
        fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd_, 0) << path;
        if (fd_ >= 0) {
            EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
        }
    }
    ~WorkFileLock() { Release(); }
    void Release() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Answer {
    int bindCode = -1;
    int searchCode = -1;
    std::vector<std::string> names;  // objectNames of the entries, in order
};

// Binds (anonymously when user is empty) and searches (cn=term*).
Answer Search(int port, const std::string &user, const std::string &term) {
    Answer answer;
    int fd = ConnectLoopback(port);
    EXPECT_GE(fd, 0) << "connection refused";
    if (fd < 0) return answer;
    SendAll(fd, Concat({EncodeBindRequest(1, user, user.empty() ? "" : kPassword),
                        EncodeSearchRequest(2, "", SubstringsFilter("cn", term))}));
    for (int guard = 0; guard < 1000; guard++) {
        Bytes m = ReadLdapMessage(fd, kWaitMs);
        if (m.empty()) break;
        LdapResponse r = ParseResponse(m);
        if (!r.valid) {
            ADD_FAILURE() << "malformed response " << HexBytes(m);
            break;
        }
        if (r.operationTag == 0x64) {
            answer.names.push_back(r.objectName);
            continue;
        }
        if (r.operationTag == 0x61) answer.bindCode = r.resultCode;
        if (r.operationTag == 0x65) {
            answer.searchCode = r.resultCode;
            break;
        }
    }
    close(fd);
    return answer;
}

bool Has(const Answer &a, const std::string &name) {
    for (const std::string &n : a.names)
        if (n == name) return true;
    return false;
}

// Polls until an anonymous search for term lists name (at most timeoutMs).
bool WaitUntilListed(int port, const std::string &term, const std::string &name, int timeoutMs) {
    return WaitUntil([&] { return Has(Search(port, "", term), name); }, timeoutMs, 100);
}

// A read-only open of an index file, as the pools make it; the status.
int OpenReadOnly(const std::string &path) {
    unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
    char owner[] = "MistralCove KQZ";
    unsigned short length = sizeof owner;
    std::string key = path;
    int status = BTRV(B_OPEN, block, owner, &length, &key[0], B_OPEN_READONLY_BYTE);
    if (status == 0) {
        length = 0;
        BTRV(B_CLOSE, block, nullptr, &length, nullptr, 0);
    }
    return status;
}

class FaultsTest : public ::testing::Test {
  protected:
    void SetUpDirectory(int users) {
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(port_, users));
        dbf_ = directory_->folder() + "/dbf";
    }
    std::vector<std::string> Env() const { return {"VELMORA_DIRECTORY=" + directory_->dbPath()}; }
    std::string Path(const char *name) const { return dbf_ + "/" + name; }

    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::string dbf_;
};

// A rebuild is under way (its work files exist) when the agent is killed.
// The files in service are left exactly as they were, the half-written work
// file is one a reader refuses, and the agent started again serves the
// previous files until its own rebuild has replaced them.
TEST_F(FaultsTest, KilledDuringARebuildRestartsOnThePreviousFiles) {
    // Enough users that a rebuild takes a while, so the kill lands in it.
    SetUpDirectory(3000);
    BuildIndexFiles(dbf_);
    const std::string uidBefore = ReadWholeFile(Path(UID_FILE_NAME));
    const std::string dnBefore = ReadWholeFile(Path(DN_FILE_NAME));
    ASSERT_FALSE(uidBefore.empty());
    ASSERT_EQ(directory_->Import("dn: \\ACME\\Staff\\newcomer\nobjectClass: User\n"
                                 "Given Name: Nelly\nSurname: Newcomer\n\n"),
              "");

    {
        AgentProcess agent(Env(), port_, false);
        WaitUntil([&] { return Exists(Path(UID_WORK_NAME)) || !agent.running(); }, 10000, 1);
        ASSERT_TRUE(Exists(Path(UID_WORK_NAME))) << "the rebuild never started\n" << agent.Stderr();
        ASSERT_EQ(kill(agent.pid(), SIGKILL), 0);
        EXPECT_EQ(agent.Wait(kWaitMs), 128 + SIGKILL);
    }
    EXPECT_TRUE(ReadWholeFile(Path(UID_FILE_NAME)) == uidBefore)
        << "the UID file in service changed";
    EXPECT_TRUE(ReadWholeFile(Path(DN_FILE_NAME)) == dnBefore) << "the DN file in service changed";
    EXPECT_NE(OpenReadOnly(Path(UID_WORK_NAME)), 0) << "the half-written work file is served";
    EXPECT_EQ(OpenReadOnly(Path(UID_FILE_NAME)), 0);

    WorkFileLock lock(Path(UID_WORK_NAME));
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(agent.WaitForStderr("Create couldn't create addruid.tmp", kWaitMs))
        << agent.Stderr();
    Answer john = Search(port_, "", "john");
    EXPECT_EQ(john.searchCode, 0);
    EXPECT_EQ(john.names, std::vector<std::string>({"cn=jsmith"}));
    Answer user = Search(port_, "", "user2999");
    EXPECT_EQ(user.names, std::vector<std::string>({"cn=user2999"}));
    EXPECT_FALSE(Has(Search(port_, "", "newcomer"), "cn=newcomer")) << "not the previous files";

    // Once the rebuild can write again, the newcomer appears.
    lock.Release();
    EXPECT_TRUE(WaitUntilListed(port_, "newcomer", "cn=newcomer", kRecoveryMs)) << agent.Stderr();
    EXPECT_TRUE(Has(Search(port_, "", "john"), "cn=jsmith"));
    EXPECT_EQ(agent.Stop(), 0);
}

struct Damage {
    const char *name;
    const char *file;     // the index file damaged
    const char *logLine;  // what the pool logs when it cannot open it
    void (*apply)(const std::string &path);
};

void FlipMiddleByte(const std::string &path) {
    std::string bytes = ReadWholeFile(path);
    ASSERT_GT(bytes.size(), 100u);
    bytes[bytes.size() / 2] ^= 0x5a;
    EXPECT_TRUE(WriteWholeFile(path, bytes)) << path;
}

void FlipLastByte(const std::string &path) {
    std::string bytes = ReadWholeFile(path);
    ASSERT_FALSE(bytes.empty());
    bytes.back() ^= 0x01;
    EXPECT_TRUE(WriteWholeFile(path, bytes)) << path;
}

void CutInHalf(const std::string &path) {
    std::string bytes = ReadWholeFile(path);
    EXPECT_TRUE(WriteWholeFile(path, bytes.substr(0, bytes.size() / 2))) << path;
}

void Empty(const std::string &path) { EXPECT_TRUE(WriteWholeFile(path, "")) << path; }

void Garbage(const std::string &path) {
    std::mt19937 random(12345);
    std::string bytes(16384, '\0');
    for (char &b : bytes) b = (char)(random() & 0xff);
    EXPECT_TRUE(WriteWholeFile(path, bytes)) << path;
}

const Damage kDamages[] = {
    {"UidByteFlipped", UID_FILE_NAME, "UID Cache:Open couldn't open addruid.btr (err:30).",
     FlipMiddleByte},
    {"UidSealDamaged", UID_FILE_NAME, "UID Cache:Open couldn't open addruid.btr (err:30).",
     FlipLastByte},
    {"UidCutInHalf", UID_FILE_NAME, "UID Cache:Open couldn't open addruid.btr (err:30).",
     CutInHalf},
    {"UidEmpty", UID_FILE_NAME, "UID Cache:Open couldn't open addruid.btr (err:30).", Empty},
    {"UidGarbage", UID_FILE_NAME, "UID Cache:Open couldn't open addruid.btr (err:30).", Garbage},
    {"DnByteFlipped", DN_FILE_NAME, "DN Cache:Open couldn't open addrdn.btr (err:30).",
     FlipMiddleByte},
    {"DnCutInHalf", DN_FILE_NAME, "DN Cache:Open couldn't open addrdn.btr (err:30).", CutInHalf},
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Damage &damage, std::ostream *os) { *os << damage.name; }

class DamagedIndexTest : public FaultsTest, public ::testing::WithParamInterface<Damage> {};

// A damaged index file is refused when the pair goes into service at the
// start, with the log line naming it; the agent goes on: with no whole pair
// to answer from, every search is answered "unavailable" (52) with no
// entry at all, the bound user's personal entries included, and the log
// says the index is unreachable; binds work; the next rebuild (asked for
// with SIGHUP) puts whole files in place and the answers come back.  (The
// agent is not stopped gracefully here: the stop's fixed pause of two
// seconds would be most of each
// case's time; the clean stop is checked by the kill case above.)
TEST_P(DamagedIndexTest, IsRefusedAndSearchesAreAnsweredUnavailable) {
    const Damage &damage = GetParam();
    SetUpDirectory(20);
    BuildIndexFiles(dbf_);
    damage.apply(Path(damage.file));
    EXPECT_NE(OpenReadOnly(Path(damage.file)), 0) << "the damage went unnoticed";

    WorkFileLock lock(Path(UID_WORK_NAME));
    AgentProcess agent(Env(), port_);
    ASSERT_TRUE(agent.running());
    ASSERT_TRUE(agent.WaitForStderr("Create couldn't create addruid.tmp", kWaitMs))
        << agent.Stderr();
    EXPECT_TRUE(agent.WaitForStderr(damage.logLine, kWaitMs)) << agent.Stderr();

    Answer bound = Search(port_, "jsmith", "smi");
    EXPECT_EQ(bound.bindCode, 0);
    EXPECT_EQ(bound.searchCode, LDAP_RESULT_UNAVAILABLE);
    EXPECT_TRUE(bound.names.empty());
    for (int i = 0; i < 3; i++) {
        Answer anonymous = Search(port_, "", "user");
        EXPECT_EQ(anonymous.bindCode, 0);
        EXPECT_EQ(anonymous.searchCode, LDAP_RESULT_UNAVAILABLE);
        EXPECT_TRUE(anonymous.names.empty());
    }
    EXPECT_TRUE(agent.WaitForStderr("Address book index unreachable", kWaitMs)) << agent.Stderr();
    EXPECT_TRUE(agent.running());

    lock.Release();
    ASSERT_EQ(kill(agent.pid(), SIGHUP), 0);
    EXPECT_TRUE(WaitUntilListed(port_, "john", "cn=jsmith", kRecoveryMs)) << agent.Stderr();
    Answer after = Search(port_, "jsmith", "smi");
    EXPECT_EQ(after.searchCode, 0);
    EXPECT_EQ(after.names, std::vector<std::string>({"cn=jsmith", "cn=Mary Smith"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DamagedIndexTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
