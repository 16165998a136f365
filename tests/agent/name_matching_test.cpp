// People found the way they are typed, through real clients (libldap,
// ldapsearch, python-ldap) against a connection thread on 127.0.0.1:
// folded letters, Latin-1 names, every word of a name and of the mail
// address, words in any order, the contains filter of mail clients, one
// typing error, and hidden and disabled users never found by any of it.
// Each case is run in both search modes.
#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "globals.h"
#include "ldap_clients.h"
#include "search_address_book.h"

namespace lc = ldap_clients;

namespace {

using Names = std::vector<std::string>;

const char kDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Staff\mmuller
objectClass: User
Given Name: Max
Surname: Müller
Full Name: Max Müller
Velmora:EMail Address: mm@acme.example

dn: \ACME\Staff\anders
objectClass: User
Given Name: Anders
Surname: Ångström

dn: \ACME\Staff\berg
objectClass: User
Given Name: Øystein
Surname: Berg

dn: \ACME\Staff\jgarcia
objectClass: User
Given Name: José
Surname: García

dn: \ACME\Staff\rlf
objectClass: User
Given Name:: UmVu6Q==
Surname:: TGVm6HZyZQ==

dn: \ACME\Staff\amdm
objectClass: User
Given Name: Anne-Marie
Surname: Dupont-Moretti
Full Name: Anne-Marie Dupont-Moretti

dn: \ACME\Staff\lobrien
objectClass: User
Given Name: Liam
Surname: O'Brien

dn: \ACME\Staff\lnowak
objectClass: User
Given Name: Łukasz
Surname: Nowak

dn: \ACME\Staff\hstrasse
objectClass: User
Given Name: Heinz
Surname: Straße

dn: \ACME\Staff\tj
objectClass: User
Given Name: Þór
Surname: Jónsson

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith
Internet EMail Address: john.smith@acme.example

dn: \ACME\Staff\jsanders
objectClass: User
Given Name: John
Surname: Sanders
Velmora:EMail Address: jsanders@acme.example

dn: \ACME\Staff\jsnow
objectClass: User
Given Name: Jon
Surname: Snow

dn: \ACME\Staff\jbaez
objectClass: User
Given Name: Joan
Surname: Baez

dn: \ACME\Staff\hidden
objectClass: User
Given Name: Mette
Surname: Møller
Velmora:EMail Address: mette.moller@acme.example
Velmora:Privacy: 2

dn: \ACME\Staff\gone
objectClass: User
Given Name: Märta
Surname: Öberg
Velmora:EMail Address: marta.oberg@acme.example
Velmora:Messaging Disabled: 1

dn: \ACME\Staff\kbraun
objectClass: User
Given Name: Karl
Surname: Braun
Velmora:EMail Address: kb@acme.example
Internet EMail Address: sales.desk@acme.example

dn: \ACME\Staff\qvy
objectClass: User
Given Name: Qvm

dn: \ACME\Staff\qvx
objectClass: User
Given Name: Qvz
Velmora:EMail Address: qva@acme.example
)";

// Every user of the directory, for the names a case must not find.
const Names kEveryone = {"cn=mmuller", "cn=anders",   "cn=berg",   "cn=jgarcia",  "cn=rlf",
                         "cn=amdm",    "cn=lobrien",  "cn=lnowak", "cn=hstrasse", "cn=tj",
                         "cn=jsmith",  "cn=jsanders", "cn=jsnow",  "cn=jbaez",    "cn=hidden",
                         "cn=gone",    "cn=qvy",      "cn=qvx",    "cn=kbraun"};

struct Case {
    const char *filter;
    Names found;  // exactly these, in this order when ordered
    bool ordered;
};

