// btrvdump, run as the operator runs it, on index files made by the record
// manager: exact output for both kinds of index file, and the refusals.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "btrieve.h"
#include "files.h"
#include "index_records.h"

namespace {

// Create, Open, Insert, Close; true when every step succeeded.
bool WriteFile(const std::string &path, Bytes spec, const std::vector<Bytes> &records,
               bool close = true) {
    unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
    unsigned short length = (unsigned short)spec.size();
    if (BTRV(B_CREATE, block, spec.data(), &length, (void *)path.c_str(), 0) != 0) return false;
    char owner[] = "Mistralcove WJ";
    length = sizeof(owner);
    if (BTRV(B_OPEN, block, owner, &length, (void *)path.c_str(), B_OPEN_NORMAL) != 0) return false;
    for (Bytes r : records) {
        length = (unsigned short)r.size();
        char scratch[256] = {};
        if (BTRV(B_INSERT, block, r.data(), &length, scratch, -1) != 0) return false;
    }
    if (!close) {
        // Leave the file as a writer that never finished would.
        BTRV(B_STOP, nullptr, nullptr, nullptr, nullptr, 0);
        return true;
    }
    return BTRV(B_CLOSE, block, nullptr, &length, nullptr, 0) == 0;
}

struct ToolRun {
    int exitCode;
    std::string out;
    std::string err;
};

ToolRun RunDump(const TempFolder &dir, std::vector<std::string> args) {
    std::string outPath = dir.File("stdout.txt");
    std::string errPath = dir.File("stderr.txt");
    ToolRun run{-1, "", ""};
    pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> argv;
        argv.push_back((char *)BTRVDUMP_PATH);
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(BTRVDUMP_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    run.out = ReadWholeFile(outPath);
    run.err = ReadWholeFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
}

TEST(BtrvdumpTest, PrintsBothIndexFilesInKeyOrder) {
    TempFolder dir("btrvdump");
    std::string uid = dir.File("addruid.btr");
    std::string dn = dir.File("addrdn.btr");
    ASSERT_TRUE(WriteFile(uid, UidSpec(),
                          {UidRecord("smith", 7), UidRecord("Adams", 2), UidRecord("SMITH", 300),
                           UidRecord("Say \"hi\"\\x", 65536)}));
    ASSERT_TRUE(WriteFile(dn, DnSpec(),
                          {DnRecord(256, "O=Acme\\Smith"), DnRecord(1, "O=Acme\\Adams"),
                           DnRecord(2, std::string("O=Acme\\\x01"
                                                   "bad",
                                                   11))}));
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string expected;
    } cases[] = {
        {"UID file",
         {uid},
         "# " + uid +
             ": 4 records, record length 44 (fixed), page size 2048\n"
             "# key 0: position 1, length 40, zstring, case-insensitive, duplicates\n"
             "\"Adams\"\t2\n"
             "\"Say \\\"hi\\\"\\\\x\"\t65536\n"
             "\"smith\"\t7\n"
             "\"SMITH\"\t300\n"},
        {"DN file",
         {dn},
         "# " + dn +
             ": 3 records, record length 4 (variable), page size 2048\n"
             "# key 0: position 1, length 4, binary\n"
             "1\t\"O=Acme\\\\Adams\"\n"
             "2\t4f3d41636d655c0162616400\n"
             "256\t\"O=Acme\\\\Smith\"\n"},
        {"DN file in hex",
         {"-x", dn},
         "# " + dn +
             ": 3 records, record length 4 (variable), page size 2048\n"
             "# key 0: position 1, length 4, binary\n"
             "010000004f3d41636d655c4164616d7300\n"
             "020000004f3d41636d655c0162616400\n"
             "000100004f3d41636d655c536d69746800\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = RunDump(dir, c.args);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, c.expected);
        EXPECT_EQ(run.err, "");
    }
}

TEST(BtrvdumpTest, RefusesWhatItCannotShowWithOneLineAndStatus) {
    TempFolder dir("btrvdump");
    std::string unfinished = dir.File("addruid.tmp");
    ASSERT_TRUE(WriteFile(unfinished, UidSpec(), {UidRecord("half", 1)}, false));
    std::string foreign = dir.File("notes.txt");
    FILE *f = fopen(foreign.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not an index file\n", f);
    fclose(f);
    std::string missing = dir.File("absent.btr");
    const char *incomplete =
        ": cannot open: not a complete record-manager file (damaged, foreign, or still being "
        "written) (status 30)\n";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
        std::string err;
    } cases[] = {
        {"missing file",
         {missing},
         1,
         "btrvdump: " + missing + ": cannot open: no such file (status 12)\n"},
        {"unfinished file", {unfinished}, 1, "btrvdump: " + unfinished + incomplete},
        {"foreign file", {foreign}, 1, "btrvdump: " + foreign + incomplete},
        {"no file named", {}, 2, ""},
        {"two files named", {missing, foreign}, 2, ""},
        {"unknown option", {"-q", foreign}, 2, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun run = RunDump(dir, c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.out, "");
        if (c.exitCode == 2)
            EXPECT_NE(run.err.find("usage: btrvdump [-x] FILE\n"), std::string::npos) << run.err;
        else
            EXPECT_EQ(run.err, c.err);
    }
    ToolRun help = RunDump(dir, {"-h"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: btrvdump [-x] FILE\n", 0), 0u);
}

}  // namespace
