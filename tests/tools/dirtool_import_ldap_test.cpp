// dirtool import --update and import-ldap as the administrator runs them:
// what they print, their exit statuses, and messages naming the file and
// line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "directory_admin.h"
#include "directory_fixture.h"
#include "files.h"

namespace {

struct ToolOutcome {
    int status = -1;
    std::string out, err;
};

ToolOutcome Dirtool(const std::string &folder, const std::string &args) {
    std::string err = folder + "/stderr";
    ToolOutcome o;
    FILE *p =
        popen((std::string(DIRTOOL_PATH) + " " + args + " 2>" + err + " </dev/null").c_str(), "r");
    if (p == nullptr) return o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.out.append(buf, n);
    int status = pclose(p);
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.err = ReadWholeFile(err);
    return o;
}

const char kBase[] =
    "dn: \\ACME\nobjectClass: Organization\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n";

const char kPeople[] =
    "version: 1\n\n"
    "dn: ou=People,dc=example,dc=com\nobjectClass: organizationalUnit\nou: People\n\n"
    "dn: uid=alovelace,ou=People,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
    "uid: alovelace\ncn: Ada Lovelace\ngivenName: Ada\nsn: Lovelace\nmail: ada@example.com\n";

TEST(DirtoolImportLdap, LoadsPeopleOnceAndUpdatesOnRequest) {
    DirectoryFixture dir(kBase);
    std::string db = "--db '" + dir.dbPath() + "' ";
    std::string file = dir.folder() + "/people.ldif";
    ASSERT_TRUE(WriteWholeFile(file, kPeople));
    ToolOutcome first =
        Dirtool(dir.folder(), db + "import-ldap '" + file + "' --context '\\ACME\\Staff'");
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "imported 1 people into \\ACME\\Staff in " + dir.dbPath() +
                             " (1 added, 0 updated; 1 entries that are not people left out)\n");
    ToolOutcome again =
        Dirtool(dir.folder(), db + "import-ldap '" + file + "' --context '\\ACME\\Staff'");
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "dirtool: " + file +
                             ":7: \\ACME\\Staff\\alovelace exists already (dirtool import "
                             "--update replaces the attributes of existing objects) (nothing "
                             "imported)\n");
    ToolOutcome update =
        Dirtool(dir.folder(), db + "import-ldap --update --context='\\ACME\\Staff' '" + file + "'");
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_NE(update.out.find("(0 added, 1 updated;"), std::string::npos) << update.out;
}

TEST(DirtoolImportLdap, ImportUpdateReplacesAttributes) {
    DirectoryFixture dir(kBase);
    std::string db = "--db '" + dir.dbPath() + "' ";
    std::string file = dir.folder() + "/change.txt";
    ASSERT_TRUE(WriteWholeFile(file,
                               "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: Jon\n\n"
                               "dn: \\ACME\\Staff\\emiller\nobjectClass: User\n"));
    ToolOutcome plain = Dirtool(dir.folder(), db + "import '" + file + "'");
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find(file + ":1: \\ACME\\Staff\\jsmith exists already"), std::string::npos)
        << plain.err;
    ToolOutcome update = Dirtool(dir.folder(), db + "import --update '" + file + "'");
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_EQ(update.out, "imported 2 objects into " + dir.dbPath() + " (1 added, 1 updated)\n");
    ToolOutcome shown = Dirtool(dir.folder(), db + "show '\\ACME\\Staff\\jsmith'");
    EXPECT_EQ(shown.out, "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: Jon\n");
}

TEST(DirtoolImportLdap, UsageErrors) {
    DirectoryFixture dir(kBase);
    std::string db = "--db '" + dir.dbPath() + "' ";
    const struct {
        const char *args;
        const char *message;
    } cases[] = {
        {"import-ldap people.ldif", "dirtool: import-ldap needs --context NAME"},
        {"import-ldap people.ldif --context", "dirtool: --context needs a NAME"},
        {"import-ldap --context '\\ACME\\Staff'", "dirtool: import-ldap takes one FILE"},
        {"import --context '\\ACME\\Staff' x.txt", "dirtool: unknown option --context of import"},
        {"import --replace x.txt", "dirtool: unknown option --replace of import"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        ToolOutcome o = Dirtool(dir.folder(), db + c.args);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << o.err;
        EXPECT_NE(o.err.find("usage: dirtool"), std::string::npos);
    }
}

}  // namespace
