// The standard search mode as a directory, through libldap: the filter
// algebra against a plain evaluation of the same filters over every user
// of a small directory, the agent's limit of 256 users and the result codes
// of a cut answer, and paged searches: their place across a rebuild,
// sizeLimit over all pages, cookies the connection did not issue, and the
// last page of an answer that fills its pages exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "globals.h"
#include "ldap_clients.h"
#include "search_address_book.h"

namespace lc = ldap_clients;

namespace {

using Dns = std::vector<std::string>;

/* One user of the directory, with the values the agent serves for it. */
struct User {
    std::string shortName, given, surname, fullName, storedMail, phone, unit;
    bool sales;  // in \ACME\Sales (its own mail domain)
    std::string Mail() const {
        if (!storedMail.empty()) return storedMail;
        return shortName + (sales ? "@sales.acme.example" : "@acme.example");
    }
    std::string Cn() const {
        if (!fullName.empty()) return fullName;
        return surname.empty() ? given : given + " " + surname;
    }
};

const std::vector<User> kUsers = {
    {"jsmith", "John", "Smith", "John Smith", "john.smith@acme.example", "+44 20 7946 0100",
     "Engineering", false},
    {"asmith", "Alice", "Smith", "", "", "+44 20 7946 0101", "", false},
    {"ajackson", "Anna", "Jackson", "Anna Jackson", "", "", "Sales", true},
    {"wparks", "William", "Parks", "", "", "", "", false},
    {"ntanaka", "Noah", "Tanaka", "", "noah.tanaka@acme.example", "", "Engineering", false},
    {"bsmithson", "Bob", "Smithson", "", "", "555-0100", "", true},
    {"ahmed", "Ahmed", "Khan", "Ahmed Khan", "", "", "Finance", false},
    {"jwood2", "Jane", "Wood", "", "", "", "Engineering", false},
    {"pmartin", "Paul", "Martin", "Paul J. Martin", "", "", "", false},
};

std::string Directory() {
    std::string text = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Sales
objectClass: Container
Velmora:Domain: sales.acme.example
)";
    for (const User &u : kUsers) {
        text += "\ndn: \\ACME\\" + std::string(u.sales ? "Sales" : "Staff") + "\\" + u.shortName +
                "\nobjectClass: User\nGiven Name: " + u.given + "\nSurname: " + u.surname + "\n";
        if (!u.fullName.empty()) text += "Full Name: " + u.fullName + "\n";
        if (!u.storedMail.empty()) text += "Internet EMail Address: " + u.storedMail + "\n";
        if (!u.phone.empty()) text += "Telephone Number: " + u.phone + "\n";
        if (!u.unit.empty()) text += "OU: " + u.unit + "\n";
    }
    return text;
}

std::string Lower(std::string s) {
    for (char &ch : s) ch = (char)tolower((unsigned char)ch);
    return s;
}
bool Starts(const std::string &value, const std::string &prefix) {
    return Lower(value).rfind(Lower(prefix), 0) == 0;
}
bool Has(const std::string &value, const std::string &part) {
    return Lower(value).find(Lower(part)) != std::string::npos;
}
bool Ends(const std::string &value, const std::string &suffix) {
    std::string v = Lower(value), s = Lower(suffix);
    return v.size() >= s.size() && v.compare(v.size() - s.size(), s.size(), s) == 0;
}
bool Same(const std::string &a, const std::string &b) { return Lower(a) == Lower(b); }

class StandardMode : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = StandardSearchMode;
        StandardSearchMode = 1;
    }
    void TearDown() override { StandardSearchMode = saved_; }
    int saved_ = 0;
};

Dns Sorted(Dns dns) {
    std::sort(dns.begin(), dns.end());
    return dns;
}

