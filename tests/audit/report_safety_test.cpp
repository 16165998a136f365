// The reports as a failing machine or a hostile folder meets them: a write
// that fails part-way (a full disk) leaves the previous report whole and no
// work file, a folder reached through a symbolic link is refused, every
// output that was not written is named and changes the exit status, and a
// mail folder that cannot be read is named instead of being counted small.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audit_test_support.h"
#include "directory_fixture.h"
#include "files.h"
#include "globals.h"
#include "options.h"
#include "report_file.h"
#include "reports.h"
#include "scan.h"
#include "store_space.h"

namespace {

using audittest::CrLfLines;
using audittest::ServerText;
using audittest::UserText;
using audittest::WriteFile;

const char kStaff[] = "\\ACME\\Staff";

// Names in folder that end in ".work": left-over work files.
std::vector<std::string> WorkFiles(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename();
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".work") == 0)
            names.push_back(name);
    }
    return names;
}

class ReportSafetyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        reports_ = folder_ / "reports";
        std::filesystem::create_directories(reports_);
        SetPaths(reports_);
        Progress = 0;
        Exiting = 0;
    }
    void TearDown() override {
        SetReportWriteLimitForTests(-1);
        Progress = 1;
        Detailed = 0;
    }
    void SetPaths(const std::string &folder) {
        snprintf(AuditLog, sizeof AuditLog, "%s", (folder + "/qrtaudit.log").c_str());
        snprintf(AuditDetails, sizeof AuditDetails, "%s", (folder + "/qrtaudit.csv").c_str());
    }
    // A detailed audit of the fixture, the screen in *screen.
    int Audit(std::string *screen) {
        Detailed = 1;
        testing::internal::CaptureStdout();
        int result = AuditUsers(audittest::kAgentName, 0, REPORT_DEFAULT);
        *screen = testing::internal::GetCapturedStdout();
        return result;
    }
    std::string Users(int n) {
        std::string text = ServerText(folder_ / "store", {kStaff});
        for (int i = 0; i < n; i++)
            text += UserText(std::string(kStaff) + "\\u" + std::to_string(i));
        return text;
    }
    TempFolder folder_;
    std::string reports_;
};

// A write that fails part-way, as on a full disk: each report is the
// previous one, byte for byte, no work file is left, and the run says
// which outputs failed and why.
TEST_F(ReportSafetyTest, FullDiskLeavesThePreviousReportsWhole) {
    DirectoryFixture directory(Users(40));
    std::string screen;
    ASSERT_EQ(1, Audit(&screen));
    ASSERT_EQ(0, FailedOutputs) << screen;
    const std::string log = ReadWholeFile(AuditLog), csv = ReadWholeFile(AuditDetails);
    ASSERT_EQ(41u, CrLfLines(csv).size());

    // The header fits, the rows do not: the CSV fails mid-row.
    SetReportWriteLimitForTests(300);
    EXPECT_EQ(1, Audit(&screen));
    EXPECT_EQ(OUTPUT_SUMMARY | OUTPUT_DETAILS, FailedOutputs) << screen;
    EXPECT_EQ(log, ReadWholeFile(AuditLog));
    EXPECT_EQ(csv, ReadWholeFile(AuditDetails));
    EXPECT_TRUE(WorkFiles(reports_).empty());
    EXPECT_NE(std::string::npos,
              screen.find(std::string("Cannot write the detailed report ") + AuditDetails +
                          ": No space left on device; the previous report is left as it was"))
        << screen;
    EXPECT_NE(std::string::npos,
              screen.find(std::string("Cannot write the summary log ") + AuditLog +
                          ": No space left on device; the previous log is left as it was"))
        << screen;

    // Room again: both are replaced (by new files: the same second may
    // give the same bytes).
    struct stat before, after;
    ASSERT_EQ(0, stat(AuditDetails, &before));
    SetReportWriteLimitForTests(-1);
    EXPECT_EQ(1, Audit(&screen));
    EXPECT_EQ(0, FailedOutputs);
    ASSERT_EQ(0, stat(AuditDetails, &after));
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_TRUE(WorkFiles(reports_).empty());
}

