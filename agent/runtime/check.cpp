// pindar --check: reads the settings the way start-up does and reports,
// one line each naming the object and the attribute, every setting that
// would make the agent run otherwise than the administrator meant: a port
// that is no port, a misspelt setting the agent never reads, contexts that
// name nothing (the agent would serve no one and say nothing), an index
// folder or an LDIF export it cannot write, TLS files that do not load.
//
// Each value is judged by the very reading start-up does (ReadAgentSettings):
// what start-up refuses, and logs while it goes on with the default, is a
// line here, and what start-up takes is no problem here.  Runs alone in the
// process, before any thread starts.
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "carddav/settings.h"
#include "directory_admin.h"
#include "globals.h"
#include "messaging.h"
#include "runtime/runtime.h"
#include "text.h"

/* Longest line of the report, and of a value quoted in it. */
#define CHECK_LINE_SIZE 1024
#define CHECK_QUOTE_SIZE 96
/* Longest attribute name looked at for a misspelling. */
#define CHECK_NAME_SIZE 128
static const char AgentObjectName[] = "Address Book Agent";
static const char SettingPrefix[] = "Velmora:";

/* The settings the agent reads from its own object. */
static const char *const AgentSettings[] = {
    "Velmora:Port",
    "Velmora:SSL Port",
    "Velmora:Time Interval",
    "Velmora:RDVP Server",
    "Velmora:LDAP Options",
    "Velmora:SSL Certificate",
    "Velmora:SSL Key",
    "Velmora:Connections Per Address",
    "Velmora:CardDAV Port",
    "Velmora:CardDAV Listing Limit",
    "Velmora:Metrics Addresses",
};
/* Settings read from the server object: on the agent's object they are
 * in the wrong place. */
static const char *const ServerSettings[] = {
    "Velmora:Official Name",
    "Velmora:Context",
    "Velmora:DBF Directory",
    "Velmora:Agent Bind Address",
};

static int ProblemCount = 0;

