/*
 * store.h - the connection pool and read scopes under the directory and
 * messaging services (internal to platform/directory).
 *
 * The storage itself is an engine behind engine.h: one SQLite file, or a
 * PostgreSQL database, as VELMORA_DIRECTORY names it.  The DDB and MSG
 * calls take a connection from a process-wide pool for the length of one
 * operation, so any number of threads may call at once; each pooled
 * connection is used by one thread at a time and keeps its prepared
 * statements.  The administration functions (directory_admin.h) open their
 * own connection with OpenStore.
 *
 * Read scopes (DDBBeginReadScope): while a thread is inside one, the
 * connection it first leases stays with the thread until the outermost
 * scope ends, with one read-only transaction open on it, so every Lease
 * the thread takes meanwhile shares one snapshot and its locking cost.  The
 * scope's state (ReadScopeState) is the thread's own and never touched by
 * another thread.
 *
 * The pool is bounded (four connections per CPU the process may use, 16
 * to 32): a thread that holds no connection waits for one at the bound
 * (waiters are served in order), a thread that holds one already gets an
 * extra one that is closed when it comes back, so no two threads can wait
 * for each other.
 *
 * Locking: PoolMutex (in store.cpp) guards the pool's idle list, its
 * waiters, its connection count, its target and its epoch; it is never held
 * while a statement runs.  The shared object cache has its own locks
 * (object_cache.cpp).
 */
#ifndef VELMORA_DIRECTORY_STORE_H
#define VELMORA_DIRECTORY_STORE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "directory.h"
#include "engine.h"

