// Binds under attack: every refusal costs what a wrong password costs (so
// the time an answer takes tells no name apart), a password verified a
// moment ago is not hashed again until the user's entry changes, a
// disabled user is refused like a wrong password, an address and its
// network get a budget of failed binds that refills at one connection's
// rate however many connections or addresses take part, repeated failures
// for a name slow its checks down without locking anyone out, the number
// of checks at once is bounded with a place kept for clean peers, and each
// failure is one log line a scanner can match.
//
// The work a bind costs is counted in password hashes: every hash, the
// directory's and the dummy one alike, is one PKCS5_PBKDF2_HMAC call, and
// this program puts its own counting one in front of OpenSSL's for the
// binds it serves in process.  The budgets run on a clock the test moves.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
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
#include "bind/bind_gate.h"
#include "bind/bind_throttle.h"
#include "bind/credential_cache.h"
#include "clock.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"
#include "globals.h"
#include "runtime_support.h"
#include "store/address_book.h"

namespace {
std::atomic<long> PasswordHashes{0};
}  // namespace

// Every password hash of this process, counted on its way to OpenSSL.
extern "C" int PKCS5_PBKDF2_HMAC(const char *pass, int passlen, const unsigned char *salt,
                                 int saltlen, int iter, const EVP_MD *digest, int keylen,
                                 unsigned char *out) {
    using Pbkdf2 = int (*)(const char *, int, const unsigned char *, int, int, const EVP_MD *, int,
                           unsigned char *);
    static Pbkdf2 real = (Pbkdf2)dlsym(RTLD_NEXT, "PKCS5_PBKDF2_HMAC");
    PasswordHashes++;
    return real(pass, passlen, salt, saltlen, iter, digest, keylen, out);
}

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
    // Starts the agent; passwords are hashed with the given cost.
    void Start(std::vector<std::string> env, const char *iterations = kIterations) {
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(port_));
        // The fixture hashes cheaply; the passwords get the cost the agent's
        // dummy check has, as a site's passwords do.
        std::string saved =
            getenv("VELMORA_PBKDF2_ITERATIONS") ? getenv("VELMORA_PBKDF2_ITERATIONS") : "";
        setenv("VELMORA_PBKDF2_ITERATIONS", iterations, 1);
        for (const char *user :
             {"\\ACME\\Staff\\jsmith", "\\ACME\\Staff\\mjones", "\\ACME\\Staff\\gone",
              "\\ACME\\Staff\\twin", "\\ACME\\Other\\twin"})
            ASSERT_EQ(WriteValues(user, "userPassword", {kGoodPassword}), 1) << user;
        if (saved.empty())
            unsetenv("VELMORA_PBKDF2_ITERATIONS");
        else
            setenv("VELMORA_PBKDF2_ITERATIONS", saved.c_str(), 1);
        env.push_back("VELMORA_DIRECTORY=" + directory_->dbPath());
        env.push_back(std::string("VELMORA_PBKDF2_ITERATIONS=") + iterations);
        agent_ = std::make_unique<AgentProcess>(env, port_);
        ASSERT_TRUE(agent_->running());
        std::string uid = directory_->folder() + "/dbf/" + UID_FILE_NAME;
        ASSERT_TRUE(WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000));
    }
    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

