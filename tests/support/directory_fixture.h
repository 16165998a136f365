/*
 * directory_fixture.h - a throw-away directory database for a test.
 *
 * Used by tests of every area, on the test's own thread.  The constructor
 * makes a new temporary folder, imports the given text (the dirtool format,
 * see platform/include/directory_admin.h) into "directory.db" inside it,
 * points VELMORA_DIRECTORY at that file, unsets VELMORA_SERVER, sets
 * VELMORA_PBKDF2_ITERATIONS to 1000 (password hashing stays fast) and calls
 * MSGSrvInit and DDBInit.  An import error fails the test (ADD_FAILURE with
 * the error text) and leaves an empty database.  The destructor closes the
 * database (DDBClose) and removes the folder.  One fixture per test at a
 * time: the environment and the open database are process-wide.
 *
 * With VELMORA_TEST_POSTGRES set (a key=value libpq connection string of a
 * server the test may create schemas in; CTest's ".pg" runs of the tests
 * set it), the directory is a new schema of that database instead of the
 * file: dbPath() is then the connection string that names it (the
 * schema first on the search path), VELMORA_DBF_DIR points at folder()/dbf,
 * and the destructor drops the schema.
 */
#ifndef VELMORA_TESTS_DIRECTORY_FIXTURE_H
#define VELMORA_TESTS_DIRECTORY_FIXTURE_H

#include <string>
#include <vector>

#include "files.h"

class DirectoryFixture {
  public:
    explicit DirectoryFixture(const std::string &importText);
    ~DirectoryFixture();
    DirectoryFixture(const DirectoryFixture &) = delete;
    DirectoryFixture &operator=(const DirectoryFixture &) = delete;

    const std::string &folder() const;  // the temporary folder (also holds dbf/)
    const std::string &dbPath() const;  // the database file (or connection string)
    // Imports more text into the open database; returns "" or the error text.
    std::string Import(const std::string &importText);

  private:
    TempFolder folder_;
    std::string dbPath_;
};

// True when the tests run against PostgreSQL (VELMORA_TEST_POSTGRES): cases
// that open the SQLite file themselves skip then.
bool DirectoryOnPostgres();
// A new, empty directory target for a test that makes its own: a file path
// in folder, or a new schema's connection string (the server's cluster is
// thrown away after the run; DropDirectoryTarget drops one sooner).
std::string NewDirectoryTarget(const std::string &folder, const std::string &fileName);
void DropDirectoryTarget(const std::string &target);
// Runs sql on the directory at target past the library, as another program
// would (a plain SQLite connection, or a libpq one); *changes, when given,
// gets the rows the last statement changed.  False (with a test failure
// noted by the caller) when it fails.
bool RunDirectorySql(const std::string &target, const std::string &sql, int *changes = nullptr);

using DirectoryValues = std::vector<std::string>;

// The values of object's attribute, read into a fresh structure (relative
// names against context); *result, when given, gets DDBRead's result.
DirectoryValues ReadValues(const char *object, const char *attribute, const char *context = nullptr,
                           int *result = nullptr);
// The first value of object's attribute, or "" when it has none.
std::string ReadFirstValue(const char *object, const char *attribute);
// The same read inside a read scope of its own (begun and ended here).
std::string FirstValueInScope(const std::string &object, const char *attribute);
// Replaces the attribute's values with values (DDBWrite); its result.
int WriteValues(const char *object, const char *attribute, const DirectoryValues &values);

#endif
