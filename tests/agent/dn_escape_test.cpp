// Names in DN form: the escaping of the values the agent puts into the
// DNs it returns, the reading of the parts of a DN a client sends, and the
// returned DNs as libldap's own DN parser reads them (a surname "Doe, Jr."
// or a short name starting with "#" made strict clients reject the whole
// search).
#include "dn_escape.h"

#include <gtest/gtest.h>
#include <ldap.h>

#include <string>
#include <vector>

#include "globals.h"
#include "ldap_clients.h"
#include "search_address_book.h"

namespace lc = ldap_clients;

namespace {

std::string Escaped(const std::string &value) {
    std::string out(EscapedDNValueLength(value.data(), value.size()), '?');
    size_t n = EscapeDNValue(&out[0], value.data(), value.size());
    EXPECT_EQ(n, out.size());
    EXPECT_EQ(DNValueNeedsEscape(value.data(), value.size()) != 0, out != value) << value;
    return out;
}

TEST(DnEscape, ValuesAreEscapedAsRfc4514Asks) {
    struct Case {
        std::string value, escaped;
    } cases[] = {
        {"jsmith", "jsmith"},
        {"", ""},
        {"John Smith", "John Smith"},
        {"Doe, Jr.", "Doe\\, Jr."},
        {"a+b", "a\\+b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"<x>", "\\<x\\>"},
        {"a;b", "a\\;b"},
        {"a=b", "a\\=b"},
        {"#hash", "\\#hash"},
        {"in#side", "in#side"},
        {" lead", "\\ lead"},
        {"trail ", "trail\\ "},
        {" ", "\\ "},
        {"  ", "\\ \\ "},
        {std::string("nul\0x", 5), "nul\\00x"},
        {"M\xc3\xbcller", "M\xc3\xbcller"},  // UTF-8 goes as it is
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        EXPECT_EQ(Escaped(k.value), k.escaped);
    }
}

// Whatever is escaped reads back as the value it came from.
TEST(DnEscape, EscapedValuesReadBack) {
    const std::string values[] = {
        "Doe, Jr.", "#hash", " lead and trail ", "a+b=c;d<e>f\"g\\h", std::string("nul\0x", 5),
        "plain"};
    for (const std::string &v : values) {
        SCOPED_TRACE(v);
        std::string dn = "cn=" + Escaped(v) + ",o=ACME";
        size_t position = 0;
        DNComponent part;
        ASSERT_TRUE(ReadDNComponent(dn.data(), dn.size(), &position, &part));
        EXPECT_STREQ(part.type, "cn");
        EXPECT_EQ(std::string(part.value, part.valueLength), v);
        EXPECT_FALSE(part.moreOfRDN);
        ASSERT_TRUE(ReadDNComponent(dn.data(), dn.size(), &position, &part));
        EXPECT_EQ(std::string(part.value, part.valueLength), "ACME");
        EXPECT_EQ(position, dn.size());
    }
}

TEST(DnEscape, PartsOfClientDns) {
    struct Case {
        std::string dn;
        bool ok;
        std::string type, value;
        bool more;
    } cases[] = {
        {"cn=ksmit", true, "cn", "ksmit", false},
        {"CN = ksmit , o=x", true, "CN", "ksmit", false},
        {"cn=a\\2cb", true, "cn", "a,b", false},
        {"cn=M\\C3\\BCller", true, "cn", "M\xc3\xbcller", false},
        {"cn=x+sn=y", true, "cn", "x", true},
        {"cn=trail\\ ", true, "cn", "trail ", false},
        {"cn=", true, "cn", "", false},
        {"cn=#04026162", false, "", "", false},
        {"cn=\"quoted\"", false, "", "", false},
        {"cn=half\\4", false, "", "", false},
        {"cn=end\\", false, "", "", false},
        {"ksmit", false, "", "", false},
        {"=ksmit", false, "", "", false},
        {"", false, "", "", false},
        {"cn=" + std::string(DN_VALUE_MAX + 1, 'v'), false, "", "", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dn);
        size_t position = 0;
        DNComponent part;
        ASSERT_EQ(ReadDNComponent(k.dn.data(), k.dn.size(), &position, &part) == 1, k.ok);
        if (!k.ok) continue;
        EXPECT_EQ(part.type, k.type);
        EXPECT_EQ(std::string(part.value, part.valueLength), k.value);
        EXPECT_EQ(part.moreOfRDN != 0, k.more);
    }
}

// A user called "#hash" and another whose surname holds a comma: libldap's
// DN parser reads every returned DN back to the name it stands for.
const char kDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Staff\#hash
objectClass: User
Given Name: Hashim
Surname: Hash

dn: \ACME\Staff\doe, jr.
objectClass: User
Given Name: Hank
Surname: Doe, Jr.
userPassword: secret
Velmora:Addressbook:: DWpkQGV4YW1wbGUub3JnDUpvaG4NRG9lLCBKci4NDQ0NDQ0NDQ==
Velmora:Addressbook:: DWxlYWRAZXhhbXBsZS5vcmcNDUhhc2sNDQ0NDQ0NDQ==
)";

// The value of the one-part DN dn as libldap's parser reads it; "<bad>"
// when it cannot.
std::string ParsedValue(const std::string &dn) {
    LDAPDN parsed = nullptr;
    if (ldap_str2dn(dn.c_str(), &parsed, LDAP_DN_FORMAT_LDAPV3) != LDAP_SUCCESS || !parsed ||
        !parsed[0] || parsed[1] || !parsed[0][0] || parsed[0][1]) {
        ldap_dnfree(parsed);
        return "<bad>";
    }
    std::string value(parsed[0][0]->la_value.bv_val, parsed[0][0]->la_value.bv_len);
    ldap_dnfree(parsed);
    return value;
}

TEST(DnEscapeClients, ReturnedDnsParseToTheirNames) {
    int savedPersonal = DoPersonal;
    DoPersonal = 1;
    {
        SearchAddressBook book(kDirectory, {"\\ACME\\Staff"});
        lc::TestListener listener;
        ASSERT_GT(listener.port(), 0);
        lc::LdapClient client(listener.port());
        ASSERT_EQ(client.Bind("\\ACME\\Staff\\doe, jr.", "secret"), LDAP_SUCCESS);
        std::vector<lc::Entry> entries = client.Search("", "(|(cn=has*)(sn=doe*))");
        EXPECT_EQ(lc::Dns(entries), std::vector<std::string>({"cn=\\#hash", "cn=doe\\, jr.",
                                                              "cn=\\ Hask", "cn=John Doe\\, Jr."}));
        std::vector<std::string> names;
        for (const lc::Entry &e : entries) names.push_back(ParsedValue(e.dn));
        EXPECT_EQ(names, std::vector<std::string>({"#hash", "doe, jr.", " Hask", "John Doe, Jr."}));
        ASSERT_EQ(entries.size(), 4u);
        // Attribute values are not DNs: they go as they are.
        EXPECT_EQ(entries[2].Get("cn"), " Hask");
        EXPECT_EQ(entries[3].Get("cn"), "John Doe, Jr.");

        if (lc::HaveProgram("ldapsearch")) {
            int status = -1;
            std::vector<lc::Entry> listed =
                lc::RunLdapsearch(listener.port(), {"-b", "", "(cn=#ha*)", "cn"}, &status);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(lc::Dns(listed), std::vector<std::string>({"cn=\\#hash"}));
        }
    }
    DoPersonal = savedPersonal;
}

}  // namespace
