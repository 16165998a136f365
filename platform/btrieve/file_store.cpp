// Record-manager files on disk: create, shared readers, writers.
#include "file_store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "btrieve.h"
#include "btrieve_testing.h"
#include "file_seal.h"

namespace btrieve {
namespace {

// Two named databases per file: the header and the records.
constexpr unsigned MAX_DATABASES = 2;
constexpr const char *META_DB = "meta";
constexpr const char *RECORDS_DB = "records";
constexpr const char *HEADER_KEY = "spec";
// A reader maps only what the file holds: LMDB raises a smaller map size
// to the data's size, and the writer's large reservation is not repeated
// in every process that reads.
constexpr size_t READER_MAP_SIZE = 4096;
// A writer cannot grow its map inside its one transaction, so it reserves
// address space (not memory, not disk) for any address book at once.
constexpr size_t WRITER_MAP_SIZE = (size_t)8 << 30;
constexpr size_t CREATE_MAP_SIZE = (size_t)1 << 20;
constexpr unsigned ENV_FLAGS = MDB_NOSUBDIR | MDB_NOLOCK | MDB_NOTLS;
constexpr mode_t FILE_MODE = 0666;  // narrowed by the umask, as for any new file

// The files open for reading, and their reference counts.
std::mutex g_storeLock;
SharedFile *g_sharedFiles = nullptr;  // guarded by g_storeLock
std::atomic<int> g_writerFault{BTRV_FAULT_NONE};
std::atomic<bool> g_snapshots{true};
std::atomic<unsigned> g_tempCounter{0};
// The system's reason for the calling thread's last failure (0: none).
thread_local int g_systemError = 0;

int StatusFromOpenErrno(int err) {
    NoteSystemError(err);
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return B_FILE_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return B_ACCESS_DENIED;
        case EISDIR:
            return B_NOT_A_BTRIEVE_FILE;
        case ENAMETOOLONG:
            return B_INVALID_FILE_NAME;
        case ENOSPC:
        case EDQUOT:
            // LMDB writes its first pages while it opens a new file.
            return B_DISK_FULL;
        default:
            return B_IO_ERROR;
    }
}

int StatusFromWriteErrno(int err) {
    NoteSystemError(err);
    return (err == ENOSPC || err == EDQUOT) ? B_DISK_FULL : B_IO_ERROR;
}

// Opens a name that may be anything: O_NONBLOCK keeps a FIFO or device
// from holding the call (it means nothing for the regular files we keep).
int OpenFile(const char *path, int flags, int *fd) {
    for (;;) {
        *fd = open(path, flags | O_CLOEXEC | O_NONBLOCK);
        if (*fd >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void CloseFile(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Opens an LMDB environment on the very file fd refers to.  LMDB opens by
// name, and the name may be renamed over at any moment; the /proc link of
// the descriptor names the inode itself.  Either way the result is checked
// against fd's inode.  A null path (a file that has no name) takes the
// /proc link only.  0, or a record-manager status.
int OpenEnvironmentOn(const char *path, int fd, unsigned flags, size_t mapSize, MDB_env **out) {
    struct stat want;
    if (fstat(fd, &want) != 0) return B_IO_ERROR;
    char procPath[64];
    snprintf(procPath, sizeof(procPath), "/proc/self/fd/%d", fd);
    const char *openPath = access(procPath, F_OK) == 0 ? procPath : path;
    if (!openPath) return B_IO_ERROR;

    MDB_env *env = nullptr;
    int rc = mdb_env_create(&env);
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc);
    rc = mdb_env_set_maxdbs(env, MAX_DATABASES);
    if (rc == MDB_SUCCESS) rc = mdb_env_set_mapsize(env, mapSize);
    if (rc == MDB_SUCCESS) rc = mdb_env_open(env, openPath, flags | ENV_FLAGS, FILE_MODE);
    if (rc != MDB_SUCCESS) {
        mdb_env_close(env);
        if (rc == MDB_INVALID || rc == MDB_VERSION_MISMATCH || rc == MDB_CORRUPTED) {
            return B_NOT_A_BTRIEVE_FILE;
        }
        return rc > 0 ? StatusFromOpenErrno(rc) : StatusFromLmdb(rc);
    }
    int envFd = -1;
    struct stat got;
    if (mdb_env_get_fd(env, &envFd) != MDB_SUCCESS || fstat(envFd, &got) != 0 ||
        got.st_dev != want.st_dev || got.st_ino != want.st_ino) {
        mdb_env_close(env);
        return B_FILE_IN_USE;  // replaced while we opened it
    }
    *out = env;
    return B_NO_ERROR;
}

// A private copy of the file fd refers to, for readers: an anonymous
// in-memory file, sealed against any change once filled.  A reader maps
// its file, and a mapped file that someone truncates or rewrites in place
// under the process faults (SIGBUS) or hands LMDB pages it never wrote;
// the copy cannot change, so the check of the seal covers exactly the
// bytes served, and whatever happens to the file on disk later no reader
// of this copy sees it.  Copied without a buffer of ours (the callers may
// run on small thread stacks).  0 and *copyFd, or a record-manager status.
int TakeSnapshot(int fd, int *copyFd) {
    int copy = memfd_create("btrieve-snapshot", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) return B_IO_ERROR;
    off_t offset = 0;
    for (;;) {
        ssize_t n = sendfile(copy, fd, &offset, (size_t)1 << 30);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        int err = errno;
        close(copy);
        return StatusFromWriteErrno(err);
    }
    if (fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        close(copy);
        return B_IO_ERROR;
    }
    *copyFd = copy;
    return B_NO_ERROR;
}

// Bytes of LMDB data in the open environment: pages 0 .. last used page.
int DataLength(MDB_env *env, uint64_t *length) {
    MDB_envinfo info;
    MDB_stat stat;
    if (mdb_env_info(env, &info) != MDB_SUCCESS || mdb_env_stat(env, &stat) != MDB_SUCCESS)
        return B_IO_ERROR;
    *length = ((uint64_t)info.me_last_pgno + 1) * stat.ms_psize;
    return B_NO_ERROR;
}

// Opens the two databases in txn and reads the stored header.  0, or 30
// for a file without them.
int ReadHeader(MDB_txn *txn, MDB_dbi *meta, MDB_dbi *records, FileSpec *spec,
               uint64_t *nextSequence) {
    int rc = mdb_dbi_open(txn, META_DB, 0, meta);
    if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, RECORDS_DB, 0, records);
    if (rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE) return B_NOT_A_BTRIEVE_FILE;
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc);
    MDB_val key = {strlen(HEADER_KEY), (void *)HEADER_KEY};
    MDB_val value;
    rc = mdb_get(txn, *meta, &key, &value);
    if (rc == MDB_NOTFOUND) return B_NOT_A_BTRIEVE_FILE;
    if (rc != MDB_SUCCESS) return StatusFromLmdb(rc);
    if (!DecodeStoredHeader(value.mv_data, value.mv_size, spec, nextSequence))
        return B_NOT_A_BTRIEVE_FILE;
    return B_NO_ERROR;
}

int WriteHeader(MDB_txn *txn, MDB_dbi meta, const FileSpec &spec, uint64_t nextSequence) {
    unsigned char header[STORED_HEADER_SIZE];
    EncodeStoredHeader(spec, nextSequence, header);
    MDB_val key = {strlen(HEADER_KEY), (void *)HEADER_KEY};
    MDB_val value = {sizeof(header), header};
    int rc = mdb_put(txn, meta, &key, &value, 0);
    return rc == MDB_SUCCESS ? B_NO_ERROR : StatusFromLmdb(rc);
}

// Makes a new, empty file beside path under a name no one else uses.
int CreateTempBeside(const std::string &path, std::string *tempPath, int *fd) {
    for (int attempt = 0; attempt < 16; attempt++) {
        char suffix[48];
        snprintf(suffix, sizeof(suffix), ".new-%ld-%u", (long)getpid(),
                 g_tempCounter.fetch_add(1, std::memory_order_relaxed));
        std::string name = path + suffix;
        int f = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
        if (f >= 0) {
            *tempPath = name;
            *fd = f;
            return B_NO_ERROR;
        }
        if (errno == EEXIST || errno == EINTR) continue;
        int err = errno;
        NoteSystemError(err);
        if (err == ENOENT || err == ENOTDIR) return B_FILE_NOT_FOUND;
        if (err == EACCES || err == EPERM || err == EROFS) return B_ACCESS_DENIED;
        if (err == ENOSPC || err == EDQUOT) return B_DISK_FULL;
        return B_CREATE_IO_ERROR;
    }
    return B_CREATE_IO_ERROR;
}

// Takes the writers' lock on fd without waiting.
int LockForWriting(int fd) {
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return B_NO_ERROR;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? B_FILE_IN_USE : B_IO_ERROR;
    }
}

[[noreturn]] void EndProcessForFault() { _exit(BTRV_FAULT_EXIT_STATUS); }

void FreeWriter(Writer *w) {
    if (w->txn) mdb_txn_abort(w->txn);
    if (w->env) mdb_env_close(w->env);
    if (!w->tempPath.empty()) unlink(w->tempPath.c_str());
    if (w->dataFd >= 0 && w->dataFd != w->lockFd) close(w->dataFd);
    CloseFile(&w->lockFd);
    delete w;
}

// Opens the write transaction of a writer whose env and fds are set.
int BeginWriting(Writer *w, uint64_t expectedData) {
    uint64_t length = 0;
    int status = DataLength(w->env, &length);
    if (status != B_NO_ERROR) return status;
    if (length != expectedData) return B_NOT_A_BTRIEVE_FILE;
    int rc = mdb_txn_begin(w->env, nullptr, 0, &w->txn);
    if (rc != MDB_SUCCESS) {
        w->txn = nullptr;
        return StatusFromLmdb(rc);
    }
    return ReadHeader(w->txn, &w->meta, &w->records, &w->spec, &w->nextSequence);
}

// A complete file is never written in place: its readers (in any process)
// read it without locks.  The writer fills a copy instead, which takes the
// name at Close.
int PrepareCopy(Writer *w, uint64_t dataLength) {
    MDB_env *source = nullptr;
    int status =
        OpenEnvironmentOn(w->path.c_str(), w->lockFd, MDB_RDONLY, READER_MAP_SIZE, &source);
    if (status != B_NO_ERROR) return status;
    uint64_t sourceLength = 0;
    status = DataLength(source, &sourceLength);
    if (status == B_NO_ERROR && sourceLength != dataLength) status = B_NOT_A_BTRIEVE_FILE;
    if (status == B_NO_ERROR) status = CreateTempBeside(w->path, &w->tempPath, &w->dataFd);
    if (status == B_NO_ERROR) {
        int rc = mdb_env_copyfd2(source, w->dataFd, 0);
        if (rc != MDB_SUCCESS) status = rc > 0 ? StatusFromWriteErrno(rc) : StatusFromLmdb(rc);
    }
    mdb_env_close(source);
    if (status != B_NO_ERROR) return status;
    status = OpenEnvironmentOn(w->tempPath.c_str(), w->dataFd, 0, WRITER_MAP_SIZE, &w->env);
    if (status != B_NO_ERROR) return status;
    uint64_t copyLength = 0;
    status = DataLength(w->env, &copyLength);
    if (status != B_NO_ERROR) return status;
    return BeginWriting(w, copyLength);
}

}  // namespace

