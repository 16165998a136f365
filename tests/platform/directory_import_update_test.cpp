// Importing over objects that exist: without --update it is refused with
// the line; with it the objects' attributes are replaced by the text's (an
// alias gets its new target), new objects are added, and any error leaves
// the directory exactly as it was.
#include <gtest/gtest.h>

#include <string>

#include "directory.h"
#include "directory_admin.h"
#include "directory_fixture.h"

namespace {

const char kBase[] =
    "dn: \\ACME\nobjectClass: Organization\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\n"
    "Given Name: John\nSurname: Smith\nTelephone Number: +44 1\nTelephone Number: +44 2\n"
    "userPassword: Old-Secret-1\n\n"
    "dn: \\ACME\\Staff\\agarcia\nobjectClass: User\nGiven Name: Ana\n\n"
    "dn: \\ACME\\Staff\\support\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\\agarcia\n";

std::string Export(const std::string &path) {
    std::string text, error;
    EXPECT_EQ(DirectoryExportText(path, "", &text, &error), 1) << error;
    return text;
}

std::string Show(const std::string &path, const std::string &name) {
    std::string text, error;
    EXPECT_EQ(DirectoryShowObject(path, name, &text, &error), 1) << error;
    return text;
}

TEST(DirectoryImportUpdate, ReplacesTheAttributesOfExistingObjectsAndAddsNewOnes) {
    DirectoryFixture dir(kBase);
    std::string error;
    int imported = -1, updated = -1;
    ASSERT_EQ(DirectoryImportText(dir.dbPath(),
                                  "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\n"
                                  "Given Name: Johnny\nTelephone Number: +44 3\n"
                                  "userPassword: New-Secret-2\n\n"
                                  "dn: \\ACME\\Staff\\emiller\nobjectClass: User\n"
                                  "Given Name: Emma\n\n"
                                  "dn: \\ACME\\Staff\\support\nobjectClass: Alias\n"
                                  "aliasedObjectName: \\ACME\\Staff\\emiller\n",
                                  "u.txt", &error, &imported, true, &updated),
              1)
        << error;
    EXPECT_EQ(imported, 3);
    EXPECT_EQ(updated, 2);
    // Surname and the second telephone number are gone: the text's set is
    // the object's set.
    std::string shown = Show(dir.dbPath(), "\\ACME\\Staff\\jsmith");
    EXPECT_EQ(shown.substr(0, shown.find("userPassword")),
              "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: Johnny\n"
              "Telephone Number: +44 3\n");
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    EXPECT_NE(DDBVerifyPassword("\\ACME\\Staff\\jsmith", "New-Secret-2", &vs), 0);
    EXPECT_EQ(DDBVerifyPassword("\\ACME\\Staff\\jsmith", "Old-Secret-1", &vs), 0);
    EXPECT_GT(DDBRead("\\ACME\\Staff\\support", "Given Name", &vs), 0);
    EXPECT_EQ(std::string(vs.values[0]), "Emma");
    DDBDestroyValueStruct(&vs);
    // Objects the text does not name are untouched.
    EXPECT_EQ(Show(dir.dbPath(), "\\ACME\\Staff\\agarcia"),
              "dn: \\ACME\\Staff\\agarcia\nobjectClass: User\nGiven Name: Ana\n");
}

TEST(DirectoryImportUpdate, WithoutUpdateAnExistingObjectIsRefusedWithItsLine) {
    DirectoryFixture dir(kBase);
    std::string before = Export(dir.dbPath()), error;
    EXPECT_EQ(DirectoryImportText(dir.dbPath(),
                                  "dn: \\ACME\\Staff\\new\nobjectClass: User\n\n"
                                  "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: J\n",
                                  "u.txt", &error),
              0);
    EXPECT_EQ(error.rfind("u.txt:4: \\ACME\\Staff\\jsmith exists already", 0), 0u) << error;
    EXPECT_EQ(Export(dir.dbPath()), before);
}

TEST(DirectoryImportUpdate, AnyErrorLeavesEveryObjectAsItWas) {
    struct Case {
        const char *what;
        const char *text;
        const char *message;
    } cases[] = {
        {"class changed",
         "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: Changed\n\n"
         "dn: \\ACME\\Staff\\agarcia\nobjectClass: Container\n",
         "u.txt:6: \\ACME\\Staff\\agarcia exists with class User; an update keeps the class"},
        {"alias made a user",
         "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: Changed\n\n"
         "dn: \\ACME\\Staff\\support\nobjectClass: User\nGiven Name: S\n",
         "u.txt:6: \\ACME\\Staff\\support exists with class Alias"},
        {"new object without its container",
         "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: Changed\n\n"
         "dn: \\ACME\\Sales\\bjones\nobjectClass: User\n",
         "u.txt:5: \\ACME\\Sales\\bjones: its container \\ACME\\Sales does not exist"},
        {"alias to nowhere",
         "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: Changed\n\n"
         "dn: \\ACME\\Staff\\support\nobjectClass: Alias\naliasedObjectName: \\ACME\\Staff\\gone\n",
         "u.txt:7: alias \\ACME\\Staff\\support: its target \\ACME\\Staff\\gone does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DirectoryFixture dir(kBase);
        std::string before = Export(dir.dbPath()), error;
        int imported = -1, updated = -1;
        EXPECT_EQ(
            DirectoryImportText(dir.dbPath(), c.text, "u.txt", &error, &imported, true, &updated),
            0);
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
        EXPECT_EQ(imported, 0);
        EXPECT_EQ(updated, 0);
        EXPECT_EQ(Export(dir.dbPath()), before);
    }
}

TEST(DirectoryImportUpdate, ExportEditImportRoundTrip) {
    DirectoryFixture dir(kBase);
    std::string text = Export(dir.dbPath()), error;
    // The administrator's cycle: export, change one line, import --update.
    size_t at = text.find("Given Name: Ana");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 15, "Given Name: Anna");
    int imported = 0, updated = 0;
    ASSERT_EQ(DirectoryImportText(dir.dbPath(), text, "edited", &error, &imported, true, &updated),
              1)
        << error;
    EXPECT_EQ(updated, imported);
    EXPECT_EQ(Export(dir.dbPath()), text);
}

}  // namespace
