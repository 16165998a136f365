// Extended operations: StartTLS turns the connection into a TLS one in
// place, Who am I? names the bound user; any other request name is a
// protocol error, as before.
#include "protocol/extended.h"

#include <string.h>
#include <sys/socket.h>
#include <syslog.h>

#include "dn_escape.h"
#include "globals.h"
#include "tls_handshake.h"
#include "wire/ber_reader.h"
#include "wire/ldap.h"
#include "wire/result.h"

/* "dn:cn=" and the escaped short name (each byte escapes to at most three). */
#define AUTHZ_ID_SIZE (6 + 3 * BOUND_NAME_SIZE)

namespace {

int NameIs(const unsigned char *text, int length, const char *oid) {
    return (size_t)length == strlen(oid) && memcmp(text, oid, (size_t)length) == 0;
}

SSL *NewStartTLSSession(void) {
    TLSSessionSource source = __atomic_load_n(&StartTLSSessions, __ATOMIC_ACQUIRE);
    return source != nullptr ? source() : nullptr;
}

void StartTLS(Connection *c, int messageID) {
    if (c->tlsFlag) {
        SendExtendedResponse(c, messageID, LDAP_RESULT_OPERATIONS_ERROR, "TLS already started",
                             LDAP_OID_START_TLS, nullptr, 0);
        return;
    }
    SSL *tls = NewStartTLSSession();
    if (tls == nullptr) {
        SendExtendedResponse(c, messageID, LDAP_RESULT_UNAVAILABLE, "TLS is not configured",
                             LDAP_OID_START_TLS, nullptr, 0);
        return;
    }
    if (SSL_set_fd(tls, c->socket) != 1) {
        SSL_free(tls);
        SendExtendedResponse(c, messageID, LDAP_RESULT_UNAVAILABLE, "TLS cannot start",
                             LDAP_OID_START_TLS, nullptr, 0);
        return;
    }
    // The record owns the session from here, so that a failed write of the
    // answer, which ends the thread, still frees it.
    c->tls = tls;
    SendExtendedResponse(c, messageID, LDAP_RESULT_SUCCESS, nullptr, LDAP_OID_START_TLS, nullptr,
                         0);
    // Nothing may follow the request in the clear: a client sends its
    // handshake only once it has the answer.
    c->inputCount = c->messageEnd;
    // The reads the TLS layer makes on its own (the handshake, the rest of
    // a record) carry the idle limit, as on the TLS port.
    int limit = LoadShared(&IdleLimitMilliseconds);
    struct timeval tv;
    tv.tv_sec = limit / 1000;
    tv.tv_usec = (limit % 1000) * 1000;
    setsockopt(c->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c->tlsFlag = 1;
    // The whole handshake within the TLS port's deadline: a client that
    // goes silent, or trickles its hello, holds no thread for long.
    if (!AcceptTLSWithinDeadline(c)) CloseConnection(c);
}

void WhoAmI(Connection *c, int messageID) {
    char authzId[AUTHZ_ID_SIZE];
    size_t length = 0;
    if (c->authenticated && c->boundShortName[0]) {
        const char *name = c->boundShortName;
        size_t nameLength = strnlen(name, BOUND_NAME_SIZE);
        memcpy(authzId, "dn:cn=", 6);
        length = 6;
        if (EscapedDNValueLength(name, nameLength) <= sizeof authzId - length)
            length += EscapeDNValue(authzId + length, name, nameLength);
    }
    // Anonymous: an empty authorization identity.
    SendExtendedResponse(c, messageID, LDAP_RESULT_SUCCESS, nullptr, nullptr,
                         (const unsigned char *)authzId, (int)length);
}

}  // namespace

int SupportedExtensions(const char **oids) {
    int n = 0;
    if (__atomic_load_n(&StartTLSSessions, __ATOMIC_ACQUIRE) != nullptr)
        oids[n++] = LDAP_OID_START_TLS;
    oids[n++] = LDAP_OID_WHO_AM_I;
    oids[n] = nullptr;
    return n;
}

void HandleExtended(Connection *c, int messageID, int position) {
    unsigned char *buffer = RequestBytes(c);
    int length = 0, p = position;
    if (!ReadElement(c, buffer, LDAP_TAG_EXTENDED_REQUEST, &length, &p)) return;
    int end = p + length;
    if (ReadElementWithin(c, buffer, LDAP_TAG_EXTENDED_NAME, end, &length, &p)) {
        if (NameIs(buffer + p, length, LDAP_OID_START_TLS)) {
            StartTLS(c, messageID);
            return;
        }
        if (NameIs(buffer + p, length, LDAP_OID_WHO_AM_I)) {
            WhoAmI(c, messageID);
            return;
        }
    }
    // An unknown extended operation is a protocol error by LDAP's own rules.
    syslog(LOG_INFO, "Received unsupported LDAP request %02x", LDAP_TAG_EXTENDED_REQUEST);
    SendResult(c, LDAP_TAG_EXTENDED_RESPONSE, LDAP_RESULT_PROTOCOL_ERROR, nullptr, messageID,
               nullptr);
}
