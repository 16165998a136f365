// The messaging support calls (MSG...), the date helper and the revision
// register, against a small fixture directory.
#include "messaging.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <string>
#include <vector>

#include "directory.h"
#include "directory_fixture.h"

namespace {

const char kServer[] =
    "dn: \\ACME\n"
    "objectClass: Organization\n"
    "Velmora:Domain: top.example\n"
    "Velmora:Disabled Features: 7\n"
    "Velmora:Quota Value: 100\n"
    "\n"
    "dn: \\ACME\\Velmora\n"
    "objectClass: Messaging Server\n"
    "Velmora:Official Name: acme.example\n"
    "Velmora:Agent Bind Address: 127.0.0.2\n"
    "\n"
    "dn: \\ACME\\Staff\n"
    "objectClass: Container\n"
    "\n"
    "dn: \\ACME\\Staff\\Team\n"
    "objectClass: Container\n"
    "Velmora:Domain: team.example\n"
    "Velmora:Disabled Features: 3, 5\n"
    "\n"
    "dn: \\ACME\\Staff\\Team\\jsmith\n"
    "objectClass: User\n"
    "Internet EMail Address: John.Smith@acme.example\n"
    "Velmora:Use Quota: 1\n"
    "Velmora:Message Store: /stores/two\n"
    "\n"
    "dn: \\ACME\\Staff\\Team\\own\n"
    "objectClass: User\n"
    "Velmora:Disabled Features: 9\n"
    "Velmora:Domain: own.example\n"
    "Velmora:Quota Value: 5\n"
    "\n"
    "dn: \\ACME\\Staff\\mjones\n"
    "objectClass: User\n"
    "Velmora:EMail Address: mary@acme.example\n"
    "\n"
    "dn: \\ACME\\Staff\\twin\n"
    "objectClass: User\n"
    "\n"
    "dn: \\ACME\\Staff\\Team\\twin\n"
    "objectClass: User\n"
    "\n"
    "dn: \\ACME\\Staff\\shared\n"
    "objectClass: User\n"
    "Internet EMail Address: shared@acme.example\n"
    "\n"
    "dn: \\ACME\\Staff\\other\n"
    "objectClass: User\n"
    "Velmora:EMail Address: shared@acme.example\n"
    "\n"
    "dn: \\ACME\\Staff\\Printers\n"
    "objectClass: Container\n"
    "\n"
    "dn: \\ACME\\Staff\\js\n"
    "objectClass: Alias\n"
    "aliasedObjectName: \\ACME\\Staff\\Team\\jsmith\n";

std::vector<std::string> Values(const DDBValueStruct &vs) {
    std::vector<std::string> out;
    for (unsigned int i = 0; i < vs.count; i++) out.push_back(vs.values[i]);
    return out;
}

TEST(MessagingFindUser, BindNamesTable) {
    DirectoryFixture dir(kServer);
    struct Case {
        const char *name;
        const char *user;  // nullptr: no user found
    } cases[] = {
        {"jsmith", "\\ACME\\Staff\\Team\\jsmith"},
        {"JSMITH", "\\ACME\\Staff\\Team\\jsmith"},
        {"\\ACME\\Staff\\Team\\jsmith", "\\ACME\\Staff\\Team\\jsmith"},
        {"\\acme\\staff\\team\\JSMITH", "\\ACME\\Staff\\Team\\jsmith"},
        {"john.smith@acme.example", "\\ACME\\Staff\\Team\\jsmith"},  // Internet EMail Address
        {"JOHN.SMITH@ACME.EXAMPLE", "\\ACME\\Staff\\Team\\jsmith"},
        {"mary@acme.example", "\\ACME\\Staff\\mjones"},  // Velmora:EMail Address
        {"cn=jsmith,o=acme", "\\ACME\\Staff\\Team\\jsmith"},
        {"CN=JSmith, O=ACME", "\\ACME\\Staff\\Team\\jsmith"},
        {"uid=mjones", "\\ACME\\Staff\\mjones"},
        {"js", "\\ACME\\Staff\\Team\\jsmith"},  // an alias: its user
        {"\\ACME\\Staff\\js", "\\ACME\\Staff\\Team\\jsmith"},
        {"twin", nullptr},                 // two users of that short name
        {"shared@acme.example", nullptr},  // two users with that address
        {"cn=twin,o=acme", nullptr},
        {"nobody", nullptr},
        {"Printers", nullptr},  // not a user
        {"\\ACME\\Staff", nullptr},
        {"", nullptr},
        {"cn=,o=acme", nullptr},
        {"acme.example", nullptr},
    };
    for (const Case &c : cases) {
        char user[DDB_MAX_NAME] = "";
        unsigned int address = 77;
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        int found = MSGFindUser(c.name, user, nullptr, &address, &vs);
        DDBDestroyValueStruct(&vs);
        EXPECT_EQ(found != 0, c.user != nullptr) << "'" << c.name << "'";
        if (c.user) {
            EXPECT_STREQ(user, c.user) << c.name;
        }
    }
}

TEST(MessagingParentAttribute, NearestContainerThatHasIt) {
    DirectoryFixture dir(kServer);
    struct Case {
        const char *object;
        const char *attribute;
        const char *value;  // nullptr: none
    } cases[] = {
        {"\\ACME\\Staff\\Team\\jsmith", "Velmora:Domain", "team.example"},
        {"\\ACME\\Staff\\Team\\own", "Velmora:Domain",
         "team.example"},                                            // its own is not a parent's
        {"\\ACME\\Staff\\mjones", "Velmora:Domain", "top.example"},  // skips \ACME\Staff
        {"\\ACME\\Staff\\Team", "Velmora:Domain", "top.example"},
        {"\\ACME", "Velmora:Domain", nullptr},  // no parent at all
        {"\\ACME\\Staff\\mjones", "Velmora:Nothing", nullptr},
        {"\\ACME\\Staff\\ghost\\deeper", "Velmora:Domain", "top.example"},  // by the name's path
    };
    for (const Case &c : cases) {
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        int r = MSGGetParentAttribute(c.object, c.attribute, &vs);
        EXPECT_EQ(r != 0, c.value != nullptr) << c.object;
        if (c.value) {
            ASSERT_GT(vs.count, 0u);
            EXPECT_STREQ(vs.values[0], c.value) << c.object;
        } else {
            EXPECT_EQ(vs.count, 0u);
        }
        DDBDestroyValueStruct(&vs);
    }
}

// Found by fuzzing: the walk up a name kept one cut per backslash in a
// fixed array, and a name of nothing but backslashes ran past it.
TEST(MessagingParentAttribute, NameOfOnlyBackslashesFindsNothing) {
    DirectoryFixture dir(kServer);
    const std::string name(200, '\\');
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    EXPECT_EQ(MSGGetParentAttribute(name.c_str(), "Velmora:Domain", &vs), 0);
    EXPECT_EQ(vs.count, 0u);
    DDBDestroyValueStruct(&vs);
}

TEST(MessagingUserFeature, DisabledListsAndEffectiveAttributes) {
    DirectoryFixture dir(kServer);
    struct Case {
        const char *object;
        int feature;
        int enabled;
    } cases[] = {
        {"\\ACME\\Staff\\Team\\jsmith", 3, 0},  // the container's "3, 5"
        {"\\ACME\\Staff\\Team\\jsmith", 5, 0}, {"\\ACME\\Staff\\Team\\jsmith", 4, 1},
        {"\\ACME\\Staff\\Team\\jsmith", 7, 1},  // the nearest list wins, \ACME's is not read
        {"\\ACME\\Staff\\Team\\own", 9, 0},     // its own list
        {"\\ACME\\Staff\\Team\\own", 3, 1},     // its own list replaces the container's
        {"\\ACME\\Staff\\mjones", 7, 0},        // from \ACME
        {"\\ACME\\Staff\\mjones", 17, 1},       // 17 is not 7
        {"\\ACME\\Staff\\js", 3, 0},            // an alias reads its target's
    };
    for (const Case &c : cases) {
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        EXPECT_EQ(MSGGetUserFeature(c.object, 'A', c.feature, nullptr, &vs) != 0, c.enabled == 1)
            << c.object << " feature " << c.feature;
        EXPECT_EQ(vs.count, 0u);
        DDBDestroyValueStruct(&vs);
    }
    struct AttrCase {
        const char *object;
        const char *attribute;
        std::vector<std::string> values;
    } attrs[] = {
        {"\\ACME\\Staff\\Team\\jsmith", "Velmora:Use Quota", {"1"}},
        {"\\ACME\\Staff\\Team\\jsmith", "Velmora:Quota Value", {"100"}},  // from \ACME
        {"\\ACME\\Staff\\Team\\own", "Velmora:Quota Value", {"5"}},       // its own first
        {"\\ACME\\Staff\\mjones", "Velmora:Use Quota", {}},
    };
    for (const AttrCase &c : attrs) {
        DDBValueStruct vs;
        DDBInitValueStruct(nullptr, &vs);
        int r = MSGGetUserFeature(c.object, 'A', 11, c.attribute, &vs);
        EXPECT_EQ(r, static_cast<int>(c.values.size())) << c.object << " " << c.attribute;
        EXPECT_EQ(Values(vs), c.values);
        DDBDestroyValueStruct(&vs);
    }
}

TEST(MessagingServer, ServerObjectChoice) {
    struct Case {
        const char *text;
        const char *env;       // VELMORA_SERVER, or nullptr
        const char *expected;  // "" for the error
    } cases[] = {
        {"dn: \\A\nobjectClass: Messaging Server\n", nullptr, "\\A"},
        {"dn: \\A\nobjectClass: messaging server\n", nullptr, "\\A"},
        {"dn: \\A\nobjectClass: Container\n", nullptr, ""},
        {"dn: \\A\nobjectClass: Messaging Server\n\ndn: \\B\nobjectClass: Messaging Server\n",
         nullptr, ""},
        {"dn: \\A\nobjectClass: Messaging Server\n\ndn: \\B\nobjectClass: Messaging Server\n",
         "\\b", "\\B"},
        {"dn: \\A\nobjectClass: Messaging Server\n", "\\Missing", ""},
    };
    for (const Case &c : cases) {
        DirectoryFixture dir(c.text);
        if (c.env) setenv("VELMORA_SERVER", c.env, 1);
        testing::internal::CaptureStderr();
        const char *first = MSGGetServerDN(nullptr);
        std::string name = first;
        const char *second = MSGGetServerDN(nullptr);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(name, c.expected) << c.text;
        EXPECT_STREQ(second, c.expected);
        if (*c.expected) {
            EXPECT_EQ(first, second);  // the library's own text, kept
            EXPECT_TRUE(said.empty()) << said;
        } else {
            // Reported once, however often it is asked.
            size_t at = said.find("directory: ");
            ASSERT_NE(at, std::string::npos) << c.text;
            EXPECT_EQ(said.find("directory: ", at + 1), std::string::npos) << said;
        }
        unsetenv("VELMORA_SERVER");
    }
}

TEST(MessagingServer, DBFDirectoryConfiguredOrBesideTheDatabase) {
    {
        DirectoryFixture dir("dn: \\A\nobjectClass: Messaging Server\n");
        char buf[MSG_PATH_MAX];
        ASSERT_EQ(MSGGetDBFDir(buf), 1);
        EXPECT_EQ(std::string(buf), dir.folder() + "/dbf");
        struct stat st;
        ASSERT_EQ(stat(buf, &st), 0);  // created
        EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    {
        DirectoryFixture dir(
            "dn: \\A\nobjectClass: Messaging Server\nVelmora:DBF Directory: /srv/velmora/dbf\n");
        char buf[MSG_PATH_MAX];
        ASSERT_EQ(MSGGetDBFDir(buf), 1);
        EXPECT_STREQ(buf, "/srv/velmora/dbf");
    }
}

TEST(MessagingServer, AgentBindAddress) {
    struct Case {
        const char *value;
        const char *expected;  // dotted quad, or nullptr for 0
    } cases[] = {
        {"127.0.0.2", "127.0.0.2"}, {"10.1.2.3", "10.1.2.3"}, {"localhost", nullptr},
        {"10.1.2", nullptr},        {"300.1.1.1", nullptr},   {"", nullptr},
    };
    for (const Case &c : cases) {
        std::string text = "dn: \\A\nobjectClass: Messaging Server\n";
        if (*c.value) text += std::string("Velmora:Agent Bind Address: ") + c.value + "\n";
        DirectoryFixture dir(text);
        unsigned int expected = 0;
        if (c.expected) {
            struct in_addr a;
            ASSERT_EQ(inet_pton(AF_INET, c.expected, &a), 1);
            expected = a.s_addr;
        }
        EXPECT_EQ(MSGGetAgentBindIPAddress(), expected) << c.value;
    }
}

// The same attribute read for either family: a dotted quad or an IPv6
// literal (brackets and a zone allowed), never a name to look up.
TEST(MessagingServer, AgentBindAddressOfEitherFamily) {
    struct Case {
        const char *value;
        int family;           // 0: none (any address)
        const char *address;  // as inet_ntop writes it
    } cases[] = {
        {"127.0.0.2", AF_INET, "127.0.0.2"},
        {"::1", AF_INET6, "::1"},
        {"[2001:DB8::7]", AF_INET6, "2001:db8::7"},
        {"fe80::1%lo", AF_INET6, "fe80::1"},
        {"2001:db8::1::2", 0, nullptr},
        {"localhost", 0, nullptr},
        {"10.1.2", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const Case &c : cases) {
        std::string text = "dn: \\A\nobjectClass: Messaging Server\n";
        if (*c.value) text += std::string("Velmora:Agent Bind Address: ") + c.value + "\n";
        DirectoryFixture dir(text);
        struct sockaddr_storage address;
        int found = MSGGetAgentBindAddress(&address);
        EXPECT_EQ(found, c.family != 0) << c.value;
        if (!found) continue;
        EXPECT_EQ(address.ss_family, c.family) << c.value;
        char shown[INET6_ADDRSTRLEN] = "";
        const void *bytes = c.family == AF_INET
                                ? (const void *)&((struct sockaddr_in *)&address)->sin_addr
                                : (const void *)&((struct sockaddr_in6 *)&address)->sin6_addr;
        inet_ntop(c.family, bytes, shown, sizeof shown);
        EXPECT_STREQ(shown, c.address) << c.value;
        // The IPv4-only form says "any" for an IPv6 address.
        if (c.family == AF_INET6) {
            EXPECT_EQ(MSGGetAgentBindIPAddress(), 0u) << c.value;
        }
    }
}

TEST(MessagingStore, UserStoreOrDefault) {
    DirectoryFixture dir(kServer);
    EXPECT_STREQ(MSGFindUserStore("jsmith", "/default"), "/stores/two");
    EXPECT_STREQ(MSGFindUserStore("JSmith", "/default"), "/stores/two");
    EXPECT_STREQ(MSGFindUserStore("mjones", "/default"), "/default");
    EXPECT_STREQ(MSGFindUserStore("nobody", "/default"), "/default");
    EXPECT_STREQ(MSGFindUserStore("twin", "/default"), "/default");  // ambiguous
}

TEST(MessagingPath, CleanPathTable) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"/var/store", "/var/store"},
        {"/var//store", "/var/store"},
        {"/var/store/", "/var/store"},
        {"/var/./store/.", "/var/store"},
        {"//var///./store//", "/var/store"},
        {"/", "/"},
        {"//", "/"},
        {"/./", "/"},
        {"store/./a", "store/a"},
        {"./store", "store"},
        {".", "."},
        {"./", "."},
        {"a/../b", "a/../b"},  // ".." is left alone: it would need the file system
        {"/.hidden/x", "/.hidden/x"},
        {"", "."},
    };
    for (const Case &c : cases) {
        char buf[MSG_PATH_MAX];
        std::snprintf(buf, sizeof buf, "%s", c.in);
        EXPECT_EQ(MSGCleanPath(buf), 1) << c.in;
        EXPECT_STREQ(buf, c.out) << "'" << c.in << "'";
    }
    // A buffer with no terminator inside it is left alone.
    std::vector<char> full(MSG_PATH_MAX, 'a');
    EXPECT_EQ(MSGCleanPath(full.data()), 0);
    EXPECT_EQ(full[MSG_PATH_MAX - 1], 'a');
}

