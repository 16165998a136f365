// The directory in a PostgreSQL database: schema, statement texts, and the
// StoreConnection over a libpq connection (see engine.h).
//
// Names compare as SQLite's NOCASE does, ASCII letters only: each name
// column has a stored key column, lower(name COLLATE "C") (with the C
// collation lower() folds ASCII letters and nothing else), which carries
// the unique index, the lookups and the order.  Values are bytea, because
// a value may be any bytes (a personal address book from a mail client)
// and a text column would refuse what the database encoding cannot hold.
// Parameters and results go in binary form: no quoting, no escapes, and
// integers need no parsing.
//
// Writers exclude each other by updating the one row of directory_changes
// first (its row lock is held to the commit): that is SQLite's IMMEDIATE,
// and the counter it advances is the data version that read scopes compare
// (StartSnapshot), on any host that reads the database or a standby of it.
#include <arpa/inet.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"

namespace velmora_directory {

namespace {

// "= lower($n COLLATE "C")" against a key column, spelled once.
#define KEY(n) "lower($" #n "::text COLLATE \"C\")"

const char *const kStatementText[STMT_COUNT] = {
    // STMT_READ
    "SELECT a.value FROM objects o JOIN attributes a"
    " ON a.object_id = COALESCE(o.alias_id, o.id) AND a.name_key = " KEY(2)
    " WHERE o.name_key = " KEY(1) " ORDER BY a.seq",
    // STMT_OBJECT
    "SELECT o.id, o.name, o.class, o.alias_id, t.name, t.class FROM objects o"
    " LEFT JOIN objects t ON t.id = o.alias_id WHERE o.name_key = " KEY(1),
    // STMT_ENUM
    "SELECT o.name FROM objects o LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE o.parent_id = $1::bigint AND o.name_key > " KEY(3)
    " AND (o.class_key = " KEY(2) " OR (o.alias_id IS NOT NULL AND t.class_key = " KEY(2) "))"
    " ORDER BY o.name_key LIMIT $4::bigint",
    // STMT_ENUM_VALUES
    "WITH batch AS (SELECT o.name, o.name_key, COALESCE(o.alias_id, o.id) AS shown,"
    " COALESCE(t.name, o.name) AS known FROM objects o LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE o.parent_id = $1::bigint AND o.name_key > " KEY(3)
    " AND (o.class_key = " KEY(2) " OR (o.alias_id IS NOT NULL AND t.class_key = " KEY(2) "))"
    " ORDER BY o.name_key LIMIT $4::bigint)"
    " SELECT b.name, b.shown, a.name, a.value, b.known FROM batch b LEFT JOIN attributes a"
    " ON a.object_id = b.shown AND a.name_key <> 'userpassword'"
    " ORDER BY b.name_key, a.name_key, a.seq",
    // STMT_FIND_SHORT
    "SELECT COALESCE(t.id, o.id), COALESCE(t.name, o.name) FROM objects o"
    " LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE o.short_key = " KEY(1) " AND (o.class_key = 'user' OR t.class_key = 'user')",
    // STMT_FIND_MAIL: the expression and the condition are the index's.
    "SELECT o.id, o.name FROM attributes a JOIN objects o ON o.id = a.object_id"
    " WHERE a.name_key IN ('internet email address', 'velmora:email address')"
    " AND lower(encode(a.value, 'escape') COLLATE \"C\")"
    " = lower(encode($1::bytea, 'escape') COLLATE \"C\") AND o.class_key = 'user'",
    // STMT_DELETE_ATTR
    "DELETE FROM attributes WHERE object_id = $1::bigint AND name_key = " KEY(2),
    // STMT_INSERT_ATTR
    "INSERT INTO attributes(object_id, name, seq, value)"
    " VALUES($1::bigint, $2::text, $3::bigint, $4::bytea)",
    // STMT_READ_BY_ID
    "SELECT value FROM attributes WHERE object_id = $1::bigint AND name_key = " KEY(2)
    " ORDER BY seq",
    // STMT_READ_ALL_BY_ID
    "SELECT name, value FROM attributes WHERE object_id = $1::bigint"
    " AND name_key <> 'userpassword' ORDER BY name_key, seq",
    // STMT_READ_ALL_BY_NAME
    "SELECT COALESCE(o.alias_id, o.id), a.name, a.value, COALESCE(t.name, o.name)"
    " FROM objects o LEFT JOIN objects t ON t.id = o.alias_id LEFT JOIN attributes a"
    " ON a.object_id = COALESCE(o.alias_id, o.id) AND a.name_key <> 'userpassword'"
    " WHERE o.name_key = " KEY(1) " ORDER BY a.name_key, a.seq",
    // STMT_FIND_CLASS
    "SELECT name FROM objects WHERE class_key = " KEY(1) " LIMIT 2",
    // STMT_ADMIN_FIND
    "SELECT id, name, class, alias_id FROM objects WHERE name_key = " KEY(1),
    // STMT_INSERT_OBJECT
    "INSERT INTO objects(name, parent_id, short, class)"
    " VALUES($1::text, $2::bigint, $3::text, $4::text) RETURNING id",
    // STMT_SET_ALIAS
    "UPDATE objects SET alias_id = $2::bigint WHERE id = $1::bigint",
    // STMT_EXPORT_OBJECTS
    "SELECT o.id, o.name, o.class, t.name FROM objects o"
    " LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE $1::text = '' OR o.name_key = " KEY(1)
    " OR ($2::bigint <> 0 AND left(o.name_key, length($1::text) + 1) = " KEY(1) " || '\\')"
    " ORDER BY o.name_key",
    // STMT_EXPORT_VALUES
    "SELECT name, value FROM attributes WHERE object_id = $1::bigint ORDER BY name_key, seq",
    // STMT_COUNT_CHILDREN
    "SELECT (SELECT count(*) FROM objects WHERE parent_id = $1::bigint),"
    " (SELECT count(*) FROM objects WHERE alias_id = $1::bigint)",
    // STMT_DELETE_VALUES
    "DELETE FROM attributes WHERE object_id = $1::bigint",
    // STMT_DELETE_OBJECT
    "DELETE FROM objects WHERE id = $1::bigint",
    // STMT_CHECK_OBJECTS
    "SELECT id, name, short, class, parent_id, alias_id FROM objects",
    // STMT_CHECK_VALUES
    "SELECT object_id, name, value FROM attributes",
    // STMT_WRITE_TARGET
    "SELECT COALESCE(t.id, o.id), COALESCE(t.name, o.name),"
    " EXISTS (SELECT 1 FROM objects a WHERE a.alias_id = COALESCE(t.id, o.id))::int"
    " FROM objects o LEFT JOIN objects t ON t.id = o.alias_id WHERE o.name_key = " KEY(1),
    // STMT_DELETE_ATTR_BY_NAME
    "DELETE FROM attributes WHERE name_key = " KEY(2)
    " AND object_id = (SELECT COALESCE(alias_id, id) FROM objects WHERE name_key = " KEY(1) ")",
    // STMT_INSERT_ATTR_BY_NAME
    "INSERT INTO attributes(object_id, name, seq, value)"
    " SELECT COALESCE(alias_id, id), $2::text, $3::bigint, $4::bytea FROM objects"
    " WHERE name_key = " KEY(1),
    // STMT_REPLACE_ATTR_BY_NAME: the values at positions past the new list
    // go, and each position of the list is added or, when it holds another
    // value (or another spelling of the attribute's name), changed; a
    // position that holds its value already is left alone.  The changes
    // are made whether or not the rows are read; the rows are
    // STMT_WRITE_TARGET's.
    "WITH t AS (SELECT COALESCE(tt.id, o.id) AS id, COALESCE(tt.name, o.name) AS name,"
    " EXISTS (SELECT 1 FROM objects a WHERE a.alias_id = COALESCE(tt.id, o.id))::int AS aliased"
    " FROM objects o LEFT JOIN objects tt ON tt.id = o.alias_id WHERE o.name_key = " KEY(1) "),"
    " v AS (SELECT (u.ord - 1)::bigint AS seq, u.val"
    " FROM unnest($3::bytea[]) WITH ORDINALITY AS u(val, ord)),"
    " d AS (DELETE FROM attributes a USING t WHERE a.object_id = t.id"
    " AND a.name_key = " KEY(2) " AND a.seq >= (SELECT count(*) FROM v)),"
    " i AS (INSERT INTO attributes(object_id, name, seq, value)"
    " SELECT t.id, $2::text, v.seq, v.val FROM t, v"
    " ON CONFLICT (object_id, name_key, seq) DO UPDATE SET name = EXCLUDED.name,"
    " value = EXCLUDED.value WHERE attributes.name IS DISTINCT FROM EXCLUDED.name"
    " OR attributes.value IS DISTINCT FROM EXCLUDED.value)"
    " SELECT id, name, aliased FROM t",
    // STMT_ENUM_SHORT
    "WITH batch AS (SELECT o.short_key FROM objects o LEFT JOIN objects t ON t.id = o.alias_id"
    " WHERE o.parent_id = $1::bigint AND o.name_key > " KEY(3)
    " AND (o.class_key = " KEY(2) " OR (o.alias_id IS NOT NULL AND t.class_key = " KEY(2) "))"
    " ORDER BY o.name_key LIMIT $4::bigint)"
    " SELECT u.short, COALESCE(ut.id, u.id), COALESCE(ut.name, u.name) FROM objects u"
    " LEFT JOIN objects ut ON ut.id = u.alias_id"
    " WHERE u.short_key IN (SELECT short_key FROM batch)"
    " AND (u.class_key = 'user' OR ut.class_key = 'user')",
    // STMT_CHANGES
    "SELECT l.version, l.object_name, l.attribute, t.class, a.name FROM directory_change_log l"
    " LEFT JOIN objects t ON t.name_key = lower(l.object_name COLLATE \"C\")"
    " LEFT JOIN objects a ON a.alias_id = t.id"
    " WHERE l.version > $1::bigint AND l.version <= $2::bigint ORDER BY l.version, l.seq",
    // STMT_BULK_BEGIN: the write has advanced the counter already.
    "INSERT INTO directory_change_log(version) SELECT counter FROM directory_changes"
    " WHERE set_config('velmora.bulk', 'on', true) = 'on'",
    // STMT_BULK_END
    "SELECT set_config('velmora.bulk', 'off', true)",
    // STMT_PRUNE_CHANGES
    "DELETE FROM directory_change_log WHERE at < $1::bigint"
    " AND seq < (SELECT max(seq) FROM directory_change_log)",
    // STMT_CHANGE_FLOOR
    "SELECT COALESCE(min(version), 0) FROM directory_change_log",
};

// True in a transaction that has not advanced the change counter yet.
#define UNCOUNTED "current_setting('velmora.counted', true) IS DISTINCT FROM txid_current()::text"

#define FOLDED(column) \
    " text COLLATE \"C\" GENERATED ALWAYS AS (lower(" column " COLLATE \"C\")) STORED"

const char *const kSchema =
    "CREATE TABLE directory_meta(key text PRIMARY KEY, value text NOT NULL);"
    "CREATE TABLE directory_changes(counter bigint NOT NULL);"
    "INSERT INTO directory_changes VALUES(0);"
    "CREATE TABLE objects("
    " id bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,"
    " name text NOT NULL,"
    " name_key" FOLDED("name") " UNIQUE,"
    " parent_id bigint,"
    " short text NOT NULL,"
    " short_key" FOLDED("short") ","
    " class text NOT NULL,"
    " class_key" FOLDED("class") ","
    " alias_id bigint);"
    "CREATE INDEX objects_parent ON objects(parent_id, name_key);"
    "CREATE INDEX objects_short ON objects(short_key);"
    "CREATE INDEX objects_alias ON objects(alias_id) WHERE alias_id IS NOT NULL;"
    "CREATE TABLE attributes("
    " object_id bigint NOT NULL,"
    " name text NOT NULL,"
    " name_key" FOLDED("name") ","
    " seq bigint NOT NULL,"
    " value bytea NOT NULL,"
    " PRIMARY KEY(object_id, name_key, seq));"
    "CREATE INDEX attributes_mail ON attributes(lower(encode(value, 'escape') COLLATE \"C\"))"
    " WHERE name_key IN ('internet email address', 'velmora:email address');"
    // A change made past BeginWrite (psql, a script) advances the counter
    // too, once per transaction, so that no reader keeps serving what it
    // replaced; BeginWrite marks its own transactions as counted already.
    "CREATE FUNCTION directory_count_change() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  IF " UNCOUNTED " THEN"
    "   UPDATE directory_changes SET counter = counter + 1;"
    "   PERFORM set_config('velmora.counted', txid_current()::text, true);"
    "  END IF;"
    "  RETURN NULL;"
    " END $$;"
    // The condition spares the function call (most of a trigger's cost) for
    // the statements of a transaction that is counted already.
    "CREATE TRIGGER objects_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON objects"
    " FOR EACH STATEMENT WHEN (" UNCOUNTED ") EXECUTE FUNCTION directory_count_change();"
    "CREATE TRIGGER attributes_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON attributes"
    " FOR EACH STATEMENT WHEN (" UNCOUNTED ") EXECUTE FUNCTION directory_count_change();";

// The change log (engine.h).  Its position is the change counter: every
// row carries the counter value of its transaction, taken under the
// counter's row lock, which is held to the commit, so the transactions
// commit in the order of their values and a snapshot that sees value v
// sees every row of every value up to v.  A row trigger logs each changed
// object or attribute (and counts a change made past BeginWrite); a large
// import sets velmora.bulk for its own transaction and logs one row for
// everything instead.  Written so that running it again changes nothing:
// the same text upgrades a directory made before the log existed.
#define NOT_BULK " WHEN (current_setting('velmora.bulk', true) IS DISTINCT FROM 'on')"
const char *const kChangeLogSchema =
    "CREATE TABLE IF NOT EXISTS directory_change_log("
    " seq bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,"
    " version bigint NOT NULL,"
    " object_name text,"
    " attribute text,"
    " at bigint NOT NULL DEFAULT extract(epoch FROM now())::bigint);"
    "CREATE INDEX IF NOT EXISTS directory_change_log_version ON directory_change_log(version);"
    "CREATE OR REPLACE FUNCTION directory_log_change() RETURNS trigger LANGUAGE plpgsql AS $$"
    " DECLARE v bigint;"
    " BEGIN"
    "  IF " UNCOUNTED
    " THEN"
    "   UPDATE directory_changes SET counter = counter + 1 RETURNING counter INTO v;"
    "   PERFORM set_config('velmora.counted', txid_current()::text, true);"
    "   PERFORM set_config('velmora.version', v::text, true);"
    "  ELSE"
    "   v := NULLIF(current_setting('velmora.version', true), '')::bigint;"
    "   IF v IS NULL THEN SELECT counter INTO v FROM directory_changes; END IF;"
    "  END IF;"
    "  IF TG_TABLE_NAME = 'objects' THEN"
    "   IF TG_OP <> 'INSERT' THEN"
    "    INSERT INTO directory_change_log(version, object_name) VALUES(v, OLD.name);"
    "   END IF;"
    "   IF TG_OP = 'INSERT' THEN"
    "    INSERT INTO directory_change_log(version, object_name) VALUES(v, NEW.name);"
    "   ELSIF TG_OP = 'UPDATE' THEN"
    "    IF NEW.name_key <> OLD.name_key THEN"
    "     INSERT INTO directory_change_log(version, object_name) VALUES(v, NEW.name);"
    "    END IF;"
    "   END IF;"
    "  ELSE"
    "   IF TG_OP <> 'INSERT' THEN"
    "    INSERT INTO directory_change_log(version, object_name, attribute)"
    "     VALUES(v, (SELECT name FROM objects WHERE id = OLD.object_id), OLD.name);"
    "   END IF;"
    "   IF TG_OP = 'INSERT' THEN"
    "    INSERT INTO directory_change_log(version, object_name, attribute)"
    "     VALUES(v, (SELECT name FROM objects WHERE id = NEW.object_id), NEW.name);"
    "   ELSIF TG_OP = 'UPDATE' THEN"
    "    IF NEW.object_id <> OLD.object_id OR NEW.name_key <> OLD.name_key THEN"
    "     INSERT INTO directory_change_log(version, object_name, attribute)"
    "      VALUES(v, (SELECT name FROM objects WHERE id = NEW.object_id), NEW.name);"
    "    END IF;"
    "   END IF;"
    "  END IF;"
    "  RETURN NULL;"
    " END $$;"
    "CREATE OR REPLACE FUNCTION directory_log_truncate() RETURNS trigger LANGUAGE plpgsql AS $$"
    " BEGIN"
    "  INSERT INTO directory_change_log(version) SELECT counter FROM directory_changes;"
    "  RETURN NULL;"
    " END $$;"
    "DROP TRIGGER IF EXISTS objects_logged ON objects;"
    "CREATE TRIGGER objects_logged AFTER INSERT OR UPDATE OR DELETE ON objects"
    " FOR EACH ROW" NOT_BULK
    " EXECUTE FUNCTION directory_log_change();"
    "DROP TRIGGER IF EXISTS attributes_logged ON attributes;"
    "CREATE TRIGGER attributes_logged AFTER INSERT OR UPDATE OR DELETE ON attributes"
    " FOR EACH ROW" NOT_BULK
    " EXECUTE FUNCTION directory_log_change();"
    // After objects_changed / attributes_changed (triggers fire in name
    // order), which count the TRUNCATE first.
    "DROP TRIGGER IF EXISTS objects_truncate_logged ON objects;"
    "CREATE TRIGGER objects_truncate_logged AFTER TRUNCATE ON objects"
    " FOR EACH STATEMENT EXECUTE FUNCTION directory_log_truncate();"
    "DROP TRIGGER IF EXISTS attributes_truncate_logged ON attributes;"
    "CREATE TRIGGER attributes_truncate_logged AFTER TRUNCATE ON attributes"
    " FOR EACH STATEMENT EXECUTE FUNCTION directory_log_truncate();";
#undef NOT_BULK

// The fixed commands of every write, prepared once per connection.
const char kWriteBegin[] = "BEGIN ISOLATION LEVEL READ COMMITTED READ WRITE";
const char kWriteCount[] =
    "UPDATE directory_changes SET counter = counter + 1 RETURNING counter,"
    " set_config('velmora.counted', txid_current()::text, true),"
    " set_config('velmora.version', counter::text, true)";
constexpr int kWriteCommands = 4;
const char *const kWriteCommandTexts[kWriteCommands] = {kWriteBegin, kWriteCount, "COMMIT",
                                                        "ROLLBACK"};
const char *const kWriteCommandNames[kWriteCommands] = {"wb", "wc", "wm", "wr"};

// SQLSTATE of a write attempted on a read-only server (a hot standby) or in
// a read-only transaction.
const char kReadOnlyState[] = "25006";
// SQLSTATE of a lock not had within lock_timeout: the only lock a writer
// waits for is the change counter's row, held by another writer.
const char kLockTimeoutState[] = "55P03";
constexpr int kMaxParameters = 4;
// Statements of one write sent ahead whose results may wait unread (see
// PgConnection::SendAhead): more than a batch of writes holds by default
// (write_batch.cpp), so that such a batch never waits for the server
// before its commit.
constexpr size_t kMaxAheads = 1024;

std::string FirstLine(const char *text) {
    std::string s = text ? text : "";
    size_t end = s.find('\n');
    if (end != std::string::npos) s.resize(end);
    return s;
}

// The parts of conninfo that name the server, for messages: never the
// password or other options.
std::string NameFromConninfo(const std::string &conninfo) {
    char *why = nullptr;
    PQconninfoOption *options = PQconninfoParse(conninfo.c_str(), &why);
    if (!options) {
        PQfreemem(why);
        return "PostgreSQL (unreadable connection string)";
    }
    std::string host, port, db;
    for (PQconninfoOption *o = options; o->keyword; o++) {
        if (!o->val) continue;
        if (std::strcmp(o->keyword, "host") == 0) host = o->val;
        if (std::strcmp(o->keyword, "hostaddr") == 0 && host.empty()) host = o->val;
        if (std::strcmp(o->keyword, "port") == 0) port = o->val;
        if (std::strcmp(o->keyword, "dbname") == 0) db = o->val;
    }
    PQconninfoFree(options);
    if (host.empty()) host = "localhost";
    return "PostgreSQL " + host + (port.empty() ? "" : ":" + port) + (db.empty() ? "" : "/" + db);
}

// The server-side name of statement id on each connection.
void StatementName(StatementId id, char *out, size_t size) {
    std::snprintf(out, size, "v%d", static_cast<int>(id));
}

// A statement's server-side name and its bound values as libpq takes them
// (binary, NULL as no pointer); the texts stay the caller's.
struct BoundParameters {
    BoundParameters(StatementId id, const std::string *values, const bool *null, int count) {
        for (int i = 0; i < count && i < kMaxParameters; i++) {
            pointers[i] = null[i] ? nullptr : values[i].data();
            lengths[i] = static_cast<int>(values[i].size());
            formats[i] = 1;
        }
        StatementName(id, name, sizeof name);
    }
    const char *pointers[kMaxParameters] = {};
    int lengths[kMaxParameters] = {};
    int formats[kMaxParameters] = {};
    char name[16];
};

class PgConnection;

class PgStatement : public StoreStatement {
  public:
    PgStatement(PgConnection *connection, StatementId id) : connection_(connection), id_(id) {}
    ~PgStatement() override { PQclear(result_); }
    void BindText(int index, const char *text, size_t length) override {
        if (!Slot(index)) return;
        values_[index - 1].assign(text, length);
        null_[index - 1] = false;
    }
    void BindInt(int index, int64_t value) override {
        if (!Slot(index)) return;
        // int8 in binary form: eight bytes, most significant first.
        char bytes[8];
        uint64_t v = static_cast<uint64_t>(value);
        for (int i = 7; i >= 0; i--, v >>= 8) bytes[i] = static_cast<char>(v & 0xFF);
        values_[index - 1].assign(bytes, 8);
        null_[index - 1] = false;
    }
    void BindNull(int index) override {
        if (!Slot(index)) return;
        null_[index - 1] = true;
    }
    StepResult Step() override;
    bool IsNull(int column) override {
        return !result_ || row_ < 0 || PQgetisnull(result_, row_, column);
    }
    const char *Text(int column, size_t *length) override {
        if (IsNull(column)) {
            *length = 0;
            return "";
        }
        *length = static_cast<size_t>(PQgetlength(result_, row_, column));
        // libpq ends every value, binary ones too, with a NUL.
        return PQgetvalue(result_, row_, column);
    }
    int64_t Int(int column) override {
        if (IsNull(column)) return 0;
        const unsigned char *p =
            reinterpret_cast<const unsigned char *>(PQgetvalue(result_, row_, column));
        int n = PQgetlength(result_, row_, column);
        if (n != 2 && n != 4 && n != 8) return 0;
        uint64_t v = (p[0] & 0x80) ? ~uint64_t{0} : 0;  // sign
        for (int i = 0; i < n; i++) v = (v << 8) | p[i];
        return static_cast<int64_t>(v);
    }
    void Reset() override {
        PQclear(result_);
        result_ = nullptr;
        row_ = -1;
        executed_ = false;
        aheadFailed_ = false;
        bound_ = 0;
    }
    bool Busy() override { return result_ && row_ + 1 < PQntuples(result_); }
    bool SendAhead() override;
    // A one-dimensional bytea[] in binary form: dimensions, no NULLs,
    // element type bytea, then each value with its length.
    void BindTextList(int index, const std::vector<std::string> &list) override {
        if (!Slot(index)) return;
        std::string &out = values_[index - 1];
        out.clear();
        auto put = [&out](uint32_t v) {
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<char>((v >> shift) & 0xFF));
        };
        const uint32_t kByteaType = 17;
        put(list.empty() ? 0 : 1);
        put(0);
        put(kByteaType);
        if (!list.empty()) {
            put(static_cast<uint32_t>(list.size()));
            put(1);
        }
        for (const std::string &v : list) {
            put(static_cast<uint32_t>(v.size()));
            out += v;
        }
        null_[index - 1] = false;
    }

