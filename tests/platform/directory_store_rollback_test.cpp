// A storage connection's Rollback ends its transaction on the server, for a
// read (on PostgreSQL: statements one at a time) and for a write (on
// PostgreSQL: statements sent together in a pipeline).  A transaction left
// open would keep its locks and its old snapshot: the pool hands the
// connection to the next user, who would read the old state, and writers
// would wait behind it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "../../platform/directory/engine.h"
#include "directory_fixture.h"

namespace {

using velmora_directory::OpenStore;
using velmora_directory::StoreConnection;
using velmora_directory::StoreStatement;

const char kDirectory[] =
    "dn: \\ACME\nobjectClass: Organization\n\n"
    "dn: \\ACME\\Staff\nobjectClass: Container\n\n"
    "dn: \\ACME\\Staff\\jsmith\nobjectClass: User\nGiven Name: John\nSurname: Smith\n\n";
const char kJSmith[] = "\\ACME\\Staff\\jsmith";

// The values of jsmith's attribute read on store (inside its transaction,
// if one is open); "error" when the read fails.
std::string ReadGivenName(StoreConnection *store) {
    StoreStatement *st = store->Statement(velmora_directory::STMT_READ);
    if (!st) return "error";
    st->BindText(1, kJSmith);
    st->BindText(2, "Given Name");
    std::string values;
    velmora_directory::StepResult rc;
    while ((rc = st->Step()) == velmora_directory::STEP_ROW) values += st->String(0);
    st->Reset();
    return rc == velmora_directory::STEP_DONE ? values : "error";
}

struct RolledBack {
    const char *name;
    // Begins the transaction and works in it; false when that fails.
    std::function<bool(StoreConnection *)> work;
};

const RolledBack kCases[] = {
    {"a read",
     [](StoreConnection *store) {
         uint64_t version = 0, position = 0;
         return store->BeginRead() && store->StartSnapshot(&version, &position) &&
                ReadGivenName(store) == "John";
     }},
    {"a write",
     [](StoreConnection *store) {
         if (!store->BeginWrite()) return false;
         StoreStatement *st = store->Statement(velmora_directory::STMT_DELETE_ATTR_BY_NAME);
         if (!st) return false;
         st->BindText(1, kJSmith);
         st->BindText(2, "Given Name");
         bool ok = st->Step() == velmora_directory::STEP_DONE;
         st->Reset();
         return ok;
     }},
};

TEST(StoreRollback, EndsTheTransactionOnTheServer) {
    for (const RolledBack &c : kCases) {
        SCOPED_TRACE(c.name);
        DirectoryFixture dir(kDirectory);
        std::string error;
        std::unique_ptr<StoreConnection> store(OpenStore(dir.dbPath(), false, &error));
        ASSERT_TRUE(store) << error;
        uint64_t before = 0, position = 0;
        ASSERT_TRUE(store->BeginRead());
        ASSERT_TRUE(store->StartSnapshot(&before, &position));
        ASSERT_TRUE(store->Commit());

        ASSERT_TRUE(c.work(store.get())) << store->ErrorText();
        ASSERT_TRUE(store->InTransaction());
        EXPECT_TRUE(store->Rollback()) << store->ErrorText();
        EXPECT_FALSE(store->InTransaction());
        if (DirectoryOnPostgres()) {
            // The server holds no lock of the connection any more: another
            // program takes every table at once, without waiting.
            EXPECT_TRUE(RunDirectorySql(dir.dbPath(),
                                        "BEGIN; LOCK TABLE objects, attributes, directory_changes"
                                        " IN ACCESS EXCLUSIVE MODE NOWAIT; ROLLBACK"))
                << "a lock of the rolled-back transaction is still held";
        }

        // Another program's change since: the connection's next snapshot
        // sees it, and nothing of the rolled-back write.  (Its wait for a
        // lock left behind is bounded.)
        int changes = 0;
        std::string bounded = DirectoryOnPostgres() ? "SET lock_timeout = '5s'; " : "";
        ASSERT_TRUE(RunDirectorySql(dir.dbPath(),
                                    bounded +
                                        "UPDATE attributes SET value = 'Smythe' WHERE name = "
                                        "'Surname' AND object_id = (SELECT id FROM objects WHERE "
                                        "name = '\\ACME\\Staff\\jsmith')",
                                    &changes));
        EXPECT_EQ(changes, 1);
        uint64_t after = before;
        ASSERT_TRUE(store->BeginRead());
        ASSERT_TRUE(store->StartSnapshot(&after, &position)) << store->ErrorText();
        EXPECT_NE(after, before);
        EXPECT_EQ(ReadGivenName(store.get()), "John");
        EXPECT_TRUE(store->Commit());
    }
}

}  // namespace
