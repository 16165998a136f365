// Summary log, CSV layout and the audit value.
#include "reports.h"

#include <errno.h>
#include <stdarg.h>
#include <string.h>

#include "globals.h"
#include "md5.h"
#include "messaging.h"
#include "report_file.h"

namespace {

const char kSummaryTitle[] =
    "ZOLT Audit Tool Results                         [$Revision:   1.10  $]\r\n"
    "=========================================================================\r\n"
    "\r\n";

// The counter lines in summary order; every label fills 16 columns.
struct CounterLine {
    const char *format;
    unsigned int AuditCounters::*counter;
};
const CounterLine kCounterLines[] = {
    {"Usercount:      %lu\r\n", &AuditCounters::Usercount},
    {"Parentcount:    %lu\r\n", &AuditCounters::Parentcount},
    {"Disabled:       %lu\r\n", &AuditCounters::Disabled},
    {"LoggedIn:       %lu\r\n", &AuditCounters::LoggedIn},
    {"Aged:           %lu\r\n", &AuditCounters::Aged},
    {"Forwarding:     %lu\r\n", &AuditCounters::Forwarding},
    {"VacationReply:  %lu\r\n", &AuditCounters::VacationReply},
    {"Rules:          %lu\r\n", &AuditCounters::Rules},
    {"Proxies:        %lu\r\n", &AuditCounters::Proxies},
    {"Aliases:        %lu\r\n", &AuditCounters::Aliases},
    {"Spammers:       %lu\r\n", &AuditCounters::Spammers},
};
const size_t kCounterLineCount = sizeof kCounterLines / sizeof kCounterLines[0];

// Formats one summary line; returns the bytes in line (cut to fit).
__attribute__((format(printf, 2, 3))) size_t FormatSummaryLine(char line[SUMMARY_LINE_SIZE],
                                                               const char *format, ...) {
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, SUMMARY_LINE_SIZE, format, args);
    va_end(args);
    if (n < 0) {
        line[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < SUMMARY_LINE_SIZE ? static_cast<size_t>(n)
                                                      : SUMMARY_LINE_SIZE - 1;
}

// Everything the summary shows, formatted once so that the file and the
// screen carry the same bytes.
struct SummaryText {
    char lines[1 + kCounterLineCount + 2][SUMMARY_LINE_SIZE];
    size_t lengths[1 + kCounterLineCount + 2];
    size_t count;
};

void BuildSummaryText(SummaryText *summary, const char *identity, const AuditCounters *counters,
                      const char *date) {
    size_t i = 0;
    summary->lengths[i] = FormatSummaryLine(summary->lines[i], "%s", kSummaryTitle);
    i++;
    for (size_t c = 0; c < kCounterLineCount; c++, i++)
        summary->lengths[i] =
            FormatSummaryLine(summary->lines[i], kCounterLines[c].format,
                              static_cast<unsigned long>(counters->*kCounterLines[c].counter));
    summary->lengths[i] =
        FormatSummaryLine(summary->lines[i], "\r\n\r\nDate:           %s\r\n", date);
    i++;
    summary->lengths[i] =
        FormatSummaryLine(summary->lines[i], "Store identity: %s\r\n", identity ? identity : "");
    i++;
    summary->count = i;
}

}  // namespace

// The longest possible row: the audit text, three text fields at their
// limit, the eight numbers of fields 5 to 12 and the thirteen feature
// columns at their widest, with their commas.
static_assert(sizeof "Audit:18446744073709551615," + 3 * (AUDIT_FIELD_MAX + 1) + 8 * 21 + 13 * 21 +
                      sizeof "99/99/99999 99:99:99" <
                  AUDIT_ROW_SIZE,
              "a row of fields at their limits must fit the row text");

// Bytes of text a field keeps: all of it, or AUDIT_FIELD_MAX cut back to
// the start of a UTF-8 character (a cut sequence would make the CSV and the
// stored value invalid text).  *cut is set to 1 when it was cut.
static int FieldLength(const char *text, int *cut) {
    size_t length = strnlen(text, AUDIT_FIELD_MAX + 1);
    if (length <= AUDIT_FIELD_MAX) return static_cast<int>(length);
    length = AUDIT_FIELD_MAX;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) length--;
    *cut = 1;
    return static_cast<int>(length);
}

