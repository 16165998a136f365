// Changes reach the running agent's answers without a rebuild: a user
// added, renamed (new names, a new object name), disabled, hidden, moved
// under a new domain or deleted shows in the answers within a bounded
// wait, while the agent's one rebuild (a day apart) stays the only one.
// The writers are the administration functions (as dirtool calls them)
// and another program's own SQL, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>
#include <ldap.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_process.h"
#include "directory_admin.h"
#include "directory_fixture.h"
#include "files.h"
#include "runtime_support.h"

namespace {

// Generous: the follower looks every 200 ms; a loaded machine may be slow.
constexpr int kChangeWaitMs = 10000;

std::string DirectoryText(int port) {
    return "dn: \\ACME\nobjectClass: Organization\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.example\n"
           "Velmora:Context: \\ACME\\Staff\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) +
           "\n"
           // A day between rebuilds: only the first cycle rebuilds.
           "Velmora:Time Interval: 1\n"
           "Velmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\nVelmora:Domain: staff.example\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\n"
           "Given Name: John\nSurname: Smith\n\n"
           "dn: \\ACME\\Staff\\mjones\nobjectClass: User\n"
           "Given Name: Mary\nSurname: Jones\nFull Name: Mary Jones\n\n"
           "dn: \\ACME\\Staff\\abrown\nobjectClass: User\n"
           "Given Name: Anna\nSurname: Brown\n";
}

// "cn=<short> mail=<mail>" per entry of an anonymous search for filter,
// or "failed" when the search fails.
std::string Answer(int port, const std::string &filter) {
    LDAP *ld = nullptr;
    std::string uri = "ldap://127.0.0.1:" + std::to_string(port);
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return "failed";
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct timeval timeout = {5, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld, "", LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr,
                               nullptr, &timeout, 0, &result);
    std::string out = rc == LDAP_SUCCESS ? "" : "failed";
    for (LDAPMessage *e = rc == LDAP_SUCCESS ? ldap_first_entry(ld, result) : nullptr; e;
         e = ldap_next_entry(ld, e)) {
        char *dn = ldap_get_dn(ld, e);
        struct berval **mail = ldap_get_values_len(ld, e, "mail");
        if (!out.empty()) out += "; ";
        out += std::string(dn ? dn : "") +
               " mail=" + (mail && mail[0] ? std::string(mail[0]->bv_val, mail[0]->bv_len) : "-");
        ldap_value_free_len(mail);
        ldap_memfree(dn);
    }
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    return out;
}

struct Expected {
    const char *filter;
    const char *answer;
};

struct Step {
    const char *what;
    std::function<bool(const std::string &path)> change;
    std::vector<Expected> expected;
};

bool Set(const std::string &path, const char *object, const char *attribute,
         const std::vector<std::string> &values) {
    std::string error;
    return DirectorySetAttribute(path, object, attribute, values, &error) == 1;
}

const std::vector<Step> &Steps() {
    static const std::vector<Step> steps = {
        {"a user added",
         [](const std::string &path) {
             std::string error;
             return DirectoryImportText(path,
                                        "dn: \\ACME\\Staff\\pnovak\nobjectClass: User\n"
                                        "Given Name: Petra\nSurname: Novak\n",
                                        "added", &error) == 1;
         },
         {{"(cn=petra*)", "cn=pnovak mail=pnovak@staff.example"},
          {"(sn=novak*)", "cn=pnovak mail=pnovak@staff.example"}}},
        {"a user's surname and full name changed",
         [](const std::string &path) {
             return Set(path, "\\ACME\\Staff\\mjones", "Surname", {"Moreau"}) &&
                    Set(path, "\\ACME\\Staff\\mjones", "Full Name", {"Mary Moreau"});
         },
         {{"(sn=moreau*)", "cn=mjones mail=mjones@staff.example"},
          {"(cn=mary moreau*)", "cn=mjones mail=mjones@staff.example"},
          {"(sn=jones*)", ""},
          {"(cn=mary jones*)", ""}}},
        {"an object renamed by another program",
         [](const std::string &path) {
             return RunDirectorySql(path,
                                    "UPDATE objects SET name = '\\ACME\\Staff\\jsmyth',"
                                    " short = 'jsmyth' WHERE name = '\\ACME\\Staff\\jsmith'");
         },
         {{"(cn=jsm*)", "cn=jsmyth mail=jsmyth@staff.example"},
          {"(cn=john*)", "cn=jsmyth mail=jsmyth@staff.example"}}},
        {"a user disabled",
         [](const std::string &path) {
             return Set(path, "\\ACME\\Staff\\pnovak", "Velmora:Messaging Disabled", {"1"});
         },
         {{"(cn=petra*)", ""}, {"(cn=pnovak*)", ""}}},
        {"a user hidden",
         [](const std::string &path) {
             return Set(path, "\\ACME\\Staff\\mjones", "Velmora:Privacy", {"2"});
         },
         {{"(sn=moreau*)", ""}}},
        {"the container's domain",
         [](const std::string &path) {
             return Set(path, "\\ACME\\Staff", "Velmora:Domain", {"people.example"});
         },
         {{"(cn=john*)", "cn=jsmyth mail=jsmyth@people.example"}}},
        {"a user deleted",
         [](const std::string &path) {
             std::string error;
             return DirectoryDeleteObject(path, "\\ACME\\Staff\\jsmyth", &error) == 1;
         },
         {{"(cn=john*)", ""}, {"(cn=jsm*)", ""}}},
    };
    return steps;
}

TEST(ChangeFollow, EveryKindOfChangeShowsWithoutARebuild) {
    int port = FindFreePort();
    ASSERT_GT(port, 0);
    DirectoryFixture dir(DirectoryText(port));
    // Without guesses: an old name that finds nobody would otherwise be
    // answered with the names one typing error away (jones: mjones).
    AgentProcess agent({"VELMORA_TYPO_MATCHES=0"}, port);
    ASSERT_TRUE(WaitUntil(
        [&] { return Answer(port, "(cn=john*)") == "cn=jsmith mail=jsmith@staff.example"; },
        kChangeWaitMs, 50))
        << agent.Stderr();
    for (const Step &step : Steps()) {
        SCOPED_TRACE(step.what);
        ASSERT_TRUE(step.change(dir.dbPath()));
        for (const Expected &e : step.expected) {
            SCOPED_TRACE(e.filter);
            std::string last;
            WaitUntil(
                [&] {
                    last = Answer(port, e.filter);
                    return last == e.answer;
                },
                kChangeWaitMs, 50);
            EXPECT_EQ(last, e.answer) << agent.Stderr();
        }
    }
    // The user no change touched but its container's is answered as ever.
    EXPECT_EQ(Answer(port, "(cn=anna*)"), "cn=abrown mail=abrown@people.example");
    // One rebuild, the first: every change came by the follower.
    EXPECT_EQ(runtime_test::CountOccurrences(agent.Stderr(), "Rebuild: "), 1) << agent.Stderr();
    EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
