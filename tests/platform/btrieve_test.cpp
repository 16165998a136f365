// The record manager over LMDB: both key kinds, visibility at Close,
// concurrent readers, killed writers, damaged and foreign files, bad input.
#include "btrieve.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../platform/btrieve/btrieve_testing.h"
#include "files.h"
#include "index_records.h"

namespace {

constexpr size_t NAME_SIZE = 40;
constexpr size_t UID_RECORD = 44;
constexpr size_t DN_RECORD_MAX = 260;

// ---------------------------------------------------------------- helpers

// A temporary folder that can list what it holds.
class TempDir : public TempFolder {
  public:
    TempDir() : TempFolder("btrvtest") {}
    std::string File(const char *name) const { return TempFolder::File(name); }
    const std::string &Path() const { return path(); }

    // Names in the folder, sorted (to see that nothing is left behind).
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        DIR *d = opendir(path().c_str());
        if (!d) return names;
        for (int i = 0; i < 10000; i++) {
            struct dirent *e = readdir(d);
            if (!e) break;
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
};

struct Block {
    unsigned char bytes[BTRV_POSITION_BLOCK_SIZE] = {};
};

// The pools' client identifiers: twelve zero bytes, two letters, 1 (LE16).
const unsigned char kUidClient[BTRV_CLIENT_ID_SIZE] = {0, 0, 0, 0, 0,   0,   0, 0,
                                                       0, 0, 0, 0, 'I', 'D', 1, 0};
const unsigned char kDnClient[BTRV_CLIENT_ID_SIZE] = {0, 0, 0, 0, 0,   0,   0, 0,
                                                      0, 0, 0, 0, 'D', 'N', 1, 0};

const unsigned char *ClientId(char a, char) { return a == 'I' ? kUidClient : kDnClient; }

int Create(const std::string &path, Bytes spec, int keyNumber = 0) {
    Block block;
    unsigned short length = (unsigned short)spec.size();
    return BTRV(B_CREATE, block.bytes, spec.data(), &length, (void *)path.c_str(), keyNumber);
}

int OpenBlock(Block *block, const std::string &path, int mode, const void *client = nullptr) {
    char owner[] = "Mistralcove KQZ";
    unsigned short length = sizeof(owner);
    return client ? BTRVID(B_OPEN, block->bytes, owner, &length, (void *)path.c_str(), mode, client)
                  : BTRV(B_OPEN, block->bytes, owner, &length, (void *)path.c_str(), mode);
}

int Insert(Block *block, Bytes record, int keyNumber = -1) {
    unsigned short length = (unsigned short)record.size();
    char scratch[256] = {};
    return BTRV(B_INSERT, block->bytes, record.data(), &length, scratch, keyNumber);
}

int Close(Block *block) {
    unsigned short length = 0;
    return BTRV(B_CLOSE, block->bytes, nullptr, &length, nullptr, 0);
}

// Create, open, insert every record, close: the rebuild's sequence.
int WriteFile(const std::string &path, const Bytes &spec, const std::vector<Bytes> &records) {
    int status = Create(path, spec);
    if (status != 0) return status;
    Block block;
    status = OpenBlock(&block, path, B_OPEN_NORMAL);
    if (status != 0) return status;
    for (const Bytes &r : records) {
        status = Insert(&block, r);
        if (status != 0) {
            Close(&block);
            return status;
        }
    }
    return Close(&block);
}

int Get(Block *block, int op, void *key, Bytes *out, size_t bufferSize = DN_RECORD_MAX) {
    out->assign(bufferSize, 0xEE);
    unsigned short length = (unsigned short)bufferSize;
    int status = BTRV(op, block->bytes, out->data(), &length, key, 0);
    if (status == 0) out->resize(length);
    return status;
}

std::string NameOf(const Bytes &record) {
    return std::string((const char *)record.data(),
                       strnlen((const char *)record.data(), NAME_SIZE));
}

// Get Greater or Equal on the UID file, then Get Next until a non-zero
// status or max records: the agent's prefix scan.  Returns the UIDs.
std::vector<uint32_t> ScanUids(Block *block, const char *key, int *finalStatus, int max = 100) {
    std::vector<uint32_t> uids;
    Bytes rec;
    int status = Get(block, B_GET_GE + B_SINGLE_WAIT_LOCK, (void *)key, &rec, UID_RECORD);
    for (int i = 0; status == 0 && i < max; i++) {
        uids.push_back(GetLE32(&rec[NAME_SIZE]));
        status = Get(block, B_GET_NEXT + B_SINGLE_WAIT_LOCK, (void *)key, &rec, UID_RECORD);
    }
    *finalStatus = status;
    return uids;
}

int CountRecords(const std::string &path) {
    Block block;
    if (OpenBlock(&block, path, B_OPEN_READONLY_BYTE) != 0) return -1;
    Bytes rec;
    int n = 0;
    int status = Get(&block, B_GET_FIRST, nullptr, &rec);
    while (status == 0 && n < 1000000) {
        n++;
        status = Get(&block, B_GET_NEXT, nullptr, &rec);
    }
    Close(&block);
    return status == B_END_OF_FILE ? n : -2;
}

Bytes ReadWholeFile(const std::string &path) {
    Bytes data;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return data;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    return data;
}

void WriteWholeFile(const std::string &path, const Bytes &data) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!data.empty()) {
        ASSERT_EQ(fwrite(data.data(), 1, data.size(), f), data.size());
    }
    fclose(f);
}

// Every test leaves the record manager with nothing open.
class BtrieveTest : public ::testing::Test {
  protected:
    void TearDown() override {
        BtrvTestSetFault(BTRV_FAULT_NONE);
        BTRV(B_STOP, nullptr, nullptr, nullptr, nullptr, 0);
        EXPECT_EQ(BtrvTestOpenFileCount(), 0);
    }
    TempDir dir_;
};