// No character is shown as a blank.
static const size_t NO_BLANK = static_cast<size_t>(-1);

// The character of a field as the CSV shows it: the one at blankAt as a
// blank.
static char ShownCharacter(const char *text, size_t at, size_t blankAt) {
    return at == blankAt ? ' ' : text[at];
}

// True when the first length bytes of text, as shown, must be quoted
// (RFC 4180): they hold a comma, a quote or a line break, which would end
// the field or the row, or begin with a character that a spreadsheet takes
// for the start of a formula.  Every other field is written as it is.
static int NeedsQuotes(const char *text, size_t length, size_t blankAt) {
    for (size_t i = 0; i < length; i++) {
        char c = ShownCharacter(text, i, blankAt);
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return 1;
        if (i == 0 && (c == '=' || c == '+' || c == '-' || c == '@')) return 1;
    }
    return 0;
}

// Appends a text field to the row, quoted when it must be: the quoted form
// (its quotes doubled, whole UTF-8 characters only) keeps within
// AUDIT_FIELD_MAX bytes like a plain one, so the row keeps all its fields.
static void AppendTextField(AuditRowText *row, const char *text) {
    int cut = 0;
    size_t length = static_cast<size_t>(FieldLength(text, &cut));
    if (!NeedsQuotes(text, length, NO_BLANK)) {
        AppendAuditRow(row, "%.*s", static_cast<int>(length), text);
        row->cutFields += cut;
        return;
    }
    char quoted[AUDIT_FIELD_MAX + 1];
    size_t n = 0;
    quoted[n++] = '"';
    for (size_t i = 0; i < length;) {
        size_t characterLength = 1;
        while (i + characterLength < length &&
               (static_cast<unsigned char>(text[i + characterLength]) & 0xC0) == 0x80)
            characterLength++;
        size_t need = text[i] == '"' ? 2 : characterLength;
        if (n + need + 1 > AUDIT_FIELD_MAX) {
            cut = 1;
            break;
        }
        if (text[i] == '"') quoted[n++] = '"';
        memcpy(quoted + n, text + i, characterLength);
        n += characterLength;
        i += characterLength;
    }
    quoted[n++] = '"';
    AppendAuditRow(row, "%.*s", static_cast<int>(n), quoted);
    row->cutFields += cut;
}

// Writes a text field of any length to the CSV, quoted when it must be,
// with the character at blankAt shown as a blank.
static void WriteTextField(FILE *csv, const char *text, size_t blankAt) {
    size_t length = strlen(text);
    int quote = NeedsQuotes(text, length, blankAt);
    if (quote) fputc('"', csv);
    for (size_t i = 0; i < length; i++) {
        char c = ShownCharacter(text, i, blankAt);
        if (quote && c == '"') fputc('"', csv);
        fputc(c, csv);
    }
    if (quote) fputc('"', csv);
}

void StartAuditRow(AuditRowText *row, time_t when) {
    row->length = 0;
    row->truncated = 0;
    row->cutFields = 0;
    row->text[0] = '\0';
    AppendAuditRow(row, "Audit:%lu,", static_cast<unsigned long>(when));
}

void AppendAuditRow(AuditRowText *row, const char *format, ...) {
    size_t room = sizeof row->text - row->length;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(row->text + row->length, room, format, args);
    va_end(args);
    if (n < 0) {
        row->text[row->length] = '\0';
        row->truncated = 1;
    } else if (static_cast<size_t>(n) >= room) {
        row->length = sizeof row->text - 1;
        row->truncated = 1;
    } else {
        row->length += static_cast<size_t>(n);
    }
}

void FormatLastLogin(time_t when, char text[LAST_LOGIN_SIZE]) {
    text[0] = '\0';
    if (when == 0) return;
    struct tm local;
    if (!localtime_r(&when, &local)) return;
    if (strftime(text, LAST_LOGIN_SIZE, "%d/%m/%Y %H:%M:%S", &local) == 0) text[0] = '\0';
}

