// The bind: the client's name and password checked against the directory,
// and what a successful bind sets up for later searches on the connection
// (the personal address book and the search base).  Under attack a bind
// stays cheap for the agent and tells nothing: checks pass a gate
// (bind_gate.h) within a budget of failures per address and network and
// after a delay that grows with a name's failures (bind_throttle.h),
// every refusal costs a hash (password_check.h), a credential verified a
// moment ago is not hashed again (credential_cache.h), and each failure is
// logged once at LOG_NOTICE.
#include "protocol/bind.h"

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "globals.h"
#include "messaging.h"
#include "protocol/ber_reader.h"
#include "protocol/bind_gate.h"
#include "protocol/bind_throttle.h"
#include "protocol/credential_cache.h"
#include "protocol/password_check.h"
#include "protocol/request_loop.h"
#include "protocol/result.h"
#include "store/mail_address.h"
#include "text.h"

/* The directory attribute holding a user's personal address book. */
#define PERSONAL_BOOK_ATTRIBUTE "Velmora:Addressbook"
/* baseDN of a bound user whose address names no domain: no mail domain
 * equals it, so the domain restriction stays in force (an empty baseDN
 * would lift it, and a search could then choose its own). */
#define NO_DOMAIN_BASE "@"
/* The flag that takes a user out of the address book, and out of binds. */
#define DISABLED_ATTRIBUTE "Velmora:Messaging Disabled"
/* Room for a bind name in a log line (longer names are cut). */
#define LOGGED_NAME_SIZE 132

/* Copies an element's content as text: at most BIND_TEXT_SIZE - 1 bytes,
 * ended early by a zero byte, always terminated. */
static void CopyElementText(char *dst, const unsigned char *src, int length) {
    int n = length < BIND_TEXT_SIZE - 1 ? length : BIND_TEXT_SIZE - 1;
    if (n < 0) n = 0;
    int i = 0;
    for (; i < n && src[i]; i++) dst[i] = (char)src[i];
    dst[i] = 0;
}

/* Copies a bind name for the log: at most LOGGED_NAME_SIZE - 4 bytes, then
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

/* One line per failed bind, for the administrator and for log scanners
 * (fail2ban and the like), always beginning "Bind failed from ADDRESS ":
 * the peer's address, the name tried and the reason.  Never the password;
 * and since a name that finds no user is often a password typed into the
 * name field, such a name is shown as its keyed fingerprint (the same
 * name gives the same fingerprint for the life of the process), not as
 * typed. */
