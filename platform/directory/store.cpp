// The connection pool, the read scopes and the name helpers shared by the
// services and the administration functions, over either engine.
#include "store.h"

#include <sched.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "directory.h"
#include "directory_cache.h"
#include "directory_testing.h"

namespace velmora_directory {

const char *const kPasswordAttribute = "userPassword";

namespace {

// The pool holds at most four connections per CPU the process may run on,
// within these bounds.  A thread holds its connection for a whole run of
// reads (a scope), and is often preempted meanwhile when many threads share
// few CPUs, so the bound is above the CPU count; more connections only add
// memory (each keeps its own page cache).  Threads beyond the bound wait
// for a connection, first come first served; a thread that already holds
// one never waits (see AcquireConnection).
constexpr int kMinPoolConnections = 16;
constexpr int kMaxPoolConnections = 32;
constexpr int kMaxStorageReports = 20;
// A read scope's snapshot older than this is renewed at the scope's next
// read: a scope is meant for a handful of reads, and one left open by
// mistake must neither serve an old picture for ever nor keep the WAL from
// being checkpointed.
constexpr int64_t kScopeSnapshotMaxMs = 1000;
// Tests that hold a snapshot on purpose raise the bound, so that a slow
// machine (a sanitizer build under load) does not renew it under them.
std::atomic<int64_t> ScopeSnapshotMaxMs{kScopeSnapshotMaxMs};
// Deeper nesting than this can only be a Begin without its End in a loop.
constexpr int kMaxScopeDepth = 1 << 20;
std::mutex PoolMutex;
// A thread waiting for a connection at the pool's bound.  Waiters are
// served in the order they came: a connection given back goes straight to
// the first waiter, so a thread that gives one back and asks again at once
// cannot take it before threads that have waited longer.
struct PoolWaiter {
    std::condition_variable woken;
    bool done = false;             // set by the thread that wakes it
    Connection *handed = nullptr;  // the connection handed over, if any
};
std::deque<PoolWaiter *> Waiters;           // guarded by PoolMutex
std::vector<Connection *> IdleConnections;  // guarded by PoolMutex
int OpenConnections = 0;                    // guarded by PoolMutex: of this epoch, idle or leased
int PoolLimit = kMinPoolConnections;        // guarded by PoolMutex
std::string OpenPath;                       // guarded by PoolMutex; "" = none
std::atomic<uint64_t> Epoch{1};
std::set<std::string> ReportedKeys;  // guarded by PoolMutex
std::atomic<int> StorageReports{0};
// The identity of the database file the pool opened (SQLite only), to
// notice a file replaced or removed under the process (ReopenIfReplaced).
struct FileIdentity {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
};
FileIdentity OpenIdentity;  // guarded by PoolMutex
// When a check of the directory (DDBCheckReachable) last got an answer
// from it (PreciseUs); 0 after any storage failure, so that the next check
// asks the directory itself.
std::atomic<int64_t> ReachableAtUs{0};
// A check this soon after one that got an answer answers without asking:
// under load every search asks, and one round trip per burst is enough.
constexpr int64_t kReachableMemoUs = 20000;

void Report(const std::string &message) {
    std::fprintf(stderr, "directory: %s\n", message.c_str());
    syslog(LOG_ERR, "directory: %s", message.c_str());
}

void CloseConnection(Connection *c) {
    if (!c) return;
    delete c->store;
    delete c;
}

// The statement of c, prepared on first use, reset and unbound.
StoreStatement *PreparedStatement(Connection *c, StatementId id) {
    if (!c || id < 0 || id >= STMT_COUNT) return nullptr;
    StoreStatement *st = c->store->Statement(id);
    if (!st) {
        // A write that ran out of time waiting for another writer may learn
        // it here (PostgreSQL prepares inside the write): not a storage
        // error, its caller says what it is.
        if (!c->store->WriteLockTimedOut())
            ReportStorageError("cannot prepare a statement", c->store);
        return nullptr;
    }
    c->statementsUsed |= 1u << id;
    return st;
}

// Connections the calling thread holds right now (leases and its scope's
// connection): a thread that holds one must never wait for another, or
// threads each holding one could wait for each other for ever.
thread_local int HeldConnections = 0;

// The pool's bound for this process: four per CPU it may run on.
int ComputePoolLimit() {
    cpu_set_t set;
    int cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = 1;
    int limit = 4 * cpus;
    if (limit < kMinPoolConnections) limit = kMinPoolConnections;
    if (limit > kMaxPoolConnections) limit = kMaxPoolConnections;
    return limit;
}

// Wakes the first waiter, handing it c (or none: it then looks again).
// Called with PoolMutex held; false when nobody waits.
bool WakeFirstWaiter(Connection *c) {
    if (Waiters.empty()) return false;
    PoolWaiter *w = Waiters.front();
    Waiters.pop_front();
    w->handed = c;
    w->done = true;
    w->woken.notify_one();
    return true;
}

// Takes an idle connection, or opens a new one while the pool is below its
// bound.  At the bound, a thread that holds no connection waits for one to
// come back; one that holds a connection already (an operation inside
// another) opens an extra one, closed again when given back.
LeaseState AcquireConnection(Connection **out) {
    *out = nullptr;
    std::string path;
    uint64_t epoch;
    {
        std::unique_lock<std::mutex> lock(PoolMutex);
        for (;;) {
            if (OpenPath.empty()) return LEASE_NO_DATABASE;
            if (!IdleConnections.empty() && (Waiters.empty() || HeldConnections > 0)) {
                *out = IdleConnections.back();
                IdleConnections.pop_back();
                HeldConnections++;
                return LEASE_OK;
            }
            if (OpenConnections < PoolLimit || HeldConnections > 0) break;
            PoolWaiter waiter;
            Waiters.push_back(&waiter);
            waiter.woken.wait(lock, [&] { return waiter.done; });
            // The waker has taken the waiter off the queue.
            if (waiter.handed) {
                *out = waiter.handed;
                HeldConnections++;
                return LEASE_OK;
            }
            // Woken without one: a place in the pool came free, or the
            // pool was closed; look again.
        }
        path = OpenPath;
        epoch = Epoch.load();
        OpenConnections++;
    }
    // Opening takes a while: done outside the lock.
    std::string error;
    StoreConnection *store = OpenStore(path, false, &error);
    if (!store) {
        ReportStorageError(("cannot open " + TargetDisplayName(path) + ": " + error).c_str(),
                           nullptr);
        std::lock_guard<std::mutex> lock(PoolMutex);
        if (epoch == Epoch.load()) OpenConnections--;
        WakeFirstWaiter(nullptr);
        return LEASE_ERROR;
    }
    Connection *c = new Connection;
    c->store = store;
    c->epoch = epoch;
    *out = c;
    HeldConnections++;
    return LEASE_OK;
}

// Gives a connection back: kept for reuse while its pool is the open one.
void ReturnConnection(Connection *c) {
    if (!c) return;
    HeldConnections--;
    // A statement left part-way through a SELECT would keep its snapshot
    // open and serve old data to the next user of the connection.
    c->store->FinishStatements();
    c->statementsUsed = 0;
    // Nor may a transaction outlive its user (a scope ended by a failure).
    bool keep = c->store->Healthy() && (!c->store->InTransaction() || c->store->Rollback());
    {
        std::lock_guard<std::mutex> lock(PoolMutex);
        bool current = c->epoch == Epoch.load();
        if (keep && current && !OpenPath.empty() && OpenConnections <= PoolLimit) {
            if (!WakeFirstWaiter(c)) IdleConnections.push_back(c);
            return;
        }
        // Closed instead: an extra one above the bound, one of a pool
        // closed meanwhile, or one left in a state it cannot leave.
        if (current) OpenConnections--;
        WakeFirstWaiter(nullptr);
    }
    CloseConnection(c);
}

// ---- read scopes ----

int64_t MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The change position the process has caught up with (see the top of
// store.h, SharedGeneration), with the shared cache's generation.  With
// PostgreSQL, whose position is read with a round trip to the server, a
// scope that begins within kVersionCheckMs of a read that found the
// position caught up is served from the cache without asking the server
// at all (see the top of store.h): it sees the directory as it was at
// that read, at most kVersionCheckMs old, as an agent on a standby sees
// the primary's changes a little after they are made; a change committed
// by this process is seen by its next scope at once (NoteCommittedWrite).
constexpr int64_t kVersionCheckMs = 10;
// The tests' bound (directory_testing.h); -1: every scope reads the position.
std::atomic<int64_t> VersionCheckMs{kVersionCheckMs};
// A catch-up longer than this many positions, or than this many log rows,
// starts the shared cache afresh instead: reading and dropping them one
// by one would cost more than reading the objects again.
constexpr uint64_t kMaxCatchUpPositions = 1000000;
constexpr int kMaxCatchUpRows = 100000;
struct CheckedVersion {
    std::mutex lock;
    bool known = false;       // guarded by lock; false: the next scope starts afresh
    bool fresh = false;       // guarded by lock; false: the next scope asks the server
    uint64_t generation = 0;  // guarded by lock: the shared cache's
    uint64_t version = 0;     // guarded by lock: the position caught up with
    uint64_t epoch = 0;       // guarded by lock: the pool's when version was read
    int64_t checkedUs = 0;    // guarded by lock: when version was last read (PreciseUs)
};
CheckedVersion &LastCheck = *new CheckedVersion;
// Held by the one scope that catches up with the log (CatchUp), taken
// before LastCheck.lock; the change table has this one writer.
std::mutex &CatchUpLock = *new std::mutex;

// The bound is short: the coarse clock's ticks would stretch it.
int64_t PreciseUs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Gives the scope the generation and the position of the last check
// (LastCheck.lock held).  The public generation is the position plus one.
void TakeLastCheck(ReadScopeState *scope) {
    scope->generation = LastCheck.generation;
    scope->version = LastCheck.version;
    scope->publicGeneration = LastCheck.version + 1;
}

// True when the scope may use the position read last without reading it
// itself; the scope then has its generations and position.
bool RecentlyChecked(ReadScopeState *scope) {
    int64_t bound = VersionCheckMs.load(std::memory_order_relaxed);
    if (bound < 0) return false;
    int64_t now = PreciseUs();
    std::lock_guard<std::mutex> guard(LastCheck.lock);
    if (!LastCheck.known || !LastCheck.fresh || LastCheck.epoch != PoolEpoch() ||
        now - LastCheck.checkedUs > bound * 1000)
        return false;
    TakeLastCheck(scope);
    return true;
}

// With LastCheck.lock held: true when the process has caught up with
// position already, the scope then set for it.  A snapshot older than the
// position caught up is served what the cache kept from its position or
// before (the objects changed since were dropped), and keeps nothing.
bool TakeCaughtUp(uint64_t position, ReadScopeState *scope) {
    if (!LastCheck.known || LastCheck.epoch != PoolEpoch() || position > LastCheck.version)
        return false;
    if (position == LastCheck.version) {
        LastCheck.checkedUs = PreciseUs();
        LastCheck.fresh = true;
        TakeLastCheck(scope);
        return true;
    }
    scope->generation = LastCheck.generation;
    scope->version = position;
    scope->publicGeneration = position + 1;
    return true;
}

// Reads the log rows of positions (from, to] on c, inside its snapshot,
// dropping each object named (and each alias that shows it) from the
// shared cache and noting it in the change table.  False when the rows
// cannot all be had that way (a row for everything, too many, a failure).
bool ApplyLoggedChanges(Connection *c, uint64_t from, uint64_t to) {
    StoreStatement *st = PreparedStatement(c, STMT_CHANGES);
    if (!st) return false;
    st->BindInt(1, static_cast<int64_t>(LogRowOf(from)));
    st->BindInt(2, static_cast<int64_t>(LogRowOf(to)));
    uint64_t schema = to - LogRowOf(to);
    StepResult rc;
    int rows = 0;
    bool ok = true;
    while (ok && (rc = st->Step()) == STEP_ROW) {
        if (++rows > kMaxCatchUpRows || st->IsNull(1)) {
            ok = false;
            break;
        }
        uint64_t position = schema | static_cast<uint64_t>(st->Int(0));
        const char *name = st->Text(1);
        bool counts = st->IsNull(2) || !IsIgnoredAttribute(st->Text(2));
        ok = NoteChangedObject(name, counts, position);
        DropSharedObject(name);
        if (ok && !st->IsNull(4)) {
            const char *alias = st->Text(4);
            ok = NoteChangedObject(alias, counts, position);
            DropSharedObject(alias);
        }
    }
    if (ok && rc != STEP_DONE) ok = false;
    st->Reset();
    return ok;
}

// The snapshot on c is at a position the process has not caught up with:
// catches up (see the top of store.h) and sets the scope for it.  One
// scope at a time; those at the same position wait for it and then find
// the position caught up.
void CatchUp(Connection *c, uint64_t position, ReadScopeState *scope) {
    std::lock_guard<std::mutex> catchingUp(CatchUpLock);
    uint64_t from = 0;
    bool incremental;
    {
        std::lock_guard<std::mutex> guard(LastCheck.lock);
        if (TakeCaughtUp(position, scope)) return;
        incremental = LastCheck.known && LastCheck.epoch == PoolEpoch() &&
                      SchemaOf(position) == SchemaOf(LastCheck.version) &&
                      position - LastCheck.version <= kMaxCatchUpPositions;
        from = LastCheck.version;
    }
    // The position first: a scope of an older one that stores an object
    // meanwhile is refused (StoreSharedObject), as it may be one dropped.
    SetSharedDataVersion(position);
    if (incremental && ChangeTableFull()) incremental = ResetChangeTable(from);
    if (!incremental || !ApplyLoggedChanges(c, from, position)) {
        ChangeSharedGeneration();
        ResetChangeTable(position);
    }
    std::lock_guard<std::mutex> guard(LastCheck.lock);
    LastCheck.known = true;
    LastCheck.fresh = true;
    LastCheck.generation = SharedGeneration();
    LastCheck.version = position;
    LastCheck.epoch = PoolEpoch();
    LastCheck.checkedUs = PreciseUs();
    TakeLastCheck(scope);
}

// Sets the scope's generation and position for the snapshot just begun on
// c (see SharedGeneration in store.h); 0 when the snapshot cannot be
// started or its position read.
void SnapshotGeneration(Connection *c, ReadScopeState *scope) {
    scope->generation = scope->publicGeneration = scope->version = 0;
    uint64_t version = 0, position = 0;
    if (!c->store->StartSnapshot(&version, &position)) return;
    {
        std::lock_guard<std::mutex> guard(LastCheck.lock);
        if (TakeCaughtUp(position, scope)) return;
    }
    CatchUp(c, position, scope);
}

void ClearScopeCache(ReadScopeState *scope) {
    scope->enumRange.pending = false;
    for (ScopeCachedObject &o : scope->cache) o.used = false;
    for (ScopeObjectValues &o : scope->objects) o.used = false;
    scope->rowsUsed = 0;
    scope->arenaUsed = 0;
}

// Ends the scope's read transaction; the cache goes with the snapshot.
void EndScopeTransaction(ReadScopeState *scope) {
    if (scope->transaction && scope->connection) {
        // A read-only transaction: COMMIT only lets go of the snapshot.
        StoreConnection *store = scope->connection->store;
        if (store->InTransaction() && !store->Commit()) store->Rollback();
    }
    scope->transaction = false;
    scope->cacheOnly = false;
    scope->generation = scope->publicGeneration = scope->version = 0;
    ClearScopeCache(scope);
}

// Ends the transaction and gives the scope's connection back.
void ReleaseScopeConnection(ReadScopeState *scope) {
    EndScopeTransaction(scope);
    ReturnConnection(scope->connection);
    scope->connection = nullptr;
}

// The thread's scope.  The state lives on the heap, not in thread-local
// storage itself: the agent's connection threads have small stacks, and
// glibc carves a thread's static TLS out of its stack.
thread_local ReadScopeState *ThreadScope = nullptr;

// Scope states not in use, kept for the next outermost scope of any thread:
// a state is sizeable (its arena), so a thread holds one only while it is
// inside a scope, and making one afresh for every scope would cost more
// than the scope's reads.  At most kSpareScopes are kept.
constexpr size_t kSpareScopes = 64;
// The list is never destroyed: a detached thread may end its scope while
// the process exits.
struct SpareScopeList {
    std::mutex lock;
    std::vector<ReadScopeState *> states;  // guarded by lock
};
SpareScopeList &SpareScopes = *new SpareScopeList;

ReadScopeState *TakeScopeState() {
    {
        std::lock_guard<std::mutex> guard(SpareScopes.lock);
        if (!SpareScopes.states.empty()) {
            ReadScopeState *s = SpareScopes.states.back();
            SpareScopes.states.pop_back();
            return s;
        }
    }
    return new (std::nothrow) ReadScopeState;
}

// Takes a state whose scope has ended (no connection, no transaction, its
// caches cleared with its snapshot).
void GiveScopeState(ReadScopeState *s) {
    {
        std::lock_guard<std::mutex> guard(SpareScopes.lock);
        if (SpareScopes.states.size() < kSpareScopes) {
            SpareScopes.states.push_back(s);
            return;
        }
    }
    delete s;
}

// Gives back what a thread's scope holds when the thread ends (a connection
// thread may end inside a scope when its client goes away).
struct ThreadScopeOwner {
    ~ThreadScopeOwner() {
        if (!ThreadScope) return;
        ReleaseScopeConnection(ThreadScope);
        delete ThreadScope;
        ThreadScope = nullptr;
    }
};
thread_local ThreadScopeOwner ScopeOwner;

}  // namespace

uint32_t FoldedHash(const char *name, size_t *length) {
    uint32_t h = 2166136261u;
    size_t n = 0;
    for (; name[n]; n++) {
        unsigned char c = static_cast<unsigned char>(name[n]);
        if (c >= 'a' && c <= 'z') c -= 32;
        h = (h ^ c) * 16777619u;
    }
    *length = n;
    return h;
}

std::string DirectoryPathFromEnvironment() {
    const char *env = std::getenv("VELMORA_DIRECTORY");
    return env && *env ? env : "/var/lib/velmora/directory.db";
}

FileIdentity IdentityOf(const std::string &target) {
    FileIdentity id;
    struct stat st;
    if (!IsPostgresTarget(target) && stat(target.c_str(), &st) == 0) {
        id.present = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

int OpenPool(const std::string &path) {
    ClosePool();
    std::string error;
    StoreConnection *store = OpenStore(path, false, &error);
    if (!store) {
        Report("cannot use the directory database " + TargetDisplayName(path) + ": " + error +
               " (every directory attribute reads as absent)");
        return 0;
    }
    Connection *c = new Connection;
    c->store = store;
    FileIdentity identity = IdentityOf(path);
    std::lock_guard<std::mutex> lock(PoolMutex);
    OpenPath = path;
    OpenIdentity = identity;
    c->epoch = Epoch.load();
    IdleConnections.push_back(c);
    OpenConnections = 1;
    PoolLimit = ComputePoolLimit();
    return 1;
}

void ClosePool() {
    std::vector<Connection *> idle;
    {
        std::lock_guard<std::mutex> lock(PoolMutex);
        idle.swap(IdleConnections);
        OpenPath.clear();
        ReportedKeys.clear();
        Epoch.fetch_add(1);
        OpenConnections = 0;
        while (WakeFirstWaiter(nullptr)) {
        }
    }
    for (Connection *c : idle) CloseConnection(c);
    ClearSharedObjects();
}

std::string PoolPath() {
    std::lock_guard<std::mutex> lock(PoolMutex);
    return OpenPath;
}

uint64_t PoolEpoch() { return Epoch.load(); }

Lease::Lease() {
    ReadScopeState *scope = ThreadScope;
    // A second lease while the scope's connection is lent (one operation
    // inside another) gets a connection of its own.
    if (!scope || scope->depth == 0 || scope->lent) {
        state_ = AcquireConnection(&connection_);
        return;
    }
    // The database was closed or reopened, or the server went away.
    if (scope->connection &&
        (scope->connection->epoch != PoolEpoch() || !scope->connection->store->Healthy()))
        ReleaseScopeConnection(scope);
    if (!scope->connection) {
        state_ = AcquireConnection(&scope->connection);
        if (state_ != LEASE_OK) return;
    }
    Connection *c = scope->connection;
    if (!scope->writing) {
        // A failed statement may have rolled the transaction back under us.
        if (scope->transaction && !c->store->InTransaction()) {
            scope->transaction = false;
            ClearScopeCache(scope);
        }
        if ((scope->transaction || scope->cacheOnly) &&
            MonotonicMs() - scope->startedMs > ScopeSnapshotMaxMs.load(std::memory_order_relaxed))
            EndScopeTransaction(scope);
        if (!scope->transaction && !scope->cacheOnly) {
            // Without it the reads still work, each in its own transaction.
            if (c->store->SharesDataVersion() && RecentlyChecked(scope)) {
                // The transaction begins at the first statement (Statement).
                scope->cacheOnly = true;
                scope->startedMs = MonotonicMs();
            } else if (c->store->BeginRead()) {
                scope->transaction = true;
                scope->startedMs = MonotonicMs();
                SnapshotGeneration(c, scope);
            } else {
                ReportStorageError("cannot begin a read scope", c->store);
            }
        }
    }
    scope->lent = true;
    scope_ = scope;
    connection_ = c;
    state_ = LEASE_OK;
}

Lease::Lease(OwnConnection) { state_ = AcquireConnection(&connection_); }

Lease::~Lease() {
    if (!connection_) return;
    if (scope_) {
        // The scope keeps the connection and its transaction; only a
        // statement left part-way through is finished (of those this lease
        // was handed).
        // (A statement is handed out reset: asking for it again ends its run.)
        for (uint32_t used = connection_->statementsUsed; used; used &= used - 1)
            connection_->store->Statement(static_cast<StatementId>(__builtin_ctz(used)));
        connection_->statementsUsed = 0;
        scope_->lent = false;
        if (scope_->depth == 0) ReleaseScopeConnection(scope_);
        return;
    }
    ReturnConnection(connection_);
}

StoreStatement *Lease::Statement(StatementId id) {
    if (scope_ && scope_->cacheOnly) BeginCachedScopeTransaction();
    return PreparedStatement(connection_, id);
}

// A scope served from the shared cache so far reads the database: its
// transaction begins now.  When the directory changed since the version
// the scope's generation stands for, the scope stops using the shared
// cache (what it read so far stays as it read it).
void Lease::BeginCachedScopeTransaction() {
    ReadScopeState *scope = scope_;
    scope->cacheOnly = false;
    if (!connection_->store->BeginRead()) {
        ReportStorageError("cannot begin a read scope", connection_->store);
        scope->generation = scope->publicGeneration = scope->version = 0;
        return;
    }
    scope->transaction = true;
    uint64_t served = scope->publicGeneration;
    SnapshotGeneration(connection_, scope);
    // A change since (this process's own write included): what the scope
    // goes on to read is not the state it was served, so nothing more is
    // taken from the cache or kept in it.
    if (scope->publicGeneration != served) scope->generation = scope->publicGeneration = 0;
}

ReadScopeState *Lease::Snapshot() const {
    return scope_ && (scope_->transaction || scope_->cacheOnly) && !scope_->writing ? scope_
                                                                                    : nullptr;
}

void NoteCommittedWrite() {
    std::lock_guard<std::mutex> guard(LastCheck.lock);
    LastCheck.fresh = false;
}

void NoteOwnWrite(uint64_t base, uint64_t version, const char *written, const char *attribute,
                  bool aliased) {
    // After any catch-up under way, which may or may not have read this
    // write's rows.
    std::lock_guard<std::mutex> catchingUp(CatchUpLock);
    std::lock_guard<std::mutex> guard(LastCheck.lock);
    // An alias of the object is kept in the cache under its own name,
    // which the write does not know.
    bool alone = version != 0 && version > base && written && !aliased && LastCheck.known &&
                 LastCheck.epoch == PoolEpoch() && base == LastCheck.version &&
                 SchemaOf(version) == SchemaOf(base);
    // The position first, then the drop: a scope of the old position that
    // stores the object meanwhile is refused (StoreSharedObject).
    if (alone) SetSharedDataVersion(version);
    if (alone && !NoteChangedObject(written, !IsIgnoredAttribute(attribute), version))
        alone = false;
    if (!alone) {
        LastCheck.fresh = false;
        return;
    }
    DropSharedObject(written);
    LastCheck.version = version;
    // The write held the writers' lock to its commit: the position it made
    // was the latest one when it was read.
    LastCheck.fresh = true;
    LastCheck.checkedUs = PreciseUs();
}

ReadScopeState *CurrentReadScope() {
    ReadScopeState *scope = ThreadScope;
    return scope && scope->depth > 0 ? scope : nullptr;
}

int BeginReadScope() {
    ReadScopeState *scope = ThreadScope;
    if (!scope) {
        scope = TakeScopeState();
        if (!scope) return 0;
        (void)&ScopeOwner;  // registers the end-of-thread release
        ThreadScope = scope;
    }
    if (scope->depth >= kMaxScopeDepth) return 0;
    scope->depth++;
    return 1;
}

int EndReadScope() {
    ReadScopeState *scope = ThreadScope;
    if (!scope || scope->depth == 0) return 0;
    if (--scope->depth == 0 && !scope->lent) {
        // Without a connection nothing was read: there is nothing to let go.
        if (scope->connection) ReleaseScopeConnection(scope);
        // A thread that searches now and then (a mail client's connection,
        // idle between two lookups) holds no state in between.
        ThreadScope = nullptr;
        GiveScopeState(scope);
    }
    return 1;
}

int ReleaseReadScope() {
    ReadScopeState *scope = ThreadScope;
    if (!scope || scope->depth == 0) return 0;
    if (!scope->lent && scope->connection) ReleaseScopeConnection(scope);
    return 1;
}

void RenewReadScopeSnapshot() {
    ReadScopeState *scope = ThreadScope;
    if (scope && !scope->lent) EndScopeTransaction(scope);
}

ScopeWrite::ScopeWrite() {
    ReadScopeState *scope = ThreadScope;
    if (!scope || scope->depth == 0 || scope->lent || scope->writing) return;
    EndScopeTransaction(scope);
    scope->writing = true;
    scope_ = scope;
}

ScopeWrite::~ScopeWrite() {
    if (scope_) scope_->writing = false;
}

namespace {

// Puts slot first among the names found last.
void NoteFound(ReadScopeState *scope, int slot) {
    int *recent = scope->recentFound;
    int i = 0;
    while (i < kScopeRecentNames - 1 && recent[i] != slot) i++;
    for (; i > 0; i--) recent[i] = recent[i - 1];
    recent[0] = slot;
}

}  // namespace

int FindCachedObject(ReadScopeState *scope, const char *fullName, int64_t *effectiveId,
                     uint32_t *hash, size_t *length) {
    // The reads of one entry ask for one user's name several times, with
    // its containers' in between, and always in the same spelling: the
    // names answered last are tried first, byte for byte, without hashing.
    for (int slot : scope->recentFound) {
        ScopeCachedObject &o = scope->cache[slot];
        if (!o.used || std::strcmp(o.name, fullName) != 0) continue;
        o.lastUse = ++scope->uses;
        NoteFound(scope, slot);
        *effectiveId = o.effectiveId;
        *hash = o.hash;
        *length = o.length;
        return o.found;
    }
    *hash = FoldedHash(fullName, length);
    for (ScopeCachedObject &o : scope->cache) {
        if (!o.used || o.hash != *hash || o.length != *length ||
            !EqualsNoCaseSized(o.name, fullName, *length))
            continue;
        o.lastUse = ++scope->uses;
        NoteFound(scope, static_cast<int>(&o - scope->cache));
        *effectiveId = o.effectiveId;
        return o.found;
    }
    return -1;
}

void CacheObject(ReadScopeState *scope, const char *fullName, uint32_t hash, size_t length,
                 int found, int64_t effectiveId) {
    if (length >= DDB_MAX_NAME) return;
    ScopeCachedObject *slot = &scope->cache[0];
    for (ScopeCachedObject &o : scope->cache) {
        if (!o.used) {
            slot = &o;
            break;
        }
        if (o.lastUse < slot->lastUse) slot = &o;
    }
    slot->used = true;
    slot->hash = hash;
    slot->length = length;
    slot->found = found;
    slot->effectiveId = effectiveId;
    slot->lastUse = ++scope->uses;
    std::memcpy(slot->name, fullName, length + 1);
    NoteFound(scope, static_cast<int>(slot - scope->cache));
}

void CacheObject(ReadScopeState *scope, const char *fullName, int found, int64_t effectiveId) {
    size_t length;
    uint32_t hash = FoldedHash(fullName, &length);
    CacheObject(scope, fullName, hash, length, found, effectiveId);
}

void ReportStorageError(const char *what, StoreConnection *store) {
    ReachableAtUs.store(0);
    int n = StorageReports.fetch_add(1);
    if (n >= kMaxStorageReports) return;
    std::string message = what;
    if (store) message += ": " + store->ErrorText();
    if (n == kMaxStorageReports - 1) message += " (further storage errors not reported)";
    Report(message);
}

void ReportOnce(const char *key, const char *message) {
    {
        std::lock_guard<std::mutex> lock(PoolMutex);
        if (!ReportedKeys.insert(key).second) return;
    }
    Report(message);
}

bool ResolveName(const char *name, const char *context, char *out, size_t size) {
    if (!name || !out || size == 0) return false;
    // Every read resolves its name: plain copies, no formatting.
    const char *first = name;
    const char *second = nullptr;
    if (name[0] != '\\') {
        if (!context || context[0] == 0) return false;
        first = context;
        if (std::strcmp(name, ".") != 0) second = name;
    }
    size_t a = std::strlen(first);
    size_t b = second ? std::strlen(second) : 0;
    size_t total = a + (second ? 1 + b : 0);
    if (total == 0 || total >= size) return false;
    std::memcpy(out, first, a);
    if (second) {
        out[a] = '\\';
        std::memcpy(out + a + 1, second, b);
    }
    out[total] = 0;
    return true;
}

bool IsValidFullName(const std::string &name) {
    if (name.size() < 2 || name.size() >= DDB_MAX_NAME || name[0] != '\\') return false;
    if (name.back() == '\\') return false;
    size_t start = 1;
    while (start <= name.size()) {
        size_t end = name.find('\\', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        // A blank at either end of a component would not survive an
        // administrator retyping the name.
        if (part.front() == ' ' || part.back() == ' ') return false;
        start = end + 1;
    }
    for (unsigned char ch : name)
        if (ch < 0x20 || ch == 0x7F) return false;
    return true;
}

std::string ShortName(const std::string &name) {
    size_t p = name.rfind('\\');
    return p == std::string::npos ? name : name.substr(p + 1);
}

std::string ParentName(const std::string &name) {
    size_t p = name.rfind('\\');
    return p == std::string::npos || p == 0 ? std::string() : name.substr(0, p);
}

bool EqualsNoCaseSized(const char *a, const char *b, size_t length) {
    return std::memcmp(a, b, length) == 0 || EqualsNoCase(a, b);
}

bool EqualsNoCase(const char *a, const char *b) {
    if (!a || !b) return false;
    while (*a && *b) {
        unsigned char x = static_cast<unsigned char>(*a++), y = static_cast<unsigned char>(*b++);
        if (x >= 'a' && x <= 'z') x -= 32;
        if (y >= 'a' && y <= 'z') y -= 32;
        if (x != y) return false;
    }
    return *a == *b;
}

}  // namespace velmora_directory

extern "C" uint64_t DDBReadScopeGeneration(void) {
    using namespace velmora_directory;
    ReadScopeState *scope = ThreadScope;
    if (!scope || scope->depth == 0 || scope->lent || scope->writing) return 0;
    // An open snapshot that the next read would go on using answers at
    // once: a search asks before every entry.
    if (scope->transaction && scope->connection && scope->connection->epoch == PoolEpoch() &&
        scope->connection->store->InTransaction() &&
        MonotonicMs() - scope->startedMs <= ScopeSnapshotMaxMs.load(std::memory_order_relaxed))
        return scope->generation ? scope->publicGeneration : 0;
    // So does one served from the shared cache without a transaction yet.
    if (scope->cacheOnly && scope->connection && scope->connection->epoch == PoolEpoch() &&
        MonotonicMs() - scope->startedMs <= ScopeSnapshotMaxMs.load(std::memory_order_relaxed))
        return scope->generation ? scope->publicGeneration : 0;
    // Otherwise the snapshot a read would begin is begun here.
    Lease lease;
    ReadScopeState *snapshot = lease.state() == LEASE_OK ? lease.Snapshot() : nullptr;
    return snapshot && snapshot->generation ? snapshot->publicGeneration : 0;
}

namespace velmora_directory {
namespace {

void CopyReason(char *reason, unsigned int size, const std::string &text) {
    if (!reason || size == 0) return;
    std::snprintf(reason, size, "%s", text.c_str());
}

// The pool starts afresh on the same target: connections opened from now
// on open whatever the path names now, those in use are closed when they
// come back (their epoch is an old one), and nothing read before is
// served from the shared cache.  Safe while other threads make calls.
void ReopenPool(const FileIdentity &identity) {
    std::vector<Connection *> idle;
    {
        std::lock_guard<std::mutex> lock(PoolMutex);
        idle.swap(IdleConnections);
        Epoch.fetch_add(1);
        OpenConnections = 0;
        OpenIdentity = identity;
        while (WakeFirstWaiter(nullptr)) {
        }
    }
    for (Connection *c : idle) CloseConnection(c);
    ChangeSharedGeneration();
    NoteCommittedWrite();
    ReachableAtUs.store(0);
}

}  // namespace
}  // namespace velmora_directory

extern "C" int DDBReopenIfReplaced(void) {
    using namespace velmora_directory;
    std::string path = PoolPath();
    if (path.empty() || IsPostgresTarget(path)) return 0;
    FileIdentity now = IdentityOf(path);
    {
        std::lock_guard<std::mutex> lock(PoolMutex);
        const FileIdentity &was = OpenIdentity;
        if (now.present == was.present &&
            (!now.present || (now.device == was.device && now.inode == was.inode)))
            return 0;
    }
    std::string name = TargetDisplayName(path);
    if (now.present)
        Report("the directory database " + name +
               " was replaced while in use (another file is at its path now); reopened: "
               "reads from now on come from the file now there");
    else
        Report("the directory database " + name +
               " was removed while in use; reads fail until a database is at its path again");
    ReopenPool(now);
    return 1;
}

extern "C" int DDBCheckReachable(char *reason, unsigned int size) {
    using namespace velmora_directory;
    CopyReason(reason, size, "");
    int64_t at = ReachableAtUs.load(std::memory_order_relaxed);
    if (at != 0 && PreciseUs() - at < kReachableMemoUs) return 1;
    Lease lease;
    if (lease.state() == LEASE_NO_DATABASE) {
        CopyReason(reason, size, "no directory database is open");
        return 0;
    }
    if (lease.state() != LEASE_OK) {
        CopyReason(reason, size, "the directory database cannot be opened");
        return 0;
    }
    // Outside a transaction the snapshot's read is one small statement
    // that reads the database itself (a round trip to a server).
    uint64_t version = 0;
    bool inScope = lease.Snapshot() != nullptr;
    uint64_t position = 0;
    if (!inScope && !lease.store()->StartSnapshot(&version, &position)) {
        CopyReason(reason, size, lease.store()->ErrorText());
        ReachableAtUs.store(0);
        return 0;
    }
    ReachableAtUs.store(PreciseUs());
    return 1;
}

extern "C" void DDBTestSetVersionCheckMs(int ms) {
    velmora_directory::VersionCheckMs.store(ms == 0 ? velmora_directory::kVersionCheckMs
                                                    : (ms < 0 ? -1 : ms));
}

extern "C" void DDBTestSetScopeSnapshotMaxMs(int ms) {
    velmora_directory::ScopeSnapshotMaxMs.store(ms > 0 ? ms
                                                       : velmora_directory::kScopeSnapshotMaxMs);
}
