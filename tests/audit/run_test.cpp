// qrtaudit as the administrator runs it, in a child process: a whole run
// with its screen output, summary log and write-back; SIGTERM during the
// scan; a run killed part-way; a user whose accounting values cannot be
// read; report files that cannot be created.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <stdio.h>

#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audit_test_support.h"
#include "directory_fixture.h"

namespace {

using audittest::AuditChild;
using audittest::CrLfLines;
using audittest::MakeRunFolder;
using audittest::ReadValues;
using audittest::RunCsvPath;
using audittest::RunLogPath;
using audittest::ServerText;
using audittest::UserText;

const char kStaff[] = "\\ACME\\Staff";
const char kAccounting[] = "Velmora:Accounting Data";

std::string StaffUser(int i) {
    char name[32];
    snprintf(name, sizeof name, "user%04d", i);
    return std::string(kStaff) + "\\" + name;
}

std::string Md5Hex(const std::string &bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < length; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

// n users in Staff, each with the given accounting values.
std::string StaffText(const std::string &store, int n, const std::vector<std::string> &values) {
    std::string text = ServerText(store, {kStaff});
    for (int i = 0; i < n; i++) {
        std::vector<std::string> lines;
        for (const std::string &v : values) lines.push_back(std::string(kAccounting) + ": " + v);
        text += UserText(StaffUser(i), lines);
    }
    return text;
}

TEST(AuditRunTest, DefaultRunShowsProgressWritesTheLogAndRewritesEveryUser) {
    TempFolder folder;
    DirectoryFixture directory(
        StaffText(folder / "store", 3, {"Signup-IP-Address: 10.1.1.1", "Audit:5,"}));
    std::string run = MakeRunFolder(folder);
    std::string out;
    ASSERT_EQ(0, audittest::RunAudit({}, run, &out));

    std::regex screen(
        "Context \\\\ACME\\\\Staff \\[1 of 1\\]\r\nProgress:000000000000 \\(000/sec\\)"
        "(ZOLT Audit Tool Results[^]*Control ID:     [0-9a-f]{32}-[0-9a-f]+\r\n)"
        "\rQRTAUDIT: Audit complete\\. Elapsed time: [0-9]+ seconds\\.\r\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out, m, screen)) << out;

    std::string log = ReadWholeFile(RunLogPath(run));
    size_t control = log.rfind("Control ID:     ");
    ASSERT_NE(std::string::npos, control);
    EXPECT_EQ(Md5Hex(log.substr(0, control)), log.substr(control + 16, 32));
    EXPECT_NE(std::string::npos, log.find("\r\nUsercount:      3\r\n"));
    EXPECT_NE(std::string::npos, log.find("\r\nStore identity: \\ACME\\Velmora\\RDVP Agent\r\n"));
    // The screen shows the same digest as the file.
    EXPECT_EQ(log.substr(0, control + 48), m[1].str().substr(0, control + 48));
    EXPECT_FALSE(audittest::Exists(RunCsvPath(run)));

    for (int i = 0; i < 3; i++) {
        std::vector<std::string> values = ReadValues(StaffUser(i), kAccounting);
        ASSERT_EQ(2u, values.size());
        EXPECT_EQ("Signup-IP-Address: 10.1.1.1", values[0]);
        EXPECT_TRUE(std::regex_match(values[1], std::regex("Audit:[0-9]+,"))) << values[1];
    }
}

TEST(AuditRunTest, QuietDetailedRunPrintsOnlyTheResultLine) {
    TempFolder folder;
    DirectoryFixture directory(StaffText(folder / "store", 2, {}));
    std::string run = MakeRunFolder(folder);
    std::string out;
    ASSERT_EQ(0, audittest::RunAudit({"-q", "-d", "-o:uw"}, run, &out));
    EXPECT_TRUE(std::regex_match(
        out, std::regex("\rQRTAUDIT: Audit complete\\. Elapsed time: [0-9]+ seconds\\.\r\n")))
        << out;
    std::vector<std::string> lines = CrLfLines(ReadWholeFile(RunCsvPath(run)));
    ASSERT_EQ(3u, lines.size());
    EXPECT_TRUE(std::regex_match(
        lines[1], std::regex("Audit:[0-9]+,\\\\ACME\\\\Staff,user0000,,0,0,0,0,,0,0,0")))
        << lines[1];
    // -o:uw has no n: nothing was written back.
    EXPECT_TRUE(ReadValues(StaffUser(0), kAccounting).empty());
}

TEST(AuditRunTest, ReportFilesThatCannotBeCreatedAreNamed) {
    TempFolder folder;
    DirectoryFixture directory(StaffText(folder / "store", 1, {}));
    // The volume's folder is missing: neither file can be made, and both
    // lines name the path as configured and as the host has it.
    const std::string missing = folder / "missing";
    setenv("VELMORA_VOLUME_SYS", missing.c_str(), 1);
    std::string out;
    int status = audittest::RunAudit({"-d", "-q"}, folder.path(), &out);
    unsetenv("VELMORA_VOLUME_SYS");
    // Audited, but not every output was written: a status a script sees.
    ASSERT_EQ(2, status);
    EXPECT_EQ("\rQRTAUDIT: Cannot create the detailed report sys:/velmora/mail/dbf/qrtaudit.csv (" +
                  missing +
                  "/velmora/mail/dbf/qrtaudit.csv): No such file or directory\r\n"
                  "\rQRTAUDIT: Cannot create the summary log sys:/velmora/mail/dbf/qrtaudit.log (" +
                  missing + "/velmora/mail/dbf/qrtaudit.log): No such file or directory\r\n",
              out.substr(0, out.find("\rQRTAUDIT: Audit complete")));
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\rQRTAUDIT: Audit complete\\. Elapsed time: [0-9]+ seconds\\.\r\n"
                        "\rQRTAUDIT: Not written: the summary log, the detailed report\\.\r\n$")))
        << out;
}

