// Creating qrtaudit's report files.
#include "report_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

// Owner reads and writes, the group reads: the service's group may look at
// the reports, nobody else.
static const mode_t REPORT_FILE_MODE = 0640;

FILE *CreateReportFile(const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, REPORT_FILE_MODE);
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

const char *ReportFileError(int error) {
    // O_NOFOLLOW's refusal reads as a loop of links, which is not what the
    // administrator has to look for.
    if (error == ELOOP) return "a symbolic link is in its place and is not followed";
    return strerror(error);
}
