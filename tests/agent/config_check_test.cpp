// pindar --check, --help, --version and unknown options: the check reads
// the settings as start-up does and names, one line each, the object and
// attribute of every setting that would make the agent run otherwise than
// meant; exit 1 when there is one, 0 and a summary line otherwise.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_process.h"
#include "directory_fixture.h"
#include "globals.h"
#include "messaging.h"
#include "runtime/runtime.h"
#include "runtime_support.h"

namespace {

const char kAgent[] = "\\ACME\\Velmora\\Address Book Agent";
const char kServer[] = "\\ACME\\Velmora";

const char kDirectory[] =
    "dn: \\ACME\nobjectClass: Container\n\n"
    "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
    "Velmora:Official Name: acme.example\n"
    "Velmora:Context: \\ACME\\Staff\n\n"
    "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
    "Velmora:Port: 10389\n"
    "Velmora:Time Interval: S60\n"
    "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n"
    // Not a setting, and not like one: no line for it.
    "Description: the address book of the head office\n\n"
    "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\n";

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

/* Runs pindar with args (the test's environment, so VELMORA_DIRECTORY
 * names the fixture's database). */
ProgramRun Pindar(const std::string &args) {
    char errPath[] = "/tmp/pindar-check-XXXXXX";
    int fd = mkstemp(errPath);
    close(fd);
    ProgramRun run;
    FILE *p = popen((std::string(PINDAR_PATH) + " " + args + " 2>" + errPath).c_str(), "r");
    if (p == nullptr) return run;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) run.out.append(buf, n);
    int status = pclose(p);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.err = ReadWholeFile(errPath);
    unlink(errPath);
    return run;
}

struct Setting {
    const char *object;
    const char *attribute;
    std::vector<std::string> values;  // empty: the attribute is removed
};

struct CheckCase {
    const char *name;
    std::vector<Setting> settings;
    std::string line;  // the one line expected (besides the count)
};

class ConfigCheck : public ::testing::TestWithParam<CheckCase> {};

// Paths under the fixture's folder are written "@/...".
std::string Expand(const std::string &text, const std::string &folder) {
    std::string out = text;
    for (size_t at = out.find("@/"); at != std::string::npos; at = out.find("@/"))
        out.replace(at, 1, folder);
    return out;
}

TEST_P(ConfigCheck, NamesTheObjectAndAttributeInOneLine) {
    const CheckCase &c = GetParam();
    DirectoryFixture dir(kDirectory);
    std::string certPem, keyPem, otherCert, otherKey;
    ASSERT_TRUE(runtime_test::MakeSelfSignedPem(&certPem, &keyPem));
    ASSERT_TRUE(runtime_test::MakeSelfSignedPem(&otherCert, &otherKey));
    ASSERT_TRUE(WriteWholeFile(dir.folder() + "/ldap.pem", certPem));
    ASSERT_TRUE(WriteWholeFile(dir.folder() + "/ldap.key", keyPem));
    ASSERT_TRUE(WriteWholeFile(dir.folder() + "/other.key", otherKey));
    ASSERT_TRUE(WriteWholeFile(dir.folder() + "/plain.txt", "no folder\n"));
    for (const Setting &s : c.settings) {
        std::vector<std::string> values;
        for (const std::string &v : s.values) values.push_back(Expand(v, dir.folder()));
        ASSERT_EQ(WriteValues(s.object, s.attribute, values), 1) << s.attribute;
    }
    ProgramRun run = Pindar("--check");
    std::string line = Expand(c.line, dir.folder());
    if (line.empty()) {
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(
            run.out.rfind("pindar: configuration of \\ACME\\Velmora is usable: port 10389, ", 0),
            0u)
            << run.out;
        EXPECT_EQ(runtime_test::CountOccurrences(run.out, "\n"), 1) << run.out;
        return;
    }
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out.find(line), 0u) << run.out;
    // Nothing else is found: exactly this line and the count.
    EXPECT_NE(run.out.find("\npindar: 1 problem\n"), std::string::npos) << run.out;
    EXPECT_EQ(runtime_test::CountOccurrences(run.out, "\n"), 2) << run.out;
}

const char A[] = "\\ACME\\Velmora\\Address Book Agent";
const char S[] = "\\ACME\\Velmora";

