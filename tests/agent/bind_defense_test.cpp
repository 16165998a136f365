// Binds under attack: every refusal costs what a wrong password costs (so
// the time an answer takes tells no name apart), a password verified a
// moment ago is not hashed again until the user's entry changes, a
// disabled user is refused like a wrong password, repeated failures slow
// further checks for the address and the name down without locking anyone
// out, the number of checks at once is bounded with a place kept for
// clean peers, and each failure is one log line a scanner can match.
//
// The work a bind costs is read from the agent's own CPU time
// (/proc/PID/stat), which a loaded machine does not shrink.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"
#include "protocol/bind_gate.h"
#include "store/address_book.h"

namespace {

const char kGoodPassword[] = "Right-Horse-9c1d";
const char kWrongPassword[] = "Wrong-Battery-77e0";
// A hash of this cost takes some tens of milliseconds: enough CPU time to
// tell a hash from none, little enough to keep the test short.
const char kIterations[] = "60000";

std::string DirectoryText(int port) {
    return "dn: \\ACME\nobjectClass: Organization\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\nVelmora:Context: \\ACME\\Staff\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) +
           "\n"
           "Velmora:LDAP Options: 8\nVelmora:Time Interval: S3600\n"
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nSurname: Smith\n"
           "userPassword: " +
           std::string(kGoodPassword) +
           "\n\n"
           "dn: \\ACME\\Staff\\mjones\nobjectClass: User\nSurname: Jones\n"
           "userPassword: " +
           std::string(kGoodPassword) +
           "\n\n"
           "dn: \\ACME\\Staff\\gone\nobjectClass: User\nSurname: Gone\n"
           "Velmora:Messaging Disabled: 1\n"
           "userPassword: " +
           std::string(kGoodPassword) +
           "\n\n"
           "dn: \\ACME\\Staff\\nopass\nobjectClass: User\nSurname: Nopass\n\n"
           "dn: \\ACME\\Staff\\twin\nobjectClass: User\nSurname: Twin\n"
           "userPassword: " +
           std::string(kGoodPassword) +
           "\n\n"
           "dn: \\ACME\\Other\nobjectClass: Container\n\n"
           "dn: \\ACME\\Other\\twin\nobjectClass: User\nSurname: Twin\n"
           "userPassword: " +
           std::string(kGoodPassword) + "\n\n";
}

// The agent's CPU time so far, in clock ticks.
long CpuTicks(pid_t pid) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    // Fields 3.. after the name; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

// One bind on a new connection from source: its result code (-1 when no
// answer came), and how long the answer took.
struct BindOutcome {
    int resultCode = -1;
    long long ms = 0;
};

BindOutcome BindOnce(int port, const std::string &name, const std::string &password,
                     const char *source = "127.0.0.1") {
    BindOutcome out;
    int fd = ConnectFrom(source, port);
    EXPECT_GE(fd, 0);
    if (fd < 0) return out;
    long long started = NowMs();
    EXPECT_TRUE(SendAll(fd, EncodeBindRequest(1, name, password)));
    Bytes m = ReadLdapMessage(fd, 10000);
    out.ms = NowMs() - started;
    LdapResponse view = ParseLdapResult(m);
    if (view.valid) out.resultCode = view.resultCode;
    close(fd);
    return out;
}

class BindDefense : public ::testing::Test {
  protected:
    void Start(std::vector<std::string> env) {
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(port_));
        // The fixture hashes cheaply; the passwords get the cost the agent's
        // dummy check has, as a site's passwords do.
        std::string saved =
            getenv("VELMORA_PBKDF2_ITERATIONS") ? getenv("VELMORA_PBKDF2_ITERATIONS") : "";
        setenv("VELMORA_PBKDF2_ITERATIONS", kIterations, 1);
        for (const char *user :
             {"\\ACME\\Staff\\jsmith", "\\ACME\\Staff\\mjones", "\\ACME\\Staff\\gone",
              "\\ACME\\Staff\\twin", "\\ACME\\Other\\twin"})
            ASSERT_EQ(WriteValues(user, "userPassword", {kGoodPassword}), 1) << user;
        if (saved.empty())
            unsetenv("VELMORA_PBKDF2_ITERATIONS");
        else
            setenv("VELMORA_PBKDF2_ITERATIONS", saved.c_str(), 1);
        env.push_back("VELMORA_DIRECTORY=" + directory_->dbPath());
        env.push_back(std::string("VELMORA_PBKDF2_ITERATIONS=") + kIterations);
        agent_ = std::make_unique<AgentProcess>(env, port_);
        ASSERT_TRUE(agent_->running());
        std::string uid = directory_->folder() + "/dbf/" + UID_FILE_NAME;
        ASSERT_TRUE(WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000));
    }
    // CPU ticks the agent spends on count binds of name with password.
    long TicksFor(const std::string &name, const std::string &password, int count,
                  int expectedCode) {
        long before = CpuTicks(agent_->pid());
        for (int i = 0; i < count; i++) {
            EXPECT_EQ(BindOnce(port_, name, password).resultCode, expectedCode) << name;
        }
        return CpuTicks(agent_->pid()) - before;
    }

    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

