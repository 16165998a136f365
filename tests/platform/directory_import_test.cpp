// The directory text format: import errors (with their lines, changing
// nothing), base64 values, passwords, export and the round trip, and the
// sample directory the demo serves.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"
#include "files.h"
#include "messaging.h"

namespace {

const char kBase[] =
    "# a small directory\n"
    "dn: \\ACME\n"
    "objectClass: Organization\n"
    "\n"
    "dn: \\ACME\\Velmora\n"
    "objectClass: Messaging Server\n"
    "Velmora:Official Name: example.com\n"
    "\n"
    "dn: \\ACME\\Staff\n"
    "objectClass: Container\n";

std::string Export(const std::string &path, const std::string &name = "") {
    std::string text, error;
    EXPECT_EQ(DirectoryExportText(path, name, &text, &error), 1) << error;
    return text;
}

std::string FirstValue(const char *object, const char *attribute) {
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    std::string v = DDBRead(object, attribute, &vs) > 0 ? vs.values[0] : "<none>";
    DDBDestroyValueStruct(&vs);
    return v;
}

TEST(DirectoryImport, ErrorsNameTheLineAndChangeNothing) {
    struct Case {
        const char *what;
        std::string text;     // imported after kBase is in place
        const char *message;  // expected in the error, with its line
    } cases[] = {
        {"no dn first", "objectClass: User\n", "t.ldif:1: an entry must begin with a dn line"},
        {"no separator", "dn: \\ACME\\Staff\\a\nobjectClass: User\nGiven Name John\n",
         "t.ldif:3: expected NAME: VALUE"},
        {"missing class", "dn: \\ACME\\Staff\\a\nGiven Name: A\n",
         "t.ldif:1: \\ACME\\Staff\\a has no objectClass"},
        {"two classes", "dn: \\ACME\\Staff\\a\nobjectClass: User\nobjectClass: User\n",
         "t.ldif:3:"},
        {"entries not separated", "dn: \\ACME\\Staff\\a\nobjectClass: User\ndn: \\ACME\\Staff\\b\n",
         "t.ldif:3: a dn line starts a new entry"},
        {"relative name", "dn: Staff\\a\nobjectClass: User\n", "t.ldif:1: bad object name"},
        {"empty component", "dn: \\ACME\\\\a\nobjectClass: User\n", "t.ldif:1: bad object name"},
        {"trailing backslash", "dn: \\ACME\\Staff\\\nobjectClass: User\n",
         "t.ldif:1: bad object name"},
        {"no container", "dn: \\ACME\\Nowhere\\a\nobjectClass: User\n",
         "t.ldif:1: \\ACME\\Nowhere\\a: its container \\ACME\\Nowhere does not exist"},
        {"child before container",
         "dn: \\ACME\\Sales\\a\nobjectClass: User\n\ndn: \\ACME\\Sales\nobjectClass: Container\n",
         "t.ldif:1: \\ACME\\Sales\\a: its container"},
        {"exists already", "dn: \\acme\\staff\nobjectClass: Container\n",
         "t.ldif:1: \\acme\\staff exists already"},
        {"twice in the text",
         "dn: \\ACME\\Staff\\a\nobjectClass: User\n\n# again\ndn: \\ACME\\Staff\\A\nobjectClass: "
         "User\n",
         "t.ldif:5: \\ACME\\Staff\\A exists already"},
        {"bad base64", "dn: \\ACME\\Staff\\a\nobjectClass: User\nVelmora:Addressbook:: ab$=\n",
         "t.ldif:3: bad base64 value"},
        {"alias without target", "dn: \\ACME\\Staff\\x\nobjectClass: Alias\n",
         "t.ldif:2: \\ACME\\Staff\\x is an alias without aliasedObjectName"},
        {"alias to nothing",
         "dn: \\ACME\\Staff\\x\nobjectClass: Alias\naliasedObjectName: \\ACME\\No\n",
         "t.ldif:3: alias \\ACME\\Staff\\x: its target \\ACME\\No does not exist"},
        {"alias of alias",
         "dn: \\ACME\\Staff\\x\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\\y\n\n"
         "dn: \\ACME\\Staff\\y\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\n",
         "t.ldif:3: alias \\ACME\\Staff\\x: its target \\ACME\\Staff\\y is an alias itself"},
        {"alias with attributes",
         "dn: \\ACME\\Staff\\x\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\nOU: x\n",
         "t.ldif:4: alias \\ACME\\Staff\\x can have no attributes"},
        {"target on a non-alias",
         "dn: \\ACME\\Staff\\x\nobjectClass: User\naliasedObjectName: \\ACME\n", "t.ldif:3:"},
        {"child of an alias",
         "dn: \\ACME\\Staff\\x\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\n\n"
         "dn: \\ACME\\Staff\\x\\y\nobjectClass: User\n",
         "t.ldif:5: \\ACME\\Staff\\x\\y: its container \\ACME\\Staff\\x is an alias"},
        {"unsupported hash",
         "dn: \\ACME\\Staff\\a\nobjectClass: User\nuserPassword: {SSHA}abcdef\n",
         "t.ldif:3: unsupported or damaged password hash"},
        {"damaged hash",
         "dn: \\ACME\\Staff\\a\nobjectClass: User\nuserPassword: {PBKDF2-SHA512}10$AAAA$BBBB\n",
         "t.ldif:3: unsupported or damaged password hash"},
        {"two passwords",
         "dn: \\ACME\\Staff\\a\nobjectClass: User\nuserPassword: a\nuserPassword: b\n",
         "t.ldif:4:"},
        {"empty password", "dn: \\ACME\\Staff\\a\nobjectClass: User\nuserPassword:\n", "t.ldif:3:"},
        {"blank in a name", "dn: \\ACME\\Staff\\a\nobjectClass: User\n Given Name: x\n",
         "t.ldif:3:"},
        {"long name", "dn: \\ACME\\Staff\\" + std::string(260, 'x') + "\nobjectClass: User\n",
         "t.ldif:1: bad object name"},
    };
    DirectoryFixture dir(kBase);
    std::string before = Export(dir.dbPath());
    ASSERT_FALSE(before.empty());
    for (const Case &c : cases) {
        // A good entry first: it must not survive the failed import either.
        std::string text = c.text;
        std::string error;
        int imported = -1;
        EXPECT_EQ(DirectoryImportText(dir.dbPath(), text, "t.ldif", &error, &imported), 0)
            << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        EXPECT_EQ(imported, 0);
        std::string withGood = "dn: \\ACME\\Staff\\good\nobjectClass: User\n\n" + text;
        EXPECT_EQ(DirectoryImportText(dir.dbPath(), withGood, "t.ldif", &error), 0) << c.what;
        EXPECT_EQ(Export(dir.dbPath()), before) << c.what;
    }
}

TEST(DirectoryImport, FailedImportLeavesNoNewFile) {
    DirectoryFixture dir("");
    std::string path = dir.folder() + "/new.db";
    std::string error;
    EXPECT_EQ(DirectoryImportText(path, "dn: \\A\\B\nobjectClass: User\n", "x", &error), 0);
    std::ifstream in(path);
    EXPECT_FALSE(in.good());
    EXPECT_EQ(DirectoryImportText(path, "dn: \\A\nobjectClass: User\n", "x", &error), 1) << error;
}

TEST(DirectoryImport, SeparatorAndBase64Forms) {
    std::string text = std::string(kBase) +
                       "\n"
                       "dn: \\ACME\\Staff\\a\n"
                       "objectClass: User\n"
                       "Velmora:Official Name: example.com\n"  // the separator after "Name"
                       "Velmora:Note: value: with: colons\n"   // later ": " belong to the value
                       "Velmora:Blob:: " +
                       std::string("bGluZSBvbmUNCmxpbmUAdHdvDWVuZA==") +
                       "\n"
                       "Velmora:Empty:\n"
                       "Velmora:Empty64::\n"
                       "Full Name:: Sm9zw6kgw4FsdmFyZXo=\n"  // UTF-8 through base64
                       "Given Name: José\r\n";               // a CR LF line end
    DirectoryFixture dir(text);
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "Velmora:Official Name"), "example.com");
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "Velmora:Note"), "value: with: colons");
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "Velmora:Blob"),
              "line one\r\nline");  // C text ends at NUL
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "Velmora:Empty"), "");
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "Velmora:Empty64"), "");
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "Full Name"), "José Álvarez");
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "Given Name"), "José");
    // The export keeps every byte, NUL included, and re-imports the same.
    std::string out = Export(dir.dbPath(), "\\ACME\\Staff\\a");
    EXPECT_NE(out.find("Velmora:Blob:: bGluZSBvbmUNCmxpbmUAdHdvDWVuZA==\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Velmora:Empty:\n"), std::string::npos);
    EXPECT_NE(out.find("Full Name: José Álvarez\n"), std::string::npos);
}

