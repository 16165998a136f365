// Texts the agent sends are valid UTF-8: a byte outside a valid sequence
// is read as Latin-1, valid UTF-8 and ASCII go unchanged.  A table of
// texts, then the fault as a client met it: a personal given name with
// the byte 0xFC, and a directory user's Latin-1 names, over libldap.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "globals.h"
#include "ldap_clients.h"
#include "search_address_book.h"

namespace lc = ldap_clients;

namespace {

std::string Repaired(const std::string &text) {
    std::string out(RepairedUTF8Length(text.data(), text.size()), '?');
    EXPECT_EQ(RepairUTF8(&out[0], text.data(), text.size()), out.size());
    EXPECT_TRUE(IsValidUTF8(out.data(), out.size())) << out;
    return out;
}

TEST(Utf8, OffendingBytesAreReadAsLatin1) {
    struct Case {
        const char *what;
        std::string text;
        bool valid;
        std::string sent;
    } cases[] = {
        {"ASCII", "John Smith", true, "John Smith"},
        {"empty", "", true, ""},
        {"two-byte UTF-8", "M\xc3\xbcller", true, "M\xc3\xbcller"},
        {"three-byte UTF-8", "\xe2\x82\xac 5", true, "\xe2\x82\xac 5"},
        {"four-byte UTF-8", "\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"Latin-1 u umlaut", "M\xfcller", false, "M\xc3\xbcller"},
        {"Latin-1 at the end", "Jos\xe9", false, "Jos\xc3\xa9"},
        {"Latin-1 before a continuation-like byte", "\xe9\xa9", false, "\xc3\xa9\xc2\xa9"},
        {"lone continuation byte", "a\x80z", false, "a\xc2\x80z"},
        {"overlong slash", "\xc0\xaf", false, "\xc3\x80\xc2\xaf"},
        {"overlong three-byte", "\xe0\x80\xaf", false, "\xc3\xa0\xc2\x80\xc2\xaf"},
        {"surrogate", "\xed\xa0\x80", false, "\xc3\xad\xc2\xa0\xc2\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false, "\xc3\xb4\xc2\x90\xc2\x80\xc2\x80"},
        {"sequence cut at the end", "ab\xc3", false, "ab\xc3\x83"},
        {"0xFF", "\xff", false, "\xc3\xbf"},
        {"long ASCII runs around UTF-8", "Engineering and Finance \xc3\xa9 Sales Department", true,
         "Engineering and Finance \xc3\xa9 Sales Department"},
        {"Latin-1 after a long ASCII run", "Department of Engineering, M\xfcnchen office", false,
         "Department of Engineering, M\xc3\xbcnchen office"},
        {"Latin-1 in the last byte of a word", "abcdefg\xe9", false, "abcdefg\xc3\xa9"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(IsValidUTF8(k.text.data(), k.text.size()) == 1, k.valid);
        EXPECT_EQ(Repaired(k.text), k.sent);
    }
}

// Users and personal entries of a legacy directory, in Latin-1 (imported
// as base64 values).
const char kDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Staff\jmueller
objectClass: User
Given Name:: SvxyZ2Vu
Surname:: TfxsbGVy
OU: Entwicklung
userPassword: secret
Velmora:Addressbook:: DWthaUBleGFtcGxlLm9yZw1L5HRoZQ1GcvZobGljaA0NDQ0NDQ0N

dn: \ACME\Staff\zmueller
objectClass: User
Given Name: Zo)"
                          "\xc3\xab"
                          R"(
Surname: M)"
                          "\xc3\xbc"
                          R"(ller
)";

TEST(Utf8Clients, Latin1NamesArriveAsUtf8) {
    int savedPersonal = DoPersonal;
    DoPersonal = 1;
    {
        SearchAddressBook book(kDirectory, {"\\ACME\\Staff"});
        lc::TestListener listener;
        ASSERT_GT(listener.port(), 0);
        lc::LdapClient client(listener.port());
        ASSERT_EQ(client.Bind("jmueller", "secret"), LDAP_SUCCESS);
        std::vector<lc::Entry> entries = client.Search("", "(|(sn=m*)(cn=k*))");
        // Key order puts the UTF-8 name (0xC3) before the Latin-1 one (0xFC).
        ASSERT_EQ(lc::Dns(entries), std::vector<std::string>({"cn=zmueller", "cn=jmueller",
                                                              "cn=K\xc3\xa4the Fr\xc3\xb6hlich"}));
        EXPECT_EQ(entries[1].Get("givenName"), "J\xc3\xbcrgen");
        EXPECT_EQ(entries[1].Get("sn"), "M\xc3\xbcller");
        EXPECT_EQ(entries[1].Get("cn"), "J\xc3\xbcrgen M\xc3\xbcller");
        EXPECT_EQ(entries[1].Get("o"), "Entwicklung");
        // Names that are UTF-8 already are sent as they are.
        EXPECT_EQ(entries[0].Get("givenName"), "Zo\xc3\xab");
        EXPECT_EQ(entries[0].Get("cn"), "Zo\xc3\xab M\xc3\xbcller");
        EXPECT_EQ(entries[2].Get("givenName"), "K\xc3\xa4the");
        EXPECT_EQ(entries[2].Get("sn"), "Fr\xc3\xb6hlich");
        EXPECT_EQ(entries[2].Get("cn"), "K\xc3\xa4the Fr\xc3\xb6hlich");
        for (const lc::Entry &e : entries) {
            EXPECT_TRUE(IsValidUTF8(e.dn.data(), e.dn.size())) << e.dn;
            for (const auto &a : e.attributes)
                for (const std::string &v : a.second)
                    EXPECT_TRUE(IsValidUTF8(v.data(), v.size())) << a.first;
        }
    }
    DoPersonal = savedPersonal;
}

}  // namespace