// Every kind of refusal costs about what a wrong password for a real user
// costs; before, an unknown, ambiguous or password-less name cost almost
// nothing, and the time of the answer told which names exist.
TEST_F(BindDefense, EveryRefusalCostsAHash) {
    Start({"VELMORA_BIND_DELAY_MAX_MS=0", "VELMORA_BIND_CACHE_SECONDS=0"});
    const int kBinds = 4;
    // The start's own work (the first rebuild, the directory's connections)
    // is over before anything is measured.
    TicksFor("jsmith", kWrongPassword, 2, 49);
    long wrong = TicksFor("jsmith", kWrongPassword, kBinds, 49);
    ASSERT_GT(wrong, 4) << "a hash costs too little to measure here";
    struct Case {
        const char *name;
        const char *bindName;
        const char *password;
    } cases[] = {
        {"unknown name", "nobody", kWrongPassword},
        {"ambiguous name", "twin", kGoodPassword},
        {"user without a password", "nopass", kWrongPassword},
        {"empty password", "jsmith", ""},
        {"disabled user, right password", "gone", kGoodPassword},
        {"mail address of nobody", "nobody@acme.example", kWrongPassword},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        long ticks = TicksFor(k.bindName, k.password, kBinds, 49);
        // Before, these cost a fiftieth of a hash; the margin is for the
        // coarse clock ticks.
        EXPECT_GE(ticks * 3, wrong) << ticks << " ticks against " << wrong;
    }
    EXPECT_EQ(agent_->Stop(), 0);
}

// A repeated good bind costs no hash; a changed entry (a new password, the
// account disabled) ends that at once.
TEST_F(BindDefense, RepeatedGoodBindsAreNotHashedAgain) {
    Start({"VELMORA_BIND_DELAY_MAX_MS=0"});
    long first = TicksFor("jsmith", kGoodPassword, 1, 0);
    const int kRepeats = 20;
    long repeated = TicksFor("jsmith", kGoodPassword, kRepeats, 0);
    // Twenty full hashes would be twenty times the first bind.
    EXPECT_LT(repeated, first * 4 + 4) << "first " << first << ", then " << repeated;
    // Other spellings of the user are verified once and then kept too.
    EXPECT_EQ(BindOnce(port_, "cn=jsmith,o=acme", kGoodPassword).resultCode, 0);
    // A wrong password is never taken for the kept one.
    EXPECT_EQ(BindOnce(port_, "jsmith", kWrongPassword).resultCode, 49);

    // A new password: the old one is refused at once, the new one works.
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\jsmith", "userPassword", {"Newer-Pass-31"}), 1);
    EXPECT_EQ(BindOnce(port_, "jsmith", kGoodPassword).resultCode, 49);
    EXPECT_EQ(BindOnce(port_, "jsmith", "Newer-Pass-31").resultCode, 0);
    EXPECT_EQ(BindOnce(port_, "jsmith", "Newer-Pass-31").resultCode, 0);
    // Disabled while its credential is kept: refused at once.
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\jsmith", "Velmora:Messaging Disabled", {"1"}), 1);
    EXPECT_EQ(BindOnce(port_, "jsmith", "Newer-Pass-31").resultCode, 49);
    EXPECT_EQ(agent_->Stop(), 0);
}

// A disabled user cannot bind, so cannot search where a bind is required;
// the refusal is the wrong password's, connection closed.
TEST_F(BindDefense, ADisabledUserIsRefusedLikeAWrongPassword) {
    Start({"VELMORA_BIND_DELAY_MAX_MS=0"});
    int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, Concat({EncodeBindRequest(1, "gone", kGoodPassword),
                                    EncodeSearchRequest(2, "", SubstringsFilter("cn", "j"))})));
    LdapResponse view = ParseLdapResult(ReadLdapMessage(fd, 10000));
    ASSERT_TRUE(view.valid);
    EXPECT_EQ(view.operationTag, 0x61);
    EXPECT_EQ(view.resultCode, 49);
    EXPECT_TRUE(WaitForClose(fd, 5000));
    close(fd);
    EXPECT_EQ(BindOnce(port_, "mjones", kGoodPassword).resultCode, 0);
    EXPECT_EQ(agent_->Stop(), 0);
}