const Case kCases[] = {
    // Folded letters, both ways, and the stored spelling.
    {"(cn=mu*)", {"cn=mmuller"}, false},
    {"(cn=MÜLL*)", {"cn=mmuller"}, false},
    {"(cn=mü*)", {"cn=mmuller"}, false},
    {"(sn=mueller*)", {"cn=mmuller"}, false},
    {"(sn=ångs*)", {"cn=anders"}, false},
    {"(sn=ÅNGS*)", {"cn=anders"}, false},
    {"(sn=angstrom*)", {"cn=anders"}, false},
    {"(cn=oystein*)", {"cn=berg"}, false},
    {"(cn=ØY*)", {"cn=berg"}, false},
    {"(cn=jose*)", {"cn=jgarcia"}, false},
    {"(sn=garcía*)", {"cn=jgarcia"}, false},
    {"(sn=GARCIA*)", {"cn=jgarcia"}, false},
    {"(cn=René*)", {"cn=rlf"}, false},
    {"(cn=rene*)", {"cn=rlf"}, false},
    {"(sn=lefevre*)", {"cn=rlf"}, false},
    {"(cn=lukasz*)", {"cn=lnowak"}, false},
    {"(cn=łuk*)", {"cn=lnowak"}, false},
    {"(sn=strasse*)", {"cn=hstrasse"}, false},
    {"(sn=straße*)", {"cn=hstrasse"}, false},
    {"(cn=thor*)", {"cn=tj"}, false},
    {"(cn=þór*)", {"cn=tj"}, false},
    {"(sn=jonsson*)", {"cn=tj"}, false},
    // Every word of a name.
    {"(cn=marie*)", {"cn=amdm"}, false},
    {"(cn=moretti*)", {"cn=amdm"}, false},
    {"(cn=dupont*)", {"cn=amdm"}, false},
    {"(sn=obrien*)", {"cn=lobrien"}, false},
    {"(sn=brien*)", {"cn=lobrien"}, false},
    {"(sn=o'bri*)", {"cn=lobrien"}, false},
    // The mail address and its words.
    {"(mail=john.smith*)", {"cn=jsmith"}, false},
    {"(mail=john.smith@acme*)", {"cn=jsmith"}, false},
    // A directory compares the attribute asked for: the address is mail's.
    {"(|(cn=john.s*)(mail=john.s*))", {"cn=jsmith"}, false},
    {"(mail=jsand*)", {"cn=jsanders"}, false},
    // The address an entry shows, where the stored one is another: what
    // people see is what they type.
    {"(mail=sales.d*)", {"cn=kbraun"}, false},
    {"(mail=desk*)", {"cn=kbraun"}, false},
    {"(|(cn=*sales.desk@*)(mail=*sales.desk@*))", {"cn=kbraun"}, false},
    {"(mail=mmuller@acme*)", {"cn=mmuller"}, false},  // derived: no address stored
    // Words in any order, each starting a different word.
    {"(cn=john sm*)", {"cn=jsmith"}, false},
    {"(cn=smith j*)", {"cn=jsmith"}, false},
    {"(cn=john s*)", {"cn=jsmith", "cn=jsanders"}, false},
    {"(cn=moretti anne*)", {"cn=amdm"}, false},
    {"(cn=marie dupont*)", {"cn=amdm"}, false},
    {"(cn=john jo*)", {}, false},
    {"(cn=smith x*)", {}, false},
    // Thunderbird's contains filter: the any part starts a word.
    {"(|(cn=*john.s*)(mail=*john.s*)(givenName=*john.s*)(sn=*john.s*))", {"cn=jsmith"}, false},
    {"(|(cn=*moretti*)(mail=*moretti*)(givenName=*moretti*)(sn=*moretti*))", {"cn=amdm"}, false},
    {"(|(cn=*müller*)(mail=*müller*)(givenName=*müller*)(sn=*müller*))", {"cn=mmuller"}, false},
    // One typing error, only when the term finds nobody.
    {"(cn=jhon*)", {"cn=jsmith", "cn=jsanders", "cn=jsnow"}, false},
    {"(cn=smiht*)", {"cn=jsmith"}, false},
    {"(sn=mulelr*)", {"cn=mmuller"}, false},
    {"(sn=morettti*)", {"cn=amdm"}, false},
    {"(cn=john*)", {"cn=jsmith", "cn=jsanders"}, false},
    {"(cn=jhn*)", {}, false},  // three letters: no guess
    // One typing error in one word of several, the others as typed.
    {"(cn=jhon smith*)", {"cn=jsmith"}, false},
    {"(cn=smith jhon*)", {"cn=jsmith"}, false},
    {"(cn=john smiht*)", {"cn=jsmith"}, false},
    {"(cn=jhon s*)", {"cn=jsmith", "cn=jsanders", "cn=jsnow"}, false},
    {"(cn=anne-marie moretti dupnot*)", {"cn=amdm"}, false},
    {"(cn=jhon smiht*)", {}, false},  // two errors
    {"(cn=jhon smith x*)", {}, false},
    {"(cn=jon sn*)", {"cn=jsnow"}, false},  // found as typed: no guesses
    // Hidden and disabled users, by any key.
    {"(cn=mette*)", {}, false},
    // Only hidden Mette has a name starting "moller": the term is
    // answered as one that found nobody, with Müller one letter away.
    {"(sn=moller*)", {"cn=mmuller"}, false},
    {"(sn=møl*)", {}, false},
    {"(sn=molelr*)", {}, false},
    {"(mail=mette.m*)", {}, false},
    {"(cn=mette mol*)", {}, false},
    {"(cn=mete moller*)", {}, false},
    {"(cn=marta*)", {}, false},
    {"(cn=märta*)", {}, false},
    {"(sn=oeberg*)", {}, false},
    {"(sn=öber*)", {}, false},
    {"(mail=marta.o*)", {}, false},
    // The users the stored names find come first, in key order as they
    // always did ("Qvm" before "Qvz"), though qvx's address "qva@..."
    // sorts before both.
    {"(cn=qv*)", {"cn=qvy", "cn=qvx"}, true},
};