// Holds the directory's write lock from outside, so that the child's first
// write-back waits (the directory waits up to ten seconds for a writer).
class WriteLock {
  public:
    explicit WriteLock(const std::string &path) {
        EXPECT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db_));
        EXPECT_EQ(SQLITE_OK, sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr));
    }
    void Release() {
        if (!db_) return;
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
        db_ = nullptr;
    }
    ~WriteLock() { Release(); }

  private:
    sqlite3 *db_ = nullptr;
};

// True once no signal is pending for pid (it has been delivered).
bool SignalsDelivered(pid_t pid) {
    for (int i = 0; i < 2000; i++) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool pending = false;
        while (std::getline(status, line))
            if ((line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) &&
                line.find_first_not_of("0\t ", 7) != std::string::npos)
                pending = true;
        if (!pending) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(AuditRunTest, SigtermFinishesTheCurrentUserClosesTheCsvAndWritesNoSummary) {
    TempFolder folder;
    DirectoryFixture directory(StaffText(folder / "store", 5, {"Audit:1,"}));
    std::string run = MakeRunFolder(folder);
    WriteLock lock(directory.dbPath());
    AuditChild child({"-d"}, run);
    // The first user's steps have begun; its write-back waits for the lock.
    ASSERT_TRUE(child.WaitForOutput("Progress:000000000000 (000/sec)")) << child.output();
    child.Signal(SIGTERM);
    // Once the handler has run, let the waiting write go through.
    EXPECT_TRUE(SignalsDelivered(child.pid()));
    lock.Release();
    int status = child.Finish();
    EXPECT_EQ(0, status);
    const std::string &out = child.output();
    const std::string failed = "\rQRTAUDIT: Failed to complete audit, error: -3!\r\n";
    ASSERT_GE(out.size(), failed.size());
    EXPECT_EQ(failed, out.substr(out.size() - failed.size())) << out;
    EXPECT_EQ(std::string::npos, out.find("ZOLT Audit Tool Results"));
    EXPECT_FALSE(audittest::Exists(RunLogPath(run)));

    // The CSV holds the header and the one finished user, closed whole.
    std::vector<std::string> lines = CrLfLines(ReadWholeFile(RunCsvPath(run)));
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[1].find(",user0000,"));
    // That user was written back in full; the others were not touched.
    std::vector<std::string> first = ReadValues(StaffUser(0), kAccounting);
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ(lines[1].substr(0, lines[1].size() - 3), first[0]);  // minus ",,," signup columns
    for (int i = 1; i < 5; i++)
        EXPECT_EQ(std::vector<std::string>{"Audit:1,"}, ReadValues(StaffUser(i), kAccounting)) << i;
}