static void Problem(const char *object, const char *attribute, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* One line of the report: OBJECT: ATTRIBUTE: what is wrong. */
static void Problem(const char *object, const char *attribute, const char *format, ...) {
    char text[CHECK_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    printf("%s: %s: %s\n", object, attribute, text);
    ProblemCount++;
}

/* The value as it is quoted in a line: at most CHECK_QUOTE_SIZE - 4
 * characters, control characters as '?'. */
static const char *Quote(const char *value, char *buf, size_t size) {
    size_t n = 0;
    for (; value[n] != '\0' && n + 4 < size && n + 4 < CHECK_QUOTE_SIZE; n++) {
        buf[n] = iscntrl((unsigned char)value[n]) ? '?' : value[n];
    }
    if (value[n] != '\0') {
        memcpy(buf + n, "...", 3);
        n += 3;
    }
    buf[n] = '\0';
    return buf;
}

static const char *FirstValue(const char *object, const char *attribute, DDBValueStruct *vs) {
    DDBFreeValues(vs);
    if (DDBRead(object, attribute, vs) > 0 && vs->count > 0 && vs->values[0] != nullptr) {
        return vs->values[0];
    }
    return nullptr;
}

static char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

/* The name without the "Velmora:" prefix, when it has one. */
static const char *BaseName(const char *name) {
    size_t n = sizeof SettingPrefix - 1;
    return strncasecmp(name, SettingPrefix, n) == 0 ? name + n : name;
}

/* Edits (insert, delete, change, swap of neighbours) between a and b,
 * ignoring case; both shorter than CHECK_NAME_SIZE. */
static int EditDistance(const char *a, const char *b) {
    size_t n = strlen(a), m = strlen(b);
    if (n >= CHECK_NAME_SIZE || m >= CHECK_NAME_SIZE) return CHECK_NAME_SIZE;
    static int d[CHECK_NAME_SIZE][CHECK_NAME_SIZE];
    for (size_t i = 0; i <= n; i++) d[i][0] = (int)i;
    for (size_t j = 0; j <= m; j++) d[0][j] = (int)j;
    for (size_t i = 1; i <= n; i++) {
        for (size_t j = 1; j <= m; j++) {
            int cost = LowerAscii(a[i - 1]) == LowerAscii(b[j - 1]) ? 0 : 1;
            int best = d[i - 1][j - 1] + cost;
            if (d[i - 1][j] + 1 < best) best = d[i - 1][j] + 1;
            if (d[i][j - 1] + 1 < best) best = d[i][j - 1] + 1;
            if (i > 1 && j > 1 && LowerAscii(a[i - 1]) == LowerAscii(b[j - 2]) &&
                LowerAscii(a[i - 2]) == LowerAscii(b[j - 1]) && d[i - 2][j - 2] + 1 < best) {
                best = d[i - 2][j - 2] + 1;
            }
            d[i][j] = best;
        }
    }
    return d[n][m];
}

/* The agent setting that name looks like a misspelling of, or null. */
static const char *LikelySetting(const char *name) {
    const char *base = BaseName(name);
    size_t baseLength = strlen(base);
    const char *best = nullptr;
    int bestDistance = CHECK_NAME_SIZE;
    for (const char *setting : AgentSettings) {
        const char *settingBase = BaseName(setting);
        int distance = EditDistance(base, settingBase);
        // A few slips in a long name, one in a short one; a name cut short
        // ("SSL Cert") counts as close too.
        int allowed = strlen(settingBase) >= 8 ? 2 : 1;
        if (baseLength >= 3 && strncasecmp(base, settingBase, baseLength) == 0) distance = 1;
        if (distance <= allowed && distance < bestDistance) {
            best = setting;
            bestDistance = distance;
        }
    }
    return best;
}

static int IsOneOf(const char *name, const char *const *list, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (strcasecmp(name, list[i]) == 0) return 1;
    }
    return 0;
}

/* Attributes of the agent's object that the agent does not read but that
 * look like its settings: a slip in a name leaves the setting at its
 * default without a word. */
static void CheckUnknownAttributes(const char *agent) {
    std::string text, error;
    if (!DirectoryShowObject(DirectoryDefaultPath(), agent, &text, &error)) return;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t colon = line.find(": ");
        if (colon == std::string::npos || colon == 0) continue;
        std::string name = line.substr(0, colon);
        if (name.back() == ':') name.pop_back();  // NAME:: BASE64
        if (name.size() >= CHECK_NAME_SIZE || strcasecmp(name.c_str(), "dn") == 0 ||
            strcasecmp(name.c_str(), "objectClass") == 0) {
            continue;
        }
        const char *n = name.c_str();
        if (IsOneOf(n, AgentSettings, sizeof AgentSettings / sizeof AgentSettings[0])) continue;
        if (IsOneOf(n, ServerSettings, sizeof ServerSettings / sizeof ServerSettings[0])) {
            Problem(agent, n, "is read from the messaging server object, not from this one");
            continue;
        }
        const char *likely = LikelySetting(n);
        if (likely != nullptr) {
            Problem(agent, n, "is not a setting of the agent; did you mean \"%s\"?", likely);
        } else if (strncasecmp(n, SettingPrefix, sizeof SettingPrefix - 1) == 0) {
            Problem(agent, n, "is not a setting of the agent; it is ignored");
        }
    }
}

/* "Velmora:RDVP Server" and the "Velmora:Context" lists they lead to:
 * every name must name an object, and together they must give the agent
 * at least one context. */
