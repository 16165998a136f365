// Entries the agent holds itself, encoded through a liblber element that
// the connection names while it is alive (pendingElement), so that a write
// that ends the thread still frees it.
#include "protocol/fixed_entry.h"

#include <string.h>

#include "wire/ber_reader.h"
#include "wire/ldap.h"

namespace {

/* Adds one attribute with its values; 1 when added or left out. */
int PutAttribute(BerElement *ber, const FixedAttribute *attribute) {
    if (!attribute->values || !attribute->values[0]) return 1;
    if (ber_start_seq(ber, LBER_SEQUENCE) == -1 ||
        ber_put_ostring(ber, attribute->type, strlen(attribute->type), LBER_OCTETSTRING) == -1 ||
        ber_start_set(ber, LBER_SET) == -1)
        return 0;
    for (int i = 0; attribute->values[i]; i++) {
        const char *value = attribute->values[i];
        if (ber_put_ostring(ber, value, strlen(value), LBER_OCTETSTRING) == -1) return 0;
    }
    return ber_put_set(ber) != -1 && ber_put_seq(ber) != -1;
}

}  // namespace

int ReadFixedEntryRequest(Connection *c, int position, FixedEntryRequest *request) {
    unsigned char *buffer = RequestBytes(c);
    int end = c->messageEnd;
    int length = 0, p = position;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_SEARCH_REQUEST, end, &length, &p)) return 0;
    end = p + length;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return 0;
    request->base = buffer + p;
    request->baseLength = length;
    p += length;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_ENUMERATED, end, &length, &p) || length != 1)
        return 0;
    request->scope = buffer[p];
    p += length;
    static const int fields[] = {LDAP_TAG_ENUMERATED, LDAP_TAG_INTEGER, LDAP_TAG_INTEGER,
                                 LDAP_TAG_BOOLEAN};
    for (int tag : fields) {
        if (!ReadElementWithin(c, buffer, tag, end, &length, &p)) return 0;
        p += length;
    }
    if (p >= end) return 0;
    request->filter = p;
    request->end = end;
    return 1;
}

int QueueFixedEntry(Connection *c, int messageID, const char *dn, const FixedAttribute *attributes,
                    int count) {
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    if (!ber) return 0;
    c->pendingElement = ber;
    int ok = ber_start_seq(ber, LBER_SEQUENCE) != -1 &&
             ber_put_int(ber, messageID, LBER_INTEGER) != -1 &&
             ber_start_seq(ber, LDAP_TAG_SEARCH_ENTRY) != -1 &&
             ber_put_ostring(ber, dn, strlen(dn), LBER_OCTETSTRING) != -1 &&
             ber_start_seq(ber, LBER_SEQUENCE) != -1;
    for (int i = 0; ok && i < count; i++) ok = PutAttribute(ber, &attributes[i]);
    ok = ok && ber_put_seq(ber) != -1 && ber_put_seq(ber) != -1;
    int total = ok ? ber_put_seq(ber) : -1;
    struct berval bytes = {0, nullptr};
    int queued = 0;
    if (total > 0 && ber_flatten2(ber, &bytes, 0) == 0 && (int)bytes.bv_len == total)
        queued = QueueOutput(c, (const unsigned char *)bytes.bv_val, total);
    c->pendingElement = nullptr;
    ber_free(ber, 1);
    return queued;
}
