// The LDIF export's work file against links planted under its name: the
// agent creates it afresh, never through a symbolic link, so the link's
// target is never written; the finished export is readable by owner and
// group only.
#include <sys/stat.h>
#include <unistd.h>

#include "store/rebuild.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

const char *const kDirectory =
    "dn: \\ACME\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\n"
    "Velmora:EMail Address: john@acme.test\n\n";

class LDIFWorkFileTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        UseDirectory(kDirectory);
        SetContexts({"\\ACME\\Staff"});
        StoreShared(&DoLDIF, 1);
        previousMask_ = umask(022);
    }
    void TearDown() override {
        umask(previousMask_);
        StoreTest::TearDown();
    }
    mode_t Mode(const std::string &path) {
        struct stat st;
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return st.st_mode & 07777;
    }
    uint32_t nextUID_ = 1;
    mode_t previousMask_ = 0;
};

TEST_F(LDIFWorkFileTest, PlantedLinksAreNeverFollowed) {
    // A link to a file that exists, and a dangling one whose target a
    // plain open would create.
    const std::string victim = root_ + "/victim.txt", absent = root_ + "/created-by-link";
    const struct {
        const char *what;
        std::string target;
    } cases[] = {{"link to a file", victim}, {"dangling link", absent}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(WriteWholeFile(victim, "precious\n"));
        chmod(victim.c_str(), 0600);
        unlink(LDIF_WORKBASE);
        ASSERT_EQ(0, symlink(c.target.c_str(), LDIF_WORKBASE));

        RunRebuildCycle(&nextUID_);
        EXPECT_EQ("precious\n", ReadWholeFile(victim));
        EXPECT_EQ(0600u, Mode(victim));
        EXPECT_FALSE(FileExists(absent));
        // The link was taken away and the export written all the same.
        EXPECT_FALSE(FileExists(LDIF_WORKBASE));
        EXPECT_NE(std::string::npos, ReadWholeFile(LDIF_DATABASE).find("mail: john@acme.test"));
        EXPECT_EQ(1, LoadShared(&DoLDIF));
    }
}

TEST_F(LDIFWorkFileTest, LinkInPlaceOfTheExportIsReplacedNotFollowed) {
    const std::string victim = root_ + "/victim.txt";
    ASSERT_TRUE(WriteWholeFile(victim, "precious\n"));
    ASSERT_EQ(0, symlink(victim.c_str(), LDIF_DATABASE));
    RunRebuildCycle(&nextUID_);
    EXPECT_EQ("precious\n", ReadWholeFile(victim));
    struct stat st;
    ASSERT_EQ(0, lstat(LDIF_DATABASE, &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The export lists every user, hidden ones too: 0640, also when an older
// export was readable by everyone and when a stale work file was left.
TEST_F(LDIFWorkFileTest, ExportIsCreatedForOwnerAndGroup) {
    ASSERT_TRUE(WriteWholeFile(LDIF_DATABASE, "old\r\n\r\n"));
    chmod(LDIF_DATABASE, 0644);
    ASSERT_TRUE(WriteWholeFile(LDIF_WORKBASE, "stale"));
    chmod(LDIF_WORKBASE, 0666);
    RunRebuildCycle(&nextUID_);
    EXPECT_EQ(0640u, Mode(LDIF_DATABASE));
    EXPECT_NE(std::string::npos, ReadWholeFile(LDIF_DATABASE).find("cn: jsmith"));
}

}  // namespace
