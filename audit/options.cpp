// qrtaudit's command line and run.
#include "options.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>

#include "directory.h"
#include "directory_admin.h"
#include "globals.h"
#include "messaging.h"
#include "scan.h"

namespace {

struct OptionLetter {
    char letter;
    unsigned int bit;
};
// m is accepted but not listed in the help: it reads the accounting values
// for the CSV without writing anything back.
const OptionLetter kOptionLetters[] = {
    {'u', REPORT_USERS},    {'w', REPORT_FORWARDING}, {'f', REPORT_FEATURES},
    {'v', REPORT_VACATION}, {'r', REPORT_RULES},      {'l', REPORT_LOGIN},
    {'a', REPORT_AGE},      {'p', REPORT_PARENT},     {'x', REPORT_PROXIES},
    {'s', REPORT_SPACE},    {'n', REPORT_UPDATE},     {'m', REPORT_ACCOUNTING},
};

unsigned int OptionBits(const char *letters) {
    unsigned int bits = 0;
    for (const char *c = letters; *c; c++)
        for (const OptionLetter &option : kOptionLetters)
            if (*c == option.letter) bits |= option.bit;
    return bits;
}

// One line naming every output of a complete scan that was not written
// (each failure has had its own line with the reason).
void ShowFailedOutputs() {
    static const struct {
        int bit;
        const char *name;
    } kOutputs[] = {
        {OUTPUT_SUMMARY, "the summary log"},
        {OUTPUT_DETAILS, "the detailed report"},
        {OUTPUT_WRITE_BACK, "the write-back of the audit values"},
    };
    printf("\rQRTAUDIT: Not written:");
    const char *separator = " ";
    for (const auto &output : kOutputs) {
        if (!(FailedOutputs & output.bit)) continue;
        printf("%s%s", separator, output.name);
        separator = ", ";
    }
    printf(".\r\n");
    syslog(LOG_ERR, "Audit complete, but not every output was written (%s%s%s)",
           FailedOutputs & OUTPUT_SUMMARY ? "summary log " : "",
           FailedOutputs & OUTPUT_DETAILS ? "detailed report " : "",
           FailedOutputs & OUTPUT_WRITE_BACK ? "write-back" : "");
}

}  // namespace

extern "C" void QRTAuditShutdownSigHandler(int signalNumber) {
    (void)signalNumber;
    StoreShared(&TGid, 1);
    StoreShared(&Exiting, 1);
}

void ParseAuditOptions(int argc, char *const argv[], AuditOptions *options) {
    options->action = AUDIT_RUN;
    options->ageDays = DEFAULT_AGE_DAYS;
    options->reportOptions = 0;
    options->detailed = 0;
    options->progress = 1;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // --help and --version: the long forms every tool of the package
        // knows, beside the audit's own letters.
        if (strcasecmp(arg, "-?") == 0 || strcasecmp(arg, "-h") == 0 ||
            strcmp(arg, "--help") == 0) {
            options->action = AUDIT_USAGE;
            return;
        } else if (strncasecmp(arg, "-a:", 3) == 0) {
            options->ageDays = strtol(arg + 3, NULL, 10);
        } else if (strcasecmp(arg, "-d") == 0) {
            options->detailed = 1;
        } else if (strcasecmp(arg, "-q") == 0) {
            options->progress = 0;
        } else if (strncasecmp(arg, "-o:", 3) == 0) {
            options->reportOptions |= OptionBits(arg + 3);
        } else if (strcasecmp(arg, "-v") == 0 || strcmp(arg, "--version") == 0) {
            options->action = AUDIT_VERSION;
            return;
        }
    }
    if (options->reportOptions == 0) options->reportOptions = REPORT_DEFAULT;
}

void PrintAuditUsage(void) {
    printf("\r\n%s usage:\n", AUDIT_TITLE);
    printf("\rQRTAUDIT [-a:<days>] [-d] [-q] [-o:<uwfvrlapxns>] [-v] [-h | -?]\n");
    printf("\r-a:<days>     - Count accounts older than <days>\n");
    printf("\r-d            - Create a detailed report\n");
    printf("\r-q            - Run quiet\n");
    printf("\r-v            - Display version information\n");
    printf("\r-? | -h       - This help screen\n\n");
    printf("\r-o:<options>  - Set reporting options\n\n");
    printf("\rOptions:\n");
    printf("\r   u          - Report users\n");
    printf("\r   w          - Report forwarding\n");
    printf("\r   f          - Report features\n");
    printf("\r   v          - Report vacation replies\n");
    printf("\r   r          - Report rules\n");
    printf("\r   l          - Report login time\n");
    printf("\r   a          - Report age\n");
    printf("\r   p          - Report parent objects\n");
    printf("\r   x          - Report proxies\n");
    printf("\r   s          - Report space used\n");
    printf("\r   n          - Update VDR accounting attribute\n");
}