// The report folder, or a folder above it below the volume's, replaced by
// a link to another folder: nothing is written there, an existing file
// there keeps its bytes, and the line names the linked folder.
TEST_F(ReportSafetyTest, FolderReachedThroughALinkIsRefused) {
    DirectoryFixture directory(Users(1));
    const std::string elsewhere = folder_ / "elsewhere";
    WriteFile(elsewhere + "/qrtaudit.log", "precious\r\n");
    struct Case {
        const char *name;
        std::string linkAt;   // the folder replaced by a link
        std::string reports;  // the folder the report paths name
        const char *volume;   // VELMORA_VOLUME_SYS, or nullptr for plain paths
    };
    const std::string vol = folder_ / "vol";
    const Case cases[] = {
        {"report folder of a plain path", folder_ / "linked", folder_ / "linked", nullptr},
        {"report folder on the volume", vol + "/velmora/mail/dbf", "", "vol"},
        {"folder above it on the volume", vol + "/velmora", "", "vol"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(vol);
        std::filesystem::create_directories(std::filesystem::path(c.linkAt).parent_path());
        ASSERT_EQ(0, symlink(elsewhere.c_str(), c.linkAt.c_str()));
        if (c.volume) {
            setenv("VELMORA_VOLUME_SYS", vol.c_str(), 1);
            snprintf(AuditLog, sizeof AuditLog, "sys:/velmora/mail/dbf/qrtaudit.log");
            snprintf(AuditDetails, sizeof AuditDetails, "sys:/velmora/mail/dbf/qrtaudit.csv");
        } else {
            SetPaths(c.reports);
        }
        std::string screen;
        EXPECT_EQ(1, Audit(&screen));
        unsetenv("VELMORA_VOLUME_SYS");
        EXPECT_EQ(OUTPUT_SUMMARY | OUTPUT_DETAILS, FailedOutputs) << screen;
        EXPECT_EQ("precious\r\n", ReadWholeFile(elsewhere + "/qrtaudit.log"));
        EXPECT_FALSE(audittest::Exists(elsewhere + "/qrtaudit.csv"));
        EXPECT_TRUE(WorkFiles(elsewhere).empty());
        EXPECT_NE(std::string::npos,
                  screen.find("its folder " + c.linkAt + " is a symbolic link and is not followed"))
            << screen;
        std::filesystem::remove(c.linkAt);
    }
}

// Folders that are missing (a plain path's folder is not made) or a file
// where a folder should be: the outputs are named as not written, whoever
// runs the test (root ignores permissions, not these).
TEST_F(ReportSafetyTest, ReportsThatCannotBeCreatedAreFailedOutputs) {
    DirectoryFixture directory(Users(1));
    WriteFile(folder_ / "file", "not a folder");
    const struct {
        std::string folder;
        const char *reason;
    } cases[] = {
        {folder_ / "missing/reports", "No such file or directory"},
        {folder_ / "file", "Not a directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        SetPaths(c.folder);
        std::string screen;
        EXPECT_EQ(1, Audit(&screen));
        EXPECT_EQ(OUTPUT_SUMMARY | OUTPUT_DETAILS, FailedOutputs) << screen;
        EXPECT_NE(std::string::npos, screen.find(std::string("Cannot create the summary log ") +
                                                 AuditLog + ": " + c.reason))
            << screen;
    }
}

// A mail directory that cannot be read is named with the reason and
// counted, not measured as smaller without a word; a user without one is
// no finding.
TEST_F(ReportSafetyTest, UnreadableMailDirectoryIsNamed) {
    DirectoryFixture directory(Users(3));
    WriteFile(folder_ / "store/u0/INBOX.idx", "index");
    WriteFile(folder_ / "store/u1", "a file where the folder should be");
    std::string screen;
    ASSERT_EQ(1, Audit(&screen));
    EXPECT_NE(std::string::npos,
              screen.find("\\ACME\\Staff\\u1: 1 parts of the mail directory " + folder_.path() +
                          "/store/u1 could not be read (Not a directory); its SpaceUsed counts "
                          "only the rest."))
        << screen;
    EXPECT_EQ(std::string::npos, screen.find("u0:")) << screen;
    EXPECT_EQ(std::string::npos, screen.find("u2:")) << screen;
    EXPECT_NE(std::string::npos,
              screen.find("The mail directories of 1 users could not be read in full"))
        << screen;
}

// A subfolder that cannot be opened (here: no descriptor left, which holds
// for root as for anyone) is a gap of the walk, with its reason.
TEST(StoreWalkGapsTest, SubfolderThatCannotBeOpenedIsAGap) {
    TempFolder folder;
    const std::string top = folder / "mail";
    WriteFile(top + "/INBOX/1.msg", std::string(8192, 'x'));
    StoreWalkGaps gaps;
    unsigned long long whole = SumDirectoryBlocks(top.c_str(), &gaps);
    EXPECT_EQ(0u, gaps.count);
    EXPECT_EQ(0, gaps.firstError);

    // Leave exactly one free descriptor: the top opens, its subfolder not.
    struct rlimit saved;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    std::vector<int> held;
    struct rlimit tight = saved;
    tight.rlim_cur = 64;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));
    for (int i = 0; i < 64; i++) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    ASSERT_FALSE(held.empty());
    close(held.back());
    held.pop_back();
    unsigned long long partial = SumDirectoryBlocks(top.c_str(), &gaps);
    for (int fd : held) close(fd);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    EXPECT_EQ(1u, gaps.count);
    EXPECT_EQ(EMFILE, gaps.firstError);
    EXPECT_LT(partial, whole);

    // A missing directory is a user without mail; a file is a gap.
    SumDirectoryBlocks((folder / "none").c_str(), &gaps);
    EXPECT_EQ(0u, gaps.count);
    WriteFile(folder / "plain", "x");
    EXPECT_EQ(0u, SumDirectoryBlocks((folder / "plain").c_str(), &gaps));
    EXPECT_EQ(1u, gaps.count);
    EXPECT_EQ(ENOTDIR, gaps.firstError);
}

