/*
 * write_batch.h - a thread's write batch (DDBBeginWriteBatch) and the
 * parts of a write it shares with DDBWrite (internal to
 * platform/directory).
 *
 * A batch belongs to the thread that began it: its state is the thread's
 * own, and its connection is held from the batch's first write to its end.
 */
#ifndef VELMORA_DIRECTORY_WRITE_BATCH_H
#define VELMORA_DIRECTORY_WRITE_BATCH_H

#include <string>
#include <vector>

#include "store.h"

namespace velmora_directory {

/* What a write found of its object (STMT_WRITE_TARGET's row). */
struct WrittenObject {
    std::string name;     /* the object whose attributes were written */
    bool aliased = false; /* an alias shows it too */
};

/* Reads STMT_WRITE_TARGET's row (or the one STMT_REPLACE_ATTR_BY_NAME
 * gives): 1 with *written, 0 when there is no such object,
 * DDB_STORAGE_ERROR.  Resets st. */
int ReadWriteTarget(StoreStatement *st, WrittenObject *written);

/* Inside the write transaction open on lease's connection: the values of
 * attribute of the object full shows (an alias: its target) become values.
 * own, when not nullptr, is the statement to send the lookup in (an
 * engine's SeparateStatement), else the pooled one is used.  With
 * sendAhead, an engine that sends a write's statements together sends the
 * lookup ahead: *ahead is then that statement, whose row ReadWriteTarget
 * gives after the Commit; otherwise *ahead is nullptr and *written is
 * filled now (and a failure to begin the transaction shows here).  1 when made (or
 * sent), 0 when there is no such object (nothing changed), DDB_STORAGE_ERROR
 * when a statement failed (the transaction is then to be rolled back). */
int ReplaceValues(Lease &lease, const char *full, const char *attribute,
                  const std::vector<std::string> &values, bool sendAhead, StoreStatement *own,
                  StoreStatement **ahead, WrittenObject *written);

/* Begins a write transaction on store: 1, DDB_LOCK_TIMEOUT when another
 * writer kept the lock past the wait, DDB_STORAGE_ERROR (reported). */
int BeginWriteOn(StoreConnection *store);

/* After a write's statements failed: DDB_LOCK_TIMEOUT when the failure was
 * the wait for another writer's lock, else DDB_STORAGE_ERROR (reported).
 * The caller rolls the transaction back. */
int FailedWriteResult(StoreConnection *store);

/* Commits the write transaction open on store; false when it did not go
 * in (the transaction is ended either way). */
bool CommitWrite(StoreConnection *store);

/* True while the calling thread is inside a write batch. */
bool InWriteBatch();

/* DDBWrite inside the calling thread's batch, with full resolved and the
 * values ready to store (passwords hashed): see DDBBeginWriteBatch. */
int BatchedWrite(const char *full, const char *attribute, const std::vector<std::string> &values);

}  // namespace velmora_directory

#endif