TEST(MessagingDate, RFC822InLocalTimeWithNumericZone) {
    const char *savedTz = getenv("TZ");
    std::string saved = savedTz ? savedTz : "";
    struct Case {
        const char *tz;
        long when;
        const char *text;
    } cases[] = {
        {"UTC0", 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {"UTC0", 1798106400, "Thu, 24 Dec 2026 10:00:00 +0000"},
        {"IST-5:30", 1798106400, "Thu, 24 Dec 2026 15:30:00 +0530"},
        {"EST5", 1798106400, "Thu, 24 Dec 2026 05:00:00 -0500"},
        {"EST5", 0, "Wed, 31 Dec 1969 19:00:00 -0500"},
    };
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        char buf[80];
        EXPECT_EQ(DTGetRFC822Date(c.when, 0, buf), 1);
        EXPECT_STREQ(buf, c.text) << c.tz;
    }
    char now[80];
    EXPECT_EQ(DTGetRFC822Date(-1, 0, now), 1);
    EXPECT_EQ(strlen(now), 31u) << now;
    if (savedTz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(MessagingMisc, RevisionsAndTraps) {
    EXPECT_EQ(MSGSrvInit(), 1);
    EXPECT_EQ(RegisterSourceFileRevision("pindar", "$Revision:   1.37  $"), 1);
    char buf[80];
    ASSERT_EQ(MSGGetSourceFileRevision("pindar", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "$Revision:   1.37  $");
    EXPECT_EQ(RegisterSourceFileRevision("pindar", "$Revision:   1.38  $"), 1);
    ASSERT_EQ(MSGGetSourceFileRevision("pindar", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "$Revision:   1.38  $");
    EXPECT_EQ(MSGGetSourceFileRevision("pindar", buf, 5), 0);  // does not fit
    EXPECT_EQ(MSGGetSourceFileRevision("unknown", buf, sizeof buf), 0);
    EXPECT_EQ(MSGSendTrap(4, "port 389 is in use"), 1);
}

}  // namespace
