/*
 * engine.h - the storage engine under the directory services (internal to
 * platform/directory).
 *
 * The directory lives either in one SQLite file (sqlite_store.cpp) or in a
 * PostgreSQL database (postgres_store.cpp); the target named by
 * VELMORA_DIRECTORY chooses (IsPostgresTarget).  Both hold the same
 * schema: table objects (one row per object, names unique without regard
 * to the case of ASCII letters, parent and alias links by id), table
 * attributes (one row per value, kept in order by seq) and table
 * directory_meta (the format name and the schema version).  Everything
 * above this file - the pool and read scopes (store.cpp), the DDB and MSG
 * calls, the administration functions - is written once against
 * StoreConnection and StoreStatement and never sees the engine.
 *
 * Semantics both engines give:
 *   - BeginWrite starts a transaction that excludes every other writer of
 *     the directory (any process, any host) from its start, so its reads
 *     see every earlier commit and it never fails half-way on a lock.
 *   - BeginRead starts a read-only transaction whose reads all see one
 *     snapshot; StartSnapshot fixes that snapshot and gives the data
 *     version seen in it, a number that changes with every commit made
 *     since the connection's previous StartSnapshot (by any connection or
 *     process; with PostgreSQL, on any host feeding the server).
 *   - Every committed change of objects or attributes, by any program
 *     (the services, dirtool, qrtaudit, psql, sqlite3), leaves rows in the
 *     change log (table directory_change_log, filled by triggers): the
 *     object's full name and the attribute (none for the object itself),
 *     under a position that grows with the commit order.  StartSnapshot
 *     gives the highest position its snapshot sees; two snapshots with one
 *     position see one committed state.  A database made before the log
 *     existed gains it (tables and triggers) when it is next opened.
 *   - A failed statement is STEP_ERROR, never an empty result; a failed
 *     statement inside a transaction may end the transaction
 *     (InTransaction then says so) and a Commit without a transaction
 *     fails, so a write never commits a part of itself.
 *
 * Thread safety: a StoreConnection and its statements are used by one
 * thread at a time (the pool's leases); different connections may be used
 * at once.
 */
#ifndef VELMORA_DIRECTORY_ENGINE_H
#define VELMORA_DIRECTORY_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora_directory {

/* Statements every engine prepares once per connection; texts are the
 * engine's own (sqlite_store.cpp, postgres_store.cpp).  Parameters are
 * numbered from 1 and columns from 0 in the order the comments give. */
enum StatementId {
    STMT_READ = 0,       /* values of (1 object name, 2 attribute), alias read through */
    STMT_OBJECT,         /* id, name, class, alias id, alias target name, target class, by 1 name */
    STMT_ENUM,           /* names of children of 1 parent id of 2 class, after 3 name, 4 at most */
    STMT_ENUM_VALUES,    /* as STMT_ENUM, each name with the id it shows and one row per
                            (attribute, value) but the password (NULL, NULL for none), and
                            the name of the object shown */
    STMT_FIND_SHORT,     /* id, name of users (or aliases' target users) by 1 short name */
    STMT_FIND_MAIL,      /* id, name of users by 1 stored mail address */
    STMT_DELETE_ATTR,    /* remove all values of (1 object id, 2 attribute) */
    STMT_INSERT_ATTR,    /* add (1 object id, 2 attribute, 3 seq, 4 value) */
    STMT_READ_BY_ID,     /* values of (1 object id, 2 attribute), no alias step */
    STMT_READ_ALL_BY_ID, /* every (attribute, value) of 1 object id but the password */
    STMT_READ_ALL_BY_NAME,     /* the id 1 name shows, with every (attribute, value) of it,
                                  and that object's name */
    STMT_FIND_CLASS,           /* names of objects of 1 class, at most two */
    STMT_ADMIN_FIND,           /* id, name, class, alias id of 1 name */
    STMT_INSERT_OBJECT,        /* adds (1 name, 2 parent id or NULL, 3 short, 4 class); gives id */
    STMT_SET_ALIAS,            /* object 1's target is 2 */
    STMT_EXPORT_OBJECTS,       /* id, name, class, target name of 1 name (all when ""), with
                                  its subtree when 2 is not 0, in name order */
    STMT_EXPORT_VALUES,        /* every (attribute, value) of 1 object id, password too */
    STMT_COUNT_CHILDREN,       /* objects inside, aliases pointing at 1 id */
    STMT_DELETE_VALUES,        /* every value of 1 object id */
    STMT_DELETE_OBJECT,        /* the object of 1 id */
    STMT_CHECK_OBJECTS,        /* id, name, short, class, parent id, alias id of every object */
    STMT_CHECK_VALUES,         /* object id, attribute, value of every value */
    STMT_WRITE_TARGET,         /* of 1 name: the id whose attributes it shows, that object's name,
                                  and 1 when some alias shows that object (0 when none) */
    STMT_DELETE_ATTR_BY_NAME,  /* remove all values of (the object 1 name shows, 2 attribute) */
    STMT_INSERT_ATTR_BY_NAME,  /* add (the object 1 name shows, 2 attribute, 3 seq, 4 value);
                                  nothing when no object has the name */
    STMT_REPLACE_ATTR_BY_NAME, /* the values of (the object 1 name shows, 2 attribute) become
                                  the list 3, in its order, and the row STMT_WRITE_TARGET
                                  gives for 1; only with an engine that binds lists
                                  (StoreConnection::BindsLists) */
    STMT_ENUM_SHORT,    /* for the objects STMT_ENUM gives (same parameters): every short name
                           of theirs with each user (or alias's target user) of that short name,
                           as STMT_FIND_SHORT gives them: short name, id, name */
    STMT_CHANGES,       /* the change log's rows of positions in (1, 2], in order: position,
                           object name (NULL: anything may have changed), attribute (NULL: the
                           object itself), the object's class now (NULL: gone), and the name of
                           an alias that shows the object (NULL: none; one row per alias) */
    STMT_BULK_BEGIN,    /* inside a write (after SuspendChangeTriggers): its rows are not
                           logged one by one, and one row saying that anything may have
                           changed is logged instead */
    STMT_BULK_END,      /* ends STMT_BULK_BEGIN's effect before the write commits */
    STMT_PRUNE_CHANGES, /* removes log rows written before 1 (seconds since the epoch),
                           the newest row always kept */
    STMT_CHANGE_FLOOR,  /* the lowest position the log still holds (0: empty) */
    STMT_COUNT
};

