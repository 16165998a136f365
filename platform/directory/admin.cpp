// Administration of the directory database: the text format's reader and
// writer, and the changes dirtool makes.  Each function works on its own
// connection and in one transaction.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "directory.h"
#include "directory_admin.h"
#include "ldif_people.h"
#include "store.h"

using namespace velmora_directory;

namespace {

const char kAliasClass[] = "Alias";
const char kAliasAttribute[] = "aliasedObjectName";

// One of the connection's prepared statements, reset when it goes away.
class Stmt {
  public:
    Stmt(StoreConnection *store, StatementId id) : st_(store ? store->Statement(id) : nullptr) {}
    ~Stmt() {
        if (st_) st_->Reset();
    }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    bool ok() const { return st_ != nullptr; }
    void Reset() { st_->Reset(); }
    void Bind(int i, const std::string &text) { st_->BindText(i, text); }
    void Bind(int i, int64_t v) { st_->BindInt(i, v); }
    void BindNull(int i) { st_->BindNull(i); }
    StepResult Step() { return st_ ? st_->Step() : STEP_ERROR; }
    std::string Text(int i) const { return st_->String(i); }
    int64_t Int(int i) const { return st_->Int(i); }
    bool IsNull(int i) const { return st_->IsNull(i); }

  private:
    StoreStatement *st_ = nullptr;
};

// The connection of one administration call; a transaction still open
// when it goes away is rolled back.
class AdminDb {
  public:
    AdminDb(const std::string &path, bool create, std::string *error) : path_(path) {
        std::string why;
        store_ = OpenStore(path, create, &why);
        if (!store_ && error) *error = TargetDisplayName(path) + ": " + why;
    }
    ~AdminDb() {
        if (store_ && store_->InTransaction()) store_->Rollback();
        delete store_;
    }
    AdminDb(const AdminDb &) = delete;
    AdminDb &operator=(const AdminDb &) = delete;
    StoreConnection *get() const { return store_; }
    explicit operator bool() const { return store_ != nullptr; }
    // A write: excludes every other writer until Commit.
    bool Begin(std::string *error) {
        if (store_->BeginWrite()) return true;
        if (error) *error = StorageError();
        return false;
    }
    // A read: one consistent picture.
    bool BeginRead(std::string *error) {
        if (store_->BeginRead()) return true;
        if (error) *error = StorageError();
        return false;
    }
    bool Commit(std::string *error) {
        bool committed = store_->Commit();
        // Even when the outcome is unknown (the server went away): it may
        // have gone in.
        NoteCommittedWrite();
        if (!committed) {
            if (error) *error = StorageError();
            return false;
        }
        // A caller inside a read scope reads its own change next.
        RenewReadScopeSnapshot();
        return true;
    }
    std::string StorageError() const { return store_->ErrorText(); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    StoreConnection *store_ = nullptr;
};

struct ObjectRow {
    int64_t id = 0;
    std::string name;
    std::string objectClass;
    int64_t aliasId = 0;
};

// 1 found, 0 not, -1 storage error.
int FindObject(AdminDb &db, const std::string &name, ObjectRow *row) {
    Stmt st(db.get(), STMT_ADMIN_FIND);
    if (!st.ok()) return -1;
    st.Bind(1, name);
    StepResult rc = st.Step();
    if (rc == STEP_DONE) return 0;
    if (rc != STEP_ROW) return -1;
    row->id = st.Int(0);
    row->name = st.Text(1);
    row->objectClass = st.Text(2);
    row->aliasId = st.IsNull(3) ? 0 : st.Int(3);
    return 1;
}

std::string Lower(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool IsAliasClass(const std::string &cls) { return EqualsNoCase(cls.c_str(), kAliasClass); }

// Why an attribute name is unusable ("" when it is fine).  The names must
// survive the text format: no ": " inside, no ':' at the end, no blank at
// either end, no control characters, not starting a comment.
std::string AttributeNameProblem(const std::string &name) {
    if (name.empty()) return "empty attribute name";
    if (name.front() == ' ' || name.back() == ' ') return "attribute name with a blank at an end";
    if (name.front() == '#') return "attribute name beginning with #";
    if (name.back() == ':') return "attribute name ending with ':'";
    if (name.find(": ") != std::string::npos) return "attribute name containing \": \"";
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) return "attribute name with a control character";
    return "";
}

bool IsValidUtf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned min;
        unsigned cp;
        if (c < 0x80) {
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; k++) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

// A value goes out in base64 when a plain line would not carry it exactly.
bool NeedsBase64(const std::string &v) {
    if (v.empty()) return false;
    if (v.front() == ' ' || v.back() == ' ') return true;
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7F) return true;
    return !IsValidUtf8(v);
}

void AppendLine(std::string *out, const std::string &name, const std::string &value) {
    if (value.empty()) {
        *out += name + ":\n";
    } else if (NeedsBase64(value)) {
        *out += name + ":: " + Base64Encode(value) + "\n";
    } else {
        *out += name + ": " + value + "\n";
    }
}

// ---- the text format's reader ----

struct ValueLine {
    std::string name;
    std::string value;
    int line = 0;
};

struct Entry {
    std::string dn;
    int line = 0;  // of the dn line
    std::string objectClass;
    int classLine = 0;
    std::string aliasTarget;
    int aliasLine = 0;
    std::string password;  // as given, then as stored
    int passwordLine = 0;
    std::vector<ValueLine> values;
};

class Reader {
  public:
    Reader(const std::string &source, std::string *error) : source_(source), error_(error) {}

