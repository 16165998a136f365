// The process's table of objects changed lately (see store.h, Change
// table): for each, the last change position of any change and of a
// change that counts for the caches above the directory (one not to an
// ignored attribute).
//
// An open-addressed table of name hashes, written by one thread at a time
// (the scope that catches up with the log, under CatchUpLock in store.cpp)
// and read by any number at once without a lock: a slot's positions are
// stored before its hash is published, and a position only ever grows, so
// a reader sees either the slot complete or not at all, and a position at
// worst newer than it needs (a cache miss, never a stale answer).  When
// the table fills past half, a fresh one replaces it whose base is the
// position caught up to: what was kept from before then is taken as
// changed.  The table replaced is freed at the next replacement, long
// after any reader let go of it (a reader holds it for one probe).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "directory_changes.h"
#include "store.h"

namespace velmora_directory {

namespace {

// 262,144 slots of 24 bytes (6 MiB): the objects changed since the table
// was last replaced, up to half of them; an audit's write-backs count
// only when they change something else than the ignored attributes.
constexpr size_t kChangeSlots = size_t(1) << 18;
constexpr size_t kChangeProbes = 64;

struct ChangeSlot {
    std::atomic<uint64_t> hash{0};  // 0: empty
    std::atomic<uint64_t> any{0};
    std::atomic<uint64_t> counted{0};
};

struct ChangeTable {
    std::atomic<uint64_t> base{0};  // changes at or before it are not known
    size_t used = 0;                // writer only
    ChangeSlot slots[kChangeSlots];
};

std::atomic<ChangeTable *> Current{nullptr};
ChangeTable *Replaced = nullptr;  // writer only

// The ignored attributes (DDBIgnoreAttributeChanges), set at start.
std::mutex IgnoredLock;
char Ignored[DDB_IGNORED_ATTRIBUTES_MAX][64];  // guarded by IgnoredLock
int IgnoredCount = 0;                          // guarded by IgnoredLock

}  // namespace

uint64_t ObjectNameHash(const char *fullName) {
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(fullName); *p; p++) {
        unsigned char c = *p;
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
        h = (h ^ c) * 1099511628211ull;
    }
    return h ? h : 1;
}

bool IsIgnoredAttribute(const char *attribute) {
    if (!attribute) return false;
    std::lock_guard<std::mutex> guard(IgnoredLock);
    for (int i = 0; i < IgnoredCount; i++)
        if (EqualsNoCase(Ignored[i], attribute)) return true;
    return false;
}

bool ResetChangeTable(uint64_t position) {
    ChangeTable *fresh = new (std::nothrow) ChangeTable;
    ChangeTable *old = Current.load(std::memory_order_acquire);
    if (!fresh) {
        // Without a new table the old one says nothing any more.
        if (old) old->base.store(~uint64_t(0), std::memory_order_release);
        return false;
    }
    fresh->base.store(position, std::memory_order_relaxed);
    Current.store(fresh, std::memory_order_release);
    delete Replaced;
    Replaced = old;
    return true;
}

bool NoteChangedObject(const char *fullName, bool counts, uint64_t position) {
    ChangeTable *table = Current.load(std::memory_order_acquire);
    if (!table || !fullName) return false;
    if (table->used >= kChangeSlots / 2) return false;
    uint64_t hash = ObjectNameHash(fullName);
    for (size_t i = 0; i < kChangeProbes; i++) {
        ChangeSlot &slot = table->slots[(hash + i) & (kChangeSlots - 1)];
        uint64_t held = slot.hash.load(std::memory_order_relaxed);
        if (held != 0 && held != hash) continue;
        if (slot.any.load(std::memory_order_relaxed) < position)
            slot.any.store(position, std::memory_order_release);
        if (counts && slot.counted.load(std::memory_order_relaxed) < position)
            slot.counted.store(position, std::memory_order_release);
        if (held == 0) {
            slot.hash.store(hash, std::memory_order_release);
            table->used++;
        }
        return true;
    }
    return false;
}

bool ChangeTableFull() {
    ChangeTable *table = Current.load(std::memory_order_acquire);
    return !table || table->used >= kChangeSlots / 2;
}

bool ObjectUnchanged(uint64_t hash, bool countedOnly, uint64_t since) {
    ChangeTable *table = Current.load(std::memory_order_acquire);
    if (!table || since < table->base.load(std::memory_order_acquire)) return false;
    for (size_t i = 0; i < kChangeProbes; i++) {
        const ChangeSlot &slot = table->slots[(hash + i) & (kChangeSlots - 1)];
        uint64_t held = slot.hash.load(std::memory_order_acquire);
        if (held == 0) return true;
        if (held != hash) continue;
        uint64_t last = (countedOnly ? slot.counted : slot.any).load(std::memory_order_acquire);
        return last <= since;
    }
    return false;
}

}  // namespace velmora_directory

extern "C" uint64_t DDBObjectNameHash(const char *fullName) {
    return fullName ? velmora_directory::ObjectNameHash(fullName) : 1;
}

extern "C" int DDBObjectUnchangedSince(uint64_t nameHash, uint64_t since, uint64_t upto) {
    if (since == 0 || upto == 0) return 0;
    // Public positions are one more than the log's.
    uint64_t earlier = (since < upto ? since : upto) - 1;
    return velmora_directory::ObjectUnchanged(nameHash, true, earlier) ? 1 : 0;
}

extern "C" void DDBIgnoreAttributeChanges(const char *attribute) {
    using namespace velmora_directory;
    if (!attribute || std::strlen(attribute) >= sizeof Ignored[0]) return;
    std::lock_guard<std::mutex> guard(IgnoredLock);
    for (int i = 0; i < IgnoredCount; i++)
        if (EqualsNoCase(Ignored[i], attribute)) return;
    if (IgnoredCount == DDB_IGNORED_ATTRIBUTES_MAX) return;
    std::strcpy(Ignored[IgnoredCount++], attribute);
}