  private:
    bool Slot(int index) {
        if (index < 1 || index > kMaxParameters) return false;
        if (index > bound_) bound_ = index;
        return true;
    }

    PgConnection *connection_;
    StatementId id_;
    std::string values_[kMaxParameters];
    bool null_[kMaxParameters] = {};
    int bound_ = 0;
    PGresult *result_ = nullptr;
    int row_ = -1;
    bool executed_ = false;
    bool aheadFailed_ = false;  // sent ahead, and the write failed before its result came
};

class PgConnection : public StoreConnection {
  public:
    PgConnection(PGconn *conn, const std::string &conninfo) : conn_(conn), conninfo_(conninfo) {
        name_ = std::string("PostgreSQL ") + (PQhost(conn) ? PQhost(conn) : "") + ":" +
                (PQport(conn) ? PQport(conn) : "") + "/" + (PQdb(conn) ? PQdb(conn) : "");
    }
    ~PgConnection() override {
        for (PgStatement *&s : statements_) {
            delete s;
            s = nullptr;
        }
        PQfinish(conn_);
    }

    StoreStatement *Statement(StatementId id) override {
        if (id < 0 || id >= STMT_COUNT) return nullptr;
        PgStatement *&s = statements_[id];
        if (!s) {
            Drain();
            char name[16];
            StatementName(id, name, sizeof name);
            if (Pipelining()) {
                // Inside a write: queued like the rest, read at once.
                if (!PQsendPrepare(conn_, name, kStatementText[id], 0, nullptr)) {
                    AbortPipeline(nullptr, false);
                    return nullptr;
                }
                queued_++;
                if (!CollectQueued(nullptr)) return nullptr;
            } else {
                PGresult *r = PQprepare(conn_, name, kStatementText[id], 0, nullptr);
                bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
                if (!ok) NoteFailure(r);
                PQclear(r);
                if (!ok) {
                    EndFailedTransaction();
                    return nullptr;
                }
            }
            s = new PgStatement(this, id);
        }
        s->Reset();
        return s;
    }
    StoreStatement *SeparateStatement(StatementId id) override {
        // Prepared on the server once, like the pooled one.
        if (!Statement(id)) return nullptr;
        return new PgStatement(this, id);
    }
    bool BeginWrite() override {
        Drain();
        pendingBegin_ = false;
        readOnly_ = false;
        lockTimedOut_ = false;
        // READ WRITE fails at once on a standby, before anything is
        // written; the counter's row lock then keeps other writers out
        // until the commit.  The write runs in pipeline mode: the BEGIN and
        // every statement that returns nothing go out without waiting for
        // the server, and their results are read with the next statement
        // that returns rows, or with the COMMIT (a write of one attribute
        // takes two round trips instead of seven).  The first failure ends
        // the whole transaction.
        writeVersion_ = 0;
        PrepareWriteCommands();
        if (PQenterPipelineMode(conn_)) {
            // The counter's new value comes back with the lock: the state
            // this write commits is the one of the value before, with the
            // write's changes alone (WriteVersion).
            if (SendSimple(kWriteBegin) && SendSimple(kWriteCount)) {
                beginQueued_ = queued_;
                counterAt_ = queued_ - 1;
                return true;
            }
            AbortPipeline(nullptr, true);
            return false;
        }
        PGresult *r = PQexec(conn_,
                             "BEGIN ISOLATION LEVEL READ COMMITTED READ WRITE;"
                             "UPDATE directory_changes SET counter = counter + 1 RETURNING"
                             " set_config('velmora.counted', txid_current()::text, true),"
                             " set_config('velmora.version', counter::text, true)");
        bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        if (!ok) NoteFailure(r, true);
        PQclear(r);
        if (!ok) EndFailedTransaction();
        return ok;
    }
    // The BEGIN goes to the server with the snapshot's first read
    // (StartSnapshot), or with the first statement: one round trip less.
    // The counter's row lock was not had in time: seen at BeginWrite, or,
    // since the BEGIN goes out in the write's pipeline, at the write's
    // first statement that waits for a result.
    bool WriteLockTimedOut() override { return lockTimedOut_; }
    bool BeginRead() override {
        Drain();
        if (InTransaction()) return false;
        pendingBegin_ = true;
        readOnly_ = true;
        return true;
    }
    bool StartSnapshot(uint64_t *version, uint64_t *position) override {
        Drain();
        const char *sql = pendingBegin_ ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY;"
                                          "SELECT counter FROM directory_changes"
                                        : "SELECT counter FROM directory_changes";
        pendingBegin_ = false;
        PGresult *r = PQexec(conn_, sql);
        bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQnfields(r) == 1;
        if (ok) {
            *version = std::strtoull(PQgetvalue(r, 0, 0), nullptr, 10);
            // The counter is the change log's position too.
            *position = *version;
        } else {
            NoteFailure(r);
            EndFailedTransaction();
        }
        PQclear(r);
        return ok;
    }
    // directory_changes.counter: every commit advances it (BeginWrite, or
    // the triggers), and a standby replays it with the change.
    bool SharesDataVersion() override { return true; }
    bool Commit() override {
        if (Pipelining()) {
            bool ok = FinishPipeline("COMMIT");
            if (!ok) writeVersion_ = 0;
            return ok;
        }
        Drain();
        if (pendingBegin_) {  // nothing was read: nothing to end
            pendingBegin_ = false;
            return true;
        }
        if (PQtransactionStatus(conn_) != PQTRANS_INTRANS) {
            if (PQtransactionStatus(conn_) == PQTRANS_INERROR) EndFailedTransaction();
            lastError_ = name_ + ": no transaction to commit";
            return false;
        }
        if (readOnly_) {
            // Ending a read-only transaction cannot fail in a way that
            // matters: the result is collected before the connection's
            // next command, and the caller does not wait for it.
            if (PQsendQuery(conn_, "COMMIT")) {
                pending_ = true;
                return true;
            }
        }
        PGresult *r = PQexec(conn_, "COMMIT");
        // A COMMIT of a failed transaction "succeeds" as a ROLLBACK.
        bool ok =
            PQresultStatus(r) == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r), "COMMIT") == 0;
        if (!ok) {
            NoteFailure(r);
            if (PQresultStatus(r) == PGRES_COMMAND_OK) lastError_ = name_ + ": commit refused";
        }
        PQclear(r);
        return ok;
    }
    uint64_t WriteVersion() override { return writeVersion_; }
    bool Rollback() override {
        writeVersion_ = 0;
        if (Pipelining()) {
            FinishPipeline("ROLLBACK");
            EndFailedTransaction();
            return PQtransactionStatus(conn_) == PQTRANS_IDLE;
        }
        Drain();
        pendingBegin_ = false;
        PGTransactionStatusType status = PQtransactionStatus(conn_);
        if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) return true;
        PGresult *r = PQexec(conn_, "ROLLBACK");
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return ok;
    }
    bool InTransaction() override {
        if (Pipelining()) return true;
        Drain();
        if (pendingBegin_) return true;
        PGTransactionStatusType status = PQtransactionStatus(conn_);
        return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
    }
    bool Healthy() override {
        if (Pipelining()) return PQstatus(conn_) == CONNECTION_OK;
        Drain();
        return PQstatus(conn_) == CONNECTION_OK;
    }
    // Until autovacuum has looked at freshly imported tables the planner
    // takes them for nearly empty and reads a whole container's children
    // to give a batch of them.
    void RefreshStatistics() override {
        if (Pipelining() || InTransaction()) return;
        PQclear(PQexec(conn_, "ANALYZE objects, attributes"));
    }
    void FinishStatements() override {}
    bool PrefersBatches() override { return true; }
    bool BindsLists() override { return true; }
    std::string ErrorText() override { return lastError_.empty() ? name_ : lastError_; }
    std::string DisplayName() override { return name_; }
    bool CheckStorage(std::vector<std::string> *, std::string *) override {
        // The server keeps its own storage consistent; the checks of the
        // objects and values are the caller's.
        return true;
    }

    // Runs statement id with the bound values: *result gets its result
    // (the caller's to clear), or nullptr for a statement queued in a
    // write's pipeline (its failure shows at the commit).  False on a
    // failure (noted).  Binary parameters and results (see the top of this
    // file).
    bool Execute(StatementId id, const std::string *values, const bool *null, int count,
                 PGresult **result) {
        *result = nullptr;
        Drain();
        if (pendingBegin_) {
            pendingBegin_ = false;
            PGresult *r = PQexec(conn_, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
            bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            if (!ok) NoteFailure(r);
            PQclear(r);
            if (!ok) return false;
        }
        BoundParameters p(id, values, null, count);
        if (Pipelining()) {
            if (!PQsendQueryPrepared(conn_, p.name, count, p.pointers, p.lengths, p.formats, 1)) {
                AbortPipeline(nullptr, false);
                return false;
            }
            queued_++;
            if (ReturnsNothing(id)) return true;
            return CollectQueued(result);
        }
        PGresult *r = PQexecPrepared(conn_, p.name, count, p.pointers, p.lengths, p.formats, 1);
        ExecStatusType status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            NoteFailure(r);
            PQclear(r);
            // A failed statement ends the transaction: every later one
            // would fail too, and a COMMIT would quietly roll back.
            EndFailedTransaction();
            return false;
        }
        *result = r;
        return true;
    }

    // Sends statement id in the write's pipeline; its result goes to
    // *result when the pipeline's results are read (see SendAhead).
    bool SendAhead(StatementId id, const std::string *values, const bool *null, int count,
                   PGresult **result, bool *failed) {
        if (!Pipelining()) return false;
        BoundParameters p(id, values, null, count);
        *result = nullptr;
        *failed = true;  // until its result is read
        if (!PQsendQueryPrepared(conn_, p.name, count, p.pointers, p.lengths, p.formats, 1)) {
            AbortPipeline(nullptr, false);
            return true;
        }
        aheads_.push_back({queued_++, result, failed});
        // A write of very many statements has their results read now and
        // then: unread results take memory on both sides, and a server
        // whose results nobody reads may stop reading the statements that
        // follow.  Reading them waits for the server to catch up, so not
        // often.
        if (aheads_.size() >= kMaxAheads) CollectQueued(nullptr);
        return true;
    }

  private:
    bool Pipelining() { return PQpipelineStatus(conn_) != PQ_PIPELINE_OFF; }
    static bool ReturnsNothing(StatementId id) {
        return id == STMT_DELETE_ATTR || id == STMT_INSERT_ATTR || id == STMT_SET_ALIAS ||
               id == STMT_DELETE_VALUES || id == STMT_DELETE_OBJECT ||
               id == STMT_DELETE_ATTR_BY_NAME || id == STMT_INSERT_ATTR_BY_NAME ||
               id == STMT_BULK_BEGIN || id == STMT_PRUNE_CHANGES;
    }
    // Sends one of the write's fixed commands: prepared, when
    // PrepareWriteCommands could (no parsing and planning at each write).
    bool SendSimple(const char *sql) {
        int k = WriteCommandIndex(sql);
        bool sent =
            k >= 0 && writeCommandsPrepared_
                ? PQsendQueryPrepared(conn_, kWriteCommandNames[k], 0, nullptr, nullptr, nullptr, 0)
                : PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
        if (!sent) return false;
        queued_++;
        return true;
    }
    static int WriteCommandIndex(const char *sql) {
        for (int k = 0; k < kWriteCommands; k++)
            if (sql == kWriteCommandTexts[k] || std::strcmp(sql, kWriteCommandTexts[k]) == 0)
                return k;
        return -1;
    }
    // Once per connection, before its first write (the tables exist by
    // then); on a failure the commands go as plain text.
    void PrepareWriteCommands() {
        if (writeCommandsTried_) return;
        writeCommandsTried_ = true;
        bool ok = true;
        for (int k = 0; k < kWriteCommands && ok; k++) {
            PGresult *r =
                PQprepare(conn_, kWriteCommandNames[k], kWriteCommandTexts[k], 0, nullptr);
            ok = PQresultStatus(r) == PGRES_COMMAND_OK;
            PQclear(r);
        }
        writeCommandsPrepared_ = ok;
        if (!ok) EndFailedTransaction();
    }
    // Reads the results of every queued command, the last one's into
    // *last when given (else it is checked like the others).  On the first
    // failure the pipeline and its transaction are ended (AbortPipeline)
    // and false returned.
    // With sync, the commands end with a sync (the write's end) instead of
    // a flush request, and the sync's result is read too.
    bool CollectQueued(PGresult **last, bool sync = false) {
        if (sync ? !PQpipelineSync(conn_) : (!PQsendFlushRequest(conn_) || PQflush(conn_) != 0)) {
            AbortPipeline(nullptr, false);
            return false;
        }
        if (sync) syncsSent_++;
        PGresult *failed = nullptr;
        bool failedInBegin = false;
        size_t nextAhead = 0;
        for (int i = 0; i < queued_; i++) {
            PGresult *first = nullptr;
            // One command's results end with a NULL.
            while (PGresult *r = PQgetResult(conn_)) {
                if (!first)
                    first = r;
                else
                    PQclear(r);
            }
            ExecStatusType status = PQresultStatus(first);
            bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
            if (ok && i == counterAt_ && status == PGRES_TUPLES_OK && PQntuples(first) == 1)
                writeVersion_ = std::strtoull(PQgetvalue(first, 0, 0), nullptr, 10);
            if (!ok && !failed) {
                failed = first;
                failedInBegin = i < beginQueued_;
                first = nullptr;
            } else if (ok && nextAhead < aheads_.size() && i == aheads_[nextAhead].at && !failed) {
                *aheads_[nextAhead].result = first;
                *aheads_[nextAhead++].failed = false;
                first = nullptr;
            } else if (ok && last && i == queued_ - 1 && !failed) {
                *last = first;
                first = nullptr;
            }
            PQclear(first);
        }
        ForgetQueued();
        if (!failed && sync) ReadSyncs();
        if (!failed) return true;
        if (last && *last) {
            PQclear(*last);
            *last = nullptr;
        }
        AbortPipeline(failed, failedInBegin);
        PQclear(failed);
        return false;
    }
    // Sends sql (COMMIT or ROLLBACK) and a sync, reads every result and
    // leaves pipeline mode.  True when every command of the write and sql
    // itself succeeded (a COMMIT that the server turned into a ROLLBACK
    // does not).
    bool FinishPipeline(const char *sql) {
        bool committing = std::strcmp(sql, "COMMIT") == 0;
        PGresult *last = nullptr;
        // The COMMIT and the sync go out together: one round trip ends the
        // write.
        bool ok = SendSimple(sql) && CollectQueued(&last, true);
        if (ok && committing && std::strcmp(PQcmdStatus(last), "COMMIT") != 0) {
            ok = false;
            lastError_ = name_ + ": commit refused";
        }
        PQclear(last);
        // Every result up to the sync was read: nothing is left to wait for.
        if (ok && Pipelining())
            PQexitPipelineMode(conn_);
        else if (Pipelining())
            LeavePipeline();
        if (!ok) EndFailedTransaction();
        return ok;
    }
    // Reads results up to the result of every sync sent and not read yet.
    void ReadSyncs() {
        // Bounded: a lost connection gives NULL at once for ever.
        for (int nulls = 0; syncsSent_ > 0 && nulls < 64 && PQstatus(conn_) == CONNECTION_OK;) {
            PGresult *r = PQgetResult(conn_);
            if (!r) {
                nulls++;
                continue;
            }
            if (PQresultStatus(r) == PGRES_PIPELINE_SYNC) syncsSent_--;
            PQclear(r);
        }
        syncsSent_ = 0;
    }
    // Nothing of the write is queued any more: every result was read or
    // the pipeline was left.
    void ForgetQueued() {
        queued_ = 0;
        beginQueued_ = 0;
        counterAt_ = -1;
        aheads_.clear();
    }
    // Ends pipeline mode: a sync (unless one is on its way), whatever is
    // left read to it.
    void LeavePipeline() {
        if (syncsSent_ > 0 || PQpipelineSync(conn_)) {
            if (syncsSent_ == 0) syncsSent_ = 1;
            ReadSyncs();
        }
        PQexitPipelineMode(conn_);
        ForgetQueued();
    }
    // The write failed: leaves the pipeline, ends the transaction and
    // notes why (failed: the failing result, or none for a failure to send).
    void AbortPipeline(const PGresult *failed, bool inBegin) {
        // Read what is needed of the result before anything else runs.
        std::string state = failed && PQresultErrorField(failed, PG_DIAG_SQLSTATE)
                                ? PQresultErrorField(failed, PG_DIAG_SQLSTATE)
                                : "";
        std::string why =
            FirstLine(failed && PQresultErrorMessage(failed)[0] ? PQresultErrorMessage(failed)
                                                                : PQerrorMessage(conn_));
        LeavePipeline();
        EndFailedTransaction();
        NoteReason(why, state.c_str(), inBegin);
    }

    // Collects the result of a COMMIT sent without waiting.
    void Drain() {
        if (!pending_) return;
        while (PGresult *r = PQgetResult(conn_)) PQclear(r);
        pending_ = false;
    }
    void EndFailedTransaction() {
        if (PQtransactionStatus(conn_) == PQTRANS_INERROR) PQclear(PQexec(conn_, "ROLLBACK"));
    }
    // Keeps the reason of a failed command; a write refused by a standby
    // (any failure to begin one, or a statement refused as read-only) says
    // so, because the fix is to write to the primary instead.
    void NoteFailure(const PGresult *r, bool beginningWrite = false) {
        const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        std::string why = FirstLine(r && PQresultErrorMessage(r)[0] ? PQresultErrorMessage(r)
                                                                    : PQerrorMessage(conn_));
        NoteReason(why, state, beginningWrite);
    }
    void NoteReason(std::string why, const char *state, bool beginningWrite) {
        if (why.rfind("ERROR:  ", 0) == 0) why.erase(0, 8);
        lockTimedOut_ = state && std::strcmp(state, kLockTimeoutState) == 0;
        bool refused = beginningWrite || (state && std::strcmp(state, kReadOnlyState) == 0);
        if (refused && PQstatus(conn_) == CONNECTION_OK && !Pipelining() && IsStandby())
            lastError_ = name_ +
                         ": the server is a read-only standby; directory changes go to "
                         "the primary (" +
                         why + ")";
        else
            lastError_ = name_ + ": " + why;
    }
    bool IsStandby() {
        PGresult *r = PQexec(conn_, "SELECT pg_is_in_recovery()");
        bool standby = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                       PQgetvalue(r, 0, 0)[0] == 't';
        PQclear(r);
        return standby;
    }

    PGconn *conn_;
    std::string conninfo_;
    std::string name_;
    std::string lastError_;
    PgStatement *statements_[STMT_COUNT] = {};
    bool pendingBegin_ = false;           // BeginRead called, BEGIN not sent yet
    bool pending_ = false;                // a result not collected yet
    bool readOnly_ = false;               // of the current transaction
    bool lockTimedOut_ = false;           // the current write's wait for the write lock ran out
    int queued_ = 0;                      // commands sent in the pipeline, results not read yet
    int beginQueued_ = 0;                 // how many of them begin the write
    bool writeCommandsTried_ = false;     // PrepareWriteCommands ran
    bool writeCommandsPrepared_ = false;  // and prepared them all
    int counterAt_ = -1;                  // the queued command that gives the new counter value
    int syncsSent_ = 0;                   // syncs sent whose result was not read yet
    uint64_t writeVersion_ = 0;           // the counter value the current write made
    // The queued commands sent ahead (SendAhead), in the order sent: where
    // each one's place in the queue, where its result goes, and its flag of
    // a write that failed before the result came.
    struct Ahead {
        int at;
        PGresult **result;
        bool *failed;
    };
    std::vector<Ahead> aheads_;
};

