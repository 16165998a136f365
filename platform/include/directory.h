/*
 * directory.h - the messaging server's directory-database library (DDB...).
 *
 * The directory is one SQLite database file whose path is the environment
 * variable VELMORA_DIRECTORY (default /var/lib/velmora/directory.db), read
 * when DDBInit runs; a PostgreSQL connection string there names a
 * PostgreSQL database instead, with the same behaviour.  Objects have a full name
 * (backslash-separated components beginning with a backslash, e.g. \ACME\Users\jsmith; compared
 * without regard to the case of ASCII letters), a class ("User", "Messaging Server", "Alias", or
 * anything else for a container) and multi-valued text attributes whose values keep the order in
 * which they were added.  Callers: both programs, from any of their threads; the administration
 * side is directory_admin.h.
 *
 * Names: a name that does not begin with a backslash is relative: it is
 * resolved against the context of the value structure passed with it
 * (context + "\" + name), and "." names that context object itself.  With
 * no context a relative name names nothing.
 *
 * Results: a count is > 0 when values were read, 0 when the attribute has
 * no value (or the object does not exist), and negative when the storage
 * could not be read (DDB_STORAGE_ERROR), so that a caller that rewrites an
 * attribute can tell an empty attribute from a failed read.
 *
 * Thread safety: every call may be made from any number of threads at once,
 * each with its own value structures.  Each call borrows a connection from
 * a pool for its own length (inside a read scope, below, the thread keeps
 * one for the scope's length; prepared statements stay with the connection);
 * the pool is bounded, and beyond the bound a call waits for a connection
 * another thread gives back (so a scope must not be kept across a wait);
 * readers never block on a writer (WAL), and every write is one IMMEDIATE
 * transaction.  DDBInit and DDBClose must not run while other calls are in
 * flight.
 *
 * Read scopes: a thread that makes many reads in a row (one search entry,
 * a batch of the rebuild) wraps them in DDBBeginReadScope /
 * DDBEndReadScope; they then share one read transaction and see one
 * snapshot of the directory, each object's name is looked up once, and an
 * object read more than once has all its values read in one go.
 * Reads outside a scope each see the latest committed state.
 *
 * Aliases (class "Alias") have no attributes of their own: reads, writes
 * and password checks act on the target.
 */
#ifndef VELMORA_DIRECTORY_H
#define VELMORA_DIRECTORY_H

