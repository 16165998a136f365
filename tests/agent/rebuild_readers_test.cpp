// The rebuild's directory readers: a scan read by reader threads ahead of
// the writer makes the same index records, in the same order, with the
// same entry numbers, the same LDIF export and the same cycle line as the
// rebuild thread reading for itself; a list that breaks off while readers
// run still keeps the files in service.
#include <stdio.h>

#include <string>
#include <vector>

#include "../../platform/directory/directory_testing.h"
#include "store/rebuild.h"
#include "store/rebuild_scan.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

// About ten batches over three contexts (one of them named twice, one
// missing), with every kind of object the scan tells apart: users with and
// without given names, surnames equal to the short name but for case,
// disabled ones, derived and stored addresses, names too long to index,
// personal address books, and names that many users share (duplicate keys,
// whose order is the order of insertion).
std::string MixedDirectory() {
    std::string text =
        "dn: \\ACME\nobjectClass: Container\n\n"
        "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
        "dn: \\ACME\\Sales\nobjectClass: Container\nVelmora:Domain: sales.example\n\n"
        "dn: \\ACME\\Sales\\East\nobjectClass: Container\n\n";
    const char *given[] = {"John", "Mary", "Li", "Olga"};
    const char *surname[] = {"Smith", "Jones", "Wang"};
    for (int i = 0; i < 640; i++) {
        const char *container = i % 3 == 0   ? "\\ACME\\Sales\\East"
                                : i % 3 == 1 ? "\\ACME\\Sales"
                                             : "\\ACME\\Staff";
        char shortName[32];
        snprintf(shortName, sizeof(shortName), "u%04d", i);
        std::string user =
            std::string("dn: ") + container + "\\" + shortName + "\nobjectClass: User\n";
        if (i % 7 != 0) user += std::string("Given Name: ") + given[i % 4] + "\n";
        if (i % 11 == 0)
            user += std::string("Surname: U") + (shortName + 1) + "\n";
        else if (i % 5 != 0)
            user += std::string("Surname: ") + surname[i % 3] + "\n";
        if (i % 4 == 0)
            user += std::string("Full Name: ") + given[i % 4] + " " + surname[i % 3] + "\n";
        if (i % 6 == 0)
            user += std::string("Velmora:EMail Address: ") + shortName + "@stored.example\n";
        if (i % 9 == 0) user += "Telephone Number: +44 20 7946 " + std::to_string(1000 + i) + "\n";
        if (i % 13 == 0) user += "Velmora:Messaging Disabled: 1\n";
        if (i % 17 == 0) user += "Velmora:Messaging Disabled: 0\n";
        if (i % 10 == 0) user += "Velmora:Addressbook: a@example.org\rA\rB\r\r\r\r\r\r\r\r\r\n";
        text += user + "\n";
    }
    text += "dn: \\ACME\\Staff\\" + std::string(245, 'x') + "\nobjectClass: User\n\n";
    return text;
}

struct RebuildResult {
    uint32_t nextUID = 1;
    std::vector<std::string> uidRecords;  // in key order
    std::vector<std::string> dnRecords;   // by entry number
    std::string uidFile;                  // the files as they lie on disk
    std::string dnFile;
    std::string ldif;
    std::string cycleLine;
};

class RebuildReadersTest : public StoreTest {
  protected:
    void TearDown() override {
        SetScanReaders(-1);
        StoreShared(&DoPersonal, 0);
        DDBTestSetFault(DDB_FAULT_NONE, 0);
        StoreTest::TearDown();
    }

