// The records of users changed since the index files in service were
// built (recent_changes.h).
//
// Records live in a ring, in the order the follower makes them (which is
// the order of their change positions), numbered by a serial that never
// goes back; a record's entry number comes from its serial.  A table by
// the hash of the full name (folded) leads to each object's latest record;
// a record replaced by a newer one of the same object is marked superseded
// (by that record's serial) and links to the one it replaced.  Folding
// drops records from the ring's start and makes the table afresh from what
// is left.
//
// A search sees the records as they were at its first read of the index
// (its view: the serial of the next record then, kept for the thread until
// the search lets go of its pair): its name scans, its shadowed records and
// its entry numbers all agree, however many records the follower makes
// meanwhile.  A user changed again during the search is found by the names
// its first record gave, and its pair's record stays shadowed, so that it
// is neither missed nor sent twice.
//
// Locking: RecentLock (read-write) guards everything below; LiveRecords
// mirrors next - first for the readers' lock-free look before the lock.
#include "store/recent_changes.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "directory_changes.h"
#include "globals.h"
#include "store/address_book.h"
#include "text.h"

namespace {

// Names of a record are kept as the index keeps them: cut to this many
// characters.
const size_t RECENT_NAME_LENGTH = UID_NAME_SIZE - 1;
// Slots of the table by name: a power of two, twice the records.
const size_t RECENT_TABLE_SIZE = 2 * RECENT_CHANGES_MAX;

const uint64_t NO_SERIAL = UINT64_MAX;

struct RecentRecord {
    uint64_t position;
    uint64_t hash; /* DDBObjectNameHash of dn */
    int removed;
    uint64_t supersededBy; /* serial of the newer record of dn, NO_SERIAL: none */
    uint64_t replaced;     /* serial of the record this one replaced, NO_SERIAL: none */
    int nameCount;
    char dn[DN_TEXT_MAX + 1];
    char names[RECENT_NAMES_MAX][UID_NAME_SIZE];
};

pthread_rwlock_t RecentLock = PTHREAD_RWLOCK_INITIALIZER;
RecentRecord *Ring;    // RECENT_CHANGES_MAX records, made at the first record
uint64_t FirstSerial;  // of the oldest record kept
uint64_t NextSerial;   // of the next record made
int64_t *Table;        // RECENT_TABLE_SIZE serials, -1 for none
int LiveRecords;       // NextSerial - FirstSerial, read without the lock (LoadShared)
// One bit per hash of the objects that have a record (a bit may be shared):
// set with the record, made afresh at a fold from the records left; read
// without the lock, word by word (__atomic).  A fold only clears bits, and
// a bit of a record kept is set before and after it.
const size_t RECENT_FILTER_BITS = 1 << 16;
uint64_t Filter[RECENT_FILTER_BITS / 64];

size_t FilterBit(uint64_t hash) { return (size_t)(hash >> 20) & (RECENT_FILTER_BITS - 1); }

RecentRecord *RecordOf(uint64_t serial) { return &Ring[serial % RECENT_CHANGES_MAX]; }

uint32_t NumberOf(uint64_t serial) {
    return RECENT_NUMBER_TOP - (uint32_t)(serial % RECENT_NUMBER_SPAN);
}

// The slot of the table that holds dn's latest record, or the empty slot
// where it would go.  RecentLock held.
size_t FindSlot(uint64_t hash, const char *dn) {
    size_t slot = (size_t)hash & (RECENT_TABLE_SIZE - 1);
    while (Table[slot] >= 0) {
        const RecentRecord *r = RecordOf((uint64_t)Table[slot]);
        if (r->hash == hash && EqualsIgnoreCase(r->dn, dn)) break;
        slot = (slot + 1) & (RECENT_TABLE_SIZE - 1);
    }
    return slot;
}

// The calling thread's view (see the top): NO_SERIAL for none, and then
// every record made so far counts.
thread_local uint64_t ThreadView = NO_SERIAL;

// The end of the records the caller sees.  RecentLock held.
uint64_t ViewEnd(void) { return ThreadView < NextSerial ? ThreadView : NextSerial; }

// 1 when the record of serial applies to a pair built at built, for a
// view that ends at end: made before the end, not yet replaced then, and
// after the pair's build began.  RecentLock held.
int Applies(uint64_t serial, uint64_t built, uint64_t end) {
    const RecentRecord *r = RecordOf(serial);
    return serial < end && r->supersededBy >= end && r->position > built;
}

// A new record for dn, the one it replaces superseded.  RecentLock held
// for writing; null when the ring is full or out of memory.
RecentRecord *NewRecord(const char *dn, uint64_t position) {
    if (strlen(dn) > DN_TEXT_MAX) return nullptr;
    if (!Ring) {
        Ring = (RecentRecord *)calloc(RECENT_CHANGES_MAX, sizeof(RecentRecord));
        Table = (int64_t *)malloc(RECENT_TABLE_SIZE * sizeof(int64_t));
        if (!Ring || !Table) {
            free(Ring);
            free(Table);
            Ring = nullptr;
            Table = nullptr;
            return nullptr;
        }
        memset(Table, 0xff, RECENT_TABLE_SIZE * sizeof(int64_t));
    }
    if (NextSerial - FirstSerial >= RECENT_CHANGES_MAX) return nullptr;
    uint64_t hash = DDBObjectNameHash(dn);
    size_t slot = FindSlot(hash, dn);
    uint64_t serial = NextSerial++;
    uint64_t replaced = NO_SERIAL;
    if (Table[slot] >= 0) {
        replaced = (uint64_t)Table[slot];
        RecordOf(replaced)->supersededBy = serial;
    }
    Table[slot] = (int64_t)serial;
    size_t bit = FilterBit(hash);
    __atomic_fetch_or(&Filter[bit / 64], 1ull << (bit % 64), __ATOMIC_RELEASE);
    RecentRecord *r = RecordOf(serial);
    memset(r, 0, sizeof *r);
    r->supersededBy = NO_SERIAL;
    r->replaced = replaced;
    r->position = position;
    r->hash = hash;
    CopyText(r->dn, sizeof r->dn, dn);
    StoreShared(&LiveRecords, (int)(NextSerial - FirstSerial));
    return r;
}

// 1 when name (cut as the index cuts it) starts with term over length
// characters (exact: and ends there), ASCII letters folded.
int NameMatches(const char *name, const char *term, size_t length, int exact) {
    for (size_t i = 0; i < length; i++) {
        if (!name[i] || FoldLower((unsigned char)name[i]) != FoldLower((unsigned char)term[i]))
            return 0;
    }
    return !exact || length == RECENT_NAME_LENGTH || name[length] == 0;
}

}  // namespace

