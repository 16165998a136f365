// Request controls: the paged results control of a search is taken, every
// other control is ignored unless it is marked critical, in which case the
// request is refused with unavailableCriticalExtension by the request loop.
#include "wire/controls.h"

#include <string.h>

#include "wire/ber_reader.h"
#include "wire/ldap.h"

const char *const SupportedControls[] = {LDAP_OID_PAGED_RESULTS, nullptr};

namespace {

int OidIs(const unsigned char *text, int length, const char *oid) {
    return (size_t)length == strlen(oid) && memcmp(text, oid, (size_t)length) == 0;
}

/* Reads realSearchControlValue ::= SEQUENCE { size INTEGER, cookie OCTET
 * STRING } from value (length bytes, at p).  1 when it is well formed. */
int ReadPagedValue(Connection *c, int p, int end, RequestControls *controls) {
    unsigned char *buffer = RequestBytes(c);
    int length = 0;
    if (end - p < 2 || buffer[p] != LDAP_TAG_SEQUENCE ||
        !ReadElementWithin(c, buffer, LDAP_TAG_SEQUENCE, end, &length, &p))
        return 0;
    int seqEnd = p + length;
    if (seqEnd - p < 2 || buffer[p] != LDAP_TAG_INTEGER ||
        !ReadElementWithin(c, buffer, LDAP_TAG_INTEGER, seqEnd, &length, &p) || length < 1 ||
        length > 4)
        return 0;
    // A negative size is no page size.
    if (buffer[p] & 0x80) return 0;
    unsigned int size = 0;
    for (int i = 0; i < length; i++) size = (size << 8) | buffer[p + i];
    p += length;
    if (seqEnd - p < 2 || buffer[p] != LDAP_TAG_OCTET_STRING ||
        !ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, seqEnd, &length, &p))
        return 0;
    controls->paged = 1;
    controls->pageSize = (int)(size > 0x7fffffff ? 0x7fffffff : size);
    controls->cookie = buffer + p;
    controls->cookieLength = length;
    return 1;
}

/* Reads one Control ::= SEQUENCE { controlType, criticality BOOLEAN DEFAULT
 * FALSE, controlValue OCTET STRING OPTIONAL } ending at end. */
void ReadControl(Connection *c, int operationTag, int p, int end, RequestControls *controls) {
    unsigned char *buffer = RequestBytes(c);
    int length = 0;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return;
    const unsigned char *oid = buffer + p;
    int oidLength = length;
    p += length;
    int critical = 0;
    if (end - p >= 2 && buffer[p] == LDAP_TAG_BOOLEAN) {
        if (!ReadElementWithin(c, buffer, LDAP_TAG_BOOLEAN, end, &length, &p)) return;
        critical = length == 1 && buffer[p] != 0;
        p += length;
    }
    int valueAt = -1, valueLength = 0;
    if (end - p >= 2 && buffer[p] == LDAP_TAG_OCTET_STRING) {
        if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return;
        valueAt = p;
        valueLength = length;
    }
    int supported = 0;
    if (operationTag == LDAP_TAG_SEARCH_REQUEST && OidIs(oid, oidLength, LDAP_OID_PAGED_RESULTS)) {
        supported = valueAt >= 0 && ReadPagedValue(c, valueAt, valueAt + valueLength, controls);
    }
    if (!supported && critical) controls->unsupportedCritical = 1;
}

}  // namespace

int ReadRequestControls(Connection *c, int position, RequestControls *controls) {
    memset(controls, 0, sizeof *controls);
    unsigned char *buffer = RequestBytes(c);
    int end = c->messageEnd;
    int operationTag = buffer[position];
    int length = 0, p = position;
    if (!ReadElementWithin(c, buffer, operationTag, end, &length, &p)) return c->state == 0;
    p += length;
    if (end - p < 2 || buffer[p] != LDAP_TAG_MESSAGE_CONTROLS) return 1;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_MESSAGE_CONTROLS, end, &length, &p)) return 1;
    int controlsEnd = p + length;
    while (controlsEnd - p >= 2) {
        if (!ReadElementWithin(c, buffer, LDAP_TAG_SEQUENCE, controlsEnd, &length, &p)) break;
        ReadControl(c, operationTag, p, p + length, controls);
        p += length;
    }
    return c->state == 0;
}
