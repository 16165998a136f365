// Several hosts simulated on one: a PostgreSQL primary and a streaming
// standby (pg_basebackup -R) in private clusters, an agent reading each (as
// two messaging servers of one site would, each with its own server object
// and port), qrtaudit writing to the primary.  Checks that both agents
// answer alike, that a change on the primary reaches both, that the
// standby refuses writes with a clear error, that losing the primary
// leaves the standby's agent answering and rebuilding, and that a rebuild
// that cannot read the directory keeps the index files in service.
//
// Skipped when Debian's PostgreSQL server is not installed.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "directory_admin.h"
#include "files.h"
#include "ldap_clients.h"

namespace {

using ldap_clients::Dns;
using ldap_clients::LdapClient;

const char kCluster[] = VELMORA_SOURCE_DIR "/scripts/pg_cluster.sh";
const char kSmithFilter[] = "(|(cn=smi*)(sn=smi*))";

bool RunCluster(const std::string &args) {
    std::string command = std::string(kCluster) + " " + args + " >/dev/null";
    return system(command.c_str()) == 0;
}

bool HavePostgresServer() {
    return system("ls /usr/lib/postgresql/*/bin/pg_ctl >/dev/null 2>&1") == 0;
}

std::string Conninfo(const std::string &dir) {
    return "host=" + dir + " port=5432 user=velmora dbname=postgres";
}

// The first column of the first row of sql on the server, "" when none or
// on failure.
std::string QueryOne(const std::string &conninfo, const std::string &sql) {
    PGconn *conn = PQconnectdb(conninfo.c_str());
    std::string out;
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult *r = PQexec(conn, sql.c_str());
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
        PQclear(r);
    }
    PQfinish(conn);
    return out;
}

// Polls check every 100 ms for at most seconds.
template <typename Check>
bool Eventually(Check check, int seconds) {
    for (int i = 0; i < seconds * 10; i++) {
        if (check()) return true;
        usleep(100 * 1000);
    }
    return check();
}

std::vector<std::string> SmithDns(int port) {
    LdapClient client(port);
    int rc = 0;
    return Dns(client.Search("", kSmithFilter, &rc));
}

ino_t InodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The sample directory with a second messaging server of the same site
// (its own agent object and port), both agents rebuilding every second.
std::string SiteText(int portA, int portB) {
    std::string text = ReadWholeFile(std::string(VELMORA_SOURCE_DIR) + "/sample/directory.ldif");
    auto replace = [&text](const std::string &from, const std::string &to) {
        size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return at != std::string::npos;
    };
    if (!replace("Velmora:Port: 10389", "Velmora:Port: " + std::to_string(portA)) ||
        !replace("Velmora:Time Interval: S60", "Velmora:Time Interval: S1"))
        return std::string();
    text +=
        "\ndn: \\ACME\\Velmora2\nobjectClass: Messaging Server\n"
        "Velmora:Official Name: acme.example\n"
        "Velmora:Context: \\ACME\\Staff\nVelmora:Context: \\ACME\\Sales\n"
        "\ndn: \\ACME\\Velmora2\\Address Book Agent\nobjectClass: Agent\n"
        "Velmora:Port: " +
        std::to_string(portB) +
        "\nVelmora:Time Interval: S1\n"
        "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n"
        "Velmora:LDAP Options: 32\n";
    return text;
}

class MultiHost : public testing::Test {
  protected:
    void SetUp() override {
        if (!HavePostgresServer()) GTEST_SKIP() << "no PostgreSQL server installed";
        // Short paths under /tmp: the socket path has a length limit, and
        // the server's own user must reach the folders.
        std::string base = "/tmp/velmora-mh-" + std::to_string(getpid());
        primaryDir_ = base + "-p";
        standbyDir_ = base + "-s";
        ASSERT_TRUE(RunCluster("start " + primaryDir_)) << "cannot start the primary";
        started_ = true;
        ASSERT_TRUE(RunCluster("standby " + primaryDir_ + " " + standbyDir_))
            << "cannot start the standby";
        primary_ = Conninfo(primaryDir_);
        standby_ = Conninfo(standbyDir_);
    }
    void TearDown() override {
        if (!started_) return;
        RunCluster("stop " + standbyDir_);
        RunCluster("stop " + primaryDir_);
    }

    std::string primaryDir_, standbyDir_, primary_, standby_;
    bool started_ = false;
};