// Each filter against the same filter written as a plain test of every
// user's served values (cn holds the cn sent and the short name, uid the
// short name).
TEST_F(StandardMode, FilterAlgebraMatchesAPlainEvaluation) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    auto cn = [](const User &u, const std::function<bool(const std::string &)> &test) {
        return test(u.Cn()) || test(u.shortName);
    };
    struct Case {
        const char *filter;
        std::function<bool(const User &)> holds;
    } cases[] = {
        {"(|(cn=A*)(uid=wparks))",
         [&](const User &u) {
             return cn(u, [](const std::string &v) { return Starts(v, "a"); }) ||
                    u.shortName == "wparks";
         }},
        {"(&(uid=jsmith)(mail=john.smith@acme.example))",
         [](const User &u) { return u.shortName == "jsmith"; }},
        {"(&(uid=jwood2)(mail=noah.tanaka@acme.example))", [](const User &) { return false; }},
        {"(&(sn=smith)(!(givenName=john)))",
         [](const User &u) { return Same(u.surname, "smith") && !Same(u.given, "john"); }},
        {"(sn=SMITH)", [](const User &u) { return Same(u.surname, "smith"); }},
        {"(cn=*son)",
         [&](const User &u) { return cn(u, [](const std::string &v) { return Ends(v, "son"); }); }},
        {"(cn=*smi*)",
         [&](const User &u) { return cn(u, [](const std::string &v) { return Has(v, "smi"); }); }},
        {"(cn=pa*mar*)",
         [&](const User &u) {
             return cn(u, [](const std::string &v) {
                 return Starts(v, "pa") && Lower(v).find("mar", 2) != std::string::npos;
             });
         }},
        {"(cn=a*n)",
         [&](const User &u) {
             return cn(u, [](const std::string &v) { return Starts(v, "a") && Ends(v, "n"); });
         }},
        {"(&(objectClass=person)(telephoneNumber=*))",
         [](const User &u) { return !u.phone.empty(); }},
        {"(telephoneNumber=+442079460100)",
         [](const User &u) { return u.phone == "+44 20 7946 0100"; }},
        {"(!(sn=smith))", [](const User &u) { return !Same(u.surname, "smith"); }},
        {"(|(o=engineering)(sn=park*))",
         [](const User &u) { return Same(u.unit, "engineering") || Starts(u.surname, "park"); }},
        {"(&(|(givenName=a*)(sn=a*))(mail=*@sales.acme.example))",
         [](const User &u) {
             return (Starts(u.given, "a") || Starts(u.surname, "a")) &&
                    Ends(u.Mail(), "@sales.acme.example");
         }},
        {"(mail=noah.tanaka@ACME.example)",
         [](const User &u) { return Same(u.Mail(), "noah.tanaka@acme.example"); }},
        {"(mail=wparks@acme.example)", [](const User &u) { return u.shortName == "wparks"; }},
        {"(mail=noah*)", [](const User &u) { return Starts(u.Mail(), "noah"); }},
        {"(cn=Paul J. Martin)", [](const User &u) { return u.shortName == "pmartin"; }},
        {"(cn=Alice Smith)", [](const User &u) { return u.shortName == "asmith"; }},
        {"(objectClass=*)", [](const User &) { return true; }},
        {"(&)", [](const User &) { return true; }},
        {"(|)", [](const User &) { return false; }},
        // Undefined (an unknown attribute, an ordering match) is not made
        // TRUE by a NOT.
        {"(!(favouriteDrink=tea))", [](const User &) { return false; }},
        {"(!(cn>=m))", [](const User &) { return false; }},
        {"(|(favouriteDrink=tea)(uid=ahmed))",
         [](const User &u) { return u.shortName == "ahmed"; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.filter);
        Dns expected;
        for (const User &u : kUsers)
            if (k.holds(u)) expected.push_back("cn=" + u.shortName);
        int rc = -1;
        EXPECT_EQ(Sorted(lc::Dns(client.Search("", k.filter, &rc))), Sorted(expected));
        EXPECT_EQ(rc, LDAP_SUCCESS);
    }
}

