// The standard search mode ("Velmora:LDAP Options" bit 64) as libldap and
// ldapsearch use it: sizeLimit, the attribute list, typesOnly, equality
// filters looked up exactly, scope base on a returned DN, and the rules of
// the default mode (privacy, disabled users, the domain, the personal
// book) still in force.  Without the bit the same requests are answered
// as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "globals.h"
#include "ldap_clients.h"
#include "search_address_book.h"

namespace lc = ldap_clients;

namespace {

using Dns = std::vector<std::string>;

const char kDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Sales
objectClass: Container
Velmora:Domain: sales.acme.example

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith
Telephone Number: +44 20 7946 0100
OU: Engineering
Internet EMail Address: john.smith@acme.example
userPassword: secret
Velmora:Addressbook:: DW1hcnlAaG9tZS5leGFtcGxlDU1hcnkNU21pdGgNKzQ0IDENDQ0NDQ0N

dn: \ACME\Staff\asmith
objectClass: User
Given Name: Alice
Surname: Smith

dn: \ACME\Staff\smith
objectClass: User
Given Name: Sam
Surname: Jones

dn: \ACME\Staff\ethomas
objectClass: User
Given Name: Emma
Surname: Smithers
Velmora:Privacy: 1

dn: \ACME\Staff\hidden
objectClass: User
Given Name: Hugo
Surname: Smith
Velmora:Privacy: 2

dn: \ACME\Staff\gone
objectClass: User
Given Name: Gina
Surname: Smith
Velmora:Messaging Disabled: 1

dn: \ACME\Sales\bsmith
objectClass: User
Given Name: Bob
Surname: Smithson
)";

lc::Query Subtree(const std::string &filter, std::vector<std::string> attributes = {},
                  int sizeLimit = 0) {
    lc::Query q;
    q.filter = filter;
    q.attributes = attributes;
    q.sizeLimit = sizeLimit;
    return q;
}

class StandardSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_[0] = StandardSearchMode;
        saved_[1] = DoPersonal;
        saved_[2] = LDAPRequireBaseDN;
        StandardSearchMode = 1;
        DoPersonal = 1;
    }
    void TearDown() override {
        StandardSearchMode = saved_[0];
        DoPersonal = saved_[1];
        LDAPRequireBaseDN = saved_[2];
    }
    int saved_[3] = {};
};

TEST_F(StandardSearch, SizeLimitIsHonoured) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    // ethomas shows no surname (privacy level 1): not found by one.
    const Dns all = {"cn=asmith", "cn=jsmith", "cn=smith", "cn=bsmith"};
    struct Case {
        int sizeLimit;
        Dns dns;
        int rc;
    } cases[] = {
        {0, all, LDAP_SUCCESS},
        {2, {"cn=asmith", "cn=jsmith"}, LDAP_SIZELIMIT_EXCEEDED},
        {3, {"cn=asmith", "cn=jsmith", "cn=smith"}, LDAP_SIZELIMIT_EXCEEDED},
        {4, all, LDAP_SUCCESS},  // exactly as many as there are: no more held back
        {100, all, LDAP_SUCCESS},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.sizeLimit);
        int rc = -1;
        EXPECT_EQ(lc::Dns(client.Search(Subtree("(|(sn=smi*)(cn=smi*))", {}, k.sizeLimit), &rc)),
                  k.dns);
        EXPECT_EQ(rc, k.rc);
    }
    // Personal entries count towards the limit too.
    ASSERT_EQ(client.Bind("jsmith", "secret"), LDAP_SUCCESS);
    int rc = -1;
    EXPECT_EQ(lc::Dns(client.Search(Subtree("(cn=mar*)", {}, 1), &rc)), Dns({"cn=Mary Smith"}));
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(lc::Dns(client.Search(Subtree("(|(cn=mar*)(cn=jo*))", {}, 1), &rc)),
              Dns({"cn=jsmith"}));
    EXPECT_EQ(rc, LDAP_SIZELIMIT_EXCEEDED);
}