void PrintAuditVersion(void) {
    printf("\r\n\n\n%s [%s]\n", AUDIT_TITLE, AUDIT_REVISION);
    printf("\r  Author:      Velmora address book project [velmora-dev@lists.velmora.example]\n");
}

int BuildAgentName(const char *serverName, char name[AGENT_NAME_SIZE]) {
    int n = snprintf(name, AGENT_NAME_SIZE, "%s\\%s", serverName ? serverName : "", "RDVP Agent");
    if (n < 0 || n >= AGENT_NAME_SIZE) {
        name[0] = '\0';
        return 0;
    }
    return 1;
}

unsigned int AuditCutoff(time_t start, long days) {
    return static_cast<unsigned int>(start) - static_cast<unsigned int>(days) * 86400u;
}

int RunAudit(int argc, char *const argv[]) {
    signal(SIGTERM, QRTAuditShutdownSigHandler);

    AuditOptions options;
    ParseAuditOptions(argc, argv, &options);
    if (options.action == AUDIT_USAGE) {
        PrintAuditUsage();
        return 0;
    }
    if (options.action == AUDIT_VERSION) {
        PrintAuditVersion();
        return 0;
    }
    Detailed = options.detailed;
    Progress = options.progress;
    // Failures that make the run incomplete are also logged, for the
    // operator who runs the audit from cron; VELMORA_LOG_STDERR=1 copies
    // the log lines to standard error, as for the agent.
    const char *copy = getenv("VELMORA_LOG_STDERR");
    openlog("QRTAUDIT", copy && strcmp(copy, "1") == 0 ? LOG_PERROR : 0, LOG_MAIL);

    MSGSrvInit();
    // A directory that cannot be opened (a full disk, a server away) has
    // no RDVP agent to find either; saying so would send the administrator
    // looking for the wrong thing.  The library has printed the reason.
    if (!DDBInit()) {
        printf("\rQRTAUDIT: Cannot open the directory database %s; nothing was audited\r\n",
               DirectoryDisplayName(DirectoryDefaultPath()).c_str());
        closelog();
        return AUDIT_EXIT_CANNOT_RUN;
    }

    // A server name too long for the buffer cannot name the agent object;
    // it is reported like a missing agent rather than looked up cut short.
    char agentName[AGENT_NAME_SIZE];
    int found = BuildAgentName(MSGGetServerDN(NULL), agentName) ? DDBIsObject(agentName, 0) : 0;
    // A server that could not be looked up gives an agent name that cannot
    // be read either.
    if (found == DDB_STORAGE_ERROR) {
        printf("\rQRTAUDIT: Cannot read the directory database %s; nothing was audited\r\n",
               DirectoryDisplayName(DirectoryDefaultPath()).c_str());
        DDBClose();
        closelog();
        return AUDIT_EXIT_CANNOT_RUN;
    }
    if (found == 0) {
        printf("\rQRTAUDIT can only be run on systems with a local RDVP agent\r\n");
        DDBClose();
        closelog();
        return AUDIT_EXIT_CANNOT_RUN;
    }

    time_t start = time(NULL);
    unsigned int cutoff = AuditCutoff(start, options.ageDays);
    int result = AuditUsers(agentName, cutoff, options.reportOptions);
    if (result == 1) {
        printf("\rQRTAUDIT: Audit complete. Elapsed time: %lu seconds.\r\n",
               static_cast<unsigned long>(time(NULL) - start));
    } else {
        printf("\rQRTAUDIT: Failed to complete audit, error: %d!\r\n", result);
    }
    if (result == 1 && FailedOutputs) ShowFailedOutputs();
    // The directory's connections are released (and its log folded into
    // the database file) before the process ends.
    DDBClose();
    closelog();
    // A list that could not be read leaves an audit nobody may take for a
    // complete one, and an output that was not written an audit nobody has
    // the whole of: also a script that only looks at the status must see it.
    if (result == AUDIT_LIST_FAILED) return AUDIT_EXIT_INCOMPLETE;
    if (result == 1 && FailedOutputs) return AUDIT_EXIT_OUTPUT_FAILED;
    return AUDIT_EXIT_OK;
}
