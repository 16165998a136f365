// Writing qrtaudit's report files: a work file beside the report, renamed
// into place when whole.
#include "report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "volume.h"

// Owner reads and writes, the group reads: the service's group may look at
// the reports, nobody else.
static const mode_t REPORT_FILE_MODE = 0640;
static const mode_t REPORT_FOLDER_MODE = 0750;
// Work file names tried before giving up (each one is new: O_EXCL).
static const unsigned int WORK_NAME_TRIES = 100;

// The test-only write limit of each work file; negative: none.
static long long ReportWriteLimit = -1;

void SetReportWriteLimitForTests(long long limit) { ReportWriteLimit = limit; }

// The stream's writes, straight to the work file; a short write is
// retried, and a failure (ENOSPC, EIO) sticks to the stream.
static ssize_t WriteWorkFile(void *cookie, const char *bytes, size_t size) {
    ReportFile *report = static_cast<ReportFile *>(cookie);
    size_t done = 0;
    while (done < size) {
        size_t want = size - done;
        if (ReportWriteLimit >= 0) {
            long long room = ReportWriteLimit - report->written;
            if (room <= 0) {
                errno = ENOSPC;
                return -1;
            }
            if (static_cast<long long>(want) > room) want = static_cast<size_t>(room);
        }
        ssize_t n = write(report->fd, bytes + done, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return -1;
        }
        done += static_cast<size_t>(n);
        report->written += n;
    }
    return static_cast<ssize_t>(size);
}

// The descriptor is the report's to close (after the sync), not the
// stream's.
static int CloseWorkStream(void *) { return 0; }

// Opens the folder component name below the open folder at, not through a
// symbolic link; made first when missing and make is set.  The new
// descriptor, or -1 with errno (ELOOP for a link in its place).
static int OpenFolderBelow(int at, const char *name, int make) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(at, name, REPORT_FOLDER_MODE) != 0 && errno != EEXIST) return -1;
        fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd >= 0) return fd;
    int error = errno;
    struct stat st;
    if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) error = ELOOP;
    errno = error;
    return -1;
}

