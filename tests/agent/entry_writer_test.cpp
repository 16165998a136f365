// The entry writer sends the same bytes liblber's DER encoder would: for a
// table of message IDs and of type, value and name lengths on both sides of
// every length form (one byte, 0x81, 0x82, 0x83), with an empty set of
// values for typesOnly, and for an entry larger than the writer's own
// buffer, which goes to a heap block named by its owner while it lives.
#include "wire/entry_writer.h"

#include <gtest/gtest.h>
#include <lber.h>

#include <string>
#include <vector>

namespace {

struct Attribute {
    std::string type;
    std::string value;
    bool typesOnly;
};

std::vector<unsigned char> ByLiblber(int messageID, const std::string &name,
                                     const std::vector<Attribute> &attributes) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    EXPECT_NE(ber, nullptr);
    EXPECT_NE(ber_start_seq(ber, LBER_SEQUENCE), -1);
    EXPECT_NE(ber_put_int(ber, messageID, LBER_INTEGER), -1);
    EXPECT_NE(ber_start_seq(ber, 0x64), -1);
    EXPECT_NE(ber_put_ostring(ber, name.data(), name.size(), LBER_OCTETSTRING), -1);
    EXPECT_NE(ber_start_seq(ber, LBER_SEQUENCE), -1);
    for (const Attribute &a : attributes) {
        EXPECT_NE(ber_start_seq(ber, LBER_SEQUENCE), -1);
        EXPECT_NE(ber_put_ostring(ber, a.type.data(), a.type.size(), LBER_OCTETSTRING), -1);
        EXPECT_NE(ber_start_set(ber, LBER_SET), -1);
        if (!a.typesOnly) {
            EXPECT_NE(ber_put_ostring(ber, a.value.data(), a.value.size(), LBER_OCTETSTRING), -1);
        }
        EXPECT_NE(ber_put_set(ber), -1);
        EXPECT_NE(ber_put_seq(ber), -1);
    }
    EXPECT_NE(ber_put_seq(ber), -1);
    EXPECT_NE(ber_put_seq(ber), -1);
    EXPECT_NE(ber_put_seq(ber), -1);
    struct berval bytes = {0, nullptr};
    EXPECT_EQ(ber_flatten2(ber, &bytes, 0), 0);
    std::vector<unsigned char> out(bytes.bv_val, bytes.bv_val + bytes.bv_len);
    ber_free(ber, 1);
    return out;
}

std::vector<unsigned char> ByWriter(int messageID, const std::string &name,
                                    const std::vector<Attribute> &attributes, void **owner,
                                    bool *usedHeap) {
    EntryWriter w;
    EntryWriterBegin(&w, owner, messageID, name.data(), name.size());
    for (const Attribute &a : attributes)
        EntryWriterPut(&w, a.type.data(), a.type.size(), a.typesOnly ? nullptr : a.value.data(),
                       a.value.size());
    size_t length = 0;
    const unsigned char *bytes = EntryWriterFinish(&w, &length);
    EXPECT_NE(bytes, nullptr);
    *usedHeap = w.bytes != w.local;
    if (owner) {
        EXPECT_EQ(*owner, *usedHeap ? (void *)w.bytes : nullptr);
    }
    std::vector<unsigned char> out;
    if (bytes) out.assign(bytes, bytes + length);
    EntryWriterRelease(&w);
    if (owner) {
        EXPECT_EQ(*owner, nullptr);
    }
    return out;
}

TEST(EntryWriter, SameBytesAsLiblberDer) {
    const int ids[] = {0,     1,     127,   128,     255,     256,       32767,
                       32768, 65535, 65536, 8388607, 8388608, 2147483647};
    const size_t lengths[] = {0, 1, 100, 127, 128, 200, 255, 256, 4000, 65535, 65536, 70000};
    int cases = 0;
    for (int id : ids) {
        for (size_t n : lengths) {
            std::vector<Attribute> attributes = {
                {"mail", "jsmith@acme.example", false},
                {"givenName", std::string(n, 'g'), false},
                {"sn", "", false},
                {std::string(n % 300, 't'), "v", false},
                {"telephoneNumber", "", true},
                {"cn", std::string(n / 2, 'c'), false},
            };
            std::string name = "cn=" + std::string(n % 1000, 'n');
            void *owner = nullptr;
            bool heap = false;
            std::vector<unsigned char> expected = ByLiblber(id, name, attributes);
            EXPECT_EQ(ByWriter(id, name, attributes, &owner, &heap), expected)
                << "message " << id << ", length " << n;
            // The writer keeps at most 24 bytes of room for the headers.
            if (expected.size() > ENTRY_WRITER_LOCAL_SIZE) {
                EXPECT_TRUE(heap) << "message " << id << ", length " << n;
            }
            if (expected.size() + 32 < ENTRY_WRITER_LOCAL_SIZE) {
                EXPECT_FALSE(heap) << "message " << id << ", length " << n;
            }
            cases++;
        }
    }
    EXPECT_EQ(cases, 13 * 12);
}

TEST(EntryWriter, EntryWithoutAttributesAndWithoutOwner) {
    bool heap = true;
    EXPECT_EQ(ByWriter(5, "cn=x", {}, nullptr, &heap), ByLiblber(5, "cn=x", {}));
    EXPECT_FALSE(heap);
    // A name too long for the writer's own buffer goes to the heap at once.
    std::string name = "cn=" + std::string(3 * ENTRY_WRITER_LOCAL_SIZE, 'n');
    EXPECT_EQ(ByWriter(7, name, {{"mail", "a@b", false}}, nullptr, &heap),
              ByLiblber(7, name, {{"mail", "a@b", false}}));
    EXPECT_TRUE(heap);
}

}  // namespace
