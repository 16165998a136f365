// The record manager's two entry points and its operations.
#include "btrieve.h"

#include <string.h>

#include "btrieve_testing.h"
#include "file_store.h"
#include "handle_table.h"
#include "record_format.h"

namespace btrieve {
namespace {

// Keys a caller may name: the files have one.
constexpr int ONLY_KEY = 0;
// Insert's key number -1: do not make the new record current.
constexpr int NO_CURRENCY_CHANGE = -1;
// Create's key number -1: refuse to replace an existing file.
constexpr int CREATE_KEEP_EXISTING = -1;

struct ClientRef {
    const unsigned char *id; /* null for BTRV */
};

// Copies the path from a key buffer into out (BTRV_MAX_PATH + 1 bytes).
int ReadPath(const void *keyBuffer, char *out) {
    if (!keyBuffer) return B_INVALID_FILE_NAME;
    const char *text = (const char *)keyBuffer;
    size_t n = strnlen(text, BTRV_MAX_PATH + 1);
    if (n == 0 || n > BTRV_MAX_PATH) return B_INVALID_FILE_NAME;
    memcpy(out, text, n);
    out[n] = 0;
    return B_NO_ERROR;
}

bool SameClient(const Handle *h, ClientRef client) {
    if (!client.id) return !h->hasClient;
    return h->hasClient && memcmp(h->client, client.id, CLIENT_ID_SIZE) == 0;
}

// Releases what an open handle holds.  A writer ends by committing
// (commit) or by dropping its inserts; the status is the commit's.
int ReleaseHandleResources(Handle *h, bool commit) {
    int status = B_NO_ERROR;
    if (h->readOnly) {
        mdb_cursor_close(h->cursor);
        mdb_txn_abort(h->txn);
        ReleaseSharedFile(h->file);
    } else {
        // A write transaction's cursor is closed before the transaction ends.
        mdb_cursor_close(h->cursor);
        if (commit)
            status = FinishWriter(h->writer);
        else
            AbandonWriter(h->writer);
    }
    return status;
}

int DoCreate(void *posBlock, void *dataBuffer, unsigned short *dataLength, void *keyBuffer,
             int keyNumber) {
    if (!posBlock) return B_INVALID_OPERATION;
    if (!dataBuffer || !dataLength) return B_DATA_BUFFER_TOO_SHORT;
    if (keyNumber != 0 && keyNumber != CREATE_KEEP_EXISTING) return B_INVALID_KEY_NUMBER;
    FileSpec spec;
    int status = ParseFileSpec((const unsigned char *)dataBuffer, *dataLength, &spec);
    if (status != B_NO_ERROR) return status;
    char path[BTRV_MAX_PATH + 1];
    status = ReadPath(keyBuffer, path);
    if (status != B_NO_ERROR) return status;
    return CreateStoreFile(path, spec, keyNumber == 0);
}

// Makes posBlock a handle on file (read-only) or writer, which it then
// owns whatever the outcome.
int PublishOpenHandle(void *posBlock, SharedFile *file, Writer *writer, ClientRef client) {
    Handle *h = nullptr;
    uint32_t index = 0;
    int status = ClaimFreeHandle(&h, &index);
    if (status != B_NO_ERROR) {
        if (file) ReleaseSharedFile(file);
        if (writer) AbandonWriter(writer);
        return status;
    }
    bool readOnly = file != nullptr;
    h->readOnly = readOnly;
    h->file = file;
    h->writer = writer;
    h->positioned = false;
    h->hasClient = client.id != nullptr;
    if (client.id) memcpy(h->client, client.id, CLIENT_ID_SIZE);
    int rc;
    if (readOnly) {
        h->spec = file->spec;
        h->records = file->records;
        // The file is never written after it is complete, so the handle
        // keeps one read transaction for its whole life.
        rc = mdb_txn_begin(file->env, nullptr, MDB_RDONLY, &h->txn);
        if (rc == MDB_SUCCESS) {
            rc = mdb_cursor_open(h->txn, h->records, &h->cursor);
            if (rc != MDB_SUCCESS) mdb_txn_abort(h->txn);
        }
        if (rc != MDB_SUCCESS) ReleaseSharedFile(file);
    } else {
        h->spec = writer->spec;
        h->records = writer->records;
        h->txn = writer->txn;
        rc = mdb_cursor_open(h->txn, h->records, &h->cursor);
        if (rc != MDB_SUCCESS) AbandonWriter(writer);
    }
    if (rc != MDB_SUCCESS) {
        DiscardHandle(h, index);
        return StatusFromLmdb(rc);
    }
    PublishHandle(h, index, posBlock);
    return B_NO_ERROR;
}

int DoOpen(void *posBlock, void *keyBuffer, int keyNumber, ClientRef client) {
    if (!posBlock) return B_INVALID_OPERATION;
    if (BlockIsOpen(posBlock)) return B_POSITION_BLOCK_IN_USE;
    bool readOnly;
    if (keyNumber == B_OPEN_NORMAL)
        readOnly = false;
    else if (keyNumber == B_OPEN_READONLY || keyNumber == B_OPEN_READONLY_BYTE)
        readOnly = true;
    else
        return B_INVALID_KEY_NUMBER;
    char path[BTRV_MAX_PATH + 1];
    int status = ReadPath(keyBuffer, path);
    if (status != B_NO_ERROR) return status;
    // The owner name in the data buffer is not looked at: files are created
    // without an owner, and such a file opens under any owner name.

    SharedFile *file = nullptr;
    Writer *writer = nullptr;
    status = readOnly ? AcquireSharedFile(path, &file) : OpenWriter(path, &writer);
    if (status != B_NO_ERROR) return status;
    return PublishOpenHandle(posBlock, file, writer, client);
}

// A further read-only handle on the very copy an open read-only handle
// reads: the file's name is not looked at, so what the name holds now
// (another file, or nothing) does not matter.
int DoOpenAgain(void *posBlock, const void *sourceBlock, ClientRef client) {
    if (!posBlock) return B_INVALID_OPERATION;
    if (BlockIsOpen(posBlock)) return B_POSITION_BLOCK_IN_USE;
    Handle *source = nullptr;
    uint32_t sourceIndex = 0;
    int status = BorrowHandle(sourceBlock, &source, &sourceIndex);
    if (status != B_NO_ERROR) return status;
    SharedFile *file = source->readOnly ? source->file : nullptr;
    if (file) AddSharedFileReference(file);
    ReturnHandle(source);
    if (!file) return B_ACCESS_DENIED;
    return PublishOpenHandle(posBlock, file, nullptr, client);
}

// The greatest key of the writer's tree, read when not known (after a
// flush of the inserts kept back, or at the first insert).  False when it
// cannot be read: the insert then goes in as any other.  A cursor of its
// own: the handle's holds the current record.
bool KnowLastKey(Writer *w) {
    if (w->lastKeyKnown) return true;
    MDB_cursor *cursor = nullptr;
    if (mdb_cursor_open(w->txn, w->records, &cursor) != MDB_SUCCESS) return false;
    MDB_val k, v;
    int rc = mdb_cursor_get(cursor, &k, &v, MDB_LAST);
    mdb_cursor_close(cursor);
    if (rc == MDB_NOTFOUND) {
        w->lastKeyLength = 0;
    } else if (rc == MDB_SUCCESS && k.mv_size > 0 && k.mv_size <= sizeof(w->lastKey)) {
        memcpy(w->lastKey, k.mv_data, k.mv_size);
        w->lastKeyLength = k.mv_size;
    } else {
        return false;
    }
    w->lastKeyKnown = true;
    return true;
}

// Whether key comes after every key of the tree (LMDB's order: bytes, a
// shorter key before its extensions).
bool AfterLastKey(const Writer *w, const unsigned char *key, size_t length) {
    if (w->lastKeyLength == 0) return true;
    size_t n = length < w->lastKeyLength ? length : w->lastKeyLength;
    int c = memcmp(key, w->lastKey, n);
    return c > 0 || (c == 0 && length > w->lastKeyLength);
}

int DoInsert(Handle *h, const void *dataBuffer, const unsigned short *dataLength, int keyNumber) {
    if (h->readOnly) return B_ACCESS_DENIED;
    if (keyNumber != NO_CURRENCY_CHANGE && keyNumber != ONLY_KEY) return B_INVALID_KEY_NUMBER;
    if (!dataBuffer || !dataLength) return B_DATA_BUFFER_TOO_SHORT;
    const FileSpec &spec = h->spec;
    unsigned length = *dataLength;
    // A fixed-length file takes records of exactly its length; a variable
    // one at least the fixed part, which holds the key.
    if (spec.variable ? length < spec.recordLength : length != spec.recordLength)
        return B_DATA_BUFFER_TOO_SHORT;

    Writer *w = h->writer;
    unsigned char key[ENCODED_KEY_MAX];
    size_t keyLength = EncodeRecordKey(spec, (const unsigned char *)dataBuffer, key);
    // With duplicates allowed no insert can fail on its key: one that need
    // not become current waits for the Close, to go in in key order.
    if (spec.duplicates && keyNumber == NO_CURRENCY_CHANGE) {
        if (w->pending.Count() == 0) w->pending.SetFirstSequence(w->nextSequence);
        if (w->pending.Add(key, keyLength, (const unsigned char *)dataBuffer, length)) {
            w->nextSequence++;
            return B_NO_ERROR;
        }
    }
    // Any other insert finds the records kept back in the tree before it.
    int status = FlushPendingInserts(w);
    if (status != B_NO_ERROR) return status;
    if (spec.duplicates) keyLength = AppendSequence(key, keyLength, w->nextSequence);
    MDB_val k = {keyLength, key};
    MDB_val v = {length, (void *)dataBuffer};
    // Keys that come in ascending order (entry numbers) go to the end of
    // the tree, filling each page before the next.
    bool atEnd = KnowLastKey(w) && AfterLastKey(w, key, keyLength);
    unsigned flags = atEnd ? MDB_APPEND : MDB_NOOVERWRITE;
    int rc;
    if (keyNumber == ONLY_KEY) {
        rc = mdb_cursor_put(h->cursor, &k, &v, flags);
        h->positioned = rc == MDB_SUCCESS;
    } else {
        rc = mdb_put(h->txn, h->records, &k, &v, flags);
    }
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc);
    if (atEnd) {
        memcpy(w->lastKey, key, keyLength);
        w->lastKeyLength = keyLength;
    }
    if (spec.duplicates) w->nextSequence++;
    return B_NO_ERROR;
}

// Positions the handle's cursor for a get and returns the record in *v.
int PositionCursor(Handle *h, int op, const void *keyBuffer, MDB_val *v) {
    const FileSpec &spec = h->spec;
    MDB_val k;
    unsigned char key[ENCODED_KEY_MAX];
    int rc;
    switch (op) {
        case B_GET_FIRST:
            rc = mdb_cursor_get(h->cursor, &k, v, MDB_FIRST);
            if (rc == MDB_NOTFOUND) return B_END_OF_FILE;
            break;
        case B_GET_LAST:
            rc = mdb_cursor_get(h->cursor, &k, v, MDB_LAST);
            if (rc == MDB_NOTFOUND) return B_END_OF_FILE;
            break;
        case B_GET_NEXT:
            if (!h->positioned) return B_INVALID_POSITIONING;
            rc = mdb_cursor_get(h->cursor, &k, v, MDB_NEXT);
            if (rc == MDB_NOTFOUND) return B_END_OF_FILE;  // stays on the last record
            break;
        case B_GET_GE: {
            if (!keyBuffer) return B_KEY_BUFFER_TOO_SHORT;
            k.mv_size = EncodeSearchKey(spec, (const unsigned char *)keyBuffer, key);
            k.mv_data = key;
            rc = mdb_cursor_get(h->cursor, &k, v, MDB_SET_RANGE);
            if (rc == MDB_NOTFOUND) {
                h->positioned = false;
                return B_END_OF_FILE;
            }
            break;
        }
        case B_GET_EQUAL:
        default: {
            if (!keyBuffer) return B_KEY_BUFFER_TOO_SHORT;
            size_t n = EncodeSearchKey(spec, (const unsigned char *)keyBuffer, key);
            k.mv_size = n;
            k.mv_data = key;
            if (spec.duplicates) {
                // The first of the equal keys: the smallest sequence after it.
                rc = mdb_cursor_get(h->cursor, &k, v, MDB_SET_RANGE);
                if (rc == MDB_SUCCESS &&
                    (k.mv_size != n + SEQUENCE_SIZE || memcmp(k.mv_data, key, n) != 0))
                    rc = MDB_NOTFOUND;
            } else {
                rc = mdb_cursor_get(h->cursor, &k, v, MDB_SET);
            }
            if (rc == MDB_NOTFOUND) {
                h->positioned = false;
                return B_KEY_VALUE_NOT_FOUND;
            }
            break;
        }
    }
    if (rc != MDB_SUCCESS) {
        h->positioned = false;
        return StatusFromLmdb(rc);
    }
    h->positioned = true;
    return B_NO_ERROR;
}

// A read on a writing handle sees every record inserted so far.
int FlushBeforeRead(Handle *h) { return h->readOnly ? B_NO_ERROR : FlushPendingInserts(h->writer); }

int DoGet(Handle *h, int op, void *dataBuffer, unsigned short *dataLength, const void *keyBuffer,
          int keyNumber) {
    if (keyNumber != ONLY_KEY) return B_INVALID_KEY_NUMBER;
    if (!dataBuffer || !dataLength) return B_DATA_BUFFER_TOO_SHORT;
    int flushed = FlushBeforeRead(h);
    if (flushed != B_NO_ERROR) return flushed;
    MDB_val v;
    int status = PositionCursor(h, op, keyBuffer, &v);
    if (status != B_NO_ERROR) return status;
    // The record becomes current even when it does not fit, as with the
    // classic record manager: a following Get Next goes on after it.
    if (v.mv_size > *dataLength) return B_DATA_BUFFER_TOO_SHORT;
    memcpy(dataBuffer, v.mv_data, v.mv_size);
    *dataLength = (unsigned short)v.mv_size;
    return B_NO_ERROR;
}

int DoStat(Handle *h, void *dataBuffer, unsigned short *dataLength) {
    if (!dataBuffer || !dataLength || *dataLength < FILE_SPEC_SIZE) return B_DATA_BUFFER_TOO_SHORT;
    int flushed = FlushBeforeRead(h);
    if (flushed != B_NO_ERROR) return flushed;
    MDB_stat stat;
    int rc = mdb_stat(h->txn, h->records, &stat);
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc);
    uint32_t records = stat.ms_entries > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)stat.ms_entries;
    FormatFileSpec(h->spec, records, (unsigned char *)dataBuffer);
    *dataLength = FILE_SPEC_SIZE;
    return B_NO_ERROR;
}

