// The pieces the standard mode applies to every entry it sends: attribute
// names read back from an entry, the RDN's value, and the memo of the
// object a kept entry shows, under several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dn_escape.h"
#include "search/entries.h"
#include "search/request.h"
#include "search/shown.h"
#include "wire/entry_writer.h"

namespace {

struct NameCase {
    const char *name;
    int attribute;
    unsigned selection;
};

// Every name the agent knows, in other letter cases too, and texts that are
// one byte from one of them.
const NameCase kNames[] = {
    {"cn", FILTER_ATTRIBUTE_CN, ENTRY_ATTRIBUTE_CN},
    {"CN", FILTER_ATTRIBUTE_CN, ENTRY_ATTRIBUTE_CN},
    {"commonName", FILTER_ATTRIBUTE_CN, ENTRY_ATTRIBUTE_CN},
    {"COMMONNAME", FILTER_ATTRIBUTE_CN, ENTRY_ATTRIBUTE_CN},
    {"2.5.4.3", FILTER_ATTRIBUTE_CN, ENTRY_ATTRIBUTE_CN},
    {"sn", FILTER_ATTRIBUTE_SN, ENTRY_ATTRIBUTE_SN},
    {"Surname", FILTER_ATTRIBUTE_SN, ENTRY_ATTRIBUTE_SN},
    {"2.5.4.4", FILTER_ATTRIBUTE_SN, ENTRY_ATTRIBUTE_SN},
    {"givenName", FILTER_ATTRIBUTE_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {"givenname", FILTER_ATTRIBUTE_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {"GN", FILTER_ATTRIBUTE_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {"2.5.4.42", FILTER_ATTRIBUTE_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {"mail", FILTER_ATTRIBUTE_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {"rfc822mailbox", FILTER_ATTRIBUTE_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {"0.9.2342.19200300.100.1.3", FILTER_ATTRIBUTE_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {"telephoneNumber", FILTER_ATTRIBUTE_TELEPHONE, ENTRY_ATTRIBUTE_TELEPHONE},
    {"2.5.4.20", FILTER_ATTRIBUTE_TELEPHONE, ENTRY_ATTRIBUTE_TELEPHONE},
    {"o", FILTER_ATTRIBUTE_O, ENTRY_ATTRIBUTE_O},
    {"O", FILTER_ATTRIBUTE_O, ENTRY_ATTRIBUTE_O},
    {"organizationName", FILTER_ATTRIBUTE_O, ENTRY_ATTRIBUTE_O},
    {"2.5.4.10", FILTER_ATTRIBUTE_O, ENTRY_ATTRIBUTE_O},
    {"uid", FILTER_ATTRIBUTE_UID, 0},
    {"userID", FILTER_ATTRIBUTE_UID, 0},
    {"0.9.2342.19200300.100.1.1", FILTER_ATTRIBUTE_UID, 0},
    {"objectclass", FILTER_ATTRIBUTE_OBJECT_CLASS, 0},
    {"2.5.4.0", FILTER_ATTRIBUTE_OBJECT_CLASS, 0},
    {"c", FILTER_ATTRIBUTE_UNKNOWN, 0},
    {"cnn", FILTER_ATTRIBUTE_UNKNOWN, 0},
    {"mai", FILTER_ATTRIBUTE_UNKNOWN, 0},
    {"maik", FILTER_ATTRIBUTE_UNKNOWN, 0},
    {"givenNam", FILTER_ATTRIBUTE_UNKNOWN, 0},
    {"2.5.4.5", FILTER_ATTRIBUTE_UNKNOWN, 0},
    {"0.9.2342.19200300.100.1.2", FILTER_ATTRIBUTE_UNKNOWN, 0},
    {"telephoneNumbers", FILTER_ATTRIBUTE_UNKNOWN, 0},
    {"", FILTER_ATTRIBUTE_UNKNOWN, 0},
};

TEST(ServedEntry, AttributeNamesAreFoundWhateverTheirCaseAndNothingElseIs) {
    for (const NameCase &nc : kNames) {
        SCOPED_TRACE(nc.name);
        unsigned selection = 99;
        EXPECT_EQ(FilterAttributeNamed(nc.name, (int)strlen(nc.name), &selection), nc.attribute);
        EXPECT_EQ(selection, nc.selection);
    }
    // A NUL inside, or bytes past the given length, change the answer as
    // they should: "cn\0" is not cn, "cnx" read for two bytes is.
    unsigned selection = 0;
    EXPECT_EQ(FilterAttributeNamed("cn\0", 3, &selection), FILTER_ATTRIBUTE_UNKNOWN);
    EXPECT_EQ(FilterAttributeNamed("cnx", 2, &selection), FILTER_ATTRIBUTE_CN);
    const std::string longName(64, 'a');
    EXPECT_EQ(FilterAttributeNamed(longName.c_str(), 64, &selection), FILTER_ATTRIBUTE_UNKNOWN);
}

// The RDN's value read back from an entry, for the names the builders
// write plainly and for those that need unescaping or have more parts.
TEST(ServedEntry, TheRDNsValueIsTheUnescapedValueOfASingleCnPart) {
    struct Case {
        const char *name;
        const char *rdn;
    } cases[] = {
        {"cn=jsmith", "jsmith"},
        {"cn=Anne Marie", "Anne Marie"},
        {"cn=jsmith@uk.example.com", "jsmith@uk.example.com"},
        {"cn=a\\2Cb", "a,b"},
        {"cn=a\\,b", "a,b"},
        {"cn=\\#x", "#x"},
        {"cn=x\\ ", "x "},
        {"cn= x", "x"},
        {"cn=x ", "x"},
        {"CN=Upper", "Upper"},
        {"cn=", ""},
        {"cn=x+sn=y", ""},
        {"cn=x,dc=acme,dc=test", ""},
        {"cn=#41", ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EntryWriter w;
        EntryWriterBegin(&w, nullptr, 7, k.name, strlen(k.name));
        EntryWriterPut(&w, "mail", 4, "a@b", 3);
        EntryWriterPut(&w, "telephoneNumber", 15, "+1 555", 6);
        size_t length = 0;
        ASSERT_NE(EntryWriterFinish(&w, &length), nullptr);
        const unsigned char *body = EntryWriterBody(&w, &length);
        ServedEntry e;
        ASSERT_EQ(ReadServedEntry(body, length, &e), 1);
        EXPECT_EQ(std::string(e.rdn, e.rdnLength), k.rdn);
        EXPECT_EQ(strlen(e.rdn), e.rdnLength);
        EXPECT_EQ(std::string(e.objectName, e.objectNameLength), k.name);
        ASSERT_EQ(e.count, 2);
        EXPECT_EQ(e.attributes[0].attribute, FILTER_ATTRIBUTE_MAIL);
        EXPECT_EQ(e.attributes[1].attribute, FILTER_ATTRIBUTE_TELEPHONE);
        EntryWriterRelease(&w);
    }
}

EntryCacheKey Key(uint32_t uid, uint32_t index, uint64_t generation) {
    EntryCacheKey key = {};
    key.uid = uid;
    key.index = index;
    key.generation = generation;
    return key;
}

// What a key recalls is what was remembered for that key, or nothing:
// never another key's object, nor one of another directory state.
TEST(ShownMemo, RecallsOnlyWhatWasRememberedForTheSameKey) {
    const EntryCacheKey first = Key(11, 3, 500);
    RememberShown(&first, ObjectHash("\\ACME\\US\\jsmith"));
    EXPECT_EQ(RecallShown(&first), ObjectHash("\\ACME\\US\\jsmith"));
    EXPECT_EQ(RecallShown(&first), ObjectHash("\\acme\\us\\JSMITH"));  // names fold
    const EntryCacheKey later = Key(11, 3, 501);
    EXPECT_EQ(RecallShown(&later), 0u);
    const EntryCacheKey otherIndex = Key(11, 4, 500);
    EXPECT_EQ(RecallShown(&otherIndex), 0u);
    const EntryCacheKey none = Key(12, 3, 0);
    RememberShown(&none, 1234);
    EXPECT_EQ(RecallShown(&none), 0u);

    // Many more keys than a set holds: each recalls its own or nothing,
    // and the one remembered last is always there.
    const int kKeys = 4 * SHOWN_MEMO_SETS;
    int recalled = 0;
    for (int i = 0; i < kKeys; i++) {
        const EntryCacheKey k = Key((uint32_t)(1000 + i), 9, 77);
        RememberShown(&k, 0x10000u + (uint64_t)i * 2 + 1);
        ASSERT_EQ(RecallShown(&k), 0x10000u + (uint64_t)i * 2 + 1);
    }
    for (int i = 0; i < kKeys; i++) {
        const EntryCacheKey k = Key((uint32_t)(1000 + i), 9, 77);
        uint64_t shown = RecallShown(&k);
        if (shown != 0) {
            ASSERT_EQ(shown, 0x10000u + (uint64_t)i * 2 + 1) << i;
            recalled++;
        }
    }
    // Sets of four hold about four keys each, whatever the hash does.
    EXPECT_GT(recalled, kKeys / 8);
}

// Writers and readers of the same keys at once: a reader finds the value
// remembered for its key or nothing, never a mixture of two writes.
TEST(ShownMemo, ReadersDuringWritesFindWholeValuesOnly) {
    const int kThreads = 4;
    const int kRounds = 20000;
    const int kKeysInUse = 64;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &wrong] {
            for (int r = 0; r < kRounds; r++) {
                uint32_t uid = (uint32_t)((r * 7 + t) % kKeysInUse) + 1;
                // Two generations per key, each with its own object.
                uint64_t generation = 900 + (uint64_t)(r & 1);
                const EntryCacheKey k = Key(uid, 5, generation);
                uint64_t expected = ((uint64_t)uid << 20) | (generation << 1) | 1;
                if ((r + t) % 2 == 0) RememberShown(&k, expected);
                uint64_t shown = RecallShown(&k);
                if (shown != 0 && shown != expected) wrong++;
            }
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
