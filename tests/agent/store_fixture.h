/*
 * store_fixture.h - a private address-book store for one test case.
 *
 * StoreTest gives each case its own temporary folder holding DBF_DIR and
 * the two LDIF paths, the pool arrays and semaphores initialised the way
 * the agent's start-up does it, an empty Contexts, and the syslog lines of
 * the case (LOG_PERROR, with standard error sent to a file).  A case fills
 * a directory with UseDirectory() and names its contexts with
 * SetContexts().  TearDown drains the pools and releases everything.
 *
 * Readers of the index files (ReadUIDRecords, ReadDNRecord) open them
 * read-only by path, outside the pools.  Use from the test thread.
 */
#ifndef VELMORA_TESTS_STORE_FIXTURE_H
#define VELMORA_TESTS_STORE_FIXTURE_H

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "btrieve.h"
#include "directory.h"
#include "directory_fixture.h"
#include "files.h"
#include "globals.h"
#include "handle_pools.h"
#include "store/address_book.h"
#include "text.h"

namespace storetest {

inline bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* The 44 bytes of a UIDRecord as they lie in the file. */
inline std::string UIDRecordBytes(const std::string &name, uint32_t uid) {
    std::string raw(UID_RECORD_SIZE, '\0');
    memcpy(&raw[0], name.data(), name.size() < 40 ? name.size() : 40);
    for (int i = 0; i < 4; i++) raw[40 + i] = (char)((uid >> (8 * i)) & 0xFF);
    return raw;
}

/* The bytes of a DNRecord: UID little-endian, the name and its NUL. */
inline std::string DNRecordBytes(const std::string &name, uint32_t uid) {
    std::string raw(4, '\0');
    for (int i = 0; i < 4; i++) raw[i] = (char)((uid >> (8 * i)) & 0xFF);
    raw += name;
    raw.push_back('\0');
    return raw;
}

inline uint32_t RecordUID(const std::string &uidRecord) {
    const unsigned char *p = (const unsigned char *)uidRecord.data() + 40;
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline std::string RecordName(const std::string &uidRecord) {
    return std::string(uidRecord.c_str(), strnlen(uidRecord.c_str(), 40));
}

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_ = std::make_unique<TempFolder>("store_test");
        ASSERT_FALSE(folder_->path().empty());
        root_ = folder_->path();
        dbfDir_ = root_ + "/dbf";
        ASSERT_EQ(mkdir(dbfDir_.c_str(), 0700), 0);
        SetText(DBF_DIR, sizeof(DBF_DIR), dbfDir_);
        SetText(LDIF_WORKBASE, sizeof(LDIF_WORKBASE), root_ + "/addrbook.wrk");
        SetText(LDIF_DATABASE, sizeof(LDIF_DATABASE), root_ + "/addrbook.ldif");
        SetText(OfficialName, sizeof(OfficialName), "example.org");

        StoreShared(&Exiting, 0);
        StoreShared(&DoLDIF, 0);
        StoreShared(&SwapInProgress, 0);
        UIDCacheTop = DNCacheTop = UIDCacheCount = DNCacheCount = 0;
        ASSERT_TRUE(SetUpHandlePools());
        DDBInitValueStruct(nullptr, &Contexts);

        // Syslog lines are copied to standard error, which goes to a file.
        logPath_ = root_ + "/syslog.txt";
        int fd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ASSERT_GE(fd, 0);
        fflush(stderr);
        savedStderr_ = dup(2);
        dup2(fd, 2);
        close(fd);
        openlog("AddrBook", LOG_PERROR, LOG_MAIL);
    }

    void TearDown() override {
        StoreShared(&Exiting, 0);
        DrainUIDPool();
        DrainDNPool();
        EXPECT_EQ(UIDCacheCount, 0) << "a UID handle was never released";
        EXPECT_EQ(DNCacheCount, 0) << "a DN handle was never released";
        TearDownHandlePools();
        DDBDestroyValueStruct(&Contexts);
        memset(&Contexts, 0, sizeof(Contexts));
        closelog();
        if (savedStderr_ >= 0) {
            fflush(stderr);
            dup2(savedStderr_, 2);
            close(savedStderr_);
            savedStderr_ = -1;
        }
        directory_.reset();
        StoreShared(&DoLDIF, 0);
        folder_.reset();
    }

    static void SetText(char *dst, size_t size, const std::string &text) {
        ASSERT_LT(text.size(), size);
        CopyText(dst, size, text.c_str());
    }

    void UseDirectory(const std::string &importText) {
        directory_.reset();
        directory_ = std::make_unique<DirectoryFixture>(importText);
    }

    void SetContexts(std::initializer_list<const char *> names) {
        DDBFreeValues(&Contexts);
        for (const char *name : names) DDBAddValue(name, &Contexts);
    }

    std::string CapturedLog() const { return ReadWholeFile(logPath_); }

    std::string IndexPath(const char *name) const { return dbfDir_ + "/" + name; }

    /* Every UIDRecord of a file, in key order, as raw 44-byte texts; 0 and
     * the records, or the status of a failed open.  The keys added for
     * words and folded names (marked in their last Name byte) only with
     * withAddedKeys. */
    int ReadUIDRecords(const std::string &path, std::vector<std::string> *records,
                       bool withAddedKeys = false) {
        records->clear();
        unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
        char owner[] = "MistralCove KQZ";
        unsigned short len = sizeof(owner);
        std::string pathText = path;
        int status = BTRV(B_OPEN, block, owner, &len, &pathText[0], B_OPEN_READONLY_BYTE);
        if (status != 0) return status;
        char key[256] = "";
        char record[UID_RECORD_SIZE];
        len = sizeof(record);
        status = BTRV(B_GET_GE, block, record, &len, key, 0);
        for (int guard = 0; status == 0 && guard < 1000000; guard++) {
            if (withAddedKeys || record[UID_NAME_SIZE - 1] == 0)
                records->push_back(std::string(record, len));
            len = sizeof(record);
            status = BTRV(B_GET_NEXT, block, record, &len, key, 0);
        }
        len = 0;
        BTRV(B_CLOSE, block, nullptr, &len, nullptr, 0);
        return 0;
    }

    /* The DNRecord of uid (raw bytes, read with a 260-byte buffer); the
     * status of the open or of the get. */
    int ReadDNRecord(const std::string &path, uint32_t uid, std::string *raw) {
        raw->clear();
        unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
        char owner[] = "MistralCove WJ";
        unsigned short len = sizeof(owner);
        std::string pathText = path;
        int status = BTRV(B_OPEN, block, owner, &len, &pathText[0], B_OPEN_READONLY_BYTE);
        if (status != 0) return status;
        char record[DN_RECORD_MAX];
        len = sizeof(record);
        uint32_t key = uid;
        status = BTRV(B_GET_EQUAL, block, record, &len, &key, 0);
        if (status == 0) *raw = std::string(record, len);
        len = 0;
        BTRV(B_CLOSE, block, nullptr, &len, nullptr, 0);
        return status;
    }

    /* Number of DNRecords with UIDs from 1 to maxUID. */
    int CountDNRecords(uint32_t maxUID) {
        int found = 0;
        std::string raw;
        for (uint32_t uid = 1; uid <= maxUID; uid++)
            if (ReadDNRecord(IndexPath(DN_FILE_NAME), uid, &raw) == 0) found++;
        return found;
    }

    std::unique_ptr<TempFolder> folder_;
    std::string root_;
    std::string dbfDir_;
    std::string logPath_;
    int savedStderr_ = -1;
    std::unique_ptr<DirectoryFixture> directory_;
};

}  // namespace storetest

#endif