    // One cycle from entry number 1 with the given readers, and what it left.
    RebuildResult Rebuild(int readers) {
        RebuildResult r;
        SetScanReaders(readers);
        size_t logBefore = CapturedLog().size();
        RunRebuildCycle(&r.nextUID);
        std::string log = CapturedLog().substr(logBefore);
        size_t at = log.find("Rebuild: ");
        if (at != std::string::npos) {
            r.cycleLine = log.substr(at, log.find('\n', at) - at);
            // The time taken differs from run to run.
            r.cycleLine = r.cycleLine.substr(0, r.cycleLine.find(" books,"));
        }
        EXPECT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &r.uidRecords, true), 0);
        for (uint32_t uid = 1; uid < r.nextUID; uid++) {
            std::string raw;
            EXPECT_EQ(ReadDNRecord(IndexPath(DN_FILE_NAME), uid, &raw), 0) << uid;
            r.dnRecords.push_back(raw);
        }
        r.uidFile = ReadWholeFile(IndexPath(UID_FILE_NAME));
        r.dnFile = ReadWholeFile(IndexPath(DN_FILE_NAME));
        r.ldif = ReadWholeFile(LDIF_DATABASE);
        return r;
    }
};

TEST_F(RebuildReadersTest, ReadersMakeTheSameBookAsTheRebuildThreadAlone) {
    UseDirectory(MixedDirectory());
    SetContexts({"\\ACME\\Sales", "\\ACME\\Staff", "\\ACME\\Missing", "\\ACME\\Sales\\East",
                 "\\ACME\\Sales"});
    StoreShared(&DoLDIF, 1);
    StoreShared(&DoPersonal, 1);

    RebuildResult alone = Rebuild(0);
    ASSERT_GT(alone.nextUID, 600u) << CapturedLog();
    ASSERT_FALSE(alone.cycleLine.empty()) << CapturedLog();
    EXPECT_NE(alone.ldif.find("telephonenumber: +44 20 7946 1009"), std::string::npos);
    EXPECT_NE(alone.ldif.find("@sales.example"), std::string::npos);

    for (int readers : {1, 2, SCAN_READERS_MAX}) {
        SCOPED_TRACE(readers);
        RebuildResult ahead = Rebuild(readers);
        EXPECT_EQ(ahead.nextUID, alone.nextUID);
        EXPECT_EQ(ahead.cycleLine, alone.cycleLine);
        ASSERT_EQ(ahead.uidRecords.size(), alone.uidRecords.size());
        for (size_t i = 0; i < alone.uidRecords.size(); i++)
            ASSERT_EQ(ahead.uidRecords[i], alone.uidRecords[i]) << "record " << i;
        EXPECT_EQ(ahead.dnRecords, alone.dnRecords);
        EXPECT_EQ(ahead.ldif, alone.ldif);
        // The same inserts in the same order: the same files.
        EXPECT_TRUE(ahead.uidFile == alone.uidFile);
        EXPECT_TRUE(ahead.dnFile == alone.dnFile);
    }
    // The name too long to index is logged once per cycle, as before.
    std::string log = CapturedLog();
    size_t lines = 0;
    for (size_t at = log.find("name longer than 255"); at != std::string::npos;
         at = log.find("name longer than 255", at + 1))
        lines++;
    EXPECT_EQ(lines, 4u);
}

TEST_F(RebuildReadersTest, AListThatBreaksOffWhileReadersRunKeepsTheFilesInService) {
    UseDirectory(MixedDirectory());
    SetContexts({"\\ACME\\Sales", "\\ACME\\Staff"});
    RebuildResult good = Rebuild(SCAN_READERS_MAX);
    ASSERT_GT(good.uidRecords.size(), 0u);

    // The second list (Staff) fails at its first batch of names: by then
    // readers have read, and the writer has written, the users of Sales.
    DDBTestSetFault(DDB_FAULT_ENUM_BATCH, 1);
    uint32_t next = 1;
    RunRebuildCycle(&next);
    DDBTestSetFault(DDB_FAULT_NONE, 0);
    EXPECT_NE(CapturedLog().find("the address book in service is kept"), std::string::npos)
        << CapturedLog();
    std::vector<std::string> records;
    ASSERT_EQ(ReadUIDRecords(IndexPath(UID_FILE_NAME), &records, true), 0);
    EXPECT_EQ(records, good.uidRecords);
}

}  // namespace
