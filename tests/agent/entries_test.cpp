// SearchResultEntry encoding: personal entries byte for byte, directory
// users under the privacy levels, the name fallbacks and the base rules.
//
// Entries are queued into a Connection made here (no thread, no socket);
// the client write slot of the channel table is pointed at a recorder, and
// FlushOutput hands the queued bytes to it.  The bytes are read back with a
// strict DER reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "connection.h"
#include "directory.h"
#include "directory_fixture.h"
#include "globals.h"
#include "ldap_wire.h"
#include "search/user_entries.h"
#include "text.h"

namespace {

std::vector<Bytes> gWrites;

int RecordWrite(Connection *, unsigned char *bytes, int length, int) {
    gWrites.emplace_back(bytes, bytes + length);
    return length;
}

class EntryEncoding : public ::testing::Test {
  protected:
    void SetUp() override {
        savedWrite_ = FuncTbl[SLOT_WRITE_CLIENT];
        FuncTbl[SLOT_WRITE_CLIENT] = RecordWrite;
        gWrites.clear();
        c_ = static_cast<Connection *>(calloc(1, sizeof(Connection)));
        ASSERT_NE(c_, nullptr);
        c_->socket = -1;
        c_->auxSocket = -1;
        savedRequireBase_ = LDAPRequireBaseDN;
        CopyText(savedOfficialName_, sizeof savedOfficialName_, OfficialName);
        CopyText(OfficialName, sizeof OfficialName, "example.org");
    }
    void TearDown() override {
        free(c_);
        FuncTbl[SLOT_WRITE_CLIENT] = savedWrite_;
        LDAPRequireBaseDN = savedRequireBase_;
        CopyText(OfficialName, sizeof OfficialName, savedOfficialName_);
    }

    // Everything queued so far, written out through the recorder.
    Bytes Flush() {
        EXPECT_EQ(FlushOutput(c_), 1);
        Bytes all;
        for (const Bytes &w : gWrites) all.insert(all.end(), w.begin(), w.end());
        gWrites.clear();
        return all;
    }

    // The one message queued so far, decoded strictly.
    LdapResponse OneMessage() {
        Bytes bytes = Flush();
        ResponseReader reader(bytes);
        std::vector<LdapResponse> all = reader.All();
        EXPECT_EQ(reader.error(), "") << HexBytes(bytes);
        EXPECT_EQ(all.size(), 1u) << HexBytes(bytes);
        EXPECT_EQ(reader.position(), bytes.size());
        return all.empty() ? LdapResponse() : all[0];
    }

