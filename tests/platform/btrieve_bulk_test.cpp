// The record manager's inserts kept back for the Close: enough records in
// no order for several commits of the Close's flush come back whole, in key
// order, equal keys in insertion order; reads on the writing handle see
// what was inserted before them; a failed Close shows none of them; Get
// Last finds the greatest key, and ascending unique keys keep refusing
// duplicates.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../../platform/btrieve/btrieve_testing.h"
#include "btrieve.h"
#include "files.h"
#include "index_records.h"

namespace {

constexpr size_t NAME_SIZE = 40;
constexpr size_t UID_RECORD = 44;
// More than the Close's flush writes between two commits (16 MiB of pages).
constexpr int MANY = 300000;

struct Block {
    unsigned char bytes[BTRV_POSITION_BLOCK_SIZE] = {};
};

int Call(int op, Block *block, void *data, unsigned short length, void *key, int keyNumber,
         unsigned short *out = nullptr) {
    unsigned short n = length;
    int status = BTRV(op, block->bytes, data, &n, key, keyNumber);
    if (out) *out = n;
    return status;
}

int Open(Block *block, const std::string &path, int mode) {
    char owner[] = "Mistralcove KQZ";
    return Call(B_OPEN, block, owner, sizeof owner, (void *)path.c_str(), mode);
}

int Insert(Block *block, Bytes record, int keyNumber = -1) {
    char scratch[256] = {};
    return Call(B_INSERT, block, record.data(), (unsigned short)record.size(), scratch, keyNumber);
}

int Close(Block *block) { return Call(B_CLOSE, block, nullptr, 0, nullptr, 0); }

int Get(Block *block, int op, const char *key, Bytes *out) {
    out->assign(260, 0xEE);
    unsigned short n = 0;
    int status = Call(op, block, out->data(), (unsigned short)out->size(), (void *)key, 0, &n);
    if (status == 0) out->resize(n);
    return status;
}

// Every record of the file, in key order.
std::vector<Bytes> ReadAll(const std::string &path) {
    std::vector<Bytes> records;
    Block block;
    if (Open(&block, path, B_OPEN_READONLY) != 0) return records;
    Bytes rec;
    for (int status = Get(&block, B_GET_FIRST, nullptr, &rec);
         status == 0 && records.size() <= (size_t)MANY;
         status = Get(&block, B_GET_NEXT, nullptr, &rec))
        records.push_back(rec);
    Close(&block);
    return records;
}

std::string Folded(const Bytes &record) {
    std::string name((const char *)record.data(), strnlen((const char *)record.data(), NAME_SIZE));
    for (char &c : name)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return name;
}

// MANY records of few names (in any case, so most keys are equal to many
// others), some with bytes after the name's end that are not zeros.
std::vector<Bytes> ManyRecords() {
    const std::vector<std::string> names = {
        "smith",      "Smith", "SMITHERS", "a",       "jo",
        "John Smith", "Zed",   "_x",       "o'brien", std::string(39, 'q')};
    std::mt19937 random(7);
    std::vector<Bytes> records;
    for (int i = 0; i < MANY; i++) {
        std::string name = names[random() % names.size()];
        if (random() % 3 == 0) name += std::to_string(random() % 1000);
        Bytes r = UidRecord(name, (uint32_t)i + 1);
        if (i % 97 == 0 && name.size() < NAME_SIZE - 2) r[NAME_SIZE - 1] = 0x5A;
        records.push_back(r);
    }
    return records;
}

class BtrieveBulkTest : public ::testing::Test {
  protected:
    void TearDown() override {
        BtrvTestSetFault(BTRV_FAULT_NONE);
        BTRV(B_STOP, nullptr, nullptr, nullptr, nullptr, 0);
    }
    TempFolder dir_{"btrvbulk"};
};

TEST_F(BtrieveBulkTest, ManyRecordsInNoOrderComeBackWholeInKeyOrderEqualKeysInInsertionOrder) {
    std::string path = dir_.File("addruid.btr");
    Block create;
    Bytes spec = UidSpec();
    ASSERT_EQ(
        Call(B_CREATE, &create, spec.data(), (unsigned short)spec.size(), (void *)path.c_str(), 0),
        0);
    std::vector<Bytes> records = ManyRecords();
    Block writer;
    ASSERT_EQ(Open(&writer, path, B_OPEN_NORMAL), 0);
    for (const Bytes &r : records) ASSERT_EQ(Insert(&writer, r), 0);
    ASSERT_EQ(Close(&writer), 0);

    std::vector<Bytes> expected = records;
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Bytes &a, const Bytes &b) { return Folded(a) < Folded(b); });
    std::vector<Bytes> stored = ReadAll(path);
    ASSERT_EQ(stored.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) ASSERT_EQ(stored[i], expected[i]) << i;

    Block reader;
    ASSERT_EQ(Open(&reader, path, B_OPEN_READONLY), 0);
    unsigned char stat[32] = {};
    ASSERT_EQ(Call(B_STAT, &reader, stat, sizeof stat, nullptr, 0), 0);
    EXPECT_EQ(GetLE32(stat + 6), (uint32_t)MANY);
    Bytes last;
    ASSERT_EQ(Get(&reader, B_GET_LAST, nullptr, &last), 0);
    EXPECT_EQ(last, expected.back());
    EXPECT_EQ(Get(&reader, B_GET_NEXT, nullptr, &last), B_END_OF_FILE);
    EXPECT_EQ(Close(&reader), 0);
}

