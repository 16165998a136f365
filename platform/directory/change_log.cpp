// Reading and pruning the change log (directory_changes.h), each on a
// connection of its own, outside any read scope.
#include <time.h>

#include <cstring>

#include "directory_changes.h"
#include "store.h"

namespace velmora_directory {

namespace {

// A read transaction on the lease's own connection: its snapshot's change
// position into *position.  False when it cannot be begun.
bool BeginChangeRead(Lease &lease, uint64_t *position) {
    if (lease.state() != LEASE_OK || lease.Snapshot()) return false;
    StoreConnection *store = lease.store();
    uint64_t version = 0;
    if (!store->BeginRead()) return false;
    if (store->StartSnapshot(&version, position)) return true;
    store->Rollback();
    return false;
}

void EndChangeRead(Lease &lease) {
    StoreConnection *store = lease.store();
    if (store->InTransaction() && !store->Commit()) store->Rollback();
}

// Copies text into a buffer of size bytes; false when it does not fit.
bool CopyName(char *out, size_t size, const char *text) {
    size_t n = std::strlen(text);
    if (n >= size) return false;
    std::memcpy(out, text, n + 1);
    return true;
}

// Appends the change of object at position to changes[*count]; a change
// of the object just appended (another row of one write) moves that one to
// this position instead.  False when room is used up.
bool AddChange(DDBChange *changes, int room, int *count, uint64_t position, const char *object,
               const char *className) {
    DDBChange *last = *count > 0 ? &changes[*count - 1] : nullptr;
    bool same = last && !last->everything && EqualsNoCase(last->object, object);
    if (!same && *count >= room) return false;
    DDBChange &c = same ? *last : changes[(*count)++];
    std::memset(&c, 0, sizeof c);
    c.position = position + 1;
    c.exists = className != nullptr;
    if (className) CopyName(c.className, sizeof c.className, className);
    // A name too long for the buffer was never one the index could serve.
    if (!CopyName(c.object, sizeof c.object, object)) c.object[0] = 0;
    return true;
}

}  // namespace

}  // namespace velmora_directory

extern "C" int DDBChangePosition(uint64_t *position) {
    using namespace velmora_directory;
    Lease lease;
    uint64_t raw = 0;
    if (!BeginChangeRead(lease, &raw)) return 0;
    EndChangeRead(lease);
    *position = raw + 1;
    return 1;
}

extern "C" int DDBReadChanges(uint64_t after, DDBChange *changes, int room, uint64_t *upto) {
    using namespace velmora_directory;
    Lease lease;
    uint64_t position = 0;
    if (!changes || room <= 0 || !upto || !BeginChangeRead(lease, &position))
        return DDB_STORAGE_ERROR;
    *upto = position + 1;
    uint64_t from = after > 0 ? after - 1 : 0;
    int result = 0;
    // The schema changed since (a table dropped): the log cannot tell what.
    if (after > 0 && SchemaOf(from) != SchemaOf(position)) {
        EndChangeRead(lease);
        return DDB_CHANGES_LOST;
    }
    uint64_t schema = position - LogRowOf(position);
    // The rows after `from` are all there unless pruning removed some: the
    // lowest position kept is then past the next one.
    StoreStatement *floor = lease.Statement(STMT_CHANGE_FLOOR);
    if (!floor || floor->Step() != STEP_ROW) {
        EndChangeRead(lease);
        return DDB_STORAGE_ERROR;
    }
    uint64_t lowest = static_cast<uint64_t>(floor->Int(0));
    floor->Reset();
    if (after > 0 && from < position && lowest > LogRowOf(from) + 1) {
        EndChangeRead(lease);
        return DDB_CHANGES_LOST;
    }
    StoreStatement *st = lease.Statement(STMT_CHANGES);
    if (!st) {
        EndChangeRead(lease);
        return DDB_STORAGE_ERROR;
    }
    st->BindInt(1, static_cast<int64_t>(LogRowOf(from)));
    st->BindInt(2, static_cast<int64_t>(LogRowOf(position)));
    StepResult rc;
    while ((rc = st->Step()) == STEP_ROW) {
        uint64_t at = schema | static_cast<uint64_t>(st->Int(0));
        if (st->IsNull(1)) {
            if (result >= room) {
                result = DDB_CHANGES_MORE;
                break;
            }
            DDBChange &c = changes[result++];
            std::memset(&c, 0, sizeof c);
            c.position = at + 1;
            c.everything = 1;
            continue;
        }
        if (!st->IsNull(2) && IsIgnoredAttribute(st->Text(2))) continue;
        const char *className = st->IsNull(3) ? nullptr : st->Text(3);
        if (!AddChange(changes, room, &result, at, st->Text(1), className) ||
            (!st->IsNull(4) && !AddChange(changes, room, &result, at, st->Text(4), className))) {
            result = DDB_CHANGES_MORE;
            break;
        }
    }
    if (result >= 0 && rc != STEP_DONE && rc != STEP_ROW) result = DDB_STORAGE_ERROR;
    st->Reset();
    EndChangeRead(lease);
    return result;
}

extern "C" int DDBPruneChanges(int64_t seconds) {
    using namespace velmora_directory;
    ScopeWrite inScope;
    Lease lease;
    if (lease.state() != LEASE_OK) return DDB_STORAGE_ERROR;
    StoreConnection *store = lease.store();
    if (!store->BeginWrite())
        return store->WriteLockTimedOut() ? DDB_LOCK_TIMEOUT : DDB_STORAGE_ERROR;
    StoreStatement *st = lease.Statement(STMT_PRUNE_CHANGES);
    bool ok = st != nullptr;
    if (ok) {
        st->BindInt(1, static_cast<int64_t>(::time(nullptr)) - seconds);
        ok = st->Step() == STEP_DONE;
    }
    ok = ok && store->Commit();
    if (!ok) {
        store->Rollback();
        return DDB_STORAGE_ERROR;
    }
    NoteCommittedWrite();
    return 1;
}
