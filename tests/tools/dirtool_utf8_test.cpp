// dirtool import and names that are not UTF-8: object names and attribute
// names are refused with the file and line; values may hold any bytes when
// given in base64.  Nothing is imported from a refused file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "directory.h"
#include "directory_fixture.h"

namespace {

std::string ReadText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs dirtool import on text; its exit status, and its standard error.
int Import(const DirectoryFixture &dir, const std::string &text, std::string *err) {
    std::string file = dir.folder() + "/import.ldif", errFile = dir.folder() + "/stderr";
    std::ofstream(file, std::ios::binary) << text;
    std::string command = std::string("'") + DIRTOOL_PATH + "' --db '" + dir.dbPath() +
                          "' import '" + file + "' >/dev/null 2>'" + errFile + "'";
    int status = system(command.c_str());
    *err = ReadText(errFile);
    size_t folder = err->find(file);
    if (folder != std::string::npos) err->replace(folder, file.size(), "FILE");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char kBase[] =
    "dn: \\ACME\nobjectClass: Organization\n\ndn: \\ACME\\Staff\nobjectClass: Container\n";

TEST(DirtoolUtf8, NamesThatAreNotUtf8AreRefusedWithTheirLine) {
    DirectoryFixture dir(kBase);
    struct Case {
        const char *what;
        std::string text;
        std::string err;
    } cases[] = {
        {"Latin-1 object name", "dn: \\ACME\\Staff\\m\xfcller\nobjectClass: User\n",
         "dirtool: FILE:1: object name is not UTF-8 (nothing imported)\n"},
        {"Latin-1 object name in base64",
         "# legacy\ndn:: XEFDTUVcU3RhZmZcbfxsbGVy\nobjectClass: User\n",
         "dirtool: FILE:2: object name is not UTF-8 (nothing imported)\n"},
        {"Latin-1 attribute name",
         "dn: \\ACME\\Staff\\ok\nobjectClass: User\nStra\xdf"
         "e: 1\n",
         "dirtool: FILE:3: attribute name is not UTF-8 (nothing imported)\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string err;
        EXPECT_EQ(Import(dir, "dn: \\ACME\\Staff\\first\nobjectClass: User\n\n" + k.text, &err), 1);
        // The case's lines follow the two of the first entry and a blank.
        std::string expected = k.err;
        size_t colon = expected.find("FILE:") + 5;
        int line = std::stoi(expected.substr(colon)) + 3;
        expected.replace(colon, expected.find(':', colon) - colon, std::to_string(line));
        EXPECT_EQ(err, expected);
        EXPECT_EQ(DDBIsObject("\\ACME\\Staff\\first", 0), 0);
    }

    // UTF-8 names, and a Latin-1 value in base64, are taken.
    std::string err;
    EXPECT_EQ(Import(dir,
                     "dn: \\ACME\\Staff\\m\xc3\xbcller\nobjectClass: User\nStra\xc3\x9f"
                     "e: 1\n"
                     "Given Name:: SvxyZ2Vu\n",
                     &err),
              0)
        << err;
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    ASSERT_EQ(DDBRead("\\ACME\\Staff\\m\xc3\xbcller", "Given Name", &vs), 1);
    EXPECT_STREQ(vs.values[0], "J\xfcrgen");
    DDBDestroyValueStruct(&vs);
}

}  // namespace
