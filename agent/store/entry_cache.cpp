/*
 * entry_cache.cpp - the table of kept entries (entry_cache.h).
 *
 * A set-associative table in sets of ENTRY_CACHE_WAYS slots; a user's set
 * comes from its entry number, index generation and form.  Each slot holds its
 * key, the hashes of its user's object name and of the containers above
 * it (DDBObjectNameHash), the entry's kind and one heap block in the layout
 *     domain NUL, SearchResultEntry element
 * replaced whole when the slot is reused.  A store takes the user's own
 * slot, else an empty or outdated one (another generation of the directory
 * or of the index files, other settings), else one not served since it was
 * stored, else the set's first.  A fetch at a later change position than
 * the slot's that finds none of its objects changed since moves the slot
 * to the fetch's position, so that an entry served now and then keeps
 * being served as the directory changes around it (the directory's table
 * of changes reaches back only so far).  The blocks together stay under the bound
 * (the setting less the table): past it an entry is kept only in place of
 * one that frees enough.
 *
 * Locking: set k is under ShardLock[(k / ENTRY_CACHE_WAYS) %
 * ENTRY_CACHE_SHARDS], which also guards the shard's counts.  The table
 * pointer is set once, under TableLock, and read through an atomic load;
 * KeptBytes is atomic.  No lock is held while another is taken.
 */
#include "store/entry_cache.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "directory_changes.h"
#include "globals.h"
#include "store/recent_changes.h"
#include "text.h"

/* Eight ways: with four, a table three fifths full still found one user in
 * ten in a full set, and a set that overflows misses on every pass of a
 * client's cycle of lookups. */
#define ENTRY_CACHE_WAYS 8
#define ENTRY_CACHE_SHARDS 64
/* Bytes of the bound per slot of the table, the slot's own share
 * included: a full entry, its domain and the allocator's share take about
 * 210 bytes (10,000 users of the benchmark's data), the slot 88, so the
 * blocks fill the bound about when the slots are all used. */
#define ENTRY_CACHE_BYTES_PER_SLOT 296
/* What the allocator adds to a block, counted against the bound. */
#define ENTRY_CACHE_BLOCK_OVERHEAD 16

