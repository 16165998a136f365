// The seal at the end of every record-manager file.
#include "file_seal.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <xxhash.h>

#include <memory>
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

// The hash's seed, part of the file format like the magic.
constexpr XXH64_hash_t SEAL_SEED = 0x5642545256454E44ull;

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
    std::unique_ptr<XXH64_state_t, decltype(&XXH64_freeState)> hash(XXH64_createState(),
                                                                    XXH64_freeState);
    if (!hash || XXH64_reset(hash.get(), SEAL_SEED) != XXH_OK) return ENOMEM;
    uint64_t offset = 0;
    while (offset < dataLength) {
        size_t n =
            (size_t)((dataLength - offset) < CHECK_CHUNK ? dataLength - offset : CHECK_CHUNK);
        int err = ReadFully(fd, chunk.data(), n, offset);
        if (err != 0) return err;
        XXH64_update(hash.get(), chunk.data(), n);
        offset += n;
    }
    XXH64_update(hash.get(), seal, SEAL_CHECKED_PART);
    *out = XXH64_digest(hash.get());
    return 0;
}

}  // namespace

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