TEST_F(StandardSearch, AttributeListSelectsFromTheFixedSet) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    ASSERT_EQ(client.Bind("jsmith", "secret"), LDAP_SUCCESS);
    struct Case {
        std::vector<std::string> attributes;
        const char *user;      // types of John Smith's entry
        const char *personal;  // types of the personal entry
    } cases[] = {
        {{}, "mail,givenName,sn,cn,telephoneNumber,o", "mail,givenName,sn,cn,telephoneNumber,o"},
        {{"*"}, "mail,givenName,sn,cn,telephoneNumber,o", "mail,givenName,sn,cn,telephoneNumber,o"},
        {{"1.1"}, "", ""},
        {{"mail"}, "mail", "mail"},
        {{"CN", "mail"}, "mail,cn", "mail,cn"},
        {{"commonName", "surname", "gn", "2.5.4.20"},
         "givenName,sn,cn,telephoneNumber",
         "givenName,sn,cn,telephoneNumber"},
        {{"1.1", "o"}, "o", "o"},
        {{"objectClass", "uid", "+", "cn;lang-de"}, "", ""},
    };
    for (const Case &k : cases) {
        std::string names;
        for (const std::string &a : k.attributes) names += a + " ";
        SCOPED_TRACE(names);
        std::vector<lc::Entry> entries =
            client.Search(Subtree("(|(cn=john*)(cn=mary*))", k.attributes));
        ASSERT_EQ(lc::Dns(entries), Dns({"cn=jsmith", "cn=Mary Smith"}));
        EXPECT_EQ(entries[0].Types(), k.user);
        EXPECT_EQ(entries[1].Types(), k.personal);
    }

    // A desktop address book asks for its whole card: a request well over
    // the 1,023 bytes of the input buffer.
    std::vector<std::string> card;
    for (int i = 0; i < 100; i++) card.push_back("x-card-field-" + std::to_string(i));
    card.push_back("mail");
    std::vector<lc::Entry> big = client.Search(Subtree("(mail=john.smith@acme.example)", card));
    ASSERT_EQ(lc::Dns(big), Dns({"cn=jsmith"}));
    EXPECT_EQ(big[0].Types(), "mail");

    // typesOnly: the types asked for, without values.
    lc::Query q = Subtree("(cn=john*)", {"mail", "cn"});
    q.typesOnly = 1;
    std::vector<lc::Entry> entries = client.Search(q);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].Types(), "mail,cn");
    EXPECT_EQ(entries[0].ValueCount(), 0u);
    // A privacy level still decides what is there to select from.
    entries = client.Search(Subtree("(cn=ethomas)", {"mail", "sn", "cn"}));
    ASSERT_EQ(lc::Dns(entries), Dns({"cn=ethomas"}));
    EXPECT_EQ(entries[0].Types(), "cn,mail");
}

