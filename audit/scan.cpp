// The user audit scan.
#include "scan.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>

#include "directory.h"
#include "globals.h"
#include "messaging.h"
#include "options.h"
#include "report_file.h"
#include "reports.h"
#include "store_space.h"
#include "volume.h"

namespace {

// Prefixes of the accounting values the CSV shows, with the columns they
// fill.
const char kSignupIP[] = "Signup-IP-Address: ";
const char kSignupEmail[] = "Signup-EMail-Address: ";
const char kSignupTime[] = "Signup-Time: ";
const char kAuditPrefix[] = "Audit:";

// Feature numbers of the CSV's feature columns, in column order.
const int kFeatureNumbers[] = {1, 2, 3, 4, 5, 6, 7, 8, 11, 14, 19, 20, 21};
const int kQuotaFeature = 11;

// Users between two rate displays.
const unsigned int kProgressStep = 100;

// Write-backs in a row that may find the directory locked by another
// writer (each after the library's full wait) before the write-back is
// given up for the rest of the run: one writer holding the lock for hours
// must not stretch the audit to days.
const unsigned int kMaxLockTimeouts = 3;

struct ScanState {
    unsigned int options;
    unsigned int cutoff;
    AuditCounters counters;
    char storePath[MSG_PATH_MAX];  // the default mail store
    DDBValueStruct contexts;       // bound to the server object; the context list
    DDBValueStruct values;         // no base; every read on a user object
    DDBEnumStruct enumeration;
    ReportFile details;  // the CSV's work file, while Detailed is set
    FILE *csv;           // details.stream, or NULL
    time_t lastTime;     // progress display
    unsigned long lastCount;
    unsigned long unreadAccounting;     // users left unchanged: read failed
    unsigned long unwrittenAccounting;  // users whose write-back failed
    unsigned long cutRows;              // rows with a field cut to AUDIT_FIELD_MAX
    unsigned long partlyMeasured;       // users whose mail directory had gaps
    unsigned int lockTimeouts;          // write-backs in a row that found the directory locked
    int writeBackStopped;               // 1 once kMaxLockTimeouts were reached
    AuditRowText row;
};

const char *ShortName(const char *fullName) {
    const char *slash = strrchr(fullName, '\\');
    return slash ? slash + 1 : fullName;
}

int HasPrefix(const char *text, const char *prefix, size_t length) {
    return strncasecmp(text, prefix, length) == 0;
}

// First character of the first value just read, or '\0' when none.
char FirstCharacter(const DDBValueStruct *vs) {
    return vs->count > 0 && vs->values[0] ? vs->values[0][0] : '\0';
}

// Reads attribute of the user into the value structure (emptied first, so
// that nothing left over can join the values).  Returns the count read
// (<= 0: not set for the test).
int ReadUserAttribute(ScanState *scan, const char *user, const char *attribute) {
    DDBFreeValues(&scan->values);
    int n = DDBRead(user, attribute, &scan->values);
    if (n > 0 && scan->values.count == 0) return 0;
    return n;
}

void ShowContext(const ScanState *scan, const char *context, unsigned int place) {
    if (!Progress) return;
    printf("Context %s [%d of %d]\r\n", context, static_cast<int>(place),
           static_cast<int>(scan->contexts.count));
    printf("Progress:");
    printf("%06lu", static_cast<unsigned long>(scan->counters.Usercount));
    fflush(stdout);
}

void ShowRate(ScanState *scan) {
    unsigned long count = scan->counters.Usercount;
    if (!Progress || count % kProgressStep != 0) return;
    time_t now = time(NULL);
    // A clock stepped back counts as no time passed, not as a divisor that
    // wraps to zero.
    unsigned long elapsed =
        now > scan->lastTime ? static_cast<unsigned long>(now - scan->lastTime) : 0;
    printf("%06lu (%03lu/sec)", count, (count - scan->lastCount) / (elapsed + 1));
    fflush(stdout);
    scan->lastTime = time(NULL);
    scan->lastCount = count;
}

// The store directory that holds the user's mailbox directory, copied into
// store; 0 when there is none or it does not fit.  Looked up once per user
// for both the login and the space test.
int FindStore(const ScanState *scan, const char *shortName, char store[MSG_PATH_MAX]) {
    const char *found = MSGFindUserStore(shortName, scan->storePath);
    if (!found) return 0;
    size_t length = strlen(found);
    if (length >= MSG_PATH_MAX) return 0;
    memcpy(store, found, length + 1);
    return 1;
}

// 1 when the short name names a folder inside the store: "<store>/<name>"
// with a name of "." or "..", or one holding a "/", would be another
// folder (a user named "../../etc" would have /etc measured).  Such a user
// gets no login time and no size, and one line on the screen.
int StaysInStore(const char *user, const char *shortName) {
    if (shortName[0] && strcmp(shortName, ".") != 0 && strcmp(shortName, "..") != 0 &&
        !strchr(shortName, '/'))
        return 1;
    printf(
        "\rQRTAUDIT: %s: the short name leaves the message store; its mail directory is "
        "not read.\r\n",
        user);
    return 0;
}

// Path of a file or directory in the user's store: "<store>/<user><tail>".
// 0 when it does not fit (the test then finds nothing).
int UserStorePath(const char *store, const char *shortName, const char *tail,
                  char path[MSG_PATH_MAX]) {
    int n = snprintf(path, MSG_PATH_MAX, "%s/%s%s", store, shortName, tail);
    return n >= 0 && n < MSG_PATH_MAX;
}

void TestDisabled(ScanState *scan, const char *user, UserAuditRecord *record) {
    if (ReadUserAttribute(scan, user, "Velmora:Messaging Disabled") > 0 &&
        FirstCharacter(&scan->values) == '1') {
        scan->counters.Disabled++;
        record->disabled = 1;
    }
    DDBFreeValues(&scan->values);
}

void TestParent(ScanState *scan, const char *user, UserAuditRecord *record) {
    DDBFreeValues(&scan->values);
    if (DDBReadDN(user, "ZOLT:ParentObject", &scan->values) > 0 && scan->values.count > 0) {
        scan->counters.Parentcount++;
        record->parent = strdup(ShortName(scan->values.values[0]));
    }
    DDBFreeValues(&scan->values);
}

void TestLogin(ScanState *scan, const char *store, const char *shortName, UserAuditRecord *record) {
    char path[MSG_PATH_MAX];
    struct stat st;
    if (!UserStorePath(store, shortName, "/INBOX.idx", path) || stat(path, &st) != 0) return;
    unsigned int modified = static_cast<unsigned int>(st.st_mtime);
    if (modified < scan->cutoff) scan->counters.Aged++;
    record->age = static_cast<unsigned int>(time(NULL)) - modified;
    scan->counters.LoggedIn++;
    record->lastLogin = st.st_mtime;
}

void TestForwarding(ScanState *scan, const char *user, UserAuditRecord *record) {
    if (ReadUserAttribute(scan, user, "Velmora:Forwarding Enabled") > 0 &&
        FirstCharacter(&scan->values) != '0') {
        scan->counters.Forwarding++;
        int n = ReadUserAttribute(scan, user, "Velmora:Forwarding Address");
        record->forward = n > 0 ? static_cast<unsigned int>(n) : 1;
    }
    DDBFreeValues(&scan->values);
}

void TestVacation(ScanState *scan, const char *user, UserAuditRecord *record) {
    if (ReadUserAttribute(scan, user, "Velmora:Vacation Message Enabled") > 0 &&
        FirstCharacter(&scan->values) != '0') {
        scan->counters.VacationReply++;
        record->vacation = 1;
    }
    DDBFreeValues(&scan->values);
}

void TestProxies(ScanState *scan, const char *user, UserAuditRecord *record) {
    int n = ReadUserAttribute(scan, user, "Velmora:Proxy List");
    if (n > 0) {
        record->proxies = static_cast<unsigned int>(n);
        scan->counters.Proxies++;
    }
    DDBFreeValues(&scan->values);
}

void TestRules(ScanState *scan, const char *user, UserAuditRecord *record) {
    if (ReadUserAttribute(scan, user, "ZOLT:Rule") > 0) {
        scan->counters.Rules++;
        if (strcasecmp(scan->values.values[0], SPAMMER_RULE) == 0) {
            scan->counters.Spammers++;
            record->spammer = 1;
        }
    }
    DDBFreeValues(&scan->values);
}

// The size of the user's mail directory.  Parts of it that cannot be read
// would make the figure silently smaller: the user is named, with the
// reason, and counted for the end of the run.
void MeasureSpace(ScanState *scan, const char *store, const char *user, const char *shortName,
                  UserAuditRecord *record) {
    char path[MSG_PATH_MAX];
    if (!UserStorePath(store, shortName, "", path)) return;
    StoreWalkGaps gaps;
    record->space = MeasureDirectorySize(path, &gaps);
    if (gaps.count == 0) return;
    scan->partlyMeasured++;
    printf(
        "\rQRTAUDIT: %s: %u parts of the mail directory %s could not be read (%s); its "
        "SpaceUsed counts only the rest.\r\n",
        user, gaps.count, path, strerror(gaps.firstError));
}

// The Quota column: the quota value when the quota is in use and a value
// can be read, else 0.
void AppendQuotaColumn(ScanState *scan, const char *user) {
    unsigned long quota = 0;
    if (MSGGetUserFeature(user, 'A', kQuotaFeature, "Velmora:Use Quota", &scan->values) > 0 &&
        FirstCharacter(&scan->values) == '1') {
        DDBFreeValues(&scan->values);
        // Only a read that returned a value is looked at: a failed read
        // leaves no first value to parse.
        if (MSGGetUserFeature(user, 'A', kQuotaFeature, "Velmora:Quota Value", &scan->values) > 0 &&
            scan->values.count > 0)
            quota = static_cast<unsigned long>(strtol(scan->values.values[0], NULL, 10));
    }
    AppendAuditRow(&scan->row, ",%lu", quota);
}

void AppendFeatureColumns(ScanState *scan, const char *user) {
    DDBFreeValues(&scan->values);
    for (int feature : kFeatureNumbers) {
        if (feature == kQuotaFeature) {
            AppendQuotaColumn(scan, user);
        } else {
            int on = MSGGetUserFeature(user, 'A', feature, NULL, &scan->values);
            AppendAuditRow(&scan->row, on ? ",1" : ",0");
        }
    }
    DDBFreeValues(&scan->values);
}

// Reads the accounting values, takes the signup texts for the CSV, removes
// the first earlier audit value and, under n, writes back the rest with
// this run's value added: one directory write, so the user's values are
// either as they were or fully updated.
void UpdateAccounting(ScanState *scan, const char *user, UserAuditRecord *record) {
    DDBFreeValues(&scan->values);
    int n = DDBRead(user, "Velmora:Accounting Data", &scan->values);
    // A read that failed (not one that found nothing) must not lead to a
    // write: the values written would replace all of the user's data.
    int readable = n >= 0;
    if (!readable) scan->unreadAccounting++;

    for (unsigned int i = 0; i < scan->values.count; i++) {
        const char *value = scan->values.values[i];
        if (Detailed) {
            if (HasPrefix(value, kSignupIP, sizeof kSignupIP - 1))
                record->signupIP = value + sizeof kSignupIP - 1;
            else if (HasPrefix(value, kSignupEmail, sizeof kSignupEmail - 1))
                record->signupEmail = value + sizeof kSignupEmail - 1;
            else if (HasPrefix(value, kSignupTime, sizeof kSignupTime - 1))
                record->signupTime = value + sizeof kSignupTime - 1;
        }
        // An earlier audit value: this run's replaces the first one only.
        if (HasPrefix(value, kAuditPrefix, sizeof kAuditPrefix - 1) ||
            isdigit(static_cast<unsigned char>(value[0]))) {
            DDBFreeValue(i, &scan->values);
            break;
        }
    }
    // The signup texts point at values before the removed one, which stay.
    if (Detailed) WriteSignupColumns(scan->csv, record);

    if ((scan->options & REPORT_UPDATE) && readable) {
        int written = 0;
        if (!scan->writeBackStopped && DDBAddValue(scan->row.text, &scan->values) == 1)
            written = DDBWrite(user, "Velmora:Accounting Data", &scan->values);
        if (written != 1) scan->unwrittenAccounting++;
        // Users written before in the batch whose values a failure undid.
        scan->unwrittenAccounting += DDBTakeUndoneWrites();
        if (written == DDB_LOCK_TIMEOUT) {
            if (++scan->lockTimeouts == kMaxLockTimeouts) {
                scan->writeBackStopped = 1;
                printf(
                    "\rQRTAUDIT: The directory stayed locked by another writer through %u "
                    "write-backs in a row; the write-back is stopped, the scan goes on.\r\n",
                    kMaxLockTimeouts);
            }
        } else if (written == 1) {
            scan->lockTimeouts = 0;
        }
    }
    DDBFreeValues(&scan->values);
}

// Audits one enumerated User object in context.
void AuditUser(ScanState *scan, const char *context, const char *user) {
    // The user's tests, the accounting values among them, read one snapshot
    // (a dozen reads of one object, often served from the directory's cache
    // without a statement); the write-back ends the snapshot.  Reading the
    // values and writing them back are two steps either way: another
    // writer's change of the attribute in between is replaced, as it was
    // when the values were read just before the write.
    int scoped = DDBBeginReadScope();
    char knownName[DDB_MAX_NAME];
    knownName[0] = '\0';
    DDBFreeValues(&scan->values);
    if (DDBGetObjectDetails(user, 0, 0, knownName, &scan->values) != 0) {
        knownName[sizeof knownName - 1] = '\0';
        if (NamesAnotherObject(user, knownName)) {
            scan->counters.Aliases++;
            DDBFreeValues(&scan->values);
            if (scoped) DDBEndReadScope();
            return;
        }
    }
    DDBFreeValues(&scan->values);

    ShowRate(scan);

    UserAuditRecord record;
    memset(&record, 0, sizeof record);
    StartAuditRow(&scan->row, time(NULL));

    TestDisabled(scan, user, &record);
    scan->counters.Usercount++;
    record.name = ShortName(user);

    unsigned int options = scan->options;
    char store[MSG_PATH_MAX];
    int haveStore = (options & (REPORT_LOGIN | REPORT_AGE | REPORT_SPACE)) &&
                    StaysInStore(user, record.name) && FindStore(scan, record.name, store);
    if (options & REPORT_PARENT) TestParent(scan, user, &record);
    if ((options & (REPORT_LOGIN | REPORT_AGE)) && haveStore)
        TestLogin(scan, store, record.name, &record);
    if (options & REPORT_FORWARDING) TestForwarding(scan, user, &record);
    if (options & REPORT_VACATION) TestVacation(scan, user, &record);
    if (options & REPORT_PROXIES) TestProxies(scan, user, &record);
    if (options & REPORT_RULES) TestRules(scan, user, &record);
    if ((options & REPORT_SPACE) && haveStore)
        MeasureSpace(scan, store, user, record.name, &record);

    if (Detailed) {
        AppendUserFields(&scan->row, context, &record);
        if (options & REPORT_FEATURES) AppendFeatureColumns(scan, user);
        fwrite(scan->row.text, 1, scan->row.length, scan->csv);
        if (scan->row.cutFields) scan->cutRows++;
    }
    if (options & (REPORT_UPDATE | REPORT_ACCOUNTING)) UpdateAccounting(scan, user, &record);
    if (scoped) DDBEndReadScope();
    if (Detailed) fputs("\r\n", scan->csv);
    free(record.parent);
}

// Creates the CSV and writes its header; on failure clears Detailed after
// one line naming the file and the reason, and the scan goes on without.
void OpenDetails(ScanState *scan) {
    scan->csv = NULL;
    if (!Detailed) return;
    if (!CreateReportFile(AuditDetails, &scan->details)) {
        ShowReportFileError("detailed report", AuditDetails, &scan->details, errno);
        FailedOutputs |= OUTPUT_DETAILS;
        Detailed = 0;
        return;
    }
    scan->csv = scan->details.stream;
    WriteCSVHeader(scan->csv, (scan->options & REPORT_FEATURES) != 0);
}

// Puts the CSV in place, also after a stop: it is whole up to the last user
// audited.  A write that failed leaves the previous report in place.
void CloseDetails(ScanState *scan) {
    if (!scan->csv) return;
    scan->csv = NULL;
    if (CommitReportFile(&scan->details)) return;
    FailedOutputs |= OUTPUT_DETAILS;
    printf(
        "\rQRTAUDIT: Cannot write the detailed report %s: %s; the previous report is left as "
        "it was\r\n",
        AuditDetails, strerror(errno));
}

// Reads the default store path; 0 when it cannot be read or does not fit
// (a cut path would name another directory).
int ReadStorePath(ScanState *scan) {
    if (DDBRead("RDVP Agent", "Velmora:Message Store", &scan->contexts) <= 0 ||
        scan->contexts.count == 0)
        return 0;
    // The store may be named by volume ("sys:/velmora/mail"); a volume
    // without a folder, like a path that does not fit, names no store.
    if (!MSGResolveVolumePath(scan->contexts.values[0], scan->storePath, sizeof scan->storePath,
                              NULL)) {
        printf("\rQRTAUDIT: The message store %s names no folder: %s\r\n", scan->contexts.values[0],
               strerror(errno));
        return 0;
    }
    MSGCleanPath(scan->storePath);
    DDBFreeValues(&scan->contexts);
    return 1;
}

}  // namespace

