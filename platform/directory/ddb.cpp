// The directory-database calls (DDB...) over the pooled SQLite connections.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "directory.h"
#include "directory_testing.h"
#include "services.h"
#include "store.h"
#include "write_batch.h"

using namespace velmora_directory;

namespace {

constexpr int kEnumBatch = 256;
// From a file, inside a caller's read scope (the rebuild's readers), a list
// is read in batches of what such a reader takes at once
// (SCAN_BATCH_USERS): the batch's statement, on the reader's own
// connection, brings the pages of its objects into that connection's
// cache, where the reads of the same objects that follow find them.
constexpr int kEnumBatchFromFile = 64;
// A user has one password; a few stale extra values are tolerated, but a
// planted list of many hashes must not multiply the cost of one bind.
constexpr int kMaxPasswordValues = 4;

int LeaseFailure(const Lease &lease) {
    return lease.state() == LEASE_NO_DATABASE ? 0 : DDB_STORAGE_ERROR;
}

// Removes values appended after `keep`, leaving vs as it was before a read.
void TruncateValues(DDBValueStruct *vs, unsigned int keep) {
    while (vs->count > keep) DDBFreeValue(vs->count - 1, vs);
}

struct EnumState {
    bool active = false;
    std::string context;  // as passed (resolved)
    std::string className;
    int64_t parentId = 0;
    std::vector<std::string> batch;
    size_t next = 0;
    bool lastBatch = false;
    std::string current;  // what the last call returned
    // The next batch comes with its objects' values (see
    // ReadBatchWithValues): the last one's were not kept yet.
    bool withValues = false;
    // The last batch was read inside a caller's scope from a server: the
    // names handed out are noted in the scope (ScopeEnumRange).
    bool rangeMode = false;
    // Set when the last call returned NULL because the list could not be
    // read, not because it ended; reason says why.
    bool failed = false;
    std::string reason;
};

// The last batch an enumeration read inside a snapshot from a server, for
// FindShortNameInBatch: what the batch was (to ask for it again) and the
// short names of its objects, folded; the users of those short names come
// at the first question, for all of them at once.  A generation stands for
// one set of objects (a write of this process that keeps the generation
// changes attributes only), so the answers hold for the generation.
struct ShortNameBatch {
    std::mutex lock;
    uint64_t generation = 0;  // guarded by lock; 0: none
    int64_t parentId = 0;
    std::string className;
    std::string after;
    int count = 0;
    std::unordered_set<std::string> shorts;
    bool loaded = false;
    std::unordered_map<std::string, std::vector<std::pair<int64_t, std::string>>> users;
};
ShortNameBatch &LastBatch = *new ShortNameBatch;

std::string FoldShort(const std::string &name) {
    std::string folded = name;
    for (char &c : folded)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return folded;
}

void NoteShortNameBatch(uint64_t generation, int64_t parentId, const std::string &className,
                        const std::string &after, const std::vector<std::string> &batch) {
    std::lock_guard<std::mutex> guard(LastBatch.lock);
    LastBatch.generation = generation;
    LastBatch.parentId = parentId;
    LastBatch.className = className;
    LastBatch.after = after;
    LastBatch.count = static_cast<int>(batch.size());
    LastBatch.shorts.clear();
    for (const std::string &name : batch) LastBatch.shorts.insert(FoldShort(ShortName(name)));
    LastBatch.loaded = false;
    LastBatch.users.clear();
}

// The tests' injected faults (directory_testing.h).
std::atomic<int> FaultPoint{DDB_FAULT_NONE};
std::atomic<int> FaultPasses{0};

}  // namespace

