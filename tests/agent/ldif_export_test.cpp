// The LDIF export written by the rebuild: the entry layout byte for byte,
// the base64 form of values that would break the file, an empty export,
// and failures to create or write the work file.
#include "store/ldif_export.h"

#include <signal.h>
#include <sys/resource.h>

#include "store/rebuild.h"
#include "store_fixture.h"

using namespace storetest;

namespace {

const char *const CONTAINERS =
    "dn: \\ACME\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n";

struct EntryCase {
    const char *what;
    const char *shortName;
    const char *attributes;  // import lines
    const char *entry;       // the expected entry, empty line included
};

// Users are enumerated in name order, so the file holds these in order.
const EntryCase ENTRY_CASES[] = {
    {"every attribute", "a01",
     "Given Name: John\nSurname: Smith\nFull Name: John Smith\n"
     "Velmora:EMail Address: john@acme.test\nTelephone Number: +1 555 0100\n",
     "dn: cn=John Smith,mail=john@acme.test\r\n"
     "cn: John Smith\r\n"
     "sn: Smith\r\n"
     "givenname: John\r\n"
     "mail: john@acme.test\r\n"
     "telephonenumber: +1 555 0100\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a01\r\n"
     "\r\n"},
    {"no full name, surname or telephone: eight lines", "a02",
     "Given Name: Ann\nVelmora:EMail Address: ann@acme.test\n",
     "dn: cn=a02,mail=ann@acme.test\r\n"
     "cn: a02\r\n"
     "givenname: Ann\r\n"
     "mail: ann@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a02\r\n"
     "\r\n"},
    {"no given name: the short name", "a03", "Surname: Ode\nVelmora:EMail Address: a03@acme.test\n",
     "dn: cn=a03,mail=a03@acme.test\r\n"
     "cn: a03\r\n"
     "sn: Ode\r\n"
     "givenname: a03\r\n"
     "mail: a03@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a03\r\n"
     "\r\n"},
    {"comma escaped inside the dn line", "a04",
     "Given Name: John\nFull Name: Smith, John\nVelmora:EMail Address: a04@acme.test\n",
     "dn: cn=Smith\\, John,mail=a04@acme.test\r\n"
     "cn: Smith, John\r\n"
     "givenname: John\r\n"
     "mail: a04@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a04\r\n"
     "\r\n"},
    {"no stored address: derived from the short name", "a05", "Given Name: Eve\n",
     "dn: cn=a05,mail=a05@example.org\r\n"
     "cn: a05\r\n"
     "givenname: Eve\r\n"
     "mail: a05@example.org\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a05\r\n"
     "\r\n"},
    {"line feed in the full name: dn and cn in base64", "a06",
     "Given Name: Lin\nFull Name:: TGluZQpCcmVhaw==\nVelmora:EMail Address: a06@acme.test\n",
     "dn:: Y249TGluZQpCcmVhayxtYWlsPWEwNkBhY21lLnRlc3Q=\r\n"
     "cn:: TGluZQpCcmVhaw==\r\n"
     "givenname: Lin\r\n"
     "mail: a06@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a06\r\n"
     "\r\n"},
    {"surname starting with a blank", "a07",
     "Given Name: Sam\nSurname:: IFNwYWNl\nVelmora:EMail Address: a07@acme.test\n",
     "dn: cn=a07,mail=a07@acme.test\r\n"
     "cn: a07\r\n"
     "sn:: IFNwYWNl\r\n"
     "givenname: Sam\r\n"
     "mail: a07@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a07\r\n"
     "\r\n"},
    {"given name starting with a colon", "a08",
     "Given Name: :colon\nVelmora:EMail Address: a08@acme.test\n",
     "dn: cn=a08,mail=a08@acme.test\r\n"
     "cn: a08\r\n"
     "givenname:: OmNvbG9u\r\n"
     "mail: a08@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a08\r\n"
     "\r\n"},
    {"mail starting with '<': escaped in the dn, base64 in mail", "a09",
     "Given Name: Al\nVelmora:EMail Address: <a09@acme.test>\n",
     "dn: cn=a09,mail=\\<a09@acme.test\\>\r\n"
     "cn: a09\r\n"
     "givenname: Al\r\n"
     "mail:: PGEwOUBhY21lLnRlc3Q+\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a09\r\n"
     "\r\n"},
    {"carriage return in the telephone number", "a10",
     "Given Name: Tel\nVelmora:EMail Address: a10@acme.test\nTelephone Number:: MQ0y\n",
     "dn: cn=a10,mail=a10@acme.test\r\n"
     "cn: a10\r\n"
     "givenname: Tel\r\n"
     "mail: a10@acme.test\r\n"
     "telephonenumber:: MQ0y\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a10\r\n"
     "\r\n"},
    {"carriage return in the full name", "a11",
     "Given Name: Cal\nFull Name:: Q2FycmlhZ2UNUmV0dXJu\nVelmora:EMail Address: a11@acme.test\n",
     "dn:: Y249Q2FycmlhZ2UNUmV0dXJuLG1haWw9YTExQGFjbWUudGVzdA==\r\n"
     "cn:: Q2FycmlhZ2UNUmV0dXJu\r\n"
     "givenname: Cal\r\n"
     "mail: a11@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a11\r\n"
     "\r\n"},
    {"DN specials, a leading '#' and a trailing blank escaped in the dn", "a12",
     "Given Name: Hash\nFull Name:: I0ErQjtDPUQiRVxGIA==\nVelmora:EMail Address: a12@acme.test\n",
     "dn: cn=\\#A\\+B\\;C\\=D\\\"E\\\\F\\ ,mail=a12@acme.test\r\n"
     "cn: #A+B;C=D\"E\\F \r\n"
     "givenname: Hash\r\n"
     "mail: a12@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a12\r\n"
     "\r\n"},
    {"a full name starting with a blank: escaped, not base64, in the dn", "a13",
     "Given Name: Lead\nFull Name:: IExlYWQ=\nVelmora:EMail Address: a13@acme.test\n",
     "dn: cn=\\ Lead,mail=a13@acme.test\r\n"
     "cn:: IExlYWQ=\r\n"
     "givenname: Lead\r\n"
     "mail: a13@acme.test\r\n"
     "objectclass: top\r\n"
     "objectclass: person\r\n"
     "o: \\ACME\\Staff\\a13\r\n"
     "\r\n"},
};

std::string Directory(const EntryCase *cases, size_t n) {
    std::string text = CONTAINERS;
    for (size_t i = 0; i < n; i++)
        text += std::string("dn: \\ACME\\Staff\\") + cases[i].shortName + "\nobjectClass: User\n" +
                cases[i].attributes + "\n";
    return text;
}

class LDIFExportTest : public StoreTest {
  protected:
    uint32_t nextUID_ = 1;
};

TEST_F(LDIFExportTest, EntriesAreWrittenLineByLine) {
    const size_t n = sizeof(ENTRY_CASES) / sizeof(ENTRY_CASES[0]);
    UseDirectory(Directory(ENTRY_CASES, n));
    SetContexts({"\\ACME\\Staff"});
    StoreShared(&DoLDIF, 1);
    RunRebuildCycle(&nextUID_);

    std::string ldif = ReadWholeFile(LDIF_DATABASE);
    std::string all;
    for (const EntryCase &c : ENTRY_CASES) {
        EXPECT_NE(ldif.find(c.entry), std::string::npos) << c.what << "\n" << ldif;
        all += c.entry;
    }
    EXPECT_EQ(ldif, all);
    EXPECT_FALSE(FileExists(LDIF_WORKBASE));
    EXPECT_EQ(LoadShared(&DoLDIF), 1);
}

TEST_F(LDIFExportTest, DirectoryWithoutUsersGivesAnEmptyExport) {
    UseDirectory(CONTAINERS);
    SetContexts({"\\ACME\\Staff"});
    ASSERT_FALSE(FileExists(LDIF_DATABASE));
    StoreShared(&DoLDIF, 1);
    RunRebuildCycle(&nextUID_);
    EXPECT_TRUE(FileExists(LDIF_DATABASE));
    EXPECT_EQ(ReadWholeFile(LDIF_DATABASE), "");
}

TEST_F(LDIFExportTest, OffWhenNotAskedFor) {
    UseDirectory(Directory(ENTRY_CASES, 1));
    SetContexts({"\\ACME\\Staff"});
    RunRebuildCycle(&nextUID_);
    EXPECT_FALSE(FileExists(LDIF_DATABASE));
    EXPECT_FALSE(FileExists(LDIF_WORKBASE));
}

// A work file that cannot be created turns the export off for good, with
// one log line; the index files are still rebuilt.
TEST_F(LDIFExportTest, WorkFileThatCannotBeCreatedTurnsTheExportOff) {
    UseDirectory(Directory(ENTRY_CASES, 2));
    SetContexts({"\\ACME\\Staff"});
    SetText(LDIF_WORKBASE, sizeof(LDIF_WORKBASE), root_ + "/no-such-folder/addrbook.wrk");
    StoreShared(&DoLDIF, 1);

    RunRebuildCycle(&nextUID_);
    EXPECT_EQ(LoadShared(&DoLDIF), 0);
    EXPECT_EQ(CountDNRecords(2), 2);
    RunRebuildCycle(&nextUID_);
    EXPECT_EQ(CountDNRecords(4), 2);  // second cycle: numbers 3 and 4

    std::string log = CapturedLog();
    const std::string line = "couldn't create " + root_ + "/no-such-folder/addrbook.wrk";
    size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
    EXPECT_FALSE(FileExists(LDIF_DATABASE));
}

// A disk that fills up during the export (here: a file size limit) leaves
// the previous export as it was and no work file behind.
TEST_F(LDIFExportTest, FailedWriteKeepsThePreviousExport) {
    UseDirectory(CONTAINERS);
    const std::string previous = "dn: cn=old,mail=old@acme.test\r\n\r\n";
    {
        FILE *f = fopen(LDIF_DATABASE, "w");
        ASSERT_NE(f, nullptr);
        fputs(previous.c_str(), f);
        fclose(f);
    }
    DDBValueStruct *vs = DDBInitValueStruct(nullptr, nullptr);
    ASSERT_NE(vs, nullptr);

    ASSERT_EQ(StartLDIFExport(), 1);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*savedHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int wrote = 1;
    for (int i = 0; i < 2000 && wrote; i++)
        wrote = WriteLDIFEntry("jsmith", "John", "Smith", "jsmith@acme.test",
                               "\\ACME\\Staff\\jsmith", "John Smith", vs);
    int finished = FinishLDIFExport();
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, savedHandler);
    DDBDestroyValueStruct(vs);

    EXPECT_EQ(wrote, 0);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(ReadWholeFile(LDIF_DATABASE), previous);
    EXPECT_FALSE(FileExists(LDIF_WORKBASE));
    EXPECT_NE(CapturedLog().find("LDIF export couldn't write " + std::string(LDIF_WORKBASE)),
              std::string::npos)
        << CapturedLog();
}

TEST_F(LDIFExportTest, EntryWithoutAStartedExportWritesNothing) {
    UseDirectory(CONTAINERS);
    DDBValueStruct *vs = DDBInitValueStruct(nullptr, nullptr);
    EXPECT_EQ(WriteLDIFEntry("a", "a", nullptr, "a@b", "\\ACME\\a", nullptr, vs), 0);
    EXPECT_EQ(FinishLDIFExport(), 0);
    DDBDestroyValueStruct(vs);
    EXPECT_FALSE(FileExists(LDIF_DATABASE));
}

}  // namespace
