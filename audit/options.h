/*
 * options.h - qrtaudit's command line, its usage and version texts, and
 * the helpers of the run that main() goes through (main.cpp).  Main thread
 * only, except QRTAuditShutdownSigHandler, which runs whenever SIGTERM
 * arrives.
 */
#ifndef QRTAUDIT_OPTIONS_H
#define QRTAUDIT_OPTIONS_H

#include <stddef.h>
#include <time.h>

/* Bits of the report option word, one per letter of -o:. */
#define REPORT_USERS 0x00000001u      /* u: counted anyway */
#define REPORT_FORWARDING 0x00000002u /* w */
#define REPORT_FEATURES 0x00000004u   /* f: feature columns (with -d) */
#define REPORT_VACATION 0x00000008u   /* v */
#define REPORT_RULES 0x00000010u      /* r: rules and spammers */
#define REPORT_LOGIN 0x00000020u      /* l */
#define REPORT_AGE 0x00000040u        /* a: the same test as l */
#define REPORT_PARENT 0x00000080u     /* p */
#define REPORT_PROXIES 0x00000100u    /* x */
#define REPORT_SPACE 0x00000200u      /* s */
#define REPORT_UPDATE 0x00000400u     /* n: write the audit value back */
#define REPORT_ACCOUNTING 0x80000000u /* m: read the accounting values only */
/* The word when the command line sets no bit: every letter, n and m. */
#define REPORT_DEFAULT 0x800007FFu

/* Age limit when -a: is not given. */
#define DEFAULT_AGE_DAYS 45
/* Size of the local agent object's name, terminator included. */
#define AGENT_NAME_SIZE 256

#define AUDIT_TITLE "Brenlo QRT Audit Tool"
#define AUDIT_REVISION "$Revision:   1.10  $"

/* What the command line asks for. */
enum AuditAction {
    AUDIT_RUN = 0,     /* run the audit */
    AUDIT_USAGE = 1,   /* print the usage text and end (status 0) */
    AUDIT_VERSION = 2, /* print the version text and end (status 0) */
};

/* The settings read from the command line. */
typedef struct AuditOptions {
    enum AuditAction action;
    long ageDays;               /* -a:<days>, default 45 */
    unsigned int reportOptions; /* -o: letters; REPORT_DEFAULT when none */
    int detailed;               /* 1 under -d: becomes Detailed */
    int progress;               /* 0 under -q: becomes Progress */
} AuditOptions;

extern "C" {

/* The SIGTERM handler: sets TGid and Exiting to 1, nothing else. */
void QRTAuditShutdownSigHandler(int signalNumber);

}  // extern "C"

/* Reads argv[1..argc-1] into options, each argument on its own (option
 * names without regard to case; the letters after -o: as given).  Stops at
 * the first -? / -h (action AUDIT_USAGE) or -v (AUDIT_VERSION).  Unknown
 * arguments and letters are skipped silently.  An option word left at 0
 * becomes REPORT_DEFAULT. */
void ParseAuditOptions(int argc, char *const argv[], AuditOptions *options);

/* Print the usage and the version text to standard output. */
void PrintAuditUsage(void);
void PrintAuditVersion(void);

/* Forms "<server>\RDVP Agent" in name (AGENT_NAME_SIZE bytes).  1, or 0
 * when it does not fit (name is then empty: a cut name would name another
 * object). */
int BuildAgentName(const char *serverName, char name[AGENT_NAME_SIZE]);

/* The age cutoff: start minus days * 86400 seconds in 32-bit arithmetic
 * (wrapping, as the stored times are 32-bit). */
unsigned int AuditCutoff(time_t start, long days);

/* Exit statuses of a run. */
#define AUDIT_EXIT_OK 0         /* audited, every output written (also: stopped by SIGTERM) */
#define AUDIT_EXIT_INCOMPLETE 1 /* a context's users could not be listed to the end */
#define AUDIT_EXIT_OUTPUT_FAILED \
    2                             /* audited, but the summary log, the CSV or a write-back failed */
#define AUDIT_EXIT_CANNOT_RUN 255 /* no local RDVP agent, or the directory cannot be used */

/* The whole run of qrtaudit (what main() does): returns the exit status. */
int RunAudit(int argc, char *const argv[]);

#endif