#ifdef __cplusplus
extern "C" {
#endif

#define DDB_STORAGE_ERROR (-1)
/* DDBWrite only: another writer held the directory's write lock for longer
 * than the library waits for it (nothing changed; a later write may work). */
#define DDB_LOCK_TIMEOUT (-2)
/* Size of the buffers that receive a full object name. */
#define DDB_MAX_NAME 260

/*
 * A directory value structure: a context (the full name that relative names
 * are resolved against, or none) and a list of values.  Callers read count
 * and values[i] directly and never free them; everything else is the
 * library's.
 */
typedef struct DDBValueStruct {
    unsigned int count;    /* number of values */
    char **values;         /* count NUL-terminated texts, owned by the structure */
    char *context;         /* full name of the context, or NULL; owned */
    unsigned int capacity; /* slots allocated in values */
    int allocated;         /* 1 when DDBInitValueStruct made the structure itself */
} DDBValueStruct;

/* Enumeration state: opaque, passed by address only. */
typedef struct DDBEnumStruct {
    void *state;
} DDBEnumStruct;

/* Opens the database named by VELMORA_DIRECTORY (closing one opened
 * before).  The file is never created here.  A missing or foreign file is
 * reported (standard error and syslog) naming the path; the calls then
 * behave as if every attribute were absent (reads give 0).  Returns 1 when
 * the database is usable, 0 otherwise. */
int DDBInit(void);
/* Closes the database (all threads' connections).  Tests call it between
 * databases; DDBInit may be called again afterwards. */
void DDBClose(void);

/* Opens a read scope on the calling thread (scopes nest: only the
 * outermost pair counts).  From the first read inside it to the outermost
 * End, every DDB and MSG read of this thread uses one connection and one
 * read transaction: all see the same committed state, and changes that
 * other threads or processes commit meanwhile are seen only after the End.
 * Keep scopes short (a few hundred reads at most, never across a wait for
 * a client): a snapshot pins the database's write-ahead log, so one older
 * than a second is renewed at the scope's next read.
 *   - A write of this thread inside a scope (DDBWrite, or a function of
 *     directory_admin.h) works as outside one, and the scope's reads after
 *     it start a new snapshot that includes the write.
 *   - Storage errors inside a scope are reported as outside (negative
 *     counts, nothing found); the scope stays usable.
 *   - A thread that ends inside a scope gives its connection back.
 * Returns 1; 0 (the scope is not opened: do not end it) when out of memory
 * or nested absurdly deep (a Begin without its End in a loop). */
int DDBBeginReadScope(void);
/* Ends one level of the calling thread's scope; the outermost End ends the
 * transaction and gives the connection back.  Returns 1, or 0 when the
 * thread is in no scope (then nothing is done, so a stray End is
 * harmless). */
int DDBEndReadScope(void);

/* Lets go of the snapshot and the connection the calling thread's scope
 * holds, without ending the scope: its next read starts a new snapshot on
 * a connection taken again.  For a long run of reads broken by waits (a
 * search whose answer is written to a client as it is built): call it
 * before each wait, so that no snapshot or pooled connection is held while
 * the thread waits.  Returns 1, or 0 when the thread is in no scope
 * (nothing is done). */
int DDBReleaseReadScope(void);

/* Ties vs to a context (NULL for none; the text is copied).  vs is taken
 * as fresh memory: whatever it held is not released.  With vs NULL,
 * allocates a new structure that DDBDestroyValueStruct releases.  Returns
 * vs (or the new one); NULL only when out of memory. */
DDBValueStruct *DDBInitValueStruct(const char *context, DDBValueStruct *vs);
/* Releases the values and the context (and the structure itself when the
 * library made it). */
int DDBDestroyValueStruct(DDBValueStruct *vs);
/* Empties the value list; the context stays. */
int DDBFreeValues(DDBValueStruct *vs);
/* Removes the value at index (0-based); later values move down. 1 or 0. */
int DDBFreeValue(unsigned int index, DDBValueStruct *vs);
/* Appends a copy of text. 1, or 0 when out of memory. */
int DDBAddValue(const char *text, DDBValueStruct *vs);
/* dest takes (a copy of) the context of src. */
int DDBShareContext(DDBValueStruct *dest, DDBValueStruct *src);
/* Re-ties vs to context (NULL: full names only). */
int DDBSetValueStructContext(const char *context, DDBValueStruct *vs);

/* Appends the values of object's attribute to vs.  Returns the number of
 * values read, 0 when there are none, DDB_STORAGE_ERROR when the database
 * could not be read.  An alias is read through to its target.  Passwords
 * ("userPassword") are never returned. */
int DDBRead(const char *object, const char *attribute, DDBValueStruct *vs);
/* The same for attributes whose values are object names: when vs has a
 * context, values that are relative names (and ".") are returned as full
 * names against it; other values come as stored. */
int DDBReadDN(const char *object, const char *attribute, DDBValueStruct *vs);
/* Replaces the attribute's values with all values of vs (none removes the
 * attribute), atomically.  Values written to "userPassword" are stored as
 * salted hashes, never as given.  1 on success, 0 when the object does not
 * exist (or the attribute name is empty), DDB_LOCK_TIMEOUT when another
 * writer kept the write lock past the wait, DDB_STORAGE_ERROR on any other
 * storage failure (nothing changed in either case). */
int DDBWrite(const char *object, const char *attribute, DDBValueStruct *vs);
/* Write batches: a thread that makes many writes in a row (a write-back
 * of one value per user) wraps them in DDBBeginWriteBatch /
 * DDBEndWriteBatch.  Its DDBWrite calls then join one write transaction,
 * committed once it holds maxWrites writes or is maxMs old, whichever comes
 * first (looked at by each write), and at the End: a commit costs about
 * what a whole write made alone costs.
 *   - From a batch's first write to its commit the batch holds the
 *     directory's write lock: other writers wait for that commit (readers
 *     never wait).  Keep the work between two writes of a batch short, and
 *     never wait for a client inside one.
 *   - Other processes and threads, and the thread's own reads, see the
 *     batch's writes when they are committed: each commit whole, never a
 *     part of one.  Inside a read scope a batched write does not end the
 *     scope's snapshot; a commit does.
 *   - Inside a batch, DDBWrite returns 1 when the write was made in the
 *     batch's open transaction (an engine that sends statements ahead,
 *     PostgreSQL: sent in it), DDB_LOCK_TIMEOUT when that transaction could
 *     not begin because another writer held the lock (nothing made before
 *     is lost), 0 and DDB_STORAGE_ERROR as outside a batch.
 *   - A failure inside a batch (a write's statements or a commit fail)
 *     rolls the open transaction back whole: every write made in it since
 *     the batch's last commit is undone, so those objects keep exactly the
 *     values they had before; the writes of earlier commits stay, and no
 *     object is ever left half written.  The failing write returns
 *     DDB_STORAGE_ERROR; the undone ones that had returned 1 are counted
 *     for DDBTakeUndoneWrites.  The batch goes on, its next write in a new
 *     transaction.  An engine that sends writes ahead learns only at the
 *     commit that an object did not exist: such a write is counted there
 *     too (it changed nothing).
 *   - The functions of directory_admin.h are not called inside a batch
 *     (they would wait for the batch's own lock).
 *   - A thread that ends inside a batch commits it; DDBClose and DDBInit
 *     are called only after every batch has ended.
 * maxWrites 0 and maxMs 0 take the defaults: 1000 writes, 200 ms.  Batches
 * nest; only the outermost pair counts, with its limits.  Returns 1; 0
 * when out of memory or nested absurdly deep (do not end it then). */
int DDBBeginWriteBatch(unsigned int maxWrites, unsigned int maxMs);
/* Ends one level of the calling thread's batch; the outermost End commits
 * what is open and gives the batch's connection back.  Returns 1 when that
 * last commit went in (or nothing was open), DDB_STORAGE_ERROR when it
 * failed (its writes are counted for DDBTakeUndoneWrites), 0 when the
 * thread is in no batch (nothing is done). */
int DDBEndWriteBatch(void);
/* The number of the calling thread's batched writes that had returned 1
 * and did not go in (see above) since the previous call; the count starts
 * again from 0. */
unsigned long DDBTakeUndoneWrites(void);

/* Non-zero when password is the user's ("userPassword" holds its salted
 * PBKDF2-SHA512 hash).  Compares in constant time and refuses stored costs
 * above a fixed cap without computing them; an empty password, a user
 * without a password, or a storage failure never verifies.  vs only gives
 * the context for a relative name (may be NULL). */
int DDBVerifyPassword(const char *object, const char *password, DDBValueStruct *vs);
/* Size of an object's change stamp (DDBGetObjectStamp). */
#define DDB_STAMP_SIZE 32
/* Fills stamp (DDB_STAMP_SIZE bytes) with a digest of everything the
 * directory holds for the object (for an alias: its target): its id, name
 * and class and every attribute value, the password hash included.  Any
 * change to the object gives another stamp, so a caller may keep a
 * conclusion drawn from the object for as long as its stamp stays the same.
 * The digest reveals nothing usable about the values.  1 when filled, 0
 * when there is no such object, DDB_STORAGE_ERROR when it cannot be read.
 * vs only gives the context for a relative name (may be NULL). */
int DDBGetObjectStamp(const char *object, unsigned char *stamp, DDBValueStruct *vs);
/* Non-zero when the object (a full name) exists; an alias exists too.
 * flags is not looked at. */
int DDBIsObject(const char *name, int flags);
/* Non-zero when the object exists; then buf (DDB_MAX_NAME bytes) holds the
 * name the directory knows it by: for an alias, its target's full name. */
int DDBGetObjectDetails(const char *name, int a, int b, char *buf, DDBValueStruct *vs);

int DDBInitEnumStruct(DDBEnumStruct *es);
int DDBDestroyEnumStruct(DDBEnumStruct *es);
/* The next object of className directly inside context (in name order), as
 * a full name valid until the next call with es, or NULL when done; after
 * NULL the same state serves the next context.  An alias whose target has
 * the class is returned too, under its own name.  vs keeps its values.
 * NULL also ends a list that could not be read to its end: ask
 * DDBEnumerationFailed which of the two it was. */
const char *DDBEnumerateObjectsEx(const char *context, const char *className, int flags,
                                  DDBEnumStruct *es, DDBValueStruct *vs);
/* After DDBEnumerateObjectsEx returned NULL for es: 1 when the list was cut
 * short by a failure (the context could not be looked up, or the directory
 * could not be read part-way through the list), and then reason (size
 * bytes, may be NULL) holds one line saying why; 0 when the list simply
 * ended (a context that does not exist has no objects).  The answer holds
 * until the next call with es. */
int DDBEnumerationFailed(const DDBEnumStruct *es, char *reason, unsigned int size);

/* Whether the directory answers: 1 when a small read of the database
 * itself (a round trip to a server) works now, or worked a few
 * milliseconds ago with no storage failure since; 0 when no database is
 * open, it cannot be opened or connected to, or the read fails, and then
 * reason (size bytes, may be NULL) says why in one line.  For callers that
 * must tell "nothing found" from "nothing to look in" before they answer.
 * Any thread, outside a read scope. */
int DDBCheckReachable(char *reason, unsigned int size);

/* For a database file (not a server): when the file at the path the pool
 * opened is not that file any more (another file renamed or copied over
 * it, or it was removed: its device and inode differ), says so on
 * standard error and syslog and starts the pool afresh, so that the
 * connections opened from now on open the file now at the path (those in
 * use are closed when given back, and nothing read from the old file is
 * served again).  1 when that was done, 0 when the file is the one opened
 * (or the directory is on a server).  Safe while other threads make calls;
 * meant for a periodic check (each rebuild of the agent). */
int DDBReopenIfReplaced(void);

#ifdef __cplusplus
}
#endif

#endif
