/*
 * report_file.h - creating qrtaudit's report files (the summary log and
 * the detailed CSV), on the tool's one thread.
 *
 * The reports name every user and often lie in a folder that other
 * accounts of the host can write to, so they are never opened through a
 * symbolic link, and a file made for them is readable by its owner and
 * group only.
 */
#ifndef QRTAUDIT_REPORT_FILE_H
#define QRTAUDIT_REPORT_FILE_H

#include <stdio.h>

/* Opens path for writing from its start ("wb": an earlier report there is
 * replaced).  A missing file is created 0640 (less if the umask takes more
 * away); an existing one loses any permission beyond 0640 (never gains
 * one).  A symbolic link at path is not followed: NULL with errno ELOOP.
 * Returns the stream (the caller closes it), or NULL with errno set. */
FILE *CreateReportFile(const char *path);

/* The reason to print for errno value error of CreateReportFile. */
const char *ReportFileError(int error);

#endif