namespace velmora_directory {

bool FaultFires(int point) {
    if (FaultPoint.load() != point) return false;
    return FaultPasses.fetch_sub(1) <= 0;
}

int ReadWriteTarget(StoreStatement *st, WrittenObject *written) {
    StepResult rc = st->Step();
    int found = rc == STEP_ROW ? 1 : rc == STEP_DONE ? 0 : DDB_STORAGE_ERROR;
    if (found == 1) {
        written->name = st->String(1);
        written->aliased = st->Int(2) != 0;
    }
    st->Reset();
    return found;
}

int ReplaceValues(Lease &lease, const char *full, const char *attribute,
                  const std::vector<std::string> &values, bool sendAhead, StoreStatement *own,
                  StoreStatement **ahead, WrittenObject *written) {
    *ahead = nullptr;
    if (FaultFires(DDB_FAULT_WRITE)) return DDB_STORAGE_ERROR;
    // The object the name shows (an alias: its target), whether an alias
    // shows it too, and the change, all by name: an engine that sends a
    // write's statements together (PostgreSQL) sends the lookup ahead and
    // reads it with the commit, one round trip in all.  An engine that
    // binds lists makes the change in the lookup's own statement.
    bool inOne = lease.store()->BindsLists();
    StoreStatement *target =
        own ? own : lease.Statement(inOne ? STMT_REPLACE_ATTR_BY_NAME : STMT_WRITE_TARGET);
    if (!target) return DDB_STORAGE_ERROR;
    target->BindText(1, full);
    if (inOne) {
        target->BindText(2, attribute);
        target->BindTextList(3, values);
    }
    if (sendAhead && target->SendAhead()) {
        *ahead = target;
    } else {
        int found = ReadWriteTarget(target, written);
        if (found <= 0) return found;
    }
    if (inOne) return 1;
    StoreStatement *st = lease.Statement(STMT_DELETE_ATTR_BY_NAME);
    if (!st) return DDB_STORAGE_ERROR;
    st->BindText(1, full);
    st->BindText(2, attribute);
    if (st->Step() != STEP_DONE) return DDB_STORAGE_ERROR;
    for (size_t i = 0; i < values.size(); i++) {
        st = lease.Statement(STMT_INSERT_ATTR_BY_NAME);
        if (!st) return DDB_STORAGE_ERROR;
        st->BindText(1, full);
        st->BindText(2, attribute);
        st->BindInt(3, static_cast<int64_t>(i));
        st->BindText(4, values[i]);
        if (st->Step() != STEP_DONE) return DDB_STORAGE_ERROR;
    }
    return 1;
}

int BeginWriteOn(StoreConnection *store) {
    if (store->BeginWrite()) return 1;
    // The wait for another writer ran out: the caller decides whether to
    // go on trying (the audit stops after a few in a row).
    if (store->WriteLockTimedOut()) return DDB_LOCK_TIMEOUT;
    ReportStorageError("cannot begin a write", store);
    return DDB_STORAGE_ERROR;
}

int FailedWriteResult(StoreConnection *store) {
    // An engine whose BEGIN goes out with the first statement learns of a
    // lock held too long only there.
    if (store->WriteLockTimedOut()) return DDB_LOCK_TIMEOUT;
    ReportStorageError("cannot write an attribute", store);
    return DDB_STORAGE_ERROR;
}

bool CommitWrite(StoreConnection *store) {
    if (FaultFires(DDB_FAULT_COMMIT)) {
        store->Rollback();
        return false;
    }
    return store->Commit();
}

}  // namespace velmora_directory

namespace {

// Ends the enumeration with a failure: NULL for the caller, the reason kept
// for DDBEnumerationFailed.
const char *FailEnumeration(EnumState *state, const std::string &reason) {
    state->active = false;
    state->failed = true;
    state->reason = reason;
    return nullptr;
}

// The reason a lease could not be had, for a failure message.
std::string LeaseReason(const Lease &lease) {
    return lease.state() == LEASE_NO_DATABASE ? "no directory database is open"
                                              : "the directory database cannot be opened";
}

}  // namespace

namespace velmora_directory {

int LookupObject(const char *fullName, ObjectInfo *info) {
    Lease lease;
    if (lease.state() != LEASE_OK) return LeaseFailure(lease);
    StoreStatement *st = lease.Statement(STMT_OBJECT);
    if (!st) return DDB_STORAGE_ERROR;
    st->BindText(1, fullName);
    StepResult rc = st->Step();
    ReadScopeState *scope = lease.Snapshot();
    if (rc == STEP_DONE) {
        if (scope) CacheObject(scope, fullName, 0, 0);
        return 0;
    }
    if (rc != STEP_ROW) {
        ReportStorageError("cannot look up an object", lease.store());
        return DDB_STORAGE_ERROR;
    }
    info->id = st->Int(0);
    info->name = st->String(1);
    info->objectClass = st->String(2);
    info->aliasId = st->Int(3);
    info->targetName = st->String(4);
    info->targetClass = st->String(5);
    st->Reset();
    if (scope) CacheObject(scope, fullName, 1, info->EffectiveId());
    return 1;
}

}  // namespace velmora_directory