TEST_F(StandardSearch, EqualityFiltersAreLookedUpExactly) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    struct Case {
        const char *filter;
        Dns dns;
    } cases[] = {
        {"(mail=john.smith@acme.example)", {"cn=jsmith"}},  // a stored address
        {"(mail=JOHN.SMITH@ACME.EXAMPLE)", {"cn=jsmith"}},
        {"(mail=bsmith@sales.acme.example)", {"cn=bsmith"}},  // a derived one
        {"(mail=bsmith@acme.example)", {}},                   // not the user's domain
        {"(mail=john.smith@acme)", {}},
        {"(sn=Smith)", {"cn=asmith", "cn=jsmith"}},  // not Smithers, not Smithson
        {"(sn=smith)", {"cn=asmith", "cn=jsmith"}},
        {"(givenName=sam)", {"cn=smith"}},
        {"(uid=smith)", {"cn=smith"}},        // the short name only
        {"(cn=John Smith)", {"cn=jsmith"}},   // a full name
        {"(cn=alice smith)", {"cn=asmith"}},  // given name and surname
        {"(cn=smith)", {"cn=smith"}},         // the cn of its DN
        {"(cn=Smit)", {}},
        {"(|(mail=john.smith@acme.example)(uid=bsmith))", {"cn=jsmith", "cn=bsmith"}},
        {"(&(objectClass=inetOrgPerson)(mail=john.smith@acme.example))", {"cn=jsmith"}},
        {"(|(sn=smith)(sn=smi*))", {"cn=asmith", "cn=jsmith", "cn=bsmith"}},
        // No indexable part: every user the agent may list is tested.
        {"(objectClass=person)", {"cn=asmith", "cn=bsmith", "cn=ethomas", "cn=jsmith", "cn=smith"}},
        {"(telephoneNumber=+44 20 7946 0100)", {"cn=jsmith"}},
        {"(telephoneNumber=+442079460100)", {"cn=jsmith"}},  // blanks do not count
        {"(sn=Smithers)", {}},                               // privacy level 1 shows no surname
        {"(cn=ethomas)", {"cn=ethomas"}},
        {"(givenName=hugo)", {}},  // level 2: never
        {"(givenName=gina)", {}},  // messaging disabled
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.filter);
        EXPECT_EQ(lc::Dns(client.Search("", k.filter)), k.dns);
    }

    // The personal book after a bind: fields compared whole.
    ASSERT_EQ(client.Bind("jsmith", "secret"), LDAP_SUCCESS);
    EXPECT_EQ(lc::Dns(client.Search("", "(mail=mary@home.example)")), Dns({"cn=Mary Smith"}));
    EXPECT_EQ(lc::Dns(client.Search("", "(cn=mary smith)")), Dns({"cn=Mary Smith"}));
    EXPECT_EQ(lc::Dns(client.Search("", "(givenName=Mar)")), Dns());
    EXPECT_EQ(lc::Dns(client.Search("", "(sn=smith)")),
              Dns({"cn=asmith", "cn=jsmith", "cn=Mary Smith"}));
}

TEST_F(StandardSearch, ScopeBaseReadsTheEntryOfAReturnedDn) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    auto read = [&](const std::string &dn, int *rc) {
        lc::Query q;
        q.base = dn;
        q.scope = LDAP_SCOPE_BASE;
        q.filter = "(objectClass=*)";
        return client.Search(q, rc);
    };
    struct Case {
        const char *dn;
        Dns dns;
        int rc;
    } cases[] = {
        {"cn=smith", {"cn=smith"}, LDAP_SUCCESS},  // not every user with a name Smith
        {"CN=JSmith", {"cn=jsmith"}, LDAP_SUCCESS},
        {"cn=ethomas", {"cn=ethomas"}, LDAP_SUCCESS},
        {"cn=hidden", {}, LDAP_NO_SUCH_OBJECT},
        {"cn=gone", {}, LDAP_NO_SUCH_OBJECT},
        {"cn=nobody", {}, LDAP_NO_SUCH_OBJECT},
        {"cn=jsmith,o=ACME", {"cn=jsmith,o=ACME"}, LDAP_SUCCESS},
        {"o=ACME", {}, LDAP_NO_SUCH_OBJECT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dn);
        int rc = -1;
        EXPECT_EQ(lc::Dns(read(k.dn, &rc)), k.dns);
        EXPECT_EQ(rc, k.rc);
    }
    // A read by DN leaves later searches of the connection as they were.
    EXPECT_EQ(lc::Dns(client.Search("", "(sn=smithson)")), Dns({"cn=bsmith"}));

    // The DN of a personal entry, escaped as the agent returned it.
    ASSERT_EQ(client.Bind("jsmith", "secret"), LDAP_SUCCESS);
    int rc = -1;
    std::vector<lc::Entry> mary = read("cn=Mary Smith", &rc);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    ASSERT_EQ(lc::Dns(mary), Dns({"cn=Mary Smith"}));
    EXPECT_EQ(mary[0].Get("o"), "Personal");
}