// Failures from one address slow that address's further checks down, and
// failures against one name slow that name's checks from anywhere; the
// right password still gets in (a delay, never a lockout), and a name
// that has just bound forgets its failures.  Each failure is one NOTICE
// line with the address and the name tried, never the password; a name
// that finds no user shows as its fingerprint.
TEST_F(BindDefense, RepeatedFailuresAreDelayedAndLogged) {
    Start({"VELMORA_BIND_DELAY_MAX_MS=600", "VELMORA_BIND_CACHE_SECONDS=0"});
    // Ten failures from 127.0.0.2 are free; the ones after wait first.
    for (int i = 0; i < 12; i++)
        BindOnce(port_, "nobody" + std::to_string(i), kWrongPassword, "127.0.0.2");
    BindOutcome slowed = BindOnce(port_, "mjones", kGoodPassword, "127.0.0.2");
    EXPECT_EQ(slowed.resultCode, 0);
    EXPECT_GE(slowed.ms, 250);

    // Four failures against jsmith from two other addresses: a check for
    // jsmith from a third waits, and still succeeds.
    for (int i = 0; i < 2; i++) BindOnce(port_, "jsmith", kWrongPassword, "127.0.0.3");
    for (int i = 0; i < 3; i++)
        BindOnce(port_, "\\ACME\\Staff\\jsmith", kWrongPassword, "127.0.0.4");
    BindOutcome named = BindOnce(port_, "jsmith", kGoodPassword, "127.0.0.5");
    EXPECT_EQ(named.resultCode, 0);
    EXPECT_GE(named.ms, 120);
    // That bind cleared jsmith's record; the address 127.0.0.5 has none.
    BindOutcome after = BindOnce(port_, "jsmith", kWrongPassword, "127.0.0.5");
    EXPECT_EQ(after.resultCode, 49);

    EXPECT_EQ(agent_->Stop(), 0);
    std::string log = agent_->Stderr();
    EXPECT_NE(log.find("Bind failed from 127.0.0.3 as \"jsmith\": wrong password"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Bind failed from 127.0.0.4 as \"\\ACME\\Staff\\jsmith\": wrong password"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Bind failed from 127.0.0.2 as unknown name #"), std::string::npos) << log;
    EXPECT_EQ(log.find("nobody1"), std::string::npos) << log;
    EXPECT_EQ(log.find(kWrongPassword), std::string::npos) << log;
    int lines = 0;
    for (size_t at = log.find("Bind failed from"); at != std::string::npos;
         at = log.find("Bind failed from", at + 1))
        lines++;
    EXPECT_EQ(lines, 12 + 5 + 1);
}

// The gate: suspect checks take every place but one; a clean peer's check
// gets that one at once; waiters go in turn as places come back.
TEST(BindGate, APlaceIsKeptForCleanPeers) {
    int places = BindGateSlots();
    ASSERT_GE(places, 2);
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> suspects;
    for (int i = 0; i < places + 2; i++) {
        suspects.emplace_back([&] {
            int place = EnterBindGate(0x0200007f, 0);
            if (place != BIND_GATE_SUSPECT) return;
            held++;
            while (!release.load()) usleep(1000);
            LeaveBindGate(0x0200007f, place);
        });
    }
    ASSERT_TRUE(
        WaitUntil([&] { return held.load() == places - 1 && BindGateWaiting() == 3; }, 5000))
        << held.load() << " held, " << BindGateWaiting() << " waiting";
    // The kept place: a clean peer's check starts at once.
    ASSERT_EQ(EnterBindGate(0x0100007f, 1), BIND_GATE_TRUSTED);
    EXPECT_EQ(held.load(), places - 1);
    // Beyond its share of trusted checks a clean address queues as
    // suspect: a burst from an address not yet failed cannot fill the
    // trusted queue.  The second trusted check waits first in line.
    std::atomic<int> second{-1}, third{-1};
    std::thread secondCheck([&] {
        int place = EnterBindGate(0x0100007f, 1);
        second = place;
        LeaveBindGate(0x0100007f, place);
    });
    ASSERT_TRUE(WaitUntil([&] { return BindGateWaiting() == 4; }, 5000)) << BindGateWaiting();
    std::thread burst([&] {
        int place = EnterBindGate(0x0100007f, 1);
        third = place;
        LeaveBindGate(0x0100007f, place);
    });
    ASSERT_TRUE(WaitUntil([&] { return BindGateWaiting() == 5; }, 5000)) << BindGateWaiting();
    LeaveBindGate(0x0100007f, BIND_GATE_TRUSTED);
    secondCheck.join();
    EXPECT_EQ(second.load(), BIND_GATE_TRUSTED);
    EXPECT_EQ(held.load(), places - 1);  // the suspects still wait
    release = true;
    for (std::thread &t : suspects) t.join();
    burst.join();
    EXPECT_EQ(third.load(), BIND_GATE_SUSPECT);
    EXPECT_EQ(held.load(), places + 2);
    EXPECT_EQ(BindGateWaiting(), 0);
}

}  // namespace
