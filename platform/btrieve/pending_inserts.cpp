// The inserts a writer keeps back, put into its file in key order.
#include "pending_inserts.h"

#include <errno.h>
#include <sched.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <system_error>
#include <thread>

#include "btrieve.h"
#include "file_store.h"

namespace btrieve {
namespace {

// Records are kept in blocks of this size (room for the largest record),
// at most MAX_BLOCKS of them: no copy of what is kept as it grows.
constexpr size_t BLOCK_SIZE = (size_t)1 << 20;
constexpr size_t MAX_BLOCKS = 2048;
// Fewer records than this are sorted on the calling thread alone.
constexpr size_t PARALLEL_SORT_MIN = 65536;
// Bytes of pages (about) written between two commits of a flush that
// commits as it goes: what the flush holds in memory at most.
constexpr size_t BYTES_PER_COMMIT = (size_t)16 << 20;
// LMDB's own bytes per record on a leaf page (node header and pointer).
constexpr size_t NODE_OVERHEAD = 10;
// A kept record: key length (2), the key, the sequence's offset from the
// first (4), the record's length (2), where its run of zero bytes starts
// and how long it is (2 and 2), then its other bytes.
constexpr size_t ITEM_HEADER = 2 + 4 + 2 + 2 + 2;
// A run of zeros shorter than this is kept as it stands.
constexpr size_t SHORTEST_RUN = 8;

void PutLE16(unsigned char *p, size_t v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}

size_t GetLE16(const unsigned char *p) { return (size_t)p[0] | ((size_t)p[1] << 8); }

void PutLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

uint32_t GetLE32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Byte i of an encoded key of length bytes, 0 past its end.
uint64_t KeyByte(const unsigned char *key, size_t length, size_t i) {
    return i < length ? key[i] : 0;
}

// memcmp order of two byte strings, a shorter one before its extensions
// (LMDB's order of keys).
int CompareBytes(const unsigned char *a, size_t aLength, const unsigned char *b, size_t bLength) {
    int c = memcmp(a, b, aLength < bLength ? aLength : bLength);
    if (c != 0) return c;
    return aLength < bLength ? -1 : (aLength > bLength ? 1 : 0);
}

// The longest run of zero bytes in record: its start and length.
void LongestZeroRun(const unsigned char *record, size_t length, size_t *start, size_t *count) {
    *start = 0;
    *count = 0;
    size_t i = 0;
    while (i < length) {
        if (record[i] != 0) {
            i++;
            continue;
        }
        size_t j = i;
        while (j < length && record[j] == 0) j++;
        if (j - i > *count) {
            *start = i;
            *count = j - i;
        }
        i = j;
    }
    if (*count < SHORTEST_RUN) *start = *count = 0;
}

}  // namespace

unsigned char *PendingInserts::Reserve(size_t bytes, uint32_t *where) {
    if (blocks_.empty() || blockUsed_ + bytes > BLOCK_SIZE) {
        if (blocks_.size() >= MAX_BLOCKS || bytes > BLOCK_SIZE) return nullptr;
        unsigned char *fresh = new (std::nothrow) unsigned char[BLOCK_SIZE];
        if (!fresh) return nullptr;
        try {
            blocks_.emplace_back(fresh);
        } catch (const std::bad_alloc &) {
            delete[] fresh;
            return nullptr;
        }
        blockUsed_ = 0;
    }
    *where = (uint32_t)((blocks_.size() - 1) << OFFSET_BITS) | (uint32_t)blockUsed_;
    unsigned char *p = blocks_.back().get() + blockUsed_;
    blockUsed_ += bytes;
    return p;
}

bool PendingInserts::Add(const unsigned char *key, size_t keyLength, const unsigned char *record,
                         size_t length) {
    if (entries_.size() >= UINT32_MAX) return false;
    size_t runStart, runLength;
    LongestZeroRun(record, length, &runStart, &runLength);
    size_t bytes = ITEM_HEADER + keyLength + length - runLength;
    Entry e;
    unsigned char *p = Reserve(bytes, &e.where);
    if (!p) return false;
    e.head = 0;
    for (size_t i = 0; i < 8; i++) e.head = (e.head << 8) | KeyByte(key, keyLength, i);
    e.tail = 0;
    for (size_t i = 8; i < 12; i++) e.tail = (e.tail << 8) | (uint32_t)KeyByte(key, keyLength, i);
    if (keyLength <= 12) e.where |= WHOLE_KEY;
    PutLE16(p, keyLength);
    memcpy(p + 2, key, keyLength);
    p += 2 + keyLength;
    PutLE32(p, (uint32_t)entries_.size());
    PutLE16(p + 4, length);
    PutLE16(p + 6, runStart);
    PutLE16(p + 8, runLength);
    memcpy(p + 10, record, runStart);
    memcpy(p + 10 + runStart, record + runStart + runLength, length - runStart - runLength);
    try {
        entries_.push_back(e);
    } catch (const std::bad_alloc &) {
        blockUsed_ -= bytes;
        return false;
    }
    return true;
}

// Key order, then insertion order (the sequence) among equal keys.  Keys
// of twelve bytes or fewer are compared whole in the entries (two equal
// ones are the same key: a key of a file has one length, or ends at its
// only zero byte); longer ones that agree so far are read where kept.
bool PendingInserts::Before(const Entry &a, const Entry &b) const {
    if (a.head != b.head) return a.head < b.head;
    if (a.tail != b.tail) return a.tail < b.tail;
    if (!(a.where & b.where & WHOLE_KEY)) {
        const unsigned char *pa = At(a);
        const unsigned char *pb = At(b);
        int c = CompareBytes(pa + 2, GetLE16(pa), pb + 2, GetLE16(pb));
        if (c != 0) return c < 0;
    }
    // Blocks and offsets grow with each record kept.
    return (a.where & ~WHOLE_KEY) < (b.where & ~WHOLE_KEY);
}

// Sorts the entries, in two halves at once when the process may use two
// CPUs (the Close of a rebuild comes after its readers have finished), then
// merged.
void PendingInserts::Sort() {
    auto before = [this](const Entry &a, const Entry &b) { return Before(a, b); };
    cpu_set_t cpus;
    bool two = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
    if (!two || entries_.size() < PARALLEL_SORT_MIN) {
        std::sort(entries_.begin(), entries_.end(), before);
        return;
    }
    auto middle = entries_.begin() + (std::ptrdiff_t)(entries_.size() / 2);
    std::thread other;
    try {
        other = std::thread([&] { std::sort(entries_.begin(), middle, before); });
    } catch (const std::system_error &) {
        std::sort(entries_.begin(), entries_.end(), before);
        return;
    }
    std::sort(middle, entries_.end(), before);
    other.join();
    std::inplace_merge(entries_.begin(), middle, entries_.end(), before);
}

void PendingInserts::Clear() {
    std::vector<Entry>().swap(entries_);
    std::vector<std::unique_ptr<unsigned char[]>>().swap(blocks_);
    blockUsed_ = 0;
}

int PendingInserts::Flush(MDB_env *env, MDB_txn **txn, MDB_dbi records, bool commitAsItGoes) {
    if (entries_.empty()) return B_NO_ERROR;
    Sort();
    int status = B_NO_ERROR;
    std::unique_ptr<unsigned char[]> record(new (std::nothrow) unsigned char[MAX_RECORD_LENGTH]);
    MDB_cursor *cursor = nullptr;
    int rc = record ? mdb_cursor_open(*txn, records, &cursor) : ENOMEM;
    // Records after the tree's last key go to its end.
    unsigned char last[ENCODED_KEY_MAX];
    size_t lastLength = 0;
    bool empty = true;
    if (rc == MDB_SUCCESS) {
        MDB_val k, v;
        rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
        if (rc == MDB_SUCCESS && k.mv_size <= sizeof(last)) {
            memcpy(last, k.mv_data, k.mv_size);
            lastLength = k.mv_size;
            empty = false;
        }
        if (rc == MDB_NOTFOUND || rc == MDB_SUCCESS) rc = MDB_SUCCESS;
    }
    // Commits part-way need no sync of their own: the writer's last commit
    // syncs everything before its seal is written.
    if (commitAsItGoes && rc == MDB_SUCCESS) mdb_env_set_flags(env, MDB_NOSYNC, 1);
    size_t sinceCommit = 0;
    for (size_t i = 0; rc == MDB_SUCCESS && i < entries_.size(); i++) {
        const unsigned char *p = At(entries_[i]);
        unsigned char key[ENCODED_KEY_MAX];
        size_t keyLength = GetLE16(p);
        memcpy(key, p + 2, keyLength);
        p += 2 + keyLength;
        keyLength = AppendSequence(key, keyLength, firstSequence_ + GetLE32(p));
        size_t length = GetLE16(p + 4);
        size_t runStart = GetLE16(p + 6);
        size_t runLength = GetLE16(p + 8);
        memcpy(record.get(), p + 10, runStart);
        memset(record.get() + runStart, 0, runLength);
        memcpy(record.get() + runStart + runLength, p + 10 + runStart,
               length - runStart - runLength);
        MDB_val k = {keyLength, key};
        MDB_val v = {length, record.get()};
        bool atEnd = empty || CompareBytes(key, keyLength, last, lastLength) > 0;
        rc = mdb_cursor_put(cursor, &k, &v, atEnd ? MDB_APPEND : MDB_NOOVERWRITE);
        if (rc != MDB_SUCCESS) break;
        if (atEnd) {
            memcpy(last, key, keyLength);
            lastLength = keyLength;
            empty = false;
        }
        sinceCommit += keyLength + length + NODE_OVERHEAD;
        if (commitAsItGoes && sinceCommit >= BYTES_PER_COMMIT) {
            sinceCommit = 0;
            mdb_cursor_close(cursor);
            cursor = nullptr;
            rc = mdb_txn_commit(*txn);
            *txn = nullptr;
            if (rc == MDB_SUCCESS) rc = mdb_txn_begin(env, nullptr, 0, txn);
            if (rc != MDB_SUCCESS) *txn = nullptr;
            if (rc == MDB_SUCCESS) rc = mdb_cursor_open(*txn, records, &cursor);
        }
    }
    if (cursor) mdb_cursor_close(cursor);
    if (commitAsItGoes) mdb_env_set_flags(env, MDB_NOSYNC, 0);
    if (rc != MDB_SUCCESS) status = StatusFromLmdb(rc);
    Clear();
    return status;
}

}  // namespace btrieve