void AppendUserFields(AuditRowText *row, const char *context, const UserAuditRecord *user) {
    char lastLogin[LAST_LOGIN_SIZE];
    FormatLastLogin(user->lastLogin, lastLogin);
    AppendTextField(row, context);
    AppendAuditRow(row, ",");
    AppendTextField(row, user->name);
    AppendAuditRow(row, ",");
    AppendTextField(row, user->parent ? user->parent : "");
    AppendAuditRow(row, ",%d,%lu,%d,%lu,%s,%lu,%d,%lu", user->disabled,
                   static_cast<unsigned long>(user->forward), user->vacation,
                   static_cast<unsigned long>(user->proxies), lastLogin,
                   static_cast<unsigned long>(user->age / 86400), user->spammer,
                   static_cast<unsigned long>(user->space));
}

void WriteCSVHeader(FILE *csv, int withFeatures) {
    fputs(
        "Ident,Context,Name,Parent,Disabled,Forward,VacationReply,ProxyCount,LastLogin,Age,"
        "Spammer,SpaceUsed",
        csv);
    if (withFeatures)
        fputs(
            ",IMAP,POP,Addressbook,Proxy,Forward,Autoreply,Rules,Finger,Quota,Webnest,"
            "Schedix,Calendar,AntiVirus",
            csv);
    fputs(",SingupEMail,SignupIP,SignupDate", csv);
    fputs("\r\n", csv);
}

void WriteSignupColumns(FILE *csv, const UserAuditRecord *user) {
    fputc(',', csv);
    WriteTextField(csv, user->signupEmail ? user->signupEmail : "", NO_BLANK);
    fputc(',', csv);
    WriteTextField(csv, user->signupIP ? user->signupIP : "", NO_BLANK);
    fputc(',', csv);
    // The fourth character of the signup time is shown as a blank; the
    // stored value keeps it.
    WriteTextField(csv, user->signupTime ? user->signupTime : "", 3);
}

void FormatDigestText(const unsigned char digest[16], char text[DIGEST_TEXT_LENGTH + 1]) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    text[DIGEST_TEXT_LENGTH] = '\0';
}

extern "C" int WriteAuditSummary(const char *identity, const AuditCounters *counters) {
    static ReportFile log;  // its host path is 4 KiB: kept off the stack
    if (!CreateReportFile(AuditLog, &log)) {
        ShowReportFileError("summary log", AuditLog, &log, errno);
        return 0;
    }
    MD5_CTX md5;
    MD5Init(&md5);
    char date[SUMMARY_DATE_SIZE] = "";
    DTGetRFC822Date(-1, 0, date);
    date[sizeof date - 1] = '\0';

    static SummaryText summary;  // 15 KiB: kept off the stack
    BuildSummaryText(&summary, identity, counters, date);
    for (size_t i = 0; i < summary.count; i++) {
        MD5Update(&md5, reinterpret_cast<const unsigned char *>(summary.lines[i]),
                  static_cast<unsigned int>(summary.lengths[i]));
        fwrite(summary.lines[i], 1, summary.lengths[i], log.stream);
    }
    unsigned char digest[MD5_DIGEST_SIZE];
    MD5Final(digest, &md5);
    char digestText[DIGEST_TEXT_LENGTH + 1];
    FormatDigestText(digest, digestText);

    char line[SUMMARY_LINE_SIZE];
    size_t length = FormatSummaryLine(line, "Control ID:     %s-%x\r\n", digestText,
                                      static_cast<unsigned int>(time(NULL)));
    fwrite(line, 1, length, log.stream);
    // A full disk or a failing device must not pass for a written log, nor
    // leave half a log where the last whole one was.
    if (!CommitReportFile(&log)) {
        printf(
            "\rQRTAUDIT: Cannot write the summary log %s: %s; the previous log is left as it "
            "was\r\n",
            AuditLog, strerror(errno));
        return 0;
    }

    if (Progress) {
        for (size_t i = 0; i < summary.count; i++)
            fwrite(summary.lines[i], 1, summary.lengths[i], stdout);
        length = FormatSummaryLine(line, "Control ID:     %s-%x\r\n", digestText,
                                   static_cast<unsigned int>(time(NULL)));
        fwrite(line, 1, length, stdout);
        fflush(stdout);
    }
    return 1;
}