// Opens the folder of hostPath: the first trusted bytes as they are (the
// volume's folder is the operator's to set, links included), every folder
// after them through OpenFolderBelow.  The file's name goes to name; a
// folder refused as a link, to linked (the host's path up to it).
// Returns the folder's descriptor, or -1 with errno.
static int OpenReportFolder(const char *hostPath, size_t trusted, int make, char *name,
                            size_t nameSize, char linked[AUDIT_PATH_SIZE]) {
    const char *slash = strrchr(hostPath, '/');
    const char *base = slash ? slash + 1 : hostPath;
    if (base[0] == '\0' || strlen(base) >= nameSize || strcmp(base, ".") == 0 ||
        strcmp(base, "..") == 0) {
        errno = EINVAL;
        return -1;
    }
    memcpy(name, base, strlen(base) + 1);
    char folder[AUDIT_PATH_SIZE];
    size_t folderLength = slash ? static_cast<size_t>(slash - hostPath) : 0;
    if (folderLength >= sizeof folder) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(folder, hostPath, folderLength);
    folder[folderLength] = '\0';
    if (trusted > folderLength) trusted = folderLength;

    char start[AUDIT_PATH_SIZE];
    if (trusted > 0) {
        memcpy(start, folder, trusted);
        start[trusted] = '\0';
    } else {
        strcpy(start, hostPath[0] == '/' ? "/" : ".");
    }
    int fd = open(start, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (char *part = strtok(folder + trusted, "/"); part; part = strtok(NULL, "/")) {
        if (strcmp(part, ".") == 0) continue;
        // ".." would leave the folders checked so far.
        int next = strcmp(part, "..") == 0 ? (errno = EINVAL, -1) : OpenFolderBelow(fd, part, make);
        int error = errno;
        close(fd);
        if (next < 0) {
            if (error == ELOOP)
                snprintf(linked, AUDIT_PATH_SIZE, "%.*s",
                         static_cast<int>(part - folder + strlen(part)), hostPath);
            errno = error;
            return -1;
        }
        fd = next;
    }
    return fd;
}

// How many leading bytes of hostPath are trusted: the volume's folder, or
// for a plain path everything up to the report's own folder.
static size_t TrustedLength(const char *hostPath, unsigned int rootLength) {
    if (rootLength > 0) return rootLength;
    const char *slash = strrchr(hostPath, '/');
    if (!slash || slash == hostPath) return 0;
    size_t folderLength = static_cast<size_t>(slash - hostPath);
    const char *parent = static_cast<const char *>(memrchr(hostPath, '/', folderLength));
    return parent ? static_cast<size_t>(parent - hostPath) : 0;
}

// Closes whatever report holds, removing the work file when unlinkWork.
static void EndReport(ReportFile *report, int unlinkWork) {
    int saved = errno;
    if (report->stream) fclose(report->stream);
    report->stream = NULL;
    if (report->fd >= 0) close(report->fd);
    report->fd = -1;
    if (report->folder >= 0) {
        if (unlinkWork && report->workName[0]) unlinkat(report->folder, report->workName, 0);
        close(report->folder);
    }
    report->folder = -1;
    errno = saved;
}

int CreateReportFile(const char *path, ReportFile *report) {
    report->stream = NULL;
    report->fd = -1;
    report->folder = -1;
    report->written = 0;
    report->name[0] = report->workName[0] = report->linkedFolder[0] = '\0';
    unsigned int rootLength = 0;
    if (!MSGResolveVolumePath(path, report->hostPath, sizeof report->hostPath, &rootLength)) {
        int saved = errno;
        snprintf(report->hostPath, sizeof report->hostPath, "%s", path);
        errno = saved;
        return 0;
    }
    report->folder =
        OpenReportFolder(report->hostPath, TrustedLength(report->hostPath, rootLength),
                         rootLength > 0, report->name, sizeof report->name, report->linkedFolder);
    if (report->folder < 0) return 0;
    // The report's own place must not be a link either: an administrator
    // who finds one there has to look at it.
    struct stat st;
    if (fstatat(report->folder, report->name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        EndReport(report, 0);
        errno = ELOOP;
        return 0;
    }
    for (unsigned int i = 0; i < WORK_NAME_TRIES && report->fd < 0; i++) {
        long pid = static_cast<long>(getpid());
        int n = i == 0 ? snprintf(report->workName, sizeof report->workName, "%s.%ld.work",
                                  report->name, pid)
                       : snprintf(report->workName, sizeof report->workName, "%s.%ld.%u.work",
                                  report->name, pid, i);
        if (n < 0 || static_cast<size_t>(n) >= sizeof report->workName) {
            report->workName[0] = '\0';
            EndReport(report, 0);
            errno = ENAMETOOLONG;
            return 0;
        }
        report->fd = openat(report->folder, report->workName,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, REPORT_FILE_MODE);
        if (report->fd < 0 && errno != EEXIST) {
            report->workName[0] = '\0';
            EndReport(report, 0);
            return 0;
        }
    }
    if (report->fd < 0) {
        report->workName[0] = '\0';
        EndReport(report, 0);
        errno = EEXIST;
        return 0;
    }
    cookie_io_functions_t io = {NULL, WriteWorkFile, NULL, CloseWorkStream};
    report->stream = fopencookie(report, "w", io);
    if (!report->stream) {
        EndReport(report, 1);
        return 0;
    }
    return 1;
}

int CommitReportFile(ReportFile *report) {
    int failure = 0;
    if (fflush(report->stream) != 0 || ferror(report->stream)) failure = errno ? errno : EIO;
    fclose(report->stream);
    report->stream = NULL;
    // The rename must not put a report in place whose bytes a crash could
    // still lose.
    if (!failure && fsync(report->fd) != 0) failure = errno;
    if (!failure && close(report->fd) != 0) failure = errno;
    report->fd = -1;
    if (!failure && renameat(report->folder, report->workName, report->folder, report->name) != 0)
        failure = errno;
    if (!failure) report->workName[0] = '\0';
    EndReport(report, failure != 0);
    errno = failure;
    return failure ? 0 : 1;
}

void DiscardReportFile(ReportFile *report) { EndReport(report, 1); }

void ShowReportFileError(const char *what, const char *path, const ReportFile *report, int error) {
    const char *hostPath = report->hostPath;
    // O_NOFOLLOW's refusal reads as a loop of links, which is not what the
    // administrator has to look for.
    char linkedFolder[AUDIT_PATH_SIZE + 64];
    snprintf(linkedFolder, sizeof linkedFolder,
             "its folder %s is a symbolic link and is not followed", report->linkedFolder);
    const char *reason = error == ELOOP && report->linkedFolder[0] ? linkedFolder
                         : error == ELOOP ? "a symbolic link is in its place and is not followed"
                         : error == ENOENT && strcmp(path, hostPath) == 0 && strchr(path, ':')
                             ? "its volume has no folder (set VELMORA_VOLUME_<NAME>)"
                             : strerror(error);
    if (strcmp(path, hostPath) != 0)
        printf("\rQRTAUDIT: Cannot create the %s %s (%s): %s\r\n", what, path, hostPath, reason);
    else
        printf("\rQRTAUDIT: Cannot create the %s %s: %s\r\n", what, path, reason);
}
