// The agent's settings: read once from the directory at start, before any
// other thread runs, and only read afterwards.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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

/* First value of object's attribute into vs (emptied first); the text, or
 * null when the attribute has no value or cannot be read. */
static const char *ReadFirstValue(const char *object, const char *attribute, DDBValueStruct *vs) {
    DDBFreeValues(vs);
    if (DDBRead(object, attribute, vs) > 0 && vs->count > 0 && vs->values[0] != nullptr) {
        return vs->values[0];
    }
    return nullptr;
}

/* "Velmora:Time Interval": days, or "S<seconds>".  The product wraps as a
 * 32-bit value would.  An interval that comes out as 0 or negative would
 * make the rebuild run back to back, so it is unusable like an absent one. */
static int DecodeCycleTime(const char *text) {
    if (text == nullptr) return DEFAULT_CYCLE_TIME;
    int days = ReadDecimal(text);
    int seconds = (int)((unsigned int)days * (unsigned int)SECONDS_PER_DAY);
    if (seconds == 0 && (text[0] == 'S' || text[0] == 's')) seconds = ReadDecimal(text + 1);
    if (seconds <= 0) seconds = DEFAULT_CYCLE_TIME;
    return seconds;
}

/* A port setting: 0 (or absent) means the default.  A number outside the
 * TCP port range would be cut to some other port by the bind, so it is
 * refused with a log line and the default applies. */
static int DecodePort(const char *text, int defaultPort, const char *attribute) {
    if (text == nullptr) return defaultPort;
    int port = ReadDecimal(text);
    if (port == 0) return defaultPort;
    if (port < 0 || port > MAX_TCP_PORT) {
        syslog(LOG_ERR, "%s value %s is not a TCP port; using %d", attribute, text, defaultPort);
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

static void DecodeOptions(const char *text) {
    int bits = text != nullptr ? ReadDecimal(text) : 0;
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

/* A file path setting; a path that does not fit is refused rather than cut
 * into the name of some other file. */
static void CopyPathSetting(char *dst, const char *text, const char *attribute) {
    dst[0] = '\0';
    if (text == nullptr) return;
    if (strlen(text) >= SSL_PATH_SIZE) {
        syslog(LOG_ERR, "%s is longer than %d characters; ignored", attribute, SSL_PATH_SIZE - 1);
        return;
    }
    CopyText(dst, SSL_PATH_SIZE, text);
}

/* "Velmora:RDVP Server": each value names an RDVP agent object; the
 * contexts served are the "Velmora:Context" values of its containing
 * object (or of the server object for a bare name). */
static void CollectContexts(DDBValueStruct *vs) {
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
            syslog(LOG_ERR, "Velmora:RDVP Server value %.*s... is too long; ignored", 64, value);
            continue;
        }
        memcpy(container, value, length);
        container[length] = '\0';
        DDBReadDN(container, "Velmora:Context", &Contexts);
    }
}

extern "C" void ReadConfiguration(void) {
    DDBValueStruct vs;
    DDBInitValueStruct(MSGGetServerDN(nullptr), &vs);

    // Cut to the array: a longer official name is no name the mail system
    // could use anyway, and must never be written past OfficialName.
    const char *name = ReadFirstValue(".", "Velmora:Official Name", &vs);
    CopyText(OfficialName, sizeof OfficialName, name != nullptr ? name : "");

    DBCycleTime = DecodeCycleTime(ReadFirstValue(AgentObjectName, "Velmora:Time Interval", &vs));

    CollectContexts(&vs);

    DecodeOptions(ReadFirstValue(AgentObjectName, "Velmora:LDAP Options", &vs));

    LDAP_LISTEN_PORT = DecodePort(ReadFirstValue(AgentObjectName, "Velmora:Port", &vs),
                                  DEFAULT_LDAP_PORT, "Velmora:Port");
    LDAP_SSL_LISTEN_PORT = DecodePort(ReadFirstValue(AgentObjectName, "Velmora:SSL Port", &vs),
                                      DEFAULT_LDAP_SSL_PORT, "Velmora:SSL Port");

    CopyPathSetting(SSLCertificateFile,
                    ReadFirstValue(AgentObjectName, "Velmora:SSL Certificate", &vs),
                    "Velmora:SSL Certificate");
    CopyPathSetting(SSLKeyFile, ReadFirstValue(AgentObjectName, "Velmora:SSL Key", &vs),
                    "Velmora:SSL Key");

    // The environment (ReadAdmissionSetting, after this) wins over it.
    const char *perAddress =
        ReadFirstValue(AgentObjectName, CONNECTIONS_PER_ADDRESS_ATTRIBUTE, &vs);
    if (perAddress != nullptr) {
        int n = ReadDecimal(perAddress);
        if (n >= 0) ConnectionsPerAddress = n;
    }

    DDBFreeValues(&vs);
    if (MSGGetDBFDir(DBF_DIR) == 0) DBF_DIR[0] = '\0';
    DDBDestroyValueStruct(&vs);
}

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