static void CheckContexts(const char *server, const char *agent) {
    const char *attribute = "Velmora:RDVP Server";
    DDBValueStruct servers;
    DDBInitValueStruct(server, &servers);
    DDBValueStruct contexts;
    DDBInitValueStruct(server, &contexts);
    char quoted[CHECK_QUOTE_SIZE];
    if (DDBReadDN(AgentObjectName, attribute, &servers) <= 0) {
        Problem(agent, attribute, "not set; the agent serves no contexts and finds no one");
    }
    for (unsigned int i = 0; i < servers.count; i++) {
        const char *value = servers.values[i];
        if (value == nullptr) continue;
        const char *cut = strrchr(value, '\\');
        char container[DDB_MAX_NAME];
        if (cut == nullptr) {
            CopyText(container, sizeof container, server);
        } else {
            size_t length = (size_t)(cut - value);
            // A name too long for any object was refused with the settings.
            if (length >= sizeof container) continue;
            if (!DDBIsObject(value, 0)) {
                Problem(agent, attribute, "\"%s\" names no object",
                        Quote(value, quoted, sizeof quoted));
                continue;
            }
            memcpy(container, value, length);
            container[length] = '\0';
        }
        DDBFreeValues(&contexts);
        if (DDBReadDN(container, "Velmora:Context", &contexts) <= 0) {
            Problem(container, "Velmora:Context", "not set; RDVP server %s adds no context",
                    Quote(value, quoted, sizeof quoted));
            continue;
        }
        for (unsigned int j = 0; j < contexts.count; j++) {
            const char *context = contexts.values[j];
            if (context == nullptr || DDBIsObject(context, 0)) continue;
            Problem(container, "Velmora:Context", "\"%s\" names no object",
                    Quote(context, quoted, sizeof quoted));
        }
    }
    DDBDestroyValueStruct(&contexts);
    DDBDestroyValueStruct(&servers);
}

/* A folder the agent writes files into and renames them in. */
static int CanWriteFolder(const char *folder, char *why, size_t size) {
    struct stat st;
    if (stat(folder, &st) != 0) {
        snprintf(why, size, "%s", strerror(errno));
        return 0;
    }
    if (!S_ISDIR(st.st_mode)) {
        snprintf(why, size, "not a folder");
        return 0;
    }
    if (access(folder, W_OK | X_OK) != 0) {
        snprintf(why, size, "cannot be written by user %u (%s)", (unsigned)geteuid(),
                 strerror(errno));
        return 0;
    }
    return 1;
}

static void CheckIndexFolder(const char *server, DDBValueStruct *vs) {
    const char *attribute = "Velmora:DBF Directory";
    int configured = FirstValue(".", attribute, vs) != nullptr;
    char why[CHECK_LINE_SIZE / 2];
    if (DBF_DIR[0] == '\0') {
        Problem(server, attribute, "no index folder (the path is too long?)");
    } else if (!CanWriteFolder(DBF_DIR, why, sizeof why)) {
        Problem(server, attribute, "%sindex folder %s: %s", configured ? "" : "(not set) default ",
                DBF_DIR, why);
    }
}

/* The TLS files load as start-up loads them (a pair with one file missing
 * was refused with the settings). */
static void CheckTLSFiles(const char *agent) {
    if (SSLCertificateFile[0] == '\0' || SSLKeyFile[0] == '\0') return;
    // A file that cannot be read is named with the system's reason, which
    // says more than the TLS library's.
    int readable = 1;
    const struct {
        const char *attribute, *file;
    } files[] = {{"Velmora:SSL Certificate", SSLCertificateFile}, {"Velmora:SSL Key", SSLKeyFile}};
    for (const auto &f : files) {
        FILE *in = fopen(f.file, "r");
        if (in == nullptr) {
            Problem(agent, f.attribute, "cannot read %s: %s", f.file, strerror(errno));
            readable = 0;
        } else {
            fclose(in);
        }
    }
    if (!readable) return;
    TLSLoadFailure failure;
    SSL_CTX *context = LoadTLSContext(SSLCertificateFile, SSLKeyFile, &failure);
    if (context != nullptr) {
        SSL_CTX_free(context);
        return;
    }
    int isCertificate = strcmp(failure.what, "certificate") == 0;
    Problem(agent, isCertificate ? "Velmora:SSL Certificate" : "Velmora:SSL Key",
            "cannot load the TLS %s %s: %s", failure.what, failure.file, failure.reason);
}