// The names of the UID tests, inserted in this order.
const std::vector<std::pair<std::string, uint32_t>> kNames = {
    {"smith", 1}, {"Adams", 2}, {"SMITH", 3}, {"Smithers", 4}, {"adams", 5},
    {"Smith", 6}, {"Zed", 7},   {"_x", 8},    {"smi", 9},
};

std::vector<Bytes> UidRecords() {
    std::vector<Bytes> records;
    for (const auto &n : kNames) records.push_back(UidRecord(n.first, n.second));
    return records;
}

// ------------------------------------------------------------------ tests

TEST_F(BtrieveTest, CaseInsensitiveKeyPositionsAndStepsInKeyOrderWithDuplicatesInInsertionOrder) {
    std::string path = dir_.File("addruid.btr");
    ASSERT_EQ(WriteFile(path, UidSpec(), UidRecords()), 0);
    Block block;
    ASSERT_EQ(OpenBlock(&block, path, B_OPEN_READONLY_BYTE, ClientId('I', 'D')), 0);

    // Folded to upper case: "ZED" sorts before "_X" ('Z' 0x5A < '_' 0x5F).
    struct Case {
        const char *key;
        std::vector<uint32_t> uids;
    } cases[] = {
        {"", {2, 5, 9, 1, 3, 6, 4, 7, 8}},
        {"smith", {1, 3, 6, 4, 7, 8}},
        {"SMITH", {1, 3, 6, 4, 7, 8}},
        {"sMiThE", {4, 7, 8}},
        {"b", {9, 1, 3, 6, 4, 7, 8}},
        {"adams", {2, 5, 9, 1, 3, 6, 4, 7, 8}},
        {"zz", {8}},
        {"~", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        int status = -1;
        EXPECT_EQ(ScanUids(&block, c.key, &status), c.uids);
        EXPECT_EQ(status, B_END_OF_FILE);
    }

    // At the end Get Next keeps answering end of file.
    int status = -1;
    ScanUids(&block, "zz", &status);
    Bytes rec;
    EXPECT_EQ(Get(&block, B_GET_NEXT, nullptr, &rec, UID_RECORD), B_END_OF_FILE);

    // Get Equal finds the first of the equal names, in any case.
    char key[] = "sMITH";
    ASSERT_EQ(Get(&block, B_GET_EQUAL + B_SINGLE_WAIT_LOCK, key, &rec, UID_RECORD), 0);
    EXPECT_EQ(NameOf(rec), "smith");
    ASSERT_EQ(Get(&block, B_GET_NEXT, nullptr, &rec, UID_RECORD), 0);
    EXPECT_EQ(NameOf(rec), "SMITH");
    char missing[] = "smit";
    EXPECT_EQ(Get(&block, B_GET_EQUAL, missing, &rec, UID_RECORD), B_KEY_VALUE_NOT_FOUND);
    // No current record after a failed positioning.
    EXPECT_EQ(Get(&block, B_GET_NEXT, nullptr, &rec, UID_RECORD), B_INVALID_POSITIONING);
    EXPECT_EQ(Close(&block), 0);
}

TEST_F(BtrieveTest, PositioningKeyIsReadNoFurtherThanTheKeyLength) {
    std::string path = dir_.File("addruid.btr");
    std::string longName(39, 'a');
    ASSERT_EQ(WriteFile(path, UidSpec(), {UidRecord(longName, 1), UidRecord("b", 2)}), 0);
    Block block;
    ASSERT_EQ(OpenBlock(&block, path, B_OPEN_READONLY), 0);
    // 40 key bytes and no NUL in reach: exactly the key length is read.
    std::vector<char> key40(NAME_SIZE, 'A');
    int status = -1;
    EXPECT_EQ(ScanUids(&block, key40.data(), &status), std::vector<uint32_t>({2}));
    std::vector<char> key39(longName.begin(), longName.end());
    key39.push_back(0);
    EXPECT_EQ(ScanUids(&block, key39.data(), &status), std::vector<uint32_t>({1, 2}));
    EXPECT_EQ(Close(&block), 0);
}

TEST_F(BtrieveTest, UniqueBinaryKeyFindsRecordsAndOrdersThemAsUnsignedNumbers) {
    std::string path = dir_.File("addrdn.btr");
    const std::vector<std::pair<uint32_t, std::string>> users = {
        {256, "O=Acme\\OU=Sales\\Smith"},
        {1, "O=Acme\\Adams"},
        {0xFFFFFFFFu, "O=Acme\\Last"},
        {65536, std::string("O=Acme\\") + std::string(200, 'x')},
        {2, "O=A\\B"},
        {0x01000000u, "O=Acme\\Big"},
    };
    ASSERT_EQ(Create(path, DnSpec()), 0);
    Block writer;
    ASSERT_EQ(OpenBlock(&writer, path, B_OPEN_NORMAL), 0);
    for (const auto &u : users) ASSERT_EQ(Insert(&writer, DnRecord(u.first, u.second)), 0);
    // A second record with a key already there is refused.
    EXPECT_EQ(Insert(&writer, DnRecord(256, "O=Acme\\Intruder")), B_DUPLICATE_KEY);
    ASSERT_EQ(Close(&writer), 0);

    Block block;
    ASSERT_EQ(OpenBlock(&block, path, B_OPEN_READONLY_BYTE, ClientId('D', 'N')), 0);
    for (const auto &u : users) {
        unsigned char key[4];
        PutLE32(key, u.first);
        Bytes rec;
        ASSERT_EQ(Get(&block, B_GET_EQUAL + B_SINGLE_WAIT_LOCK, key, &rec), 0) << u.first;
        EXPECT_EQ(rec, DnRecord(u.first, u.second));
    }
    unsigned char absent[4];
    PutLE32(absent, 3);
    Bytes rec;
    EXPECT_EQ(Get(&block, B_GET_EQUAL, absent, &rec), B_KEY_VALUE_NOT_FOUND);

    // Key order: 1 < 2 < 256 < 65536 < 2^24 < 2^32-1 (memcmp of the
    // little-endian bytes would put 256 first).
    unsigned char zero[4] = {0, 0, 0, 0};
    std::vector<uint32_t> order;
    int status = Get(&block, B_GET_GE, zero, &rec);
    for (int i = 0; status == 0 && i < 10; i++) {
        order.push_back(GetLE32(rec.data()));
        status = Get(&block, B_GET_NEXT, nullptr, &rec);
    }
    EXPECT_EQ(status, B_END_OF_FILE);
    EXPECT_EQ(order, std::vector<uint32_t>({1, 2, 256, 65536, 0x01000000u, 0xFFFFFFFFu}));

    // Too short a buffer: status 22, nothing copied, length unchanged.
    unsigned char key[4];
    PutLE32(key, 65536);
    unsigned char small[20];
    memset(small, 0xEE, sizeof(small));
    unsigned short length = sizeof(small);
    EXPECT_EQ(BTRV(B_GET_EQUAL, block.bytes, small, &length, key, 0), B_DATA_BUFFER_TOO_SHORT);
    EXPECT_EQ(length, sizeof(small));
    for (unsigned char c : small) ASSERT_EQ(c, 0xEE);
    EXPECT_EQ(Close(&block), 0);
}

TEST_F(BtrieveTest, InsertChecksTheRecordAgainstTheSpecification) {
    std::string uidPath = dir_.File("addruid.tmp");
    std::string dnPath = dir_.File("addrdn.tmp");
    ASSERT_EQ(Create(uidPath, UidSpec()), 0);
    ASSERT_EQ(Create(dnPath, DnSpec()), 0);
    Block uid, dn;
    ASSERT_EQ(OpenBlock(&uid, uidPath, B_OPEN_NORMAL), 0);
    ASSERT_EQ(OpenBlock(&dn, dnPath, B_OPEN_NORMAL), 0);
    struct Case {
        const char *name;
        Block *block;
        size_t length;
        int keyNumber;
        int expected;
    } cases[] = {
        {"fixed record one byte short", &uid, UID_RECORD - 1, -1, B_DATA_BUFFER_TOO_SHORT},
        {"fixed record one byte long", &uid, UID_RECORD + 1, -1, B_DATA_BUFFER_TOO_SHORT},
        {"fixed record exact", &uid, UID_RECORD, -1, 0},
        {"fixed record, key number 0", &uid, UID_RECORD, 0, 0},
        {"key number 1", &uid, UID_RECORD, 1, B_INVALID_KEY_NUMBER},
        {"variable record shorter than its fixed part", &dn, 3, -1, B_DATA_BUFFER_TOO_SHORT},
        {"variable record of the fixed part alone", &dn, 4, -1, 0},
    };
    uint32_t next = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes record(c.length + 8, 0);
        memcpy(record.data(), "name", 4);
        if (c.block == &dn) PutLE32(record.data(), next);
        next++;
        unsigned short length = (unsigned short)c.length;
        char scratch[256] = {};
        EXPECT_EQ(BTRV(B_INSERT, c.block->bytes, record.data(), &length, scratch, c.keyNumber),
                  c.expected);
    }
    unsigned short length = UID_RECORD;
    EXPECT_EQ(BTRV(B_INSERT, uid.bytes, nullptr, &length, nullptr, -1), B_DATA_BUFFER_TOO_SHORT);
    ASSERT_EQ(Close(&uid), 0);
    ASSERT_EQ(Close(&dn), 0);
    EXPECT_EQ(CountRecords(uidPath), 2);
    EXPECT_EQ(CountRecords(dnPath), 1);
}

