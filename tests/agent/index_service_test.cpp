// The pair of index files going into service: both files are taken in
// whole when the pair goes into service (a file removed or replaced on disk
// right after a swap changes nothing served), and at the start a swap that
// a killed agent left half-done is finished or undone, so that a whole pair
// of one generation serves, or none.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "search_address_book.h"
#include "store/address_book.h"

namespace {

const char kHeader[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Staff\olduser
objectClass: User
Given Name: Olga

)";

const char kNewcomer[] = R"(dn: \ACME\Staff\newuser
objectClass: User
Given Name: Nora

)";

// The distinct entry numbers found for a name prefix (a user has several
// keys that start alike: the short name, the address), on one generation
// bound afresh.
int DistinctNamed(IndexGeneration **held, const char *term, unsigned int *list, int room) {
    int n = ScanNamePrefix(held, term, list, room);
    int kept = 0;
    for (int i = 0; i < n; i++) {
        bool seen = false;
        for (int j = 0; j < kept && !seen; j++) seen = list[j] == list[i];
        if (!seen) list[kept++] = list[i];
    }
    return kept;
}

int CountNamed(const char *term) {
    IndexGeneration *held = nullptr;
    unsigned int list[16];
    int n = DistinctNamed(&held, term, list, 16);
    LetGoIndexGeneration(&held);
    return n;
}

// The object names the DN file in service has for the users found by term.
std::vector<std::string> NamesFor(const char *term) {
    IndexGeneration *held = nullptr;
    unsigned int list[16];
    int n = DistinctNamed(&held, term, list, 16);
    DNRecord records[16];
    int next = 0;
    int found = n > 0 ? LookUpObjectNames(&held, list, n, &next, records, 16) : 0;
    LetGoIndexGeneration(&held);
    std::vector<std::string> names;
    for (int i = 0; i < found; i++) names.push_back(records[i].DN);
    return names;
}

class IndexServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        book_ =
            std::make_unique<SearchAddressBook>(kHeader, std::vector<std::string>{"\\ACME\\Staff"});
        oldUid_ = ReadWholeFile(Path(UID_FILE_NAME));
        oldDn_ = ReadWholeFile(Path(DN_FILE_NAME));
        ASSERT_FALSE(oldUid_.empty());
        ASSERT_EQ(book_->Import(kNewcomer), "");
        book_->Rebuild();
        newUid_ = ReadWholeFile(Path(UID_FILE_NAME));
        newDn_ = ReadWholeFile(Path(DN_FILE_NAME));
        ASSERT_NE(newUid_, oldUid_);
    }
    void TearDown() override { book_.reset(); }
    std::string Path(const char *name) const { return book_->dbfDir() + "/" + name; }

    std::unique_ptr<SearchAddressBook> book_;
    std::string oldUid_, oldDn_, newUid_, newDn_;
};

// Right after a swap, before any search has opened a handle, the files in
// service are removed or replaced on disk: the searches still get every
// entry, through handles opened after the change as before it.
TEST_F(IndexServiceTest, FilesChangedRightAfterASwapChangeNothingServed) {
    ASSERT_EQ(unlink(Path(UID_FILE_NAME).c_str()), 0);
    ASSERT_TRUE(WriteWholeFile(Path("other"), "not an index file"));
    ASSERT_EQ(rename(Path("other").c_str(), Path(DN_FILE_NAME).c_str()), 0);
    EXPECT_TRUE(IndexInService());
    EXPECT_EQ(NamesFor("olduser"), std::vector<std::string>({"\\ACME\\Staff\\olduser"}));
    EXPECT_EQ(NamesFor("newuser"), std::vector<std::string>({"\\ACME\\Staff\\newuser"}));
    // Handles opened afresh (the pools drained) read the same pair.
    DrainUIDPool();
    DrainDNPool();
    EXPECT_EQ(NamesFor("nora"), std::vector<std::string>({"\\ACME\\Staff\\newuser"}));
}