// Fields that would end the field or the row, or that a spreadsheet would
// take for a formula, are quoted as RFC 4180 says; all others stay as
// they were, byte for byte.
TEST(CsvQuotingTest, FieldsThatNeedQuotesGetThem) {
    const struct {
        const char *name;      // the user's short name
        const char *expected;  // the Name field as written
    } cases[] = {
        {"jsmith", "jsmith"},
        {"smith-jones", "smith-jones"},
        {"a=b", "a=b"},
        {"o'brien", "o'brien"},
        {"smith, john", "\"smith, john\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\r\nlines", "\"two\r\nlines\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"=HYPERLINK(\"x\")", "\"=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"+1\""},
        {"-2", "\"-2\""},
        {"@sum", "\"@sum\""},
        {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        UserAuditRecord user = {};
        user.name = c.name;
        AuditRowText row;
        StartAuditRow(&row, 7);
        AppendUserFields(&row, "\\ACME\\Staff", &user);
        EXPECT_EQ(std::string("Audit:7,\\ACME\\Staff,") + c.expected + ",,0,0,0,0,,0,0,0",
                  std::string(row.text, row.length));
        EXPECT_EQ(0, row.cutFields);
    }
}

TEST(CsvQuotingTest, SignupColumnsAreQuotedAsShown) {
    const struct {
        const char *email, *ip, *time;
        const char *expected;
    } cases[] = {
        {"a@x", "10.0.0.1", "2024-01-02", ",a@x,10.0.0.1,202 -01-02"},
        {"a,b@x", "", "", ",\"a,b@x\",,"},
        {"@x", "=1", "", ",\"@x\",\"=1\","},
        // The fourth character is shown as a blank: its comma is gone.
        {"", "", "202,x", ",,,202 x"},
        {"", "", "-2024", ",,,\"-20 4\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        UserAuditRecord user = {};
        user.signupEmail = c.email;
        user.signupIP = c.ip;
        user.signupTime = c.time;
        char *buffer = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&buffer, &size);
        WriteSignupColumns(out, &user);
        fclose(out);
        EXPECT_EQ(c.expected, std::string(buffer, size));
        free(buffer);
    }
}

// A field of quotes at the length limit: its quoted form is cut to the
// same limit, and the row keeps every field.
TEST(CsvQuotingTest, QuotedFieldKeepsWithinTheFieldLimit) {
    std::string name(AUDIT_FIELD_MAX, '"');
    UserAuditRecord user = {};
    user.name = name.c_str();
    AuditRowText row;
    StartAuditRow(&row, 7);
    AppendUserFields(&row, "\\ACME\\Staff", &user);
    EXPECT_EQ(0, row.truncated);
    EXPECT_EQ(1, row.cutFields);
    std::string text(row.text, row.length);
    std::string suffix = ",,0,0,0,0,,0,0,0";
    ASSERT_GT(text.size(), suffix.size());
    EXPECT_EQ(suffix, text.substr(text.size() - suffix.size()));
    size_t start = std::string("Audit:7,\\ACME\\Staff,").size();
    std::string field = text.substr(start, text.size() - suffix.size() - start);
    EXPECT_LE(field.size(), static_cast<size_t>(AUDIT_FIELD_MAX));
    EXPECT_EQ('"', field.front());
    EXPECT_EQ('"', field.back());
    EXPECT_EQ(0u, (field.size() - 2) % 2) << "a doubled quote was split";
}

// qrtaudit itself: a directory that cannot be opened is said to be so
// (not taken for a host without an RDVP agent), named without a password.
TEST(ReportSafetyRunTest, DirectoryThatCannotBeOpenedIsNamed) {
    TempFolder folder;
    const struct {
        std::string target;
        const char *shown;
    } cases[] = {
        {folder / "none.db", nullptr},
        {"postgresql://velmora:s3cretPW@127.0.0.1:1/directory", "PostgreSQL 127.0.0.1:1/directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.target);
        setenv("VELMORA_DIRECTORY", c.target.c_str(), 1);
        std::string out;
        EXPECT_EQ(AUDIT_EXIT_CANNOT_RUN, audittest::RunAudit({"-q"}, folder.path(), &out));
        EXPECT_EQ("\rQRTAUDIT: Cannot open the directory database " +
                      std::string(c.shown ? c.shown : c.target.c_str()) +
                      "; nothing was audited\r\n",
                  out);
    }
    unsetenv("VELMORA_DIRECTORY");
}

// A real full disk, where a small tmpfs can be mounted (root): the reports
// live on it; once it is full, the run exits 2, says "No space left on
// device" for each report, and the previous reports are whole.  The
// directory lives elsewhere, so the audit itself runs.
TEST(ReportSafetyRunTest, FullTmpfsLeavesThePreviousReports) {
    TempFolder folder;
    const std::string volume = folder / "volume";
    std::filesystem::create_directories(volume);
    if (geteuid() != 0 || mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here; the write limit of the tests stands in";
    struct Unmount {
        std::string path;
        ~Unmount() { umount(path.c_str()); }
    } unmount{volume};
    std::string text = ServerText(folder / "store", {kStaff});
    for (int i = 0; i < 20; i++) text += UserText(std::string(kStaff) + "\\u" + std::to_string(i));
    DirectoryFixture directory(text);
    DDBClose();
    setenv("VELMORA_VOLUME_SYS", volume.c_str(), 1);
    std::string out;
    EXPECT_EQ(0, audittest::RunAudit({"-q", "-d", "-o:u"}, folder.path(), &out)) << out;
    const std::string dbf = volume + "/velmora/mail/dbf";
    const std::string log = ReadWholeFile(dbf + "/qrtaudit.log");
    const std::string csv = ReadWholeFile(dbf + "/qrtaudit.csv");
    ASSERT_EQ(21u, CrLfLines(csv).size());

    // Fill it to the last block.
    {
        std::string chunk(4096, 'f');
        FILE *fill = fopen((volume + "/fill").c_str(), "wb");
        ASSERT_NE(nullptr, fill);
        for (int i = 0; i < 1000 && fwrite(chunk.data(), 1, chunk.size(), fill) == chunk.size();
             i++) {
        }
        fclose(fill);
    }
    int status = audittest::RunAudit({"-q", "-d", "-o:u"}, folder.path(), &out);
    unsetenv("VELMORA_VOLUME_SYS");
    EXPECT_EQ(AUDIT_EXIT_OUTPUT_FAILED, status) << out;
    EXPECT_NE(std::string::npos, out.find("No space left on device")) << out;
    EXPECT_NE(std::string::npos,
              out.find("\rQRTAUDIT: Not written: the summary log, the detailed report.\r\n"))
        << out;
    EXPECT_EQ(std::string::npos, out.find("local RDVP agent")) << out;
    EXPECT_EQ(log, ReadWholeFile(dbf + "/qrtaudit.log"));
    EXPECT_EQ(csv, ReadWholeFile(dbf + "/qrtaudit.csv"));
    EXPECT_TRUE(WorkFiles(dbf).empty());
    DDBInit();
}

}  // namespace