TEST_F(BtrieveTest, CreateRefusesSpecificationsItCannotKeepAndCreatesNothing) {
    struct Case {
        const char *name;
        void (*change)(Bytes &);
        size_t length;
        int expected;
    } cases[] = {
        {"no key", [](Bytes &s) { PutLE16(&s[4], 0); }, 32, B_INVALID_NUMBER_OF_KEYS},
        {"two keys", [](Bytes &s) { PutLE16(&s[4], 2); }, 32, B_INVALID_NUMBER_OF_KEYS},
        {"odd page size", [](Bytes &s) { PutLE16(&s[2], 1000); }, 32, B_INVALID_FILE_SPEC},
        {"page size 0", [](Bytes &s) { PutLE16(&s[2], 0); }, 32, B_INVALID_FILE_SPEC},
        {"compressed", [](Bytes &s) { PutLE16(&s[10], 0x0008); }, 32, B_INVALID_FILE_SPEC},
        {"record length 0", [](Bytes &s) { PutLE16(&s[0], 0); }, 32, B_INVALID_RECORD_LENGTH},
        {"key position 0", [](Bytes &s) { PutLE16(&s[16], 0); }, 32, B_INVALID_KEY_POSITION},
        {"key past the record", [](Bytes &s) { PutLE16(&s[16], 6); }, 32, B_INVALID_KEY_POSITION},
        {"key length 0", [](Bytes &s) { PutLE16(&s[18], 0); }, 32, B_INVALID_KEY_LENGTH},
        {"segmented key", [](Bytes &s) { PutLE16(&s[20], 0x0511); }, 32, B_INVALID_KEY_FLAGS},
        {"descending key", [](Bytes &s) { PutLE16(&s[20], 0x0541); }, 32, B_INVALID_KEY_FLAGS},
        {"unknown extended type", [](Bytes &s) { s[26] = 99; }, 32, B_INVALID_EXTENDED_TYPE},
        {"case-insensitive number",
         [](Bytes &s) {
             PutLE16(&s[20], B_KEY_BINARY | B_KEY_CASE_INSENSITIVE);
             s[26] = 0;
         },
         32, B_INVALID_KEY_FLAGS},
        {"specification cut short", [](Bytes &) {}, 31, B_DATA_BUFFER_TOO_SHORT},
    };
    std::string path = dir_.File("addruid.tmp");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes spec = UidSpec();
        c.change(spec);
        Block block;
        unsigned short length = (unsigned short)c.length;
        EXPECT_EQ(BTRV(B_CREATE, block.bytes, spec.data(), &length, (void *)path.c_str(), 0),
                  c.expected);
        EXPECT_TRUE(dir_.Names().empty());
    }

    // Paths: missing folder (the status the rebuild retries), none, too long.
    EXPECT_EQ(Create(dir_.File("missing/addruid.tmp"), UidSpec()), B_FILE_NOT_FOUND);
    EXPECT_EQ(Create("", UidSpec()), B_INVALID_FILE_NAME);
    EXPECT_EQ(Create(dir_.File(std::string(300, 'p').c_str()), UidSpec()), B_INVALID_FILE_NAME);
    std::vector<char> unterminated(BTRV_MAX_PATH + 1, 'q');
    Block block;
    Bytes spec = UidSpec();
    unsigned short length = 32;
    EXPECT_EQ(BTRV(B_CREATE, block.bytes, spec.data(), &length, unterminated.data(), 0),
              B_INVALID_FILE_NAME);

    // Key number -1 keeps an existing file; another key number is refused.
    ASSERT_EQ(WriteFile(path, UidSpec(), UidRecords()), 0);
    Bytes before = ReadWholeFile(path);
    EXPECT_EQ(Create(path, DnSpec(), -1), B_FILE_EXISTS);
    EXPECT_EQ(Create(path, DnSpec(), 7), B_INVALID_KEY_NUMBER);
    EXPECT_EQ(ReadWholeFile(path), before);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>({"addruid.tmp"}));
}