// Closes every handle of one client (or, for Stop, of all).  Writers are
// dropped, not committed: a writer that did not reach its Close did not
// finish its file.
int ResetHandles(ClientRef client, bool everyClient) {
    uint32_t count = HandleSlotCount();
    for (uint32_t i = 0; i < count; i++) {
        Handle *h = HandleAt(i);
        if (!h || !ClaimHandleForReset(h)) continue;
        if (h->open && (everyClient || SameClient(h, client))) {
            ReleaseHandleResources(h, false);
            RetireHandle(h, i, nullptr);
        } else {
            ReturnHandle(h);
        }
    }
    return B_NO_ERROR;
}

bool IsGet(int op) {
    return op == B_GET_EQUAL || op == B_GET_NEXT || op == B_GET_GE || op == B_GET_FIRST ||
           op == B_GET_LAST;
}

int Dispatch(int op, void *posBlock, void *dataBuffer, unsigned short *dataLength, void *keyBuffer,
             int keyNumber, ClientRef client) {
    ClearSystemError();
    if (op == B_STOP) return ResetHandles(client, true);
    if (op == B_RESET) return ResetHandles(client, false);
    int base = op;
    if (op >= B_SINGLE_WAIT_LOCK && op < 2 * B_SINGLE_WAIT_LOCK) {
        // Records are never locked (readers share a snapshot and there is
        // one writer), so the wait lock is granted at once.
        base = op - B_SINGLE_WAIT_LOCK;
        if (!IsGet(base)) return B_INVALID_OPERATION;
    }
    switch (base) {
        case B_CREATE:
            return DoCreate(posBlock, dataBuffer, dataLength, keyBuffer, keyNumber);
        case B_OPEN:
            return DoOpen(posBlock, keyBuffer, keyNumber, client);
        case B_OPEN_AGAIN:
            return DoOpenAgain(posBlock, keyBuffer, client);
        case B_CLOSE:
        case B_INSERT:
        case B_STAT:
        case B_GET_EQUAL:
        case B_GET_NEXT:
        case B_GET_GE:
        case B_GET_FIRST:
        case B_GET_LAST:
            break;
        default:
            return B_INVALID_OPERATION;
    }

    Handle *h = nullptr;
    uint32_t index = 0;
    int status = BorrowHandle(posBlock, &h, &index);
    if (status != B_NO_ERROR) return status;
    switch (base) {
        case B_CLOSE:
            status = ReleaseHandleResources(h, true);
            RetireHandle(h, index, posBlock);
            return status;
        case B_INSERT:
            status = DoInsert(h, dataBuffer, dataLength, keyNumber);
            break;
        case B_STAT:
            status = DoStat(h, dataBuffer, dataLength);
            break;
        default:
            status = DoGet(h, base, dataBuffer, dataLength, keyBuffer, keyNumber);
            break;
    }
    ReturnHandle(h);
    return status;
}

}  // namespace
}  // namespace btrieve

extern "C" int BTRV(int op, void *posBlock, void *dataBuffer, unsigned short *dataLength,
                    void *keyBuffer, int keyNumber) {
    return btrieve::Dispatch(op, posBlock, dataBuffer, dataLength, keyBuffer, keyNumber,
                             btrieve::ClientRef{nullptr});
}

extern "C" int BTRVID(int op, void *posBlock, void *dataBuffer, unsigned short *dataLength,
                      void *keyBuffer, int keyNumber, const void *clientId) {
    return btrieve::Dispatch(op, posBlock, dataBuffer, dataLength, keyBuffer, keyNumber,
                             btrieve::ClientRef{(const unsigned char *)clientId});
}

extern "C" int BTRVSystemError(void) { return btrieve::LastSystemError(); }

extern "C" void BtrvTestSetFault(int point) { btrieve::SetWriterFault(point); }

extern "C" void BtrvTestSetSnapshots(int on) { btrieve::SetSnapshots(on != 0); }

extern "C" int BtrvTestOpenFileCount(void) { return btrieve::SharedFileCount(); }
