// Write batches (DDBBeginWriteBatch): a thread's run of DDBWrite calls made
// in a few transactions of many writes each.
#include "write_batch.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "directory.h"
#include "store.h"

using namespace velmora_directory;

namespace {

// A thousand users' write-backs share one commit, and another writer waits
// at most a fifth of a second (plus one write) for the lock.
constexpr unsigned int kDefaultBatchWrites = 1000;
constexpr unsigned int kDefaultBatchMs = 200;
constexpr int kMaxBatchDepth = 64;

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One write made in the open transaction, kept to its commit.
struct BatchedObject {
    // The statement its lookup was sent ahead in (its row comes with the
    // commit), or none when the row was read at once into written.
    std::unique_ptr<StoreStatement> ahead;
    WrittenObject written;
};

struct WriteBatch {
    int depth = 0;
    unsigned int maxWrites = kDefaultBatchWrites;
    int64_t maxMs = kDefaultBatchMs;
    // The batch's own connection, from its first write to its end.
    std::unique_ptr<Lease> lease;
    bool open = false;  // a write transaction is open on lease
    int64_t openedMs = 0;
    std::vector<BatchedObject> made;  // the writes made in it
};

thread_local WriteBatch *Batch = nullptr;
thread_local unsigned long UndoneWrites = 0;

// Rolls the open transaction back: its writes are counted as undone, but
// for the last `reported` of them, whose own call returns the failure.
void AbandonBatch(WriteBatch *b, size_t reported) {
    b->lease->store()->Rollback();
    size_t n = b->made.size();
    UndoneWrites += n > reported ? n - reported : 0;
    // After the rollback: statements sent ahead are then no longer waited for.
    b->made.clear();
    b->open = false;
}

// Commits the open transaction.  False when it did not go in: its writes
// are then counted as undone (see AbandonBatch).
bool CommitBatch(WriteBatch *b, size_t reported) {
    StoreConnection *store = b->lease->store();
    // A failed statement may have ended the transaction already (a
    // pipeline that failed part-way): then nothing is committed.
    bool committed = store->InTransaction() && CommitWrite(store);
    if (!committed) {
        ReportStorageError("cannot commit a batch of writes", store);
        // The outcome may be unknown (the server went away meanwhile).
        NoteCommittedWrite();
        AbandonBatch(b, reported);
        return false;
    }
    for (BatchedObject &w : b->made) {
        // Found no object when it ran: it changed nothing.
        if (w.ahead && ReadWriteTarget(w.ahead.get(), &w.written) != 1) UndoneWrites++;
    }
    // The next scope catches up with the change log, whose rows name every
    // object the batch changed: only those leave the shared cache.
    NoteCommittedWrite();
    b->made.clear();
    b->open = false;
    // The thread's next read inside a scope sees what was committed.
    RenewReadScopeSnapshot();
    return true;
}

// Opens the batch's transaction, taking a connection first when the batch
// has none (or its one is beyond use).  1, or DDBWrite's failure.
int OpenBatch(WriteBatch *b) {
    if (b->lease && (b->lease->state() != LEASE_OK || !b->lease->store()->Healthy()))
        b->lease.reset();
    if (!b->lease) b->lease.reset(new (std::nothrow) Lease(OwnConnection{}));
    if (!b->lease) return DDB_STORAGE_ERROR;
    if (b->lease->state() != LEASE_OK) {
        int result = b->lease->state() == LEASE_NO_DATABASE ? 0 : DDB_STORAGE_ERROR;
        b->lease.reset();
        return result;
    }
    int began = BeginWriteOn(b->lease->store());
    if (began != 1) return began;
    b->open = true;
    b->openedMs = NowMs();
    return 1;
}

// Ends a batch left open by a thread that ends.
struct BatchOwner {
    ~BatchOwner() {
        if (!Batch) return;
        if (Batch->open) CommitBatch(Batch, 0);
        delete Batch;
        Batch = nullptr;
    }
};
thread_local BatchOwner Owner;

}  // namespace

namespace velmora_directory {

bool InWriteBatch() { return Batch && Batch->depth > 0; }

int BatchedWrite(const char *full, const char *attribute, const std::vector<std::string> &values) {
    WriteBatch *b = Batch;
    // A pause since the last write: what was made goes in before another
    // writer waits longer for it.
    if (b->open && NowMs() - b->openedMs >= b->maxMs) CommitBatch(b, 0);
    // A failure since may have ended the transaction (see CommitBatch).
    if (b->open && !b->lease->store()->InTransaction()) AbandonBatch(b, 0);
    // The first write of a transaction waits for its result, so that a
    // lock another writer holds shows as DDB_LOCK_TIMEOUT here even with
    // an engine that sends the BEGIN with it; the later ones are sent
    // ahead where the engine can, each in its own statement, their rows
    // read with the commit.
    bool first = !b->open;
    if (first) {
        int opened = OpenBatch(b);
        if (opened != 1) return opened;
    }
    StoreConnection *store = b->lease->store();
    BatchedObject w;
    if (!first && store->BindsLists())
        w.ahead.reset(store->SeparateStatement(STMT_REPLACE_ATTR_BY_NAME));
    StoreStatement *ahead = nullptr;
    int made = ReplaceValues(*b->lease, full, attribute, values, !first, w.ahead.get(), &ahead,
                             &w.written);
    if (!ahead) w.ahead.reset();
    if (made < 0) {
        int result = FailedWriteResult(store);
        AbandonBatch(b, 0);
        return result;
    }
    if (made == 0) return 0;
    b->made.push_back(std::move(w));
    if (b->made.size() >= b->maxWrites || NowMs() - b->openedMs >= b->maxMs)
        return CommitBatch(b, 1) ? 1 : DDB_STORAGE_ERROR;
    return 1;
}

}  // namespace velmora_directory

extern "C" {

int DDBBeginWriteBatch(unsigned int maxWrites, unsigned int maxMs) {
    if (!Batch) {
        Batch = new (std::nothrow) WriteBatch;
        if (!Batch) return 0;
        (void)&Owner;  // registers the end-of-thread commit
    }
    if (Batch->depth >= kMaxBatchDepth) return 0;
    if (Batch->depth++ == 0) {
        Batch->maxWrites = maxWrites ? maxWrites : kDefaultBatchWrites;
        Batch->maxMs = maxMs ? maxMs : kDefaultBatchMs;
    }
    return 1;
}

int DDBEndWriteBatch(void) {
    WriteBatch *b = Batch;
    if (!b || b->depth == 0) return 0;
    if (--b->depth > 0) return 1;
    int result = b->open && !CommitBatch(b, 0) ? DDB_STORAGE_ERROR : 1;
    delete b;
    Batch = nullptr;
    return result;
}

unsigned long DDBTakeUndoneWrites(void) {
    unsigned long n = UndoneWrites;
    UndoneWrites = 0;
    return n;
}

}  // extern "C"
