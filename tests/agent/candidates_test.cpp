// Candidate collection and search execution over real index files built
// from a directory: prefix scans in key order, the 256-entry lists, long
// terms, duplicates, the personal address-book match, and what a search
// still answers when the index files are missing.
//
// Entries are queued into a Connection made here (no thread); the client
// write slot of the channel table records what FlushOutput writes.
#include "search/candidates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "directory.h"
#include "globals.h"
#include "ldap_wire.h"
#include "search/search.h"
#include "search_address_book.h"

namespace {

Bytes gWritten;

int RecordWrite(Connection *, unsigned char *bytes, int length, int) {
    gWritten.insert(gWritten.end(), bytes, bytes + length);
    return length;
}

const char kHeader[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

)";

const std::string kLongName = "Maximilian Alexander Fitzgerald-Worthingt";  // 41 characters

std::string StaffDirectory() {
    return std::string(kHeader) + R"(dn: \ACME\Staff\asmith
objectClass: User
Given Name: Alice
Surname: Smith
Full Name: Alice Smith

dn: \ACME\Staff\johnd
objectClass: User
Given Name: John

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith

dn: \ACME\Staff\maxfw
objectClass: User
Full Name: )" +
           kLongName + R"(

dn: \ACME\Staff\smithers
objectClass: User
)";
}

class Candidates : public ::testing::Test {
  protected:
    void SetUp() override {
        savedWrite_ = FuncTbl[SLOT_WRITE_CLIENT];
        FuncTbl[SLOT_WRITE_CLIENT] = RecordWrite;
        gWritten.clear();
        c_ = static_cast<Connection *>(calloc(1, sizeof(Connection)));
        ASSERT_NE(c_, nullptr);
        c_->socket = -1;
        c_->auxSocket = -1;
        c_->candidates =
            static_cast<unsigned int *>(calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int)));
    }
    void TearDown() override {
        if (c_->personalBook) DDBDestroyValueStruct(c_->personalBook);
        free(c_->personalCandidates);
        free(c_->candidates);
        free(c_);
        FuncTbl[SLOT_WRITE_CLIENT] = savedWrite_;
    }

    void GivePersonalBook(const std::vector<std::string> &values) {
        c_->personalBook = DDBInitValueStruct(nullptr, nullptr);
        for (const std::string &v : values) DDBAddValue(v.c_str(), c_->personalBook);
        c_->personalCandidates =
            static_cast<unsigned int *>(calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int)));
    }

    // Runs the search for the terms (one CollectCandidates each) and
    // returns the objectNames sent, in order.  Lists are emptied after, as
    // the search handling does.
    std::vector<std::string> Search(const std::vector<std::string> &terms, const char *base = "") {
        for (const std::string &t : terms) CollectCandidates(c_, t.c_str());
        EXPECT_EQ(ExecuteSearch(c_, 4, base), 1);
        EXPECT_EQ(FlushOutput(c_), 1);
        // Every pooled handle is back.
        EXPECT_EQ(LoadShared(&UIDCacheCount), 0);
        EXPECT_EQ(LoadShared(&DNCacheCount), 0);
        EXPECT_EQ(c_->pendingValues, nullptr);
        std::vector<std::string> names;
        ResponseReader reader(gWritten);
        LdapResponse m;
        while (reader.Next(&m)) {
            EXPECT_EQ(m.messageID, 4);
            names.push_back(m.objectName);
        }
        EXPECT_EQ(reader.error(), "");
        gWritten.clear();
        c_->candidateCount = 0;
        c_->personalCount = 0;
        return names;
    }

    Connection *c_ = nullptr;
    ChannelFunction savedWrite_ = nullptr;
};

using Names = std::vector<std::string>;