// The leftovers of a swap cut short at each of its steps (and of files
// damaged or missing besides), and what the start puts in service.
TEST_F(IndexServiceTest, HalfDoneSwapIsFinishedOrUndoneAtStart) {
    enum Served { OLD, NEW, NONE };
    // Contents: 'o' the old pair's file, 'n' the new pair's, 'x' damaged,
    // 0 absent.  Names: addruid.btr, addrdn.btr, .old, .old, .tmp, .tmp.
    struct Case {
        const char *name;
        char uid, dn, uidOld, dnOld, uidTmp, dnTmp;
        Served served;
    } cases[] = {
        {"a pair in service", 'o', 'o', 0, 0, 0, 0, OLD},
        {"a pair in service and a later cycle's work files", 'o', 'o', 0, 0, 'n', 'n', OLD},
        {"killed after the UID file was moved aside", 0, 'o', 'o', 0, 'n', 'n', OLD},
        {"killed after both were moved aside", 0, 0, 'o', 'o', 'n', 'n', OLD},
        {"killed after the new UID file took its name", 'n', 0, 'o', 'o', 0, 'n', NEW},
        {"killed before the old pair was removed", 'n', 'n', 'o', 'o', 0, 0, NEW},
        {"first swap, killed before any rename", 0, 0, 0, 0, 'n', 'n', NEW},
        {"first swap, killed after the UID rename", 'n', 0, 0, 0, 0, 'n', NEW},
        {"the new DN file damaged: undone", 'n', 0, 'o', 'o', 0, 'x', OLD},
        {"the old UID file damaged: finished", 0, 'o', 'x', 0, 'n', 'n', NEW},
        {"one file alone", 'o', 0, 0, 0, 0, 0, NONE},
        {"one file of each pair", 0, 0, 'o', 0, 0, 'n', NONE},
        {"nothing at all", 0, 0, 0, 0, 0, 0, NONE},
    };
    const char *names[6] = {UID_FILE_NAME, DN_FILE_NAME,  "addruid.old",
                            "addrdn.old",  UID_WORK_NAME, DN_WORK_NAME};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char contents[6] = {c.uid, c.dn, c.uidOld, c.dnOld, c.uidTmp, c.dnTmp};
        for (int i = 0; i < 6; i++) {
            unlink(Path(names[i]).c_str());
            bool uidFile = i % 2 == 0;
            std::string bytes;
            if (contents[i] == 'o') bytes = uidFile ? oldUid_ : oldDn_;
            if (contents[i] == 'n') bytes = uidFile ? newUid_ : newDn_;
            if (contents[i] == 'x') bytes = (uidFile ? oldUid_ : oldDn_).substr(0, 100);
            if (contents[i]) {
                ASSERT_TRUE(WriteWholeFile(Path(names[i]), bytes));
            }
        }
        EXPECT_EQ(PutIndexFilesInService(), c.served != NONE);
        EXPECT_EQ(IndexInService(), c.served != NONE);
        std::string uid = ReadWholeFile(Path(UID_FILE_NAME));
        std::string dn = ReadWholeFile(Path(DN_FILE_NAME));
        if (c.served == OLD) {
            EXPECT_TRUE(uid == oldUid_ && dn == oldDn_) << "not the old pair";
            EXPECT_EQ(CountNamed("olduser"), 1);
            EXPECT_EQ(CountNamed("newuser"), 0);
        } else if (c.served == NEW) {
            EXPECT_TRUE(uid == newUid_ && dn == newDn_) << "not the new pair";
            EXPECT_EQ(NamesFor("newuser"), std::vector<std::string>({"\\ACME\\Staff\\newuser"}));
        } else {
            // Nothing was renamed: no file of one generation was put beside
            // a file of the other.
            EXPECT_EQ(access(Path(UID_FILE_NAME).c_str(), F_OK) == 0, c.uid != 0);
            EXPECT_EQ(access(Path(DN_FILE_NAME).c_str(), F_OK) == 0, c.dn != 0);
        }
        if (c.served != NONE) {
            EXPECT_NE(access(Path("addruid.old").c_str(), F_OK), 0) << "the old pair is left";
            EXPECT_NE(access(Path("addrdn.old").c_str(), F_OK), 0) << "the old pair is left";
        }
    }
}

}  // namespace