bool PgStatement::SendAhead() {
    PQclear(result_);
    result_ = nullptr;
    row_ = -1;
    if (!connection_->SendAhead(id_, values_, null_, bound_, &result_, &aheadFailed_)) return false;
    executed_ = true;
    return true;
}

StepResult PgStatement::Step() {
    if (aheadFailed_) return STEP_ERROR;
    if (!executed_) {
        executed_ = true;
        row_ = -1;
        if (!connection_->Execute(id_, values_, null_, bound_, &result_)) return STEP_ERROR;
    }
    if (!result_) return STEP_DONE;
    if (row_ + 1 < PQntuples(result_)) {
        row_++;
        return STEP_ROW;
    }
    return STEP_DONE;
}

PGconn *Connect(const std::string &conninfo, std::string *error) {
    const char *keywords[] = {"dbname", "fallback_application_name", nullptr};
    const char *values[] = {conninfo.c_str(), "velmora-directory", nullptr};
    PGconn *conn = PQconnectdbParams(keywords, values, 1);
    if (!conn || PQstatus(conn) != CONNECTION_OK) {
        if (error) *error = FirstLine(conn ? PQerrorMessage(conn) : "out of memory");
        PQfinish(conn);
        return nullptr;
    }
    // A writer waits for another writer this long before it gives up, as
    // SQLite's busy timeout does (WriteLockTimedOut).
    char settings[64];
    std::snprintf(settings, sizeof settings, "SET lock_timeout = %d", WriteLockWaitMs());
    PGresult *r = PQexec(conn, settings);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok && error) *error = FirstLine(PQresultErrorMessage(r));
    PQclear(r);
    if (!ok) {
        PQfinish(conn);
        return nullptr;
    }
    return conn;
}