static void LogFailedBind(const struct sockaddr_storage *peer, const char *loggedName, int found,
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

/* 1 when the user's "Velmora:Messaging Disabled" is 1, or cannot be read:
 * a flag that is not known may be a 1. */
static int UserIsDisabled(const char *userName, DDBValueStruct *vs) {
    DDBFreeValues(vs);
    int read = DDBRead(userName, DISABLED_ATTRIBUTE, vs);
    int disabled =
        read < 0 || (read > 0 && vs->count > 0 && vs->values[0] && vs->values[0][0] == '1');
    DDBFreeValues(vs);
    return disabled;
}

static void ReleaseBindValues(Connection *c, DDBValueStruct *vs) {
    c->pendingValues = nullptr;
    DDBDestroyValueStruct(vs);
}

/* Answers the bind with resultCode and ends the connection: a failed bind
 * never leaves it open. */
static void RefuseBind(Connection *c, int messageID, int resultCode, DDBValueStruct *vs) {
    SendResult(c, LDAP_TAG_BIND_RESPONSE, resultCode, nullptr, messageID, nullptr);
    ReleaseBindValues(c, vs);
    CloseConnection(c);
}

/* Replaces the personal address book of an earlier bind by userName's.  The
 * book and its candidate list are owned by the connection and always come
 * as a pair: without a list the book could not be searched. */
static void LoadPersonalBook(Connection *c, const char *userName) {
    if (c->personalBook) {
        DDBDestroyValueStruct(c->personalBook);
        c->personalBook = nullptr;
    }
    free(c->personalCandidates);
    c->personalCandidates = nullptr;
    c->personalCount = 0;

    DDBValueStruct *book = DDBInitValueStruct(nullptr, nullptr);
    if (!book) return;
    c->personalBook = book;
    if (DDBRead(userName, PERSONAL_BOOK_ATTRIBUTE, book) <= 0) {
        c->personalBook = nullptr;
        DDBDestroyValueStruct(book);
        return;
    }
    c->personalCandidates = (unsigned int *)calloc(CANDIDATE_LIST_SIZE, sizeof(unsigned int));
    if (!c->personalCandidates) {
        syslog(LOG_ERR, "Out of memory, personal address book not loaded");
        c->personalBook = nullptr;
        DDBDestroyValueStruct(book);
    }
}

/* Limits the connection's searches to the bound user's mail domain: the
 * part of the address after its first "@". */
static void SetBaseFromAddress(char *userName, DDBValueStruct *vs, char *baseDN) {
    char address[MAIL_ADDRESS_SIZE];
    address[0] = 0;
    // An address that could not be read leaves no domain: the restriction
    // then shows nothing rather than everything.
    if (!BuildMailAddress(userName, OfficialName, address, vs)) address[0] = 0;
    const char *at = strchr(address, '@');
    if (at && at[1]) {
        CopyText(baseDN, BASE_DN_SIZE, at + 1);
    } else {
        CopyText(baseDN, BASE_DN_SIZE, NO_DOMAIN_BASE);
    }
}

void HandleBind(Connection *c, int messageID, int position, char *baseDN) {
    unsigned char *buffer = RequestBytes(c);
    int p = position;
    int length = 0;

    if (!ReadElement(c, buffer, LDAP_TAG_BIND_REQUEST, &length, &p)) return;
    // Any protocol version is accepted.
    if (!ReadElement(c, buffer, LDAP_TAG_INTEGER, &length, &p)) return;
    p += length;
    if (!ReadElement(c, buffer, LDAP_TAG_OCTET_STRING, &length, &p)) return;

    char text[BIND_TEXT_SIZE];
    CopyElementText(text, buffer + p, length);
    p += length;

    if (!LDAPRequireAuth && text[0] == 0) {
        // Anonymous: the credentials are not looked at, and the connection
        // stays unauthenticated.
        SendResult(c, LDAP_TAG_BIND_RESPONSE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
        return;
    }

    // The name as the log shows it; the text buffer takes the password next.
    char loggedName[LOGGED_NAME_SIZE];
    CopyLoggedName(loggedName, text);

    DDBValueStruct *vs = DDBInitValueStruct(nullptr, nullptr);
    if (!vs) {
        syslog(LOG_ERR, "Out of memory, refusing connection");
        CloseConnection(c);
        return;
    }
    c->pendingValues = vs;
    const struct sockaddr_storage *peer = &c->peer;

    // The lookup, the disabled flag and the stamp in one snapshot of the
    // directory; it is ended before any wait.
    int scoped = DDBBeginReadScope();
    char userName[DDB_MAX_NAME];
    userName[0] = 0;
    unsigned int address = 0;
    int found = MSGFindUser(text, userName, nullptr, &address, vs) != 0;
    userName[DDB_MAX_NAME - 1] = 0;
    int disabled = found && UserIsDisabled(userName, vs);
    unsigned char stamp[DDB_STAMP_SIZE];
    int stamped = found && DDBGetObjectStamp(userName, stamp, nullptr) == 1;
    if (scoped) DDBEndReadScope();
    // Failures count under the user's full name, so that every spelling of
    // one user counts together.
    const char *throttleName = found ? userName : text;
    char unknownName[BIND_TEXT_SIZE];
    if (!found) {
        CopyText(unknownName, sizeof unknownName, text);
        throttleName = unknownName;
    }

    if (!ReadElement(c, buffer, LDAP_TAG_AUTH_SIMPLE, &length, &p)) {
        // The lookup comes first: an unknown name is refused as such.
        int code = found ? LDAP_RESULT_AUTH_METHOD_NOT_SUPPORTED : LDAP_RESULT_INVALID_CREDENTIALS;
        LogFailedBind(peer, loggedName, found, throttleName,
                      found ? "authentication method not supported" : "unknown or ambiguous name");
        RefuseBind(c, messageID, code, vs);
        return;
    }
    char password[BIND_TEXT_SIZE];
    CopyElementText(password, buffer + p, length);
    explicit_bzero(text, sizeof text);

    int verified = 0;
    if (found && !disabled && stamped && CredentialCacheHit(userName, password, stamp)) {
        // Verified a moment ago, and the entry has not changed since: no
        // hash, no wait.
        verified = 1;
    } else {
        if (!TakeBindTry(peer, throttleName)) {
            explicit_bzero(password, sizeof password);
            ReleaseBindValues(c, vs);
            CloseConnection(c);
            return;
        }
        int place = EnterBindGate(peer, BindPeerIsClean(peer));
        if (place == BIND_GATE_STOPPING) {
            explicit_bzero(password, sizeof password);
            ReleaseBindValues(c, vs);
            CloseConnection(c);
            return;
        }
        // An empty password is an unauthenticated bind: it never proves who
        // the client is, whatever the directory holds for the user.  A
        // refusal costs a hash whatever its reason (password_check.h).
        verified = VerifyWithEqualWork(found ? userName : nullptr, password, vs);
        LeaveBindGate(peer, place);
        // Only failures spend the budgets of the address and the network.
        if (verified && !disabled) ReturnBindTry(peer);
        if (verified && !disabled && stamped) CredentialCacheStore(userName, password, stamp);
    }
    explicit_bzero(password, sizeof password);

    if (!verified || disabled) {
        // A disabled user is refused exactly as a wrong password is.
        RecordBindFailure(peer, throttleName);
        LogFailedBind(peer, loggedName, found, throttleName,
                      !found ? "unknown or ambiguous name"
                             : (disabled && verified ? "account disabled" : "wrong password"));
        explicit_bzero(unknownName, sizeof unknownName);
        RefuseBind(c, messageID, LDAP_RESULT_INVALID_CREDENTIALS, vs);
        return;
    }
    ForgetNameFailures(throttleName);

    DDBFreeValues(vs);
    c->authenticated = true;
    const char *shortName = strrchr(userName, '\\');
    CopyText(c->boundShortName, sizeof c->boundShortName, shortName ? shortName + 1 : userName);

    if (DoPersonal) LoadPersonalBook(c, userName);
    if (UseUsersBaseDN) SetBaseFromAddress(userName, vs, baseDN);

    ReleaseBindValues(c, vs);
    SendResult(c, LDAP_TAG_BIND_RESPONSE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
}
