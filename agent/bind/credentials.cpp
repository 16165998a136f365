// The one check of a name and a password (credentials.h).  Under attack it
// stays cheap for the agent and tells nothing: a check passes a gate
// (bind_gate.h) within a budget of failures per address and network and
// after a delay that grows with a name's failures (bind_throttle.h), every
// refusal costs a hash (password_check.h), a credential verified a moment
// ago is not hashed again (credential_cache.h), and each failure is logged
// once at LOG_NOTICE.
#include "bind/credentials.h"

#include <string.h>
#include <syslog.h>

#include "bind/bind_gate.h"
#include "bind/bind_throttle.h"
#include "bind/credential_cache.h"
#include "bind/password_check.h"
#include "carddav/metrics.h"
#include "globals.h"
#include "messaging.h"
#include "peer_address.h"
#include "store/address_book.h"
#include "store/mail_address.h"
#include "text.h"
#include "wire/ldap.h"

/* The flag that takes a user out of the address book, and out of binds. */
#define DISABLED_ATTRIBUTE "Velmora:Messaging Disabled"
/* Room for a name in a log line (longer names are cut). */
#define LOGGED_NAME_SIZE 132
/* The base of a user whose address names no domain: no mail domain equals
 * it, so the domain restriction stays in force (an empty base would lift
 * it, and a search could then choose its own). */
#define NO_DOMAIN_BASE "@"

/* Copies the bytes as text: at most BIND_TEXT_SIZE - 1 of them, ended early
 * by a zero byte, always terminated. */
static void CopyCredentialText(char *dst, const unsigned char *src, int length) {
    int n = length < BIND_TEXT_SIZE - 1 ? length : BIND_TEXT_SIZE - 1;
    if (n < 0) n = 0;
    int i = 0;
    for (; i < n && src[i]; i++) dst[i] = (char)src[i];
    dst[i] = 0;
}

static int HoldsZeroByte(const unsigned char *src, int length) {
    return src != nullptr && length > 0 && memchr(src, 0, (size_t)length) != nullptr;
}

/* Copies a name for the log: at most LOGGED_NAME_SIZE - 4 bytes, then
 * "..."; bytes that could break the line or fool a log scanner (control
 * characters, quotes, anything outside printable ASCII) become "?". */