void NoteSystemError(int err) { g_systemError = err; }

void ClearSystemError() { g_systemError = 0; }

int LastSystemError() { return g_systemError; }

int StatusFromLmdb(int rc) {
    // LMDB passes the system's errors on as they are (positive numbers).
    if (rc > 0) NoteSystemError(rc);
    switch (rc) {
        case MDB_SUCCESS:
            return B_NO_ERROR;
        case MDB_MAP_FULL:
            return B_DISK_FULL;
        case MDB_KEYEXIST:
            return B_DUPLICATE_KEY;
        case MDB_NOTFOUND:
            return B_KEY_VALUE_NOT_FOUND;
        case MDB_INVALID:
        case MDB_VERSION_MISMATCH:
        case MDB_CORRUPTED:
        case MDB_PAGE_NOTFOUND:
            return B_NOT_A_BTRIEVE_FILE;
        case ENOSPC:
        case EDQUOT:
            return B_DISK_FULL;
        default:
            return B_IO_ERROR;
    }
}

void SetWriterFault(int point) { g_writerFault.store(point); }

void SetSnapshots(bool on) { g_snapshots.store(on); }

int SharedFileCount() {
    std::lock_guard<std::mutex> guard(g_storeLock);
    int n = 0;
    for (SharedFile *f = g_sharedFiles; f; f = f->next) n++;
    return n;
}