const CheckCase kCases[] = {
    {"usable", {}, ""},
    {"usable with TLS",
     {{A, "Velmora:SSL Certificate", {"@/ldap.pem"}}, {A, "Velmora:SSL Key", {"@/ldap.key"}}},
     ""},
    {"usable with a connection limit", {{A, "Velmora:Connections Per Address", {"64"}}}, ""},
    {"connection limit not a number",
     {{A, "Velmora:Connections Per Address", {"many"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:Connections Per Address: \"many\" is not a "
     "number of connections (0 for no limit); the agent allows 256\n"},
    {"port not numeric",
     {{A, "Velmora:Port", {"abc"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:Port: \"abc\" is not a number; a port is 1 to "
     "65535, the agent uses 389\n"},
    {"port too high",
     {{A, "Velmora:Port", {"70000"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:Port: 70000 is not a port; a port is 1 to "
     "65535, the agent uses 389\n"},
    // 0 turns the TLS listener off, as start-up takes it.
    {"TLS port zero", {{A, "Velmora:SSL Port", {"0"}}}, ""},
    {"TLS port negative",
     {{A, "Velmora:SSL Port", {"-636"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:SSL Port: -636 is not a port; a port is 1 to "
     "65535, the agent uses 636\n"},
    {"misspelt setting",
     {{A, "Velmora:Prot", {"389"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:Prot: is not a setting of the agent; did you "
     "mean \"Velmora:Port\"?\n"},
    {"setting without its prefix",
     {{A, "Time Interval", {"2"}}},
     "\\ACME\\Velmora\\Address Book Agent: Time Interval: is not a setting of the agent; did you "
     "mean \"Velmora:Time Interval\"?\n"},
    {"setting of the server on the agent",
     {{A, "Velmora:Context", {"\\ACME\\Staff"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:Context: is read from the messaging server "
     "object"},
    {"unknown Velmora setting",
     {{A, "Velmora:Colour", {"blue"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:Colour: is not a setting of the agent; it is "
     "ignored\n"},
    {"time interval not a number",
     {{A, "Velmora:Time Interval", {"x"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:Time Interval: \"x\" is not a number of days "
     "(1 to 24855) or S<seconds>; the rebuild runs once a day\n"},
    {"bind address that is no address",
     {{S, "Velmora:Agent Bind Address", {"localhost"}}},
     "\\ACME\\Velmora: Velmora:Agent Bind Address: \"localhost\" is not an address the agent "
     "can listen on; it listens on every address\n"},
    {"usable with a bind address", {{S, "Velmora:Agent Bind Address", {"127.0.0.1"}}}, ""},
    {"options not a number",
     {{A, "Velmora:LDAP Options", {"all"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:LDAP Options: \"all\" is not a number"},
    {"no RDVP server",
     {{A, "Velmora:RDVP Server", {}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:RDVP Server: not set; the agent serves no "
     "contexts"},
    {"RDVP server naming nothing",
     {{A, "Velmora:RDVP Server", {"\\ACME\\Other\\RDVP Agent"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:RDVP Server: \"\\ACME\\Other\\RDVP Agent\" "
     "names no object\n"},
    {"server without contexts",
     {{S, "Velmora:Context", {}}},
     "\\ACME\\Velmora: Velmora:Context: not set; RDVP server \\ACME\\Velmora\\RDVP Agent adds no "
     "context\n"},
    {"context naming nothing",
     {{S, "Velmora:Context", {"\\ACME\\Staff", "\\ACME\\Nowhere"}}},
     "\\ACME\\Velmora: Velmora:Context: \"\\ACME\\Nowhere\" names no object\n"},
    {"index folder that cannot be made",
     {{S, "Velmora:DBF Directory", {"@/plain.txt/dbf"}}},
     "\\ACME\\Velmora: Velmora:DBF Directory: index folder @/plain.txt/dbf: Not a directory\n"},
    {"index folder that is a file",
     {{S, "Velmora:DBF Directory", {"@/plain.txt"}}},
     "\\ACME\\Velmora: Velmora:DBF Directory: index folder @/plain.txt: not a folder\n"},
    {"certificate missing",
     {{A, "Velmora:SSL Certificate", {"@/gone.pem"}}, {A, "Velmora:SSL Key", {"@/ldap.key"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:SSL Certificate: cannot read @/gone.pem: No "
     "such file or directory\n"},
    {"certificate not PEM",
     {{A, "Velmora:SSL Certificate", {"@/plain.txt"}}, {A, "Velmora:SSL Key", {"@/ldap.key"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:SSL Certificate: cannot load the TLS "
     "certificate @/plain.txt: "},
    {"key of another certificate",
     {{A, "Velmora:SSL Certificate", {"@/ldap.pem"}}, {A, "Velmora:SSL Key", {"@/other.key"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:SSL Key: cannot load the TLS key"},
    {"certificate without key",
     {{A, "Velmora:SSL Certificate", {"@/ldap.pem"}}},
     "\\ACME\\Velmora\\Address Book Agent: Velmora:SSL Key: not set, but Velmora:SSL Certificate "
     "is; LDAP over TLS needs both\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigCheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CheckCase> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; p++)
                                 name += isalnum((unsigned char)*p) ? *p : '_';
                             return name;
                         });

TEST(ConfigCheckAll, ReportsEveryProblemNotOnlyTheFirst) {
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(WriteValues(kAgent, "Velmora:Port", {"abc"}), 1);
    ASSERT_EQ(WriteValues(kAgent, "Velmora:SSL Port", {"70000"}), 1);
    ASSERT_EQ(WriteValues(kAgent, "Velmora:Prot", {"389"}), 1);
    ASSERT_EQ(WriteValues(kServer, "Velmora:Context", {"\\ACME\\Nowhere"}), 1);
    ProgramRun run = Pindar("--check");
    EXPECT_EQ(run.status, 1);
    for (const char *attribute :
         {"Velmora:Port: ", "Velmora:SSL Port: ", "Velmora:Prot: ", "Velmora:Context: "}) {
        EXPECT_EQ(runtime_test::CountOccurrences(run.out, attribute), 1) << attribute << run.out;
    }
    EXPECT_NE(run.out.find("\npindar: 4 problems\n"), std::string::npos) << run.out;
}

TEST(ConfigCheckAll, DirectoryWithoutServerOrDatabase) {
    DirectoryFixture dir("dn: \\ACME\nobjectClass: Container\n");
    ProgramRun run = Pindar("--check");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("no messaging server object"), std::string::npos) << run.out;

    setenv("VELMORA_DIRECTORY", (dir.folder() + "/none.db").c_str(), 1);
    run = Pindar("--check");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("/none.db: cannot be opened as the directory database"),
              std::string::npos)
        << run.out;
}

/* The LDIF export's paths are fixed in the program, so this case runs the
 * check in this process with the export pointed at a folder that does not
 * exist. */
TEST(ConfigCheckAll, LdifExportThatCannotBeWritten) {
    DirectoryFixture dir(kDirectory);
    ASSERT_EQ(WriteValues(kAgent, "Velmora:LDAP Options", {"2"}), 1);
    char savedWork[LDIF_PATH_SIZE], savedExport[LDIF_PATH_SIZE];
    memcpy(savedWork, LDIF_WORKBASE, sizeof savedWork);
    memcpy(savedExport, LDIF_DATABASE, sizeof savedExport);
    std::string folder = dir.folder() + "/missing";
    snprintf(LDIF_WORKBASE, LDIF_PATH_SIZE, "%s/addrbook.wrk", folder.c_str());
    snprintf(LDIF_DATABASE, LDIF_PATH_SIZE, "%s/addrbook.ldif", folder.c_str());
    char outPath[] = "/tmp/pindar-check-out-XXXXXX";
    int fd = mkstemp(outPath);
    fflush(stdout);
    int saved = dup(1);
    dup2(fd, 1);
    close(fd);
    int status = RunConfigurationCheck();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string out = ReadWholeFile(outPath);
    unlink(outPath);
    memcpy(LDIF_WORKBASE, savedWork, sizeof savedWork);
    memcpy(LDIF_DATABASE, savedExport, sizeof savedExport);
    MSGSrvInit();
    DDBInit();  // the check closed the directory; the fixture closes it again
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out, std::string(kAgent) + ": Velmora:LDAP Options: bit 2 writes the LDIF export " +
                       folder + "/addrbook.wrk, but " + folder +
                       ": No such file or directory\npindar: 1 problem\n");
}

/* The check runs before every start of the service, so its lines end in
 * the journal: a PostgreSQL connection string is named without its
 * password, in either form. */
TEST(ConfigCheckAll, NamesAPostgresDirectoryWithoutItsPassword) {
    DirectoryFixture dir(kDirectory);
    const char *const targets[] = {
        // Servers that cannot be reached: the check fails at once.
        "host=/nonexistent-velmora-socket dbname=directory user=velmora password=s3cretPW",
        "host=/nonexistent-velmora-socket password = 's3cretPW' dbname=directory",
        "postgresql://velmora:s3cretPW@127.0.0.1:1/directory",
    };
    for (const char *target : targets) {
        SCOPED_TRACE(target);
        setenv("VELMORA_DIRECTORY", target, 1);
        ProgramRun run = Pindar("--check");
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("PostgreSQL "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("cannot be opened as the directory database"), std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("s3cretPW"), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find("s3cretPW"), std::string::npos) << run.err;
    }
    setenv("VELMORA_DIRECTORY", dir.dbPath().c_str(), 1);
}

/* One setting's value, and whether the agent takes it. */
struct VerdictCase {
    const char *attribute;
    const char *value;  // "@/" is the fixture's folder
    bool accepted;
    const char *named = nullptr;  // the attribute a refusal names, when not attribute
    const char *object = kAgent;  // the object that holds the setting
};

/* The line naming attribute of object in text, without its line end; ""
 * when there is none. */
std::string LineNaming(const std::string &text, const char *object, const std::string &attribute) {
    std::string start = std::string(object) + ": " + attribute + ": ";
    size_t at = text.find(start);
    if (at == std::string::npos) return "";
    size_t end = text.find('\n', at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

/* --check and a real start of the agent judge every value alike: what the
 * agent takes, the check passes; what the agent refuses (and logs while it
 * goes on with the default), the check names with the same reason.  The
 * plain port stays the fixture's own in every case, so the agent never
 * falls back to a port of the host's. */
TEST(ConfigCheckAgreesWithStart, EveryValueJudgedAlike) {
    const VerdictCase cases[] = {
        {"Velmora:SSL Port", "0", true},
        {"Velmora:SSL Port", "10636", true},
        {"Velmora:SSL Port", "70000", false},
        {"Velmora:SSL Port", "-1", false},
        {"Velmora:SSL Port", "tls", false},
        {"Velmora:Time Interval", "2", true},
        {"Velmora:Time Interval", "S3600", true},
        {"Velmora:Time Interval", "3 days", true},
        {"Velmora:Time Interval", "0", false},
        {"Velmora:Time Interval", "x", false},
        {"Velmora:Time Interval", "50000", false},
        {"Velmora:Time Interval", "S-5", false},
        {"Velmora:LDAP Options", "41", true},
        {"Velmora:LDAP Options", "all", false},
        {"Velmora:Connections Per Address", "0", true},
        {"Velmora:Connections Per Address", "many", false},
        {"Velmora:Connections Per Address", "-3", false},
        // One of the pair without the other: the missing one is named.
        {"Velmora:SSL Certificate", "@/ldap.pem", false, "Velmora:SSL Key"},
        {"Velmora:SSL Key", "@/ldap.key", false, "Velmora:SSL Certificate"},
        // Of the server object: either family's literal, as the TLS
        // listener reads it.
        {"Velmora:Agent Bind Address", "127.0.0.1", true, nullptr, kServer},
        {"Velmora:Agent Bind Address", "::1", true, nullptr, kServer},
        {"Velmora:Agent Bind Address", "[::1]", true, nullptr, kServer},
        {"Velmora:Agent Bind Address", "2001:db8::7", true, nullptr, kServer},
        {"Velmora:Agent Bind Address", "localhost", false, nullptr, kServer},
        {"Velmora:Agent Bind Address", "::1::2", false, nullptr, kServer},
    };
    for (const VerdictCase &c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + " " + c.value);
        DirectoryFixture dir(kDirectory);
        std::string certPem, keyPem;
        ASSERT_TRUE(runtime_test::MakeSelfSignedPem(&certPem, &keyPem));
        ASSERT_TRUE(WriteWholeFile(dir.folder() + "/ldap.pem", certPem));
        ASSERT_TRUE(WriteWholeFile(dir.folder() + "/ldap.key", keyPem));
        int port = FindFreePort();
        ASSERT_GT(port, 0);
        ASSERT_EQ(WriteValues(kAgent, "Velmora:Port", {std::to_string(port)}), 1);
        ASSERT_EQ(WriteValues(c.object, c.attribute, {Expand(c.value, dir.folder())}), 1);

        const char *named = c.named != nullptr ? c.named : c.attribute;
        ProgramRun check = Pindar("--check");
        std::string checkLine = LineNaming(check.out, c.object, named);
        EXPECT_EQ(check.status, c.accepted ? 0 : 1) << check.out;
        EXPECT_EQ(checkLine.empty(), c.accepted) << check.out;

        // The settings are read, and refusals logged, before the port
        // listens; the agent is killed with its object.
        AgentProcess agent({}, port);
        ASSERT_TRUE(agent.running());
        std::string startLine = LineNaming(agent.Stderr(), c.object, named);
        EXPECT_EQ(startLine.empty(), c.accepted) << agent.Stderr();
        EXPECT_EQ(startLine, checkLine) << agent.Stderr();
    }
}

TEST(CommandLine, HelpVersionAndUnknownOptions) {
    ProgramRun help = Pindar("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: pindar [--check | --version | --help]\n", 0), 0u);
    EXPECT_EQ(help.err, "");
    ProgramRun version = Pindar("--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("pindar (Velmora address book) ") + VELMORA_VERSION + "\n");
    // Nothing starts serving on a mistyped option: usage on standard error.
    for (const char *args : {"--versoin", "-x", "--check extra", "serve"}) {
        SCOPED_TRACE(args);
        ProgramRun bad = Pindar(args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_NE(bad.err.find("usage: pindar"), std::string::npos) << bad.err;
    }
}

}  // namespace