TEST_F(BtrieveTest, BadBlocksAndArgumentsGetAStatusAndChangeNothing) {
    std::string path = dir_.File("addruid.btr");
    ASSERT_EQ(WriteFile(path, UidSpec(), UidRecords()), 0);
    Bytes fileBefore = ReadWholeFile(path);

    Block zero;
    Block garbage;
    for (size_t i = 0; i < sizeof(garbage.bytes); i++)
        garbage.bytes[i] = (unsigned char)(i * 37 + 11);
    Block stale;
    {
        Block open;
        ASSERT_EQ(OpenBlock(&open, path, B_OPEN_READONLY), 0);
        stale = open;  // a copy that outlives the handle
        ASSERT_EQ(Close(&open), 0);
        Block reused;  // the slot is taken again by a new handle
        ASSERT_EQ(OpenBlock(&reused, path, B_OPEN_READONLY), 0);
        Bytes rec;
        EXPECT_EQ(Get(&stale, B_GET_FIRST, nullptr, &rec), B_FILE_NOT_OPEN);
        EXPECT_EQ(Close(&stale), B_FILE_NOT_OPEN);
        EXPECT_EQ(Get(&reused, B_GET_FIRST, nullptr, &rec), 0);
        ASSERT_EQ(Close(&reused), 0);
        EXPECT_EQ(Close(&reused), B_FILE_NOT_OPEN);  // closed twice
    }
    struct BlockCase {
        const char *name;
        Block *block;
    } blocks[] = {{"zero", &zero}, {"garbage", &garbage}, {"stale copy", &stale}};
    int ops[] = {B_CLOSE,    B_INSERT, B_STAT,      B_GET_EQUAL,
                 B_GET_NEXT, B_GET_GE, B_GET_FIRST, B_GET_GE + B_SINGLE_WAIT_LOCK};
    for (const BlockCase &b : blocks) {
        for (int op : ops) {
            SCOPED_TRACE(std::string(b.name) + " op " + std::to_string(op));
            Bytes buffer(64, 0x5A);
            unsigned short length = 44;
            char key[64] = "smith";
            Block copy = *b.block;
            EXPECT_EQ(BTRV(op, copy.bytes, buffer.data(), &length, key, 0), B_FILE_NOT_OPEN);
            EXPECT_EQ(length, 44);
            EXPECT_EQ(buffer, Bytes(64, 0x5A));
            EXPECT_EQ(memcmp(copy.bytes, b.block->bytes, sizeof(copy.bytes)), 0);
        }
    }
    unsigned short length = 44;
    EXPECT_EQ(BTRV(B_GET_FIRST, nullptr, nullptr, &length, nullptr, 0), B_FILE_NOT_OPEN);

    // An open read-only handle and bad arguments on it.
    Block block;
    ASSERT_EQ(OpenBlock(&block, path, B_OPEN_READONLY), 0);
    Bytes rec(UID_RECORD);
    char key[] = "smith";
    struct ArgCase {
        const char *name;
        int op;
        void *data;
        bool withLength;
        void *keyBuffer;
        int keyNumber;
        int expected;
    } args[] = {
        {"unknown operation", 99, rec.data(), true, key, 0, B_INVALID_OPERATION},
        {"lock bias on an insert", B_INSERT + B_SINGLE_WAIT_LOCK, rec.data(), true, key, -1,
         B_INVALID_OPERATION},
        {"two lock biases", B_GET_GE + 2 * B_SINGLE_WAIT_LOCK, rec.data(), true, key, 0,
         B_INVALID_OPERATION},
        {"negative operation", -5, rec.data(), true, key, 0, B_INVALID_OPERATION},
        {"key number 1", B_GET_GE, rec.data(), true, key, 1, B_INVALID_KEY_NUMBER},
        {"no data buffer", B_GET_GE, nullptr, true, key, 0, B_DATA_BUFFER_TOO_SHORT},
        {"no data length", B_GET_GE, rec.data(), false, key, 0, B_DATA_BUFFER_TOO_SHORT},
        {"no key buffer", B_GET_EQUAL, rec.data(), true, nullptr, 0, B_KEY_BUFFER_TOO_SHORT},
        {"insert on a read-only open", B_INSERT, rec.data(), true, key, -1, B_ACCESS_DENIED},
        {"next before any positioning", B_GET_NEXT, rec.data(), true, key, 0,
         B_INVALID_POSITIONING},
        {"stat into a short buffer", B_STAT, rec.data(), true, key, 0, 0},
    };
    for (const ArgCase &a : args) {
        SCOPED_TRACE(a.name);
        unsigned short len = UID_RECORD;
        int expected = a.expected;
        if (a.op == B_STAT) {
            len = 31;
            expected = B_DATA_BUFFER_TOO_SHORT;
        }
        EXPECT_EQ(BTRV(a.op, block.bytes, a.data, a.withLength ? &len : nullptr, a.keyBuffer,
                       a.keyNumber),
                  expected);
    }
    // Open on a block that is open, or with a mode that does not exist.
    EXPECT_EQ(OpenBlock(&block, path, B_OPEN_READONLY), B_POSITION_BLOCK_IN_USE);
    Block other;
    EXPECT_EQ(OpenBlock(&other, path, 5), B_INVALID_KEY_NUMBER);
    EXPECT_EQ(OpenBlock(&other, dir_.File("absent.btr"), B_OPEN_READONLY), B_FILE_NOT_FOUND);
    EXPECT_EQ(OpenBlock(&other, dir_.File("absent.btr"), B_OPEN_NORMAL), B_FILE_NOT_FOUND);
    EXPECT_EQ(Get(&other, B_GET_FIRST, nullptr, &rec), B_FILE_NOT_OPEN);
    // The handle still works after all of that.
    EXPECT_EQ(Get(&block, B_GET_FIRST, nullptr, &rec), 0);
    EXPECT_EQ(Close(&block), 0);
    EXPECT_EQ(ReadWholeFile(path), fileBefore);
}