    bool Parse(const std::string &text, std::vector<Entry> *entries) {
        size_t pos = 0;
        int lineNo = 0;
        bool inEntry = false;
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;  // a byte-order mark
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            bool last = end == std::string::npos;
            if (last) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            lineNo++;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (last && line.empty()) break;
            if (IsBlank(line)) {
                inEntry = false;
            } else if (line[0] == '#') {
                // comment
            } else {
                std::string name, value;
                if (!SplitLine(line, lineNo, &name, &value)) return false;
                if (EqualsNoCase(name.c_str(), "dn")) {
                    // Names go out to LDAP clients, whose strings are UTF-8;
                    // a name in another encoding is a mistake of the file.
                    if (!IsValidUtf8(value)) return Fail(lineNo, "object name is not UTF-8");
                    if (inEntry)
                        return Fail(lineNo,
                                    "a dn line starts a new entry: leave a blank line "
                                    "before it");
                    entries->emplace_back();
                    entries->back().dn = value;
                    entries->back().line = lineNo;
                    inEntry = true;
                } else if (!inEntry) {
                    return Fail(lineNo, "an entry must begin with a dn line");
                } else if (!AddValue(&entries->back(), name, value, lineNo)) {
                    return false;
                }
            }
            if (last) break;
        }
        for (const Entry &e : *entries)
            if (e.objectClass.empty()) return Fail(e.line, e.dn + " has no objectClass");
        return true;
    }

    bool Fail(int line, const std::string &why) {
        if (error_) *error_ = source_ + ":" + std::to_string(line) + ": " + why;
        return false;
    }

  private:
    static bool IsBlank(const std::string &line) {
        for (char c : line)
            if (c != ' ' && c != '\t') return false;
        return true;
    }

