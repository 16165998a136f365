// --help and --version of every installed program, and what a mistyped
// option gives: the usage on standard error and exit status 2, never a run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome RunProgram(const std::string &commandLine) {
    char errPath[] = "/tmp/velmora-tool-err-XXXXXX";
    int fd = mkstemp(errPath);
    close(fd);
    Outcome o;
    // No directory to touch: a run that should not happen fails at once.
    FILE *p = popen(("VELMORA_DIRECTORY=/nonexistent/directory.db " + commandLine + " 2>" +
                     errPath + " </dev/null")
                        .c_str(),
                    "r");
    if (p == nullptr) return o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int status = pclose(p);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errPath);
    std::stringstream ss;
    ss << in.rdbuf();
    o.err = ss.str();
    unlink(errPath);
    return o;
}

struct Case {
    const char *program;
    const char *args;
    int status;
    const char *out;  // standard output starts with this ("" : is empty)
    const char *err;  // standard error contains this ("" : is empty)
};

const std::string kVersion = std::string(" (Velmora address book) ") + VELMORA_VERSION + "\n";

const Case kCases[] = {
    {PINDAR_PATH, "--help", 0, "usage: pindar ", ""},
    {PINDAR_PATH, "--bogus", 2, "", "usage: pindar "},
    {DIRTOOL_PATH, "--help", 0, "usage: dirtool ", ""},
    {DIRTOOL_PATH, "-h", 0, "usage: dirtool ", ""},
    {DIRTOOL_PATH, "--bogus", 2, "", "dirtool: unknown option --bogus\nusage: dirtool "},
    {BTRVDUMP_PATH, "--help", 0, "usage: btrvdump ", ""},
    {BTRVDUMP_PATH, "-h", 0, "usage: btrvdump ", ""},
    {BTRVDUMP_PATH, "--bogus FILE", 2, "", "btrvdump: unknown option --bogus\nusage: btrvdump "},
    {BTRVDUMP_PATH, "-q FILE", 2, "", "btrvdump: unknown option -q\nusage: btrvdump "},
    // qrtaudit keeps its own letters (-h, -?, -v) and takes the long forms too.
    {QRTAUDIT_PATH, "--help", 0, "\r\n", ""},
    {QRTAUDIT_PATH, "--version", 0, "\r\n", ""},
};

TEST(VersionAndHelp, EveryProgramAnswersAndRefusesUnknownOptions) {
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args);
        Outcome o = RunProgram(std::string(c.program) + " " + c.args);
        EXPECT_EQ(o.status, c.status);
        if (c.out[0] == '\0') {
            EXPECT_EQ(o.out, "");
        } else {
            EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << o.out;
        }
        if (c.err[0] == '\0') {
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        }
    }
}

TEST(VersionAndHelp, VersionLinesNameTheProgramAndTheRelease) {
    for (const auto &[path, name] : {std::pair<const char *, const char *>{PINDAR_PATH, "pindar"},
                                     {DIRTOOL_PATH, "dirtool"},
                                     {BTRVDUMP_PATH, "btrvdump"}}) {
        Outcome o = RunProgram(std::string(path) + " --version");
        EXPECT_EQ(o.status, 0) << name;
        EXPECT_EQ(o.out, name + kVersion);
        EXPECT_EQ(o.err, "");
    }
    Outcome audit = RunProgram(std::string(QRTAUDIT_PATH) + " --version");
    EXPECT_NE(audit.out.find("QRT Audit Tool ["), std::string::npos) << audit.out;
}

}  // namespace