namespace {

// Appends value to vs; with dnContext a relative name is appended as the
// full name against it.  False when out of memory (reported).
bool AppendValue(const char *value, const char *dnContext, DDBValueStruct *vs) {
    char full[DDB_MAX_NAME];
    if (dnContext && value[0] != '\\' && ResolveName(value, dnContext, full, sizeof full))
        value = full;
    if (DDBAddValue(value, vs) == 1) return true;
    ReportStorageError("out of memory reading a value", nullptr);
    return false;
}

// The kept-values entry of object id in the scope, made when missing (the
// least recently used one is given up).
ScopeObjectValues *ObjectValuesEntry(ReadScopeState *scope, int64_t id) {
    ScopeObjectValues &last = scope->objects[scope->lastObject];
    if (last.used && last.id == id) {
        last.lastUse = ++scope->uses;
        return &last;
    }
    ScopeObjectValues *slot = &scope->objects[0];
    for (ScopeObjectValues &o : scope->objects) {
        if (o.used && o.id == id) {
            o.lastUse = ++scope->uses;
            scope->lastObject = static_cast<int>(&o - scope->objects);
            return &o;
        }
        if (!slot->used) continue;
        if (!o.used || o.lastUse < slot->lastUse) slot = &o;
    }
    *slot = ScopeObjectValues();
    slot->used = true;
    slot->id = id;
    slot->lastUse = ++scope->uses;
    scope->lastObject = static_cast<int>(slot - scope->objects);
    return slot;
}

// Copies length bytes of text and a NUL into the arena; its offset, or -1
// when it does not fit.
int ArenaCopy(ReadScopeState *scope, const char *text, size_t n) {
    if (n + 1 > kScopeArenaBytes - scope->arenaUsed) return -1;
    int offset = static_cast<int>(scope->arenaUsed);
    if (n) std::memcpy(scope->arena + offset, text, n);
    scope->arena[offset + n] = 0;
    scope->arenaUsed += n + 1;
    return offset;
}

// Copies one attribute row into the scope's arena and row table.  False,
// with nothing added but what the arena may have taken, when either is full.
bool AppendScopeRow(ReadScopeState *scope, const char *name, size_t nameLength, const char *value,
                    size_t valueLength) {
    if (scope->rowsUsed >= kScopeRows) return false;
    int nameAt = ArenaCopy(scope, name, nameLength);
    int valueAt = nameAt >= 0 ? ArenaCopy(scope, value, valueLength) : -1;
    if (valueAt < 0) return false;
    // The arena's size keeps offsets and lengths within 16 bits.
    ScopeValueRow &row = scope->rows[scope->rowsUsed++];
    row.name = static_cast<uint16_t>(nameAt);
    row.value = static_cast<uint16_t>(valueAt);
    row.nameLength = static_cast<uint16_t>(std::strlen(scope->arena + nameAt));
    row.valueLength = static_cast<uint16_t>(std::strlen(scope->arena + valueAt));
    return true;
}

// Copies the (attribute, value) rows of st into the arena as the entry's
// values: columns nameColumn and nameColumn + 1; a row whose attribute is
// NULL (an object without attributes, from a LEFT JOIN) adds nothing.  rc
// is the result of the statement's step that gave its current row (or
// STEP_DONE).  1 when loaded, 0 when they do not fit (the object is then
// read by point), or DDB_STORAGE_ERROR (the arena is as it was).  Resets st.
// Less than half the arena left: starts it again, forgetting what the
// objects kept (they load again when read again).  Half an arena is room
// for any object that is kept.
void MakeArenaRoom(ReadScopeState *scope) {
    if (kScopeArenaBytes - scope->arenaUsed < kScopeArenaBytes / 2 ||
        kScopeRows - scope->rowsUsed < kScopeRows / 2) {
        for (ScopeObjectValues &o : scope->objects) o.loaded = false;
        scope->arenaUsed = 0;
        scope->rowsUsed = 0;
    }
}

int LoadRows(Lease &lease, ReadScopeState *scope, ScopeObjectValues *entry, StoreStatement *st,
             int nameColumn, StepResult rc) {
    MakeArenaRoom(scope);
    size_t arenaStart = scope->arenaUsed;
    int rowStart = scope->rowsUsed;
    bool fits = true;
    for (; fits && rc == STEP_ROW; rc = st->Step()) {
        if (st->IsNull(nameColumn)) continue;
        size_t nameLength, valueLength;
        const char *name = st->Text(nameColumn, &nameLength);
        const char *value = st->Text(nameColumn + 1, &valueLength);
        fits = name && value && AppendScopeRow(scope, name, nameLength, value, valueLength);
    }
    st->Reset();
    if (fits && rc != STEP_DONE) {
        ReportStorageError("cannot read an object's attributes", lease.store());
        scope->arenaUsed = arenaStart;
        scope->rowsUsed = rowStart;
        return DDB_STORAGE_ERROR;
    }
    if (!fits) {
        scope->arenaUsed = arenaStart;
        scope->rowsUsed = rowStart;
        entry->tooLarge = true;
        return 0;
    }
    entry->loaded = true;
    entry->firstRow = rowStart;
    entry->rowCount = scope->rowsUsed - rowStart;
    return 1;
}

// Reads every value of the entry's object into the arena (see LoadRows).
int LoadObjectValues(Lease &lease, ReadScopeState *scope, ScopeObjectValues *entry) {
    StoreStatement *st = lease.Statement(STMT_READ_ALL_BY_ID);
    if (!st) return DDB_STORAGE_ERROR;
    st->BindInt(1, entry->id);
    return LoadRows(lease, scope, entry, st, 0, st->Step());
}

StepResult ReadBatchWithValues(StoreStatement *st, ReadScopeState *scope,
                               std::vector<std::string> *batch, bool *firstKept);

// Brings the values of the names the scope's enumeration handed out (see
// ScopeEnumRange) into the shared cache in one statement, once.  False
// when there were none to bring, or they could not be read (the caller
// then reads its object by itself).
bool LoadEnumRange(Lease &lease, ReadScopeState *scope) {
    ScopeEnumRange &range = scope->enumRange;
    if (!range.pending) return false;
    range.pending = false;
    if (scope->generation == 0 || range.count < 2) return false;
    StoreStatement *st = lease.Statement(STMT_ENUM_VALUES);
    // Beginning the transaction may have found the directory changed.
    if (!st || scope->generation == 0) return false;
    st->BindInt(1, range.parentId);
    st->BindText(2, range.className);
    st->BindText(3, range.after);
    st->BindInt(4, range.count);
    std::vector<std::string> names;
    bool kept = false;
    StepResult rc = ReadBatchWithValues(st, scope, &names, &kept);
    st->Reset();
    return rc == STEP_DONE;
}

// Notes name, just handed out by an enumeration of the children of
// parentId of className inside the caller's scope, after previous (the
// name handed out before it, "" for the first): a run of names one after
// the other is one range.
void NoteEnumerated(ReadScopeState *scope, int64_t parentId, const char *className,
                    const std::string &previous, const std::string &name) {
    ScopeEnumRange &range = scope->enumRange;
    if (name.size() >= sizeof range.last || std::strlen(className) >= sizeof range.className)
        return;
    if (range.pending && range.parentId == parentId && range.count < kEnumBatch &&
        previous == range.last && std::strcmp(range.className, className) == 0) {
        range.count++;
    } else {
        if (previous.size() >= sizeof range.after) {
            range.pending = false;
            return;
        }
        range.pending = true;
        range.parentId = parentId;
        range.count = 1;
        std::memcpy(range.className, className, std::strlen(className) + 1);
        std::memcpy(range.after, previous.c_str(), previous.size() + 1);
    }
    std::memcpy(range.last, name.c_str(), name.size() + 1);
}

// The object as the shared cache holds it for the scope's state, copied
// into the scope as though it had been read: 1, or 0 when it is not there.
// known (DDB_MAX_NAME bytes, or nullptr) gets the name the directory knows
// it by ("" when the cache was not told).
int ServeFromSharedCache(ReadScopeState *scope, const char *fullName, uint32_t hash, size_t length,
                         int64_t *id, char *known = nullptr) {
    MakeArenaRoom(scope);
    int firstRow = 0, rowCount = 0;
    if (!FetchSharedObject(scope->generation, fullName, hash, length, scope, id, &firstRow,
                           &rowCount, known))
        return 0;
    CacheObject(scope, fullName, hash, length, 1, *id);
    ScopeObjectValues *entry = ObjectValuesEntry(scope, *id);
    if (!entry->loaded && !entry->tooLarge) {
        entry->loaded = true;
        entry->firstRow = firstRow;
        entry->rowCount = rowCount;
    }
    return 1;
}

// Inside a snapshot, for a name the scope has not looked up yet: the
// lookup and all the object's values in one statement (an entry of a
// search reads several attributes of each user it has not seen before).
// 1 (with *id; the values are kept when they fit), 0 for no such object,
// or DDB_STORAGE_ERROR.
int LoadObjectByName(Lease &lease, ReadScopeState *scope, const char *fullName, uint32_t hash,
                     size_t length, int64_t *id) {
    // Read in an earlier snapshot of the same state: no statement at all.
    if (ServeFromSharedCache(scope, fullName, hash, length, id)) return 1;
    // The first of a run of users the scope's enumeration handed out: the
    // values of the whole run come in one statement.
    if (LoadEnumRange(lease, scope) && ServeFromSharedCache(scope, fullName, hash, length, id))
        return 1;
    StoreStatement *st = lease.Statement(STMT_READ_ALL_BY_NAME);
    if (!st) return DDB_STORAGE_ERROR;
    st->BindText(1, fullName);
    StepResult rc = st->Step();
    if (rc == STEP_DONE) {
        st->Reset();
        CacheObject(scope, fullName, hash, length, 0, 0);
        return 0;
    }
    if (rc != STEP_ROW) {
        st->Reset();
        ReportStorageError("cannot look up an object", lease.store());
        return DDB_STORAGE_ERROR;
    }
    *id = st->Int(0);
    std::string known = st->String(3);
    CacheObject(scope, fullName, hash, length, 1, *id);
    ScopeObjectValues *entry = ObjectValuesEntry(scope, *id);
    if (entry->loaded || entry->tooLarge) {
        st->Reset();  // known under another name (an alias) already
        return 1;
    }
    int loaded = LoadRows(lease, scope, entry, st, 1, rc);
    if (loaded == 1)
        StoreSharedObject(scope->generation, fullName, hash, length, *id, scope, entry->firstRow,
                          entry->rowCount, known.c_str());
    return loaded < 0 ? loaded : 1;
}

// Inside a snapshot: the values of object id (named fullName, with its
// FoldedHash and length) as the
// shared cache keeps them for this snapshot's generation, put into the
// scope's arena as the entry's values.  True when they were there.
bool FetchKeptObject(ReadScopeState *scope, const char *fullName, uint32_t hash, size_t length,
                     int64_t id, ScopeObjectValues *entry) {
    MakeArenaRoom(scope);
    int64_t sharedId = 0;
    int firstRow = 0, rowCount = 0;
    if (!FetchSharedObject(scope->generation, fullName, hash, length, scope, &sharedId, &firstRow,
                           &rowCount))
        return false;
    if (sharedId != id) return false;  // renamed meanwhile: the snapshot's id holds
    entry->loaded = true;
    entry->firstRow = firstRow;
    entry->rowCount = rowCount;
    return true;
}

// Inside a snapshot: the values of object id's attribute from what the
// scope keeps of it, loading all its values at its second read (from the
// shared cache when it has them: the arena is started again now and then,
// and the containers above a run of users are read again after that).
// *served is false when the caller must read by point instead.
int ReadKeptValues(Lease &lease, ReadScopeState *scope, const char *fullName, uint32_t hash,
                   size_t length, int64_t id, const char *attribute, DDBValueStruct *vs,
                   const char *dnContext, bool *served) {
    *served = false;
    ScopeObjectValues *entry = ObjectValuesEntry(scope, id);
    if (!entry->loaded) {
        if (entry->tooLarge) return 0;
        if (!FetchKeptObject(scope, fullName, hash, length, id, entry)) {
            int loaded = LoadObjectValues(lease, scope, entry);
            if (loaded == 0) return 0;
            *served = true;
            if (loaded < 0) return loaded;
        }
    }
    *served = true;
    unsigned int before = vs->count;
    int read = 0;
    size_t attributeLength = std::strlen(attribute);
    for (int i = entry->firstRow; i < entry->firstRow + entry->rowCount; i++) {
        const ScopeValueRow &row = scope->rows[i];
        if (row.nameLength != attributeLength ||
            !EqualsNoCaseSized(scope->arena + row.name, attribute, attributeLength))
            continue;
        if (!AppendValue(scope->arena + row.value, dnContext, vs)) {
            TruncateValues(vs, before);
            return DDB_STORAGE_ERROR;
        }
        read++;
    }
    return read;
}

// True when the shared cache keeps name's values for the scope's
// generation (the arena is left as it was).
bool IsKept(ReadScopeState *scope, const std::string &name) {
    size_t length;
    uint32_t hash = FoldedHash(name.c_str(), &length);
    MakeArenaRoom(scope);
    size_t arenaStart = scope->arenaUsed;
    int rowStart = scope->rowsUsed;
    int64_t id = 0;
    int firstRow = 0, rowCount = 0;
    bool kept = FetchSharedObject(scope->generation, name.c_str(), hash, length, scope, &id,
                                  &firstRow, &rowCount) == 1;
    scope->arenaUsed = arenaStart;
    scope->rowsUsed = rowStart;
    return kept;
}

// Reads a batch of STMT_ENUM_VALUES into *batch, and keeps each object's
// values in the shared cache for the scope's generation: whoever
// enumerates (the rebuild) reads each object next, and then finds it there
// instead of asking the database once per object, which costs a round trip
// each with a database server.  The scope's arena is only the staging
// room (left as it was).  *firstKept tells whether the batch's first
// object was kept for the generation already (an enumeration that read
// the same objects before: the next batches come without their values).
// The statement's last step result.
StepResult ReadBatchWithValues(StoreStatement *st, ReadScopeState *scope,
                               std::vector<std::string> *batch, bool *firstKept) {
    *firstKept = false;
    StepResult rc = st->Step();
    while (rc == STEP_ROW) {
        batch->push_back(st->String(0));
        const std::string &name = batch->back();
        int64_t id = st->Int(1);
        std::string known = st->String(4);
        if (batch->size() == 1) *firstKept = IsKept(scope, name);
        MakeArenaRoom(scope);
        size_t arenaStart = scope->arenaUsed;
        int rowStart = scope->rowsUsed;
        bool fits = true;
        size_t length;
        do {
            if (fits && !st->IsNull(2)) {
                size_t nameLength, valueLength;
                const char *attribute = st->Text(2, &nameLength);
                const char *value = st->Text(3, &valueLength);
                fits = AppendScopeRow(scope, attribute, nameLength, value, valueLength);
            }
            rc = st->Step();
        } while (rc == STEP_ROW && std::strcmp(st->Text(0, &length), name.c_str()) == 0);
        if (fits && rc != STEP_ERROR) {
            uint32_t hash = FoldedHash(name.c_str(), &length);
            if (length < DDB_MAX_NAME)
                StoreSharedObject(scope->generation, name.c_str(), hash, length, id, scope,
                                  rowStart, scope->rowsUsed - rowStart, known.c_str());
        }
        scope->arenaUsed = arenaStart;
        scope->rowsUsed = rowStart;
    }
    return rc;
}

// Inside a snapshot that the shared cache serves: the name the directory
// knows fullName's object by, copied into buf (DDB_MAX_NAME bytes, may be
// null), without a statement (the object's values come into the scope
// with it, for the reads that follow).  False when the cache cannot say.
bool KnownNameFromCache(const char *fullName, char *buf) {
    if (!CurrentReadScope()) return false;
    Lease lease;
    ReadScopeState *scope = lease.state() == LEASE_OK ? lease.Snapshot() : nullptr;
    if (!scope || scope->generation == 0) return false;
    size_t length;
    uint32_t hash = FoldedHash(fullName, &length);
    char known[DDB_MAX_NAME];
    int64_t id = 0;
    if (!ServeFromSharedCache(scope, fullName, hash, length, &id, known) || !known[0]) return false;
    if (buf) std::memcpy(buf, known, std::strlen(known) + 1);
    return true;
}

}  // namespace

