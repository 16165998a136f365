// dirtool as the administrator runs it: commands, exit statuses, messages
// that name the file and line or the object, and nothing changed on error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"
#include "files.h"

extern char **environ;

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

// Runs dirtool with args, standard input from `input`, in folder.
ToolRun Dirtool(const std::string &folder, const std::vector<std::string> &args,
                const std::string &input = "") {
    std::string in = folder + "/stdin", out = folder + "/stdout", err = folder + "/stderr";
    WriteWholeFile(in, input);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> argv;
    std::string program = DIRTOOL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    ToolRun run;
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << program;
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = ReadWholeFile(out);
    run.err = ReadWholeFile(err);
    return run;
}

const char kText[] =
    "dn: \\ACME\n"
    "objectClass: Organization\n"
    "\n"
    "dn: \\ACME\\Velmora\n"
    "objectClass: Messaging Server\n"
    "Velmora:Official Name: acme.example\n"
    "\n"
    "dn: \\ACME\\Staff\n"
    "objectClass: Container\n"
    "\n"
    "dn: \\ACME\\Staff\\jsmith\n"
    "objectClass: User\n"
    "Given Name: John\n"
    "userPassword: Tool-Secret-5\n";

TEST(Dirtool, UsageAndCommandLineErrors) {
    DirectoryFixture dir("");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *where;  // "out" or "err"
        const char *text;
    } cases[] = {
        {{"-h"}, 0, "out", "usage: dirtool [--db PATH] COMMAND"},
        {{"--help"}, 0, "out", "passwd NAME"},
        {{}, 2, "err", "dirtool: no command given"},
        {{"frobnicate"}, 2, "err", "dirtool: unknown command frobnicate"},
        {{"--db"}, 2, "err", "--db needs a path"},
        {{"--verbose", "check"}, 2, "err", "unknown option --verbose"},
        {{"import"}, 2, "err", "import takes one FILE"},
        {{"show"}, 2, "err", "show takes one NAME"},
        {{"set", "\\ACME"}, 2, "err", "set takes NAME ATTRIBUTE VALUE"},
        {{"init", "extra"}, 2, "err", "init takes no arguments"},
    };
    for (const Case &c : cases) {
        ToolRun r = Dirtool(dir.folder(), c.args);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        const std::string &text = std::string(c.where) == "out" ? r.out : r.err;
        EXPECT_NE(text.find(c.text), std::string::npos) << text;
    }
}

