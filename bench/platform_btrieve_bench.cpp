// The record manager on address-book-sized files: the agent's reads (a
// prefix scan of Get Greater or Equal and five Get Next on the UID file, a
// Get Equal on the DN file), from one and from many threads, and the
// rebuild's writes (300,000 names, 100,000 object names, one Close each).
// The reads and the first open are measured with readers mapping a private
// copy of each file (argument 1, what the programs do) and mapping the file
// itself (argument 0, as before the copies), to show what the copies cost.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../platform/btrieve/btrieve_testing.h"
#include "btrieve.h"

namespace {

constexpr uint32_t USERS = 100000;  // three names each: 300,000 UID records
constexpr int KEYS = 4096;          // search keys drawn in advance

void PutLE16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)(v >> 8);
}

void PutLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

void UidSpec(unsigned char *s) {
    memset(s, 0, 32);
    PutLE16(s + 0, 44);
    PutLE16(s + 2, 2048);
    PutLE16(s + 4, 1);
    PutLE16(s + 16, 1);
    PutLE16(s + 18, 40);
    PutLE16(s + 20, B_KEY_DUPLICATES | B_KEY_EXTENDED_TYPE | B_KEY_CASE_INSENSITIVE);
    s[26] = B_EXTTYPE_ZSTRING;
}

void DnSpec(unsigned char *s) {
    memset(s, 0, 32);
    PutLE16(s + 0, 4);
    PutLE16(s + 2, 2048);
    PutLE16(s + 4, 1);
    PutLE16(s + 10, B_FILE_VARIABLE);
    PutLE16(s + 16, 1);
    PutLE16(s + 18, 4);
    PutLE16(s + 20, B_KEY_BINARY);
}

uint64_t Mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ull;
    return x ^ (x >> 33);
}

// A pronounceable-enough name of 5 to 9 letters, different per (user, kind).
void MakeName(uint32_t user, int kind, char *out) {
    uint64_t h = Mix(((uint64_t)user << 2) | (uint64_t)kind);
    int len = 5 + (int)(h % 5);
    h /= 5;
    for (int i = 0; i < len; i++) {
        out[i] = (char)((i == 0 ? 'A' : 'a') + h % 26);
        h = h / 26 ? h / 26 : Mix(h + (uint64_t)i);
    }
    out[len] = 0;
}

int Create(const std::string &path, unsigned char *spec) {
    unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
    unsigned short length = 32;
    return BTRV(B_CREATE, block, spec, &length, (void *)path.c_str(), 0);
}

// Writes the two index files as the rebuild does.  0, or the first status.
int WriteIndexFiles(const std::string &uidPath, const std::string &dnPath) {
    unsigned char spec[32];
    UidSpec(spec);
    int status = Create(uidPath, spec);
    DnSpec(spec);
    if (status == 0) status = Create(dnPath, spec);
    if (status != 0) return status;
    unsigned char uid[BTRV_POSITION_BLOCK_SIZE] = {}, dn[BTRV_POSITION_BLOCK_SIZE] = {};
    char owner[] = "Mistralcove KQZ";
    unsigned short length = sizeof(owner);
    status = BTRV(B_OPEN, uid, owner, &length, (void *)uidPath.c_str(), B_OPEN_NORMAL);
    if (status == 0)
        status = BTRV(B_OPEN, dn, owner, &length, (void *)dnPath.c_str(), B_OPEN_NORMAL);
    char scratch[256];
    for (uint32_t u = 1; status == 0 && u <= USERS; u++) {
        unsigned char record[260];
        for (int kind = 0; kind < 3 && status == 0; kind++) {
            memset(record, 0, 44);
            MakeName(u, kind, (char *)record);
            PutLE32(record + 40, u);
            length = 44;
            status = BTRV(B_INSERT, uid, record, &length, scratch, -1);
        }
        int n = snprintf((char *)record + 4, 256, "O=Velmora\\OU=Staff\\%u", u);
        PutLE32(record, u);
        length = (unsigned short)(4 + n + 1);
        if (status == 0) status = BTRV(B_INSERT, dn, record, &length, scratch, -1);
    }
    unsigned short none = 0;
    int closeUid = BTRV(B_CLOSE, uid, nullptr, &none, nullptr, 0);
    int closeDn = BTRV(B_CLOSE, dn, nullptr, &none, nullptr, 0);
    if (status == 0) status = closeUid ? closeUid : closeDn;
    return status;
}