TEST_F(BtrieveTest, StatReportsTheSpecificationAndTheRecordCount) {
    std::string path = dir_.File("addruid.btr");
    ASSERT_EQ(WriteFile(path, UidSpec(), UidRecords()), 0);
    Block block;
    ASSERT_EQ(OpenBlock(&block, path, B_OPEN_READONLY), 0);
    unsigned char stat[32];
    unsigned short length = sizeof(stat);
    ASSERT_EQ(BTRV(B_STAT, block.bytes, stat, &length, nullptr, 0), 0);
    EXPECT_EQ(length, 32);
    Bytes expected = UidSpec();
    PutLE32(&expected[6], (uint32_t)kNames.size());
    PutLE32(&expected[22], (uint32_t)kNames.size());
    EXPECT_EQ(Bytes(stat, stat + 32), expected);
    EXPECT_EQ(Close(&block), 0);
}

TEST_F(BtrieveTest, WritesBecomeVisibleWholeAtClose) {
    std::string path = dir_.File("addruid.btr");
    ASSERT_EQ(Create(path, UidSpec()), 0);
    Block writer;
    ASSERT_EQ(OpenBlock(&writer, path, B_OPEN_NORMAL), 0);
    for (uint32_t i = 1; i <= 100; i++)
        ASSERT_EQ(Insert(&writer, UidRecord("user" + std::to_string(i), i)), 0);
    // The writer reads its own records; nobody else sees a file yet.
    Bytes rec;
    char key[] = "USER50";
    ASSERT_EQ(Get(&writer, B_GET_EQUAL, key, &rec, UID_RECORD), 0);
    EXPECT_EQ(GetLE32(&rec[NAME_SIZE]), 50u);
    Block reader;
    EXPECT_EQ(OpenBlock(&reader, path, B_OPEN_READONLY), B_NOT_A_BTRIEVE_FILE);
    Block second;
    EXPECT_EQ(OpenBlock(&second, path, B_OPEN_NORMAL), B_FILE_IN_USE);
    ASSERT_EQ(Close(&writer), 0);
    EXPECT_EQ(CountRecords(path), 100);

    // Adding to a complete file: its readers keep the old contents until
    // the writer's Close, and after it too; new opens then see the new.
    Block oldReader;
    ASSERT_EQ(OpenBlock(&oldReader, path, B_OPEN_READONLY), 0);
    ASSERT_EQ(OpenBlock(&writer, path, B_OPEN_NORMAL), 0);
    for (uint32_t i = 101; i <= 110; i++)
        ASSERT_EQ(Insert(&writer, UidRecord("user" + std::to_string(i), i)), 0);
    EXPECT_EQ(CountRecords(path), 100);
    EXPECT_EQ(Create(path, UidSpec()), B_FILE_IN_USE);
    ASSERT_EQ(Close(&writer), 0);
    EXPECT_EQ(CountRecords(path), 110);
    char newKey[] = "user105";
    EXPECT_EQ(Get(&oldReader, B_GET_EQUAL, newKey, &rec, UID_RECORD), B_KEY_VALUE_NOT_FOUND);
    EXPECT_EQ(Close(&oldReader), 0);
    // Appended duplicates still come after the earlier ones.
    ASSERT_EQ(OpenBlock(&writer, path, B_OPEN_NORMAL), 0);
    ASSERT_EQ(Insert(&writer, UidRecord("USER7", 7000)), 0);
    ASSERT_EQ(Close(&writer), 0);
    ASSERT_EQ(OpenBlock(&reader, path, B_OPEN_READONLY), 0);
    int status = -1;
    std::vector<uint32_t> uids = ScanUids(&reader, "user7", &status, 2);
    EXPECT_EQ(uids, std::vector<uint32_t>({7, 7000}));
    EXPECT_EQ(Close(&reader), 0);
    EXPECT_EQ(dir_.Names(), std::vector<std::string>({"addruid.btr"}));
}

