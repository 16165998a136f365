// The subschema entry and the root DSE that names it, over ldapsearch and
// libldap against the agent as a process: the schema parses with libldap's
// own schema readers, anyone may read it, and the root DSE lists the served
// mail domains as dc= names.
#include "protocol/subschema.h"

#include <gtest/gtest.h>
#include <ldap.h>
#include <ldap_schema.h>
#include <stdlib.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent_process.h"
#include "connection_harness.h"
#include "directory_fixture.h"
#include "files.h"
#include "ldap_clients.h"
#include "protocol/root_dse.h"

namespace {

using ldap_clients::HaveProgram;
using ldap_clients::RunProgram;

/* Four contexts: one without a domain of its own (the official name), one
 * with one, one below a container with one, and one whose domain is the
 * official name in other letters. */
std::string Directory(int port, const std::string &options) {
    return "dn: \\ACME\nobjectClass: Container\n\n"
           "dn: \\ACME\\Velmora\nobjectClass: Messaging Server\n"
           "Velmora:Official Name: acme.test\n"
           "Velmora:Context: \\ACME\\Staff\nVelmora:Context: \\ACME\\Sales\n"
           "Velmora:Context: \\ACME\\Lab\\People\nVelmora:Context: \\ACME\\Head\n\n"
           "dn: \\ACME\\Velmora\\Address Book Agent\nobjectClass: Agent\n"
           "Velmora:Port: " +
           std::to_string(port) +
           "\nVelmora:RDVP Server: \\ACME\\Velmora\\RDVP Agent\n"
           "Velmora:LDAP Options: " +
           options +
           "\n\n"
           "dn: \\ACME\\Velmora\\RDVP Agent\nobjectClass: Agent\n\n"
           "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
           "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n"
           "userPassword: Secret-1\n\n"
           "dn: \\ACME\\Sales\nobjectClass: Container\nVelmora:Domain: sales.acme.test\n\n"
           "dn: \\ACME\\Sales\\ksmart\nobjectClass: User\nGiven Name: Kim\nSurname: Smart\n\n"
           "dn: \\ACME\\Lab\nobjectClass: Container\nVelmora:Domain: lab.acme.test\n\n"
           "dn: \\ACME\\Lab\\People\nobjectClass: Container\n\n"
           "dn: \\ACME\\Lab\\People\\psmall\nobjectClass: User\nGiven Name: Paul\n"
           "Surname: Small\n\n"
           "dn: \\ACME\\Head\nobjectClass: Container\nVelmora:Domain: ACME.TEST\n";
}

class SubschemaTest : public ::testing::Test {
  protected:
    void Start(const std::string &options) {
        setenv("VELMORA_PBKDF2_ITERATIONS", "1000", 1);
        port_ = FindFreePort();
        ASSERT_GT(port_, 0);
        directory_ = std::make_unique<DirectoryFixture>(Directory(port_, options));
        agent_ = std::make_unique<AgentProcess>(
            std::vector<std::string>{"VELMORA_DIRECTORY=" + directory_->dbPath()}, port_);
        ASSERT_TRUE(agent_->running());
        std::string uid = directory_->folder() + "/dbf/addruid.btr";
        ASSERT_TRUE(WaitUntil([&] { return access(uid.c_str(), F_OK) == 0; }, 10000));
        ASSERT_TRUE(WaitForIndexInService(port_, 10000));
    }
    std::string Uri() const { return "ldap://127.0.0.1:" + std::to_string(port_); }
    /* ldapsearch's exit status; its output (LDIF, not wrapped) in *out. */
    int Search(const std::vector<std::string> &args, std::string *out) {
        std::vector<std::string> argv = {"ldapsearch",   "-x", "-LLL", "-o",
                                         "ldif-wrap=no", "-H", Uri()};
        argv.insert(argv.end(), args.begin(), args.end());
        int status = -1;
        *out = RunProgram(argv, &status);
        return status;
    }