enum StepResult { STEP_ERROR = -1, STEP_DONE = 0, STEP_ROW = 1 };

/* A prepared statement of one connection.  Binding copies the text.  The
 * texts a column gives stay valid until the next Step or Reset. */
class StoreStatement {
  public:
    virtual ~StoreStatement() = default;
    virtual void BindText(int index, const char *text, size_t length) = 0;
    void BindText(int index, const char *text);
    void BindText(int index, const std::string &text) { BindText(index, text.data(), text.size()); }
    virtual void BindInt(int index, int64_t value) = 0;
    virtual void BindNull(int index) = 0;
    /* The next row, the end, or a failure (the connection's ErrorText
     * tells which). */
    virtual StepResult Step() = 0;
    virtual bool IsNull(int column) = 0;
    /* The column's text, NUL-terminated, with its length ("" for NULL). */
    virtual const char *Text(int column, size_t *length) = 0;
    const char *Text(int column) {
        size_t ignored;
        return Text(column, &ignored);
    }
    std::string String(int column) {
        size_t length;
        const char *p = Text(column, &length);
        return std::string(p, length);
    }
    virtual int64_t Int(int column) = 0;
    /* Ends the current run and clears the bindings. */
    virtual void Reset() = 0;
    /* True while a run has rows left that nobody fetched. */
    virtual bool Busy() = 0;
    /* Inside a write whose statements go to the server together (see
     * StoreConnection::BeginWrite): sends the bound statement now, as part
     * of the write, and keeps its rows for after the Commit, so that the
     * write needs no round trip of its own for it; Step then gives them
     * (STEP_ERROR when the write failed).  False when the engine runs
     * statements one by one: Step runs it as usual. */
    virtual bool SendAhead() { return false; }
    /* Binds a list of texts as one parameter (see BindsLists). */
    virtual void BindTextList(int index, const std::vector<std::string> &values) {
        (void)index;
        (void)values;
    }
};

