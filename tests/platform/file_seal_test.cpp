// The seal's bytes are part of the file format: files sealed by an earlier
// build must still verify, so the check is pinned here byte for byte for
// data lengths that take each path of the hash (under one 32-byte round,
// whole rounds, and rounds with 8-, 4- and 1-byte tails).
#include "../../platform/btrieve/file_seal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "files.h"

namespace {

struct PinnedSeal {
    size_t dataLength;
    btrieve::SealState state;
    const char *sealHex;  // the 32 bytes after the data
};

const PinnedSeal kPinnedSeals[] = {
    {0, btrieve::SEAL_CREATED, "5642545256454e440000000000000000010000000100000005ecc43d26ba68be"},
    {5, btrieve::SEAL_COMPLETE, "5642545256454e4405000000000000000200000001000000cab5602a7a84ede7"},
    {32, btrieve::SEAL_COMPLETE,
     "5642545256454e44200000000000000002000000010000006a14ef7373252fcb"},
    {100, btrieve::SEAL_CREATED,
     "5642545256454e446400000000000000010000000100000057655286c65f92be"},
    {4096 + 13, btrieve::SEAL_COMPLETE,
     "5642545256454e440d100000000000000200000001000000e9ab086dc60dc45f"},
    {(1 << 20) + 77, btrieve::SEAL_COMPLETE,
     "5642545256454e444d0010000000000002000000010000007b0fb3918ec89945"},
};

std::string Hex(const std::string &bytes) {
    std::string out;
    char two[3];
    for (unsigned char b : bytes) {
        snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

/* Bytes that differ at every position and do not repeat every 256. */
std::string PatternData(size_t length) {
    std::string data(length, '\0');
    for (size_t i = 0; i < length; i++) data[i] = (char)((i * 131 + i / 251) & 0xff);
    return data;
}

TEST(FileSeal, SealBytesStayTheSameAcrossBuilds) {
    TempFolder folder("file-seal");
    for (const PinnedSeal &pinned : kPinnedSeals) {
        SCOPED_TRACE(pinned.dataLength);
        std::string path = folder / "sealed";
        std::string data = PatternData(pinned.dataLength);
        ASSERT_TRUE(WriteWholeFile(path, data + "left over past the data"));
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(btrieve::WriteSeal(fd, pinned.dataLength, pinned.state), 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        btrieve::SealState state;
        uint64_t dataLength = 0;
        EXPECT_EQ(btrieve::VerifySeal(fd, (uint64_t)st.st_size, &state, &dataLength), 1);
        EXPECT_EQ(state, pinned.state);
        EXPECT_EQ(dataLength, pinned.dataLength);
        close(fd);
        std::string file = ReadWholeFile(path);
        ASSERT_EQ(file.size(), pinned.dataLength + btrieve::SEAL_SIZE);
        EXPECT_EQ(file.substr(0, pinned.dataLength), data);
        EXPECT_EQ(Hex(file.substr(pinned.dataLength)), pinned.sealHex);
    }
}

}  // namespace