int RecentChangesRecordUser(const char *dn, uint64_t position, const char *const *names,
                            int count) {
    pthread_rwlock_wrlock(&RecentLock);
    RecentRecord *r = NewRecord(dn, position);
    if (r) {
        for (int i = 0; i < count && r->nameCount < RECENT_NAMES_MAX; i++) {
            size_t n = strnlen(names[i], RECENT_NAME_LENGTH);
            memcpy(r->names[r->nameCount], names[i], n);
            r->names[r->nameCount++][n] = 0;
        }
    }
    pthread_rwlock_unlock(&RecentLock);
    return r != nullptr;
}

int RecentChangesRecordRemoved(const char *dn, uint64_t position) {
    pthread_rwlock_wrlock(&RecentLock);
    RecentRecord *r = NewRecord(dn, position);
    if (r) r->removed = 1;
    pthread_rwlock_unlock(&RecentLock);
    return r != nullptr;
}

void RecentChangesFold(uint64_t built) {
    pthread_rwlock_wrlock(&RecentLock);
    uint64_t first = FirstSerial;
    while (FirstSerial < NextSerial && RecordOf(FirstSerial)->position <= built) FirstSerial++;
    if (FirstSerial != first && Table) {
        memset(Table, 0xff, RECENT_TABLE_SIZE * sizeof(int64_t));
        static uint64_t kept[RECENT_FILTER_BITS / 64];  // the follower's thread only
        memset(kept, 0, sizeof kept);
        for (uint64_t s = FirstSerial; s < NextSerial; s++) {
            RecentRecord *r = RecordOf(s);
            size_t bit = FilterBit(r->hash);
            kept[bit / 64] |= 1ull << (bit % 64);
            if (r->supersededBy == NO_SERIAL) Table[FindSlot(r->hash, r->dn)] = (int64_t)s;
        }
        for (size_t i = 0; i < RECENT_FILTER_BITS / 64; i++)
            __atomic_store_n(&Filter[i], kept[i], __ATOMIC_RELEASE);
    }
    StoreShared(&LiveRecords, (int)(NextSerial - FirstSerial));
    pthread_rwlock_unlock(&RecentLock);
}

int RecentChangesCount(void) { return LoadShared(&LiveRecords); }