// Reads, Stat and an insert that makes its record current, on the writing
// handle, between inserts: each sees every record inserted before it, and
// the file ends with all of them in order.
TEST_F(BtrieveBulkTest, ReadsOnTheWritingHandleSeeWhatWasInsertedBefore) {
    std::string path = dir_.File("addruid.btr");
    Block create;
    Bytes spec = UidSpec();
    ASSERT_EQ(
        Call(B_CREATE, &create, spec.data(), (unsigned short)spec.size(), (void *)path.c_str(), 0),
        0);
    Block writer;
    ASSERT_EQ(Open(&writer, path, B_OPEN_NORMAL), 0);
    ASSERT_EQ(Insert(&writer, UidRecord("smith", 1)), 0);
    ASSERT_EQ(Insert(&writer, UidRecord("adams", 2)), 0);
    Bytes rec;
    ASSERT_EQ(Get(&writer, B_GET_EQUAL, "SMITH", &rec), 0);
    EXPECT_EQ(GetLE32(&rec[NAME_SIZE]), 1u);
    ASSERT_EQ(Insert(&writer, UidRecord("Smith", 3)), 0);
    // Get Next goes on after the current record, past the one kept back.
    ASSERT_EQ(Get(&writer, B_GET_NEXT, nullptr, &rec), 0);
    EXPECT_EQ(GetLE32(&rec[NAME_SIZE]), 3u);
    ASSERT_EQ(Insert(&writer, UidRecord("SMITH", 4), 0), 0);  // becomes current
    ASSERT_EQ(Get(&writer, B_GET_NEXT, nullptr, &rec), B_END_OF_FILE);
    ASSERT_EQ(Insert(&writer, UidRecord("smith", 5)), 0);
    unsigned char stat[32] = {};
    ASSERT_EQ(Call(B_STAT, &writer, stat, sizeof stat, nullptr, 0), 0);
    EXPECT_EQ(GetLE32(stat + 6), 5u);
    ASSERT_EQ(Insert(&writer, UidRecord("aaron", 6)), 0);
    ASSERT_EQ(Close(&writer), 0);

    std::vector<uint32_t> uids;
    for (const Bytes &r : ReadAll(path)) uids.push_back(GetLE32(&r[NAME_SIZE]));
    EXPECT_EQ(uids, std::vector<uint32_t>({6, 2, 1, 3, 4, 5}));
}

// A Close that fails after the flush has committed part of the records
// leaves a new file refused and a file in service as it was.
TEST_F(BtrieveBulkTest, FailedCloseAfterCommitsPartWayShowsNone) {
    std::vector<Bytes> records = ManyRecords();
    for (bool addition : {false, true}) {
        SCOPED_TRACE(addition ? "addition" : "new file");
        TempFolder dir("btrvbulk");
        std::string path = dir.File("addruid.btr");
        Block create;
        Bytes spec = UidSpec();
        ASSERT_EQ(Call(B_CREATE, &create, spec.data(), (unsigned short)spec.size(),
                       (void *)path.c_str(), 0),
                  0);
        if (addition) {
            Block first;
            ASSERT_EQ(Open(&first, path, B_OPEN_NORMAL), 0);
            ASSERT_EQ(Insert(&first, UidRecord("kept", 1)), 0);
            ASSERT_EQ(Close(&first), 0);
        }
        Block writer;
        ASSERT_EQ(Open(&writer, path, B_OPEN_NORMAL), 0);
        for (const Bytes &r : records) ASSERT_EQ(Insert(&writer, r), 0);
        BtrvTestSetFault(BTRV_FAULT_COMMIT_FAILS);
        EXPECT_EQ(Close(&writer), B_IO_ERROR);
        BtrvTestSetFault(BTRV_FAULT_NONE);
        Block reader;
        if (addition) {
            std::vector<Bytes> stored = ReadAll(path);
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0], UidRecord("kept", 1));
        } else {
            EXPECT_EQ(Open(&reader, path, B_OPEN_READONLY), B_NOT_A_BTRIEVE_FILE);
        }
    }
}

// The DN file's keys: entry numbers, inserted ascending (at the end of the
// tree), one lower, and one again.
TEST_F(BtrieveBulkTest, UniqueKeysGoInAscendingOrNotAndRefuseDuplicates) {
    std::string path = dir_.File("addrdn.btr");
    Block create;
    Bytes spec = DnSpec();
    ASSERT_EQ(
        Call(B_CREATE, &create, spec.data(), (unsigned short)spec.size(), (void *)path.c_str(), 0),
        0);
    Block writer;
    ASSERT_EQ(Open(&writer, path, B_OPEN_NORMAL), 0);
    for (uint32_t uid : {1u, 2u, 255u, 256u, 70000u})
        ASSERT_EQ(Insert(&writer, DnRecord(uid, "\\ACME\\u" + std::to_string(uid))), 0) << uid;
    EXPECT_EQ(Insert(&writer, DnRecord(256, "\\ACME\\again")), B_DUPLICATE_KEY);
    EXPECT_EQ(Insert(&writer, DnRecord(70000, "\\ACME\\again")), B_DUPLICATE_KEY);
    ASSERT_EQ(Insert(&writer, DnRecord(3, "\\ACME\\u3")), 0);
    ASSERT_EQ(Insert(&writer, DnRecord(70001, "\\ACME\\u70001")), 0);
    ASSERT_EQ(Close(&writer), 0);

    std::vector<uint32_t> uids;
    for (const Bytes &r : ReadAll(path)) uids.push_back(GetLE32(r.data()));
    EXPECT_EQ(uids, std::vector<uint32_t>({1, 2, 3, 255, 256, 70000, 70001}));
    Block reader;
    ASSERT_EQ(Open(&reader, path, B_OPEN_READONLY), 0);
    Bytes last;
    ASSERT_EQ(Get(&reader, B_GET_LAST, nullptr, &last), 0);
    EXPECT_EQ(GetLE32(last.data()), 70001u);
    EXPECT_EQ(Close(&reader), 0);
}

}  // namespace
