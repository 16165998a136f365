/*
 * bench_directory.h - where a benchmark keeps the directory it generates.
 *
 * A SQLite file in the benchmark's folder, or, with VELMORA_BENCH_POSTGRES
 * set to a key=value libpq connection string (bench/pg_compare.sh sets it),
 * a new schema of that database named for folder, which the benchmark drops
 * with DropBenchDirectory when it ends.  Header only: each benchmark is its
 * own program.
 */
#ifndef VELMORA_BENCH_DIRECTORY_H
#define VELMORA_BENCH_DIRECTORY_H

#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

inline const char *BenchPostgres() {
    const char *server = getenv("VELMORA_BENCH_POSTGRES");
    return server && *server ? server : nullptr;
}

// The schema that stands for folder: its last component, made a name.
inline std::string BenchSchema(const std::string &folder) {
    std::string name = "bench_";
    for (char c : folder.substr(folder.rfind('/') + 1))
        name += (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c
                : (c >= 'A' && c <= 'Z')                         ? static_cast<char>(c + 32)
                                                                 : '_';
    return name;
}

inline bool BenchRun(const std::string &sql) {
    PGconn *conn = PQconnectdb(BenchPostgres());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
        PGresult *r = PQexec(conn, sql.c_str());
        ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        if (!ok) fprintf(stderr, "%s: %s", sql.c_str(), PQresultErrorMessage(r));
        PQclear(r);
    } else {
        fprintf(stderr, "cannot reach %s: %s", BenchPostgres(), PQerrorMessage(conn));
    }
    PQfinish(conn);
    return ok;
}

// The directory target for folder; with create, a PostgreSQL schema is
// made afresh (whatever it held goes).
inline std::string BenchDirectoryTarget(const std::string &folder, bool create) {
    if (!BenchPostgres()) return folder + "/directory.db";
    std::string schema = BenchSchema(folder);
    if (create) BenchRun("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
    return std::string(BenchPostgres()) + " options='-csearch_path=" + schema + "'";
}

inline void DropBenchDirectory(const std::string &folder) {
    if (BenchPostgres()) BenchRun("DROP SCHEMA IF EXISTS " + BenchSchema(folder) + " CASCADE");
}

#endif