int RecentChangesScan(uint64_t built, const char *term, size_t compareLength, int exact,
                      unsigned int *list, int room) {
    if (LoadShared(&LiveRecords) == 0 || room <= 0) return 0;
    if (compareLength > RECENT_NAME_LENGTH) compareLength = RECENT_NAME_LENGTH;
    int appended = 0;
    pthread_rwlock_rdlock(&RecentLock);
    uint64_t end = ViewEnd();
    for (uint64_t s = FirstSerial; s < end && appended < room; s++) {
        const RecentRecord *r = RecordOf(s);
        if (!Applies(s, built, end) || r->removed) continue;
        for (int i = 0; i < r->nameCount; i++) {
            if (!NameMatches(r->names[i], term, compareLength, exact)) continue;
            list[appended++] = NumberOf(s);
            break;
        }
    }
    pthread_rwlock_unlock(&RecentLock);
    return appended;
}

int RecentChangesVisit(uint64_t built, const char *term, size_t compareLength,
                       int (*visit)(void *context, const char *name, unsigned int number),
                       void *context) {
    if (LoadShared(&LiveRecords) == 0) return 0;
    if (compareLength > RECENT_NAME_LENGTH) compareLength = RECENT_NAME_LENGTH;
    int visited = 0;
    int going = 1;
    pthread_rwlock_rdlock(&RecentLock);
    uint64_t end = ViewEnd();
    for (uint64_t s = FirstSerial; s < end && going; s++) {
        const RecentRecord *r = RecordOf(s);
        if (!Applies(s, built, end) || r->removed) continue;
        for (int i = 0; i < r->nameCount && going; i++) {
            if (!NameMatches(r->names[i], term, compareLength, 0)) continue;
            visited++;
            going = visit(context, r->names[i], NumberOf(s));
        }
    }
    pthread_rwlock_unlock(&RecentLock);
    return visited;
}

int RecentChangesOwnsNumber(uint32_t number) {
    return number <= RECENT_NUMBER_TOP && number > RECENT_NUMBER_TOP - RECENT_NUMBER_SPAN;
}

int RecentChangesObjectName(uint64_t built, uint32_t number, char *dn, size_t size) {
    if (!RecentChangesOwnsNumber(number) || LoadShared(&LiveRecords) == 0) return 0;
    uint64_t residue = RECENT_NUMBER_TOP - number;
    int found = 0;
    pthread_rwlock_rdlock(&RecentLock);
    uint64_t serial =
        FirstSerial +
        (residue + RECENT_NUMBER_SPAN - FirstSerial % RECENT_NUMBER_SPAN) % RECENT_NUMBER_SPAN;
    if (serial < NextSerial) {
        const RecentRecord *r = RecordOf(serial);
        if (Applies(serial, built, ViewEnd()) && !r->removed) {
            CopyText(dn, size, r->dn);
            found = 1;
        }
    }
    pthread_rwlock_unlock(&RecentLock);
    return found;
}

int RecentChangesShadows(uint64_t built, const char *dn) {
    if (LoadShared(&LiveRecords) == 0) return 0;
    int shadowed = 0;
    pthread_rwlock_rdlock(&RecentLock);
    if (Table) {
        size_t slot = FindSlot(DDBObjectNameHash(dn), dn);
        // The latest record of dn the view has: back along the replaced
        // ones from the latest of all.
        uint64_t end = ViewEnd();
        uint64_t s = Table[slot] >= 0 ? (uint64_t)Table[slot] : NO_SERIAL;
        while (s != NO_SERIAL && s >= end) {
            uint64_t before = RecordOf(s)->replaced;
            s = before != NO_SERIAL && before >= FirstSerial ? before : NO_SERIAL;
        }
        shadowed = s != NO_SERIAL && Applies(s, built, end);
    }
    pthread_rwlock_unlock(&RecentLock);
    return shadowed;
}

void RecentChangesBeginView(void) {
    pthread_rwlock_rdlock(&RecentLock);
    ThreadView = NextSerial;
    pthread_rwlock_unlock(&RecentLock);
}

void RecentChangesEndView(void) { ThreadView = NO_SERIAL; }

int RecentChangesMayHaveObject(uint64_t nameHash) {
    if (LoadShared(&LiveRecords) == 0) return 0;
    size_t bit = FilterBit(nameHash);
    return (__atomic_load_n(&Filter[bit / 64], __ATOMIC_ACQUIRE) >> (bit % 64)) & 1;
}

void RecentChangesClear(void) {
    pthread_rwlock_wrlock(&RecentLock);
    FirstSerial = NextSerial;
    for (size_t i = 0; i < RECENT_FILTER_BITS / 64; i++)
        __atomic_store_n(&Filter[i], 0, __ATOMIC_RELEASE);
    if (Table) memset(Table, 0xff, RECENT_TABLE_SIZE * sizeof(int64_t));
    StoreShared(&LiveRecords, 0);
    pthread_rwlock_unlock(&RecentLock);
}