    // NAME: VALUE, NAME:: BASE64, or NAME: / NAME:: alone for an empty value.
    // The separator is the first ": " (attribute names may contain ':' and
    // blanks but never ": "); a ':' just before it makes it the base64 form.
    bool SplitLine(const std::string &line, int lineNo, std::string *name, std::string *value) {
        size_t p = line.find(": ");
        bool base64 = false;
        if (p == std::string::npos) {
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "::") == 0) {
                *name = line.substr(0, line.size() - 2);
                base64 = true;
            } else if (line.back() == ':') {
                *name = line.substr(0, line.size() - 1);
            } else {
                return Fail(lineNo, "expected NAME: VALUE");
            }
            value->clear();
        } else {
            base64 = p > 0 && line[p - 1] == ':';
            *name = line.substr(0, base64 ? p - 1 : p);
            *value = line.substr(p + 2);
        }
        std::string problem = AttributeNameProblem(*name);
        if (!problem.empty()) return Fail(lineNo, problem);
        // Values may hold any bytes (given in base64); names may not.
        if (!IsValidUtf8(*name)) return Fail(lineNo, "attribute name is not UTF-8");
        if (base64) {
            std::string decoded;
            if (!Base64Decode(*value, &decoded))
                return Fail(lineNo, "bad base64 value of " + *name);
            *value = decoded;
        }
        return true;
    }

    bool AddValue(Entry *e, const std::string &name, const std::string &value, int lineNo) {
        if (EqualsNoCase(name.c_str(), "objectClass")) {
            if (!e->objectClass.empty()) return Fail(lineNo, e->dn + " has a second objectClass");
            if (value.empty()) return Fail(lineNo, "empty objectClass");
            e->objectClass = value;
            e->classLine = lineNo;
        } else if (EqualsNoCase(name.c_str(), kAliasAttribute)) {
            if (!e->aliasTarget.empty()) return Fail(lineNo, e->dn + " has a second " + name);
            e->aliasTarget = value;
            e->aliasLine = lineNo;
        } else if (EqualsNoCase(name.c_str(), kPasswordAttribute)) {
            if (e->passwordLine) return Fail(lineNo, e->dn + " has a second password");
            if (value.empty()) return Fail(lineNo, "empty password for " + e->dn);
            e->password = value;
            e->passwordLine = lineNo;
        } else {
            e->values.push_back({name, value, lineNo});
        }
        return true;
    }

    std::string source_;
    std::string *error_;
};

int ImportEntries(AdminDb &db, const std::vector<Entry> &entries, Reader &reader, bool update,
                  std::string *error, int *updated);
int ImportParsedEntries(const std::string &path, std::vector<Entry> &entries, Reader &reader,
                        bool update, std::string *error, int *imported, int *updated);

}  // namespace

std::string DirectoryDefaultPath() { return DirectoryPathFromEnvironment(); }

std::string DirectoryDisplayName(const std::string &path) { return TargetDisplayName(path); }

int DirectoryCreate(const std::string &path, std::string *error) {
    std::string why;
    int exists = StoreExists(path, &why);
    if (exists != 0) {
        if (error) *error = TargetDisplayName(path) + ": " + (exists > 0 ? "exists already" : why);
        return 0;
    }
    AdminDb db(path, true, error);
    return db ? 1 : 0;
}

int DirectoryImportText(const std::string &path, const std::string &text,
                        const std::string &sourceName, std::string *error, int *imported,
                        bool update, int *updated) {
    if (imported) *imported = 0;
    if (updated) *updated = 0;
    std::vector<Entry> entries;
    Reader reader(sourceName, error);
    if (!reader.Parse(text, &entries)) return 0;
    return ImportParsedEntries(path, entries, reader, update, error, imported, updated);
}

int DirectoryImportPeople(const std::string &path, const std::string &ldif,
                          const std::string &sourceName, const std::string &context, bool update,
                          std::string *error, int *imported, int *updated, int *skipped) {
    if (imported) *imported = 0;
    if (updated) *updated = 0;
    if (skipped) *skipped = 0;
    if (!IsValidFullName(context)) {
        if (error)
            *error = "bad context name \"" + context + "\" (a full name such as \\ACME\\Staff)";
        return 0;
    }
    std::vector<PersonRecord> people;
    int others = 0;
    if (!ReadLdifPeople(ldif, sourceName, &people, &others, error)) return 0;
    Reader reader(sourceName, error);
    std::vector<Entry> entries;
    // Two people with one short name would be one object: refused rather
    // than one silently replacing the other.
    std::map<std::string, int> seen;
    for (const PersonRecord &p : people) {
        if (p.shortName.find('\\') != std::string::npos)
            return reader.Fail(p.shortNameLine, "short name \"" + p.shortName + "\" of " + p.dn +
                                                    " holds a backslash");
        auto [at, fresh] = seen.insert({Lower(p.shortName), p.shortNameLine});
        if (!fresh)
            return reader.Fail(p.shortNameLine, "short name " + p.shortName + " of " + p.dn +
                                                    " is taken by the person at line " +
                                                    std::to_string(at->second));
        Entry e;
        e.dn = context + "\\" + p.shortName;
        e.line = p.line;
        e.objectClass = "User";
        e.classLine = p.line;
        for (const PersonValue &v : p.values) e.values.push_back({v.name, v.value, v.line});
        e.password = p.password;
        e.passwordLine = p.passwordLine;
        entries.push_back(std::move(e));
    }
    int result = ImportParsedEntries(path, entries, reader, update, error, imported, updated);
    if (result && skipped) *skipped = others;
    return result;
}

