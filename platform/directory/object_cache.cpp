// The process-wide cache of whole objects read inside scope snapshots (see
// store.h, SharedObject...).
//
// A set-associative table of slots in sets of kSharedWays (an
// object's set from its name's hash), each slot with the object's name,
// id, values and the snapshot generation they were read in; kSharedShards
// mutexes guard the sets (set k under mutex k % kSharedShards).  A store
// replaces the object's own slot, else an empty or outdated one, else one
// not served since the last store in the set, else the set's first.  A
// slot's text lives in one heap block in the layout
//     (uint16 attribute length, uint16 value length) * rowCount
//     name NUL known-name NUL (attribute NUL value NUL) * rowCount
// replaced whole when the slot is reused; the lengths spare a fetch from
// measuring every text again.  The table itself is allocated at
// the first store and released by ClearSharedObjects; its size and the
// bound of its blocks come from VELMORA_OBJECT_CACHE_MB (directory_cache.h),
// read once.  Hits, misses and stores are counted per shard, under the
// shard's mutex, so that counting adds no shared cache line to a fetch.
// At the bound a store replaces the largest block of its set not served
// since the set's last store (an empty slot has no room to give); only when
// that does not make room is the object refused, before anything is copied.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "directory_cache.h"
#include "store.h"

namespace velmora_directory {

namespace {

// At the default of 64 MiB the slots take 13 MB; a user's block is 300 to
// 500 bytes (an object larger than half a scope arena is never kept), so
// 100,000 users take about 40 MB more.  The blocks together never exceed
// the bound: past it, new objects are not kept until others are replaced.
// One slot per 256 bytes of the bound, in sets of four, keeps nearly every
// object the bound has room for when their names hash unevenly (with sets
// of two, one user in eight of 100,000 found its set full and was read
// from the database every time).
constexpr size_t kSharedWays = 4;
constexpr size_t kSharedShards = 64;
constexpr size_t kDefaultMegabytes = 64;
constexpr size_t kMaxMegabytes = 16384;
constexpr size_t kBytesPerSlot = 256;

struct CacheSize {
    size_t slots;  // a power of two, at least kSharedWays; 0: no cache
    size_t bytesMax;
};

// From VELMORA_OBJECT_CACHE_MB, once per process.
const CacheSize &Size() {
    static const CacheSize size = [] {
        size_t megabytes = kDefaultMegabytes;
        if (const char *text = std::getenv("VELMORA_OBJECT_CACHE_MB"); text && *text) {
            char *end = nullptr;
            unsigned long long n = std::strtoull(text, &end, 10);
            if (end && *end == 0 && text[0] != '-')
                megabytes = n > kMaxMegabytes ? kMaxMegabytes : static_cast<size_t>(n);
        }
        CacheSize s{0, megabytes << 20};
        if (megabytes == 0) return s;
        s.slots = kSharedWays;
        while (s.slots < s.bytesMax / kBytesPerSlot) s.slots <<= 1;
        return s;
    }();
    return size;
}

struct alignas(64) ShardCounts {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t stored = 0;
    uint64_t refused = 0;
};

struct SharedSlot {
    uint64_t generation = 0;  // 0: empty
    uint64_t version = 0;     // the change position it was read at
    uint32_t hash = 0;
    uint32_t nameLength = 0;
    uint32_t knownLength = 0;  // of the name the directory knows it by; 0: not known
    int64_t id = 0;
    int rowCount = 0;
    bool served = false;  // since it was stored
    size_t bytes = 0;
    char *block = nullptr;
};

// The first slot of the set of a name's hash.
size_t SetOf(uint32_t hash) { return (hash & (Size().slots / kSharedWays - 1)) * kSharedWays; }

// The parts of a slot's block (see the top of this file).
const uint16_t *BlockLengths(const char *block) {
    return reinterpret_cast<const uint16_t *>(block);
}
const char *BlockName(const char *block, int rowCount) { return block + 4 * rowCount; }

bool Holds(const SharedSlot &slot, uint32_t hash, size_t length, const char *fullName) {
    if (!slot.block || slot.hash != hash || slot.nameLength != length) return false;
    return EqualsNoCaseSized(BlockName(slot.block, slot.rowCount), fullName, length);
}

std::mutex ShardMutex[kSharedShards];
size_t ShardOf(size_t set) { return (set / kSharedWays) % kSharedShards; }
std::mutex &SetMutex(size_t set) { return ShardMutex[ShardOf(set)]; }
ShardCounts Counts[kSharedShards];  // each under its shard's mutex
// Set once, under every shard mutex (ClearSharedObjects) or under TableMutex
// at the first store; read through the atomic pointer.
std::mutex TableMutex;
std::atomic<SharedSlot *> Table{nullptr};
std::atomic<uint64_t> Generation{1};
std::atomic<size_t> SharedBytes{0};    // of all blocks in the table
std::atomic<uint64_t> DataVersion{0};  // SetSharedDataVersion: the position caught up

SharedSlot *EnsureTable() {
    SharedSlot *t = Table.load(std::memory_order_acquire);
    if (t) return t;
    std::lock_guard<std::mutex> lock(TableMutex);
    t = Table.load(std::memory_order_acquire);
    if (!t && Size().slots > 0) {
        t = new (std::nothrow) SharedSlot[Size().slots];
        Table.store(t, std::memory_order_release);
    }
    return t;
}

// A heap block of the object's rows in the layout above; null when out of
// memory.
char *NewBlock(const char *fullName, size_t length, const char *known, size_t knownLength,
               const ReadScopeState *scope, int firstRow, int rowCount, size_t bytes) {
    char *block = static_cast<char *>(std::malloc(bytes));
    if (!block) return nullptr;
    uint16_t *lengths = reinterpret_cast<uint16_t *>(block);
    char *name = block + 4 * rowCount;
    std::memcpy(name, fullName, length + 1);
    char *at = name + length + 1;
    std::memcpy(at, known, knownLength);
    at[knownLength] = 0;
    at += knownLength + 1;
    for (int r = firstRow; r < firstRow + rowCount; r++) {
        const ScopeValueRow &row = scope->rows[r];
        *lengths++ = row.nameLength;
        *lengths++ = row.valueLength;
        std::memcpy(at, scope->arena + row.name, row.nameLength + 1u);
        at += row.nameLength + 1;
        std::memcpy(at, scope->arena + row.value, row.valueLength + 1u);
        at += row.valueLength + 1;
    }
    return block;
}

}  // namespace

uint64_t SharedGeneration() { return Generation.load(); }

void ChangeSharedGeneration() { Generation.fetch_add(1); }

int FetchSharedObject(uint64_t generation, const char *fullName, uint32_t hash, size_t length,
                      ReadScopeState *scope, int64_t *id, int *firstRow, int *rowCount,
                      char *known) {
    SharedSlot *table = Table.load(std::memory_order_acquire);
    if (!table || generation == 0) return 0;
    size_t set = SetOf(hash);
    std::lock_guard<std::mutex> lock(SetMutex(set));
    SharedSlot *found = nullptr;
    // Kept from a later position than the scope's: not the scope's state.
    for (size_t i = set; i < set + kSharedWays; i++)
        if (table[i].generation == generation && table[i].version <= scope->version &&
            Holds(table[i], hash, length, fullName))
            found = &table[i];
    ShardCounts &counts = Counts[ShardOf(set)];
    if (!found) {
        counts.misses++;
        return 0;
    }
    counts.hits++;
    SharedSlot &slot = *found;
    slot.served = true;
    // The values go to the arena as LoadRows puts them there: the caller
    // has made room for the block (kept blocks fit in half the arena).
    const char *knownText = BlockName(slot.block, slot.rowCount) + length + 1;
    size_t textBytes = slot.bytes - 4 * slot.rowCount - (length + 1) - (slot.knownLength + 1);
    if (textBytes > kScopeArenaBytes - scope->arenaUsed ||
        slot.rowCount > kScopeRows - scope->rowsUsed)
        return 0;
    if (known) std::memcpy(known, knownText, slot.knownLength + 1);
    size_t base = scope->arenaUsed;
    std::memcpy(scope->arena + base, knownText + slot.knownLength + 1, textBytes);
    const uint16_t *lengths = BlockLengths(slot.block);
    int start = scope->rowsUsed;
    size_t at = base;
    for (int r = 0; r < slot.rowCount; r++) {
        ScopeValueRow &row = scope->rows[start + r];
        row.nameLength = lengths[2 * r];
        row.valueLength = lengths[2 * r + 1];
        row.name = static_cast<uint16_t>(at);
        at += row.nameLength + 1;
        row.value = static_cast<uint16_t>(at);
        at += row.valueLength + 1;
    }
    scope->arenaUsed = base + textBytes;
    scope->rowsUsed = start + slot.rowCount;
    *id = slot.id;
    *firstRow = start;
    *rowCount = slot.rowCount;
    return 1;
}

void StoreSharedObject(uint64_t generation, const char *fullName, uint32_t hash, size_t length,
                       int64_t id, const ReadScopeState *scope, int firstRow, int rowCount,
                       const char *known) {
    if (generation == 0 || length >= DDB_MAX_NAME) return;
    size_t knownLength = known ? std::strlen(known) : 0;
    if (knownLength >= DDB_MAX_NAME) knownLength = 0;
    size_t textBytes = 0;
    for (int r = firstRow; r < firstRow + rowCount; r++)
        textBytes += scope->rows[r].nameLength + 1 + scope->rows[r].valueLength + 1;
    if (textBytes > kScopeArenaBytes / 2) return;
    size_t bytes = 4 * static_cast<size_t>(rowCount) + length + 1 + knownLength + 1 + textBytes;
    SharedSlot *table = EnsureTable();
    if (!table) return;
    size_t set = SetOf(hash);
    char *old = nullptr;
    char *dropped[kSharedWays];
    int droppedCount = 0;
    {
        std::lock_guard<std::mutex> lock(SetMutex(set));
        SharedSlot *target = nullptr;
        size_t end = set + kSharedWays;
        for (size_t i = set; i < end && !target; i++)
            if (Holds(table[i], hash, length, fullName)) target = &table[i];
        for (size_t i = set; i < end && !target; i++)
            if (!table[i].block || table[i].generation != generation) target = &table[i];
        for (size_t i = set; i < end && !target; i++)
            if (!table[i].served) target = &table[i];
        if (!target) target = &table[set];
        // At the bound an empty slot has no room to give: the object takes
        // the place of the largest block not served since the set's last
        // store, and the others not served go too while it does not fit,
        // so that the objects searches ask for displace those read once (by
        // a rebuild of a directory larger than the bound, say) instead of
        // finding the cache full of them for good.  Other sets change the
        // total meanwhile: the bound holds to within a few blocks.
        size_t bound = Size().bytesMax;
        if (SharedBytes.load() - target->bytes + bytes > bound &&
            !Holds(*target, hash, length, fullName)) {
            for (size_t i = set; i < end; i++)
                if (table[i].block && !table[i].served && table[i].bytes > target->bytes)
                    target = &table[i];
        }
        for (size_t i = set; i < end && SharedBytes.load() - target->bytes + bytes > bound; i++) {
            SharedSlot &other = table[i];
            if (&other == target || !other.block || other.served) continue;
            dropped[droppedCount++] = other.block;
            SharedBytes.fetch_sub(other.bytes);
            other = SharedSlot();
        }
        for (size_t i = set; i < end; i++) table[i].served = false;
        SharedSlot &slot = *target;
        ShardCounts &counts = Counts[ShardOf(set)];
        if (SharedBytes.load() - slot.bytes + bytes > bound) {
            counts.refused++;  // full: not kept, and nothing copied
        } else if (scope->version != DataVersion.load()) {
            // Read at a position the process has caught up past: it may
            // be an object changed since (dropped already).
        } else if (char *block = NewBlock(fullName, length, known, knownLength, scope, firstRow,
                                          rowCount, bytes)) {
            counts.stored++;
            SharedBytes.fetch_add(bytes - slot.bytes);  // wraps for a smaller block
            old = slot.block;
            slot.generation = generation;
            slot.version = scope->version;
            slot.hash = hash;
            slot.nameLength = static_cast<uint32_t>(length);
            slot.knownLength = static_cast<uint32_t>(knownLength);
            slot.id = id;
            slot.rowCount = rowCount;
            slot.served = false;
            slot.bytes = bytes;
            slot.block = block;
        }
    }
    std::free(old);
    for (int i = 0; i < droppedCount; i++) std::free(dropped[i]);
}

void SetSharedDataVersion(uint64_t version) { DataVersion.store(version); }

void DropSharedObject(const char *fullName) {
    SharedSlot *table = Table.load(std::memory_order_acquire);
    if (!table || !fullName) return;
    size_t length;
    uint32_t hash = FoldedHash(fullName, &length);
    size_t set = SetOf(hash);
    char *dropped[kSharedWays];
    int droppedCount = 0;
    {
        std::lock_guard<std::mutex> lock(SetMutex(set));
        for (size_t i = set; i < set + kSharedWays; i++) {
            if (!Holds(table[i], hash, length, fullName)) continue;
            dropped[droppedCount++] = table[i].block;
            SharedBytes.fetch_sub(table[i].bytes);
            table[i] = SharedSlot();
        }
    }
    for (int i = 0; i < droppedCount; i++) std::free(dropped[i]);
}

void ClearSharedObjects() {
    ChangeSharedGeneration();
    std::lock_guard<std::mutex> tableLock(TableMutex);
    SharedSlot *table = Table.load(std::memory_order_acquire);
    if (!table) return;
    // No call is in flight (the pool is being closed): nothing else can
    // hold a pointer into the table.
    Table.store(nullptr, std::memory_order_release);
    for (size_t i = 0; i < Size().slots; i++) std::free(table[i].block);
    delete[] table;
    SharedBytes.store(0);
}

}  // namespace velmora_directory

extern "C" void DDBGetObjectCacheStats(DDBObjectCacheStats *stats) {
    using namespace velmora_directory;
    if (!stats) return;
    *stats = DDBObjectCacheStats{};
    for (size_t k = 0; k < kSharedShards; k++) {
        std::lock_guard<std::mutex> lock(ShardMutex[k]);
        stats->hits += Counts[k].hits;
        stats->misses += Counts[k].misses;
        stats->stored += Counts[k].stored;
        stats->refused += Counts[k].refused;
    }
    stats->slots = Table.load(std::memory_order_acquire) ? Size().slots : 0;
    stats->bytes = SharedBytes.load();
    stats->bytesMax = Size().bytesMax;
}
