// The directory in one SQLite file: schema, statement texts, opening, and
// the StoreConnection over a sqlite3 handle (see engine.h).
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"

namespace velmora_directory {

namespace {

// Statement texts, by StatementId.  The objects table's name column and the
// attributes table's name column compare without regard to case, so the
// "=" below use the unique index and the primary key.
const char *const kStatementText[STMT_COUNT] = {
    // STMT_READ: an alias has no attributes of its own; it reads its target's.
    "SELECT a.value FROM objects o JOIN attributes a"
    " ON a.object_id = IFNULL(o.alias_id, o.id) AND a.name = ?2"
    " WHERE o.name = ?1 ORDER BY a.seq",
    // STMT_OBJECT
    "SELECT o.id, o.name, o.class, o.alias_id, t.name, t.class FROM objects o"
    " LEFT JOIN objects t ON t.id = o.alias_id WHERE o.name = ?1",
    // STMT_ENUM: ?1 parent id, ?2 class, ?3 the last name returned, ?4 batch size
    "SELECT o.name FROM objects o LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE o.parent_id = ?1 AND o.name > ?3"
    " AND (o.class = ?2 OR (o.alias_id IS NOT NULL AND t.class = ?2))"
    " ORDER BY o.name LIMIT ?4",
    // STMT_ENUM_VALUES
    "WITH batch AS (SELECT o.name, IFNULL(o.alias_id, o.id) AS shown,"
    " IFNULL(t.name, o.name) AS known FROM objects o LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE o.parent_id = ?1 AND o.name > ?3"
    " AND (o.class = ?2 OR (o.alias_id IS NOT NULL AND t.class = ?2))"
    " ORDER BY o.name LIMIT ?4)"
    " SELECT b.name, b.shown, a.name, a.value, b.known FROM batch b LEFT JOIN attributes a"
    " ON a.object_id = b.shown AND a.name <> 'userPassword' ORDER BY b.name, a.name, a.seq",
    // STMT_FIND_SHORT: the user's id (an alias's target), and its full name
    "SELECT IFNULL(t.id, o.id), IFNULL(t.name, o.name) FROM objects o"
    " LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE o.short = ?1 AND (o.class = 'User' OR t.class = 'User')",
    // STMT_FIND_MAIL: the IN term repeats the partial index's condition
    // word for word, which is what lets SQLite use that index.
    "SELECT o.id, o.name FROM attributes a JOIN objects o ON o.id = a.object_id"
    " WHERE a.name IN ('Internet EMail Address', 'Velmora:EMail Address')"
    " AND a.value = ?1 COLLATE NOCASE AND o.class = 'User'",
    // STMT_DELETE_ATTR
    "DELETE FROM attributes WHERE object_id = ?1 AND name = ?2",
    // STMT_INSERT_ATTR
    "INSERT INTO attributes(object_id, name, seq, value) VALUES(?1, ?2, ?3, ?4)",
    // STMT_READ_BY_ID
    "SELECT value FROM attributes WHERE object_id = ?1 AND name = ?2 ORDER BY seq",
    // STMT_READ_ALL_BY_ID: in key order, so each attribute's values come
    // together and in their order.  "<>" compares without regard to case,
    // as the column does.
    "SELECT name, value FROM attributes WHERE object_id = ?1 AND name <> 'userPassword'"
    " ORDER BY name, seq",
    // STMT_READ_ALL_BY_NAME: one row per value (of the alias's target for
    // an alias), or one row with NULL attribute columns for an object
    // without values; no row when there is no such object.
    "SELECT IFNULL(o.alias_id, o.id), a.name, a.value, IFNULL(t.name, o.name)"
    " FROM objects o LEFT JOIN objects t ON t.id = o.alias_id LEFT JOIN attributes a"
    " ON a.object_id = IFNULL(o.alias_id, o.id) AND a.name <> 'userPassword'"
    " WHERE o.name = ?1 ORDER BY a.name, a.seq",
    // STMT_FIND_CLASS
    "SELECT name FROM objects WHERE class = ?1 LIMIT 2",
    // STMT_ADMIN_FIND
    "SELECT id, name, class, alias_id FROM objects WHERE name = ?1",
    // STMT_INSERT_OBJECT
    "INSERT INTO objects(name, parent_id, short, class) VALUES(?1, ?2, ?3, ?4) RETURNING id",
    // STMT_SET_ALIAS
    "UPDATE objects SET alias_id = ?2 WHERE id = ?1",
    // STMT_EXPORT_OBJECTS
    "SELECT o.id, o.name, o.class, t.name FROM objects o"
    " LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE ?1 = '' OR o.name = ?1"
    " OR (?2 AND substr(o.name, 1, length(?1) + 1) = (?1 || '\\') COLLATE NOCASE)"
    " ORDER BY o.name",
    // STMT_EXPORT_VALUES
    "SELECT name, value FROM attributes WHERE object_id = ?1 ORDER BY name, seq",
    // STMT_COUNT_CHILDREN
    "SELECT (SELECT count(*) FROM objects WHERE parent_id = ?1),"
    " (SELECT count(*) FROM objects WHERE alias_id = ?1)",
    // STMT_DELETE_VALUES
    "DELETE FROM attributes WHERE object_id = ?1",
    // STMT_DELETE_OBJECT
    "DELETE FROM objects WHERE id = ?1",
    // STMT_CHECK_OBJECTS
    "SELECT id, name, short, class, parent_id, alias_id FROM objects",
    // STMT_CHECK_VALUES
    "SELECT object_id, name, value FROM attributes",
    // STMT_WRITE_TARGET
    "SELECT IFNULL(t.id, o.id), IFNULL(t.name, o.name),"
    " EXISTS (SELECT 1 FROM objects a WHERE a.alias_id = IFNULL(t.id, o.id))"
    " FROM objects o LEFT JOIN objects t ON t.id = o.alias_id WHERE o.name = ?1",
    // STMT_DELETE_ATTR_BY_NAME
    "DELETE FROM attributes WHERE name = ?2"
    " AND object_id = (SELECT IFNULL(alias_id, id) FROM objects WHERE name = ?1)",
    // STMT_INSERT_ATTR_BY_NAME
    "INSERT INTO attributes(object_id, name, seq, value)"
    " SELECT IFNULL(alias_id, id), ?2, ?3, ?4 FROM objects WHERE name = ?1",
    // STMT_REPLACE_ATTR_BY_NAME: not used (SQLite binds no lists; a write
    // adds its values one statement each, in the process).
    "SELECT NULL",
    // STMT_ENUM_SHORT
    "WITH batch AS (SELECT o.short FROM objects o LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE o.parent_id = ?1 AND o.name > ?3"
    " AND (o.class = ?2 OR (o.alias_id IS NOT NULL AND t.class = ?2))"
    " ORDER BY o.name LIMIT ?4)"
    " SELECT u.short, IFNULL(ut.id, u.id), IFNULL(ut.name, u.name) FROM objects u"
    " LEFT JOIN objects ut ON ut.id = u.alias_id"
    " WHERE u.short IN (SELECT short FROM batch) AND (u.class = 'User' OR ut.class = 'User')",
    // STMT_CHANGES: objects.name is the left side, so its NOCASE index serves.
    "SELECT l.seq, l.object_name, l.attribute, t.class, a.name FROM directory_change_log l"
    " LEFT JOIN objects t ON t.name = l.object_name LEFT JOIN objects a ON a.alias_id = t.id"
    " WHERE l.seq > ?1 AND l.seq <= ?2 ORDER BY l.seq",
    // STMT_BULK_BEGIN: the connection's triggers are off (SuspendChangeTriggers).
    "INSERT INTO directory_change_log(object_name, attribute) VALUES(NULL, NULL)",
    // STMT_BULK_END
    "SELECT NULL",
    // STMT_PRUNE_CHANGES
    "DELETE FROM directory_change_log WHERE at < ?1"
    " AND seq < (SELECT max(seq) FROM directory_change_log)",
    // STMT_CHANGE_FLOOR
    "SELECT IFNULL(min(seq), 0) FROM directory_change_log",
};

// The change log (engine.h): one row per changed object or attribute,
// written by triggers so that every program's changes are in it.  seq is
// the position: SQLite has one writer at a time, so positions grow in the
// order of the commits, and the newest row is never deleted.  A bulk change (a large import) turns
// its own connection's triggers off (SuspendChangeTriggers) and logs one row for everything instead
// of millions.  Made with IF NOT EXISTS, so that the same text upgrades a database made before the
// log existed.
#define LOG_ROW "INSERT INTO directory_change_log(object_name, attribute) "
#define OWNER(row) "(SELECT name FROM objects WHERE id = " row ".object_id)"
const char *const kChangeLogSchema =
    "CREATE TABLE IF NOT EXISTS directory_change_log("
    " seq INTEGER PRIMARY KEY,"
    " object_name TEXT,"
    " attribute TEXT,"
    " at INTEGER NOT NULL DEFAULT (CAST(strftime('%s', 'now') AS INTEGER)));"
    // The newest row always stays, whoever deletes rows: the next row's
    // number then never goes back to one a reader has seen.  (AUTOINCREMENT
    // would too, at a second write per row, a third of the audit's time.)
    "CREATE TRIGGER IF NOT EXISTS directory_change_log_kept BEFORE DELETE ON directory_change_log"
    " WHEN OLD.seq = (SELECT max(seq) FROM directory_change_log)"
    " BEGIN SELECT RAISE(IGNORE); END;"
    "CREATE TRIGGER IF NOT EXISTS objects_logged_insert AFTER INSERT ON objects"
    " BEGIN " LOG_ROW "VALUES(NEW.name, NULL); END;"
    "CREATE TRIGGER IF NOT EXISTS objects_logged_delete AFTER DELETE ON objects"
    " BEGIN " LOG_ROW "VALUES(OLD.name, NULL); END;"
    "CREATE TRIGGER IF NOT EXISTS objects_logged_update AFTER UPDATE ON objects"
    " BEGIN " LOG_ROW "VALUES(OLD.name, NULL);"
    " " LOG_ROW "SELECT NEW.name, NULL WHERE NEW.name <> OLD.name; END;"
    "CREATE TRIGGER IF NOT EXISTS attributes_logged_insert AFTER INSERT ON attributes"
    " BEGIN " LOG_ROW "VALUES(" OWNER("NEW") ", NEW.name); END;"
    "CREATE TRIGGER IF NOT EXISTS attributes_logged_delete AFTER DELETE ON attributes"
    " BEGIN " LOG_ROW "VALUES(" OWNER("OLD") ", OLD.name); END;"
    "CREATE TRIGGER IF NOT EXISTS attributes_logged_update AFTER UPDATE ON attributes"
    " BEGIN " LOG_ROW "VALUES(" OWNER("OLD") ", OLD.name);"
    " " LOG_ROW "SELECT " OWNER("NEW") ", NEW.name"
    " WHERE NEW.object_id <> OLD.object_id OR NEW.name <> OLD.name; END;";

#undef LOG_ROW
#undef OWNER

const char *const kSchema =
    "CREATE TABLE directory_meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE objects("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL UNIQUE COLLATE NOCASE,"
    " parent_id INTEGER,"
    " short TEXT NOT NULL COLLATE NOCASE,"
    " class TEXT NOT NULL COLLATE NOCASE,"
    " alias_id INTEGER);"
    "CREATE INDEX objects_parent ON objects(parent_id, name);"
    "CREATE INDEX objects_short ON objects(short);"
    "CREATE INDEX objects_alias ON objects(alias_id) WHERE alias_id IS NOT NULL;"
    "CREATE TABLE attributes("
    " object_id INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE,"
    " seq INTEGER NOT NULL,"
    " value TEXT NOT NULL,"
    " PRIMARY KEY(object_id, name, seq)) WITHOUT ROWID;"
    "CREATE INDEX attributes_mail ON attributes(value COLLATE NOCASE)"
    " WHERE name IN ('Internet EMail Address', 'Velmora:EMail Address');";

// Each connection's own page cache, in KiB (a negative cache_size).  The
// file is not mapped: every connection's mapping counts in full in the
// process's resident memory once it has touched the file, and with the
// shared object cache answering most reads a connection reads few pages.
#define VELMORA_CACHE_KIB "2048"
// The page cache of a bulk change (an import): the whole change stays in
// memory until its commit.  With the readers' small cache a million-user
// import wrote and read back each page many times over (three writes per
// object), more than doubling its time.
#define VELMORA_BULK_CACHE_KIB "1048576"

bool ExecText(sqlite3 *db, const char *sql, std::string *error) {
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (error) *error = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
}

// "" when db is a directory of ours, else the reason.
std::string CheckFormat(sqlite3 *db) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM directory_meta WHERE key = 'format'", -1, &st,
                           nullptr) != SQLITE_OK) {
        std::string why = sqlite3_errmsg(db);
        if (why.find("no such table") != std::string::npos) return "not a directory database";
        return why;
    }
    std::string result = "not a directory database";
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        const unsigned char *v = sqlite3_column_text(st, 0);
        if (v && std::strcmp(reinterpret_cast<const char *>(v), kFormatName) == 0) result = "";
    } else if (rc != SQLITE_DONE) {
        result = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    return result;
}