namespace {

// The import proper, of entries read from any format.
int ImportParsedEntries(const std::string &path, std::vector<Entry> &entries, Reader &reader,
                        bool update, std::string *error, int *imported, int *updated) {
    // Everything that can be checked without the database, and the slow
    // hashing, before the write lock is taken.
    int iterations = PasswordIterations();
    for (Entry &e : entries) {
        if (!IsValidFullName(e.dn))
            return reader.Fail(e.line, "bad object name \"" + e.dn +
                                           "\" (a full name is \\A\\B..., shorter than 260 bytes)");
        // Short names become folder names in the mail stores (the audit
        // measures "<store>/<short name>"): one that is "." or ".." or holds
        // a "/" would name a folder outside the store.
        std::string shortName = ShortName(e.dn);
        if (shortName == "." || shortName == ".." || shortName.find('/') != std::string::npos)
            return reader.Fail(e.line, "bad short name \"" + shortName + "\" of " + e.dn +
                                           " (a short name cannot be \".\" or \"..\" or hold "
                                           "a \"/\")");
        bool alias = IsAliasClass(e.objectClass);
        if (alias && e.aliasTarget.empty())
            return reader.Fail(e.classLine, e.dn + " is an alias without " + kAliasAttribute);
        if (!alias && !e.aliasTarget.empty())
            return reader.Fail(e.aliasLine, e.dn + " has " + kAliasAttribute +
                                                " but is not of class " + kAliasClass);
        if (alias && (!e.values.empty() || e.passwordLine))
            return reader.Fail(e.values.empty() ? e.passwordLine : e.values[0].line,
                               "alias " + e.dn + " can have no attributes of its own");
        if (e.passwordLine) {
            if (IsSupportedPasswordHash(e.password)) continue;
            if (LooksLikeSchemeValue(e.password))
                return reader.Fail(e.passwordLine,
                                   "unsupported or damaged password hash for " + e.dn +
                                       " (give the password in the clear or as {PBKDF2-SHA512})");
            e.password = HashPassword(e.password, iterations);
            if (e.password.empty()) return reader.Fail(e.passwordLine, "cannot hash the password");
        }
    }

    std::string why;
    int existed = StoreExists(path, &why);
    if (existed < 0) {
        if (error) *error = TargetDisplayName(path) + ": " + why;
        return 0;
    }
    int result;
    {
        AdminDb db(path, true, error);
        result = db ? ImportEntries(db, entries, reader, update, error, updated) : 0;
        if (result) db.get()->RefreshStatistics();
    }
    // A failed import changes nothing: not even a new, empty file is left.
    if (!result && !existed) RemoveNewStore(path);
    if (result && imported) *imported = static_cast<int>(entries.size());
    if (!result && updated) *updated = 0;
    return result;
}

// Replaces every value of the existing object row with those of e (update
// mode); an alias keeps its place and only its target changes.
int UpdateEntry(AdminDb &db, const Entry &e, const ObjectRow &row, Reader &reader,
                std::string *error) {
    bool wasAlias = row.aliasId != 0 || IsAliasClass(row.objectClass);
    if (!EqualsNoCase(row.objectClass.c_str(), e.objectClass.c_str()) ||
        wasAlias != IsAliasClass(e.objectClass))
        return reader.Fail(e.classLine, e.dn + " exists with class " + row.objectClass +
                                            "; an update keeps the class (delete it first)");
    if (wasAlias) return 1;
    Stmt delValues(db.get(), STMT_DELETE_VALUES);
    if (!delValues.ok()) {
        if (error) *error = db.StorageError();
        return 0;
    }
    delValues.Bind(1, row.id);
    if (delValues.Step() != STEP_DONE) {
        if (error) *error = db.StorageError();
        return 0;
    }
    return 1;
}

// Imports of more objects than this log themselves as one change of
// everything: the agent then rebuilds its index at once, which at that
// size costs less than following the objects one by one.
constexpr size_t kBulkImportObjects = 1000;

// Runs one of the change log's marks (STMT_BULK_BEGIN, STMT_BULK_END)
// inside the import's write; false with *error on a failure.
bool RunChangeLogMark(AdminDb &db, StatementId id, std::string *error) {
    Stmt mark(db.get(), id);
    StepResult rc = mark.ok() ? mark.Step() : STEP_ERROR;
    if (rc != STEP_ERROR) return true;
    if (error) *error = db.StorageError();
    return false;
}

int ImportEntries(AdminDb &db, const std::vector<Entry> &entries, Reader &reader, bool update,
                  std::string *error, int *updated) {
    db.get()->PrepareBulkWrite();
    if (!db.Begin(error)) return 0;
    // A large import logs one row that says anything may have changed (the
    // agent rebuilds its index) rather than a row per value.
    bool bulk = entries.size() > kBulkImportObjects;
    if (bulk) db.get()->SuspendChangeTriggers(true);
    if (bulk && !RunChangeLogMark(db, STMT_BULK_BEGIN, error)) return 0;
    Stmt insertObject(db.get(), STMT_INSERT_OBJECT);
    Stmt insertValue(db.get(), STMT_INSERT_ATTR);
    Stmt setAlias(db.get(), STMT_SET_ALIAS);
    if (!insertObject.ok() || !insertValue.ok() || !setAlias.ok()) {
        if (error) *error = db.StorageError();
        return 0;
    }
    std::vector<std::pair<const Entry *, int64_t>> aliases;
    for (const Entry &e : entries) {
        ObjectRow row;
        int found = FindObject(db, e.dn, &row);
        if (found < 0) {
            if (error) *error = db.StorageError();
            return 0;
        }
        if (found == 1 && !update)
            return reader.Fail(e.line, e.dn +
                                           " exists already (dirtool import --update "
                                           "replaces the attributes of existing objects)");
        int64_t id = 0;
        if (found == 1) {
            if (!UpdateEntry(db, e, row, reader, error)) return 0;
            id = row.id;
            if (updated) (*updated)++;
            if (IsAliasClass(e.objectClass)) {
                aliases.push_back({&e, id});
                continue;
            }
        } else {
            std::string parent = ParentName(e.dn);
            ObjectRow parentRow;
            if (!parent.empty()) {
                found = FindObject(db, parent, &parentRow);
                if (found < 0) {
                    if (error) *error = db.StorageError();
                    return 0;
                }
                if (found == 0)
                    return reader.Fail(e.line, e.dn + ": its container " + parent +
                                                   " does not exist (containers come before their "
                                                   "children)");
                // By class too: aliases of this same text get their target only
                // at the end.
                if (parentRow.aliasId || IsAliasClass(parentRow.objectClass))
                    return reader.Fail(e.line, e.dn + ": its container " + parent + " is an alias");
            }
            insertObject.Reset();
            insertObject.Bind(1, e.dn);
            if (parent.empty())
                insertObject.BindNull(2);
            else
                insertObject.Bind(2, parentRow.id);
            insertObject.Bind(3, ShortName(e.dn));
            insertObject.Bind(4, e.objectClass);
            if (insertObject.Step() != STEP_ROW) {
                if (error) *error = db.StorageError();
                return 0;
            }
            id = insertObject.Int(0);
            insertObject.Reset();
            if (IsAliasClass(e.objectClass)) aliases.push_back({&e, id});
        }
        std::map<std::string, int> seq;
        std::vector<ValueLine> all = e.values;
        if (e.passwordLine) all.push_back({kPasswordAttribute, e.password, e.passwordLine});
        for (const ValueLine &v : all) {
            insertValue.Reset();
            insertValue.Bind(1, id);
            insertValue.Bind(2, v.name);
            insertValue.Bind(3, static_cast<int64_t>(seq[Lower(v.name)]++));
            insertValue.Bind(4, v.value);
            if (insertValue.Step() != STEP_DONE) {
                if (error) *error = db.StorageError();
                return 0;
            }
        }
    }
    // Aliases last: a target may come later in the text than its alias.
    for (const auto &a : aliases) {
        const Entry &e = *a.first;
        ObjectRow target;
        int found = IsValidFullName(e.aliasTarget) ? FindObject(db, e.aliasTarget, &target) : 0;
        if (found < 0) {
            if (error) *error = db.StorageError();
            return 0;
        }
        if (found == 0)
            return reader.Fail(
                e.aliasLine, "alias " + e.dn + ": its target " + e.aliasTarget + " does not exist");
        if (target.aliasId || IsAliasClass(target.objectClass))
            return reader.Fail(e.aliasLine, "alias " + e.dn + ": its target " + e.aliasTarget +
                                                " is an alias itself");
        setAlias.Reset();
        setAlias.Bind(1, a.second);
        setAlias.Bind(2, target.id);
        if (setAlias.Step() != STEP_DONE) {
            if (error) *error = db.StorageError();
            return 0;
        }
    }
    if (bulk && !RunChangeLogMark(db, STMT_BULK_END, error)) return 0;
    bool committed = db.Commit(error);
    if (bulk) db.get()->SuspendChangeTriggers(false);
    return committed ? 1 : 0;
}

}  // namespace