// 1 when the connection's schema holds a directory, 0 when not, -1 on a
// failure (*error).
int HasDirectory(PGconn *conn, std::string *error) {
    PGresult *r = PQexec(conn, "SELECT to_regclass('directory_meta') IS NOT NULL");
    int result = -1;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
        result = PQgetvalue(r, 0, 0)[0] == 't' ? 1 : 0;
    else if (error)
        *error = FirstLine(PQresultErrorMessage(r));
    PQclear(r);
    return result;
}

bool Run(PGconn *conn, const std::string &sql, std::string *error) {
    PGresult *r = PQexec(conn, sql.c_str());
    ExecStatusType status = PQresultStatus(r);
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ok && error) {
        *error = FirstLine(PQresultErrorMessage(r));
        if (error->rfind("ERROR:  ", 0) == 0) error->erase(0, 8);
    }
    PQclear(r);
    if (!ok && PQtransactionStatus(conn) == PQTRANS_INERROR) PQclear(PQexec(conn, "ROLLBACK"));
    return ok;
}

// A directory made before the change log existed gains it, in one
// transaction that changes nothing else; the lock on the counter keeps two
// programs from adding it at once.  False (*error) when it cannot (a
// standby: the primary's first open adds it, and the standby replays it).
bool EnsureChangeLog(PGconn *conn, std::string *error) {
    PGresult *r = PQexec(conn, "SELECT to_regclass('directory_change_log') IS NOT NULL");
    bool present =
        PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQgetvalue(r, 0, 0)[0] == 't';
    PQclear(r);
    if (present) return true;
    std::string why;
    std::string upgrade = std::string("BEGIN;LOCK TABLE directory_changes IN EXCLUSIVE MODE;") +
                          kChangeLogSchema + "UPDATE directory_meta SET value = '" +
                          kSchemaVersion + "' WHERE key = 'version';COMMIT";
    if (Run(conn, upgrade, &why)) return true;
    if (error) *error = "cannot add the change log: " + why;
    return false;
}

}  // namespace