Names Sorted(Names names) {
    std::sort(names.begin(), names.end());
    return names;
}

class NameMatching : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        savedMode_ = StandardSearchMode;
        savedTypos_ = TypoMatches;
        StandardSearchMode = GetParam();
        TypoMatches = TYPO_MATCHES_DEFAULT;
    }
    void TearDown() override {
        StandardSearchMode = savedMode_;
        TypoMatches = savedTypos_;
    }
    void Check(const Case &k, const Names &got) {
        if (k.ordered)
            EXPECT_EQ(got, k.found);
        else
            EXPECT_EQ(Sorted(got), Sorted(k.found));
        for (const std::string &dn : kEveryone) {
            bool wanted = std::find(k.found.begin(), k.found.end(), dn) != k.found.end();
            bool sent = std::find(got.begin(), got.end(), dn) != got.end();
            EXPECT_EQ(sent, wanted) << dn;
        }
    }

  private:
    int savedMode_ = 0;
    int savedTypos_ = 0;
};

TEST_P(NameMatching, LibldapFindsEachNameAsTyped) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff"}, "acme.example");
    lc::TestListener listener;
    lc::LdapClient client(listener.port());
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.filter);
        Check(k, lc::Dns(client.Search("", k.filter)));
    }
}

TEST_P(NameMatching, LdapsearchFindsEachNameAsTyped) {
    if (!lc::HaveProgram("ldapsearch")) GTEST_SKIP() << "ldapsearch is not installed";
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff"}, "acme.example");
    lc::TestListener listener;
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.filter);
        int status = -1;
        std::vector<lc::Entry> entries =
            lc::RunLdapsearch(listener.port(), {"-b", "", k.filter, "cn"}, &status);
        EXPECT_EQ(status, 0);
        Check(k, lc::Dns(entries));
    }
}