TEST_F(StandardSearch, DomainRestrictionStillApplies) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient sales(listener.port());
    // Entries are named under the base searched, and read back by it.
    EXPECT_EQ(lc::Dns(sales.Search("dc=sales,dc=acme,dc=example", "(sn=smi*)")),
              Dns({"cn=bsmith,dc=sales,dc=acme,dc=example"}));
    EXPECT_EQ(
        lc::Dns(sales.Search("dc=sales,dc=acme,dc=example", "(mail=john.smith@acme.example)")),
        Dns());
    struct Case {
        const char *dn;
        Dns dns;
        int rc;
    } cases[] = {
        {"cn=bsmith,dc=sales,dc=acme,dc=example", {"cn=bsmith,dc=sales,dc=acme,dc=example"}, 0},
        {"CN=BSmith, DC=Sales, DC=Acme, DC=Example",
         {"cn=bsmith,DC=Sales, DC=Acme, DC=Example"},
         0},
        {"cn=jsmith,dc=sales,dc=acme,dc=example", {}, LDAP_NO_SUCH_OBJECT},
        {"cn=jsmith,dc=acme,dc=example", {"cn=jsmith,dc=acme,dc=example"}, 0},
        {"cn=jsmith,cn=bsmith", {}, LDAP_NO_SUCH_OBJECT},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dn);
        int rc = -1;
        lc::Query q;
        q.base = k.dn;
        q.scope = LDAP_SCOPE_BASE;
        q.filter = "(objectClass=*)";
        EXPECT_EQ(lc::Dns(sales.Search(q, &rc)), k.dns);
        EXPECT_EQ(rc, k.rc);
    }
    // The base of one search does not stay for the next.
    EXPECT_EQ(lc::Dns(sales.Search("", "(mail=john.smith@acme.example)")), Dns({"cn=jsmith"}));
}

// Without bit 64 the limits, the list and the equality filters are not
// looked at, as always.
TEST_F(StandardSearch, DefaultModeIgnoresThemAsBefore) {
    StandardSearchMode = 0;
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    std::vector<lc::Entry> entries = client.Search(Subtree("(sn=smi*)", {"mail"}, 1));
    ASSERT_EQ(lc::Dns(entries),
              Dns({"cn=asmith", "cn=jsmith", "cn=smith", "cn=ethomas", "cn=bsmith"}));
    EXPECT_EQ(entries[1].Types(), "mail,givenName,sn,cn,telephoneNumber,o");
    EXPECT_TRUE(client.Search("", "(mail=john.smith@acme.example)").empty());
}

TEST_F(StandardSearch, Ldapsearch) {
    if (!lc::HaveProgram("ldapsearch")) GTEST_SKIP() << "ldapsearch is not installed";
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    int status = -1;
    std::vector<lc::Entry> entries = lc::RunLdapsearch(
        listener.port(), {"-z", "1", "-b", "dc=acme,dc=example", "(sn=smi*)", "mail"}, &status);
    EXPECT_EQ(status, LDAP_SIZELIMIT_EXCEEDED);
    ASSERT_EQ(lc::Dns(entries), Dns({"cn=asmith,dc=acme,dc=example"}));
    EXPECT_EQ(entries[0].Types(), "mail");

    entries = lc::RunLdapsearch(
        listener.port(), {"-s", "base", "-b", "cn=jsmith", "(objectClass=*)", "cn", "sn"}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lc::Dns(entries), Dns({"cn=jsmith"}));
    EXPECT_EQ(entries[0].Types(), "sn,cn");
    EXPECT_EQ(entries[0].Get("cn"), "John Smith");

    entries = lc::RunLdapsearch(listener.port(),
                                {"-b", "", "(mail=john.smith@acme.example)", "1.1"}, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lc::Dns(entries), Dns({"cn=jsmith"}));
    EXPECT_EQ(entries[0].Types(), "");
}

}  // namespace