int NamesAnotherObject(const char *enumerated, const char *known) {
    return strcasecmp(enumerated, known) != 0;
}

extern "C" int AuditUsers(const char *identity, unsigned int cutoff, unsigned int options) {
    // 20 KiB of row text and paths: kept off the stack.
    static ScanState scan;
    memset(&scan, 0, sizeof scan);
    scan.options = options;
    scan.cutoff = cutoff;
    FailedOutputs = 0;

    DDBInitValueStruct(MSGGetServerDN(NULL), &scan.contexts);
    if (!ReadStorePath(&scan)) {
        DDBDestroyValueStruct(&scan.contexts);
        return AUDIT_NO_STORE;
    }
    if (DDBReadDN(".", "Velmora:Context", &scan.contexts) <= 0 || scan.contexts.count == 0) {
        DDBDestroyValueStruct(&scan.contexts);
        return AUDIT_NO_CONTEXTS;
    }
    OpenDetails(&scan);
    DDBInitValueStruct(NULL, &scan.values);
    DDBInitEnumStruct(&scan.enumeration);
    scan.lastTime = time(NULL);
    scan.lastCount = 0;

    // The write-backs go in batches of many users per transaction; a
    // failure undoes only the users of the open one (they keep their
    // values as before and are counted as not written).
    int batched = (options & REPORT_UPDATE) && DDBBeginWriteBatch(0, 0);
    int listFailed = 0;
    for (unsigned int c = 0; c < scan.contexts.count && !IsExiting() && !listFailed; c++) {
        const char *context = scan.contexts.values[c];
        ShowContext(&scan, context, c + 1);
        while (!IsExiting()) {
            const char *user =
                DDBEnumerateObjectsEx(context, "User", 0, &scan.enumeration, &scan.contexts);
            if (user) {
                AuditUser(&scan, context, user);
                continue;
            }
            // The end of the list and a list that could not be read both
            // come as no next user; only the first is a complete context.
            char reason[256];
            if (DDBEnumerationFailed(&scan.enumeration, reason, sizeof reason)) {
                printf("\rQRTAUDIT: Cannot list the users of context %s: %s\r\n", context, reason);
                syslog(LOG_ERR,
                       "Cannot list the users of context %s: %s; audit stopped, no "
                       "summary written",
                       context, reason);
                listFailed = 1;
            }
            break;
        }
    }

    // Also after a stop: the users audited so far are written back whole.
    if (batched) {
        DDBEndWriteBatch();
        scan.unwrittenAccounting += DDBTakeUndoneWrites();
    }
    DDBDestroyEnumStruct(&scan.enumeration);
    DDBDestroyValueStruct(&scan.values);
    DDBDestroyValueStruct(&scan.contexts);
    CloseDetails(&scan);
    if (scan.unreadAccounting)
        printf(
            "\rQRTAUDIT: Accounting data of %lu users could not be read and was left "
            "unchanged.\r\n",
            scan.unreadAccounting);
    if (scan.unwrittenAccounting)
        printf("\rQRTAUDIT: Accounting data of %lu users could not be written.\r\n",
               scan.unwrittenAccounting);
    if (scan.unreadAccounting || scan.unwrittenAccounting) FailedOutputs |= OUTPUT_WRITE_BACK;
    if (scan.partlyMeasured)
        printf(
            "\rQRTAUDIT: The mail directories of %lu users could not be read in full; their "
            "SpaceUsed is too small.\r\n",
            scan.partlyMeasured);
    if (scan.cutRows)
        printf(
            "\rQRTAUDIT: %lu rows had a field longer than %d bytes; each such field was cut "
            "to fit, the other fields are complete.\r\n",
            scan.cutRows, AUDIT_FIELD_MAX);
    if (listFailed) {
        // Users audited so far keep what was written back (each write is
        // atomic); the summary and its control identifier are withheld.
        printf(
            "\rQRTAUDIT: The audit is incomplete: %lu users were audited; no summary log "
            "and no Control ID were written.\r\n",
            static_cast<unsigned long>(scan.counters.Usercount));
        return AUDIT_LIST_FAILED;
    }
    if (IsExiting()) return AUDIT_STOPPED;
    if (!WriteAuditSummary(identity, &scan.counters)) FailedOutputs |= OUTPUT_SUMMARY;
    return 1;
}