// python-ldap sends the same filters through its own encoder: every case
// in one run, one line of DNs per filter.
TEST_P(NameMatching, PythonLdapFindsEachNameAsTyped) {
    // Debian's python3-ldap belongs to Debian's python, which may not be
    // the first python3 on PATH.
    std::string python;
    int status = -1;
    for (const char *candidate : {"/usr/bin/python3", "python3"}) {
        lc::RunProgram({candidate, "-c", "import ldap"}, &status);
        if (status == 0) {
            python = candidate;
            break;
        }
    }
    if (python.empty())
        GTEST_SKIP() << "python3-ldap is not installed; scripts/deps.sh installs it";
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff"}, "acme.example");
    lc::TestListener listener;
    std::vector<std::string> argv = {python, "-c",
                                     "import sys, ldap\n"
                                     "c = ldap.initialize('ldap://127.0.0.1:%s' % sys.argv[1])\n"
                                     "c.set_option(ldap.OPT_NETWORK_TIMEOUT, 5)\n"
                                     "c.set_option(ldap.OPT_TIMEOUT, 5)\n"
                                     "for f in sys.argv[2:]:\n"
                                     "    r = c.search_s('', ldap.SCOPE_SUBTREE, f, ['cn'])\n"
                                     "    print(' '.join(dn for dn, _ in r if dn))\n",
                                     std::to_string(listener.port())};
    for (const Case &k : kCases) argv.push_back(k.filter);
    std::string out = lc::RunProgram(argv, &status);
    ASSERT_EQ(status, 0) << out;
    std::istringstream lines(out);
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.filter);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        Names got;
        std::istringstream words(line);
        for (std::string dn; words >> dn;) got.push_back(dn);
        Check(k, got);
    }
}

// The setting of one typing error: 0 (option bit 128) answers a term
// that finds nobody with nobody, and a smaller number with that many at
// most, the first in key order.
TEST_P(NameMatching, TypingErrorsFollowTheirSetting) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff"}, "acme.example");
    lc::TestListener listener;
    lc::LdapClient client(listener.port());
    TypoMatches = 0;
    EXPECT_EQ(lc::Dns(client.Search("", "(cn=jhon*)")), Names());
    EXPECT_EQ(lc::Dns(client.Search("", "(cn=smiht*)")), Names());
    TypoMatches = 1;
    // "john" sorts before "jon" (the variants are tried in key order), and
    // jsanders's "John" was written before jsmith's.
    EXPECT_EQ(lc::Dns(client.Search("", "(cn=jhon*)")), Names({"cn=jsanders"}));
}

// Whether a term found anyone is judged on the people this client may
// be sent: users it never sees (privacy level 2, disabled, outside the
// search's domain) leave the term answered with the names one typing
// error away, so that its silence tells nothing of them; a user it sees
// keeps the guesses out.
const char kSeenDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Partners
objectClass: Container
Velmora:Domain: partner.example

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith

dn: \ACME\Staff\jquiet
objectClass: User
Given Name: Jhonas
Surname: Quiet
Velmora:Privacy: 2

dn: \ACME\Staff\jhs
objectClass: User
Given Name: Jhon
Surname: Smith
Full Name: Jhon Smith
Velmora:Privacy: 2

dn: \ACME\Staff\jgone
objectClass: User
Given Name: Jhonella
Surname: Gone
Velmora:Messaging Disabled: 1

dn: \ACME\Staff\abrown
objectClass: User
Given Name: Amy
Surname: Brown

dn: \ACME\Partners\tbrwonson
objectClass: User
Given Name: Ted
Surname: Brwonson

dn: \ACME\Staff\lsmihtson
objectClass: User
Given Name: Lee
Surname: Smihtson
)";

// Sixteen hidden users whose names start "zeldon", then a visible
// Zeldoz after them in key order, and a visible Zelda.
std::string SeenDirectory() {
    std::string text = kSeenDirectory;
    for (int i = 1; i <= 16; i++) {
        char user[160];
        snprintf(user, sizeof user,
                 "\ndn: \\ACME\\Staff\\z%02d\nobjectClass: User\nGiven Name: Zeldon%02d\n"
                 "Velmora:Privacy: 2\n",
                 i, i);
        text += user;
    }
    text += "\ndn: \\ACME\\Staff\\zeldoz\nobjectClass: User\nGiven Name: Zeldoz\n";
    text += "\ndn: \\ACME\\Staff\\zelda\nobjectClass: User\nGiven Name: Zelda\n";
    return text;
}

