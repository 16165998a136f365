// An entry as a search shows it: read back from the bytes the builders
// wrote, and written again under the search's policy.
#include "search/entries.h"

#include <stdlib.h>
#include <string.h>

#include "search/request.h"
#include "text.h"
#include "wire/ldap.h"

namespace {

/* The element with tag at *p (end: the end of its parent): its content's
 * start in *content and length in *length, *p moved past it.  1, or 0 for
 * bytes that are not such an element. */
int ReadTLV(const unsigned char *base, size_t *p, size_t end, unsigned char tag, size_t *content,
            size_t *length) {
    size_t at = *p;
    if (end - at < 2 || base[at] != tag) return 0;
    at++;
    size_t n = base[at++];
    if (n & 0x80) {
        size_t octets = n & 0x7f;
        if (octets == 0 || octets > 4 || end - at < octets) return 0;
        n = 0;
        for (size_t i = 0; i < octets; i++) n = (n << 8) | base[at++];
    }
    if (n > end - at) return 0;
    *content = at;
    *length = n;
    *p = at + n;
    return 1;
}

/* The value of a name "cn=<value>" that needs no unescaping (the
 * builders' names, nearly always) into e's rdn; 0 when the name is of
 * another form, for ReadDNComponent to read. */
int ReadPlainRDN(const char *name, size_t n, ServedEntry *e) {
    if (n < 3 || memcmp(name, "cn=", 3) != 0 || n - 3 > DN_VALUE_MAX) return 0;
    const char *value = name + 3;
    size_t length = n - 3;
    if (length > 0 &&
        (value[0] == ' ' || value[0] == '#' || value[0] == '"' || value[length - 1] == ' '))
        return 0;
    for (size_t i = 0; i < length; i++) {
        char ch = value[i];
        if (ch == '\\' || ch == ',' || ch == '+') return 0;
    }
    memcpy(e->rdn, value, length);
    e->rdn[length] = 0;
    e->rdnLength = length;
    return 1;
}

}  // namespace

int ReadServedEntry(const unsigned char *body, size_t length, ServedEntry *e) {
    e->count = 0;
    e->rdnLength = 0;
    e->rdn[0] = 0;
    size_t p = 0, content, n;
    if (!ReadTLV(body, &p, length, LDAP_TAG_SEARCH_ENTRY, &content, &n)) return 0;
    size_t end = content + n;
    p = content;
    if (!ReadTLV(body, &p, end, LDAP_TAG_OCTET_STRING, &content, &n)) return 0;
    e->objectName = (const char *)body + content;
    e->objectNameLength = n;
    size_t position = 0;
    DNComponent part;
    if (!ReadPlainRDN(e->objectName, n, e) && ReadDNComponent(e->objectName, n, &position, &part) &&
        position == n) {
        memcpy(e->rdn, part.value, part.valueLength + 1);
        e->rdnLength = part.valueLength;
    }
    if (!ReadTLV(body, &p, end, LDAP_TAG_SEQUENCE, &content, &n)) return 0;
    size_t listEnd = content + n;
    p = content;
    while (p < listEnd && e->count < SERVED_ATTRIBUTE_MAX) {
        size_t attributeEnd;
        if (!ReadTLV(body, &p, listEnd, LDAP_TAG_SEQUENCE, &content, &n)) return 0;
        attributeEnd = content + n;
        size_t q = content;
        ServedAttribute *a = &e->attributes[e->count];
        if (!ReadTLV(body, &q, attributeEnd, LDAP_TAG_OCTET_STRING, &content, &n)) return 0;
        a->type = (const char *)body + content;
        a->typeLength = n;
        if (!ReadTLV(body, &q, attributeEnd, LDAP_TAG_SET, &content, &n)) return 0;
        size_t setEnd = content + n;
        q = content;
        if (!ReadTLV(body, &q, setEnd, LDAP_TAG_OCTET_STRING, &content, &n)) return 0;
        a->value = (const char *)body + content;
        a->valueLength = n;
        unsigned selection;
        a->attribute = FilterAttributeNamed(a->type, (int)a->typeLength, &selection);
        e->count++;
    }
    return 1;
}

int PolicyKeepsEntries(const EntryPolicy *p) {
    return p->attributes == ENTRY_ATTRIBUTES_ALL && !p->typesOnly && p->suffixLength == 0;
}

void WriteServedEntry(EntryWriter *w, int messageID, const ServedEntry *e, const EntryPolicy *p) {
    /* The name: its own RDN as built, then the base. */
    char local[DN_VALUE_MAX * 3 + BASE_DN_SIZE + 8];
    const char *name = e->objectName;
    size_t nameLength = e->objectNameLength;
    char *joined = nullptr;
    if (p->suffixLength > 0) {
        size_t total = nameLength + 1 + p->suffixLength;
        /* Only a personal entry of very long names needs the heap; the
         * copy lives until the writer has taken the name. */
        joined = total <= sizeof local ? local : (char *)malloc(total);
        if (joined) {
            memcpy(joined, e->objectName, nameLength);
            joined[nameLength] = ',';
            memcpy(joined + nameLength + 1, p->suffix, p->suffixLength);
            name = joined;
            nameLength = total;
        }
    }
    EntryWriterBegin(w, nullptr, messageID, name, nameLength);
    if (joined && joined != local) free(joined);
    if (p->suffixLength > 0 && !joined) w->failed = 1;
    for (int i = 0; i < e->count; i++) {
        const ServedAttribute *a = &e->attributes[i];
        unsigned bit = 0;
        FilterAttributeNamed(a->type, (int)a->typeLength, &bit);
        if (!(p->attributes & bit)) continue;
        if (p->typesOnly)
            EntryWriterPut(w, a->type, a->typeLength, nullptr, 0);
        else
            EntryWriterPut(w, a->type, a->typeLength, a->value, a->valueLength);
    }
    size_t length;
    EntryWriterFinish(w, &length);
}

size_t EntryPlaceKey(const ServedEntry *e, char *key, size_t room) {
    size_t used = 0;
    const char *mail = "";
    size_t mailLength = 0;
    for (int i = 0; i < e->count; i++) {
        if (e->attributes[i].attribute == FILTER_ATTRIBUTE_MAIL) {
            mail = e->attributes[i].value;
            mailLength = e->attributes[i].valueLength;
            break;
        }
    }
    for (size_t i = 0; i < e->rdnLength && used < room; i++)
        key[used++] = (char)FoldLower((unsigned char)e->rdn[i]);
    if (used < room) key[used++] = 0;
    for (size_t i = 0; i < mailLength && used < room; i++)
        key[used++] = (char)FoldLower((unsigned char)mail[i]);
    return used;
}
