// A temporary directory database per test: see directory_fixture.h.
#include "directory_fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "directory.h"
#include "directory_admin.h"
#include "messaging.h"

namespace {

const char *PostgresServer() {
    const char *server = getenv("VELMORA_TEST_POSTGRES");
    return server && *server ? server : nullptr;
}

const char kSchemaOption[] = " options='-csearch_path=";

bool RunOnServer(const std::string &sql) {
    PGconn *conn = PQconnectdb(PostgresServer());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult *r = PQexec(conn, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
        PQclear(r);
    } else {
        ADD_FAILURE() << "cannot reach the test server: " << PQerrorMessage(conn);
    }
    PQfinish(conn);
    return ok;
}

}  // namespace

bool DirectoryOnPostgres() { return PostgresServer() != nullptr; }

std::string NewDirectoryTarget(const std::string &folder, const std::string &fileName) {
    if (!DirectoryOnPostgres()) return folder + "/" + fileName;
    static int made = 0;
    std::string schema = "velmora_test_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    RunOnServer("CREATE SCHEMA " + schema);
    return std::string(PostgresServer()) + kSchemaOption + schema + "'";
}

void DropDirectoryTarget(const std::string &target) {
    size_t at = target.find(kSchemaOption);
    if (!DirectoryOnPostgres() || at == std::string::npos) return;
    std::string schema = target.substr(at + std::strlen(kSchemaOption));
    if (!schema.empty() && schema.back() == '\'') schema.pop_back();
    RunOnServer("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
}

bool RunDirectorySql(const std::string &target, const std::string &sql, int *changes) {
    if (!DirectoryOnPostgres()) {
        sqlite3 *db = nullptr;
        bool ok = sqlite3_open(target.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        if (changes) *changes = sqlite3_changes(db);
        sqlite3_close(db);
        return ok;
    }
    PGconn *conn = PQconnectdb(target.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult *r = PQexec(conn, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        if (changes) *changes = std::atoi(PQcmdTuples(r));
        PQclear(r);
    }
    PQfinish(conn);
    return ok;
}

DirectoryFixture::DirectoryFixture(const std::string &importText) : folder_("velmora-dir") {
    dbPath_ = NewDirectoryTarget(folder_.path(), "directory.db");
    setenv("VELMORA_DIRECTORY", dbPath_.c_str(), 1);
    setenv("VELMORA_DBF_DIR", folder_.File("dbf").c_str(), 1);
    unsetenv("VELMORA_SERVER");
    setenv("VELMORA_PBKDF2_ITERATIONS", "1000", 1);
    DDBClose();  // in case an earlier test left its database open
    std::string error;
    if (!DirectoryImportText(dbPath_, importText, "fixture text", &error)) {
        ADD_FAILURE() << "directory fixture import failed: " << error;
        std::string ignored;
        DirectoryImportText(dbPath_, "", "fixture text", &ignored);  // an empty database
    }
    MSGSrvInit();
    DDBInit();
}

DirectoryFixture::~DirectoryFixture() {
    DDBClose();  // before the folder goes
    DropDirectoryTarget(dbPath_);
}

const std::string &DirectoryFixture::folder() const { return folder_.path(); }

const std::string &DirectoryFixture::dbPath() const { return dbPath_; }

std::string DirectoryFixture::Import(const std::string &importText) {
    std::string error;
    if (DirectoryImportText(dbPath_, importText, "fixture text", &error)) return "";
    return error.empty() ? std::string("import failed") : error;
}

DirectoryValues ReadValues(const char *object, const char *attribute, const char *context,
                           int *result) {
    DDBValueStruct vs;
    DDBInitValueStruct(context, &vs);
    int n = DDBRead(object, attribute, &vs);
    if (result) *result = n;
    DirectoryValues out;
    for (unsigned int i = 0; i < vs.count; i++) out.push_back(vs.values[i]);
    DDBDestroyValueStruct(&vs);
    return out;
}

std::string ReadFirstValue(const char *object, const char *attribute) {
    DirectoryValues v = ReadValues(object, attribute);
    return v.empty() ? std::string() : v[0];
}

std::string FirstValueInScope(const std::string &object, const char *attribute) {
    EXPECT_EQ(DDBBeginReadScope(), 1);
    std::string v = ReadFirstValue(object.c_str(), attribute);
    EXPECT_EQ(DDBEndReadScope(), 1);
    return v;
}

int WriteValues(const char *object, const char *attribute, const DirectoryValues &values) {
    DDBValueStruct vs;
    DDBInitValueStruct(nullptr, &vs);
    for (const std::string &v : values) DDBAddValue(v.c_str(), &vs);
    int r = DDBWrite(object, attribute, &vs);
    DDBDestroyValueStruct(&vs);
    return r;
}