// The binds of this process's own connection threads (peer 127.0.0.1),
// against the directory opened here, with authentication required.
class BindHashes : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = std::make_unique<DirectoryFixture>(DirectoryText(389));
        // The passwords get the cost the dummy check has, as a site's do.
        setenv("VELMORA_PBKDF2_ITERATIONS", kIterations, 1);
        for (const char *user :
             {"\\ACME\\Staff\\jsmith", "\\ACME\\Staff\\mjones", "\\ACME\\Staff\\gone",
              "\\ACME\\Staff\\twin", "\\ACME\\Other\\twin"})
            ASSERT_EQ(WriteValues(user, "userPassword", {kGoodPassword}), 1) << user;
        LDAPRequireAuth = 1;
        BindDelayMaxMs = 0;
        ResetBindThrottle();
    }
    // The result code of one bind on a new connection (-1: no answer).
    int Bind(const std::string &name, const std::string &password) {
        int fd = OpenHarnessConnection();
        EXPECT_GE(fd, 0);
        if (fd < 0) return -1;
        EXPECT_TRUE(SendAll(fd, EncodeBindRequest(1, name, password)));
        LdapResponse view = ParseLdapResult(ReadLdapMessage(fd, 10000));
        // A refusal closes the connection; the hash is spent before it.
        if (view.valid && view.resultCode != 0) {
            EXPECT_TRUE(WaitForClose(fd, 10000));
        }
        close(fd);
        return view.valid ? view.resultCode : -1;
    }
    // Password hashes spent on count binds of name with password, each
    // answered with expectedCode.
    long HashesFor(const std::string &name, const std::string &password, int count,
                   int expectedCode) {
        long before = PasswordHashes.load();
        for (int i = 0; i < count; i++) EXPECT_EQ(Bind(name, password), expectedCode) << name;
        return PasswordHashes.load() - before;
    }
    void TearDown() override {
        WaitForNoLiveConnections();
        LDAPRequireAuth = 0;
        CredentialCacheSeconds = DEFAULT_CREDENTIAL_SECONDS;
        BindDelayMaxMs = DEFAULT_BIND_DELAY_MAX_MS;
    }

    std::unique_ptr<DirectoryFixture> directory_;
};

// Every kind of refusal costs a hash, as a wrong password for a real user
// does; before, an unknown, ambiguous or password-less name cost none, and
// the time of the answer told which names exist.
TEST_F(BindHashes, EveryRefusalCostsAHash) {
    CredentialCacheSeconds = 0;
    const int kBinds = 3;
    EXPECT_GE(HashesFor("jsmith", kWrongPassword, kBinds, 49), kBinds);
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
        EXPECT_GE(HashesFor(k.bindName, k.password, kBinds, 49), kBinds);
    }
}

