/*
 * report_file.h - writing qrtaudit's report files (the summary log and the
 * detailed CSV), on the tool's one thread.
 *
 * The report paths name a volume ("sys:/velmora/mail/dbf/qrtaudit.log"):
 * they are turned into the host's path by MSGResolveVolumePath (volume.h),
 * so the reports land under the state folder whatever the working
 * directory, and the folders below the volume's folder are made when
 * missing.  The reports name every user and may lie in a folder that other
 * accounts can write to, so no folder below the volume's folder (for a
 * plain path: the report's own folder) is entered through a symbolic link,
 * and a file made for them is readable by its owner and group only.
 *
 * A report is written to a work file in its folder and renamed over the
 * report only when the whole of it was written and synced: a run that
 * fails part-way (a full disk, a failing device) leaves the previous
 * report as it was, and the work file is removed.  A run killed part-way
 * leaves its work file ("NAME.<pid>.work") beside the report.
 */
#ifndef QRTAUDIT_REPORT_FILE_H
#define QRTAUDIT_REPORT_FILE_H

#include <limits.h>
#include <stddef.h>
#include <stdio.h>

#include "globals.h"

/* A report being written.  Fill nothing in: CreateReportFile sets it up,
 * and CommitReportFile or DiscardReportFile ends it. */
typedef struct ReportFile {
    FILE *stream;                       /* where the report's bytes go; NULL when not open */
    int fd;                             /* the work file */
    int folder;                         /* the report's folder */
    long long written;                  /* bytes that reached the work file */
    char name[NAME_MAX + 1];            /* the report's name in its folder */
    char workName[NAME_MAX + 1];        /* the work file's name in the same folder */
    char hostPath[AUDIT_PATH_SIZE];     /* the report's path on the host */
    char linkedFolder[AUDIT_PATH_SIZE]; /* a folder refused as a symbolic link; "" when none */
} ReportFile;

/* Starts the report at path: the host's path goes to report->hostPath
 * (also on failure: the path as configured when it names no folder).
 * Missing folders between the volume's folder and the file are made 0750;
 * the work file is created 0640 (less if the umask takes more away).  A
 * symbolic link in place of a folder below the volume's folder, or of the
 * report itself, is refused: 0 with errno ELOOP.  Returns 1 with
 * report->stream open for writing, or 0 with errno set and nothing left
 * behind. */
int CreateReportFile(const char *path, ReportFile *report);

/* Ends the report: flushes and syncs the work file and renames it over
 * the report.  1 when the report is in place; 0 with errno set when any
 * write or the rename failed: the work file is removed and an earlier
 * report at the path is left as it was. */
int CommitReportFile(ReportFile *report);

/* Ends the report without putting it in place: the work file is removed. */
void DiscardReportFile(ReportFile *report);

/* Prints the line for a report that CreateReportFile could not start:
 * what ("summary log", "detailed report"), the path as configured, the
 * host's path when it differs, and the reason for errno value error (a
 * folder refused as a link is named). */
void ShowReportFileError(const char *what, const char *path, const ReportFile *report, int error);

/* Tests only: from now on each work file takes at most limit bytes, and a
 * write beyond them fails with ENOSPC, as on a full disk; a negative limit
 * lifts it. */
void SetReportWriteLimitForTests(long long limit);

#endif