namespace velmora_directory {

/* The attribute that holds a user's password hash; never read out. */
extern const char *const kPasswordAttribute;

/* The directory the programs use: VELMORA_DIRECTORY when set and not
 * empty (a path, or a PostgreSQL connection string), else
 * /var/lib/velmora/directory.db. */
std::string DirectoryPathFromEnvironment();

static_assert(STMT_COUNT <= 32, "statementsUsed holds one bit per statement");

/* A pooled connection: one thread at a time. */
struct Connection {
    StoreConnection *store = nullptr;
    /* Bit i set: statement i was handed out since the bits were last
     * cleared (a lease ends by finishing just those). */
    uint32_t statementsUsed = 0;
    uint64_t epoch = 0;
};

/* Opens the pool on target (closing any earlier one).  Returns 1 when the
 * database is usable; otherwise reports the reason once, on standard error
 * and syslog, naming the database, and returns 0 (the services then find
 * no objects). */
int OpenPool(const std::string &target);
/* Closes every idle pooled connection; connections still leased are closed
 * when they come back.  No call may be in flight in another thread. */
void ClosePool();
/* The target of the open pool's database ("" when none). */
std::string PoolPath();
/* Changes every time the pool is opened or closed. */
uint64_t PoolEpoch();

enum LeaseState { LEASE_OK, LEASE_NO_DATABASE, LEASE_ERROR };

/* Objects a read scope remembers by name: small, because a scope covers
 * one user (or one short batch of users) and the containers above them. */
constexpr int kScopeCacheSize = 8;
/* Names a lookup tries byte for byte before it hashes: an entry's user and
 * the containers above it. */
constexpr int kScopeRecentNames = 4;

/* One object looked up inside the current snapshot. */
struct ScopeCachedObject {
    bool used = false;
    uint32_t hash = 0; /* of the name folded to upper case */
    size_t length = 0;
    int found = 0;           /* 1: exists, 0: no such object */
    int64_t effectiveId = 0; /* the object whose attributes it shows */
    uint64_t lastUse = 0;
    char name[DDB_MAX_NAME] = {};
};

/* The values of objects read in a snapshot are kept in a small arena: an
 * entry reads about ten attributes of one user, and one statement for all
 * of them (and for the lookup of its name) costs less than ten.  An object
 * whose values do not fit in half the arena is read attribute by
 * attribute. */
constexpr size_t kScopeArenaBytes = 32768;
constexpr int kScopeRows = 1024;
constexpr int kScopeValueObjects = 8;

/* One (attribute, value) row in the arena: offsets and lengths of two
 * NUL-terminated texts (a read compares the name's length before the
 * name). */
struct ScopeValueRow {
    uint16_t name = 0;
    uint16_t value = 0;
    uint16_t nameLength = 0;
    uint16_t valueLength = 0;
};

/* The values of one object in the current snapshot. */
struct ScopeObjectValues {
    bool used = false;
    int64_t id = 0;
    bool loaded = false;   /* rows [firstRow, firstRow + rowCount) are all its values */
    bool tooLarge = false; /* does not fit: always read by point */
    int firstRow = 0;
    int rowCount = 0;
    uint64_t lastUse = 0;
};

/* Names an enumeration handed out, one after the other, inside a caller's
 * scope whose values have not been read yet: with a server a round trip
 * away, the scope's first read of a user the cache does not keep brings
 * the values of them all in one statement (ddb.cpp), on the scope's own
 * connection, instead of the enumeration bringing them while its caller
 * holds up every other reader of the list. */
constexpr size_t kScopeEnumClassMax = 64;
struct ScopeEnumRange {
    bool pending = false;
    int64_t parentId = 0;
    int count = 0;
    char className[kScopeEnumClassMax] = {};
    char after[DDB_MAX_NAME] = {}; /* the name before the first ("" for the list's start) */
    char last[DDB_MAX_NAME] = {};  /* the last name handed out */
};

/* A thread's read scope (see the top of this file).  Only its own thread
 * reads or writes it. */
struct ReadScopeState {
    int depth = 0;                    /* Begin calls not yet ended */
    Connection *connection = nullptr; /* held from the scope's first lease to its end */
    bool transaction = false;         /* the read transaction is open on connection */
    bool cacheOnly = false;           /* served from the shared cache, no transaction yet */
    bool writing = false;             /* a write runs on connection: no read transaction */
    bool lent = false;                /* a Lease uses connection right now */
    int64_t startedMs = 0;            /* when the transaction began (monotonic) */
    uint64_t generation = 0;          /* of the snapshot for the shared cache; 0: not used */
    uint64_t publicGeneration = 0;    /* DDBReadScopeGeneration's (changes with every version) */
    uint64_t version = 0;             /* the change log position it reads (with a generation) */
    uint64_t uses = 0;                /* clock of the cache's least-recently-used choice */
    ScopeCachedObject cache[kScopeCacheSize];
    /* Slots of the names found or cached last, the latest first. */
    int recentFound[kScopeRecentNames] = {};
    ScopeObjectValues objects[kScopeValueObjects];
    /* The entry of objects given out last: an entry's reads ask for one
     * object several times in a row. */
    int lastObject = 0;
    ScopeValueRow rows[kScopeRows];
    int rowsUsed = 0;
    size_t arenaUsed = 0;
    ScopeEnumRange enumRange;
    char arena[kScopeArenaBytes];
};

/* A connection taken from the pool for one operation and given back by the
 * destructor.  Inside a read scope it is the scope's connection, lent for
 * the operation and kept by the scope afterwards. */
/* Lease's tag for a connection of the lease's own (see below). */
struct OwnConnection {};

class Lease {
  public:
    Lease();
    /* A connection of its own even inside a read scope (the scope keeps
     * its own), for a holder that keeps it across calls (a write batch);
     * the lease must end on the thread that made it. */
    explicit Lease(OwnConnection);
    ~Lease();
    Lease(const Lease &) = delete;
    Lease &operator=(const Lease &) = delete;
    LeaseState state() const { return state_; }
    /* The statement, prepared on first use, reset and unbound; nullptr when
     * it cannot be prepared (reported). */
    StoreStatement *Statement(StatementId id);
    StoreConnection *store() const { return connection_ ? connection_->store : nullptr; }
    /* The thread's scope when this lease reads inside its open snapshot
     * (its object cache may then be used), else nullptr. */
    ReadScopeState *Snapshot() const;

  private:
    void BeginCachedScopeTransaction();

    Connection *connection_ = nullptr;
    LeaseState state_ = LEASE_NO_DATABASE;
    ReadScopeState *scope_ = nullptr; /* set when the connection is the scope's */
};

/* The calling thread's scope while it is inside one, else nullptr. */
ReadScopeState *CurrentReadScope();

/* The calling thread's side of DDBBeginReadScope / DDBEndReadScope. */
int BeginReadScope();
int EndReadScope();
/* The calling thread's side of DDBReleaseReadScope. */
int ReleaseReadScope();

/* A change was committed through this process (a write of the pool's, or
 * of the administration functions): its next scope reads the change
 * position instead of trusting the last one read (see SharedGeneration). */
void NoteCommittedWrite();
/* The same for a write of the pooled connections that committed, made on
 * position base and committed at position version (StoreConnection::
 * WriteBase / WriteVersion; 0: unknown), of attribute of the object
 * written (nullptr: none); aliased whether an alias shows that object.
 * When base is the position caught up, the write's are the only changes
 * in between: the object is dropped and noted and the position advances
 * without a read of the log (a run of writes, the audit's, then costs no
 * catch-up each). */
void NoteOwnWrite(uint64_t base, uint64_t version, const char *written, const char *attribute,
                  bool aliased);

/* Ends the calling thread's scope snapshot, if one is open, so that the
 * next read inside the scope starts a new one (and sees what the thread
 * itself just committed).  Called after a change committed on another
 * connection (the administration functions). */
void RenewReadScopeSnapshot();

/* Held around a write made through the pooled connections: the scope's
 * read transaction (if any) is ended first, because a write cannot start
 * inside it, and the scope's connection then carries the write's own
 * transaction.  The next read after the write starts a fresh snapshot. */
class ScopeWrite {
  public:
    ScopeWrite();
    ~ScopeWrite();
    ScopeWrite(const ScopeWrite &) = delete;
    ScopeWrite &operator=(const ScopeWrite &) = delete;