int AcquireSharedFile(const char *path, SharedFile **out) {
    int fd = -1;
    int err = OpenFile(path, O_RDONLY, &fd);
    if (err != 0) return StatusFromOpenErrno(err);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        CloseFile(&fd);
        return B_NOT_A_BTRIEVE_FILE;
    }

    // Opens are rare (handles are pooled), so one lock serves them all; the
    // check of a new file runs under it, and a second open of the same new
    // file waits and then shares the first one's work.
    std::lock_guard<std::mutex> guard(g_storeLock);
    for (SharedFile *f = g_sharedFiles; f; f = f->next) {
        if (f->device == st.st_dev && f->inode == st.st_ino) {
            f->references++;
            CloseFile(&fd);
            *out = f;
            return B_NO_ERROR;
        }
    }

    // Readers are served from a private copy of the file (TakeSnapshot):
    // one copy per file in service, shared by all its handles.
    int served = fd;
    const char *servedPath = path;
    uint64_t servedSize = (uint64_t)st.st_size;
    if (g_snapshots.load()) {
        int status = TakeSnapshot(fd, &served);
        if (status != B_NO_ERROR) {
            CloseFile(&fd);
            return status;
        }
        struct stat copied;
        if (fstat(served, &copied) != 0) {
            CloseFile(&served);
            CloseFile(&fd);
            return B_IO_ERROR;
        }
        servedSize = (uint64_t)copied.st_size;
        servedPath = nullptr;  // the copy has no name
    }
    SealState state;
    uint64_t dataLength = 0;
    if (!VerifySeal(served, servedSize, &state, &dataLength) || state != SEAL_COMPLETE) {
        if (served != fd) CloseFile(&served);
        CloseFile(&fd);
        return B_NOT_A_BTRIEVE_FILE;
    }
    MDB_env *env = nullptr;
    int status = OpenEnvironmentOn(servedPath, served, MDB_RDONLY, READER_MAP_SIZE, &env);
    if (served != fd) CloseFile(&served);  // the environment holds its own descriptor
    if (status != B_NO_ERROR) {
        CloseFile(&fd);
        return status;
    }

    SharedFile *file = new SharedFile();
    file->device = st.st_dev;
    file->inode = st.st_ino;
    file->sourceFd = fd;
    file->env = env;
    file->references = 1;
    uint64_t length = 0;
    status = DataLength(env, &length);
    if (status == B_NO_ERROR && length != dataLength) status = B_NOT_A_BTRIEVE_FILE;
    MDB_txn *txn = nullptr;
    if (status == B_NO_ERROR) {
        int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
        if (rc != MDB_SUCCESS) {
            txn = nullptr;
            status = StatusFromLmdb(rc);
        }
    }
    if (status == B_NO_ERROR) {
        MDB_dbi meta;
        uint64_t nextSequence = 0;
        status = ReadHeader(txn, &meta, &file->records, &file->spec, &nextSequence);
    }
    if (status == B_NO_ERROR) {
        // Committing the reading transaction keeps the database handles
        // for the whole environment.
        int rc = mdb_txn_commit(txn);
        txn = nullptr;
        if (rc != MDB_SUCCESS) status = StatusFromLmdb(rc);
    }
    if (status != B_NO_ERROR) {
        if (txn) mdb_txn_abort(txn);
        mdb_env_close(env);
        CloseFile(&file->sourceFd);
        delete file;
        return status;
    }
    file->next = g_sharedFiles;
    g_sharedFiles = file;
    *out = file;
    return B_NO_ERROR;
}

