// The root DSE: one entry, the same for every client, built from what the
// agent supports at the moment (StartTLS only while a certificate is in
// service).
#include "protocol/root_dse.h"

#include <string.h>

#include "protocol/ber_reader.h"
#include "protocol/controls.h"
#include "protocol/extended.h"
#include "protocol/ldap.h"
#include "protocol/result.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace {

/* 1 when the request is base "", scope base and a presence filter; the
 * fields in between are read only to find the filter. */
int AsksForRootDSE(Connection *c, int position) {
    unsigned char *buffer = RequestBytes(c);
    int end = c->messageEnd;
    int length = 0, p = position;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_SEARCH_REQUEST, end, &length, &p)) return 0;
    end = p + length;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p) || length != 0)
        return 0;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_ENUMERATED, end, &length, &p) || length != 1 ||
        buffer[p] != LDAP_SEARCH_SCOPE_BASE)
        return 0;
    p += length;
    static const int fields[] = {LDAP_TAG_ENUMERATED, LDAP_TAG_INTEGER, LDAP_TAG_INTEGER,
                                 LDAP_TAG_BOOLEAN};
    for (int tag : fields) {
        if (!ReadElementWithin(c, buffer, tag, end, &length, &p)) return 0;
        p += length;
    }
    return p < end && buffer[p] == LDAP_TAG_FILTER_PRESENT;
}

/* Adds one attribute with the values of a null-terminated list. */
int PutValues(BerElement *ber, const char *type, const char *const *values) {
    if (ber_start_seq(ber, LBER_SEQUENCE) == -1 ||
        ber_put_ostring(ber, type, strlen(type), LBER_OCTETSTRING) == -1 ||
        ber_start_set(ber, LBER_SET) == -1)
        return 0;
    for (int i = 0; values[i]; i++) {
        if (ber_put_ostring(ber, values[i], strlen(values[i]), LBER_OCTETSTRING) == -1) return 0;
    }
    return ber_put_set(ber) != -1 && ber_put_seq(ber) != -1;
}

int PutValue(BerElement *ber, const char *type, const char *value) {
    const char *values[] = {value, nullptr};
    return PutValues(ber, type, values);
}

/* Queues the entry; 0 when it could not be built. */
int QueueRootDSE(Connection *c, int messageID) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (!ber) return 0;
    c->pendingElement = ber;
    const char *extensions[3];
    SupportedExtensions(extensions);
    // The agent's entries are named "cn=<short name>": they hang off the
    // root, which is therefore its one naming context.
    int ok = ber_start_seq(ber, LBER_SEQUENCE) != -1 &&
             ber_put_int(ber, messageID, LBER_INTEGER) != -1 &&
             ber_start_seq(ber, LDAP_TAG_SEARCH_ENTRY) != -1 &&
             ber_put_ostring(ber, "", 0, LBER_OCTETSTRING) != -1 &&
             ber_start_seq(ber, LBER_SEQUENCE) != -1 && PutValue(ber, "objectClass", "top") &&
             PutValue(ber, "namingContexts", "") && PutValue(ber, "supportedLDAPVersion", "3") &&
             PutValues(ber, "supportedExtension", extensions) &&
             PutValues(ber, "supportedControl", SupportedControls) &&
             PutValue(ber, "vendorName", "Velmora") &&
             PutValue(ber, "vendorVersion", VELMORA_VERSION) && ber_put_seq(ber) != -1 &&
             ber_put_seq(ber) != -1;
    int total = ok ? ber_put_seq(ber) : -1;
    struct berval bytes = {0, nullptr};
    int queued = 0;
    if (total > 0 && ber_flatten2(ber, &bytes, 0) == 0 && (int)bytes.bv_len == total)
        queued = QueueOutput(c, (const unsigned char *)bytes.bv_val, total);
    c->pendingElement = nullptr;
    ber_free(ber, 1);
    return queued;
}

}  // namespace

int AnswerRootDSE(Connection *c, int messageID, int position) {
    if (!AsksForRootDSE(c, position)) return 0;
    // No SASL mechanism is offered: supportedSASLMechanisms has no value,
    // and an attribute without values is left out.
    QueueRootDSE(c, messageID);
    SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
    return 1;
}