static void CopyLoggedName(char *dst, const char *name) {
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

/* One line per failure, for the administrator and for log scanners
 * (fail2ban and the like), always beginning "Bind failed from ADDRESS ":
 * the peer's address, the name tried and the reason.  Never the password;
 * and since a name that finds no user is often a password typed into the
 * name field, such a name is shown as its keyed fingerprint (the same name
 * gives the same fingerprint for the life of the process), not as typed. */
static void LogFailedCheck(const struct sockaddr_storage *peer, const char *loggedName, int found,
                           const char *rawName, const char *reason) {
    char address[PEER_TEXT_SIZE];
    FormatPeerAddress(peer, address);
    if (found) {
        syslog(LOG_NOTICE, "Bind failed from %s as \"%s\": %s", address, loggedName, reason);
    } else {
        syslog(LOG_NOTICE, "Bind failed from %s as unknown name #%08x: %s", address,
               BindNameFingerprint(rawName), reason);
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

void BaseFromUsersAddress(char *userName, DDBValueStruct *vs, char *baseDN) {
    char address[MAIL_ADDRESS_SIZE];
    address[0] = 0;
    if (!BuildMailAddress(userName, OfficialName, address, vs)) address[0] = 0;
    address[MAIL_ADDRESS_SIZE - 1] = 0;
    DDBFreeValues(vs);
    const char *at = strchr(address, '@');
    CopyText(baseDN, BASE_DN_SIZE, at && at[1] ? at + 1 : NO_DOMAIN_BASE);
}

/* The end of a refused check: counted, and the name's copies wiped. */
static int Refuse(int result, char *text, char *userName) {
    CountMetric(METRIC_BINDS_FAILURE);
    explicit_bzero(text, BIND_TEXT_SIZE);
    userName[0] = 0;
    return result;
}

int CheckCredentials(const CredentialRequest *request, DDBValueStruct *vs, char *userName,
                     char *message) {
    const struct sockaddr_storage *peer = request->peer;
    userName[0] = 0;
    message[0] = 0;
    char text[BIND_TEXT_SIZE];
    CopyCredentialText(text, request->name, request->nameLength);
    int nameHasZero = HoldsZeroByte(request->name, request->nameLength);
    char loggedName[LOGGED_NAME_SIZE];
    CopyLoggedName(loggedName, text);

    // The lookup, the disabled flag and the stamp in one snapshot of the
    // directory; it is ended before any wait.  A name with a zero byte in it
    // names nobody: it is not looked up (its text is only what precedes the
    // zero).
    int scoped = DDBBeginReadScope();
    unsigned int address = 0;
    int found = !nameHasZero && MSGFindUser(text, userName, nullptr, &address, vs) != 0;
    userName[DDB_MAX_NAME - 1] = 0;
    int disabled = found && UserIsDisabled(userName, vs);
    unsigned char stamp[DDB_STAMP_SIZE];
    int stamped = found && DDBGetObjectStamp(userName, stamp, nullptr) == 1;
    if (scoped) DDBEndReadScope();
    DDBFreeValues(vs);
    // A name not found in a directory that cannot be read is no wrong name:
    // the client is told the service is unavailable, and nothing counts
    // against the name or the address.
    if (!found && !AddressBookAvailable(0, message, CREDENTIALS_MESSAGE_SIZE)) {
        explicit_bzero(text, sizeof text);
        userName[0] = 0;
        return CREDENTIALS_UNAVAILABLE;
    }
    const char *unknownReason = nameHasZero ? "zero byte in the name" : "unknown or ambiguous name";
    // Failures count under the user's full name, so that every spelling of
    // one user counts together; an unknown name under what was typed.
    const char *throttleName = found ? userName : text;

    if (!request->password) {
        // The lookup comes first: an unknown name is refused as such.
        LogFailedCheck(peer, loggedName, found, throttleName,
                       found ? "authentication method not supported" : unknownReason);
        return Refuse(found ? CREDENTIALS_METHOD_REFUSED : CREDENTIALS_REFUSED, text, userName);
    }
    char password[BIND_TEXT_SIZE];
    CopyCredentialText(password, request->password, request->passwordLength);
    int passwordHasZero = HoldsZeroByte(request->password, request->passwordLength);
    const char *checkedUser = found && !passwordHasZero ? userName : nullptr;

    int verified = 0;
    if (checkedUser && !disabled && stamped && CredentialCacheHit(userName, password, stamp)) {
        // Verified a moment ago, and the entry has not changed since: no
        // hash, no wait.
        verified = 1;
    } else {
        int place = BIND_GATE_STOPPING;
        if (TakeBindTry(peer, throttleName)) place = EnterBindGate(peer, BindPeerIsClean(peer));
        if (place == BIND_GATE_STOPPING) {
            explicit_bzero(password, sizeof password);
            explicit_bzero(text, sizeof text);
            userName[0] = 0;
            return CREDENTIALS_STOPPING;
        }
        // An empty password is an unauthenticated bind: it never proves who
        // the client is, whatever the directory holds for the user.  A
        // refusal costs a hash whatever its reason (password_check.h).
        verified = VerifyWithEqualWork(checkedUser, password, vs);
        DDBFreeValues(vs);
        LeaveBindGate(peer, place);
        // Only failures spend the budgets of the address and the network.
        if (verified && !disabled) ReturnBindTry(peer);
        if (verified && !disabled && stamped) CredentialCacheStore(userName, password, stamp);
    }
    explicit_bzero(password, sizeof password);

    if (!verified || disabled) {
        // A disabled user is refused exactly as a wrong password is.
        RecordBindFailure(peer, throttleName);
        const char *reason = !found                 ? unknownReason
                             : passwordHasZero      ? "zero byte in the password"
                             : disabled && verified ? "account disabled"
                                                    : "wrong password";
        LogFailedCheck(peer, loggedName, found, throttleName, reason);
        return Refuse(CREDENTIALS_REFUSED, text, userName);
    }
    ForgetNameFailures(throttleName);
    CountMetric(METRIC_BINDS_SUCCESS);
    explicit_bzero(text, sizeof text);
    return CREDENTIALS_OK;
}
