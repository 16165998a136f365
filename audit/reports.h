/*
 * reports.h - what a qrtaudit run leaves behind: the summary log closed by
 * its control identifier, the layout of the detailed CSV report, and the
 * audit value written into each user's accounting attribute.
 *
 * The scan (scan.cpp) fills the counters and one UserAuditRecord per user
 * and writes the CSV through the functions below; at its end it calls
 * WriteAuditSummary.  Everything runs on the tool's one thread.
 *
 * Both files are written through work files renamed into place when whole
 * (report_file.h), and all their lines end with CR LF.  A text field that
 * holds a comma, a quote or a line break, or begins with "=", "+", "-" or
 * "@", is quoted as RFC 4180 says (its quotes doubled); every other field
 * is written as it is.
 */
#ifndef QRTAUDIT_REPORTS_H
#define QRTAUDIT_REPORTS_H

#include <stddef.h>
#include <stdio.h>
#include <time.h>

/* Size of the row text: the audit text and, with the CSV, the row's fields. */
#define AUDIT_ROW_SIZE 16384
/* Longest text a field of the row keeps (bytes).  The row's three text
 * fields at this length, its numbers and its feature columns together fit
 * AUDIT_ROW_SIZE, so an over-long value (a parent name of any length) is
 * cut within its own field and the row keeps all its fields. */
#define AUDIT_FIELD_MAX 4095
/* Size of the buffer each summary line is formatted into. */
#define SUMMARY_LINE_SIZE 1024
/* Size of the LastLogin text, terminator included. */
#define LAST_LOGIN_SIZE 30
/* Size of the date text of the summary (DTGetRFC822Date's buffer). */
#define SUMMARY_DATE_SIZE 80
/* Characters of the digest text: two hexadecimal digits per digest byte. */
#define DIGEST_TEXT_LENGTH 32

extern "C" {

/* The eleven counters of one scan, in the order the summary prints them. */
typedef struct AuditCounters {
    unsigned int Usercount;     /* users audited (aliases are not) */
    unsigned int Parentcount;   /* users with a parent object (p) */
    unsigned int Disabled;      /* users with messaging disabled */
    unsigned int LoggedIn;      /* users with an INBOX index file (l, a) */
    unsigned int Aged;          /* of those, index file older than the cutoff */
    unsigned int Forwarding;    /* forwarding on (w) */
    unsigned int VacationReply; /* vacation reply on (v) */
    unsigned int Rules;         /* at least one rule (r) */
    unsigned int Proxies;       /* a proxy list (x) */
    unsigned int Aliases;       /* enumerated entries that are aliases */
    unsigned int Spammers;      /* the spammer rule first (r) */
} AuditCounters;

/* Writes the summary log at AuditLog: the title, the eleven counters, the
 * date, the store identity (identity) and the control identifier, an MD5
 * digest over the exact bytes of everything before it plus the current
 * time in hexadecimal.  When Progress is set, prints the same content.
 * Returns 1 when the log was written and is in place; 0 when it could not
 * be created or written, after printing one line that names the file and
 * the reason (an earlier log is then left as it was). */
int WriteAuditSummary(const char *identity, const AuditCounters *counters);

}  // extern "C"

/* One user's findings, cleared before each user.  The texts point into the
 * scan's buffers or value structures and live for the user's steps only,
 * except parent, which the scan owns and frees after the user. */
typedef struct UserAuditRecord {
    const char *name;        /* short name: the text after the last backslash */
    char *parent;            /* parent object's short name, owned; NULL: none */
    int disabled;            /* 1: messaging disabled */
    unsigned int forward;    /* forwarding addresses (1 when unreadable) */
    int vacation;            /* 1: vacation reply on */
    unsigned int proxies;    /* values of the proxy list */
    time_t lastLogin;        /* INBOX index file's modification time; 0: none */
    unsigned int age;        /* seconds since lastLogin; 0: none */
    int spammer;             /* 1: the spammer rule is the first rule */
    unsigned int space;      /* KiB of the mail directory; 0: not measured */
    const char *signupEmail; /* from the accounting values; NULL: absent */
    const char *signupIP;
    const char *signupTime;
} UserAuditRecord;

/* The row text: what the CSV line holds before its signup columns, and the
 * value written back into the accounting attribute. */
typedef struct AuditRowText {
    char text[AUDIT_ROW_SIZE];
    size_t length; /* bytes in text, terminator excluded */
    int truncated; /* 1 when an append did not fit (text kept whole up to there) */
    int cutFields; /* fields cut to AUDIT_FIELD_MAX bytes in this row */
} AuditRowText;

/* Starts the row with the audit text "Audit:<seconds>,". */
void StartAuditRow(AuditRowText *row, time_t when);
/* Appends formatted text within the row's size; a part that does not fit
 * is cut and the row marked truncated. */
void AppendAuditRow(AuditRowText *row, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Appends the fields Context to SpaceUsed for user in context, the text
 * fields quoted where they must be; a text field longer than
 * AUDIT_FIELD_MAX bytes (quoted form included) is cut at a character
 * boundary of UTF-8 text and counted in row->cutFields. */
void AppendUserFields(AuditRowText *row, const char *context, const UserAuditRecord *user);
/* The LastLogin text of when (local time, "%d/%m/%Y %H:%M:%S"), or "" for 0. */
void FormatLastLogin(time_t when, char text[LAST_LOGIN_SIZE]);

/* Writes the CSV header line; the feature names only when withFeatures. */
void WriteCSVHeader(FILE *csv, int withFeatures);
/* Writes the signup columns of user (",email,ip,time", the fourth
 * character of the time shown as a blank), each quoted where it must be. */
void WriteSignupColumns(FILE *csv, const UserAuditRecord *user);

/* The digest as 32 lower-case hexadecimal digits and a terminator. */
void FormatDigestText(const unsigned char digest[16], char text[DIGEST_TEXT_LENGTH + 1]);

#endif