TEST_F(BtrieveTest, HandlesOnARenamedOverFileKeepReadingItAndNewOpensSeeTheNewFile) {
    std::string inService = dir_.File("addruid.btr");
    std::string work = dir_.File("addruid.tmp");
    ASSERT_EQ(WriteFile(inService, UidSpec(), {UidRecord("old", 1), UidRecord("older", 2)}), 0);
    Block h1, h2;
    ASSERT_EQ(OpenBlock(&h1, inService, B_OPEN_READONLY_BYTE, ClientId('I', 'D')), 0);
    ASSERT_EQ(OpenBlock(&h2, inService, B_OPEN_READONLY_BYTE, ClientId('I', 'D')), 0);
    EXPECT_EQ(BtrvTestOpenFileCount(), 1);  // one environment for both

    ASSERT_EQ(WriteFile(work, UidSpec(), {UidRecord("new", 3)}), 0);
    ASSERT_EQ(unlink(inService.c_str()), 0);
    ASSERT_EQ(rename(work.c_str(), inService.c_str()), 0);

    int status = -1;
    EXPECT_EQ(ScanUids(&h1, "", &status), std::vector<uint32_t>({1, 2}));
    Block h3;
    ASSERT_EQ(OpenBlock(&h3, inService, B_OPEN_READONLY_BYTE, ClientId('I', 'D')), 0);
    EXPECT_EQ(ScanUids(&h3, "", &status), std::vector<uint32_t>({3}));
    EXPECT_EQ(BtrvTestOpenFileCount(), 2);
    EXPECT_EQ(ScanUids(&h2, "", &status), std::vector<uint32_t>({1, 2}));
    EXPECT_EQ(Close(&h1), 0);
    EXPECT_EQ(Close(&h2), 0);
    EXPECT_EQ(BtrvTestOpenFileCount(), 1);
    EXPECT_EQ(ScanUids(&h3, "", &status), std::vector<uint32_t>({3}));
    EXPECT_EQ(Close(&h3), 0);
    EXPECT_EQ(BtrvTestOpenFileCount(), 0);
}

TEST_F(BtrieveTest, ManyThreadsReadOneFileAtOnce) {
    // 600 users with three names each, two of them shared with a neighbour.
    std::string uidPath = dir_.File("addruid.btr");
    std::string dnPath = dir_.File("addrdn.btr");
    constexpr uint32_t USERS = 600;
    std::vector<Bytes> uids, dns;
    for (uint32_t u = 1; u <= USERS; u++) {
        char name[40];
        snprintf(name, sizeof(name), "user%04u", u);
        uids.push_back(UidRecord(name, u));
        snprintf(name, sizeof(name), "Given%03u", u / 2);
        uids.push_back(UidRecord(name, u));
        snprintf(name, sizeof(name), "SUR%03u", u / 3);
        uids.push_back(UidRecord(name, u));
        dns.push_back(DnRecord(u, "O=Acme\\user" + std::to_string(u)));
    }
    ASSERT_EQ(WriteFile(uidPath, UidSpec(), uids), 0);
    ASSERT_EQ(WriteFile(dnPath, DnSpec(), dns), 0);

    // Half the threads open their own handles; the other half use handles
    // opened here, as the pools hand them from thread to thread.
    constexpr int THREADS = 12;
    constexpr int ROUNDS = 300;
    std::vector<Block> shared(THREADS / 2);
    for (Block &b : shared) ASSERT_EQ(OpenBlock(&b, uidPath, B_OPEN_READONLY_BYTE), 0);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            Block own, dn;
            Block *uid = t % 2 ? &shared[t / 2] : &own;
            if ((t % 2 == 0 &&
                 OpenBlock(&own, uidPath, B_OPEN_READONLY_BYTE, ClientId('I', 'D')) != 0) ||
                OpenBlock(&dn, dnPath, B_OPEN_READONLY_BYTE, ClientId('D', 'N')) != 0) {
                failures++;
                return;
            }
            unsigned seed = 1234u + (unsigned)t;
            for (int r = 0; r < ROUNDS; r++) {
                uint32_t u = 1 + rand_r(&seed) % USERS;
                char key[40];
                snprintf(key, sizeof(key), "USER%04u", u);
                Bytes rec;
                // The user's own name and the next ones in key order.
                if (Get(uid, B_GET_GE + B_SINGLE_WAIT_LOCK, key, &rec, UID_RECORD) != 0 ||
                    GetLE32(&rec[NAME_SIZE]) != u) {
                    failures++;
                    continue;
                }
                for (uint32_t next = u + 1; next <= std::min(u + 5, USERS); next++) {
                    if (Get(uid, B_GET_NEXT + B_SINGLE_WAIT_LOCK, key, &rec, UID_RECORD) != 0 ||
                        GetLE32(&rec[NAME_SIZE]) != next)
                        failures++;
                }
                // Duplicates: "given%03u" is shared by users 2k and 2k+1.
                snprintf(key, sizeof(key), "given%03u", u / 2);
                if (Get(uid, B_GET_EQUAL + B_SINGLE_WAIT_LOCK, key, &rec, UID_RECORD) != 0 ||
                    GetLE32(&rec[NAME_SIZE]) != std::max(1u, (u / 2) * 2))
                    failures++;
                unsigned char dnKey[4];
                PutLE32(dnKey, u);
                if (Get(&dn, B_GET_EQUAL + B_SINGLE_WAIT_LOCK, dnKey, &rec) != 0 ||
                    rec != DnRecord(u, "O=Acme\\user" + std::to_string(u)))
                    failures++;
            }
            if (t % 2 == 0 && Close(&own) != 0) failures++;
            if (Close(&dn) != 0) failures++;
        });
    }
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(BtrvTestOpenFileCount(), 1);  // only the shared UID handles are left
    for (Block &b : shared) EXPECT_EQ(Close(&b), 0);
}