// A repeated good bind costs no hash; a changed entry (a new password, the
// account disabled) ends that at once.
TEST_F(BindHashes, RepeatedGoodBindsAreNotHashedAgain) {
    CredentialCacheSeconds = DEFAULT_CREDENTIAL_SECONDS;
    EXPECT_EQ(HashesFor("jsmith", kGoodPassword, 1, 0), 1);
    EXPECT_EQ(HashesFor("jsmith", kGoodPassword, 20, 0), 0);
    // The record is the user's: other spellings of the name find it too.
    EXPECT_EQ(HashesFor("cn=jsmith,o=acme", kGoodPassword, 3, 0), 0);
    // A wrong password is never taken for the kept one.
    EXPECT_GE(HashesFor("jsmith", kWrongPassword, 1, 49), 1);

    // A new password: the old one is refused at once, the new one works.
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\jsmith", "userPassword", {"Newer-Pass-31"}), 1);
    EXPECT_EQ(Bind("jsmith", kGoodPassword), 49);
    EXPECT_EQ(HashesFor("jsmith", "Newer-Pass-31", 1, 0), 1);
    EXPECT_EQ(HashesFor("jsmith", "Newer-Pass-31", 2, 0), 0);
    // Disabled while its credential is kept: refused at once.
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\jsmith", "Velmora:Messaging Disabled", {"1"}), 1);
    EXPECT_EQ(Bind("jsmith", "Newer-Pass-31"), 49);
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

// Failures from one address use up its budget, and failures against one
// name slow that name's checks from anywhere (bind_throttle.h; the counts
// are BindBudget's below); the right password still gets in (a wait, never
// a lockout).  Each failure is one NOTICE line with the address and the
// name tried, never the password; a name that finds no user shows as its
// fingerprint.
TEST_F(BindDefense, RepeatedFailuresNeverLockOutAndAreLogged) {
    Start({"VELMORA_BIND_DELAY_MAX_MS=300", "VELMORA_BIND_CACHE_SECONDS=0"});
    // Ten failures from 127.0.0.2 are within its budget; the ones after
    // wait for it, and so does the good bind after them.
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(
            BindOnce(port_, "nobody" + std::to_string(i), kWrongPassword, "127.0.0.2").resultCode,
            49);
    EXPECT_EQ(BindOnce(port_, "mjones", kGoodPassword, "127.0.0.2").resultCode, 0);

    // Five failures against jsmith from two other addresses: a check for
    // jsmith from a third waits, and still succeeds.
    for (int i = 0; i < 2; i++) BindOnce(port_, "jsmith", kWrongPassword, "127.0.0.3");
    for (int i = 0; i < 3; i++)
        BindOnce(port_, "\\ACME\\Staff\\jsmith", kWrongPassword, "127.0.0.4");
    EXPECT_EQ(BindOnce(port_, "jsmith", kGoodPassword, "127.0.0.5").resultCode, 0);
    // That bind cleared jsmith's record; the address 127.0.0.5 has none.
    EXPECT_EQ(BindOnce(port_, "jsmith", kWrongPassword, "127.0.0.5").resultCode, 49);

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
    const struct sockaddr_storage suspect = PeerAt("127.0.0.2");
    const struct sockaddr_storage clean = PeerAt("127.0.0.1");
    std::atomic<int> held{0};
    std::atomic<bool> release{false};
    std::vector<std::thread> suspects;
    for (int i = 0; i < places + 2; i++) {
        suspects.emplace_back([&] {
            int place = EnterBindGate(&suspect, 0);
            if (place != BIND_GATE_SUSPECT) return;
            held++;
            while (!release.load()) usleep(1000);
            LeaveBindGate(&suspect, place);
        });
    }
    ASSERT_TRUE(
        WaitUntil([&] { return held.load() == places - 1 && BindGateWaiting() == 3; }, 5000))
        << held.load() << " held, " << BindGateWaiting() << " waiting";
    // The kept place: a clean peer's check starts at once.
    ASSERT_EQ(EnterBindGate(&clean, 1), BIND_GATE_TRUSTED);
    EXPECT_EQ(held.load(), places - 1);
    // Beyond its share of trusted checks a clean address queues as
    // suspect: a burst from an address not yet failed cannot fill the
    // trusted queue.  The second trusted check waits first in line.
    std::atomic<int> second{-1}, third{-1};
    std::thread secondCheck([&] {
        int place = EnterBindGate(&clean, 1);
        second = place;
        LeaveBindGate(&clean, place);
    });
    ASSERT_TRUE(WaitUntil([&] { return BindGateWaiting() == 4; }, 5000)) << BindGateWaiting();
    std::thread burst([&] {
        int place = EnterBindGate(&clean, 1);
        third = place;
        LeaveBindGate(&clean, place);
    });
    ASSERT_TRUE(WaitUntil([&] { return BindGateWaiting() == 5; }, 5000)) << BindGateWaiting();
    LeaveBindGate(&clean, BIND_GATE_TRUSTED);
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

// ---- the budgets of addresses and networks, on a clock the test moves ----

long FakeNow = 1000000;
long FakeClock(void) { return FakeNow; }

class BindBudget : public ::testing::Test {
  protected:
    static constexpr int kInterval = 1000;
    void SetUp() override {
        BindThrottleClock = FakeClock;
        BindDelayMaxMs = kInterval;
        ResetBindThrottle();
    }
    void TearDown() override {
        BindThrottleClock = MonotonicMs;
        BindDelayMaxMs = DEFAULT_BIND_DELAY_MAX_MS;
        ResetBindThrottle();
    }
    // Checks from the address given that may start now, out of asks tries,
    // each of which then fails.
    static int Admitted(const char *address, int asks) {
        struct sockaddr_storage peer = PeerAt(address);
        int admitted = 0;
        for (int i = 0; i < asks; i++) {
            long wait = 0;
            if (!TakeBindTryNow(&peer, &wait)) {
                EXPECT_GT(wait, 0);
                continue;
            }
            admitted++;
            RecordBindFailure(&peer, nullptr);
        }
        return admitted;
    }
    // The same for one ask from each of the addresses prefix + first ...
    // prefix + last.
    static int AdmittedFromEach(const std::string &prefix, int first, int last) {
        int admitted = 0;
        for (int i = first; i <= last; i++)
            admitted += Admitted((prefix + std::to_string(i)).c_str(), 1);
        return admitted;
    }
};

// Two hundred connections of one address get its ten tries, then one per
// interval between them, as one connection would; an address elsewhere,
// and a colleague at the next address, start at once meanwhile.
TEST_F(BindBudget, ManyConnectionsOfOneAddressShareOneBudget) {
    EXPECT_EQ(Admitted("127.0.0.2", 200), BIND_ADDRESS_TRIES);
    for (int step = 0; step < 5; step++) {
        FakeNow += kInterval;
        EXPECT_EQ(Admitted("127.0.0.2", 200), 1) << "interval " << step;
    }
    FakeNow += 3 * kInterval;
    EXPECT_EQ(Admitted("127.0.0.2", 200), 3);
    EXPECT_EQ(Admitted("10.1.2.3", 1), 1);
    EXPECT_EQ(Admitted("127.0.0.3", 1), 1);
}

// Every address of a /24 trying at once gets the network's tries (and a
// fresh address's headroom) between them, then one per interval: what one
// connection gets.  Another /24 is not held up.
TEST_F(BindBudget, ManyAddressesOfOneNetworkShareItsBudget) {
    EXPECT_EQ(AdmittedFromEach("127.0.1.", 2, 254), BIND_NETWORK_TRIES + BIND_ADDRESS_TRIES);
    for (int step = 0; step < 5; step++) {
        FakeNow += kInterval;
        EXPECT_EQ(AdmittedFromEach("127.0.1.", 2, 254), 1) << "interval " << step;
    }
    EXPECT_EQ(Admitted("127.0.2.1", 1), 1);
    // The addresses that failed have no headroom: the network's budget
    // holds them, though each address has tries left of its own.
    FakeNow += kInterval;
    EXPECT_EQ(AdmittedFromEach("127.0.1.", 2, 254), 1);
}

// An IPv6 host counts by its /64 whichever addresses it takes.
TEST_F(BindBudget, AnIPv6PeerCountsByItsSlash64) {
    int admitted = 0;
    char address[64];
    for (int i = 1; i <= 100; i++) {
        snprintf(address, sizeof address, "2001:db8:1:2::%x", i);
        admitted += Admitted(address, 1);
    }
    EXPECT_EQ(admitted, BIND_ADDRESS_TRIES);
    EXPECT_EQ(Admitted("2001:db8:1:3::1", 1), 1);
    FakeNow += kInterval;
    EXPECT_EQ(Admitted("2001:db8:1:2:ffff::9", 5), 1);
}

// A colleague at another address of a flooded network starts at once; a
// good password gives its try back; with the budgets off, nothing waits.
TEST_F(BindBudget, GoodPasswordsAndColleaguesAreNotHeldUp) {
    EXPECT_EQ(Admitted("127.0.4.2", 50), BIND_ADDRESS_TRIES);
    EXPECT_EQ(Admitted("127.0.4.3", 50), BIND_ADDRESS_TRIES);
    struct sockaddr_storage colleague = PeerAt("127.0.4.9");
    long wait = 0;
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(TakeBindTryNow(&colleague, &wait), 1) << i;
        ReturnBindTry(&colleague);
    }
    // A try given back is taken by the next check, and only one.
    struct sockaddr_storage flooding = PeerAt("127.0.4.2");
    ReturnBindTry(&flooding);
    EXPECT_EQ(Admitted("127.0.4.2", 50), 1);
    BindDelayMaxMs = 0;
    EXPECT_EQ(Admitted("127.0.4.2", 50), 50);
}

// A name's failures delay its checks from anywhere, growing to the cap; a
// good bind forgets them.
TEST_F(BindBudget, ANameIsDelayedPerCheckAfterItsFreeFailures) {
    struct sockaddr_storage a = PeerAt("127.0.5.2"), b = PeerAt("127.0.6.2");
    for (int i = 0; i < BIND_FREE_NAME_FAILURES; i++)
        RecordBindFailure(i % 2 ? &a : &b, "\\ACME\\Staff\\jsmith");
    EXPECT_EQ(BindNameDelayMs("\\ACME\\Staff\\jsmith"), 0);
    RecordBindFailure(&a, "\\ACME\\Staff\\jsmith");
    EXPECT_EQ(BindNameDelayMs("\\acme\\staff\\JSMITH"), BIND_DELAY_BASE_MS);
    for (int i = 0; i < 10; i++) RecordBindFailure(&b, "\\ACME\\Staff\\jsmith");
    EXPECT_EQ(BindNameDelayMs("\\ACME\\Staff\\jsmith"), kInterval);
    EXPECT_EQ(BindNameDelayMs("\\ACME\\Staff\\mjones"), 0);
    ForgetNameFailures("\\ACME\\Staff\\jsmith");
    EXPECT_EQ(BindNameDelayMs("\\ACME\\Staff\\jsmith"), 0);
}

// The real agent, with a budget that regains no try during the test:
// connections of one address get exactly its tries answered and the rest
// wait; fresh addresses of its /24 get the network's; a colleague of
// another network, and one at a fresh address while a single address
// floods, bind at once.
TEST_F(BindDefense, OneNetworkGetsOneBudgetWhateverItsAddresses) {
    Start({"VELMORA_BIND_DELAY_MAX_MS=60000", "VELMORA_BIND_CACHE_SECONDS=0"}, "1000");
    // Wrong binds for distinct unknown names (no name is delayed), each on
    // a connection of its own; the number answered once no more come.
    int serial = 0;
    std::vector<int> waiting;
    // The answers come as the checks get their tries; once `expected` have
    // come (or 20 s passed), the others must stay silent: they wait for a
    // budget that regains a try in a minute.
    auto Flood = [&](const std::vector<std::string> &sources, int expected) {
        std::vector<int> fds;
        for (const std::string &source : sources) {
            int fd = ConnectFrom(source.c_str(), port_);
            EXPECT_GE(fd, 0) << source;
            if (fd < 0) continue;
            EXPECT_TRUE(SendAll(
                fd, EncodeBindRequest(1, "nobody" + std::to_string(serial++), kWrongPassword)));
            fds.push_back(fd);
        }
        int answered = 0;
        std::vector<bool> done(fds.size(), false);
        for (int round = 0; round < 200 && answered < expected; round++) {
            std::vector<struct pollfd> ready;
            for (size_t i = 0; i < fds.size(); i++)
                if (!done[i]) ready.push_back({fds[i], POLLIN, 0});
            if (ready.empty() || poll(ready.data(), ready.size(), 100) <= 0) continue;
            for (size_t i = 0, r = 0; i < fds.size(); i++) {
                if (done[i]) continue;
                if (ready[r++].revents == 0) continue;
                done[i] = true;
                EXPECT_EQ(ParseLdapResult(ReadLdapMessage(fds[i], 5000)).resultCode, 49);
                answered++;
            }
        }
        int silent = 0;
        for (size_t i = 0; i < fds.size(); i++) {
            if (done[i]) {
                close(fds[i]);
            } else {
                // An answer to one of these is one too many.
                if (!StaysSilent(fds[i], silent++ == 0 ? 500 : 10)) answered++;
                waiting.push_back(fds[i]);
            }
        }
        return answered;
    };
    EXPECT_EQ(
        Flood(std::vector<std::string>(BIND_ADDRESS_TRIES + 4, "127.0.0.2"), BIND_ADDRESS_TRIES),
        BIND_ADDRESS_TRIES);
    // One address floods: a colleague at the next one is not held up.
    EXPECT_EQ(BindOnce(port_, "jsmith", kGoodPassword, "127.0.0.99").resultCode, 0);
    // Fresh addresses of the /24: the network's tries and no more.
    std::vector<std::string> fresh;
    for (int i = 3; i < 3 + BIND_NETWORK_TRIES + 5; i++)
        fresh.push_back("127.0.0." + std::to_string(i));
    EXPECT_EQ(Flood(fresh, BIND_NETWORK_TRIES), BIND_NETWORK_TRIES);
    // Another network binds at once.
    EXPECT_EQ(BindOnce(port_, "mjones", kGoodPassword, "127.0.1.5").resultCode, 0);
    EXPECT_EQ(agent_->Stop(), 0);
    for (int fd : waiting) close(fd);
    std::string log = agent_->Stderr();
    // The first wait on an empty budget is one line, with the address.
    EXPECT_EQ(runtime_test::CountOccurrences(
                  log, "[127.0.0.2] Password checks wait: 127.0.0.2 has used its budget"),
              1)
        << log;
    EXPECT_EQ(runtime_test::CountOccurrences(log, "127.0.0.0/24 has used its budget"), 1) << log;
}

}  // namespace
