// The agent's settings: read once from the directory at start, before any
// other thread runs, and only read afterwards.
#include <ctype.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <syslog.h>

#include "connection.h"
#include "globals.h"
#include "messaging.h"
#include "runtime/admission.h"
#include "runtime/runtime.h"
#include "text.h"

/* The object below the server's that holds the agent's settings. */
static const char AgentObjectName[] = "Address Book Agent";

/* Bits of "Velmora:LDAP Options". */
#define OPTION_DO_LDAP 0x01
#define OPTION_DO_LDIF 0x02
#define OPTION_REQUIRE_BASE_DN 0x04
#define OPTION_REQUIRE_AUTH 0x08
#define OPTION_USERS_BASE_DN 0x10
#define OPTION_DO_PERSONAL 0x20
#define OPTION_STANDARD_SEARCH 0x40
#define OPTION_NO_TYPO_MATCHES 0x80

/* Highest port number a listener can bind. */
#define MAX_TCP_PORT 65535
/* Most days "Velmora:Time Interval" can give: more would not fit the
 * seconds of DBCycleTime. */
#define MAX_CYCLE_DAYS (INT_MAX / SECONDS_PER_DAY)
/* Longest line naming a refused setting, and the part of the value quoted
 * in it. */
#define REFUSAL_LINE_SIZE 512
#define REFUSAL_QUOTE_SIZE 96

/* Where the refusals of one reading of the settings go, with the name of
 * the agent's object for the lines. */
typedef struct SettingReading {
    SettingRefusedFunction refused;
    const char *agentObject;
    const char *serverObject;
} SettingReading;

static void Refuse(const SettingReading *reading, const char *object, const char *attribute,
                   const char *format, ...) __attribute__((format(printf, 4, 5)));

/* One refused value: the reason formatted and handed to the reading's
 * function. */
