// What a rebuild cycle tells the operator (one LOG_INFO line: users
// indexed, personal address books, duration, whether the new files serve)
// and the modes of the index files it writes (0640, whatever the umask).
#include <sys/stat.h>

#include <regex>
#include <string>

#include "../../platform/btrieve/btrieve_testing.h"
#include "store/rebuild.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

const char *const STAFF =
    "dn: \\ACME\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n";

// Four users: one with a personal address book, one disabled (not
// indexed), two plain.
std::string FourUsers() {
    return std::string(STAFF) +
           "dn: \\ACME\\Staff\\anna\nobjectClass: User\nVelmora:EMail Address: anna@acme.test\n"
           "Velmora:Addressbook:: MA1tYXJ5QGV4YW1wbGUub3JnDU1hcnkNU21pdGgNDQ0NDQ0NDQ==\n\n"
           "dn: \\ACME\\Staff\\bert\nobjectClass: User\nVelmora:EMail Address: bert@acme.test\n\n"
           "dn: \\ACME\\Staff\\carl\nobjectClass: User\nVelmora:EMail Address: carl@acme.test\n"
           "Velmora:Messaging Disabled: 1\n\n"
           "dn: \\ACME\\Staff\\dora\nobjectClass: User\nVelmora:EMail Address: dora@acme.test\n\n";
}

class RebuildReportTest : public StoreTest {
  protected:
    // The rebuild's report line of the last cycle run.
    std::string CycleLine() {
        size_t before = CapturedLog().size();
        RunRebuildCycle(&nextUID_);
        std::string log = CapturedLog().substr(before);
        std::smatch m;
        std::regex line("Rebuild: [^\n]*");
        return std::regex_search(log, m, line) ? m.str() : "(no line) " + log;
    }
    uint32_t nextUID_ = 1;
};

TEST_F(RebuildReportTest, EachCycleReportsUsersPersonalBooksAndDuration) {
    UseDirectory(FourUsers());
    SetContexts({"\\ACME\\Staff"});
    int savedPersonal = DoPersonal;
    struct Case {
        int doPersonal;
        int fault;
        const char *expected;
    } cases[] = {
        {1, BTRV_FAULT_NONE,
         "Rebuild: 3 users indexed, 1 personal address books, [0-9]+\\.[0-9]{3} s; "
         "the new index files are in service"},
        // Personal books are not read when they are not served.
        {0, BTRV_FAULT_NONE,
         "Rebuild: 3 users indexed, 0 personal address books, [0-9]+\\.[0-9]{3} s; "
         "the new index files are in service"},
        {1, BTRV_FAULT_COMMIT_FAILS,
         "Rebuild: 3 users indexed, 1 personal address books, [0-9]+\\.[0-9]{3} s; "
         "the index files in service were kept"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.expected);
        DoPersonal = k.doPersonal;
        BtrvTestSetFault(k.fault);
        std::string line = CycleLine();
        BtrvTestSetFault(BTRV_FAULT_NONE);
        EXPECT_TRUE(std::regex_match(line, std::regex(k.expected))) << line;
    }
    DoPersonal = savedPersonal;
    // Contexts that name nothing index nobody, and say so.
    SetContexts({});
    EXPECT_TRUE(std::regex_match(
        CycleLine(), std::regex("Rebuild: 0 users indexed, 0 personal address books, .*")));
}

TEST_F(RebuildReportTest, IndexFilesAreReadableByOwnerAndGroupOnly) {
    UseDirectory(FourUsers());
    SetContexts({"\\ACME\\Staff"});
    for (mode_t mask : {(mode_t)022, (mode_t)077, (mode_t)0}) {
        SCOPED_TRACE(mask);
        mode_t saved = umask(mask);
        RunRebuildCycle(&nextUID_);
        umask(saved);
        for (const char *name : {UID_FILE_NAME, DN_FILE_NAME}) {
            struct stat st;
            ASSERT_EQ(stat(IndexPath(name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & 07777, (mode_t)0640) << name;
        }
    }
}

}  // namespace
