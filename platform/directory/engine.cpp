// The choice of storage engine by the directory's target (see engine.h).
#include "engine.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <string>

#include "directory_testing.h"

namespace velmora_directory {

const char *const kFormatName = "velmora-directory";
const char *const kSchemaVersion = "2";

namespace {
// Long enough for the rare writer (the audit's write-back, an import) to
// finish; readers never wait.
constexpr int kWriteLockWaitMs = 10000;
// The tests' shorter wait (directory_testing.h); 0: kWriteLockWaitMs.
std::atomic<int> TestWriteLockWaitMs{0};
}  // namespace

int WriteLockWaitMs() {
    int wait = TestWriteLockWaitMs.load();
    return wait > 0 ? wait : kWriteLockWaitMs;
}

void StoreStatement::BindText(int index, const char *text) {
    BindText(index, text ? text : "", text ? std::strlen(text) : 0);
}

bool IsPostgresTarget(const std::string &target) {
    if (target.rfind("postgresql://", 0) == 0 || target.rfind("postgres://", 0) == 0) return true;
    // key=value words: the first word is a keyword followed by "=".  A path
    // begins with a slash, a dot or a name without "=" before any slash.
    size_t i = 0;
    while (i < target.size() && std::isspace(static_cast<unsigned char>(target[i]))) i++;
    size_t start = i;
    while (i < target.size() &&
           (std::isalnum(static_cast<unsigned char>(target[i])) || target[i] == '_'))
        i++;
    if (i == start) return false;
    while (i < target.size() && std::isspace(static_cast<unsigned char>(target[i]))) i++;
    return i < target.size() && target[i] == '=';
}

std::string TargetDisplayName(const std::string &target) {
    return IsPostgresTarget(target) ? PostgresDisplayName(target) : target;
}

StoreConnection *OpenStore(const std::string &target, bool create, std::string *error) {
    if (IsPostgresTarget(target)) return OpenPostgresStore(target, create, error);
    return OpenSqliteStore(target, create, error);
}

int StoreExists(const std::string &target, std::string *error) {
    if (IsPostgresTarget(target)) return PostgresStoreExists(target, error);
    return SqliteStoreExists(target);
}

void RemoveNewStore(const std::string &target) {
    if (IsPostgresTarget(target))
        RemoveNewPostgresStore(target);
    else
        RemoveNewSqliteStore(target);
}

}  // namespace velmora_directory

extern "C" void DDBTestSetBusyTimeout(int ms) {
    velmora_directory::TestWriteLockWaitMs.store(ms > 0 ? ms : 0);
}