// A directory made before the change log existed gains it here, in one
// transaction that adds the table and its triggers and changes nothing
// else; "" when the log is there (now), else the reason.
std::string EnsureChangeLog(sqlite3 *db) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(
            db,
            "SELECT count(*) FROM sqlite_master WHERE name IN"
            " ('directory_change_log', 'directory_change_log_kept', 'objects_logged_insert',"
            " 'objects_logged_delete', 'objects_logged_update', 'attributes_logged_insert',"
            " 'attributes_logged_delete', 'attributes_logged_update')",
            -1, &st, nullptr) != SQLITE_OK)
        return sqlite3_errmsg(db);
    int present = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    if (present == 8) return "";
    std::string why;
    std::string upgrade = std::string("BEGIN IMMEDIATE;") + kChangeLogSchema +
                          "UPDATE directory_meta SET value = '" + kSchemaVersion +
                          "' WHERE key = 'version';COMMIT;";
    if (!ExecText(db, upgrade.c_str(), &why)) {
        ExecText(db, "ROLLBACK", nullptr);
        return "cannot add the change log: " + why;
    }
    return "";
}

// Process-wide SQLite settings, made before SQLite initialises (the first
// open).  Memory statistics off: with them on, every allocation of every
// connection takes one global mutex, which the agent's searching threads
// then queue on.  Each connection is used by one thread at a time (the
// pool's leases), so connections are opened without their own mutex too
// (SQLITE_OPEN_NOMUTEX below).  Should SQLite be initialised already (a
// program that used it before), the calls fail and the defaults stay.
void ConfigureSqlite() {
    static std::once_flag once;
    std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// The directory holds password hashes and personal address books, so a new
// database file is made readable by its owner only.  SQLite gives the WAL,
// shared-memory and journal files the mode of the database file, and never
// changes the mode of a file that exists: an administrator's own choice
// (a group allowed to read, say) stays as it is.
bool CreatePrivateFile(const std::string &path, std::string *error) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return true;  // made meanwhile by another process
        if (error) *error = std::strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
}