namespace {

struct EntrySlot {
    uint64_t generation; /* 0: empty */
    uint64_t settings;
    uint64_t names[ENTRY_CACHE_NAMES]; /* DDBObjectNameHash of the user and its containers */
    unsigned char nameCount;           /* 0: served at its own generation only */
    uint32_t uid;
    uint32_t index;
    unsigned short kind;
    unsigned short domainLength; /* with hasDomain; the block's first text */
    unsigned short bodyLength;   /* 0: the element is not kept */
    unsigned char hasDomain;
    unsigned char served; /* since it was stored */
    unsigned char form;   /* EntryForm */
    size_t bytes;         /* of block, as counted against the bound */
    char *block;
};

struct ShardCounts {
    uint64_t hits;
    uint64_t misses;
    uint64_t stored;
    uint64_t refused;
};

struct CacheSize {
    size_t slots; /* a multiple of ENTRY_CACHE_WAYS, a set per shard at least; 0: off */
    size_t bytesMax;
};

pthread_once_t SizeOnce = PTHREAD_ONCE_INIT;
CacheSize Size; /* written once, under SizeOnce */

pthread_mutex_t ShardLock[ENTRY_CACHE_SHARDS];
pthread_once_t ShardOnce = PTHREAD_ONCE_INIT;
ShardCounts Counts[ENTRY_CACHE_SHARDS]; /* each under its shard's lock */

pthread_mutex_t TableLock = PTHREAD_MUTEX_INITIALIZER;
EntrySlot *Table; /* set once under TableLock; read with __atomic_load_n */
size_t KeptBytes; /* of all blocks; __atomic */

void ReadSize(void) {
    size_t megabytes = ENTRY_CACHE_DEFAULT_MB;
    const char *text = getenv("VELMORA_ENTRY_CACHE_MB");
    if (text && *text) {
        char *end = nullptr;
        unsigned long long n = strtoull(text, &end, 10);
        if (end && *end == 0 && text[0] != '-')
            megabytes = n > ENTRY_CACHE_MAX_MB ? ENTRY_CACHE_MAX_MB : (size_t)n;
    }
    Size.slots = 0;
    Size.bytesMax = 0;
    if (megabytes == 0) return;
    size_t total = megabytes << 20;
    size_t sets = total / (ENTRY_CACHE_BYTES_PER_SLOT * ENTRY_CACHE_WAYS);
    if (sets < ENTRY_CACHE_SHARDS) sets = ENTRY_CACHE_SHARDS;
    size_t slots = sets * ENTRY_CACHE_WAYS;
    Size.slots = slots;
    size_t table = slots * sizeof(EntrySlot);
    Size.bytesMax = total > table ? total - table : 0;
}

const CacheSize &CurrentSize(void) {
    pthread_once(&SizeOnce, ReadSize);
    return Size;
}

void InitShards(void) {
    for (int k = 0; k < ENTRY_CACHE_SHARDS; k++) pthread_mutex_init(&ShardLock[k], nullptr);
}

EntrySlot *LoadTable(void) { return __atomic_load_n(&Table, __ATOMIC_ACQUIRE); }

EntrySlot *EnsureTable(void) {
    EntrySlot *t = LoadTable();
    if (t || CurrentSize().slots == 0) return t;
    pthread_mutex_lock(&TableLock);
    t = LoadTable();
    if (!t) {
        t = (EntrySlot *)calloc(CurrentSize().slots, sizeof(EntrySlot));
        __atomic_store_n(&Table, t, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&TableLock);
    return t;
}

/* The first slot of the set of key. */
size_t SetOf(const EntryCacheKey *key, int form) {
    uint32_t h = (key->uid ^ (key->index * 0x9e3779b9u) ^ ((uint32_t)form << 29)) * 2654435761u;
    h ^= h >> 15;
    return (h % (CurrentSize().slots / ENTRY_CACHE_WAYS)) * ENTRY_CACHE_WAYS;
}

pthread_mutex_t *LockOf(size_t set, int *shard) {
    *shard = (int)((set / ENTRY_CACHE_WAYS) % ENTRY_CACHE_SHARDS);
    return &ShardLock[*shard];
}

int SameUser(const EntrySlot *s, const EntryCacheKey *key, int form) {
    return s->generation != 0 && s->uid == key->uid && s->index == key->index && s->form == form;
}

/* 1 when s still shows the directory state of key's snapshot: the same
 * position, or none of its objects changed in between; then the slot is
 * moved to the later of the two.  Under the slot's shard lock. */
int Current(EntrySlot *s, const EntryCacheKey *key, int form) {
    if (!SameUser(s, key, form) || s->settings != key->settings) return 0;
    // An entry kept for a number of the index files whose user has been
    // recorded since (recent_changes.h) may be one those files no longer
    // serve (renamed, removed): the lookup decides again.
    if (!RecentChangesOwnsNumber(key->uid) &&
        (s->nameCount == 0 ? RecentChangesCount() > 0 : RecentChangesMayHaveObject(s->names[0])))
        return 0;
    if (s->generation == key->generation) return 1;
    if (s->nameCount == 0) return 0;
    for (int i = 0; i < s->nameCount; i++)
        if (!DDBObjectUnchangedSince(s->names[i], s->generation, key->generation)) return 0;
    if (key->generation > s->generation) s->generation = key->generation;
    return 1;
}

/* The hashes of dn and of each container above it into names; the count,
 * or 0 when dn is deeper than ENTRY_CACHE_NAMES (or not a full name). */
int HashObjectNames(const char *dn, uint64_t *names) {
    char name[DDB_MAX_NAME];
    size_t length = strlen(dn);
    if (length >= sizeof name || dn[0] != '\\') return 0;
    memcpy(name, dn, length + 1);
    int count = 0;
    for (;;) {
        if (count == ENTRY_CACHE_NAMES) return 0;
        names[count++] = DDBObjectNameHash(name);
        char *slash = strrchr(name, '\\');
        if (!slash || slash == name) return count;
        *slash = 0;
    }
}

/* What a current slot says of its user for a search with base baseDN:
 * ENTRY_CACHE_DECLINED, or ENTRY_CACHE_FOUND when the user is shown (the
 * element may not be kept: a base declined it when it was built). */
int SlotShows(const EntrySlot *s, const char *baseDN) {
    if (s->kind == ENTRY_IMAGE_DECLINED) return ENTRY_CACHE_DECLINED;
    if (baseDN && baseDN[0] && (!s->hasDomain || !EqualsIgnoreCase(baseDN, s->block)))
        return ENTRY_CACHE_DECLINED;
    return ENTRY_CACHE_FOUND;
}

void EmptySlot(EntrySlot *s) {
    if (s->block) {
        free(s->block);
        __atomic_fetch_sub(&KeptBytes, s->bytes, __ATOMIC_RELAXED);
    }
    memset(s, 0, sizeof *s);
}

}  // namespace

int EntryCacheEnabled(void) { return CurrentSize().slots > 0; }

uint64_t EntrySettingsStamp(void) {
    /* FNV-1a over the official name, the one setting an entry is built
     * from (BuildMailAddress's default domain). */
    uint64_t h = 14695981039346656037ull;
    for (const char *p = OfficialName; *p && p < OfficialName + OFFICIAL_NAME_SIZE; p++)
        h = (h ^ (unsigned char)*p) * 1099511628211ull;
    return h;
}

int EntryCacheFetch(const EntryCacheKey *key, const char *baseDN, unsigned char *body, size_t room,
                    size_t *length) {
    return EntryCacheFetchForm(key, ENTRY_FORM_LDAP, baseDN, body, room, length);
}

int EntryCacheHolds(const EntryCacheKey *key) { return EntryCacheHoldsForm(key, ENTRY_FORM_LDAP); }

void EntryCacheStore(const EntryCacheKey *key, const EntryImage *image) {
    EntryCacheStoreForm(key, ENTRY_FORM_LDAP, image);
}

int EntryCacheFetchForm(const EntryCacheKey *key, int form, const char *baseDN, unsigned char *body,
                        size_t room, size_t *length) {
    *length = 0;
    EntrySlot *table = LoadTable();
    if (!table || key->generation == 0) return ENTRY_CACHE_MISS;
    size_t set = SetOf(key, form);
    int shard;
    pthread_mutex_t *lock = LockOf(set, &shard);
    pthread_mutex_lock(lock);
    int result = ENTRY_CACHE_MISS;
    for (size_t i = set; i < set + ENTRY_CACHE_WAYS; i++) {
        EntrySlot *s = &table[i];
        if (!Current(s, key, form)) continue;
        result = SlotShows(s, baseDN);
        if (result == ENTRY_CACHE_FOUND) {
            if (s->bodyLength > 0 && s->bodyLength <= room) {
                memcpy(body, s->block + s->domainLength + 1, s->bodyLength);
                *length = s->bodyLength;
            } else {
                result = ENTRY_CACHE_MISS;
            }
        }
        if (result != ENTRY_CACHE_MISS) s->served = 1;
        break;
    }
    if (result == ENTRY_CACHE_MISS)
        Counts[shard].misses++;
    else
        Counts[shard].hits++;
    pthread_mutex_unlock(lock);
    return result;
}

int EntryCacheShows(const EntryCacheKey *key, const char *baseDN) {
    EntrySlot *table = LoadTable();
    if (!table || key->generation == 0) return ENTRY_CACHE_MISS;
    size_t set = SetOf(key, ENTRY_FORM_LDAP);
    int shard;
    pthread_mutex_t *lock = LockOf(set, &shard);
    pthread_mutex_lock(lock);
    int result = ENTRY_CACHE_MISS;
    for (size_t i = set; i < set + ENTRY_CACHE_WAYS && result == ENTRY_CACHE_MISS; i++)
        if (Current(&table[i], key, ENTRY_FORM_LDAP)) result = SlotShows(&table[i], baseDN);
    pthread_mutex_unlock(lock);
    return result;
}

int EntryCacheHoldsForm(const EntryCacheKey *key, int form) {
    EntrySlot *table = LoadTable();
    if (!table || key->generation == 0) return 0;
    size_t set = SetOf(key, form);
    int shard;
    pthread_mutex_t *lock = LockOf(set, &shard);
    pthread_mutex_lock(lock);
    int held = 0;
    for (size_t i = set; i < set + ENTRY_CACHE_WAYS && !held; i++)
        held = Current(&table[i], key, form);
    pthread_mutex_unlock(lock);
    return held;
}

void EntryCachePrefetch(const EntryCacheKey *key) {
    EntrySlot *table = LoadTable();
    if (!table) return;
    size_t set = SetOf(key, ENTRY_FORM_LDAP);
    const char *first = (const char *)&table[set];
    const char *end = (const char *)&table[set + ENTRY_CACHE_WAYS];
    for (const char *line = first; line < end; line += 64) __builtin_prefetch(line);
    int shard;
    __builtin_prefetch(LockOf(set, &shard));
}

void EntryCacheStoreForm(const EntryCacheKey *key, int form, const EntryImage *image) {
    if (key->generation == 0) return;
    pthread_once(&ShardOnce, InitShards);
    EntrySlot *table = EnsureTable();
    if (!table) return;

    size_t domainLength = image->hasDomain && image->domain ? strlen(image->domain) : 0;
    size_t bodyLength = image->body ? image->bodyLength : 0;
    if (bodyLength > ENTRY_CACHE_BODY_MAX) bodyLength = 0;
    if (domainLength > 0xffff) return;
    size_t bytes = domainLength + 1 + bodyLength;
    size_t counted = bytes + ENTRY_CACHE_BLOCK_OVERHEAD;
    uint64_t names[ENTRY_CACHE_NAMES];
    memset(names, 0, sizeof names);
    int nameCount = key->dn ? HashObjectNames(key->dn, names) : 0;

    /* The block is made before the lock is taken; a store that finds no
     * room frees it again. */
    char *block = (char *)malloc(bytes);
    if (!block) return;
    if (domainLength) memcpy(block, image->domain, domainLength);
    block[domainLength] = 0;
    if (bodyLength) memcpy(block + domainLength + 1, image->body, bodyLength);

    size_t set = SetOf(key, form);
    int shard;
    pthread_mutex_t *lock = LockOf(set, &shard);
    pthread_mutex_lock(lock);
    EntrySlot *victim = nullptr;
    for (size_t i = set; i < set + ENTRY_CACHE_WAYS && !victim; i++)
        if (SameUser(&table[i], key, form)) victim = &table[i];
    for (size_t i = set; i < set + ENTRY_CACHE_WAYS && !victim; i++)
        if (table[i].generation != key->generation || table[i].settings != key->settings)
            victim = &table[i];
    for (size_t i = set; i < set + ENTRY_CACHE_WAYS && !victim; i++)
        if (!table[i].served) victim = &table[i];
    if (!victim) victim = &table[set];

    size_t kept = __atomic_load_n(&KeptBytes, __ATOMIC_RELAXED);
    size_t freed = victim->block ? victim->bytes : 0;
    if (kept - freed + counted > CurrentSize().bytesMax) {
        Counts[shard].refused++;
        pthread_mutex_unlock(lock);
        free(block);
        return;
    }
    EmptySlot(victim);
    victim->nameCount = (unsigned char)nameCount;
    memcpy(victim->names, names, sizeof names);
    victim->generation = key->generation;
    victim->settings = key->settings;
    victim->uid = key->uid;
    victim->index = key->index;
    victim->form = (unsigned char)form;
    victim->kind = (unsigned short)image->kind;
    victim->hasDomain = image->hasDomain ? 1 : 0;
    victim->domainLength = (unsigned short)domainLength;
    victim->bodyLength = (unsigned short)bodyLength;
    victim->block = block;
    victim->bytes = counted;
    __atomic_fetch_add(&KeptBytes, counted, __ATOMIC_RELAXED);
    Counts[shard].stored++;
    pthread_mutex_unlock(lock);
}

void GetEntryCacheStats(EntryCacheStats *stats) {
    memset(stats, 0, sizeof *stats);
    pthread_once(&ShardOnce, InitShards);
    for (int k = 0; k < ENTRY_CACHE_SHARDS; k++) {
        pthread_mutex_lock(&ShardLock[k]);
        stats->hits += Counts[k].hits;
        stats->misses += Counts[k].misses;
        stats->stored += Counts[k].stored;
        stats->refused += Counts[k].refused;
        pthread_mutex_unlock(&ShardLock[k]);
    }
    stats->slots = LoadTable() ? CurrentSize().slots : 0;
    stats->bytes = __atomic_load_n(&KeptBytes, __ATOMIC_RELAXED);
    stats->bytesMax = CurrentSize().bytesMax;
}

void LogEntryCacheUse(void) {
    EntryCacheStats stats;
    GetEntryCacheStats(&stats);
    unsigned long long fetches = stats.hits + stats.misses;
    syslog(LOG_INFO,
           "Shutdown: entry cache %llu hits, %llu misses (%.1f %% hits), %llu kept, %llu not "
           "kept (full), %llu KiB of %llu KiB in %llu slots",
           (unsigned long long)stats.hits, (unsigned long long)stats.misses,
           fetches ? 100.0 * (double)stats.hits / (double)fetches : 0.0,
           (unsigned long long)stats.stored, (unsigned long long)stats.refused,
           (unsigned long long)(stats.bytes >> 10), (unsigned long long)(stats.bytesMax >> 10),
           (unsigned long long)stats.slots);
}