namespace {

int ExportObjects(const std::string &path, const std::string &name, bool subtree, std::string *text,
                  std::string *error) {
    text->clear();
    AdminDb db(path, false, error);
    if (!db) return 0;
    // One read transaction: the export is one consistent picture.
    if (!db.BeginRead(error)) return 0;
    std::string base;
    if (!name.empty()) {
        ObjectRow row;
        int found = FindObject(db, name, &row);
        if (found <= 0) {
            if (error) *error = found < 0 ? db.StorageError() : name + ": no such object";
            return 0;
        }
        base = row.name;
    }
    Stmt objects(db.get(), STMT_EXPORT_OBJECTS);
    Stmt values(db.get(), STMT_EXPORT_VALUES);
    if (!objects.ok() || !values.ok()) {
        if (error) *error = db.StorageError();
        return 0;
    }
    objects.Bind(1, base);
    objects.Bind(2, static_cast<int64_t>(subtree ? 1 : 0));
    bool first = true;
    StepResult rc;
    while ((rc = objects.Step()) == STEP_ROW) {
        if (!first) *text += "\n";
        first = false;
        *text += "dn: " + objects.Text(1) + "\n";
        AppendLine(text, "objectClass", objects.Text(2));
        if (!objects.IsNull(3)) {
            AppendLine(text, kAliasAttribute, objects.Text(3));
            continue;
        }
        values.Reset();
        values.Bind(1, objects.Int(0));
        StepResult vr;
        while ((vr = values.Step()) == STEP_ROW) AppendLine(text, values.Text(0), values.Text(1));
        if (vr != STEP_DONE) {
            if (error) *error = db.StorageError();
            return 0;
        }
    }
    if (rc != STEP_DONE) {
        if (error) *error = db.StorageError();
        return 0;
    }
    return 1;
}

}  // namespace

