// A statement that fails inside a read scope's transaction on PostgreSQL
// (here: a read that waits past the lock timeout for a table another
// program holds locked) leaves the transaction aborted on the server; the
// library must end it at once, so that the scope's next read starts a new
// snapshot and works, instead of every later read on that connection
// failing with "current transaction is aborted".
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "../../platform/directory/directory_testing.h"
#include "directory.h"
#include "directory_cache.h"
#include "directory_fixture.h"

namespace {

const char kDirectory[] =
    "dn: \\ACME\nobjectClass: Organization\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n\n";
const char kJSmith[] = "\\ACME\\Staff\\jsmith";

bool RunSql(PGconn *conn, const char *sql) {
    PGresult *r = PQexec(conn, sql);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
}

TEST(FailedStatement, AReadThatFailsInsideAScopeLeavesTheScopeUsable) {
    if (!DirectoryOnPostgres()) GTEST_SKIP() << "the server's aborted transactions";
    // Connections opened from now on give up a lock after this long; every
    // scope asks the server for its snapshot.
    DDBTestSetBusyTimeout(200);
    DDBTestSetVersionCheckMs(-1);
    {
        DirectoryFixture dir(kDirectory);
        ASSERT_EQ(DDBBeginReadScope(), 1);
        // The snapshot begins; it has read no table of objects yet.
        DDBReadScopeGeneration();
        PGconn *other = PQconnectdb(dir.dbPath().c_str());
        ASSERT_EQ(PQstatus(other), CONNECTION_OK) << PQerrorMessage(other);
        ASSERT_TRUE(RunSql(other, "BEGIN"));
        ASSERT_TRUE(RunSql(other, "LOCK TABLE objects IN ACCESS EXCLUSIVE MODE"));
        int result = 0;
        ReadValues(kJSmith, "Surname", nullptr, &result);
        EXPECT_EQ(result, DDB_STORAGE_ERROR) << "the read did not wait for the lock";
        ASSERT_TRUE(RunSql(other, "COMMIT"));
        PQfinish(other);
        // The same scope reads again, and so does the next one.
        EXPECT_EQ(ReadFirstValue(kJSmith, "Given Name"), "John");
        EXPECT_EQ(DDBEndReadScope(), 1);
        EXPECT_EQ(FirstValueInScope(kJSmith, "Surname"), "Smith");
    }
    DDBTestSetBusyTimeout(0);
    DDBTestSetVersionCheckMs(0);
}

}  // namespace