TEST(DirectoryImport, PasswordsHashedOrKept) {
    std::string text =
        std::string(kBase) +
        "\ndn: \\ACME\\Staff\\clear\nobjectClass: User\nuserPassword: Plain-Text-9\n";
    DirectoryFixture dir(text);
    std::string out = Export(dir.dbPath());
    EXPECT_EQ(out.find("Plain-Text-9"), std::string::npos);
    size_t at = out.find("userPassword: {PBKDF2-SHA512}1000$");
    ASSERT_NE(at, std::string::npos) << out;
    std::string hash = out.substr(at + 14, out.find('\n', at) - at - 14);
    // A hash in the supported form is taken as it is: the password still works.
    EXPECT_EQ(
        dir.Import("dn: \\ACME\\Staff\\kept\nobjectClass: User\nuserPassword: " + hash + "\n"), "");
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\kept", "Plain-Text-9", nullptr), 0);
    EXPECT_NE(Export(dir.dbPath(), "\\ACME\\Staff\\kept").find(hash), std::string::npos);
}

TEST(DirectoryExport, RoundTripGivesTheSameText) {
    std::string text = std::string(kBase) +
                       "\n"
                       "dn: \\ACME\\Staff\\zed\n"
                       "objectClass: User\n"
                       "Given Name: Zed\n"
                       "Velmora:Proxy List: b\n"
                       "Velmora:Proxy List: a\n"
                       "Velmora:Proxy List: c\n"
                       "Velmora:Addressbook:: DWFAYg1BbA1Cbw0NDQ0NDQ0NDQ==\n"
                       "Velmora:Padded:  leading blank\n"
                       "userPassword: pw\n"
                       "\n"
                       "dn: \\ACME\\Staff\\alias\n"  // before its target in name order
                       "objectClass: Alias\n"
                       "aliasedObjectName: \\ACME\\Staff\\zed\n";
    DirectoryFixture first(text);
    std::string exported = Export(first.dbPath());
    std::string again = first.folder() + "/again.db";
    std::string error;
    ASSERT_EQ(DirectoryImportText(again, exported, "export", &error), 1) << error;
    EXPECT_EQ(Export(again), exported);
    // Values keep their order, and the odd ones survive exactly.
    EXPECT_NE(
        exported.find("Velmora:Proxy List: b\nVelmora:Proxy List: a\nVelmora:Proxy List: c\n"),
        std::string::npos)
        << exported;
    EXPECT_NE(exported.find("Velmora:Padded:: "), std::string::npos);
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\zed", "Velmora:Padded"), " leading blank");
}