/* The folder part of path ("." when it has none). */
static void FolderOf(const char *path, char *folder, size_t size) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        CopyText(folder, size, ".");
    } else if (slash == path) {
        CopyText(folder, size, "/");
    } else {
        size_t length = (size_t)(slash - path);
        if (length >= size) length = size - 1;
        memcpy(folder, path, length);
        folder[length] = '\0';
    }
}

static void CheckLDIFExport(const char *agent) {
    if (!DoLDIF) return;
    char folder[LDIF_PATH_SIZE];
    char why[CHECK_LINE_SIZE / 2];
    const char *paths[] = {LDIF_WORKBASE, LDIF_DATABASE};
    char checked[LDIF_PATH_SIZE] = "";
    for (const char *path : paths) {
        FolderOf(path, folder, sizeof folder);
        if (strcmp(folder, checked) == 0) continue;
        CopyText(checked, sizeof checked, folder);
        if (!CanWriteFolder(folder, why, sizeof why)) {
            Problem(agent, "Velmora:LDAP Options", "bit 2 writes the LDIF export %s, but %s: %s",
                    path, folder, why);
        }
    }
}

/* A value start-up refuses is a problem of the configuration: the same
 * judgement, printed instead of logged.  The CardDAV service's settings
 * (carddav/settings.h) are reported through it too. */
static void ReportRefusedSetting(const char *object, const char *attribute, const char *reason) {
    Problem(object, attribute, "%s", reason);
}

int RunConfigurationCheck(void) {
    // The reads below log nothing: their findings are this report.
    setlogmask(LOG_MASK(LOG_EMERG));
    ProblemCount = 0;
    MSGSrvInit();
    // A PostgreSQL connection string may hold a password: these lines go to
    // the journal when the service runs the check before each start.
    std::string database = DirectoryDisplayName(DirectoryDefaultPath());
    if (!DDBInit()) {
        printf("%s: cannot be opened as the directory database (VELMORA_DIRECTORY)\n",
               database.c_str());
        printf("pindar: 1 problem\n");
        return 1;
    }
    const char *server = MSGGetServerDN(nullptr);
    if (server == nullptr || server[0] == '\0') {
        printf(
            "%s: no messaging server object (class \"Messaging Server\", or the object "
            "VELMORA_SERVER names)\n",
            database.c_str());
        printf("pindar: 1 problem\n");
        DDBClose();
        return 1;
    }
    DDBInitValueStruct(server, &Contexts);
    ReadAgentSettings(ReportRefusedSetting);

    char agent[DDB_MAX_NAME];
    snprintf(agent, sizeof agent, "%s\\%s", server, AgentObjectName);
    DDBValueStruct vs;
    DDBInitValueStruct(server, &vs);
    CheckUnknownAttributes(agent);
    CheckContexts(server, agent);
    CheckIndexFolder(server, &vs);
    CheckTLSFiles(agent);
    CheckLDIFExport(agent);
    CheckCardDAVSettings(agent, &vs, ReportRefusedSetting);
    DDBDestroyValueStruct(&vs);

    if (ProblemCount > 0) {
        printf("pindar: %d problem%s\n", ProblemCount, ProblemCount == 1 ? "" : "s");
    } else {
        char tls[32] = "off";
        if (SSLCertificateFile[0] != '\0' && LDAP_SSL_LISTEN_PORT == 0)
            snprintf(tls, sizeof tls, "by StartTLS only");
        else if (SSLCertificateFile[0] != '\0')
            snprintf(tls, sizeof tls, "port %d", LDAP_SSL_LISTEN_PORT);
        printf(
            "pindar: configuration of %s is usable: port %d, TLS %s, %u context%s, "
            "index folder %s, rebuild every %d s%s\n",
            server, LDAP_LISTEN_PORT, tls, Contexts.count, Contexts.count == 1 ? "" : "s", DBF_DIR,
            DBCycleTime, DoLDIF ? ", LDIF export on" : "");
    }
    DDBDestroyValueStruct(&Contexts);
    DDBClose();
    return ProblemCount > 0 ? 1 : 0;
}