namespace velmora_directory {

int ReadAttribute(const char *fullName, const char *attribute, DDBValueStruct *vs,
                  const char *dnContext) {
    if (!fullName || !attribute || !vs) return 0;
    // The password is never read here; its first letter spares the other
    // reads the comparison.
    if ((attribute[0] | 0x20) == (kPasswordAttribute[0] | 0x20) &&
        EqualsNoCase(attribute, kPasswordAttribute))
        return 0;
    if (ReadFaultArmed(fullName, attribute)) return DDB_STORAGE_ERROR;
    Lease lease;
    if (lease.state() != LEASE_OK) return LeaseFailure(lease);
    StoreStatement *st;
    if (ReadScopeState *scope = lease.Snapshot()) {
        // One snapshot: the name's id cannot change under us, so the values
        // are read by id and the name is looked up once per scope; an
        // object read again is answered from its kept values.
        int64_t id = 0;
        uint32_t hash;
        size_t length;
        int found = FindCachedObject(scope, fullName, &id, &hash, &length);
        if (found < 0) found = LoadObjectByName(lease, scope, fullName, hash, length, &id);
        if (found <= 0) return found;
        bool served = false;
        int kept = ReadKeptValues(lease, scope, fullName, hash, length, id, attribute, vs,
                                  dnContext, &served);
        if (served) return kept;
        st = lease.Statement(STMT_READ_BY_ID);
        if (!st) return DDB_STORAGE_ERROR;
        st->BindInt(1, id);
    } else {
        st = lease.Statement(STMT_READ);
        if (!st) return DDB_STORAGE_ERROR;
        st->BindText(1, fullName);
    }
    st->BindText(2, attribute);
    unsigned int before = vs->count;
    int read = 0;
    for (;;) {
        StepResult rc = st->Step();
        if (rc == STEP_DONE) break;
        bool added = false;
        if (rc == STEP_ROW) {
            added = AppendValue(st->Text(0), dnContext, vs);
        } else {
            ReportStorageError("cannot read an attribute", lease.store());
        }
        if (!added) {
            st->Reset();
            TruncateValues(vs, before);
            return DDB_STORAGE_ERROR;
        }
        read++;
    }
    st->Reset();
    return read;
}

int FindShortNameInBatch(const std::string &shortName,
                         std::set<std::pair<int64_t, std::string>> *users) {
    if (!CurrentReadScope()) return 0;
    Lease lease;
    ReadScopeState *scope = lease.state() == LEASE_OK ? lease.Snapshot() : nullptr;
    if (!scope || scope->generation == 0) return 0;
    std::string folded = FoldShort(shortName);
    ShortNameBatch wanted;
    {
        std::lock_guard<std::mutex> guard(LastBatch.lock);
        if (LastBatch.generation != scope->generation || !LastBatch.shorts.count(folded)) return 0;
        if (LastBatch.loaded) {
            auto found = LastBatch.users.find(folded);
            if (found != LastBatch.users.end())
                for (const auto &user : found->second) users->insert(user);
            return 1;
        }
        wanted.generation = LastBatch.generation;
        wanted.parentId = LastBatch.parentId;
        wanted.className = LastBatch.className;
        wanted.after = LastBatch.after;
        wanted.count = LastBatch.count;
    }
    // The statement runs outside the lock, in the scope's snapshot.
    StoreStatement *st = lease.Statement(STMT_ENUM_SHORT);
    if (!st) return 0;
    // Beginning the transaction may have found the directory changed.
    if (scope->generation != wanted.generation) return 0;
    st->BindInt(1, wanted.parentId);
    st->BindText(2, wanted.className);
    st->BindText(3, wanted.after);
    st->BindInt(4, wanted.count);
    StepResult rc;
    while ((rc = st->Step()) == STEP_ROW)
        wanted.users[FoldShort(st->String(0))].push_back({st->Int(1), st->String(2)});
    st->Reset();
    if (rc != STEP_DONE) return 0;  // the caller's own statement reports it
    std::lock_guard<std::mutex> guard(LastBatch.lock);
    if (LastBatch.generation != wanted.generation || LastBatch.parentId != wanted.parentId ||
        LastBatch.after != wanted.after || LastBatch.className != wanted.className)
        return 0;
    LastBatch.users.swap(wanted.users);
    LastBatch.loaded = true;
    auto found = LastBatch.users.find(folded);
    if (found != LastBatch.users.end())
        for (const auto &user : found->second) users->insert(user);
    return 1;
}

int ReadNearestContainerAttribute(const char *fullName, const char *attribute, DDBValueStruct *vs) {
    if (!fullName || fullName[0] != '\\') return 0;
    char container[DDB_MAX_NAME];
    size_t length = strnlen(fullName, sizeof container);
    if (length == sizeof container) return 0;  // no full name is that long
    std::memcpy(container, fullName, length + 1);
    // The walk's reads share one transaction, and inside a caller's scope
    // each container's id is looked up once (a batch of users of one
    // container pays for it once).  One statement over all the names at
    // once was tried: its IN list and ordering need temporary tables that
    // cost more than the separate point reads.
    ScopedRead scope;
    for (char *slash = std::strrchr(container, '\\'); slash && slash != container;
         slash = std::strrchr(container, '\\')) {
        *slash = 0;
        int n = ReadAttribute(container, attribute, vs, nullptr);
        if (n != 0) return n;
    }
    return 0;
}

}  // namespace velmora_directory