    Connection *c_ = nullptr;
    ChannelFunction savedWrite_ = nullptr;
    int savedRequireBase_ = 0;
    char savedOfficialName_[OFFICIAL_NAME_SIZE] = "";
};

std::string Attributes(const LdapResponse &m) {
    std::string out;
    for (const auto &a : m.attributes) out += (out.empty() ? "" : "|") + a.first + "=" + a.second;
    return out;
}

/* ---- personal entries ---------------------------------------------- */

TEST_F(EntryEncoding, PersonalEntryIsTheDocumentedNinetySevenBytes) {
    const char *value = "\ra@b\rAl\rBo\r\r\r\r\r\r\r\r";
    EXPECT_EQ(SendPersonalEntry(c_, 2, value), 1);
    EXPECT_EQ(c_->pendingElement, nullptr);
    Bytes expected = FromHex(
        "30 5f 02 01 02 64 5a 04 08 63 6e 3d 41 6c 20 42 6f 30 4e 30 0d 04 04 6d 61 69 6c 31 05 04 "
        "03 "
        "61 40 62 30 11 04 09 67 69 76 65 6e 4e 61 6d 65 31 04 04 02 41 6c 30 0a 04 02 73 6e 31 04 "
        "04 "
        "02 42 6f 30 0d 04 02 63 6e 31 07 04 05 41 6c 20 42 6f 30 0f 04 01 6f 31 0a 04 08 50 65 72 "
        "73 "
        "6f 6e 61 6c");
    ASSERT_EQ(expected.size(), 97u);
    EXPECT_EQ(HexBytes(Flush()), HexBytes(expected));
}

TEST_F(EntryEncoding, PersonalEntryFieldsTable) {
    struct Case {
        const char *name;
        std::string value;
        const char *objectName;
        const char *attributes;
    } cases[] = {
        {"telephone present", "x\rm@n\rMary\rSmith\r+44 1\r5\r6\r7\r8\rnote\rmore\r",
         "cn=Mary Smith",
         "mail=m@n|givenName=Mary|sn=Smith|cn=Mary Smith|telephoneNumber=+44 1|o=Personal"},
        // A name that is one blank, or ends with one, has it escaped in
        // the objectName (RFC 4514), not in the cn.
        {"empty name fields", "\r\r\r\r\r\r\r\r\r\r\r", "cn=\\ ",
         "mail=|givenName=|sn=|cn= |o=Personal"},
        {"fewer fields than eleven", "x\rm@n\rMary", "cn=Mary\\ ",
         "mail=m@n|givenName=Mary|sn=|cn=Mary |o=Personal"},
        {"no carriage return at all", "just text", "cn=\\ ",
         "mail=|givenName=|sn=|cn= |o=Personal"},
        {"text after the eleventh carriage return", "\rm\rA\rB\rT\r\r\r\r\r\r\rtail\rmore",
         "cn=A B", "mail=m|givenName=A|sn=B|cn=A B|telephoneNumber=T|o=Personal"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::string stored = k.value;
        EXPECT_EQ(SendPersonalEntry(c_, 9, stored.c_str()), 1);
        EXPECT_EQ(stored, k.value);  // the stored value is matched again later
        LdapResponse m = OneMessage();
        EXPECT_EQ(m.messageID, 9);
        EXPECT_EQ(m.operationTag, 0x64);
        EXPECT_EQ(m.objectName, k.objectName);
        EXPECT_EQ(Attributes(m), k.attributes);
    }
}

// Lengths take the 0x81 and 0x82 forms as the message grows (never a
// longer form than needed), message IDs their shortest two's complement,
// and a message longer than the output buffer leaves in buffer-sized
// pieces with the rest at the flush.
TEST_F(EntryEncoding, LongPersonalEntriesUseTheShortestLengths) {
    struct Case {
        size_t givenLength;
        int messageID;
        int lengthForm;  // the octet after the message's tag: 0 for the short form
        const char *id;
    } cases[] = {
        {10, 300, 0, "02 02 01 2c"},
        {30, 127, 0x81, "02 01 7f"},
        {300, 128, 0x82, "02 02 00 80"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.givenLength);
        std::string given(k.givenLength, 'g');
        std::string value = "\rm@n\r" + given + "\rS\r\r\r\r\r\r\r\r";
        SendPersonalEntry(c_, k.messageID, value.c_str());
        Bytes bytes = Flush();
        ASSERT_GT(bytes.size(), 8u);
        unsigned char form = (unsigned char)bytes[1];
        size_t header = 2;
        if (k.lengthForm == 0) {
            EXPECT_LT(form, 0x80);
        } else {
            EXPECT_EQ(form, k.lengthForm);
            header += form - 0x80;
        }
        EXPECT_EQ(
            HexBytes(Bytes(bytes.begin() + header, bytes.begin() + header + strlen(k.id) / 3 + 1)),
            k.id);
        ResponseReader reader(bytes);
        LdapResponse m;
        ASSERT_TRUE(reader.Next(&m)) << reader.error();
        EXPECT_EQ(m.messageID, k.messageID);
        EXPECT_EQ(m.Get("givenName"), given);
        EXPECT_EQ(m.objectName, "cn=" + given + " S");
        EXPECT_EQ(reader.position(), bytes.size());
    }

    std::string huge(10000, 'h');
    // Values this long are sent whole only under a bound that allows them.
    int savedBound = SentValueMax;
    SentValueMax = 20000;
    SendPersonalEntry(c_, 1, ("\rm@n\r" + huge + "\rS\r\r\r\r\r\r\r\r").c_str());
    // Written while queueing: only whole buffers; the rest at the flush.
    std::vector<Bytes> whileQueueing = gWrites;
    gWrites.clear();
    Bytes all;
    for (const Bytes &w : whileQueueing) {
        EXPECT_EQ(w.size(), (size_t)OUTPUT_BUFFER_SIZE);
        all.insert(all.end(), w.begin(), w.end());
    }
    Bytes rest = Flush();
    EXPECT_LT(rest.size(), (size_t)OUTPUT_BUFFER_SIZE);
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(whileQueueing.size(), all.size() / OUTPUT_BUFFER_SIZE);
    ResponseReader reader(all);
    LdapResponse m;
    ASSERT_TRUE(reader.Next(&m)) << reader.error();
    EXPECT_EQ(m.Get("givenName"), huge);
    EXPECT_EQ(m.Get("cn"), huge + " S");
    EXPECT_EQ(reader.position(), all.size());
    SentValueMax = savedBound;
}

/* ---- directory users ------------------------------------------------ */

const char kDirectory[] = R"(dn: \ACME
objectClass: Organization

dn: \ACME\Staff
objectClass: Container

dn: \ACME\Sales
objectClass: Container
Velmora:Domain: sales.example

dn: \ACME\Staff\jsmith
objectClass: User
Given Name: John
Surname: Smith
Full Name: John Smith
Telephone Number: +44 20 7946 0100
OU: Engineering
Internet EMail Address: john.smith@acme.example

dn: \ACME\Staff\hidden
objectClass: User
Given Name: Hidden
Velmora:Privacy: 2

dn: \ACME\Staff\level1
objectClass: User
Given Name: Lev
Surname: One
Velmora:Privacy: 1

dn: \ACME\Staff\level3
objectClass: User
Given Name: Lev
Velmora:Privacy:  +3

dn: \ACME\Staff\negative
objectClass: User
Given Name: Neg
Velmora:Privacy: -1

dn: \ACME\Staff\wordy
objectClass: User
Given Name: Wordy
Surname: Privacy
Velmora:Privacy: high

dn: \ACME\Staff\zero
objectClass: User
Given Name: Zed
Velmora:Privacy: 0

dn: \ACME\Staff\jd@x
objectClass: User

dn: \ACME\Staff\ann
objectClass: User
Given Name: Ann

dn: \ACME\Staff\bob
objectClass: User
Surname: Jones
Telephone Number: 555

dn: \ACME\Sales\seller
objectClass: User
Given Name: Sue
Surname: Seller
OU: Sales

dn: \ACME\Staff\twice
objectClass: User
Given Name: First
Given Name: Second
Surname: Last
)";

struct UserCase {
    const char *dn;
    const char *objectName;  // nullptr: declined
    const char *attributes;
};

const UserCase kUserCases[] = {
    {"\\ACME\\Staff\\jsmith", "cn=jsmith",
     "mail=john.smith@acme.example|givenName=John|sn=Smith|cn=John Smith|"
     "telephoneNumber=+44 20 7946 0100|o=Engineering"},
    {"\\ACME\\Staff\\hidden", nullptr, ""},
    {"\\ACME\\Staff\\level1", "cn=level1", "cn=level1|mail=level1@example.org"},
    {"\\ACME\\Staff\\level3", "cn=level3", "cn=level3|mail=level3@example.org"},
    {"\\ACME\\Staff\\negative", "cn=negative", "mail=negative@example.org"},
    {"\\ACME\\Staff\\wordy", "cn=wordy",
     "mail=wordy@example.org|givenName=Wordy|sn=Privacy|cn=Wordy Privacy"},
    {"\\ACME\\Staff\\zero", "cn=zero", "mail=zero@example.org|givenName=Zed|cn=Zed"},
    {"\\ACME\\Staff\\jd@x", "cn=jd@x", "mail=jd@x|givenName=jd|cn=jd"},
    {"\\ACME\\Staff\\ann", "cn=ann", "mail=ann@example.org|givenName=Ann|cn=Ann"},
    {"\\ACME\\Staff\\bob", "cn=bob",
     "mail=bob@example.org|givenName=bob|sn=Jones|cn=bob Jones|telephoneNumber=555"},
    {"\\ACME\\Sales\\seller", "cn=seller",
     "mail=seller@sales.example|givenName=Sue|sn=Seller|cn=Sue Seller|o=Sales"},
    {"\\ACME\\Staff\\twice", "cn=twice",
     "mail=twice@example.org|givenName=First|sn=Last|cn=First Last"},
    // Gone from the directory since the index was built: not sent, rather
    // than made up of its index name.
    {"\\ACME\\Staff\\gone", nullptr, ""},
    {"no-backslash", nullptr, ""},
};

TEST_F(EntryEncoding, DirectoryUsersUnderPrivacyLevelsAndFallbacks) {
    DirectoryFixture directory(kDirectory);
    DDBValueStruct scratch;
    DDBInitValueStruct(nullptr, &scratch);
    for (const UserCase &k : kUserCases) {
        SCOPED_TRACE(k.dn);
        char dn[DDB_MAX_NAME];
        CopyText(dn, sizeof dn, k.dn);
        int sent = SendUserEntry(c_, 5, dn, "", &scratch);
        EXPECT_STREQ(dn, k.dn);
        EXPECT_EQ(scratch.count, 0u);  // the search's structure is left empty
        EXPECT_EQ(c_->pendingElement, nullptr);
        if (!k.objectName) {
            EXPECT_EQ(sent, 0);
            EXPECT_EQ(Flush(), Bytes());
            continue;
        }
        EXPECT_EQ(sent, 1);
        LdapResponse m = OneMessage();
        EXPECT_EQ(m.messageID, 5);
        EXPECT_EQ(m.objectName, k.objectName);
        EXPECT_EQ(Attributes(m), k.attributes);
    }
    DDBDestroyValueStruct(&scratch);
}

TEST_F(EntryEncoding, ReducedEntryBytes) {
    DirectoryFixture directory(kDirectory);
    DDBValueStruct scratch;
    DDBInitValueStruct(nullptr, &scratch);
    char dn[] = "\\ACME\\Staff\\level1";
    ASSERT_EQ(SendUserEntry(c_, 200, dn, "", &scratch), 1);
    auto attr = [](const char *type, const std::string &value) {
        return BerTlv(0x30, Concat({BerText(0x04, type), BerTlv(0x31, BerText(0x04, value))}));
    };
    Bytes expected = BerTlv(
        0x30,
        Concat(
            {BerInteger(0x02, 200),
             BerTlv(0x64, Concat({BerText(0x04, "cn=level1"),
                                  BerTlv(0x30, Concat({attr("cn", "level1"),
                                                       attr("mail", "level1@example.org")}))}))}));
    EXPECT_EQ(HexBytes(Flush()), HexBytes(expected));
    DDBDestroyValueStruct(&scratch);
}

TEST_F(EntryEncoding, BaseDomainAndRequiredBase) {
    DirectoryFixture directory(kDirectory);
    DDBValueStruct scratch;
    DDBInitValueStruct(nullptr, &scratch);
    struct Case {
        const char *dn;
        const char *base;
        int requireBase;
        int sent;
    } cases[] = {
        {"\\ACME\\Sales\\seller", "SALES.EXAMPLE", 0, 1},
        {"\\ACME\\Sales\\seller", "sales.example", 1, 1},
        {"\\ACME\\Staff\\ann", "SALES.EXAMPLE", 0, 0},
        {"\\ACME\\Staff\\ann", "Example.Org", 0, 1},
        {"\\ACME\\Staff\\jsmith", "acme.example", 0, 1},
        {"\\ACME\\Staff\\jsmith", "example", 0, 0},  // the whole domain, not a suffix
        {"\\ACME\\Staff\\jsmith", "", 0, 1},
        {"\\ACME\\Staff\\jsmith", "", 1, 0},
        {"\\ACME\\Staff\\level1", "", 1, 0},
        {"\\ACME\\Staff\\level1", "example.org", 1, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.dn) + " base '" + k.base + "' require " +
                     std::to_string(k.requireBase));
        LDAPRequireBaseDN = k.requireBase;
        char dn[DDB_MAX_NAME];
        CopyText(dn, sizeof dn, k.dn);
        EXPECT_EQ(SendUserEntry(c_, 3, dn, k.base, &scratch), k.sent);
        Bytes bytes = Flush();
        EXPECT_EQ(bytes.empty(), !k.sent);
    }
    // Personal entries are never declined.
    LDAPRequireBaseDN = 1;
    EXPECT_EQ(SendPersonalEntry(c_, 3, "\ra@b\rAl\rBo\r\r\r\r\r\r\r\r"), 1);
    EXPECT_EQ(OneMessage().objectName, "cn=Al Bo");
    DDBDestroyValueStruct(&scratch);
}

// Values far longer than usual are sent whole: the composed cn and the
// objectName do not cut them.
TEST_F(EntryEncoding, LongDirectoryValuesAreSentWhole) {
    std::string given(400, 'G'), surname(400, 'S');
    DirectoryFixture directory(std::string(R"(dn: \ACME
objectClass: Organization

dn: \ACME\long
objectClass: User
Given Name: )") + given +
                               "\nSurname: " + surname + "\n");
    DDBValueStruct scratch;
    DDBInitValueStruct(nullptr, &scratch);
    char dn[] = "\\ACME\\long";
    ASSERT_EQ(SendUserEntry(c_, 1, dn, "", &scratch), 1);
    LdapResponse m = OneMessage();
    EXPECT_EQ(m.Get("givenName"), given);
    EXPECT_EQ(m.Get("sn"), surname);
    EXPECT_EQ(m.Get("cn"), given + " " + surname);
    DDBDestroyValueStruct(&scratch);
}

}  // namespace
