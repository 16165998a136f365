// A site's existing LDAP directory brought in with one command: the people
// of a standard LDIF export (as slapcat writes it: folded lines, base64
// values, operational attributes) become User objects of one container,
// hashes the directory verifies are kept, others are refused with the file
// and line, and a refused import changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

const char kBase[] =
    "dn: \\ACME\nobjectClass: Organization\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\n";

// The shape of a slapcat export.  "Éloïse" is base64 (non-ASCII); the
// description is folded; entryUUID and the timestamps are operational.
const char kExport[] =
    "version: 1\n"
    "\n"
    "dn: dc=example,dc=com\n"
    "objectClass: top\n"
    "objectClass: dcObject\n"
    "objectClass: organization\n"
    "o: Example Ltd\n"
    "dc: example\n"
    "structuralObjectClass: organization\n"
    "entryUUID: 1b0e5a3c-5f7e-103e-8a4e-8d1f4c9b1a01\n"
    "\n"
    "dn: ou=People,dc=example,dc=com\n"
    "objectClass: organizationalUnit\n"
    "ou: People\n"
    "\n"
    "# Ada, with two names, two addresses and a password in the clear\n"
    "dn: uid=alovelace,ou=People,dc=example,dc=com\n"
    "objectClass: top\n"
    "objectClass: inetOrgPerson\n"
    "uid: alovelace\n"
    "cn: Ada Lovelace\n"
    "cn: Augusta Ada King\n"
    "givenName: Ada\n"
    "sn: Lovelace\n"
    "mail: ada@example.com\n"
    "mail: countess@example.com\n"
    "telephoneNumber: +44 20 7946 0000\n"
    "ou: Analytical Engines\n"
    "description: a description that\n"
    "  is folded\n"
    "userPassword: Engine-1\n"
    "creatorsName: cn=admin,dc=example,dc=com\n"
    "createTimestamp: 20261224120000Z\n"
    "\n"
    "dn:: Y249w4lsb8Ovc2UgTWFydGluLG91PVBlb3BsZSxkYz1leGFtcGxlLGRjPWNvbQ==\n"
    "objectClass: inetOrgPerson\n"
    "cn:: w4lsb8Ovc2UgTWFydGlu\n"
    "sn: Martin\n"
    "o: Example Ltd\n"
    "\n"
    "dn: cn=admins,dc=example,dc=com\n"
    "objectClass: groupOfNames\n"
    "cn: admins\n"
    "member: uid=alovelace,ou=People,dc=example,dc=com\n";

std::string Show(const std::string &path, const std::string &name) {
    std::string text, error;
    EXPECT_EQ(DirectoryShowObject(path, name, &text, &error), 1) << error;
    return text;
}

std::string WithoutPassword(const std::string &shown) {
    return shown.substr(0, shown.find("userPassword"));
}

std::string Export(const std::string &path) {
    std::string text, error;
    EXPECT_EQ(DirectoryExportText(path, "", &text, &error), 1) << error;
    return text;
}

TEST(PeopleImport, PeopleBecomeUsersOfTheContext) {
    DirectoryFixture dir(kBase);
    std::string error;
    int imported = -1, updated = -1, skipped = -1;
    ASSERT_EQ(DirectoryImportPeople(dir.dbPath(), kExport, "people.ldif", "\\ACME\\Staff", false,
                                    &error, &imported, &updated, &skipped),
              1)
        << error;
    EXPECT_EQ(imported, 2);
    EXPECT_EQ(updated, 0);
    EXPECT_EQ(skipped, 3);  // the organisation, its unit, the group
    EXPECT_EQ(WithoutPassword(Show(dir.dbPath(), "\\ACME\\Staff\\alovelace")),
              "dn: \\ACME\\Staff\\alovelace\nobjectClass: User\n"
              "Full Name: Ada Lovelace\nGiven Name: Ada\n"
              "Internet EMail Address: ada@example.com\n"
              "Internet EMail Address: countess@example.com\n"
              "OU: Analytical Engines\nSurname: Lovelace\n"
              "Telephone Number: +44 20 7946 0000\n");
    // No uid: the first cn is the short name; no ou: the organisation.
    EXPECT_EQ(Show(dir.dbPath(), "\\ACME\\Staff\\\xC3\x89lo\xC3\xAFse Martin"),
              "dn: \\ACME\\Staff\\\xC3\x89lo\xC3\xAFse Martin\nobjectClass: User\n"
              "Full Name: \xC3\x89lo\xC3\xAFse Martin\nOU: Example Ltd\nSurname: Martin\n");
    // The clear password is stored as a hash that verifies.
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\alovelace", "Engine-1", &vs), 0);
    EXPECT_EQ(DDBRead("\\ACME\\Staff\\alovelace", "description", &vs), 0);
    DDBDestroyValueStruct(&vs);
    EXPECT_NE(Show(dir.dbPath(), "\\ACME\\Staff\\alovelace").find("userPassword: {PBKDF2-SHA512}"),
              std::string::npos);
}