static void Refuse(const SettingReading *reading, const char *object, const char *attribute,
                   const char *format, ...) {
    char reason[REFUSAL_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    reading->refused(object, attribute, reason);
}

/* The value as a refusal quotes it: cut, control characters as '?'. */
static const char *QuoteValue(const char *value, char quoted[REFUSAL_QUOTE_SIZE]) {
    size_t n = 0;
    for (; value[n] != '\0' && n + 4 < REFUSAL_QUOTE_SIZE; n++)
        quoted[n] = iscntrl((unsigned char)value[n]) ? '?' : value[n];
    if (value[n] != '\0') {
        memcpy(quoted + n, "...", 3);
        n += 3;
    }
    quoted[n] = '\0';
    return quoted;
}

/* True when ReadDecimal finds a number in text: digits after the blanks
 * and the sign.  Text without any reads as 0, which no setting should be
 * taken for without a word. */
static int HasNumber(const char *text) {
    const unsigned char *p = (const unsigned char *)text;
    while (isspace(*p)) p++;
    if (*p == '+' || *p == '-') p++;
    return isdigit(*p) ? 1 : 0;
}

/* First value of object's attribute into vs (emptied first); the text, or
 * null when the attribute has no value or cannot be read. */
static const char *ReadFirstValue(const char *object, const char *attribute, DDBValueStruct *vs) {
    DDBFreeValues(vs);
    if (DDBRead(object, attribute, vs) > 0 && vs->count > 0 && vs->values[0] != nullptr) {
        return vs->values[0];
    }
    return nullptr;
}

/* "Velmora:Time Interval": days, or "S<seconds>".  An interval of 0, a
 * negative one, or more days than the seconds can count would make the
 * rebuild run back to back or at some other interval than written, so such
 * a value is refused like text without a number, and the rebuild runs once
 * a day. */
static int DecodeCycleTime(const SettingReading *reading, const char *text) {
    static const char attribute[] = "Velmora:Time Interval";
    if (text == nullptr) return DEFAULT_CYCLE_TIME;
    int seconds = 0;
    if (text[0] == 'S' || text[0] == 's') {
        if (HasNumber(text + 1)) seconds = ReadDecimal(text + 1);
    } else if (HasNumber(text)) {
        int days = ReadDecimal(text);
        seconds = days > 0 && days <= MAX_CYCLE_DAYS ? days * SECONDS_PER_DAY : 0;
    }
    if (seconds > 0) return seconds;
    char quoted[REFUSAL_QUOTE_SIZE];
    Refuse(reading, reading->agentObject, attribute,
           "\"%s\" is not a number of days (1 to %d) or S<seconds>; the rebuild runs once a day",
           QuoteValue(text, quoted), MAX_CYCLE_DAYS);
    return DEFAULT_CYCLE_TIME;
}

/* A port setting: absent or 0 means the default (offPort for the TLS port:
 * 0 there turns the TLS listener off).  A number outside the TCP port
 * range would be cut to some other port by the bind, and text without a
 * number names no port: both are refused and the default applies. */
static int DecodePort(const SettingReading *reading, const char *attribute, const char *text,
                      int defaultPort, int zeroPort) {
    if (text == nullptr) return defaultPort;
    char quoted[REFUSAL_QUOTE_SIZE];
    if (!HasNumber(text)) {
        Refuse(reading, reading->agentObject, attribute,
               "\"%s\" is not a number; a port is 1 to %d, the agent uses %d",
               QuoteValue(text, quoted), MAX_TCP_PORT, defaultPort);
        return defaultPort;
    }
    int port = ReadDecimal(text);
    if (port == 0) return zeroPort;
    if (port < 0 || port > MAX_TCP_PORT) {
        Refuse(reading, reading->agentObject, attribute,
               "%s is not a port; a port is 1 to %d, the agent uses %d", QuoteValue(text, quoted),
               MAX_TCP_PORT, defaultPort);
        return defaultPort;
    }
    return port;
}

/* Users one typing error may bring (VELMORA_TYPO_MATCHES), at most a
 * search's candidates; a value that is no count leaves the default. */
static int TypoMatchesSetting(void) {
    const char *text = getenv("VELMORA_TYPO_MATCHES");
    if (text == nullptr || *text == '\0') return TYPO_MATCHES_DEFAULT;
    int n = ReadDecimal(text);
    if (n < 0) return TYPO_MATCHES_DEFAULT;
    return n > CANDIDATE_LIST_SIZE ? CANDIDATE_LIST_SIZE : n;
}

static void DecodeOptions(const SettingReading *reading, const char *text) {
    int bits = 0;
    if (text != nullptr && HasNumber(text)) {
        bits = ReadDecimal(text);
    } else if (text != nullptr) {
        char quoted[REFUSAL_QUOTE_SIZE];
        Refuse(reading, reading->agentObject, "Velmora:LDAP Options",
               "\"%s\" is not a number; every option is off", QuoteValue(text, quoted));
    }
    DoLDAP = (bits & OPTION_DO_LDAP) ? 1 : 0;
    DoLDIF = (bits & OPTION_DO_LDIF) ? 1 : 0;
    LDAPRequireBaseDN = (bits & OPTION_REQUIRE_BASE_DN) ? 1 : 0;
    LDAPRequireAuth = (bits & OPTION_REQUIRE_AUTH) ? 1 : 0;
    // A user's own base only makes sense for a user whose bind was checked.
    UseUsersBaseDN = ((bits & OPTION_USERS_BASE_DN) && LDAPRequireAuth) ? 1 : 0;
    DoPersonal = (bits & OPTION_DO_PERSONAL) ? 1 : 0;
    StandardSearchMode = (bits & OPTION_STANDARD_SEARCH) ? 1 : 0;
    TypoMatches = (bits & OPTION_NO_TYPO_MATCHES) ? 0 : TypoMatchesSetting();
}

/* A count of connections from one address, 0 for no limit.  Text without
 * a number must not lift the limit, nor a negative number: refused, the
 * default stays. */
static void DecodeConnectionsPerAddress(const SettingReading *reading, const char *text) {
    if (text == nullptr) return;
    int n = HasNumber(text) ? ReadDecimal(text) : -1;
    if (n >= 0) {
        ConnectionsPerAddress = n;
        return;
    }
    char quoted[REFUSAL_QUOTE_SIZE];
    Refuse(reading, reading->agentObject, CONNECTIONS_PER_ADDRESS_ATTRIBUTE,
           "\"%s\" is not a number of connections (0 for no limit); the agent allows %d",
           QuoteValue(text, quoted), ConnectionsPerAddress);
}

/* A file path setting; a path that does not fit is refused rather than cut
 * into the name of some other file. */
static void CopyPathSetting(const SettingReading *reading, char *dst, const char *text,
                            const char *attribute) {
    dst[0] = '\0';
    if (text == nullptr) return;
    if (strlen(text) >= SSL_PATH_SIZE) {
        Refuse(reading, reading->agentObject, attribute, "is longer than %d characters; ignored",
               SSL_PATH_SIZE - 1);
        return;
    }
    CopyText(dst, SSL_PATH_SIZE, text);
}

/* TLS needs the certificate and its key: one without the other is no
 * configuration the agent can serve from. */
static void JudgeTLSPair(const SettingReading *reading) {
    int haveCertificate = SSLCertificateFile[0] != '\0', haveKey = SSLKeyFile[0] != '\0';
    if (haveCertificate == haveKey) return;
    Refuse(reading, reading->agentObject, haveKey ? "Velmora:SSL Certificate" : "Velmora:SSL Key",
           "not set, but %s is; LDAP over TLS needs both",
           haveKey ? "Velmora:SSL Key" : "Velmora:SSL Certificate");
}

/* "Velmora:Agent Bind Address" of the server object, judged by the very
 * reading the TLS listener makes of it (an IPv4 or an IPv6 literal): with
 * anything else the listener takes every address. */
static void JudgeBindAddress(const SettingReading *reading, const char *text) {
    if (text == nullptr || text[0] == '\0') return;
    struct sockaddr_storage address;
    if (MSGGetAgentBindAddress(&address)) return;
    char quoted[REFUSAL_QUOTE_SIZE];
    Refuse(reading, reading->serverObject, "Velmora:Agent Bind Address",
           "\"%s\" is not an address the agent can listen on; it listens on every address",
           QuoteValue(text, quoted));
}

/* "Velmora:RDVP Server": each value names an RDVP agent object; the
 * contexts served are the "Velmora:Context" values of its containing
 * object (or of the server object for a bare name). */
static void CollectContexts(const SettingReading *reading, DDBValueStruct *vs) {
    DDBFreeValues(vs);
    if (DDBReadDN(AgentObjectName, "Velmora:RDVP Server", vs) <= 0) return;
    for (unsigned int i = 0; i < vs->count; i++) {
        const char *value = vs->values[i];
        if (value == nullptr) continue;
        const char *cut = strrchr(value, '\\');
        if (cut == nullptr) {
            DDBReadDN(".", "Velmora:Context", &Contexts);
            continue;
        }
        char container[DDB_MAX_NAME];
        size_t length = (size_t)(cut - value);
        if (length >= sizeof container) {
            char quoted[REFUSAL_QUOTE_SIZE];
            Refuse(reading, reading->agentObject, "Velmora:RDVP Server",
                   "\"%s\" is too long to name an object; ignored", QuoteValue(value, quoted));
            continue;
        }
        memcpy(container, value, length);
        container[length] = '\0';
        DDBReadDN(container, "Velmora:Context", &Contexts);
    }
}

void ReadAgentSettings(SettingRefusedFunction refused) {
    DDBValueStruct vs;
    const char *server = MSGGetServerDN(nullptr);
    DDBInitValueStruct(server, &vs);
    char agent[DDB_MAX_NAME];
    snprintf(agent, sizeof agent, "%s\\%s", server != nullptr ? server : "", AgentObjectName);
    SettingReading reading = {refused, agent, server != nullptr ? server : ""};

    // Cut to the array: a longer official name is no name the mail system
    // could use anyway, and must never be written past OfficialName.
    const char *name = ReadFirstValue(".", "Velmora:Official Name", &vs);
    CopyText(OfficialName, sizeof OfficialName, name != nullptr ? name : "");

    DBCycleTime =
        DecodeCycleTime(&reading, ReadFirstValue(AgentObjectName, "Velmora:Time Interval", &vs));

    CollectContexts(&reading, &vs);

    DecodeOptions(&reading, ReadFirstValue(AgentObjectName, "Velmora:LDAP Options", &vs));

    LDAP_LISTEN_PORT =
        DecodePort(&reading, "Velmora:Port", ReadFirstValue(AgentObjectName, "Velmora:Port", &vs),
                   DEFAULT_LDAP_PORT, DEFAULT_LDAP_PORT);
    // 0 is how a host without LDAP over TLS says so.
    LDAP_SSL_LISTEN_PORT = DecodePort(&reading, "Velmora:SSL Port",
                                      ReadFirstValue(AgentObjectName, "Velmora:SSL Port", &vs),
                                      DEFAULT_LDAP_SSL_PORT, 0);

    CopyPathSetting(&reading, SSLCertificateFile,
                    ReadFirstValue(AgentObjectName, "Velmora:SSL Certificate", &vs),
                    "Velmora:SSL Certificate");
    CopyPathSetting(&reading, SSLKeyFile, ReadFirstValue(AgentObjectName, "Velmora:SSL Key", &vs),
                    "Velmora:SSL Key");
    JudgeTLSPair(&reading);
    JudgeBindAddress(&reading, ReadFirstValue(".", "Velmora:Agent Bind Address", &vs));

    // The environment (ReadAdmissionSetting) wins over it.
    DecodeConnectionsPerAddress(
        &reading, ReadFirstValue(AgentObjectName, CONNECTIONS_PER_ADDRESS_ATTRIBUTE, &vs));

    DDBFreeValues(&vs);
    if (MSGGetDBFDir(DBF_DIR) == 0) DBF_DIR[0] = '\0';
    DDBDestroyValueStruct(&vs);
}

/* Start-up's refusals go to the log, one line each, in the form the
 * configuration check prints them. */
static void LogRefusedSetting(const char *object, const char *attribute, const char *reason) {
    syslog(LOG_ERR, "%s: %s: %s", object, attribute, reason);
}

extern "C" void ReadConfiguration(void) { ReadAgentSettings(LogRefusedSetting); }

void OpenAgentLog(void) {
    const char *copy = getenv("VELMORA_LOG_STDERR");
    int options = (copy != nullptr && strcmp(copy, "1") == 0) ? LOG_PERROR : 0;
    openlog("AddrBook", options, LOG_MAIL);
}

void ReadRequestDeadlineSetting(void) {
    const char *text = getenv("VELMORA_REQUEST_DEADLINE_MS");
    if (text == nullptr || *text == '\0') return;
    char *end = nullptr;
    long ms = strtol(text, &end, 10);
    if (end == nullptr || *end != '\0' || ms <= 0 || ms > INT_MAX) return;
    StoreShared(&RequestDeadlineMilliseconds, (int)ms);
}

void ReadIdleLimitFromEnvironment(void) {
    const char *text = getenv("VELMORA_IDLE_LIMIT_MS");
    if (text == nullptr || *text == '\0') return;
    char *end = nullptr;
    long ms = strtol(text, &end, 10);
    if (end == nullptr || *end != '\0' || ms <= 0 || ms > INT_MAX) return;
    StoreShared(&IdleLimitMilliseconds, (int)ms);
}

int RaiseOpenFilesLimit(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == limit.rlim_max) return 1;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 1 : 0;
}