TEST(AuditRunTest, KilledRunLeavesEachUserAsBeforeOrFullyUpdated) {
    TempFolder folder;
    const int users = 1500;
    const std::vector<std::string> before = {"Signup-EMail-Address: u@x.example", "Audit:1,",
                                             "Signup-Time: 2020-01-01"};
    DirectoryFixture directory(StaffText(folder / "store", users, before));
    std::string run = MakeRunFolder(folder);
    {
        // The write-back is committed in batches (1000 users, or fewer when
        // 200 ms pass first): by the 1101st user shown at least one batch
        // is in; the open one goes with the kill, whole.
        AuditChild child({}, run);
        ASSERT_TRUE(child.WaitForOutput("001100 (")) << child.output();
        child.Signal(SIGKILL);
        child.Finish();
    }
    int updated = 0;
    for (int i = 0; i < users; i++) {
        std::vector<std::string> values = ReadValues(StaffUser(i), kAccounting);
        if (values == before) continue;
        ASSERT_EQ(3u, values.size()) << i;
        EXPECT_EQ(before[0], values[0]);
        EXPECT_EQ(before[2], values[1]);
        EXPECT_TRUE(std::regex_match(values[2], std::regex("Audit:[0-9]+,"))) << values[2];
        updated++;
    }
    EXPECT_GT(updated, 0);
    EXPECT_LT(updated, users);
}

// Finds the record header bytes of the accounting value text in the
// database file: the serial types of the name column (a 23-byte text),
// the sequence number and the value, just before the record's body.
long FindValueType(const std::string &file, const std::string &value, unsigned char type) {
    size_t at = file.find(value);
    if (at == std::string::npos || at < 64) return -1;
    for (size_t p = at - 1; p > at - 64; p--)
        if (static_cast<unsigned char>(file[p]) == type &&
            static_cast<unsigned char>(file[p - 2]) == 2 * 23 + 13)
            return static_cast<long>(p);
    return -1;
}

void Checkpoint(const std::string &path) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr));
    sqlite3_close(db);
}

void PatchByte(const std::string &path, long offset, unsigned char byte) {
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_NE(nullptr, f);
    ASSERT_EQ(0, fseek(f, offset, SEEK_SET));
    ASSERT_EQ(1u, fwrite(&byte, 1, 1, f));
    fclose(f);
}

TEST(AuditRunTest, UserWhoseAccountingCannotBeReadIsNotWrittenBack) {
    TempFolder folder;
    const std::string marker = "Signup-Time: MARKER-0123456789";    // 30 bytes
    const unsigned char type = 2 * 30 + 13, damaged = 2 * 57 + 13;  // claims more than stored
    std::string text = ServerText(folder / "store", {kStaff});
    text += UserText(StaffUser(0), {std::string(kAccounting) + ": Signup-EMail-Address: a@x",
                                    std::string(kAccounting) + ": " + marker});
    text += UserText(StaffUser(1), {std::string(kAccounting) + ": Audit:9,"});
    DirectoryFixture directory(text);
    const std::vector<std::string> original = ReadValues(StaffUser(0), kAccounting);
    ASSERT_EQ(2u, original.size());

    // Damage the stored record of the marker value so that reading it fails.
    DDBClose();
    Checkpoint(directory.dbPath());
    long offset = FindValueType(ReadWholeFile(directory.dbPath()), marker, type);
    ASSERT_GT(offset, 0);
    PatchByte(directory.dbPath(), offset, damaged);
    DDBInit();
    int result = 0;
    ReadValues(StaffUser(0), kAccounting, &result);
    ASSERT_LT(result, 0) << "the damage did not make the read fail";
    DDBClose();

    std::string run = MakeRunFolder(folder);
    std::string out;
    ASSERT_EQ(2, audittest::RunAudit({"-q"}, run, &out));
    EXPECT_TRUE(std::regex_match(
        out, std::regex("\rQRTAUDIT: Accounting data of 1 users could not be read and was left "
                        "unchanged\\.\r\n"
                        "\rQRTAUDIT: Audit complete\\. Elapsed time: [0-9]+ seconds\\.\r\n"
                        "\rQRTAUDIT: Not written: the write-back of the audit values\\.\r\n")))
        << out;

    // Repair the byte: the user's values are exactly as they were.
    Checkpoint(directory.dbPath());
    offset = FindValueType(ReadWholeFile(directory.dbPath()), marker, damaged);
    ASSERT_GT(offset, 0) << "the damaged record was rewritten";
    PatchByte(directory.dbPath(), offset, type);
    DDBInit();
    EXPECT_EQ(original, ReadValues(StaffUser(0), kAccounting));
    // The other user was written back as usual.
    std::vector<std::string> other = ReadValues(StaffUser(1), kAccounting);
    ASSERT_EQ(1u, other.size());
    EXPECT_TRUE(std::regex_match(other[0], std::regex("Audit:[0-9]+,"))) << other[0];
}

}  // namespace
