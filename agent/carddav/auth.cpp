// The login of a CardDAV request, step for step as the LDAP bind does it
// (protocol/bind.cpp), with the same gate, throttle, cache and log lines.
#include "carddav/auth.h"

#include <string.h>
#include <syslog.h>

#include "carddav/metrics.h"
#include "globals.h"
#include "messaging.h"
#include "protocol/bind_gate.h"
#include "protocol/bind_throttle.h"
#include "protocol/credential_cache.h"
#include "protocol/password_check.h"
#include "store/mail_address.h"
#include "text.h"

#define DISABLED_ATTRIBUTE "Velmora:Messaging Disabled"
/* Room for a login name in a log line (longer names are cut). */
#define LOGGED_NAME_SIZE 132
/* The base of a user whose address names no domain: no mail domain equals
 * it, so the restriction stays in force. */
#define NO_DOMAIN_BASE "@"

namespace {

/* The name as the log shows it: at most LOGGED_NAME_SIZE - 4 bytes, then
 * "..."; bytes that could break the line or fool a log scanner become "?". */
void CopyLoggedName(char *dst, const char *name) {
    size_t limit = LOGGED_NAME_SIZE - 4;
    size_t i = 0;
    for (; name[i] && i < limit; i++) {
        unsigned char ch = (unsigned char)name[i];
        dst[i] = (ch < 0x20 || ch >= 0x7f || ch == '"') ? '?' : (char)ch;
    }
    if (name[i]) {
        memcpy(dst + i, "...", 3);
        i += 3;
    }
    dst[i] = 0;
}

/* The bind's line for a failure: a name that found no user is shown as its
 * keyed fingerprint (it is often a password typed into the name field). */
void LogFailedLogin(unsigned int peer, const char *name, int found, const char *reason) {
    char address[IPV4_TEXT_SIZE];
    FormatIPv4(peer, address);
    if (found) {
        char logged[LOGGED_NAME_SIZE];
        CopyLoggedName(logged, name);
        syslog(LOG_NOTICE, "Bind failed from %s as \"%s\": %s", address, logged, reason);
    } else {
        syslog(LOG_NOTICE, "Bind failed from %s as unknown name #%08x: %s", address,
               BindNameFingerprint(name), reason);
    }
}

int UserIsDisabled(const char *userName, DDBValueStruct *vs) {
    DDBFreeValues(vs);
    int read = DDBRead(userName, DISABLED_ATTRIBUTE, vs);
    int disabled =
        read < 0 || (read > 0 && vs->count > 0 && vs->values[0] && vs->values[0][0] == '1');
    DDBFreeValues(vs);
    return disabled;
}

void SetBaseFromAddress(char *userName, DDBValueStruct *vs, char *baseDN) {
    char address[MAIL_ADDRESS_SIZE];
    address[0] = 0;
    if (!BuildMailAddress(userName, OfficialName, address, vs)) address[0] = 0;
    address[MAIL_ADDRESS_SIZE - 1] = 0;
    const char *at = strchr(address, '@');
    CopyText(baseDN, BASE_DN_SIZE, at && at[1] ? at + 1 : NO_DOMAIN_BASE);
}

}  // namespace

int CheckLogin(unsigned int peer, const char *name, const char *password, char *userName,
               char *baseDN) {
    userName[0] = 0;
    baseDN[0] = 0;
    if (!name || !name[0]) {
        // No anonymous access: every request shows whose book it reads.
        CountMetric(METRIC_BINDS_FAILURE);
        return LOGIN_REFUSED;
    }
    DDBValueStruct values;
    DDBValueStruct *vs = DDBInitValueStruct(nullptr, &values);
    if (!vs) return LOGIN_REFUSED;

    int scoped = DDBBeginReadScope();
    unsigned int address = 0;
    int found = MSGFindUser(name, userName, nullptr, &address, vs) != 0;
    userName[DDB_MAX_NAME - 1] = 0;
    int disabled = found && UserIsDisabled(userName, vs);
    unsigned char stamp[DDB_STAMP_SIZE];
    int stamped = found && DDBGetObjectStamp(userName, stamp, nullptr) == 1;
    if (scoped) DDBEndReadScope();
    // Failures count under the user's full name, as for the bind.
    const char *throttleName = found ? userName : name;

    int verified = 0;
    if (found && !disabled && stamped && password &&
        CredentialCacheHit(userName, password, stamp)) {
        verified = 1;
    } else {
        int delay = BindFailureDelayMs(peer, throttleName);
        if (delay > 0) CountMetric(METRIC_BINDS_THROTTLED);
        if (delay > 0 && !WaitUnlessExiting(delay)) {
            DDBDestroyValueStruct(vs);
            return LOGIN_STOPPING;
        }
        int place = EnterBindGate(peer, BindPeerIsClean(peer));
        if (place == BIND_GATE_STOPPING) {
            DDBDestroyValueStruct(vs);
            return LOGIN_STOPPING;
        }
        verified = VerifyWithEqualWork(found ? userName : nullptr, password ? password : "", vs);
        LeaveBindGate(peer, place);
        if (verified && !disabled && stamped) CredentialCacheStore(userName, password, stamp);
    }

    if (!verified || disabled) {
        RecordBindFailure(peer, throttleName);
        LogFailedLogin(peer, found ? name : throttleName, found,
                       !found ? "unknown or ambiguous name"
                              : (disabled && verified ? "account disabled" : "wrong password"));
        CountMetric(METRIC_BINDS_FAILURE);
        DDBDestroyValueStruct(vs);
        userName[0] = 0;
        return LOGIN_REFUSED;
    }
    ForgetNameFailures(throttleName);
    CountMetric(METRIC_BINDS_SUCCESS);
    if (UseUsersBaseDN) SetBaseFromAddress(userName, vs, baseDN);
    DDBDestroyValueStruct(vs);
    return LOGIN_OK;
}