StoreConnection *OpenPostgresStore(const std::string &conninfo, bool create, std::string *error) {
    PGconn *conn = Connect(conninfo, error);
    if (!conn) return nullptr;
    int exists = HasDirectory(conn, error);
    if (exists == 0 && create) {
        std::string schema = std::string("BEGIN;") + kSchema + kChangeLogSchema +
                             "INSERT INTO directory_meta VALUES('format', '" + kFormatName +
                             "'), ('version', '" + kSchemaVersion + "');COMMIT";
        if (!Run(conn, schema, error)) {
            PQfinish(conn);
            return nullptr;
        }
        exists = 1;
    }
    if (exists > 0 && !EnsureChangeLog(conn, error)) {
        PQfinish(conn);
        return nullptr;
    }
    if (exists <= 0) {
        if (exists == 0 && error) *error = "not a directory database (no directory_meta table)";
        PQfinish(conn);
        return nullptr;
    }
    PGresult *r = PQexec(conn, "SELECT value FROM directory_meta WHERE key = 'format'");
    bool ours = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                std::strcmp(PQgetvalue(r, 0, 0), kFormatName) == 0;
    if (!ours && error)
        *error = PQresultStatus(r) == PGRES_TUPLES_OK ? "not a directory database"
                                                      : FirstLine(PQresultErrorMessage(r));
    PQclear(r);
    if (!ours) {
        PQfinish(conn);
        return nullptr;
    }
    return new PgConnection(conn, conninfo);
}

