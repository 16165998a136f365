// The directory in a PostgreSQL database (see engine.h).
#include <string>

#include "engine.h"

namespace velmora_directory {

StoreConnection *OpenPostgresStore(const std::string &, bool, std::string *error) {
    if (error) *error = "this build has no PostgreSQL engine";
    return nullptr;
}

int PostgresStoreExists(const std::string &, std::string *error) {
    if (error) *error = "this build has no PostgreSQL engine";
    return -1;
}

void RemoveNewPostgresStore(const std::string &) {}

std::string PostgresDisplayName(const std::string &conninfo) { return conninfo; }

}  // namespace velmora_directory