/* One connection to the directory's storage. */
class StoreConnection {
  public:
    virtual ~StoreConnection() = default;
    /* The statement, prepared on first use, reset and unbound; nullptr
     * when it cannot be prepared (ErrorText says why). */
    virtual StoreStatement *Statement(StatementId id) = 0;
    virtual bool BeginWrite() = 0;
    /* A statement for id besides the one Statement gives, for a write that
     * sends several statements of one kind ahead (StoreStatement::SendAhead),
     * each keeping its own rows: the caller's, deleted after the write's
     * Commit or Rollback.  nullptr when the engine runs statements one by
     * one (or id cannot be prepared). */
    virtual StoreStatement *SeparateStatement(StatementId id) {
        (void)id;
        return nullptr;
    }
    /* After a BeginWrite, or a statement of its write, that failed: true
     * when another writer held the directory's write lock for the whole of
     * the engine's wait (WriteLockWaitMs; nothing is damaged, a later write
     * may work).  Engines that cannot tell: false. */
    virtual bool WriteLockTimedOut() { return false; }
    virtual bool BeginRead() = 0;
    /* Inside BeginRead's transaction: fixes the snapshot and gives its data
     * version and its change log position (see the top of this file).
     * False when it cannot. */
    virtual bool StartSnapshot(uint64_t *version, uint64_t *position) = 0;
    /* True when StartSnapshot's data version is one number for one
     * committed state on every connection (a counter in the database that
     * every commit advances), so that versions read on different
     * connections compare; false when it is the connection's own (SQLite). */
    virtual bool SharesDataVersion() { return false; }
    virtual bool Commit() = 0;
    /* After a write's Commit succeeded: the change position the commit
     * made, and the one the write began on (the state it committed is that
     * one with this write's changes alone); 0 when the engine cannot tell. */
    virtual uint64_t WriteVersion() { return 0; }
    virtual uint64_t WriteBase() { return WriteVersion() > 0 ? WriteVersion() - 1 : 0; }
    virtual bool Rollback() = 0;
    /* True while a transaction is open on the connection. */
    virtual bool InTransaction() = 0;
    /* False once the connection is beyond use (the server went away): the
     * pool then closes it instead of keeping it. */
    virtual bool Healthy() = 0;
    /* True when one statement for many objects beats one per object (a
     * server a round trip away); false for a library in the process, whose
     * point reads cost less than the larger statement. */
    virtual bool PrefersBatches() = 0;
    /* True when statements take a list of texts as one parameter
     * (StoreStatement::BindTextList): a write then replaces an attribute's
     * values in one statement that leaves the unchanged ones in place,
     * instead of removing all of them and adding each again. */
    virtual bool BindsLists() { return false; }
    /* After a bulk change (an import): brings the engine's statistics of
     * the tables up to date, so that its plans fit the new size at once
     * rather than after the server's own next look.  Best effort: nothing
     * written depends on it. */
    virtual void RefreshStatistics() {}
    /* Before a bulk change (an import) on this connection: lets the engine
     * hold the whole change in memory rather than spill and re-read pages
     * once per object.  The connection is not kept after it (an
     * administration call's own).  Best effort. */
    virtual void PrepareBulkWrite() {}
    /* Around a bulk change logged as one change of everything
     * (STMT_BULK_BEGIN): turns the engine's row-by-row logging off for this
     * connection (SQLite: its triggers), and on again.  Engines that mark
     * the transaction in STMT_BULK_BEGIN instead: nothing. */
    virtual void SuspendChangeTriggers(bool suspend) { (void)suspend; }
    /* Ends every statement's run left part-way through (a connection goes
     * back to the pool: an unfinished SQLite SELECT would keep its
     * snapshot). */
    virtual void FinishStatements() = 0;
    /* The last failure, in one line, naming the database. */
    virtual std::string ErrorText() = 0;
    /* The database as messages name it (never a password). */
    virtual std::string DisplayName() = 0;
    /* Appends the engine's own consistency findings (SQLite's integrity
     * check) to *problems; false with *error when the check cannot run. */
    virtual bool CheckStorage(std::vector<std::string> *problems, std::string *error) = 0;
};

/* True when target is a PostgreSQL connection string: a URI
 * (postgresql://..., postgres://...) or key=value words; anything else is
 * the path of a SQLite file. */
bool IsPostgresTarget(const std::string &target);

/* The target as messages name it: a path as it is, a connection string as
 * host, port and database without its password. */
std::string TargetDisplayName(const std::string &target);

/* Opens a connection to target.  With create, a missing directory (file,
 * or schema in the database) is made.  A database that is not a directory
 * of ours is refused.  Returns the connection (the caller's to delete), or
 * nullptr with *error set to the reason (without the target's name). */
StoreConnection *OpenStore(const std::string &target, bool create, std::string *error);

/* 1 when target holds a directory (a file or a schema), 0 when not, -1
 * when that cannot be told (*error). */
int StoreExists(const std::string &target, std::string *error);

/* Removes a directory that OpenStore just created at target and that holds
 * nothing yet (a failed first import leaves nothing behind). */
void RemoveNewStore(const std::string &target);

/* The engines' own halves of the above. */
StoreConnection *OpenSqliteStore(const std::string &path, bool create, std::string *error);
int SqliteStoreExists(const std::string &path);
void RemoveNewSqliteStore(const std::string &path);
StoreConnection *OpenPostgresStore(const std::string &conninfo, bool create, std::string *error);
int PostgresStoreExists(const std::string &conninfo, std::string *error);
void RemoveNewPostgresStore(const std::string &conninfo);
std::string PostgresDisplayName(const std::string &conninfo);

/* How long a writer waits for another writer's lock before its write fails
 * with WriteLockTimedOut: ten seconds, or the tests' shorter wait
 * (DDBTestSetBusyTimeout), as it was when the connection was opened. */
int WriteLockWaitMs();

/* A change log position is a row of the log in its low bits and, above
 * kPositionSchemaShift, a count of the changes of the schema (SQLite's
 * schema version; 0 with PostgreSQL): a change the log cannot show (a
 * table dropped, the triggers with it) moves the position past every
 * earlier one at once, and whoever reads the log starts afresh. */
constexpr int kPositionSchemaShift = 40;
inline uint64_t LogRowOf(uint64_t position) {
    return position & ((uint64_t(1) << kPositionSchemaShift) - 1);
}
inline uint64_t SchemaOf(uint64_t position) { return position >> kPositionSchemaShift; }

/* The value that marks a database as a directory of ours, and the schema
 * version this build writes. */
extern const char *const kFormatName;
extern const char *const kSchemaVersion;

}  // namespace velmora_directory

#endif