TEST_F(MultiHost, AgentsOnPrimaryAndStandbyServeOneDirectory) {
    int portA = FindFreePort(), portB = FindFreePort();
    ASSERT_GT(portA, 0);
    ASSERT_GT(portB, 0);
    std::string text = SiteText(portA, portB);
    ASSERT_FALSE(text.empty()) << "the sample directory has no port or interval setting";
    setenv("VELMORA_PBKDF2_ITERATIONS", "1000", 1);
    std::string error;
    ASSERT_EQ(DirectoryImportText(primary_, text, "site", &error), 1) << error;
    // The standby replays the import.
    ASSERT_TRUE(Eventually(
        [&] {
            return QueryOne(standby_, "SELECT count(*) FROM objects") ==
                   QueryOne(primary_, "SELECT count(*) FROM objects");
        },
        10));

    TempFolder hostA("velmora-host-a"), hostB("velmora-host-b");
    AgentProcess agentA({"VELMORA_DIRECTORY=" + primary_, "VELMORA_SERVER=\\ACME\\Velmora",
                         "VELMORA_DBF_DIR=" + hostA.path()},
                        portA);
    AgentProcess agentB({"VELMORA_DIRECTORY=" + standby_, "VELMORA_SERVER=\\ACME\\Velmora2",
                         "VELMORA_DBF_DIR=" + hostB.path()},
                        portB);
    const std::vector<std::string> smiths = {"cn=ksmit",  "cn=asmith",      "cn=jsmith",
                                             "cn=bsmith", "cn=lsmithfield", "cn=dsmithson"};
    // Both agents answer the same entries once their first rebuild is in.
    EXPECT_TRUE(Eventually([&] { return SmithDns(portA) == smiths; }, 15)) << agentA.Stderr();
    EXPECT_TRUE(Eventually([&] { return SmithDns(portB) == smiths; }, 15)) << agentB.Stderr();

    // A user added on the primary is served by both after their next rebuild.
    ASSERT_EQ(DirectoryImportText(primary_,
                                  "dn: \\ACME\\Staff\\nsmithers\nobjectClass: User\n"
                                  "Given Name: Nora\nSurname: Smithers\n",
                                  "new user", &error),
              1)
        << error;
    auto servesNora = [](int port) {
        for (const std::string &dn : SmithDns(port))
            if (dn == "cn=nsmithers") return true;
        return false;
    };
    EXPECT_TRUE(Eventually([&] { return servesNora(portA); }, 15));
    EXPECT_TRUE(Eventually([&] { return servesNora(portB); }, 15)) << agentB.Stderr();

    // A write against the standby fails, names the server, changes nothing.
    error.clear();
    EXPECT_EQ(
        DirectorySetAttribute(standby_, "\\ACME\\Staff\\jsmith", "Given Name", {"Jack"}, &error),
        0);
    EXPECT_NE(error.find("read-only standby"), std::string::npos) << error;
    EXPECT_NE(error.find(standbyDir_), std::string::npos) << error;
    std::string shown;
    EXPECT_EQ(DirectoryShowObject(primary_, "\\ACME\\Staff\\jsmith", &shown, &error), 1);
    EXPECT_NE(shown.find("Given Name: John\n"), std::string::npos) << shown;

    // An audit against the primary writes back; the standby sees the values.
    // With the directory on a server, sys: is the operator's to name (the
    // summary log goes under it).
    {
        TempFolder run("velmora-audit");
        ASSERT_EQ(mkdir(run.File("velmora").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(run.File("velmora/mail").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(run.File("velmora/mail/dbf").c_str(), 0700), 0);
        std::string command = "cd '" + run.path() + "' && VELMORA_DIRECTORY='" + primary_ +
                              "' VELMORA_VOLUME_SYS='" + run.path() +
                              "' VELMORA_SERVER='\\ACME\\Velmora' '" QRTAUDIT_PATH
                              "' -q >audit.out 2>&1";
        EXPECT_EQ(system(command.c_str()), 0) << ReadWholeFile(run.File("audit.out"));
    }
    const std::string auditValue =
        "SELECT count(*) FROM attributes a JOIN objects o ON o.id = a.object_id"
        " WHERE o.name = '\\ACME\\Staff\\jsmith' AND a.name = 'Velmora:Accounting Data'"
        " AND convert_from(a.value, 'UTF8') LIKE 'Audit%'";
    EXPECT_EQ(QueryOne(primary_, auditValue), "1");
    EXPECT_TRUE(Eventually([&] { return QueryOne(standby_, auditValue) == "1"; }, 10));

    // The primary goes away: the standby's agent answers on and its rebuild
    // renews its index files; the primary's agent cannot read its
    // directory, and its rebuild keeps the files in service.
    std::string indexA = hostA.File("addruid.btr"), indexB = hostB.File("addruid.btr");
    ino_t beforeB = InodeOf(indexB);
    ASSERT_TRUE(RunCluster("halt " + primaryDir_));
    EXPECT_TRUE(agentA.WaitForStderr("the address book in service is kept", 10000))
        << agentA.Stderr();
    // A rebuild that had read the whole directory before the halt may have
    // swapped its files in on the way: the pair kept is the one in service
    // once a rebuild has failed, and the next failing rebuilds keep it.
    ino_t keptA = InodeOf(indexA);
    ASSERT_NE(keptA, 0u);
    const std::string kept = "the address book in service is kept";
    size_t first = agentA.Stderr().find(kept);
    EXPECT_TRUE(Eventually(
        [&] { return agentA.Stderr().find(kept, first + kept.size()) != std::string::npos; }, 10))
        << agentA.Stderr();
    EXPECT_EQ(InodeOf(indexA), keptA);
    EXPECT_TRUE(Eventually([&] { return InodeOf(indexB) != beforeB; }, 10));
    EXPECT_TRUE(servesNora(portB));
    EXPECT_EQ(SmithDns(portB).size(), smiths.size() + 1);
    // Back again: the primary's agent answers from the book it kept.
    ASSERT_TRUE(RunCluster("resume " + primaryDir_));
    EXPECT_TRUE(Eventually([&] { return servesNora(portA); }, 10));

    EXPECT_EQ(agentA.Stop(), 0);
    EXPECT_EQ(agentB.Stop(), 0);
}

}  // namespace