// 300 users whose names start with "pa", and a few more: every user counts
// once against the agent's 256, however many of its names match, and an
// answer cut short says by whose limit.
TEST_F(StandardMode, EachUserCountsOnceAndACutAnswerSaysWhy) {
    std::string text =
        "dn: \\ACME\nobjectClass: Organization\n\ndn: \\ACME\\Staff\n"
        "objectClass: Container\n";
    // 254 users with both names starting "pa" (two index names each).
    for (int i = 0; i < 254; i++)
        text += "\ndn: \\ACME\\Staff\\pa" + std::to_string(i) +
                "\nobjectClass: User\nGiven Name: Pat\nSurname: Parker" + std::to_string(i) + "\n";
    for (int i = 0; i < 60; i++)
        text += "\ndn: \\ACME\\Staff\\qu" + std::to_string(i) +
                "\nobjectClass: User\nGiven Name: Quinn\nSurname: Quill\n";
    SearchAddressBook book(text, {"\\ACME\\Staff"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    struct Case {
        const char *filter;
        int sizeLimit;
        size_t entries;
        int rc;
    } cases[] = {
        {"(cn=pa*)", 0, 254, LDAP_SUCCESS},  // 508 index names, 254 users
        {"(cn=pa*)", 10, 10, LDAP_SIZELIMIT_EXCEEDED},
        {"(cn=pa*)", 254, 254, LDAP_SUCCESS},
        {"(|(cn=pa*)(cn=qu*))", 0, 256, LDAP_ADMINLIMIT_EXCEEDED},
        {"(|(cn=pa*)(cn=qu*))", 300, 256, LDAP_ADMINLIMIT_EXCEEDED},
        {"(|(cn=pa*)(cn=qu*))", 20, 20, LDAP_SIZELIMIT_EXCEEDED},
        {"(|(cn=qu*)(uid=pa17))", 0, 61, LDAP_SUCCESS},
        {"(objectClass=*)", 0, 256, LDAP_ADMINLIMIT_EXCEEDED},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.filter) + " " + std::to_string(k.sizeLimit));
        lc::Query q;
        q.filter = k.filter;
        q.sizeLimit = k.sizeLimit;
        int rc = -1;
        Dns dns = lc::Dns(client.Search(q, &rc));
        EXPECT_EQ(dns.size(), k.entries);
        EXPECT_EQ(rc, k.rc);
        Dns distinct = Sorted(dns);
        EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
    }
}

// The pages of one search, collected until the agent returns no cookie
// (at most 50 pages); *rc is the last page's result code.
Dns AllPages(lc::LdapClient &client, const lc::Query &q, int pageSize, int *rc,
             const std::function<void(int)> &betweenPages = nullptr) {
    Dns all;
    std::string cookie;
    for (int page = 0; page < 50; page++) {
        Dns dns = lc::Dns(client.SearchPage(q, pageSize, &cookie, rc));
        EXPECT_LE(dns.size(), (size_t)pageSize);
        all.insert(all.end(), dns.begin(), dns.end());
        if (cookie.empty()) break;
        if (betweenPages) betweenPages(page);
    }
    return all;
}

// A rebuild between two pages renumbers every user; the next page goes on
// after the last one sent: no one is sent twice or left out, and the user
// added meanwhile comes where its place is.
TEST_F(StandardMode, PagingContinuesFromItsPlaceAcrossARebuild) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    lc::Query q;
    q.base = "dc=acme,dc=example";
    q.filter = "(objectClass=person)";
    int rc = -1;
    const Dns before = AllPages(client, q, 3, &rc);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(before.size(), 7u);  // the users of acme.example, not of sales.acme.example
    EXPECT_TRUE(std::is_sorted(before.begin(), before.end()));

    Dns during = AllPages(client, q, 3, &rc, [&](int page) {
        if (page != 0) return;
        // After the first page (ahmed, asmith, jsmith): one user who sorts
        // before that place, one after it.
        book.Import(R"(dn: \ACME\Staff\aaron
objectClass: User
Given Name: Aaron
Surname: Abel

dn: \ACME\Staff\kwest
objectClass: User
Given Name: Kim
Surname: West
)");
        book.Rebuild();
    });
    EXPECT_EQ(rc, LDAP_SUCCESS);
    Dns expected = before;
    expected.push_back("cn=kwest,dc=acme,dc=example");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(during, expected);
}

// sizeLimit counts over all the pages of a paged search, and a cut answer
// ends with sizeLimitExceeded and no cookie.
TEST_F(StandardMode, SizeLimitHoldsAcrossPages) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    struct Case {
        int pageSize, sizeLimit;
        size_t entries;
        int rc;
    } cases[] = {
        {2, 3, 3, LDAP_SIZELIMIT_EXCEEDED},
        {2, 4, 4, LDAP_SIZELIMIT_EXCEEDED},
        {4, 9, 9, LDAP_SUCCESS},  // exactly as many as there are
        {100, 5, 5, LDAP_SIZELIMIT_EXCEEDED},
        {3, 0, 9, LDAP_SUCCESS},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.pageSize) + " per page, limit " +
                     std::to_string(k.sizeLimit));
        lc::Query q;
        q.filter = "(objectClass=*)";
        q.sizeLimit = k.sizeLimit;
        int rc = -1;
        Dns all = AllPages(client, q, k.pageSize, &rc);
        EXPECT_EQ(all.size(), k.entries);
        EXPECT_EQ(rc, k.rc);
    }
}

