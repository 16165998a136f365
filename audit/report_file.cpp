// Creating qrtaudit's report files.
#include "report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "volume.h"

// Owner reads and writes, the group reads: the service's group may look at
// the reports, nobody else.
static const mode_t REPORT_FILE_MODE = 0640;
static const mode_t REPORT_FOLDER_MODE = 0750;

// Makes the folders of path after its first rootLength bytes (the volume's
// folder, which must exist already: a volume is the operator's to set up).
// Failures are left to the open that follows, which names the reason.
static void MakeReportFolders(char *path, size_t rootLength) {
    for (char *slash = strchr(path + rootLength + 1, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        int made = mkdir(path, REPORT_FOLDER_MODE);
        *slash = '/';
        if (made != 0 && errno != EEXIST) return;
    }
}

FILE *CreateReportFile(const char *path, char *hostPath, size_t size) {
    unsigned int rootLength = 0;
    if (!MSGResolveVolumePath(path, hostPath, static_cast<unsigned int>(size), &rootLength)) {
        int saved = errno;
        snprintf(hostPath, size, "%s", path);
        errno = saved;
        return NULL;
    }
    if (rootLength > 0) MakeReportFolders(hostPath, rootLength);
    int fd =
        open(hostPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, REPORT_FILE_MODE);
    if (fd < 0) return NULL;
    // A report left by an older version, or made by hand, may be readable
    // by everyone: narrowed, never widened.
    struct stat st;
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777 & ~REPORT_FILE_MODE) != 0)
        (void)fchmod(fd, st.st_mode & REPORT_FILE_MODE);
    FILE *file = fdopen(fd, "wb");
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

void ShowReportFileError(const char *what, const char *path, const char *hostPath, int error) {
    // O_NOFOLLOW's refusal reads as a loop of links, which is not what the
    // administrator has to look for.
    const char *reason = error == ELOOP ? "a symbolic link is in its place and is not followed"
                         : error == ENOENT && strcmp(path, hostPath) == 0 && strchr(path, ':')
                             ? "its volume has no folder (set VELMORA_VOLUME_<NAME>)"
                             : strerror(error);
    if (strcmp(path, hostPath) != 0)
        printf("\rQRTAUDIT: Cannot create the %s %s (%s): %s\r\n", what, path, hostPath, reason);
    else
        printf("\rQRTAUDIT: Cannot create the %s %s: %s\r\n", what, path, reason);
}