TEST(PeopleImport, AVerifiableHashIsKeptAsItIs) {
    DirectoryFixture dir(kBase);
    // A hash this directory made, as another directory of ours exported it.
    std::string hash = Show(dir.dbPath(), "\\ACME\\Staff\\jsmith");
    std::string error;
    ASSERT_EQ(DirectorySetPassword(dir.dbPath(), "\\ACME\\Staff\\jsmith", "Kept-3", &error), 1);
    hash = Show(dir.dbPath(), "\\ACME\\Staff\\jsmith");
    hash = hash.substr(hash.find("userPassword: ") + 14);
    hash = hash.substr(0, hash.find('\n'));
    std::string ldif =
        "dn: uid=bkeep,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
        "uid: bkeep\ncn: B Keep\nsn: Keep\nuserPassword: " +
        hash + "\n";
    ASSERT_EQ(DirectoryImportPeople(dir.dbPath(), ldif, "p.ldif", "\\ACME\\Staff", false, &error),
              1)
        << error;
    EXPECT_NE(Show(dir.dbPath(), "\\ACME\\Staff\\bkeep").find("userPassword: " + hash + "\n"),
              std::string::npos);
}

TEST(PeopleImport, UpdateReplacesPeopleThatExist) {
    DirectoryFixture dir(kBase);
    std::string error;
    int imported = 0, updated = 0;
    const char ldif[] =
        "dn: uid=jsmith,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
        "uid: jsmith\ncn: John Smith\nsn: Smith\n";
    EXPECT_EQ(DirectoryImportPeople(dir.dbPath(), ldif, "p.ldif", "\\ACME\\Staff", false, &error),
              0);
    EXPECT_EQ(error.rfind("p.ldif:1: \\ACME\\Staff\\jsmith exists already", 0), 0u) << error;
    ASSERT_EQ(DirectoryImportPeople(dir.dbPath(), ldif, "p.ldif", "\\ACME\\Staff", true, &error,
                                    &imported, &updated),
              1)
        << error;
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(Show(dir.dbPath(), "\\ACME\\Staff\\jsmith"),
              "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nFull Name: John Smith\n"
              "Surname: Smith\n");
}

TEST(PeopleImport, RefusalsNameTheFileAndLineAndChangeNothing) {
    const std::string person = "dn: uid=x,dc=example,dc=com\nobjectClass: inetOrgPerson\n";
    struct Case {
        const char *what;
        std::string ldif;
        std::string context;
        const char *message;
    } cases[] = {
        {"salted SHA-1 hash", person + "uid: x\nuserPassword:: e1NTSEF9YWJjZGVmZ2hpams=\n",
         "\\ACME\\Staff", "p.ldif:8: unsupported or damaged password hash for \\ACME\\Staff\\x"},
        {"crypt hash", person + "uid: x\nsn: X\nuserPassword: {CRYPT}$6$salt$hash\n",
         "\\ACME\\Staff", "p.ldif:9: unsupported or damaged password hash"},
        {"two passwords", person + "uid: x\nuserPassword: a-1\nuserPassword: b-2\n",
         "\\ACME\\Staff", "p.ldif:9: uid=x,dc=example,dc=com has a second userPassword"},
        {"change record", person + "changetype: add\nuid: x\n", "\\ACME\\Staff",
         "p.ldif:7: a change record"},
        {"value by URL", person + "uid: x\njpegPhoto:< file:///etc/passwd\n", "\\ACME\\Staff",
         "p.ldif:8: a value given by URL (jpegPhoto:<) is not read"},
        {"bad base64", person + "uid: x\ncn:: ###\n", "\\ACME\\Staff",
         "p.ldif:8: bad base64 value of cn"},
        {"no short name", person + "sn: X\n", "\\ACME\\Staff",
         "p.ldif:5: uid=x,dc=example,dc=com: a person without uid or cn has no short name"},
        {"backslash in the name", person + "uid: a\\b\n", "\\ACME\\Staff",
         "p.ldif:7: short name \"a\\b\" of uid=x,dc=example,dc=com holds a backslash"},
        {"two people, one short name",
         person + "uid: x\n\ndn: uid=x,ou=Other,dc=example,dc=com\nobjectClass: person\n"
                  "uid: X\n",
         "\\ACME\\Staff",
         "p.ldif:11: short name X of uid=x,ou=Other,dc=example,dc=com is taken by the "
         "person at line 7"},
        {"continuation without a line", " folded\n" + person, "\\ACME\\Staff",
         "p.ldif:1: a continuation line without a line to continue"},
        {"context that does not exist", person + "uid: x\n", "\\ACME\\Sales",
         "p.ldif:1: \\ACME\\Sales\\good: its container \\ACME\\Sales does not exist"},
        {"context that is no full name", person + "uid: x\n", "Staff",
         "bad context name \"Staff\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DirectoryFixture dir(kBase);
        std::string before = Export(dir.dbPath()), error;
        // A good person first (lines 1 to 4): it must not be added either.
        std::string ldif = c.ldif.rfind(" ", 0) == 0
                               ? c.ldif
                               : "dn: uid=good,dc=example,dc=com\nobjectClass: person\n"
                                 "uid: good\n\n" +
                                     c.ldif;
        std::string expected = c.message;
        EXPECT_EQ(DirectoryImportPeople(dir.dbPath(), ldif, "p.ldif", c.context, false, &error), 0);
        EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
        EXPECT_EQ(Export(dir.dbPath()), before);
    }
}

}  // namespace
