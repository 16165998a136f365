// The search base a client sends: a mail domain, a DN of dc= parts that
// spells one, or some other DN that restricts nothing.  A table of bases,
// then the fault as a real client met it: a DN read (scope base on
// cn=ksmit) hid every directory user for the rest of the connection.
#include "search/search_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "globals.h"
#include "ldap_clients.h"
#include "protocol/request_loop.h"
#include "search_address_book.h"

namespace lc = ldap_clients;

namespace {

std::string Base(const std::string &value, const std::string &before = "") {
    char baseDN[BASE_DN_SIZE];
    CopyText(baseDN, sizeof baseDN, before.c_str());
    TakeSearchBase(baseDN, (const unsigned char *)value.data(), (int)value.size());
    return baseDN;
}

TEST(SearchBase, WhatEachBaseRestrictsTo) {
    struct Case {
        std::string base;
        std::string domain;
    } cases[] = {
        {"", ""},
        {"acme.example", "acme.example"},
        {"SALES.Example", "SALES.Example"},
        {"c=us", ""},
        {"C=US", ""},
        {"dc=acme,dc=example", "acme.example"},
        {"DC=Acme,DC=EXAMPLE", "Acme.EXAMPLE"},
        {"dc=sales, dc=acme, dc=example", "sales.acme.example"},
        {"domainComponent=acme,0.9.2342.19200300.100.1.25=example", "acme.example"},
        {"dc=example", "example"},
        {"o=ACME", ""},
        {"cn=ksmit", ""},
        {"ou=people,dc=acme,dc=example", ""},
        {"dc=acme,o=example", ""},
        {"dc=acme+cn=x,dc=example", ""},
        {"dc=,dc=example", ""},
        {"dc=acme,dc=example,", "acme.example"},  // read leniently, as writers leave it
        {"dc=ac\\2eme,dc=example", ""},           // a dot inside one part is no domain label
        {"dc=#0403616263", ""},
        {"=acme", ""},
        {std::string("acme.example\0dc=x", 17), "acme.example"},  // a NUL ends the text
        {std::string(300, 'a'), std::string(255, 'a')},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.base);
        EXPECT_EQ(Base(k.base), k.domain);
    }
    // A base already in force (from an earlier search, or set by a bind)
    // is never replaced.
    EXPECT_EQ(Base("dc=other,dc=example", "acme.example"), "acme.example");
    EXPECT_EQ(Base("o=ACME", "acme.example"), "acme.example");
}

const char kDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Sales
objectClass: Container
Velmora:Domain: sales.acme.example

dn: \ACME\Staff\ksmit
objectClass: User
Given Name: Karel
Surname: Smit

dn: \ACME\Staff\asmith
objectClass: User
Given Name: Alice
Surname: Smith

dn: \ACME\Sales\bsmith
objectClass: User
Given Name: Bob
Surname: Smithson
)";

lc::Query Subtree(const std::string &base, const std::string &filter) {
    lc::Query q;
    q.base = base;
    q.filter = filter;
    return q;
}

class SearchBaseClients : public ::testing::Test {
  protected:
    void SetUp() override { savedRequireBase_ = LDAPRequireBaseDN; }
    void TearDown() override { LDAPRequireBaseDN = savedRequireBase_; }
    int savedRequireBase_ = 0;
};

// libldap with the bases clients are set up with: each search has its own
// base, so a later search on the same connection with base "" finds every
// colleague, whatever base came before.
TEST_F(SearchBaseClients, DnShapedBasesKeepTheDirectoryVisible) {
    lc::Query read;
    read.base = "cn=ksmit";
    read.scope = LDAP_SCOPE_BASE;
    read.filter = "(objectClass=*)";
    struct Case {
        const char *name;
        std::vector<lc::Query> before;
        std::vector<std::string> afterwards;  // the DNs of (sn=smi*) with base ""
    } cases[] = {
        {"an entry read back by its DN", {read}, {"cn=ksmit", "cn=asmith", "cn=bsmith"}},
        {"o=ACME", {Subtree("o=ACME", "(sn=smi*)")}, {"cn=ksmit", "cn=asmith", "cn=bsmith"}},
        {"dc=acme,dc=example",
         {Subtree("dc=acme,dc=example", "(sn=smi*)")},
         {"cn=ksmit", "cn=asmith", "cn=bsmith"}},
        {"DC=SALES,DC=ACME,DC=EXAMPLE",
         {Subtree("DC=SALES,DC=ACME,DC=EXAMPLE", "(sn=smi*)")},
         {"cn=ksmit", "cn=asmith", "cn=bsmith"}},
        {"o=ACME, then a domain",
         {Subtree("o=ACME", "(sn=smi*)"), Subtree("sales.acme.example", "(sn=smi*)")},
         {"cn=ksmit", "cn=asmith", "cn=bsmith"}},
    };
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        lc::LdapClient client(listener.port());
        for (const lc::Query &q : k.before) {
            int rc = -1;
            client.Search(q, &rc);
        }
        EXPECT_EQ(lc::Dns(client.Search("", "(sn=smi*)")), k.afterwards);
    }
}

// With bit 4 set, a base of dc= parts is a base; another DN is none.
TEST_F(SearchBaseClients, RequiredBaseIsMetByDomainComponents) {
    SearchAddressBook book(kDirectory, {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    LDAPRequireBaseDN = 1;
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient withDomain(listener.port());
    EXPECT_EQ(lc::Dns(withDomain.Search("dc=acme,dc=example", "(sn=smi*)")),
              std::vector<std::string>({"cn=ksmit", "cn=asmith"}));
    lc::LdapClient withOrganisation(listener.port());
    EXPECT_TRUE(withOrganisation.Search("o=ACME", "(sn=smi*)").empty());
}

}  // namespace