TEST(DirectoryAdmin, SetDeletePasswordAndCheck) {
    std::string text =
        std::string(kBase) +
        "\ndn: \\ACME\\Staff\\a\nobjectClass: User\n"
        "\ndn: \\ACME\\Staff\\b\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\\a\n";
    DirectoryFixture dir(text);
    const std::string &db = dir.dbPath();
    std::string error;
    EXPECT_EQ(DirectorySetAttribute(db, "\\ACME\\Staff\\b", "OU", {"One", "Two"}, &error), 1)
        << error;
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "OU"), "One");  // through the alias
    EXPECT_EQ(DirectorySetAttribute(db, "\\ACME\\Staff\\a", "OU", {}, &error), 1);
    EXPECT_EQ(FirstValue("\\ACME\\Staff\\a", "OU"), "<none>");
    struct Refused {
        const char *name;
        const char *attribute;
        const char *message;
    } refused[] = {
        {"\\ACME\\Staff\\nobody", "OU", "no such object"},
        {"\\ACME\\Staff\\a", "userPassword", "passwd"},
        {"\\ACME\\Staff\\a", "objectClass", "cannot be changed"},
        {"\\ACME\\Staff\\a", "Bad: name", "attribute name"},
        {"\\ACME\\Staff\\a", "", "empty attribute name"},
    };
    for (const Refused &r : refused) {
        EXPECT_EQ(DirectorySetAttribute(db, r.name, r.attribute, {"x"}, &error), 0) << r.attribute;
        EXPECT_NE(error.find(r.message), std::string::npos) << error;
    }

    EXPECT_EQ(DirectorySetPassword(db, "\\ACME\\Staff\\a", "Fresh-One-3", &error), 1) << error;
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\a", "Fresh-One-3", nullptr), 0);
    EXPECT_EQ(DirectorySetPassword(db, "\\ACME\\Staff\\a", "", &error), 0);
    EXPECT_EQ(DirectorySetPassword(db, "\\ACME\\Staff\\b", "x", &error), 0);  // an alias
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\a", "Fresh-One-3", nullptr), 0);

    std::vector<std::string> problems, warnings;
    EXPECT_EQ(DirectoryCheck(db, &problems, &warnings, &error), 1);
    EXPECT_TRUE(problems.empty());
    EXPECT_TRUE(warnings.empty());

    EXPECT_EQ(DirectoryDeleteObject(db, "\\ACME\\Staff", &error), 0);  // has children
    EXPECT_NE(error.find("inside it"), std::string::npos) << error;
    EXPECT_EQ(DirectoryDeleteObject(db, "\\ACME\\Staff\\a", &error), 0);  // an alias points at it
    EXPECT_NE(error.find("aliases point at it"), std::string::npos) << error;
    EXPECT_EQ(DirectoryDeleteObject(db, "\\ACME\\Staff\\b", &error), 1) << error;
    EXPECT_EQ(DirectoryDeleteObject(db, "\\ACME\\Staff\\a", &error), 1) << error;
    EXPECT_EQ(DDBIsObject("\\ACME\\Staff\\a", 0), 0);
    EXPECT_EQ(DirectoryDeleteObject(db, "\\ACME\\Staff\\a", &error), 0);
    EXPECT_NE(error.find("no such object"), std::string::npos);
}

