/*
 * report_file.h - creating qrtaudit's report files (the summary log and
 * the detailed CSV), on the tool's one thread.
 *
 * The report paths name a volume ("sys:/velmora/mail/dbf/qrtaudit.log"):
 * they are turned into the host's path by MSGResolveVolumePath (volume.h),
 * so the reports land under the state folder whatever the working
 * directory, and the folders below the volume's folder are made when
 * missing.  The reports name every user and may lie in a folder that other
 * accounts can write to, so they are never opened through a symbolic link,
 * and a file made for them is readable by its owner and group only.
 */
#ifndef QRTAUDIT_REPORT_FILE_H
#define QRTAUDIT_REPORT_FILE_H

#include <stddef.h>
#include <stdio.h>

/* Opens the report at path for writing from its start ("wb": an earlier
 * report there is replaced).  hostPath (size bytes) receives the host's
 * path the report has (or would have had).  Missing folders between the
 * volume's folder and the file are made 0750; a missing file is created
 * 0640 (less if the umask takes more away); an existing one loses any
 * permission beyond 0640 (never gains one).  A symbolic link at the file's
 * place is not followed: NULL with errno ELOOP.  Returns the stream (the
 * caller closes it), or NULL with errno set. */
FILE *CreateReportFile(const char *path, char *hostPath, size_t size);

/* Prints the line for a report that could not be created: what ("summary
 * log", "detailed report"), the path as configured, the host's path when
 * it differs, and the reason for errno value error. */
void ShowReportFileError(const char *what, const char *path, const char *hostPath, int error);

#endif