  private:
    ReadScopeState *scope_ = nullptr;
};

/* A read scope for the length of one library call that makes several
 * queries: they then share one transaction (nesting inside a caller's
 * scope costs nothing). */
class ScopedRead {
  public:
    ScopedRead() : entered_(BeginReadScope() == 1) {}
    ~ScopedRead() {
        if (entered_) EndReadScope();
    }
    ScopedRead(const ScopedRead &) = delete;
    ScopedRead &operator=(const ScopedRead &) = delete;

  private:
    bool entered_;
};

/* Inside an open snapshot: the cached answer for fullName (1 found, with
 * *effectiveId, or 0 not found), or -1 when the cache does not know it.
 * Also gives the name's FoldedHash and length, for the calls that follow
 * a miss. */
int FindCachedObject(ReadScopeState *scope, const char *fullName, int64_t *effectiveId,
                     uint32_t *hash, size_t *length);
/* Remembers the answer for fullName in the snapshot's cache (ignored for
 * names that do not fit). */
void CacheObject(ReadScopeState *scope, const char *fullName, int found, int64_t effectiveId);
/* The same with the name's FoldedHash and length known already. */
void CacheObject(ReadScopeState *scope, const char *fullName, uint32_t hash, size_t length,
                 int found, int64_t effectiveId);

/* FNV-1a over name folded to upper case, as the NOCASE names compare;
 * *length gets the name's length. */
uint32_t FoldedHash(const char *name, size_t *length);

/* The shared object cache (object_cache.cpp): whole objects (name, the id
 * whose attributes it shows, every value but the password) read inside
 * scope snapshots, kept across scopes and threads so that the users that
 * searches return again and again are not read from SQLite each time.
 *
 * Each entry carries the generation and the change log position of the
 * snapshot it was read in.  A scope snapshot learns its position when it
 * starts (StoreConnection::StartSnapshot).  The process remembers the
 * position it has caught up with: a snapshot at that position takes the
 * current generation; one at a later position first catches up (store.cpp,
 * CatchUp): it reads the log rows in between inside its own snapshot,
 * drops each object they name (and the aliases that show it) from the
 * cache and notes it in the change table, and the position caught up
 * advances while the generation stays.  A log row for everything (a bulk
 * import), a catch-up that cannot be read or one too long advances the
 * generation instead: nothing kept before is served again.  An entry is
 * served to a snapshot of its generation whose position is not older than
 * the entry's: the object has not changed since it was read, or the drop
 * would have removed it.  Entries are kept only from snapshots at the
 * position caught up (SetSharedDataVersion), so a snapshot that began
 * before a change never stores what the change replaced.
 *
 * With PostgreSQL, where reading the position is a round trip to the
 * server, a scope that begins within a few milliseconds of a read that
 * found the position caught up takes it without asking the server
 * (ReadScopeState::cacheOnly) and begins its transaction only at its first
 * statement, whose snapshot then checks the position again (the scope
 * stops using the cache when it changed).  Such a scope may miss another
 * program's commit of the last few milliseconds, never one of this
 * process (NoteCommittedWrite).
 * Thread safety: any thread; the slots are under sharded mutexes. */
uint64_t SharedGeneration();
/* Advances the counter: every entry kept so far stops being served. */
void ChangeSharedGeneration();
/* Copies the object fullName (hash and length from FoldedHash) of the
 * snapshot's generation into the scope's arena, as rows [*firstRow,
 * *firstRow + *rowCount), with *id.  1 when found, 0 when not (or when
 * the arena has no room for it; callers make room first). */
int FetchSharedObject(uint64_t generation, const char *fullName, uint32_t hash, size_t length,
                      ReadScopeState *scope, int64_t *id, int *firstRow, int *rowCount,
                      char *known = nullptr);
/* Keeps the object's rows (of the scope's arena) for later snapshots of
 * the same generation, replacing whatever its slot held; objects larger
 * than half an arena are not kept.  known is the name the directory knows
 * the object by (an alias's target's), or nullptr; FetchSharedObject gives
 * it back into known (DDB_MAX_NAME bytes; "" when it was not given). */
void StoreSharedObject(uint64_t generation, const char *fullName, uint32_t hash, size_t length,
                       int64_t id, const ReadScopeState *scope, int firstRow, int rowCount,
                       const char *known);
/* Drops every entry and releases the table (the pool is closing: no call
 * in flight). */
void ClearSharedObjects();
/* Drops the object fullName (every generation). */
void DropSharedObject(const char *fullName);
/* The change position caught up with: an object read in a scope of
 * another position is not kept, and one kept from a later position is not
 * served to a scope of an earlier one. */
void SetSharedDataVersion(uint64_t version);

/* The change table (change_table.cpp): the objects changed lately, by
 * the hash of their name (ObjectNameHash), each with the last change log
 * position of any change and of one that counts (not to an ignored
 * attribute).  Filled by the scope that catches up with the log
 * (store.cpp: one thread at a time, under its catch-up lock); read by any
 * thread without a lock. */
uint64_t ObjectNameHash(const char *fullName);
/* Drops everything known: the table starts again knowing the changes
 * after position.  False when out of memory (then nothing is known). */
bool ResetChangeTable(uint64_t position);
/* Notes a change of fullName at position; false when the table has no
 * room (reset it). */
bool NoteChangedObject(const char *fullName, bool counts, uint64_t position);
/* True when the table is past the fill at which it must be reset. */
bool ChangeTableFull();
/* True when the object had no change (countedOnly: none that counts)
 * after position since, as far as the positions caught up go. */
bool ObjectUnchanged(uint64_t hash, bool countedOnly, uint64_t since);
/* True for an attribute of DDBIgnoreAttributeChanges. */
bool IsIgnoredAttribute(const char *attribute);

/* Reports a storage failure (standard error and syslog), at most a few
 * times per process so that a broken database cannot flood the log. */
void ReportStorageError(const char *what, StoreConnection *store);
/* Reports a configuration problem once per open of the pool: key names the
 * problem so that the same one is not repeated. */
void ReportOnce(const char *key, const char *message);

/* Full name for name under context: a name beginning with a backslash is
 * full already, "." is the context, anything else is context + "\" + name.
 * False when there is no full name (relative without a context, or longer
 * than size - 1). */
bool ResolveName(const char *name, const char *context, char *out, size_t size);
/* True for a well-formed full name: "\A\B...", no empty component, no
 * control character, shorter than DDB_MAX_NAME. */
bool IsValidFullName(const std::string &name);
/* The part after the last backslash (all of name when it has none). */
std::string ShortName(const std::string &name);
/* The part before the last backslash ("" for a top-level name). */
std::string ParentName(const std::string &name);
/* ASCII case-insensitive equality. */
bool EqualsNoCase(const char *a, const char *b);
/* The same for two texts of length bytes each (a quick byte comparison
 * first: names are nearly always asked for in their stored spelling). */
bool EqualsNoCaseSized(const char *a, const char *b, size_t length);

/* Password hashes in the text form {PBKDF2-SHA512}<iterations>$<salt>$<hash>. */
/* The iteration count for new hashes: VELMORA_PBKDF2_ITERATIONS when it is
 * a number in range, else the default. */
int PasswordIterations();
/* Hashes password with a fresh random salt; "" when OpenSSL fails. */
std::string HashPassword(const std::string &password, int iterations);
/* True when stored is in a scheme we store ({PBKDF2-SHA512}) and well
 * formed (cost within the cap). */
bool IsSupportedPasswordHash(const std::string &stored);
/* True when stored looks like some "{SCHEME}..." value. */
bool LooksLikeSchemeValue(const std::string &stored);
/* True when password matches the stored hash; constant-time comparison,
 * the cost read from the hash is capped, an empty password never matches. */
bool VerifyPasswordHash(const std::string &stored, const char *password);

std::string Base64Encode(const std::string &bytes);
/* False on any character outside the alphabet or a bad length/padding. */
bool Base64Decode(const std::string &text, std::string *bytes);

}  // namespace velmora_directory

#endif