int PostgresStoreExists(const std::string &conninfo, std::string *error) {
    PGconn *conn = Connect(conninfo, error);
    if (!conn) return -1;
    int exists = HasDirectory(conn, error);
    PQfinish(conn);
    return exists;
}

void RemoveNewPostgresStore(const std::string &conninfo) {
    PGconn *conn = Connect(conninfo, nullptr);
    if (!conn) return;
    // Only a directory that is still empty: the tables go in one
    // transaction, after a lock that keeps a writer from filling them.
    if (Run(conn, "BEGIN", nullptr)) {
        PGresult *r = PQexec(conn,
                             "LOCK TABLE objects, attributes IN ACCESS EXCLUSIVE MODE;"
                             "SELECT NOT EXISTS (SELECT 1 FROM objects)");
        bool empty = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                     PQgetvalue(r, 0, 0)[0] == 't';
        PQclear(r);
        if (empty && Run(conn,
                         "DROP TABLE attributes, objects, directory_changes, directory_meta,"
                         " directory_change_log;"
                         "DROP FUNCTION directory_count_change(), directory_log_change(),"
                         " directory_log_truncate()",
                         nullptr))
            Run(conn, "COMMIT", nullptr);
        else
            Run(conn, "ROLLBACK", nullptr);
    }
    PQfinish(conn);
}

std::string PostgresDisplayName(const std::string &conninfo) { return NameFromConninfo(conninfo); }

}  // namespace velmora_directory
