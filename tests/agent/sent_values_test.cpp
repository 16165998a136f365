// What goes out of a directory entry, in both modes: every value at most
// the bound (1 KiB by default) and in UTF-8 (a Latin-1 letter converted, any
// other byte that is no UTF-8 replaced with U+FFFD), and no entry for a
// user whose object is gone from the directory, however its index names
// still lead to it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "directory_admin.h"
#include "globals.h"
#include "ldap_clients.h"
#include "search/user_entries.h"
#include "search_address_book.h"

namespace lc = ldap_clients;

namespace {

const std::string kLongSurname(5000, 'S');

std::string Directory() {
    return "dn: \\ACME\nobjectClass: Organization\n\ndn: \\ACME\\Staff\nobjectClass: Container\n"
           "\ndn: \\ACME\\Staff\\long\nobjectClass: User\nGiven Name: Lon\nSurname: " +
           kLongSurname +
           "\n\ndn: \\ACME\\Staff\\latin\nobjectClass: User\nGiven Name: Rene\n"
           "\ndn: \\ACME\\Staff\\jokafor\nobjectClass: User\nGiven Name: James\n"
           "Surname: Okafor\n";
}

class SentValues : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        saved_ = StandardSearchMode;
        savedBound_ = SentValueMax;
        StandardSearchMode = GetParam();
        SentValueMax = 0;  // the default, read again
    }
    void TearDown() override {
        StandardSearchMode = saved_;
        SentValueMax = savedBound_;
    }
    int saved_ = 0, savedBound_ = 0;
};

TEST_P(SentValues, AreBoundedAndUTF8) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    std::vector<lc::Entry> entries = client.Search("", "(givenName=lon*)");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Get("sn"), std::string(SENT_VALUE_DEFAULT_MAX, 'S'));
    EXPECT_EQ(entries[0].Get("cn").size(), (size_t)SENT_VALUE_DEFAULT_MAX);
    EXPECT_EQ(entries[0].Get("givenName"), "Lon");

    // Written as bytes: a Latin-1 e-acute, then a C1 control; valid UTF-8.
    std::string error;
    ASSERT_EQ(DirectorySetAttribute(book.dbPath(), "\\ACME\\Staff\\latin", "Given Name",
                                    {"Ren\xe9\x85"}, &error),
              1)
        << error;
    ASSERT_EQ(DirectorySetAttribute(book.dbPath(), "\\ACME\\Staff\\latin", "Surname",
                                    {"Z\xc3\xbcrich"}, &error),
              1)
        << error;
    entries = client.Search("", "(givenName=ren*)");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Get("givenName"), "Ren\xc3\xa9\xef\xbf\xbd");
    EXPECT_EQ(entries[0].Get("sn"), "Z\xc3\xbcrich");
}

TEST_P(SentValues, AUserGoneFromTheDirectoryIsNotMadeUp) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    // Once kept, then deleted: the index (not rebuilt) still names it.
    EXPECT_EQ(lc::Dns(client.Search("", "(cn=jokafor*)")),
              std::vector<std::string>({"cn=jokafor"}));
    std::string error;
    ASSERT_EQ(DirectoryDeleteObject(book.dbPath(), "\\ACME\\Staff\\jokafor", &error), 1) << error;
    for (const char *filter : {"(cn=jokafor*)", "(|(cn=jokafor*)(givenName=james*))"}) {
        SCOPED_TRACE(filter);
        EXPECT_TRUE(client.Search("", filter).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SentValues, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param ? "Standard" : "Default";
                         });

}  // namespace