// The files every read benchmark uses, written once.
class IndexFiles {
  public:
    IndexFiles() {
        char pattern[] = "/tmp/btrvbench.XXXXXX";
        if (mkdtemp(pattern)) dir_ = pattern;
        uid_ = dir_ + "/addruid.btr";
        dn_ = dir_ + "/addrdn.btr";
        status_ = WriteIndexFiles(uid_, dn_);
    }
    ~IndexFiles() {
        BTRV(B_STOP, nullptr, nullptr, nullptr, nullptr, 0);
        RemoveDirectory(dir_);
    }
    static void RemoveDirectory(const std::string &dir) {
        DIR *d = opendir(dir.c_str());
        if (d) {
            for (int i = 0; i < 1000; i++) {
                struct dirent *e = readdir(d);
                if (!e) break;
                std::string name = e->d_name;
                if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
            }
            closedir(d);
        }
        rmdir(dir.c_str());
    }
    const std::string &Dir() const { return dir_; }
    const std::string &Uid() const { return uid_; }
    const std::string &Dn() const { return dn_; }
    int Status() const { return status_; }

  private:
    std::string dir_, uid_, dn_;
    int status_;
};

IndexFiles &Files() {
    static IndexFiles files;
    return files;
}

// The pools' client identifiers: twelve zero bytes, two letters, 1 (LE16).
const unsigned char kUidClient[BTRV_CLIENT_ID_SIZE] = {0, 0, 0, 0, 0,   0,   0, 0,
                                                       0, 0, 0, 0, 'I', 'D', 1, 0};
const unsigned char kDnClient[BTRV_CLIENT_ID_SIZE] = {0, 0, 0, 0, 0,   0,   0, 0,
                                                      0, 0, 0, 0, 'D', 'N', 1, 0};

const unsigned char *ClientId(char a, char) { return a == 'I' ? kUidClient : kDnClient; }

// Opens path read-only on block as the agent's pools do; false (with the
// benchmark marked skipped) when the files are missing or the open fails.
bool OpenIndexFile(benchmark::State &state, const std::string &path, const char *ownerName,
                   const unsigned char *client, unsigned char *block) {
    if (Files().Status() != 0) {
        state.SkipWithError("index files could not be written");
        return false;
    }
    char owner[32] = {};
    snprintf(owner, sizeof owner, "%s", ownerName);
    unsigned short length = (unsigned short)(strlen(owner) + 1);
    if (BTRVID(B_OPEN, block, owner, &length, (void *)path.c_str(), B_OPEN_READONLY_BYTE, client) !=
        0) {
        state.SkipWithError("open failed");
        return false;
    }
    return true;
}