    int port_ = 0;
    std::unique_ptr<DirectoryFixture> directory_;
    std::unique_ptr<AgentProcess> agent_;
};

std::string ExpectedSubschemaLdif() {
    std::string text =
        "dn: cn=Subschema\nobjectClass: top\nobjectClass: subschema\ncn: Subschema\n";
    for (int i = 0; SubschemaAttributeTypes[i]; i++)
        text += std::string("attributeTypes: ") + SubschemaAttributeTypes[i] + "\n";
    for (int i = 0; SubschemaObjectClasses[i]; i++)
        text += std::string("objectClasses: ") + SubschemaObjectClasses[i] + "\n";
    return text + "\n";
}

TEST_F(SubschemaTest, RootDSENamesTheSchemaAndTheServedDomains) {
    if (!HaveProgram("ldapsearch")) GTEST_SKIP() << "ldapsearch missing";
    Start("64");
    std::string out;
    ASSERT_EQ(
        Search({"-s", "base", "-b", "", "(objectClass=*)", "namingContexts", "subschemaSubentry"},
               &out),
        0)
        << out;
    EXPECT_NE(out.find("namingContexts: dc=acme,dc=test\nnamingContexts: dc=sales,dc=acme,dc=test\n"
                       "namingContexts: dc=lab,dc=acme,dc=test\nsubschemaSubentry: cn=Subschema\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("dc=ACME"), std::string::npos) << out;
    // Each naming context is a base that restricts to its domain.
    ASSERT_EQ(Search({"-b", "dc=sales,dc=acme,dc=test", "(sn=sm*)", "mail"}, &out), 0) << out;
    EXPECT_EQ(out, "dn: cn=ksmart,dc=sales,dc=acme,dc=test\nmail: ksmart@sales.acme.test\n\n");
}

TEST_F(SubschemaTest, SchemaIsReadWithEitherFilterAndOnlyAtItsName) {
    if (!HaveProgram("ldapsearch")) GTEST_SKIP() << "ldapsearch missing";
    Start("64");
    struct Case {
        std::vector<std::string> args;
        bool entry;
    };
    const Case cases[] = {
        {{"-s", "base", "-b", "cn=Subschema", "(objectClass=subschema)", "+", "*"}, true},
        {{"-s", "base", "-b", "cn=subschema", "(objectclass=*)", "attributeTypes", "objectClasses"},
         true},
        {{"-s", "base", "-b", "CN = SUBSCHEMA", "(cn=Subschema)"}, true},
        {{"-s", "base", "-b", "commonName=Subschema", "(attributeTypes=*)"}, true},
        {{"-s", "base", "-b", "cn=Subschema", "(objectClass=person)"}, false},
        {{"-s", "base", "-b", "cn=Subschema", "(sn=*)"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[4]);
        std::string out;
        ASSERT_EQ(Search(c.args, &out), 0) << out;
        EXPECT_EQ(out, c.entry ? ExpectedSubschemaLdif() : "");
    }
    // A user search from another base still finds users.
    std::string out;
    ASSERT_EQ(Search({"-b", "", "(sn=smi*)", "mail"}, &out), 0) << out;
    EXPECT_EQ(out, "dn: cn=jsmith\nmail: jsmith@acme.test\n\n");
}

/* A libldap session that never binds: option bit 8 refuses an anonymous
 * bind, and a client that reads the schema first does not bind for it. */
LDAP *OpenUnbound(const std::string &uri) {
    setenv("LDAPNOINIT", "1", 1);
    LDAP *ld = nullptr;
    EXPECT_EQ(ldap_initialize(&ld, uri.c_str()), LDAP_SUCCESS);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    struct timeval limit = {10, 0};
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &limit);
    return ld;
}

/* The result code of a search, and the number of entries in *entries. */
int CountEntries(LDAP *ld, const char *base, int scope, const char *filter, int *entries) {
    struct timeval limit = {10, 0};
    LDAPMessage *result = nullptr;
    int rc = ldap_search_ext_s(ld, base, scope, filter, nullptr, 0, nullptr, nullptr, &limit, 0,
                               &result);
    *entries = result ? ldap_count_entries(ld, result) : -1;
    ldap_msgfree(result);
    return rc;
}

TEST_F(SubschemaTest, UnboundClientsReadItWhereSearchesNeedABind) {
    Start("8");
    LDAP *ld = OpenUnbound(Uri());
    int entries = 0;
    EXPECT_EQ(CountEntries(ld, "", LDAP_SCOPE_SUBTREE, "(sn=smi*)", &entries),
              LDAP_INSUFFICIENT_ACCESS);
    EXPECT_EQ(
        CountEntries(ld, "cn=Subschema", LDAP_SCOPE_BASE, "(objectClass=subschema)", &entries),
        LDAP_SUCCESS);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(CountEntries(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", &entries), LDAP_SUCCESS);
    EXPECT_EQ(entries, 1);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
}

/* The schema as libldap reads it: every description parses strictly, and
 * the class holds every attribute served. */
TEST_F(SubschemaTest, LibldapParsesEveryDescription) {
    Start("64");
    LDAP *ld = OpenUnbound(Uri());
    ASSERT_NE(ld, nullptr);
    struct timeval limit = {10, 0};
    char *rootAttributes[] = {(char *)"subschemaSubentry", nullptr};
    LDAPMessage *result = nullptr;
    ASSERT_EQ(ldap_search_ext_s(ld, "", LDAP_SCOPE_BASE, "(objectClass=*)", rootAttributes, 0,
                                nullptr, nullptr, &limit, 0, &result),
              LDAP_SUCCESS);
    struct berval **where =
        ldap_get_values_len(ld, ldap_first_entry(ld, result), "subschemaSubentry");
    ASSERT_NE(where, nullptr);
    std::string subschema(where[0]->bv_val, where[0]->bv_len);
    ldap_value_free_len(where);
    ldap_msgfree(result);
    EXPECT_EQ(subschema, "cn=Subschema");

    char *attributes[] = {(char *)"attributeTypes", (char *)"objectClasses", nullptr};
    ASSERT_EQ(ldap_search_ext_s(ld, subschema.c_str(), LDAP_SCOPE_BASE, "(objectClass=subschema)",
                                attributes, 0, nullptr, nullptr, &limit, 0, &result),
              LDAP_SUCCESS);
    LDAPMessage *entry = ldap_first_entry(ld, result);
    ASSERT_NE(entry, nullptr);
    std::set<std::string> typeNames;
    struct berval **types = ldap_get_values_len(ld, entry, "attributeTypes");
    ASSERT_NE(types, nullptr);
    for (int i = 0; types[i]; i++) {
        std::string text(types[i]->bv_val, types[i]->bv_len);
        int code = 0;
        const char *at = nullptr;
        LDAPAttributeType *type =
            ldap_str2attributetype(text.c_str(), &code, &at, LDAP_SCHEMA_ALLOW_NONE);
        ASSERT_NE(type, nullptr) << text << ": " << ldap_scherr2str(code) << " at " << at;
        for (int n = 0; type->at_names && type->at_names[n]; n++)
            typeNames.insert(type->at_names[n]);
        ldap_attributetype_free(type);
    }
    ldap_value_free_len(types);
    for (const char *name :
         {"cn", "sn", "givenName", "mail", "telephoneNumber", "o", "uid", "objectClass"})
        EXPECT_EQ(typeNames.count(name), 1u) << name;

    std::set<std::string> may;
    std::set<std::string> classNames;
    struct berval **classes = ldap_get_values_len(ld, entry, "objectClasses");
    ASSERT_NE(classes, nullptr);
    for (int i = 0; classes[i]; i++) {
        std::string text(classes[i]->bv_val, classes[i]->bv_len);
        int code = 0;
        const char *at = nullptr;
        LDAPObjectClass *oc =
            ldap_str2objectclass(text.c_str(), &code, &at, LDAP_SCHEMA_ALLOW_NONE);
        ASSERT_NE(oc, nullptr) << text << ": " << ldap_scherr2str(code) << " at " << at;
        for (int n = 0; oc->oc_names && oc->oc_names[n]; n++) classNames.insert(oc->oc_names[n]);
        // Every attribute a class names is described here.
        for (char **list : {oc->oc_at_oids_must, oc->oc_at_oids_may})
            for (int n = 0; list && list[n]; n++) {
                EXPECT_EQ(typeNames.count(list[n]), 1u) << text << ": " << list[n];
                if (std::string(oc->oc_names[0]) == "inetOrgPerson") may.insert(list[n]);
            }
        ldap_objectclass_free(oc);
    }
    ldap_value_free_len(classes);
    ldap_msgfree(result);
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    EXPECT_EQ(classNames, (std::set<std::string>{"top", "subschema", "inetOrgPerson"}));
    EXPECT_EQ(may, (std::set<std::string>{"cn", "sn", "givenName", "mail", "telephoneNumber", "o",
                                          "uid"}));
}

/* python's ldap3 reads the schema at connect and then checks every
 * attribute a search asks for against it. */
TEST_F(SubschemaTest, Ldap3ReadsTheSchemaAndSearchesWithIt) {
    std::string out;
    int status = -1;
    RunProgram({"/usr/bin/python3", "-c", "import ldap3"}, &status);
    if (status != 0) GTEST_SKIP() << "python3-ldap3 missing";
    Start("64");
    std::string script =
        "import ldap3\n"
        "s = ldap3.Server('127.0.0.1', port=" +
        std::to_string(port_) +
        ", get_info=ldap3.ALL)\n"
        "c = ldap3.Connection(s, auto_bind=True)\n"
        "print(s.info.naming_contexts)\n"
        "print(sorted(s.schema.object_classes['inetOrgPerson'].may_contain))\n"
        "c.search('dc=lab,dc=acme,dc=test', '(sn=sm*)', attributes=['mail', 'telephoneNumber'])\n"
        "print([str(e.mail) for e in c.entries])\n";
    ASSERT_TRUE(WriteWholeFile(directory_->folder() + "/schema.py", script));
    out = RunProgram({"/usr/bin/python3", directory_->folder() + "/schema.py"}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "['dc=acme,dc=test', 'dc=sales,dc=acme,dc=test', 'dc=lab,dc=acme,dc=test']\n"
              "['cn', 'givenName', 'mail', 'o', 'sn', 'telephoneNumber', 'uid']\n"
              "['psmall@lab.acme.test']\n");
}

TEST(FormatDomainName, OneEscapedDcPartPerLabel) {
    struct Case {
        const char *domain;
        size_t size;
        const char *name;
    };
    const Case cases[] = {
        {"acme.test", 64, "dc=acme,dc=test"},
        {"sales.acme.test.", 64, "dc=sales,dc=acme,dc=test"},
        {".a..b", 64, "dc=a,dc=b"},
        {"odd,name.test", 64, "dc=odd\\,name,dc=test"},
        {"", 64, ""},
        {"...", 64, ""},
        {"acme.test", 16, "dc=acme,dc=test"},
        {"acme.test", 15, ""},  // no room for the terminator
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.domain);
        char out[64];
        size_t length = FormatDomainName(c.domain, out, c.size);
        EXPECT_STREQ(out, c.name);
        EXPECT_EQ(length, strlen(c.name));
    }
}

}  // namespace