// Opens the database at path: busy timeout set, foreign files refused.
// With create, a missing (or empty) file is made with the schema.
sqlite3 *OpenDatabase(const std::string &path, bool create, std::string *error) {
    ConfigureSqlite();
    struct stat st;
    bool exists = ::stat(path.c_str(), &st) == 0;
    if (!exists && !create) {
        if (error) *error = "no such file";
        return nullptr;
    }
    if (exists && !S_ISREG(st.st_mode)) {
        if (error) *error = "not a regular file";
        return nullptr;
    }
    if (!exists && !CreatePrivateFile(path, error)) return nullptr;
    sqlite3 *db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        if (error) *error = db ? sqlite3_errmsg(db) : "cannot open";
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Readers never wait in WAL mode; a writer waits for another one.
    sqlite3_busy_timeout(db, WriteLockWaitMs());
    sqlite3_extended_result_codes(db, 1);
    std::string why;
    // NORMAL is safe in WAL mode (no corruption on power loss, at worst the
    // last commits are lost) and spares the audit an fsync per user.
    // A modest page cache per connection, so that memory does not grow
    // with the number of connections beyond a bound.
    if (!ExecText(db, "PRAGMA synchronous=NORMAL", &why) ||
        !ExecText(db, "PRAGMA cache_size=-" VELMORA_CACHE_KIB, &why)) {
        if (error) *error = why;
        sqlite3_close_v2(db);
        return nullptr;
    }
    if (create && (!exists || st.st_size == 0)) {
        std::string schema = std::string("BEGIN IMMEDIATE;") + kSchema + kChangeLogSchema +
                             "INSERT INTO directory_meta VALUES('format', '" + kFormatName +
                             "'), ('version', '" + kSchemaVersion + "');COMMIT;";
        // journal_mode cannot change inside a transaction: set it first.
        if (!ExecText(db, "PRAGMA journal_mode=WAL", &why) || !ExecText(db, schema.c_str(), &why)) {
            if (error) *error = why;
            sqlite3_close_v2(db);
            return nullptr;
        }
    }
    why = CheckFormat(db);
    if (why.empty()) why = EnsureChangeLog(db);
    if (!why.empty()) {
        if (error) *error = why;
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

class SqliteStatement : public StoreStatement {
  public:
    explicit SqliteStatement(sqlite3_stmt *st) : st_(st) {}
    ~SqliteStatement() override { sqlite3_finalize(st_); }
    void BindText(int index, const char *text, size_t length) override {
        sqlite3_bind_text(st_, index, text, static_cast<int>(length), SQLITE_TRANSIENT);
    }
    void BindInt(int index, int64_t value) override { sqlite3_bind_int64(st_, index, value); }
    void BindNull(int index) override { sqlite3_bind_null(st_, index); }
    StepResult Step() override {
        int rc = sqlite3_step(st_);
        if (rc == SQLITE_ROW) return STEP_ROW;
        if (rc == SQLITE_DONE) return STEP_DONE;
        return STEP_ERROR;
    }
    bool IsNull(int column) override { return sqlite3_column_type(st_, column) == SQLITE_NULL; }
    const char *Text(int column, size_t *length) override {
        const unsigned char *p = sqlite3_column_text(st_, column);
        if (!p) {
            *length = 0;
            return "";
        }
        *length = static_cast<size_t>(sqlite3_column_bytes(st_, column));
        return reinterpret_cast<const char *>(p);
    }
    int64_t Int(int column) override { return sqlite3_column_int64(st_, column); }
    void Reset() override {
        sqlite3_reset(st_);
        sqlite3_clear_bindings(st_);
    }
    bool Busy() override { return sqlite3_stmt_busy(st_) != 0; }

  private:
    sqlite3_stmt *st_;
};

class SqliteConnection : public StoreConnection {
  public:
    SqliteConnection(sqlite3 *db, const std::string &path) : db_(db), path_(path) {}
    ~SqliteConnection() override {
        for (SqliteStatement *&s : statements_) {
            delete s;
            s = nullptr;
        }
        delete snapshot_;
        for (sqlite3_stmt *s : {begin_, beginRead_, commit_, rollback_}) sqlite3_finalize(s);
        sqlite3_close_v2(db_);
    }

    StoreStatement *Statement(StatementId id) override {
        if (id < 0 || id >= STMT_COUNT) return nullptr;
        SqliteStatement *&s = statements_[id];
        if (!s) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v3(db_, kStatementText[id], -1, SQLITE_PREPARE_PERSISTENT, &st,
                                   nullptr) != SQLITE_OK)
                return nullptr;
            s = new SqliteStatement(st);
        }
        s->Reset();
        return s;
    }
    // IMMEDIATE takes the write lock up front, so a write never fails
    // half-way on a lock upgrade.
    // The write's positions come from the log under the write lock, so
    // that the process can tell its own write from another's (WriteBase).
    bool BeginWrite() override {
        writeBase_ = writeVersion_ = 0;
        if (!Control("BEGIN IMMEDIATE", &begin_)) return false;
        writing_ = ReadPosition(&writeBase_);
        return true;
    }
    uint64_t WriteBase() override { return writeBase_; }
    uint64_t WriteVersion() override { return writeVersion_; }
    // The busy handler gave up: another connection holds the write lock.
    bool WriteLockTimedOut() override { return (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY; }
    // The snapshot is taken by the first read after it (StartSnapshot).
    bool BeginRead() override { return Control("BEGIN DEFERRED", &beginRead_); }
    bool StartSnapshot(uint64_t *version, uint64_t *position) override {
        // A small read of the file, so that the snapshot starts.
        if (!ReadPosition(position)) return false;
        // SQLite's data version changes with every commit the connection
        // has not seen yet, of any connection or process.
        unsigned int v = 0;
        if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK)
            return false;
        *version = v;
        return true;
    }
    bool Commit() override {
        if (sqlite3_get_autocommit(db_)) return false;
        bool known = writing_ && ReadPosition(&writeVersion_);
        writing_ = false;
        bool committed = Control("COMMIT", &commit_);
        if (!committed || !known) writeBase_ = writeVersion_ = 0;
        return committed;
    }
    bool Rollback() override {
        if (sqlite3_get_autocommit(db_)) return true;
        return Control("ROLLBACK", &rollback_);
    }
    bool InTransaction() override { return !sqlite3_get_autocommit(db_); }
    void SuspendChangeTriggers(bool suspend) override {
        sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, suspend ? 0 : 1, nullptr);
    }
    void PrepareBulkWrite() override {
        std::string why;
        ExecText(db_, "PRAGMA cache_size=-" VELMORA_BULK_CACHE_KIB, &why);
    }
    bool Healthy() override { return true; }
    bool PrefersBatches() override { return false; }
    void FinishStatements() override {
        // A statement left part-way through a SELECT would keep its read
        // snapshot open and serve old data to the next user.
        for (SqliteStatement *s : statements_)
            if (s && s->Busy()) s->Reset();
    }
    std::string ErrorText() override { return path_ + ": " + sqlite3_errmsg(db_); }
    std::string DisplayName() override { return path_; }
    bool CheckStorage(std::vector<std::string> *problems, std::string *error) override {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &st, nullptr) != SQLITE_OK) {
            if (error) *error = ErrorText();
            return false;
        }
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const unsigned char *p = sqlite3_column_text(st, 0);
            std::string line = p ? reinterpret_cast<const char *>(p) : "";
            if (line != "ok") problems->push_back("storage: " + line);
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) {
            if (error) *error = ErrorText();
            return false;
        }
        return true;
    }

  private:
    // The log's highest position, with the schema version (engine.h), in
    // the current transaction; false when it cannot be read.
    bool ReadPosition(uint64_t *position) {
        if (!snapshot_) {
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v3(db_,
                                   "SELECT IFNULL(max(seq), 0), (SELECT schema_version FROM"
                                   " pragma_schema_version) FROM directory_change_log",
                                   -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
                return false;
            snapshot_ = new SqliteStatement(st);
        }
        snapshot_->Reset();
        StepResult rc;
        int64_t highest = -1, schema = 0;
        while ((rc = snapshot_->Step()) == STEP_ROW) {
            highest = snapshot_->Int(0);
            schema = snapshot_->Int(1);
        }
        snapshot_->Reset();
        if (rc != STEP_DONE || highest < 0 ||
            LogRowOf(static_cast<uint64_t>(highest)) != uint64_t(highest))
            return false;
        *position =
            static_cast<uint64_t>(schema) << kPositionSchemaShift | static_cast<uint64_t>(highest);
        return true;
    }

    // Runs a statement that returns no rows, prepared once.
    bool Control(const char *sql, sqlite3_stmt **cached) {
        if (!*cached && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, cached,
                                           nullptr) != SQLITE_OK) {
            *cached = nullptr;
            return false;
        }
        int rc = sqlite3_step(*cached);
        sqlite3_reset(*cached);
        return rc == SQLITE_DONE;
    }

    sqlite3 *db_;
    std::string path_;
    SqliteStatement *statements_[STMT_COUNT] = {};
    SqliteStatement *snapshot_ = nullptr;
    bool writing_ = false;       // BeginWrite read writeBase_: Commit reads writeVersion_
    uint64_t writeBase_ = 0;     // the position the current write began on
    uint64_t writeVersion_ = 0;  // the position its commit made
    // Control statements, prepared at their first use.
    sqlite3_stmt *begin_ = nullptr;
    sqlite3_stmt *beginRead_ = nullptr;
    sqlite3_stmt *commit_ = nullptr;
    sqlite3_stmt *rollback_ = nullptr;
};

}  // namespace

StoreConnection *OpenSqliteStore(const std::string &path, bool create, std::string *error) {
    sqlite3 *db = OpenDatabase(path, create, error);
    if (!db) return nullptr;
    return new SqliteConnection(db, path);
}

int SqliteStoreExists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? 1 : 0;
}

void RemoveNewSqliteStore(const std::string &path) {
    ::unlink(path.c_str());
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
}

}  // namespace velmora_directory
