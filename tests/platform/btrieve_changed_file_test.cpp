// A record-manager file changed in place under its readers: truncated,
// overwritten with other bytes, or replaced by an older copy of itself
// while read-only handles are open on it.  The readers go on reading what
// they opened (each file is read from a private copy taken at its first
// open), nothing faults, and once the last handle has closed a new open
// sees the file as it is then.  Reads that would fault are made in a
// child process, so that a fault fails the case instead of the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../platform/btrieve/btrieve_testing.h"
#include "btrieve.h"
#include "files.h"

namespace {

constexpr int kRecords = 2000;

void PutLE16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

// A DN-style file: a unique 4-byte binary key and variable-length records
// of about 100 bytes, so that the file spans many pages.
int WriteNumberedFile(const std::string &path, int records, const std::string &text) {
    unsigned char spec[32] = {};
    PutLE16(spec + 0, 4);
    PutLE16(spec + 2, 2048);
    PutLE16(spec + 4, 1);
    PutLE16(spec + 10, B_FILE_VARIABLE);
    PutLE16(spec + 16, 1);
    PutLE16(spec + 18, 4);
    PutLE16(spec + 20, B_KEY_BINARY);
    unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
    unsigned short length = sizeof spec;
    std::string key = path;
    int status = BTRV(B_CREATE, block, spec, &length, &key[0], 0);
    if (status != 0) return status;
    char owner[] = "owner";
    length = sizeof owner;
    status = BTRV(B_OPEN, block, owner, &length, &key[0], B_OPEN_NORMAL);
    if (status != 0) return status;
    for (uint32_t uid = 1; uid <= (uint32_t)records && status == 0; uid++) {
        std::string record(4, '\0');
        memcpy(&record[0], &uid, 4);
        record += text + std::to_string(uid) + std::string(80, 'x');
        record.push_back('\0');
        length = (unsigned short)record.size();
        char scratch[256] = {};
        status = BTRV(B_INSERT, block, &record[0], &length, scratch, -1);
    }
    length = 0;
    int closed = BTRV(B_CLOSE, block, nullptr, &length, nullptr, 0);
    return status != 0 ? status : closed;
}

struct Reader {
    unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
    int Open(const std::string &path) {
        char owner[] = "owner";
        unsigned short length = sizeof owner;
        std::string key = path;
        return BTRV(B_OPEN, block, owner, &length, &key[0], B_OPEN_READONLY_BYTE);
    }
    // The text of record uid, or the status as "status N".
    std::string Get(uint32_t uid) {
        char record[260];
        unsigned short length = sizeof record;
        int status = BTRV(B_GET_EQUAL + B_SINGLE_WAIT_LOCK, block, record, &length, &uid, 0);
        if (status != 0) return "status " + std::to_string(status);
        return std::string(record + 4);
    }
    void Close() {
        unsigned short length = 0;
        BTRV(B_CLOSE, block, nullptr, &length, nullptr, 0);
    }
};

// Every record of the file read through r, in a child process: exit 0
// when each one is what was written with text, 1 when one differs.
void ReadAllInChild(Reader *r, const std::string &text) {
    for (uint32_t uid = 1; uid <= (uint32_t)kRecords; uid++) {
        std::string want = text + std::to_string(uid) + std::string(80, 'x');
        if (r->Get(uid) != want) _exit(1);
    }
    _exit(0);
}

using ChangeInPlace = void (*)(const std::string &path, const std::string &older);

void Truncate(const std::string &path, const std::string &) {
    ASSERT_EQ(truncate(path.c_str(), 0), 0);
}
void TruncateHalf(const std::string &path, const std::string &) {
    std::string bytes = ReadWholeFile(path);
    ASSERT_EQ(truncate(path.c_str(), (off_t)(bytes.size() / 2)), 0);
}
void OverwriteWithZeros(const std::string &path, const std::string &) {
    std::string bytes = ReadWholeFile(path);
    ASSERT_TRUE(WriteWholeFile(path, std::string(bytes.size(), '\0')));
}
// cp older addrdn.btr addrdn.btr: the same inode, truncated and rewritten.
void CopyOlderOver(const std::string &path, const std::string &older) {
    ASSERT_TRUE(WriteWholeFile(path, ReadWholeFile(older)));
}

TEST(BtrieveChangedFile, ReadersOfAFileChangedInPlaceKeepReadingWhatTheyOpened) {
    struct Case {
        const char *what;
        ChangeInPlace change;
    } cases[] = {
        {"truncated to nothing", Truncate},
        {"truncated to half", TruncateHalf},
        {"overwritten with zeros", OverwriteWithZeros},
        {"an older copy written over it", CopyOlderOver},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TempFolder dir("btrvchanged");
        std::string path = dir.File("addrdn.btr");
        std::string older = dir.File("older.btr");
        ASSERT_EQ(WriteNumberedFile(older, kRecords / 2, "old "), 0);
        ASSERT_EQ(WriteNumberedFile(path, kRecords, "user "), 0);

        Reader first, second;
        ASSERT_EQ(first.Open(path), 0);
        ASSERT_EQ(first.Get(1), "user 1" + std::string(80, 'x'));
        k.change(path, older);
        // A handle opened after the change shares the copy of the first.
        ASSERT_EQ(second.Open(path), 0);
        EXPECT_EXIT(ReadAllInChild(&first, "user "), ::testing::ExitedWithCode(0), "");
        EXPECT_EXIT(ReadAllInChild(&second, "user "), ::testing::ExitedWithCode(0), "");
        first.Close();
        second.Close();
        EXPECT_EQ(BtrvTestOpenFileCount(), 0);

        // With no handle left, an open reads the file as it now is.
        Reader after;
        int status = after.Open(path);
        if (k.change == CopyOlderOver) {
            ASSERT_EQ(status, 0);
            EXPECT_EQ(after.Get(1), "old 1" + std::string(80, 'x'));
            EXPECT_EQ(after.Get(kRecords), "status " + std::to_string(B_KEY_VALUE_NOT_FOUND));
            after.Close();
        } else {
            EXPECT_EQ(status, B_NOT_A_BTRIEVE_FILE);
        }
    }
}

}  // namespace