int DirectoryExportText(const std::string &path, const std::string &name, std::string *text,
                        std::string *error) {
    return ExportObjects(path, name, true, text, error);
}

int DirectoryShowObject(const std::string &path, const std::string &name, std::string *text,
                        std::string *error) {
    if (name.empty()) {
        if (error) *error = "no object named";
        return 0;
    }
    return ExportObjects(path, name, false, text, error);
}

namespace {

// Replaces the values of (id, attribute) inside the caller's transaction.
bool ReplaceValues(AdminDb &db, int64_t id, const std::string &attribute,
                   const std::vector<std::string> &values, std::string *error) {
    Stmt del(db.get(), STMT_DELETE_ATTR);
    Stmt ins(db.get(), STMT_INSERT_ATTR);
    if (!del.ok() || !ins.ok()) {
        if (error) *error = db.StorageError();
        return false;
    }
    del.Bind(1, id);
    del.Bind(2, attribute);
    if (del.Step() != STEP_DONE) {
        if (error) *error = db.StorageError();
        return false;
    }
    for (size_t i = 0; i < values.size(); i++) {
        ins.Reset();
        ins.Bind(1, id);
        ins.Bind(2, attribute);
        ins.Bind(3, static_cast<int64_t>(i));
        ins.Bind(4, values[i]);
        if (ins.Step() != STEP_DONE) {
            if (error) *error = db.StorageError();
            return false;
        }
    }
    return true;
}

// Finds name for a change; false with *error when it is not there.
bool FindForChange(AdminDb &db, const std::string &name, ObjectRow *row, std::string *error) {
    int found = FindObject(db, name, row);
    if (found == 1) return true;
    if (error) *error = found < 0 ? db.StorageError() : name + ": no such object";
    return false;
}

}  // namespace

