// qrtaudit's reports on the volume sys:: a run from any working folder
// writes them under the state folder (the directory database's folder, or
// VELMORA_VOLUME_SYS), making the folders below it, and a message store
// named by volume is found on the host.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <regex>
#include <string>

#include "audit_test_support.h"
#include "directory_fixture.h"

namespace {

using audittest::UserText;
using audittest::WriteFile;

const char kStaff[] = "\\ACME\\Staff";

mode_t Mode(const std::string &path) {
    struct stat st;
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

TEST(VolumeReports, ReportsLandUnderTheStateFolderWhateverTheWorkingFolder) {
    TempFolder folder;
    // The store is named by volume too: sys:/mail is <state folder>/mail.
    DirectoryFixture directory(audittest::ServerText("sys:/mail", {kStaff}) +
                               UserText(std::string(kStaff) + "\\alice"));
    const std::string state = audittest::SysVolumeFolder();
    WriteFile(state + "/mail/alice/cur/1", std::string(40000, 'm'));
    mode_t mask = umask(022);

    const struct {
        const char *name;
        const char *workingFolder;
    } cases[] = {{"from /", "/"}, {"from the temporary folder", "."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string run = std::string(c.workingFolder) == "." ? folder.path() : c.workingFolder;
        std::string out;
        ASSERT_EQ(0, audittest::RunAudit({"-q", "-d"}, run, &out));
        EXPECT_NE(std::string::npos, out.find("Audit complete")) << out;
        const std::string dbf = state + "/velmora/mail/dbf";
        EXPECT_EQ(0750u, Mode(dbf));
        EXPECT_EQ(0640u, Mode(dbf + "/qrtaudit.log"));
        EXPECT_EQ(0640u, Mode(dbf + "/qrtaudit.csv"));
        EXPECT_NE(std::string::npos, ReadWholeFile(dbf + "/qrtaudit.log").find("Control ID:"));
        // SpaceUsed of alice: her folder under the mapped store was measured.
        EXPECT_TRUE(std::regex_search(ReadWholeFile(dbf + "/qrtaudit.csv"),
                                      std::regex(",alice,([^,]*,){8}[1-9][0-9]*,")))
            << ReadWholeFile(dbf + "/qrtaudit.csv");
        EXPECT_FALSE(audittest::Exists(run + "/sys:"));
    }

    // The setting moves the volume.
    const std::string elsewhere = folder / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    setenv("VELMORA_VOLUME_SYS", elsewhere.c_str(), 1);
    std::string out;
    int status = audittest::RunAudit({"-q"}, folder.path(), &out);
    unsetenv("VELMORA_VOLUME_SYS");
    EXPECT_EQ(0, status);
    EXPECT_NE(std::string::npos,
              ReadWholeFile(elsewhere + "/velmora/mail/dbf/qrtaudit.log").find("Control ID:"))
        << out;
    umask(mask);
}

}  // namespace