// How a writer dies in a child process: killed outright before its Close,
// or ended by the process at a chosen step of the Close.
struct KillCase {
    const char *name;
    int fault;  // BTRV_FAULT_NONE: SIGKILL before Close
    bool appendToServedFile;
};

// Runs one writer in a child: either a rebuild of "addruid.tmp" (Create,
// Open, Insert) or additions to the file in service.
void RunDoomedWriter(const TempDir &dir, const KillCase &c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string path = dir.File(c.appendToServedFile ? "addruid.btr" : "addruid.tmp");
        Block block;
        if (!c.appendToServedFile && Create(path, UidSpec()) != 0) _exit(2);
        if (OpenBlock(&block, path, B_OPEN_NORMAL) != 0) _exit(3);
        for (uint32_t i = 0; i < 2000; i++)
            if (Insert(&block, UidRecord("new" + std::to_string(i), 100 + i)) != 0) _exit(4);
        if (c.fault == BTRV_FAULT_NONE) kill(getpid(), SIGKILL);
        BtrvTestSetFault(c.fault);
        Close(&block);
        _exit(5);  // the fault should have ended the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.fault == BTRV_FAULT_NONE) {
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_EQ(WEXITSTATUS(status), BTRV_FAULT_EXIT_STATUS);
    }
}

TEST_F(BtrieveTest, KilledWriterLeavesThePreviousFileReadableAndTheNewOneRefused) {
    const KillCase cases[] = {
        {"rebuild killed before Close", BTRV_FAULT_NONE, false},
        {"rebuild ended after commit, before the seal", BTRV_FAULT_EXIT_AFTER_COMMIT, false},
        {"addition killed before Close", BTRV_FAULT_NONE, true},
        {"addition ended after commit", BTRV_FAULT_EXIT_AFTER_COMMIT, true},
        {"addition ended before replacing the name", BTRV_FAULT_EXIT_BEFORE_RENAME, true},
    };
    for (const KillCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string served = dir.File("addruid.btr");
        ASSERT_EQ(WriteFile(served, UidSpec(), UidRecords()), 0);
        Bytes servedBefore = ReadWholeFile(served);
        RunDoomedWriter(dir, c);

        EXPECT_EQ(ReadWholeFile(served), servedBefore);
        EXPECT_EQ(CountRecords(served), (int)kNames.size());
        if (!c.appendToServedFile) {
            Block block;
            EXPECT_EQ(OpenBlock(&block, dir.File("addruid.tmp"), B_OPEN_READONLY),
                      B_NOT_A_BTRIEVE_FILE);
        }
        // The next rebuild replaces whatever the dead writer left.
        ASSERT_EQ(WriteFile(dir.File("addruid.tmp"), UidSpec(), {UidRecord("fresh", 1)}), 0);
        EXPECT_EQ(CountRecords(dir.File("addruid.tmp")), 1);
    }
}

