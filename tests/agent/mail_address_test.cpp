// Mail address derivation against a real directory: the stored address,
// an address-shaped short name, the nearest container's domain, the
// container's own domain, and the server's official name.
#include "store/mail_address.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "directory.h"
#include "directory_fixture.h"

namespace {

// A container name deep enough that an object inside it has a full name
// longer than the directory allows: the nearest-container lookup cannot
// resolve such a name, so only the read of the cut name finds the domain.
const std::string kDeepContainer = "\\ACME\\" + std::string(200, 'd');

std::string DirectoryText() {
    return "dn: \\ACME\n"
           "objectClass: Organization\n"
           "\n"
           "dn: \\ACME\\Staff\n"
           "objectClass: Container\n"
           "\n"
           "dn: \\ACME\\Staff\\jsmith\n"
           "objectClass: User\n"
           "Internet EMail Address: John.Smith@acme.example\n"
           "\n"
           "dn: \\ACME\\Staff\\ann@partner.example\n"
           "objectClass: User\n"
           "\n"
           "dn: \\ACME\\Staff\\carl\n"
           "objectClass: User\n"
           "\n"
           "dn: \\ACME\\Staff\\long\n"
           "objectClass: User\n"
           "Internet EMail Address: " +
           std::string(300, 'l') +
           "@acme.example\n"
           "\n"
           "dn: \\ACME\\Sales\n"
           "objectClass: Container\n"
           "Velmora:Domain: sales.example\n"
           "\n"
           "dn: \\ACME\\Sales\\East\n"
           "objectClass: Container\n"
           "\n"
           "dn: \\ACME\\Sales\\East\\bob\n"
           "objectClass: User\n"
           "Internet EMail Address: bob.stored@acme.example\n"
           "\n"
           "dn: \\ACME\\Sales\\East\\eve\n"
           "objectClass: User\n"
           "\n"
           "dn: " +
           kDeepContainer +
           "\n"
           "objectClass: Container\n"
           "Velmora:Domain: deep.example\n"
           "\n";
}

struct AddressCase {
    const char *path;
    std::string name;
    std::string expected;
};

class BuildMailAddressTest : public ::testing::Test {
  protected:
    DirectoryFixture directory_{DirectoryText()};
};

TEST_F(BuildMailAddressTest, FivePaths) {
    const std::string deepShort(80, 'x');
    const AddressCase cases[] = {
        {"stored address wins over everything", "\\ACME\\Staff\\jsmith", "John.Smith@acme.example"},
        {"stored address wins over a container's domain", "\\ACME\\Sales\\East\\bob",
         "bob.stored@acme.example"},
        {"short name that is an address", "\\ACME\\Staff\\ann@partner.example",
         "ann@partner.example"},
        {"nearest container with a domain", "\\ACME\\Sales\\East\\eve", "eve@sales.example"},
        {"the container's own domain", kDeepContainer + "\\" + deepShort,
         deepShort + "@deep.example"},
        {"official name", "\\ACME\\Staff\\carl", "carl@official.example"},
        {"no backslash: whole name and official name", "dave", "dave@official.example"},
        {"object not in the directory", "\\Elsewhere\\frank", "frank@official.example"},
    };
    for (const AddressCase &tc : cases) {
        SCOPED_TRACE(tc.path);
        std::string name = tc.name;
        char out[MAIL_ADDRESS_SIZE];
        memset(out, 'Z', sizeof out);
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        EXPECT_EQ(BuildMailAddress(name.data(), "official.example", out, &vs), 1);
        EXPECT_EQ(std::string(out), tc.expected);
        EXPECT_EQ(name, tc.name) << "the name must be restored";
        EXPECT_EQ(vs.count, 0u);
        DDBDestroyValueStruct(&vs);
    }
}

// Values the caller already had in the structure stay where they were.
TEST_F(BuildMailAddressTest, LeavesTheCallersValuesAsFound) {
    for (const char *object :
         {"\\ACME\\Staff\\jsmith", "\\ACME\\Sales\\East\\eve", "\\ACME\\Staff\\carl"}) {
        SCOPED_TRACE(object);
        std::string name = object;
        char out[MAIL_ADDRESS_SIZE];
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        DDBAddValue("kept", &vs);
        BuildMailAddress(name.data(), "official.example", out, &vs);
        ASSERT_EQ(vs.count, 1u);
        EXPECT_STREQ(vs.values[0], "kept");
        DDBDestroyValueStruct(&vs);
    }
}

// Over-long addresses are cut to the 259 characters that fit; nothing is
// written past the buffer.
TEST_F(BuildMailAddressTest, LongAddressesAreCut) {
    struct {
        const char *what;
        std::string name;
        std::string domain;
        std::string expectedPrefix;
    } cases[] = {
        {"stored", "\\ACME\\Staff\\long", "official.example", std::string(259, 'l')},
        {"composed with a long default domain", "\\ACME\\Staff\\carl", std::string(400, 'o'),
         "carl@" + std::string(254, 'o')},
        {"the container's own domain", kDeepContainer + "\\" + std::string(300, 'y'),
         "official.example", std::string(259, 'y')},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        std::string name = tc.name;
        char out[MAIL_ADDRESS_SIZE + 16];
        memset(out, 'Z', sizeof out);
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        BuildMailAddress(name.data(), tc.domain.c_str(), out, &vs);
        EXPECT_EQ(std::string(out), tc.expectedPrefix);
        for (size_t i = MAIL_ADDRESS_SIZE; i < sizeof out; i++) EXPECT_EQ(out[i], 'Z') << i;
        EXPECT_EQ(name, tc.name);
        DDBDestroyValueStruct(&vs);
    }
}

}  // namespace