// An alias shows its target's values: a search that finds both names sends
// the user once, whether its entry is built or kept from an earlier search.
TEST_F(StandardMode, AnAliasAndItsUserComeOnce) {
    SearchAddressBook book(R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Sales
objectClass: Container

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Internet EMail Address: john.smith@acme.example

dn: \ACME\Sales\johnny
objectClass: Alias
aliasedObjectName: \ACME\Staff\jsmith

dn: \ACME\Staff\jsmithers
objectClass: User
Given Name: Jo
Surname: Smithers
)",
                           {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    for (int round = 0; round < 2; round++) {  // built, then kept
        SCOPED_TRACE(round);
        Dns dns = lc::Dns(client.Search("", "(|(sn=smith*)(uid=johnny))"));
        ASSERT_EQ(dns.size(), 2u);
        EXPECT_EQ(dns[1], "cn=jsmithers");
        EXPECT_TRUE(dns[0] == "cn=jsmith" || dns[0] == "cn=johnny") << dns[0];
        // Asked for by its own name only, the alias is there.
        EXPECT_EQ(lc::Dns(client.Search("", "(uid=johnny)")), Dns({"cn=johnny"}));
    }
}

class BothModes : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        saved_ = StandardSearchMode;
        StandardSearchMode = GetParam();
    }
    void TearDown() override { StandardSearchMode = saved_; }
    int saved_ = 0;
};

// A cookie is good once, on the connection it was issued on, for the
// search it was issued for; any other is refused with unwillingToPerform,
// whatever its bytes.
TEST_P(BothModes, CookiesNotIssuedForTheSearchAreRefused) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    lc::LdapClient other(listener.port());
    lc::Query q;
    q.filter = "(|(cn=a*)(cn=j*)(cn=s*))";
    int rc = -1;
    std::string cookie;
    client.SearchPage(q, 1, &cookie, &rc);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    ASSERT_EQ(cookie.size(), 8u);

    std::string forged = cookie;
    forged[4] = (char)0x7f;
    forged[5] = forged[6] = forged[7] = (char)0xff;
    lc::Query another = q;
    another.filter = "(cn=j*)";
    struct Case {
        const char *name;
        lc::LdapClient *on;
        const lc::Query *query;
        std::string cookie;
    } cases[] = {
        {"another connection", &other, &q, cookie},
        {"another search", &client, &another, cookie},
        {"a changed offset", &client, &q, forged},
        {"bytes of no cookie", &client, &q, "\x01\x02\x03"},
        {"nine bytes", &client, &q, cookie + "x"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string sent = k.cookie;
        Dns dns = lc::Dns(k.on->SearchPage(*k.query, 1, &sent, &rc));
        EXPECT_EQ(rc, LDAP_UNWILLING_TO_PERFORM);
        EXPECT_TRUE(dns.empty());
    }
    // The issued cookie still continues its search, once.
    std::string next = cookie;
    EXPECT_EQ(lc::Dns(client.SearchPage(q, 1, &next, &rc)).size(), 1u);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    std::string again = cookie;
    client.SearchPage(q, 1, &again, &rc);
    EXPECT_EQ(rc, LDAP_UNWILLING_TO_PERFORM);
}

// An answer that fills its last page exactly ends on that page: no cookie
// that would ask for an empty one.
TEST_P(BothModes, AnExactMultipleOfThePageSizeEndsWithoutACookie) {
    SearchAddressBook book(Directory(), {"\\ACME\\Staff", "\\ACME\\Sales"}, "acme.example");
    lc::TestListener listener;
    ASSERT_GT(listener.port(), 0);
    lc::LdapClient client(listener.port());
    lc::Query q;
    q.filter = "(sn=smith*)";  // asmith, jsmith, bsmithson
    std::string cookie;
    int rc = -1;
    int pages = 0;
    size_t entries = 0;
    for (; pages < 5; pages++) {
        entries += client.SearchPage(q, 3, &cookie, &rc).size();
        EXPECT_EQ(rc, LDAP_SUCCESS);
        if (cookie.empty()) break;
    }
    EXPECT_EQ(pages, 0);
    EXPECT_EQ(entries, 3u);
    cookie.clear();
    entries = client.SearchPage(q, 1, &cookie, &rc).size();
    ASSERT_FALSE(cookie.empty());
    entries += client.SearchPage(q, 2, &cookie, &rc).size();
    EXPECT_EQ(entries, 3u);
    EXPECT_TRUE(cookie.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, BothModes, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return info.param ? "Standard" : "Default";
                         });

}  // namespace