TEST(Dirtool, InitImportExportShowAndCheck) {
    DirectoryFixture dir("");
    std::string db = dir.folder() + "/tool.db";
    std::string file = dir.folder() + "/in.ldif";
    WriteWholeFile(file, kText);

    ToolRun r = Dirtool(dir.folder(), {"--db", db, "init"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = Dirtool(dir.folder(), {"--db", db, "init"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(db + ": exists already"), std::string::npos) << r.err;

    r = Dirtool(dir.folder(), {"--db", db, "import", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported 4 objects into " + db + "\n");

    r = Dirtool(dir.folder(), {"--db", db, "export"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string expected, error;
    ASSERT_EQ(DirectoryExportText(db, "", &expected, &error), 1) << error;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.out.find("Tool-Secret-5"), std::string::npos);  // hashes only
    EXPECT_NE(r.out.find("userPassword: {PBKDF2-SHA512}"), std::string::npos);

    r = Dirtool(dir.folder(), {"--db=" + db, "export", "\\acme\\staff"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("dn: \\ACME\\Staff\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("dn: \\ACME\\Staff\\jsmith\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Velmora"), std::string::npos);

    r = Dirtool(dir.folder(), {"--db", db, "show", "\\ACME\\Staff"});
    EXPECT_EQ(r.out, "dn: \\ACME\\Staff\nobjectClass: Container\n");
    r = Dirtool(dir.folder(), {"--db", db, "show", "\\ACME\\Nobody"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dirtool: \\ACME\\Nobody: no such object\n");

    r = Dirtool(dir.folder(), {"--db", db, "check"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, db + ": ok\n");

    // The database named by the environment when --db is not given.
    setenv("VELMORA_DIRECTORY", db.c_str(), 1);
    r = Dirtool(dir.folder(), {"show", "\\ACME"});
    setenv("VELMORA_DIRECTORY", dir.dbPath().c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dn: \\ACME\nobjectClass: Organization\n");
}

TEST(Dirtool, FailedImportNamesTheLineAndChangesNothing) {
    DirectoryFixture dir(kText);
    std::string file = dir.folder() + "/bad.ldif";
    WriteWholeFile(file,
                   "dn: \\ACME\\Staff\\new1\nobjectClass: User\n\n"
                   "# the container below does not exist\n"
                   "dn: \\ACME\\Sales\\new2\nobjectClass: User\n");
    std::string before = Dirtool(dir.folder(), {"--db", dir.dbPath(), "export"}).out;
    ToolRun r = Dirtool(dir.folder(), {"--db", dir.dbPath(), "import", file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dirtool: " + file +
                         ":5: \\ACME\\Sales\\new2: its container \\ACME\\Sales does not exist "
                         "(containers come before their children) (nothing imported)\n");
    EXPECT_EQ(Dirtool(dir.folder(), {"--db", dir.dbPath(), "export"}).out, before);

    r = Dirtool(dir.folder(), {"--db", dir.dbPath(), "import", dir.folder() + "/missing.ldif"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing.ldif: No such file or directory"), std::string::npos) << r.err;

    // From standard input, named as such.
    r = Dirtool(dir.folder(), {"--db", dir.dbPath(), "import", "-"}, "dn: \\X\nGiven Name: x\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("standard input:1: \\X has no objectClass"), std::string::npos) << r.err;
    r = Dirtool(dir.folder(), {"--db", dir.dbPath(), "import", "-"},
                "dn: \\X\nobjectClass: Container\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(DDBIsObject("\\X", 0), 0);
}

TEST(Dirtool, SetDeleteAndPasswd) {
    DirectoryFixture dir(kText);
    const std::string &db = dir.dbPath();
    ToolRun r = Dirtool(dir.folder(), {"--db", db, "set", "\\ACME\\Staff\\jsmith",
                                       "Telephone Number", "+44 1", "+44 2"});
    EXPECT_EQ(r.status, 0) << r.err;
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    EXPECT_EQ(DDBRead("\\ACME\\Staff\\jsmith", "Telephone Number", &vs), 2);
    DDBFreeValues(&vs);
    r = Dirtool(dir.folder(), {"--db", db, "set", "\\ACME\\Staff\\jsmith", "Telephone Number"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(DDBRead("\\ACME\\Staff\\jsmith", "Telephone Number", &vs), 0);
    r = Dirtool(dir.folder(), {"--db", db, "set", "\\ACME\\Staff\\ghost", "OU", "x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dirtool: \\ACME\\Staff\\ghost: no such object\n");

    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\jsmith", "Tool-Secret-5", &vs), 0);
    r = Dirtool(dir.folder(), {"--db", db, "passwd", "\\ACME\\Staff\\jsmith"}, "Brand-New-6\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Brand-New-6"), std::string::npos);
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\jsmith", "Brand-New-6", &vs), 0);
    EXPECT_EQ(DDBVerifyPassword("\\ACME\\Staff\\jsmith", "Tool-Secret-5", &vs), 0);
    r = Dirtool(dir.folder(), {"--db", db, "passwd", "\\ACME\\Staff\\jsmith"}, "");
    EXPECT_EQ(r.status, 1);  // no password given: nothing changes
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\jsmith", "Brand-New-6", &vs), 0);
    DDBDestroyValueStruct(&vs);

    r = Dirtool(dir.folder(), {"--db", db, "delete", "\\ACME\\Staff"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\\ACME\\Staff: has 1 objects inside it"), std::string::npos) << r.err;
    r = Dirtool(dir.folder(), {"--db", db, "delete", "\\ACME\\Staff\\jsmith"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(DDBIsObject("\\ACME\\Staff\\jsmith", 0), 0);
}

TEST(Dirtool, SampleDirectoryRoundTrip) {
    DirectoryFixture dir("");
    std::string sample = std::string(VELMORA_SOURCE_DIR) + "/sample/directory.ldif";
    std::string a = dir.folder() + "/a.db", b = dir.folder() + "/b.db";
    ToolRun r = Dirtool(dir.folder(), {"--db", a, "import", sample});
    ASSERT_EQ(r.status, 0) << r.err;
    ToolRun exported = Dirtool(dir.folder(), {"--db", a, "export"});
    ASSERT_EQ(exported.status, 0);
    r = Dirtool(dir.folder(), {"--db", b, "import", "-"}, exported.out);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Dirtool(dir.folder(), {"--db", b, "export"}).out, exported.out);
    r = Dirtool(dir.folder(), {"--db", b, "check"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// passwd refuses what could never be verified and says why: a password
// over 1,024 bytes is "too long" (not missing), one holding a NUL byte is
// refused; the old password stays in every case.  Control characters of a
// name come back escaped.
TEST(Dirtool, PasswdRefusesUnusablePasswordsAndEscapesNames) {
    DirectoryFixture dir(kText);
    const std::string &db = dir.dbPath();
    const char *user = "\\ACME\\Staff\\jsmith";
    const struct {
        const char *name;
        std::string input;
        int status;
        const char *err;
    } cases[] = {
        {"1024 bytes", std::string(1024, 'k') + "\n", 0, ""},
        {"1025 bytes", std::string(1025, 'k') + "\n", 1,
         "dirtool: \\ACME\\Staff\\jsmith: password too long (at most 1024 bytes); nothing "
         "changed\n"},
        {"a NUL byte", std::string("Before\0After\n", 13), 1,
         "dirtool: \\ACME\\Staff\\jsmith: password holds a NUL byte; nothing changed\n"},
        {"nothing", "", 1, "dirtool: \\ACME\\Staff\\jsmith: no password given\n"},
        {"an empty line", "\n", 1, "dirtool: \\ACME\\Staff\\jsmith: no password given\n"},
    };
    std::string current = "Tool-Secret-5";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = Dirtool(dir.folder(), {"--db", db, "passwd", user}, c.input);
        EXPECT_EQ(c.status, r.status) << r.err;
        EXPECT_EQ(c.err, r.err);
        if (c.status == 0) current = c.input.substr(0, c.input.size() - 1);
        EXPECT_NE(0, DDBVerifyPassword(user, current.c_str(), nullptr));
    }
    // The library refuses a NUL too, whoever calls it.
    std::string error;
    EXPECT_EQ(0, DirectorySetPassword(db, user, std::string("a\0b", 3), &error));
    EXPECT_NE(std::string::npos, error.find("NUL")) << error;

    ToolRun r =
        Dirtool(dir.folder(), {"--db", db, "passwd", "\\ACME\\Staff\\x\x1b[2J\ny"}, "Secret-7\n");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("dirtool: \\ACME\\Staff\\x\\x1b[2J\\x0ay: no such object\n", r.err);
}

// Short names become folder names in the mail stores: ".", ".." and names
// holding a "/" are refused with the file and line, and nothing is added.
TEST(Dirtool, ImportRefusesShortNamesThatNameOtherFolders) {
    DirectoryFixture dir(kText);
    const char *names[] = {"..", ".", "../../etc", "a/b", "/"};
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string file = dir.folder() + "/names.ldif";
        WriteWholeFile(file, std::string("dn: \\ACME\\Staff\\fine\nobjectClass: User\n\n"
                                         "dn: \\ACME\\Staff\\") +
                                 name + "\nobjectClass: User\n");
        ToolRun r = Dirtool(dir.folder(), {"--db", dir.dbPath(), "import", file});
        EXPECT_EQ(1, r.status);
        // "." and ".." are no full name at all; the others are names whose
        // short name is refused.
        const std::string why =
            std::string(name).find('/') == std::string::npos
                ? std::string("bad object name \"\\ACME\\Staff\\") + name + "\""
                : std::string("bad short name \"") + name + "\" of \\ACME\\Staff\\" + name +
                      " (a short name cannot be \".\" or \"..\" or hold a \"/\")";
        EXPECT_EQ(0u, r.err.find("dirtool: " + file + ":4: " + why)) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("(nothing imported)")) << r.err;
        EXPECT_EQ(0, DDBIsObject("\\ACME\\Staff\\fine", 0));
    }
    // Dots inside a name are only dots.
    ToolRun r = Dirtool(dir.folder(), {"--db", dir.dbPath(), "import", "-"},
                        "dn: \\ACME\\Staff\\j..smith.\nobjectClass: User\n");
    EXPECT_EQ(0, r.status) << r.err;
}

}  // namespace
