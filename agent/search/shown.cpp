/*
 * shown.cpp - the memo of the objects kept entries show (shown.h).
 *
 * Each set has a sequence number, odd while a writer changes the set.  A
 * reader reads the number, the ways, and the number again, and takes what
 * it found only when the number was even and has not moved; a writer
 * makes the number odd with a compare-and-swap (another writer at work:
 * nothing is kept) and even again when it is done.  Every field is read
 * and written with atomic operations, so no read is torn.
 */
#include "search/shown.h"

#include "text.h"

namespace {

struct ShownWay {
    uint64_t tag; /* index << 32 | uid; 0: empty */
    uint64_t generation;
    uint64_t shown;
};

struct ShownSet {
    uint32_t sequence;
    uint32_t next; /* the way a full set gives up next */
    ShownWay ways[SHOWN_MEMO_WAYS];
};

ShownSet Sets[SHOWN_MEMO_SETS];

uint64_t TagOf(const EntryCacheKey *key) { return ((uint64_t)key->index << 32) | key->uid; }

ShownSet *SetOf(uint64_t tag) {
    static_assert((SHOWN_MEMO_SETS & (SHOWN_MEMO_SETS - 1)) == 0, "a power of two");
    return &Sets[(unsigned)((tag * 0x9E3779B97F4A7C15ULL) >> 40) & (SHOWN_MEMO_SETS - 1)];
}

uint64_t Load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_RELAXED); }
void Store(uint64_t *p, uint64_t v) { __atomic_store_n(p, v, __ATOMIC_RELAXED); }

}  // namespace

uint64_t ObjectHash(const char *name) {
    /* FNV-1a. */
    uint64_t h = 14695981039346656037ULL;
    for (const char *p = name; *p; p++) {
        h ^= FoldLower((unsigned char)*p);
        h *= 1099511628211ULL;
    }
    return h | 1;
}

void RememberShown(const EntryCacheKey *key, uint64_t shown) {
    if (!key || key->generation == 0) return;
    uint64_t tag = TagOf(key);
    ShownSet *set = SetOf(tag);
    uint32_t sequence = __atomic_load_n(&set->sequence, __ATOMIC_RELAXED);
    if ((sequence & 1) || !__atomic_compare_exchange_n(&set->sequence, &sequence, sequence + 1,
                                                       false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    /* The key's own way, else an empty or outdated one, else the next in
     * turn. */
    int chosen = -1;
    for (int w = 0; w < SHOWN_MEMO_WAYS && chosen < 0; w++)
        if (Load(&set->ways[w].tag) == tag) chosen = w;
    for (int w = 0; w < SHOWN_MEMO_WAYS && chosen < 0; w++)
        if (Load(&set->ways[w].tag) == 0 || Load(&set->ways[w].generation) != key->generation)
            chosen = w;
    if (chosen < 0) {
        uint32_t next = __atomic_load_n(&set->next, __ATOMIC_RELAXED);
        chosen = (int)(next % SHOWN_MEMO_WAYS);
        __atomic_store_n(&set->next, next + 1, __ATOMIC_RELAXED);
    }
    ShownWay *way = &set->ways[chosen];
    Store(&way->tag, tag);
    Store(&way->generation, key->generation);
    Store(&way->shown, shown);
    __atomic_store_n(&set->sequence, sequence + 2, __ATOMIC_RELEASE);
}

uint64_t RecallShown(const EntryCacheKey *key) {
    uint64_t tag = TagOf(key);
    ShownSet *set = SetOf(tag);
    uint32_t before = __atomic_load_n(&set->sequence, __ATOMIC_ACQUIRE);
    if (before & 1) return 0;
    uint64_t shown = 0;
    for (int w = 0; w < SHOWN_MEMO_WAYS; w++) {
        const ShownWay *way = &set->ways[w];
        if (Load(&way->tag) != tag) continue;
        if (Load(&way->generation) == key->generation) shown = Load(&way->shown);
        break;
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    uint32_t after = __atomic_load_n(&set->sequence, __ATOMIC_RELAXED);
    return before == after ? shown : 0;
}