int DirectorySetAttribute(const std::string &path, const std::string &name,
                          const std::string &attribute, const std::vector<std::string> &values,
                          std::string *error) {
    std::string problem = AttributeNameProblem(attribute);
    if (problem.empty() &&
        (EqualsNoCase(attribute.c_str(), "objectClass") ||
         EqualsNoCase(attribute.c_str(), kAliasAttribute) || EqualsNoCase(attribute.c_str(), "dn")))
        problem = attribute + " cannot be changed";
    if (problem.empty() && EqualsNoCase(attribute.c_str(), kPasswordAttribute))
        problem = "passwords are set with passwd";
    if (!problem.empty()) {
        if (error) *error = name + ": " + problem;
        return 0;
    }
    AdminDb db(path, false, error);
    if (!db || !db.Begin(error)) return 0;
    ObjectRow row;
    if (!FindForChange(db, name, &row, error)) return 0;
    int64_t id = row.aliasId ? row.aliasId : row.id;
    if (!ReplaceValues(db, id, attribute, values, error)) return 0;
    return db.Commit(error) ? 1 : 0;
}

int DirectoryDeleteObject(const std::string &path, const std::string &name, std::string *error) {
    AdminDb db(path, false, error);
    if (!db || !db.Begin(error)) return 0;
    ObjectRow row;
    if (!FindForChange(db, name, &row, error)) return 0;
    Stmt children(db.get(), STMT_COUNT_CHILDREN);
    if (children.ok()) children.Bind(1, row.id);
    if (!children.ok() || children.Step() != STEP_ROW) {
        if (error) *error = db.StorageError();
        return 0;
    }
    if (children.Int(0) > 0) {
        if (error)
            *error = row.name + ": has " + std::to_string(children.Int(0)) +
                     " objects inside it; delete them first";
        return 0;
    }
    if (children.Int(1) > 0) {
        if (error)
            *error = row.name + ": " + std::to_string(children.Int(1)) +
                     " aliases point at it; delete them first";
        return 0;
    }
    Stmt delValues(db.get(), STMT_DELETE_VALUES);
    Stmt delObject(db.get(), STMT_DELETE_OBJECT);
    if (!delValues.ok() || !delObject.ok()) {
        if (error) *error = db.StorageError();
        return 0;
    }
    delValues.Bind(1, row.id);
    delObject.Bind(1, row.id);
    if (delValues.Step() != STEP_DONE || delObject.Step() != STEP_DONE) {
        if (error) *error = db.StorageError();
        return 0;
    }
    return db.Commit(error) ? 1 : 0;
}