TEST_P(NameMatching, TypingErrorsAreJudgedOnThePeopleTheClientSees) {
    SearchAddressBook book(SeenDirectory(), {"\\ACME\\Staff", "\\ACME\\Partners"}, "acme.example");
    lc::TestListener listener;
    lc::LdapClient client(listener.port());
    const struct {
        const char *base;
        const char *filter;
        Names found;
    } cases[] = {
        // Hidden and disabled users start with "jhon": John still comes.
        {"", "(cn=jhon*)", {"cn=jsmith"}},
        {"", "(cn=jhonas*)", {}},
        {"", "(cn=jhon smith*)", {"cn=jsmith"}},
        {"acme.example", "(cn=jhon*)", {"cn=jsmith"}},
        // Brwonson is in another domain than the base.
        {"", "(sn=brwon*)", {"cn=tbrwonson"}},
        {"partner.example", "(sn=brwon*)", {"cn=tbrwonson"}},
        {"acme.example", "(sn=brwon*)", {"cn=abrown"}},
        {"acme.example", "(|(cn=brwon*)(mail=brwon*))", {"cn=abrown"}},
        // A user the client sees keeps the guesses out.
        {"", "(sn=smiht*)", {"cn=lsmihtson"}},
        {"acme.example", "(cn=smiht*)", {"cn=lsmihtson"}},
        // Past the first few users found: the seventeenth is seen.
        {"", "(cn=zeldo*)", {"cn=zeldoz"}},
        {"", "(cn=zeldon*)", {"cn=zeldoz"}},
        {"", "(|(cn=*zeldo*)(sn=*zeldo*))", {"cn=zeldoz"}},
    };
    // Twice: the second time the verdicts are kept ones.
    for (int round = 0; round < 2; round++) {
        for (const auto &k : cases) {
            SCOPED_TRACE(std::string(k.base) + " " + k.filter);
            EXPECT_EQ(Sorted(lc::Dns(client.Search(k.base, k.filter))), Sorted(k.found));
        }
    }
}

// A bound user's personal entries are found as the directory's names are:
// folded letters, the start of any word of a field.
const char kPersonalDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Staff\owner
objectClass: User
Given Name: Olga
Surname: Owner
userPassword: secret
Velmora:Addressbook:: DW1heEBob21lLmV4YW1wbGUNTWF4DU3DvGxsZXINDQ0NDQ0NDQ==
Velmora:Addressbook:: DWFtQGhvbWUuZXhhbXBsZQ1Bbm5lLU1hcmllDUR1cG9udA0NDQ0NDQ0N
Velmora:Addressbook:: DWxvQGhvbWUuZXhhbXBsZQ1MaWFtDU8nQnJpZW4NDQ0NDQ0NDQ==
)";

TEST_P(NameMatching, PersonalEntriesAreFoundAsNamesAre) {
    int savedPersonal = DoPersonal;
    DoPersonal = 1;
    {
        SearchAddressBook book(kPersonalDirectory, {"\\ACME\\Staff"}, "acme.example");
        lc::TestListener listener;
        lc::LdapClient client(listener.port());
        ASSERT_EQ(client.Bind("owner", "secret"), LDAP_SUCCESS);
        const Case cases[] = {
            {"(cn=mu*)", {"cn=Max Müller"}, false},
            {"(sn=MÜL*)", {"cn=Max Müller"}, false},
            {"(sn=mueller*)", {"cn=Max Müller"}, false},
            {"(cn=marie*)", {"cn=Anne-Marie Dupont"}, false},
            {"(givenName=ari*)", {}, false},  // inside a word
            {"(cn=upo*)", {}, false},
            {"(sn=obrien*)", {"cn=Liam O'Brien"}, false},
            {"(sn=brien*)", {"cn=Liam O'Brien"}, false},
            {"(|(cn=*dupont*)(mail=*dupont*))", {"cn=Anne-Marie Dupont"}, false},
        };
        for (const Case &k : cases) {
            SCOPED_TRACE(k.filter);
            EXPECT_EQ(Sorted(lc::Dns(client.Search("", k.filter))), Sorted(k.found));
        }
    }
    DoPersonal = savedPersonal;
}

INSTANTIATE_TEST_SUITE_P(Modes, NameMatching, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::string(info.param ? "Standard" : "MailClient");
                         });

}  // namespace
