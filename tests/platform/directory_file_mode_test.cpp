// Modes of the directory's files: password hashes and personal address books
// live there, so a new database and its WAL and shared-memory files are
// readable by their owner only, whatever the umask; a mode the administrator
// chose for an existing file is never widened (nor narrowed).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

const char kText[] =
    "dn: \\ACME\n"
    "objectClass: Organization\n"
    "\n"
    "dn: \\ACME\\Staff\n"
    "objectClass: Container\n"
    "\n"
    "dn: \\ACME\\Staff\\jsmith\n"
    "objectClass: User\n"
    "Given Name: John\n"
    "userPassword: Secret-1\n";

// The permission bits of path, or -1 when it does not exist.
int ModeOf(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Sets the umask for one test and puts the old one back.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(saved_); }

  private:
    mode_t saved_;
};

TEST(DirectoryFileMode, NewDatabaseAndItsJournalFilesAreOwnerOnly) {
    UmaskGuard mask(0);               // the widest umask: nothing is taken away
    DirectoryFixture fixture(kText);  // the import creates the file
    EXPECT_EQ(ModeOf(fixture.dbPath()), 0600);
    // The open pool keeps the WAL and shared-memory files while it writes.
    ASSERT_EQ(WriteValues("\\ACME\\Staff\\jsmith", "Surname", {"Smith"}), 1);
    EXPECT_EQ(ModeOf(fixture.dbPath() + "-wal"), 0600);
    EXPECT_EQ(ModeOf(fixture.dbPath() + "-shm"), 0600);
}

TEST(DirectoryFileMode, EveryWayOfCreatingGivesOwnerOnly) {
    UmaskGuard mask(022);
    DirectoryFixture fixture("");
    std::string error;
    std::string created = fixture.folder() + "/created.db";
    ASSERT_EQ(DirectoryCreate(created, &error), 1) << error;
    EXPECT_EQ(ModeOf(created), 0600);
    std::string imported = fixture.folder() + "/imported.db";
    ASSERT_EQ(DirectoryImportText(imported, kText, "text", &error), 1) << error;
    EXPECT_EQ(ModeOf(imported), 0600);
    // A failed import into a new file leaves no file at all.
    std::string failed = fixture.folder() + "/failed.db";
    EXPECT_EQ(DirectoryImportText(failed, "dn: nonsense\n", "text", &error), 0);
    EXPECT_EQ(ModeOf(failed), -1);
}

TEST(DirectoryFileMode, ChangesKeepTheModeOfAnExistingFile) {
    UmaskGuard mask(0);
    DirectoryFixture fixture("");
    DDBClose();
    std::string error;
    // 0640: a site that lets its mail group read the directory; 0600: the
    // default.  Neither is touched by the changes an administrator makes.
    for (int mode : {0640, 0600}) {
        std::string path = fixture.folder() + "/kept-" + std::to_string(mode) + ".db";
        ASSERT_EQ(DirectoryImportText(path, kText, "text", &error), 1) << error;
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(
            DirectorySetAttribute(path, "\\ACME\\Staff\\jsmith", "Surname", {"Smith"}, &error), 1)
            << error;
        ASSERT_EQ(DirectorySetPassword(path, "\\ACME\\Staff\\jsmith", "Other-2", &error), 1)
            << error;
        ASSERT_EQ(DirectoryImportText(path,
                                      "dn: \\ACME\\Staff\\emiller\n"
                                      "objectClass: User\n",
                                      "more", &error),
                  1)
            << error;
        EXPECT_EQ(ModeOf(path), mode);
    }
}

}  // namespace