extern "C" {

int DDBInit(void) { return OpenPool(DirectoryPathFromEnvironment()); }

int DDBBeginReadScope(void) { return BeginReadScope(); }

int DDBEndReadScope(void) { return EndReadScope(); }

int DDBReleaseReadScope(void) { return ReleaseReadScope(); }

void DDBClose(void) { ClosePool(); }

int DDBRead(const char *object, const char *attribute, DDBValueStruct *vs) {
    if (!vs) return 0;
    char full[DDB_MAX_NAME];
    if (!ResolveName(object, vs->context, full, sizeof full)) return 0;
    return ReadAttribute(full, attribute, vs, nullptr);
}

int DDBReadDN(const char *object, const char *attribute, DDBValueStruct *vs) {
    if (!vs) return 0;
    char full[DDB_MAX_NAME];
    if (!ResolveName(object, vs->context, full, sizeof full)) return 0;
    // Relative names among the values are relative to the structure's
    // context, like the object name itself.
    const char *context = vs->context && vs->context[0] ? vs->context : nullptr;
    return ReadAttribute(full, attribute, vs, context);
}

int DDBWrite(const char *object, const char *attribute, DDBValueStruct *vs) {
    if (!vs || !attribute || !attribute[0]) return 0;
    char full[DDB_MAX_NAME];
    if (!ResolveName(object, vs->context, full, sizeof full)) return 0;
    bool password = EqualsNoCase(attribute, kPasswordAttribute);
    // Hash before the transaction: it takes long, and the write lock must not
    // be held meanwhile.  The password is never stored as given.
    std::vector<std::string> values;
    for (unsigned int i = 0; i < vs->count; i++) {
        std::string v = vs->values[i] ? vs->values[i] : "";
        if (password && !IsSupportedPasswordHash(v)) {
            if (v.empty()) return 0;
            v = HashPassword(v, PasswordIterations());
            if (v.empty()) return DDB_STORAGE_ERROR;
        }
        values.push_back(std::move(v));
    }
    // Inside a write batch the write joins the batch's transaction.
    if (InWriteBatch()) return BatchedWrite(full, attribute, values);
    // Inside a read scope the write is made on the scope's connection, after
    // its snapshot is let go: the thread's next read sees what it wrote.
    ScopeWrite inScope;
    Lease lease;
    if (lease.state() != LEASE_OK) return LeaseFailure(lease);
    StoreConnection *store = lease.store();
    int began = BeginWriteOn(store);
    if (began != 1) return began;
    StoreStatement *ahead = nullptr;
    WrittenObject written;
    int result = ReplaceValues(lease, full, attribute, values, true, nullptr, &ahead, &written);
    if (result == 1) {
        bool committed = CommitWrite(store);
        // Sent ahead: read now.  No such object: the statements changed
        // nothing (the data version moved all the same).
        int found = ahead && committed ? ReadWriteTarget(ahead, &written) : 1;
        // Told even when the commit's outcome is unknown (the server went
        // away meanwhile): it may have gone in.
        if (committed && found >= 0)
            NoteOwnWrite(store->WriteBase(), store->WriteVersion(),
                         found ? written.name.c_str() : nullptr, attribute, written.aliased);
        else
            NoteCommittedWrite();
        result = committed && found >= 0 ? found : DDB_STORAGE_ERROR;
    }
    if (result != 1) {
        if (result == DDB_STORAGE_ERROR) result = FailedWriteResult(store);
        store->Rollback();
    }
    return result;
}

int DDBVerifyPassword(const char *object, const char *password, DDBValueStruct *vs) {
    if (!password || !password[0]) return 0;
    char full[DDB_MAX_NAME];
    if (!ResolveName(object, vs ? vs->context : nullptr, full, sizeof full)) return 0;
    std::vector<std::string> stored;
    {
        // The lookup and the read in one transaction, ended before the
        // hash is checked.
        ScopedRead scope;
        ObjectInfo info;
        if (LookupObject(full, &info) != 1) return 0;
        Lease lease;
        if (lease.state() != LEASE_OK) return 0;
        StoreStatement *st = lease.Statement(STMT_READ_BY_ID);
        if (!st) return 0;
        st->BindInt(1, info.EffectiveId());
        st->BindText(2, kPasswordAttribute);
        StepResult rc;
        while ((rc = st->Step()) == STEP_ROW &&
               stored.size() < static_cast<size_t>(kMaxPasswordValues))
            stored.push_back(st->String(0));
        if (rc != STEP_ROW && rc != STEP_DONE) {
            ReportStorageError("cannot read a password", lease.store());
            return 0;
        }
        st->Reset();
    }
    // Checked after the lease is given back: the hash takes a while.
    int match = 0;
    for (const std::string &s : stored)
        if (VerifyPasswordHash(s, password)) match = 1;
    return match;
}

int DDBIsObject(const char *name, int flags) {
    (void)flags;
    if (!name || name[0] != '\\') return 0;
    ObjectInfo info;
    return LookupObject(name, &info) == 1 ? 1 : 0;
}

int DDBGetObjectDetails(const char *name, int a, int b, char *buf, DDBValueStruct *vs) {
    (void)a;
    (void)b;
    char full[DDB_MAX_NAME];
    if (!ResolveName(name, vs ? vs->context : nullptr, full, sizeof full)) return 0;
    if (KnownNameFromCache(full, buf)) return 1;
    ObjectInfo info;
    if (LookupObject(full, &info) != 1) return 0;
    const std::string &known = info.EffectiveName();
    if (known.size() >= DDB_MAX_NAME) return 0;
    if (buf) std::memcpy(buf, known.c_str(), known.size() + 1);
    return 1;
}

int DDBInitEnumStruct(DDBEnumStruct *es) {
    if (!es) return 0;
    es->state = nullptr;
    return 1;
}

int DDBDestroyEnumStruct(DDBEnumStruct *es) {
    if (!es) return 0;
    delete static_cast<EnumState *>(es->state);
    es->state = nullptr;
    return 1;
}

const char *DDBEnumerateObjectsEx(const char *context, const char *className, int flags,
                                  DDBEnumStruct *es, DDBValueStruct *vs) {
    (void)flags;
    if (!es || !className) return nullptr;
    EnumState *state = static_cast<EnumState *>(es->state);
    if (!state) {
        state = new EnumState;
        es->state = state;
    }
    state->failed = false;
    state->reason.clear();
    char full[DDB_MAX_NAME];
    if (!ResolveName(context, vs ? vs->context : nullptr, full, sizeof full))
        return FailEnumeration(state, "the context name cannot be resolved to a full name");
    if (state->active && (state->context != full || state->className != className))
        state->active = false;  // another context: start over there
    // A first call looks the context up and reads the first batch: one
    // transaction for both.
    ScopedRead scope;
    if (!state->active) {
        ObjectInfo info;
        int found =
            FaultFires(DDB_FAULT_ENUM_LOOKUP) ? DDB_STORAGE_ERROR : LookupObject(full, &info);
        if (found < 0)
            return FailEnumeration(state, "the directory could not be read to look the context up");
        if (found == 0) return nullptr;  // no such context: nothing below it
        state->active = true;
        state->context = full;
        state->className = className;
        state->parentId = info.EffectiveId();
        state->batch.clear();
        state->next = 0;
        state->lastBatch = false;
        state->current.clear();
        state->withValues = true;
    }
    if (state->next == state->batch.size()) {
        if (state->lastBatch) {
            state->active = false;
            return nullptr;
        }
        std::string after = state->batch.empty() ? std::string() : state->batch.back();
        state->batch.clear();
        state->next = 0;
        Lease lease;
        if (lease.state() != LEASE_OK) return FailEnumeration(state, LeaseReason(lease));
        StoreConnection *store = lease.store();
        // Inside a snapshot, from a server, the batch comes with its
        // objects' values, kept for the snapshot's generation (see
        // ReadBatchWithValues), unless the last batch showed them kept
        // already (a rebuild after one that changed nothing).
        ReadScopeState *snapshot = lease.Snapshot();
        bool batched = snapshot && snapshot->generation != 0 && store->PrefersBatches();
        // Inside a caller's scope (its reads of the users follow, in the
        // same snapshot) the values come with the caller's first read of
        // them instead (see ScopeEnumRange): a caller that lists the users
        // for reader threads calls with a lock held.
        state->rangeMode = batched && snapshot->depth > 1;
        bool withValues = batched && state->withValues && !state->rangeMode;
        StoreStatement *st = lease.Statement(withValues ? STMT_ENUM_VALUES : STMT_ENUM);
        if (!st) return FailEnumeration(state, "cannot read the list: " + store->ErrorText());
        st->BindInt(1, state->parentId);
        st->BindText(2, className);
        st->BindText(3, after);
        const int batchSize = !store->PrefersBatches() && snapshot && snapshot->depth > 1
                                  ? kEnumBatchFromFile
                                  : kEnumBatch;
        st->BindInt(4, batchSize);
        StepResult rc;
        bool kept = false;
        if (withValues)
            rc = ReadBatchWithValues(st, snapshot, &state->batch, &kept);
        else
            while ((rc = st->Step()) == STEP_ROW) state->batch.push_back(st->String(0));
        std::string why = rc == STEP_DONE ? std::string() : store->ErrorText();
        st->Reset();
        if (rc == STEP_DONE && FaultFires(DDB_FAULT_ENUM_BATCH)) {
            rc = STEP_ERROR;
            why = "disk I/O error, injected by a test";
        }
        if (rc != STEP_DONE) {
            ReportStorageError(("cannot enumerate objects: " + why).c_str(), nullptr);
            state->batch.clear();
            return FailEnumeration(state, "the list could not be read to its end (" + why + ")");
        }
        state->lastBatch = state->batch.size() < static_cast<size_t>(batchSize);
        if (batched)
            NoteShortNameBatch(snapshot->generation, state->parentId, className, after,
                               state->batch);
        if (batched && !withValues && !state->batch.empty())
            state->withValues = !IsKept(snapshot, state->batch.back());
        // Values brought along that were kept already: the objects are
        // likely all kept (a rebuild after one that changed nothing), and a
        // batch of names costs the server a tenth of one with values.
        if (withValues && kept) state->withValues = false;
        if (state->batch.empty()) {
            state->active = false;
            return nullptr;
        }
    }
    std::string previous = state->next > 0 ? state->batch[state->next - 1] : state->current;
    state->current = state->batch[state->next++];
    // (The caller's snapshot may begin only with its first read.)
    if (ReadScopeState *caller = state->rangeMode ? CurrentReadScope() : nullptr;
        caller && caller->depth > 1)
        NoteEnumerated(caller, state->parentId, className, previous, state->current);
    return state->current.c_str();
}

int DDBEnumerationFailed(const DDBEnumStruct *es, char *reason, unsigned int size) {
    const EnumState *state = es ? static_cast<const EnumState *>(es->state) : nullptr;
    if (reason && size) reason[0] = 0;
    if (!state || !state->failed) return 0;
    if (reason && size) std::snprintf(reason, size, "%s", state->reason.c_str());
    return 1;
}

void DDBTestSetFault(int point, int pass) {
    FaultPasses.store(pass);
    FaultPoint.store(point);
}

}  // extern "C"