TEST(DirectoryAdmin, CheckFindsDamage) {
    if (DirectoryOnPostgres()) GTEST_SKIP() << "plants rows in SQLite's own layout";
    DirectoryFixture dir(std::string(kBase) + "\ndn: \\ACME\\Staff\\a\nobjectClass: User\n");
    std::string error;
    std::vector<std::string> problems, warnings;
    EXPECT_EQ(DirectoryCheck(dir.dbPath(), &problems, &warnings, &error), 1);
    // Plant a clear-text password and an orphan behind the tool's back.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.dbPath().c_str(), &db), SQLITE_OK);
    const char *sql =
        "INSERT INTO attributes VALUES((SELECT id FROM objects WHERE name = '\\ACME\\Staff\\a'),"
        " 'userPassword', 0, 'clear');"
        "INSERT INTO objects(name, parent_id, short, class) VALUES('\\ACME\\Lost\\x', 999, 'x', "
        "'User');";
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    problems.clear();
    EXPECT_EQ(DirectoryCheck(dir.dbPath(), &problems, &warnings, &error), 0);
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_NE(problems[0].find("\\ACME\\Lost\\x"), std::string::npos) << problems[0];
    EXPECT_NE(problems[1].find("not a usable hash"), std::string::npos) << problems[1];
}

TEST(SampleDirectory, ImportsAndHasWhatTheDemoShows) {
    std::string sample = ReadWholeFile(std::string(VELMORA_SOURCE_DIR) + "/sample/directory.ldif");
    ASSERT_FALSE(sample.empty());
    DirectoryFixture dir(sample);
    EXPECT_STREQ(MSGGetServerDN(nullptr), "\\ACME\\Velmora");
    EXPECT_EQ(FirstValue("\\ACME\\Velmora", "Velmora:Official Name"), "acme.example");
    EXPECT_EQ(FirstValue("\\ACME\\Velmora\\Address Book Agent", "Velmora:Port"), "10389");
    EXPECT_EQ(FirstValue("\\ACME\\Velmora\\Address Book Agent", "Velmora:Time Interval"), "S60");
    EXPECT_EQ(FirstValue("\\ACME\\Sales", "Velmora:Domain"), "sales.acme.example");

    DDBValueStruct contexts;
    DDBInitValueStruct("\\ACME\\Velmora", &contexts);
    ASSERT_EQ(DDBReadDN(".", "Velmora:Context", &contexts), 2);
    DDBEnumStruct es;
    DDBInitEnumStruct(&es);
    int users = 0, smiths = 0;
    for (unsigned int c = 0; c < contexts.count; c++) {
        const char *name;
        for (int guard = 0; guard < 1000 && (name = DDBEnumerateObjectsEx(
                                                 contexts.values[c], "User", 0, &es, &contexts));
             guard++) {
            users++;
            std::string surname = FirstValue(name, "Surname");
            if (strncasecmp(surname.c_str(), "smi", 3) == 0) smiths++;
        }
    }
    DDBDestroyEnumStruct(&es);
    DDBDestroyValueStruct(&contexts);
    EXPECT_GE(users, 45);
    EXPECT_LE(users, 60);
    EXPECT_GE(smiths, 4);  // (cn=smi*) finds something

    char user[DDB_MAX_NAME];
    unsigned int address;
    ASSERT_NE(MSGFindUser("jsmith", user, nullptr, &address, nullptr), 0);
    EXPECT_STREQ(user, "\\ACME\\Staff\\jsmith");
    EXPECT_NE(DDBVerifyPassword(user, "Velmora-Demo-1", nullptr), 0);
    DDBValueStruct book;
    DDBInitValueStruct(nullptr, &book);
    ASSERT_EQ(DDBRead(user, "Velmora:Addressbook", &book), 3);
    int cr = 0;
    for (const char *p = book.values[0]; *p; p++) cr += *p == '\r';
    EXPECT_EQ(cr, 11);
    DDBDestroyValueStruct(&book);
    std::vector<std::string> problems, warnings;
    std::string error;
    EXPECT_EQ(DirectoryCheck(dir.dbPath(), &problems, &warnings, &error), 1);
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