void AddSharedFileReference(SharedFile *file) {
    std::lock_guard<std::mutex> guard(g_storeLock);
    file->references++;
}

void ReleaseSharedFile(SharedFile *file) {
    std::lock_guard<std::mutex> guard(g_storeLock);
    if (--file->references > 0) return;
    for (SharedFile **p = &g_sharedFiles; *p; p = &(*p)->next) {
        if (*p == file) {
            *p = file->next;
            break;
        }
    }
    mdb_env_close(file->env);
    CloseFile(&file->sourceFd);
    delete file;
}

int CreateStoreFile(const char *path, const FileSpec &spec, bool replace) {
    // A writer busy with the old file would lose its work to the rename.
    int oldFd = -1;
    int err = OpenFile(path, O_RDONLY, &oldFd);
    if (err == 0) {
        struct stat st;
        if (!replace) {
            CloseFile(&oldFd);
            return B_FILE_EXISTS;
        }
        if (fstat(oldFd, &st) != 0 || !S_ISREG(st.st_mode)) {
            CloseFile(&oldFd);
            return B_CREATE_IO_ERROR;
        }
        int status = LockForWriting(oldFd);
        if (status != B_NO_ERROR) {
            CloseFile(&oldFd);
            return status;
        }
    } else if (err != ENOENT && err != ENOTDIR && err != EACCES) {
        // A name we cannot even look at is not replaced blindly; an
        // unreadable one (EACCES) is, since the rename needs only the folder.
        return B_CREATE_IO_ERROR;
    }

    std::string tempPath;
    int fd = -1;
    int status = CreateTempBeside(path, &tempPath, &fd);
    MDB_env *env = nullptr;
    if (status == B_NO_ERROR)
        status = OpenEnvironmentOn(tempPath.c_str(), fd, 0, CREATE_MAP_SIZE, &env);
    if (status == B_NO_ERROR) {
        MDB_txn *txn = nullptr;
        MDB_dbi meta, records;
        int rc = mdb_txn_begin(env, nullptr, 0, &txn);
        if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, META_DB, MDB_CREATE, &meta);
        if (rc == MDB_SUCCESS) rc = mdb_dbi_open(txn, RECORDS_DB, MDB_CREATE, &records);
        if (rc == MDB_SUCCESS) {
            status = WriteHeader(txn, meta, spec, 0);
            if (status == B_NO_ERROR) {
                rc = mdb_txn_commit(txn);
                txn = nullptr;
            }
        }
        if (txn) mdb_txn_abort(txn);
        if (status == B_NO_ERROR && rc != MDB_SUCCESS)
            status = rc > 0 ? StatusFromWriteErrno(rc) : StatusFromLmdb(rc);
    }
    uint64_t dataLength = 0;
    if (status == B_NO_ERROR) status = DataLength(env, &dataLength);
    if (env) mdb_env_close(env);
    if (status == B_NO_ERROR) {
        err = WriteSeal(fd, dataLength, SEAL_CREATED);
        if (err != 0) status = StatusFromWriteErrno(err);
    }
    if (status == B_NO_ERROR && rename(tempPath.c_str(), path) != 0) {
        NoteSystemError(errno);
        status = errno == EACCES || errno == EPERM ? B_ACCESS_DENIED : B_CREATE_IO_ERROR;
    }
    if (status == B_NO_ERROR) {
        err = SyncParentDirectory(path);
        if (err != 0) status = StatusFromWriteErrno(err);
    } else if (!tempPath.empty()) {
        unlink(tempPath.c_str());
    }
    CloseFile(&fd);
    CloseFile(&oldFd);
    return status;
}