TEST_F(BtrieveTest, FailedCloseMakesNothingOfTheWriterVisible) {
    struct Case {
        const char *name;
        int fault;
        bool append;
        int expectedClose;
    } cases[] = {
        {"commit fails, new file", BTRV_FAULT_COMMIT_FAILS, false, B_IO_ERROR},
        {"seal fails, new file", BTRV_FAULT_SEAL_FAILS, false, B_IO_ERROR},
        {"commit fails, addition", BTRV_FAULT_COMMIT_FAILS, true, B_IO_ERROR},
        {"seal fails, addition", BTRV_FAULT_SEAL_FAILS, true, B_IO_ERROR},
        {"rename fails, addition", BTRV_FAULT_RENAME_FAILS, true, B_IO_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string path = dir.File("addruid.btr");
        if (c.append)
            ASSERT_EQ(WriteFile(path, UidSpec(), UidRecords()), 0);
        else
            ASSERT_EQ(Create(path, UidSpec()), 0);
        Block writer;
        ASSERT_EQ(OpenBlock(&writer, path, B_OPEN_NORMAL), 0);
        ASSERT_EQ(Insert(&writer, UidRecord("extra", 99)), 0);
        BtrvTestSetFault(c.fault);
        EXPECT_EQ(Close(&writer), c.expectedClose);
        BtrvTestSetFault(BTRV_FAULT_NONE);
        EXPECT_EQ(Close(&writer), B_FILE_NOT_OPEN);  // the handle is gone all the same
        if (c.append) {
            EXPECT_EQ(CountRecords(path), (int)kNames.size());
        } else {
            Block reader;
            EXPECT_EQ(OpenBlock(&reader, path, B_OPEN_READONLY), B_NOT_A_BTRIEVE_FILE);
        }
        EXPECT_EQ(dir.Names(), std::vector<std::string>({"addruid.btr"}));
    }
}

TEST_F(BtrieveTest, DamagedAndForeignFilesAreRefused) {
    std::string good = dir_.File("good.btr");
    std::vector<Bytes> records;
    for (uint32_t i = 1; i <= 300; i++) records.push_back(UidRecord("name" + std::to_string(i), i));
    ASSERT_EQ(WriteFile(good, UidSpec(), records), 0);
    const Bytes original = ReadWholeFile(good);
    ASSERT_GT(original.size(), 8192u);

    // A plain LMDB file, valid to LMDB but not one of ours.
    std::string lmdbPath = dir_.File("plain.mdb");
    {
        MDB_env *env = nullptr;
        ASSERT_EQ(mdb_env_create(&env), 0);
        ASSERT_EQ(mdb_env_open(env, lmdbPath.c_str(), MDB_NOSUBDIR | MDB_NOLOCK, 0644), 0);
        MDB_txn *txn = nullptr;
        MDB_dbi dbi;
        ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
        ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
        MDB_val k = {3, (void *)"key"}, v = {5, (void *)"value"};
        ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
        ASSERT_EQ(mdb_txn_commit(txn), 0);
        mdb_env_close(env);
    }
    const Bytes plainLmdb = ReadWholeFile(lmdbPath);

    struct Case {
        const char *name;
        Bytes content;
    };
    auto flipped = [&](size_t offset) {
        Bytes b = original;
        b[offset] ^= 0x10;
        return b;
    };
    std::vector<Case> cases = {
        {"a byte of a data page", flipped(original.size() / 2)},
        {"a byte of LMDB's header page", flipped(20)},
        {"a byte of the last page", flipped(original.size() - 40)},
        {"a byte of the seal's length", flipped(original.size() - 24)},
        {"a byte of the seal's check", flipped(original.size() - 3)},
        {"one byte cut off", Bytes(original.begin(), original.end() - 1)},
        {"cut in half", Bytes(original.begin(), original.begin() + original.size() / 2)},
        {"one byte too many",
         [&] {
             Bytes b = original;
             b.push_back(0);
             return b;
         }()},
        {"empty", {}},
        {"text", Bytes(4000, 'x')},
        {"plain LMDB file", plainLmdb},
        {"plain LMDB file with our seal copied on",
         [&] {
             Bytes b = plainLmdb;
             b.insert(b.end(), original.end() - 32, original.end());
             return b;
         }()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir_.File("case.btr");
        WriteWholeFile(path, c.content);
        Block block;
        EXPECT_EQ(OpenBlock(&block, path, B_OPEN_READONLY), B_NOT_A_BTRIEVE_FILE);
        EXPECT_EQ(OpenBlock(&block, path, B_OPEN_NORMAL), B_NOT_A_BTRIEVE_FILE);
        Bytes rec;
        EXPECT_EQ(Get(&block, B_GET_FIRST, nullptr, &rec), B_FILE_NOT_OPEN);
        EXPECT_EQ(ReadWholeFile(path), c.content);
        unlink(path.c_str());
    }
    // Names that are not files at all: a folder, a FIFO nobody writes to.
    std::string fifo = dir_.File("fifo.btr");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {dir_.Path(), fifo}) {
        SCOPED_TRACE(path);
        Block block;
        EXPECT_EQ(OpenBlock(&block, path, B_OPEN_READONLY), B_NOT_A_BTRIEVE_FILE);
        EXPECT_EQ(OpenBlock(&block, path, B_OPEN_NORMAL), B_NOT_A_BTRIEVE_FILE);
    }
    EXPECT_EQ(Create(fifo, UidSpec()), B_CREATE_IO_ERROR);
    EXPECT_EQ(CountRecords(good), 300);
}

TEST_F(BtrieveTest, ResetClosesTheClientsHandlesAndStopClosesAll) {
    std::string path = dir_.File("addruid.btr");
    ASSERT_EQ(WriteFile(path, UidSpec(), UidRecords()), 0);
    Block id1, id2, dn, plain;
    ASSERT_EQ(OpenBlock(&id1, path, B_OPEN_READONLY_BYTE, ClientId('I', 'D')), 0);
    ASSERT_EQ(OpenBlock(&id2, path, B_OPEN_READONLY_BYTE, ClientId('I', 'D')), 0);
    ASSERT_EQ(OpenBlock(&dn, path, B_OPEN_READONLY_BYTE, ClientId('D', 'N')), 0);
    ASSERT_EQ(OpenBlock(&plain, path, B_OPEN_READONLY), 0);
    std::string work = dir_.File("addruid.tmp");
    ASSERT_EQ(Create(work, UidSpec()), 0);
    Block writer;
    ASSERT_EQ(OpenBlock(&writer, work, B_OPEN_NORMAL), 0);
    ASSERT_EQ(Insert(&writer, UidRecord("unfinished", 1)), 0);

    Bytes rec;
    EXPECT_EQ(BTRVID(B_RESET, nullptr, nullptr, nullptr, nullptr, 0, ClientId('I', 'D')), 0);
    EXPECT_EQ(Get(&id1, B_GET_FIRST, nullptr, &rec), B_FILE_NOT_OPEN);
    EXPECT_EQ(Get(&id2, B_GET_FIRST, nullptr, &rec), B_FILE_NOT_OPEN);
    EXPECT_EQ(Get(&dn, B_GET_FIRST, nullptr, &rec), 0);
    EXPECT_EQ(Get(&plain, B_GET_FIRST, nullptr, &rec), 0);
    EXPECT_EQ(BTRV(B_RESET, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(Get(&plain, B_GET_FIRST, nullptr, &rec), B_FILE_NOT_OPEN);
    EXPECT_EQ(Get(&writer, B_GET_FIRST, nullptr, &rec), B_FILE_NOT_OPEN);
    EXPECT_EQ(Get(&dn, B_GET_FIRST, nullptr, &rec), 0);
    EXPECT_EQ(BTRV(B_STOP, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(Get(&dn, B_GET_FIRST, nullptr, &rec), B_FILE_NOT_OPEN);
    EXPECT_EQ(BtrvTestOpenFileCount(), 0);
    // A writer ended by Reset did not finish its file.
    Block reader;
    EXPECT_EQ(OpenBlock(&reader, work, B_OPEN_READONLY), B_NOT_A_BTRIEVE_FILE);
    // The record manager serves again after a Stop.
    EXPECT_EQ(CountRecords(path), (int)kNames.size());
}

}  // namespace