// Get Greater or Equal on a three-letter prefix, then five Get Next.
void BM_UidPrefixScan(benchmark::State &state) {
    BtrvTestSetSnapshots((int)state.range(0));
    const unsigned char *client = ClientId('I', 'D');
    unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
    if (!OpenIndexFile(state, Files().Uid(), "MistralCove KQZ", client, block)) return;
    unsigned short length = 0;
    std::vector<std::string> keys(KEYS);
    for (int i = 0; i < KEYS; i++) {
        char name[16];
        MakeName(1 + (uint32_t)(Mix((uint64_t)i + 77 * (uint64_t)state.thread_index()) % USERS),
                 i % 3, name);
        keys[i].assign(name, 3);
    }
    unsigned char record[44];
    int k = 0;
    int64_t found = 0;
    for (auto _ : state) {
        char *key = keys[k].data();
        k = (k + 1) % KEYS;
        length = sizeof(record);
        int status = BTRVID(B_GET_GE + B_SINGLE_WAIT_LOCK, block, record, &length, key, 0, client);
        for (int i = 0; i < 5 && status == 0; i++) {
            status =
                BTRVID(B_GET_NEXT + B_SINGLE_WAIT_LOCK, block, record, &length, key, 0, client);
            found++;
        }
        benchmark::DoNotOptimize(record);
    }
    state.counters["records"] =
        benchmark::Counter((double)found, benchmark::Counter::kAvgIterations);
    unsigned short none = 0;
    BTRVID(B_CLOSE, block, nullptr, &none, nullptr, 0, client);
}
BENCHMARK(BM_UidPrefixScan)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// Get Equal by entry number on the DN file.
void BM_DnGetEqual(benchmark::State &state) {
    BtrvTestSetSnapshots((int)state.range(0));
    const unsigned char *client = ClientId('D', 'N');
    unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
    if (!OpenIndexFile(state, Files().Dn(), "MistralCove WJ", client, block)) return;
    unsigned short length = 0;
    std::vector<uint32_t> uids(KEYS);
    for (int i = 0; i < KEYS; i++)
        uids[i] = 1 + (uint32_t)(Mix((uint64_t)i * 31 + (uint64_t)state.thread_index()) % USERS);
    unsigned char record[260];
    int k = 0;
    for (auto _ : state) {
        unsigned char key[4];
        PutLE32(key, uids[k]);
        k = (k + 1) % KEYS;
        length = sizeof(record);
        int status =
            BTRVID(B_GET_EQUAL + B_SINGLE_WAIT_LOCK, block, record, &length, key, 0, client);
        if (status != 0) {
            state.SkipWithError("lookup failed");
            break;
        }
        benchmark::DoNotOptimize(record);
    }
    unsigned short none = 0;
    BTRVID(B_CLOSE, block, nullptr, &none, nullptr, 0, client);
}
BENCHMARK(BM_DnGetEqual)->Arg(0)->Arg(1)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// A pooled handle's open and close on a file already open in the process.
void BM_OpenCloseReadOnly(benchmark::State &state) {
    if (Files().Status() != 0) {
        state.SkipWithError("index files could not be written");
        return;
    }
    unsigned char keep[BTRV_POSITION_BLOCK_SIZE] = {};
    unsigned short length = 0;
    BTRV(B_OPEN, keep, nullptr, &length, (void *)Files().Uid().c_str(), B_OPEN_READONLY);
    for (auto _ : state) {
        unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
        if (BTRV(B_OPEN, block, nullptr, &length, (void *)Files().Uid().c_str(), B_OPEN_READONLY) !=
            0) {
            state.SkipWithError("open failed");
            break;
        }
        BTRV(B_CLOSE, block, nullptr, &length, nullptr, 0);
    }
    BTRV(B_CLOSE, keep, nullptr, &length, nullptr, 0);
}
BENCHMARK(BM_OpenCloseReadOnly);

// Kilobytes of a line of /proc/self/status ("RssShmem:"), -1 if absent.
long StatusKiB(const char *field) {
    FILE *f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long value = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, field, n) == 0) {
            value = atol(line + n);
            break;
        }
    }
    fclose(f);
    return value;
}

// The first open of a file in the process (the first pooled handle after a
// swap): the seal's check reads the whole 300,000-record file once, and
// with argument 1 the file is first copied into a private, sealed memory
// file.  copy_kib: the memory that copy holds while the file is open (the
// process's shared-memory pages, once every page has been read).
void BM_FirstOpenOfFile(benchmark::State &state) {
    if (Files().Status() != 0) {
        state.SkipWithError("index files could not be written");
        return;
    }
    BtrvTestSetSnapshots((int)state.range(0));
    unsigned short length = 0;
    long shmemBefore = StatusKiB("RssShmem:");
    long shmemOpen = shmemBefore;
    for (auto _ : state) {
        unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
        if (BTRV(B_OPEN, block, nullptr, &length, (void *)Files().Uid().c_str(), B_OPEN_READONLY) !=
            0) {
            state.SkipWithError("open failed");
            break;
        }
        state.PauseTiming();
        // Every record read once, so that every page of the map is in.
        unsigned char record[44];
        char key[41] = "";
        length = sizeof record;
        int status = BTRV(B_GET_GE, block, record, &length, key, 0);
        while (status == 0) {
            length = sizeof record;
            status = BTRV(B_GET_NEXT, block, record, &length, key, 0);
        }
        shmemOpen = StatusKiB("RssShmem:");
        state.ResumeTiming();
        BTRV(B_CLOSE, block, nullptr, &length, nullptr, 0);
    }
    state.counters["copy_kib"] = (double)(shmemOpen - shmemBefore);
    BtrvTestSetSnapshots(1);
}
BENCHMARK(BM_FirstOpenOfFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The rebuild's writes: both files, 400,000 inserts, committed and synced.
void BM_WriteIndexFiles(benchmark::State &state) {
    char pattern[] = "/tmp/btrvbench-write.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string dir = pattern;
    for (auto _ : state) {
        if (WriteIndexFiles(dir + "/addruid.tmp", dir + "/addrdn.tmp") != 0) {
            state.SkipWithError("writing failed");
            break;
        }
    }
    IndexFiles::RemoveDirectory(dir);
}
BENCHMARK(BM_WriteIndexFiles)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