int OpenWriter(const char *path, Writer **out) {
    Writer *w = new Writer();
    w->env = nullptr;
    w->txn = nullptr;
    w->lockFd = -1;
    w->dataFd = -1;
    w->path = path;
    w->nextSequence = 0;
    w->lastKeyKnown = false;
    w->lastKeyLength = 0;

    int err = OpenFile(path, O_RDWR, &w->lockFd);
    if (err != 0) {
        FreeWriter(w);
        return StatusFromOpenErrno(err);
    }
    struct stat st;
    int status = B_NO_ERROR;
    if (fstat(w->lockFd, &st) != 0 || !S_ISREG(st.st_mode)) status = B_NOT_A_BTRIEVE_FILE;
    if (status == B_NO_ERROR) status = LockForWriting(w->lockFd);
    SealState state = SEAL_CREATED;
    uint64_t dataLength = 0;
    if (status == B_NO_ERROR && !VerifySeal(w->lockFd, (uint64_t)st.st_size, &state, &dataLength))
        status = B_NOT_A_BTRIEVE_FILE;
    if (status == B_NO_ERROR) {
        if (state == SEAL_CREATED) {
            // Nobody reads a file that is not complete: fill it in place.
            w->dataFd = w->lockFd;
            status = OpenEnvironmentOn(path, w->lockFd, 0, WRITER_MAP_SIZE, &w->env);
            if (status == B_NO_ERROR) status = BeginWriting(w, dataLength);
        } else {
            status = PrepareCopy(w, dataLength);
        }
    }
    if (status != B_NO_ERROR) {
        FreeWriter(w);
        return status;
    }
    *out = w;
    return B_NO_ERROR;
}