TEST_F(Candidates, PrefixScansInKeyOrderWithDuplicatesSentOnce) {
    SearchAddressBook book(StaffDirectory(), {"\\ACME\\Staff"});
    struct Case {
        std::vector<std::string> terms;
        Names sent;
    } cases[] = {
        // "Smith" twice (in the order the users were added), then smithers.
        {{"smi"}, {"cn=asmith", "cn=jsmith", "cn=smithers"}},
        {{"SMI"}, {"cn=asmith", "cn=jsmith", "cn=smithers"}},
        // John (johnd), John (jsmith), John Smith, johnd: each user once,
        // where first collected.
        {{"joh"}, {"cn=johnd", "cn=jsmith"}},
        {{"john s"}, {"cn=jsmith"}},
        // Terms in filter order, each user where first collected.
        {{"smithers", "alice", "smi"}, {"cn=smithers", "cn=asmith", "cn=jsmith"}},
        {{"x"}, {}},
        // An empty term collects every name.
        {{""}, {"cn=asmith", "cn=johnd", "cn=jsmith", "cn=maxfw", "cn=smithers"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.terms[0]);
        EXPECT_EQ(Search(k.terms), k.sent);
    }

    // Each user collected once however many of its names start with the
    // term, so that repeated names do not use up the list.
    CollectCandidates(c_, "joh");
    EXPECT_EQ(c_->candidateCount, 2);
    EXPECT_EQ(Search({}), Names({"cn=johnd", "cn=jsmith"}));
}

// Stored names hold at most 39 characters; a term is compared over its
// first 39, so a long term still finds the user whose long name it is.
TEST_F(Candidates, LongTermsAreComparedOverTheStoredLength) {
    SearchAddressBook book(StaffDirectory(), {"\\ACME\\Staff"});
    std::string stored = kLongName.substr(0, 39);
    struct Case {
        std::string term;
        Names sent;
    } cases[] = {
        {kLongName, {"cn=maxfw"}},
        {kLongName + " and more to make 60 characters", {"cn=maxfw"}},
        {stored, {"cn=maxfw"}},
        {stored + "zzzzzz", {"cn=maxfw"}},        // 45 characters, differing after the 39th
        {stored.substr(0, 38) + "x" + "ht", {}},  // differing at the 39th
        {stored.substr(0, 38), {"cn=maxfw"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.term);
        EXPECT_EQ(Search({k.term}), k.sent);
    }
}

TEST_F(Candidates, ListsHoldTwoHundredFiftySixEntries) {
    std::string text = kHeader;
    char name[16];
    for (int i = 0; i < 300; i++) {
        snprintf(name, sizeof name, "zz%03d", i);
        text += std::string("dn: \\ACME\\Staff\\") + name + "\nobjectClass: User\n\n";
    }
    SearchAddressBook book(text, {"\\ACME\\Staff"});
    std::vector<std::string> personal;
    for (int i = 0; i < 300; i++)
        personal.push_back("\rzz" + std::to_string(i) + "@p\rP\rQ\r\r\r\r\r\r\r\r");
    GivePersonalBook(personal);

    CollectCandidates(c_, "zz");
    EXPECT_EQ(c_->candidateCount, CANDIDATE_LIST_SIZE);
    EXPECT_EQ(c_->personalCount, CANDIDATE_LIST_SIZE);
    // Once full, later terms add nothing.
    CollectCandidates(c_, "zz29");
    EXPECT_EQ(c_->candidateCount, CANDIDATE_LIST_SIZE);
    EXPECT_EQ(c_->personalCount, CANDIDATE_LIST_SIZE);

    Names sent = Search({});
    ASSERT_EQ(sent.size(), 2u * CANDIDATE_LIST_SIZE);
    EXPECT_EQ(sent[0], "cn=zz000");
    EXPECT_EQ(sent[255], "cn=zz255");
    EXPECT_EQ(sent[256], "cn=P Q");  // personal entries follow the directory's
}

// Users whose names start with the term twice ("Kim" and "Kimball") take
// one place each: the list goes on to the users after them instead of
// filling up with repeats.
TEST_F(Candidates, EachUserTakesOnePlaceInTheList) {
    std::string text = kHeader;
    char name[16];
    for (int i = 0; i < 200; i++) {
        snprintf(name, sizeof name, "k%03d", i);
        text += std::string("dn: \\ACME\\Staff\\") + name +
                "\nobjectClass: User\nGiven Name: Kim\nSurname: Kimball\n\n";
    }
    for (int i = 0; i < 60; i++) {
        snprintf(name, sizeof name, "m%03d", i);
        text += std::string("dn: \\ACME\\Staff\\") + name +
                "\nobjectClass: User\nGiven Name: Kimberly\n\n";
    }
    SearchAddressBook book(text, {"\\ACME\\Staff"});
    CollectCandidates(c_, "kim");
    EXPECT_EQ(c_->candidateCount, CANDIDATE_LIST_SIZE);
    Names sent = Search({});
    ASSERT_EQ(sent.size(), (size_t)CANDIDATE_LIST_SIZE);
    EXPECT_EQ(sent[199], "cn=k199");
    EXPECT_EQ(sent[200], "cn=m000");
    EXPECT_EQ(sent[255], "cn=m055");
}

TEST_F(Candidates, UnknownEntryNumbersAreSkipped) {
    SearchAddressBook book(StaffDirectory(), {"\\ACME\\Staff"});
    c_->candidates[c_->candidateCount++] = 0x7fff0000u;  // no such DN record
    CollectCandidates(c_, "smithers");
    EXPECT_EQ(Search({}), Names({"cn=smithers"}));
}

// Fields 1 to 8 match at the start of any of their words, fields 9 and 10
// (and what follows the eleventh carriage return) anywhere; field 0 never.
// Both sides are folded as names are (accents, case, the German spelling),
// and a term is matched within one field.
TEST_F(Candidates, PersonalEntriesMatchByField) {
    SearchAddressBook book(StaffDirectory(), {"\\ACME\\Staff"}, "example.org", false);
    const std::string full = "field0\rmail@x\rGiven\rSur\r+44 1\rf5\rf6\rf7\rf8\rnine\rten\rafter";
    const std::string german =
        "f0\rm@x\rAnne-Marie\rMüller\r\rO'Brien\rDupont\r\r\rnotes: Café Lumière\r\r";
    struct Case {
        std::string value;
        const char *term;
        bool match;
    } cases[] = {
        {full, "mail", true},
        {full, "ail", false},
        {full, "giv", true},
        {full, "Giv", true},
        {full, "SUR", true},
        {full, "+44", true},
        {full, "f8", true},
        {full, "f5", true},
        {full, "field", false},
        {full, "ine", true},
        {full, "EN", true},
        {full, "fte", true},
        {full, "mail@x\rgiven", false},
        {german, "mu", true},
        {german, "MÜL", true},
        {german, "mueller", true},
        {german, "marie", true},
        {german, "ARIE", false},
        {german, "dupont", true},
        {german, "CAFE", true},
        {german, "lumi", true},
        {german, "umie", true},
        {german, "obri", true},
        {german, "brien", true},
        {german, "ller", false},
        {full, "", true},
        {full, "ive", false},
        {"nocarriagereturn", "", false},
        {"nocarriagereturn", "noc", false},
        {"a\rb", "b", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string("term '") + k.term + "' in '" + k.value + "'");
        GivePersonalBook({k.value});
        CollectCandidates(c_, k.term);
        EXPECT_EQ(c_->candidateCount, 0);  // no index file: no directory candidates
        EXPECT_EQ(c_->personalCount, k.match ? 1 : 0);
        c_->personalCount = 0;
        DDBDestroyValueStruct(c_->personalBook);
        c_->personalBook = nullptr;
        free(c_->personalCandidates);
        c_->personalCandidates = nullptr;
    }
}

// Without index files (before the first rebuild) a bound user's personal
// entries are still answered, in the order first collected.
TEST_F(Candidates, PersonalEntriesAnswerWithoutIndexFiles) {
    SearchAddressBook book(StaffDirectory(), {"\\ACME\\Staff"}, "example.org", false);
    GivePersonalBook({"\ra@x\rAnna\rSmith\r\r\r\r\r\r\r\r", "\rb@x\rBob\rSmithers\r\r\r\r\r\r\r\r",
                      "\rc@x\rCarl\rJones\r\r\r\r\r\r\r\r"});
    EXPECT_EQ(Search({"jones", "smi", "car"}),
              Names({"cn=Carl Jones", "cn=Anna Smith", "cn=Bob Smithers"}));
    // Two searches: the second answers for its own terms only.
    EXPECT_EQ(Search({"bob"}), Names({"cn=Bob Smithers"}));

    // With the files in place the directory's users come first.
    book.Rebuild();
    EXPECT_EQ(Search({"smi"}),
              Names({"cn=asmith", "cn=jsmith", "cn=smithers", "cn=Anna Smith", "cn=Bob Smithers"}));
}

}  // namespace
