// The seal at the end of every record-manager file.
#include "file_seal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace btrieve {
namespace {

constexpr unsigned char SEAL_MAGIC[8] = {'V', 'B', 'T', 'R', 'V', 'E', 'N', 'D'};
constexpr uint32_t SEAL_VERSION = 1;
// Bytes of the seal covered by its own check (all but the check).
constexpr size_t SEAL_CHECKED_PART = 24;
// Files are checked in pieces of this size: large enough that a file of
// some tens of megabytes costs a few dozen reads.
constexpr size_t CHECK_CHUNK = 1 << 20;

constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t P3 = 0x165667B19E3779F9ull;
constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t P5 = 0x27D4EB2F165667C5ull;
constexpr uint64_t SEED = 0x5642545256454E44ull;

uint64_t RotateLeft(uint64_t v, int r) { return (v << r) | (v >> (64 - r)); }

uint64_t Load64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}

uint32_t Load32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void Store64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; i++) p[i] = (unsigned char)(v >> (8 * i));
}

void Store32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

uint64_t Round(uint64_t acc, uint64_t input) {
    acc += input * P2;
    acc = RotateLeft(acc, 31);
    return acc * P1;
}

uint64_t MergeLane(uint64_t h, uint64_t lane) {
    h ^= Round(0, lane);
    return h * P1 + P4;
}

void FillSealFields(unsigned char seal[SEAL_SIZE], uint64_t dataLength, uint32_t state) {
    memset(seal, 0, SEAL_SIZE);
    memcpy(seal, SEAL_MAGIC, sizeof(SEAL_MAGIC));
    Store64(seal + 8, dataLength);
    Store32(seal + 16, state);
    Store32(seal + 20, SEAL_VERSION);
}

int ReadFully(int fd, unsigned char *buf, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, buf + done, length - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // the file is shorter than it said
        done += (size_t)n;
    }
    return 0;
}

int WriteFully(int fd, const unsigned char *buf, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pwrite(fd, buf + done, length - done, (off_t)(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        done += (size_t)n;
    }
    return 0;
}

// The check of a seal: the hash of the data bytes, then of the seal's
// fields, so that a damaged length or state fails as surely as a damaged
// page.  0 and the check in *out, or an errno value.
int ComputeCheck(int fd, uint64_t dataLength, const unsigned char seal[SEAL_SIZE], uint64_t *out) {
    std::vector<unsigned char> chunk(CHECK_CHUNK);
    SealHash hash;
    uint64_t offset = 0;
    while (offset < dataLength) {
        size_t n =
            (size_t)((dataLength - offset) < CHECK_CHUNK ? dataLength - offset : CHECK_CHUNK);
        int err = ReadFully(fd, chunk.data(), n, offset);
        if (err != 0) return err;
        hash.Update(chunk.data(), n);
        offset += n;
    }
    hash.Update(seal, SEAL_CHECKED_PART);
    *out = hash.Final();
    return 0;
}

}  // namespace

SealHash::SealHash() : total_(0), pendingLength_(0) {
    lanes_[0] = SEED + P1 + P2;
    lanes_[1] = SEED + P2;
    lanes_[2] = SEED;
    lanes_[3] = SEED - P1;
}

void SealHash::Update(const void *data, size_t length) {
    const unsigned char *p = (const unsigned char *)data;
    total_ += length;
    if (pendingLength_ > 0) {
        size_t take = sizeof(pending_) - pendingLength_;
        if (take > length) take = length;
        memcpy(pending_ + pendingLength_, p, take);
        pendingLength_ += take;
        p += take;
        length -= take;
        if (pendingLength_ < sizeof(pending_)) return;
        for (int i = 0; i < 4; i++) lanes_[i] = Round(lanes_[i], Load64(pending_ + 8 * i));
        pendingLength_ = 0;
    }
    while (length >= 32) {
        for (int i = 0; i < 4; i++) lanes_[i] = Round(lanes_[i], Load64(p + 8 * i));
        p += 32;
        length -= 32;
    }
    if (length > 0) {
        memcpy(pending_, p, length);
        pendingLength_ = length;
    }
}

uint64_t SealHash::Final() const {
    uint64_t h;
    if (total_ >= 32) {
        h = RotateLeft(lanes_[0], 1) + RotateLeft(lanes_[1], 7) + RotateLeft(lanes_[2], 12) +
            RotateLeft(lanes_[3], 18);
        for (int i = 0; i < 4; i++) h = MergeLane(h, lanes_[i]);
    } else {
        h = SEED + P5;
    }
    h += total_;
    const unsigned char *p = pending_;
    size_t length = pendingLength_;
    while (length >= 8) {
        h ^= Round(0, Load64(p));
        h = RotateLeft(h, 27) * P1 + P4;
        p += 8;
        length -= 8;
    }
    if (length >= 4) {
        h ^= (uint64_t)Load32(p) * P1;
        h = RotateLeft(h, 23) * P2 + P3;
        p += 4;
        length -= 4;
    }
    while (length > 0) {
        h ^= (*p) * P5;
        h = RotateLeft(h, 11) * P1;
        p++;
        length--;
    }
    h ^= h >> 33;
    h *= P2;
    h ^= h >> 29;
    h *= P3;
    h ^= h >> 32;
    return h;
}

int VerifySeal(int fd, uint64_t fileSize, SealState *state, uint64_t *dataLength) {
    if (fileSize < SEAL_SIZE) return 0;
    unsigned char seal[SEAL_SIZE];
    uint64_t sealOffset = fileSize - SEAL_SIZE;
    if (ReadFully(fd, seal, SEAL_SIZE, sealOffset) != 0) return 0;
    if (memcmp(seal, SEAL_MAGIC, sizeof(SEAL_MAGIC)) != 0) return 0;
    if (Load64(seal + 8) != sealOffset) return 0;
    uint32_t s = Load32(seal + 16);
    if (s != SEAL_CREATED && s != SEAL_COMPLETE) return 0;
    if (Load32(seal + 20) != SEAL_VERSION) return 0;
    uint64_t check = 0;
    if (ComputeCheck(fd, sealOffset, seal, &check) != 0) return 0;
    if (check != Load64(seal + SEAL_CHECKED_PART)) return 0;
    *state = (SealState)s;
    *dataLength = sealOffset;
    return 1;
}

int WriteSeal(int fd, uint64_t dataLength, SealState state) {
    // Whatever lay past the data (an older seal, pages LMDB gave back) goes.
    while (ftruncate(fd, (off_t)dataLength) != 0) {
        if (errno != EINTR) return errno;
    }
    unsigned char seal[SEAL_SIZE];
    FillSealFields(seal, dataLength, state);
    uint64_t check = 0;
    int err = ComputeCheck(fd, dataLength, seal, &check);
    if (err != 0) return err;
    Store64(seal + SEAL_CHECKED_PART, check);
    err = WriteFully(fd, seal, SEAL_SIZE, dataLength);
    if (err != 0) return err;
    if (fsync(fd) != 0) return errno;
    return 0;
}

int SyncParentDirectory(const char *path) {
    const char *slash = strrchr(path, '/');
    std::string dir;
    if (!slash)
        dir.assign(".");
    else
        dir.assign(path, slash == path ? 1 : (size_t)(slash - path));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = fsync(fd) != 0 ? errno : 0;
    close(fd);
    // Some file systems cannot sync a directory; the data itself is synced.
    if (err == EINVAL) err = 0;
    return err;
}

}  // namespace btrieve