int FlushPendingInserts(Writer *w) {
    if (w->pending.Count() == 0) return B_NO_ERROR;
    w->lastKeyKnown = false;  // the flush may put greater keys in
    return w->pending.Flush(w->env, &w->txn, w->records, false);
}

int FinishWriter(Writer *w) {
    int fault = g_writerFault.load();
    // The records kept back go in now, committed every few thousand pages
    // (pending_inserts.h); a failure leaves the file as a failed commit
    // does (below).
    int status = w->pending.Flush(w->env, &w->txn, w->records, true);
    if (status == B_NO_ERROR) status = WriteHeader(w->txn, w->meta, w->spec, w->nextSequence);
    if (status == B_NO_ERROR && fault == BTRV_FAULT_COMMIT_FAILS) status = B_IO_ERROR;
    if (status == B_NO_ERROR) {
        int rc = mdb_txn_commit(w->txn);  // writes, then syncs data and meta
        w->txn = nullptr;
        if (rc != MDB_SUCCESS) status = rc > 0 ? StatusFromWriteErrno(rc) : StatusFromLmdb(rc);
    }
    if (status == B_NO_ERROR && fault == BTRV_FAULT_EXIT_AFTER_COMMIT) EndProcessForFault();
    uint64_t dataLength = 0;
    if (status == B_NO_ERROR) status = DataLength(w->env, &dataLength);
    if (status == B_NO_ERROR) {
        mdb_env_close(w->env);
        w->env = nullptr;
        int err =
            fault == BTRV_FAULT_SEAL_FAILS ? EIO : WriteSeal(w->dataFd, dataLength, SEAL_COMPLETE);
        if (err != 0) status = StatusFromWriteErrno(err);
    }
    if (status == B_NO_ERROR && fault == BTRV_FAULT_EXIT_BEFORE_RENAME) EndProcessForFault();
    if (status == B_NO_ERROR && !w->tempPath.empty()) {
        if (fault == BTRV_FAULT_RENAME_FAILS || rename(w->tempPath.c_str(), w->path.c_str()) != 0) {
            status = B_IO_ERROR;
        } else {
            w->tempPath.clear();  // it is the file in service now
            if (SyncParentDirectory(w->path.c_str()) != 0) status = B_IO_ERROR;
        }
    }
    // On failure a file written in place keeps no valid seal once the
    // commit has touched it (the check covers every data byte), so every
    // later open refuses it; a private copy is removed by FreeWriter.
    FreeWriter(w);
    return status;
}

void AbandonWriter(Writer *w) { FreeWriter(w); }

}  // namespace btrieve
