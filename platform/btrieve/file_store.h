/*
 * file_store.h - record-manager files on disk: creating them, opening them
 * for reading (shared) or writing (one writer), and finishing a write.
 *
 * Every file is one LMDB environment in one file (MDB_NOSUBDIR) with two
 * named databases, "meta" (the stored header) and "records", followed by
 * the seal of file_seal.h.  LMDB's lock file is not used (MDB_NOLOCK):
 * a sealed, complete file is never written again in place, so readers
 * need no reader table, and writers exclude each other with an exclusive
 * flock on the file instead.  This also keeps a rename of a new file over
 * an old one safe: a lock file beside the name would be shared by the old
 * and the new data file.
 *
 *   - Readers: one SharedFile per file (device and inode) in the process,
 *     reference-counted by the handles on it.  A new open looks the name up
 *     afresh, so after a rename it gets the new file while handles already
 *     open keep reading the old one (the mapping keeps it alive).  What a
 *     SharedFile maps is a private, sealed in-memory copy of the file taken
 *     at its first open, so a file truncated or rewritten in place under a
 *     running process never reaches its readers (no SIGBUS, no pages LMDB
 *     did not write): they go on reading the copy, and the seal of the copy
 *     is what is checked.
 *   - Writers: Create makes a file in the "created" state at the name
 *     (under a temporary name first, then renamed, so the name always holds
 *     a whole file).  A normal open of a created file writes it in place;
 *     a normal open of a complete file writes a private copy that replaces
 *     the name at Close, so readers of the old file are never disturbed.
 *     Everything a writer inserts is one LMDB write transaction, committed
 *     and synced at Close, after which the seal marks the file complete
 *     (inserts kept back for the Close are written in several commits
 *     there, all before the seal).
 *
 * Thread safety: the SharedFile list and its reference counts are guarded
 * by the store's lock (taken inside these functions only, never while a
 * caller holds another lock of the record manager).  A Writer belongs to
 * the one handle that opened it.
 */
#ifndef VELMORA_BTRIEVE_FILE_STORE_H
#define VELMORA_BTRIEVE_FILE_STORE_H

#include <lmdb.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "pending_inserts.h"
#include "record_format.h"

namespace btrieve {

/* A complete file open for reading, shared by all read-only handles on it
 * in the process.  env, records and spec never change after the open. */
struct SharedFile {
    dev_t device;
    ino_t inode;
    /* The file itself, kept open while the entry lives: a file removed
     * from its folder would otherwise free its inode number for the next
     * new file, which an open would then take for this one. */
    int sourceFd;
    MDB_env *env;
    MDB_dbi records;
    FileSpec spec;
    int references; /* guarded by the store lock */
    SharedFile *next;
};

/* A file open for writing: one LMDB write transaction for the handle's
 * whole life, but for the commits part-way of the Close's flush of the
 * pending inserts (pending_inserts.h). */
struct Writer {
    MDB_env *env;
    MDB_txn *txn;
    MDB_dbi records;
    MDB_dbi meta;
    FileSpec spec;
    uint64_t nextSequence;
    /* Inserts kept back until the Close (or a read on the handle). */
    PendingInserts pending;
    /* The greatest key in the tree (lastKeyLength 0: the tree is empty),
     * while lastKeyKnown: an insert after it goes to the end (MDB_APPEND). */
    bool lastKeyKnown;
    size_t lastKeyLength;
    unsigned char lastKey[ENCODED_KEY_MAX];
    int lockFd;           /* the file at path, locked exclusively until the end */
    int dataFd;           /* the file LMDB writes: lockFd's, or the private copy's */
    std::string path;     /* the name the file is served under */
    std::string tempPath; /* the private copy; empty when written in place */
};

/* Opens path for reading.  0 and *out (one more reference on the shared
 * file), or 12 (no such file), 30 (not a complete, undamaged file of ours),
 * 46 (no permission) or 2. */
int AcquireSharedFile(const char *path, SharedFile **out);

/* One more reference on a file some handle holds already. */
void AddSharedFileReference(SharedFile *file);

/* Drops one reference; the last one closes the environment. */
void ReleaseSharedFile(SharedFile *file);

/* Number of files open for reading in the process. */
int SharedFileCount();

/* Creates (replace) or refuses to replace (59) the file at path with the
 * given specification, in the "created" state.  0, or 12 (no such folder),
 * 85 (a writer has the file), 46, 18, 25. */
int CreateStoreFile(const char *path, const FileSpec &spec, bool replace);

/* Opens path for writing.  0 and *out (owned by the caller until
 * FinishWriter or AbandonWriter), or 12, 30, 46, 85, 18, 2. */
int OpenWriter(const char *path, Writer **out);

/* Puts the inserts the writer kept back into its tree (in its one
 * transaction).  0, or a record-manager status. */
int FlushPendingInserts(Writer *writer);

/* Commits everything inserted, syncs, seals the file complete and (for a
 * private copy) renames it over the name.  Frees the writer whatever the
 * outcome.  0, or 2 / 18: then nothing of this writer becomes visible. */
int FinishWriter(Writer *writer);

/* Drops everything inserted and frees the writer; the file stays as it was
 * before the writer's open. */
void AbandonWriter(Writer *writer);

/* Record-manager status for an LMDB result other than MDB_SUCCESS. */
int StatusFromLmdb(int rc);

/* The system's error number behind the calling thread's last failure
 * (recorded wherever an errno becomes a status), cleared at the start of
 * every call of the record manager; 0 when the failure had no such reason
 * (a damaged file, a bad argument). */
void NoteSystemError(int err);
void ClearSystemError();
int LastSystemError();

/* Readers served from private copies (the default) or, for the benchmark
 * that measures what the copies cost, from the files themselves. */
void SetSnapshots(bool on);

/* Chosen failures of a writer's Close, for the tests (see
 * btrieve_testing.h); 0 means none. */
void SetWriterFault(int point);

}  // namespace btrieve

#endif