int DirectorySetPassword(const std::string &path, const std::string &name,
                         const std::string &password, std::string *error) {
    if (password.empty()) {
        if (error) *error = name + ": empty password refused";
        return 0;
    }
    // Binds pass the password as a NUL-terminated text: one holding a NUL
    // could never be verified.
    if (password.find('\0') != std::string::npos) {
        if (error) *error = name + ": a password holding a NUL byte is refused";
        return 0;
    }
    std::string hash = HashPassword(password, PasswordIterations());
    if (hash.empty()) {
        if (error) *error = name + ": cannot hash the password";
        return 0;
    }
    AdminDb db(path, false, error);
    if (!db || !db.Begin(error)) return 0;
    ObjectRow row;
    if (!FindForChange(db, name, &row, error)) return 0;
    if (row.aliasId) {
        if (error) *error = row.name + ": is an alias; set the password of its target";
        return 0;
    }
    if (!ReplaceValues(db, row.id, kPasswordAttribute, {hash}, error)) return 0;
    return db.Commit(error) ? 1 : 0;
}

int DirectoryCheck(const std::string &path, std::vector<std::string> *problems,
                   std::vector<std::string> *warnings, std::string *error) {
    AdminDb db(path, false, error);
    if (!db) return 0;
    if (!db.BeginRead(error)) return 0;
    size_t before = problems->size();
    if (!db.get()->CheckStorage(problems, error)) return 0;
    struct Row {
        std::string name, shortName, objectClass;
        int64_t parent = 0, alias = 0;
    };
    std::map<int64_t, Row> rows;
    {
        Stmt all(db.get(), STMT_CHECK_OBJECTS);
        StepResult rc;
        while ((rc = all.Step()) == STEP_ROW)
            rows[all.Int(0)] = {all.Text(1), all.Text(2), all.Text(3), all.Int(4), all.Int(5)};
        if (rc != STEP_DONE) {
            if (error) *error = db.StorageError();
            return 0;
        }
    }
    int servers = 0;
    for (const auto &[id, r] : rows) {
        if (!IsValidFullName(r.name)) problems->push_back(r.name + ": malformed name");
        if (!EqualsNoCase(r.shortName.c_str(), ShortName(r.name).c_str()))
            problems->push_back(r.name + ": wrong short name " + r.shortName);
        std::string parent = ParentName(r.name);
        if (parent.empty() != (r.parent == 0)) {
            problems->push_back(r.name + ": wrong container link");
        } else if (r.parent) {
            auto p = rows.find(r.parent);
            if (p == rows.end() || !EqualsNoCase(p->second.name.c_str(), parent.c_str()))
                problems->push_back(r.name + ": its container " + parent + " is missing");
            else if (p->second.alias)
                problems->push_back(r.name + ": its container " + parent + " is an alias");
        }
        bool alias = IsAliasClass(r.objectClass);
        if (alias != (r.alias != 0)) {
            problems->push_back(r.name + (alias ? ": alias without a target"
                                                : ": has a target but is not an alias"));
        } else if (alias) {
            auto t = rows.find(r.alias);
            if (t == rows.end())
                problems->push_back(r.name + ": its target is missing");
            else if (t->second.alias)
                problems->push_back(r.name + ": its target " + t->second.name + " is an alias");
        }
        if (EqualsNoCase(r.objectClass.c_str(), "Messaging Server")) servers++;
    }
    {
        Stmt attrs(db.get(), STMT_CHECK_VALUES);
        StepResult rc;
        while ((rc = attrs.Step()) == STEP_ROW) {
            auto r = rows.find(attrs.Int(0));
            if (r == rows.end()) {
                problems->push_back("values of " + attrs.Text(1) + " belong to no object");
                continue;
            }
            if (r->second.alias)
                problems->push_back(r->second.name + ": an alias with attribute " + attrs.Text(1));
            if (EqualsNoCase(attrs.Text(1).c_str(), kPasswordAttribute) &&
                !IsSupportedPasswordHash(attrs.Text(2)))
                problems->push_back(r->second.name + ": a password that is not a usable hash");
        }
        if (rc != STEP_DONE) {
            if (error) *error = db.StorageError();
            return 0;
        }
    }
    if (servers != 1)
        warnings->push_back(servers == 0 ? "no object of class \"Messaging Server\""
                                         : std::to_string(servers) +
                                               " objects of class \"Messaging Server\": the "
                                               "programs need VELMORA_SERVER to choose");
    return problems->size() == before ? 1 : 0;
}
