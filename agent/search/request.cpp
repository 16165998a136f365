// The SearchRequest read once into a SearchRequest record (request.h).
//
// The default mode's walk of the filter is the one this agent has always
// made, node for node: AND and OR are entered, the first component of each
// substrings filter is its term, and every other kind is stepped over by
// its own length without a look inside (so a malformed equality filter, for
// instance, is no reason to end the connection there).  The standard mode
// reads every kind.
#include "search/request.h"

#include <string.h>

#include "search/search_base.h"
#include "text.h"
#include "wire/ber_reader.h"

/* Longest attribute description that is compared with the names below. */
#define ATTRIBUTE_NAME_MAX 63

namespace {

struct AttributeName {
    const char *name;
    int length;
    int attribute;
    unsigned selection;
};

#define ATTRIBUTE_NAME(text) text, (int)sizeof(text) - 1

/* The names clients use for the attributes of the fixed set, and for the
 * uid and objectClass that filters test, shortest first (kByLength finds
 * the names of one length). */
constexpr AttributeName kAttributeNames[] = {
    {ATTRIBUTE_NAME("o"), FILTER_ATTRIBUTE_O, ENTRY_ATTRIBUTE_O},
    {ATTRIBUTE_NAME("cn"), FILTER_ATTRIBUTE_CN, ENTRY_ATTRIBUTE_CN},
    {ATTRIBUTE_NAME("sn"), FILTER_ATTRIBUTE_SN, ENTRY_ATTRIBUTE_SN},
    {ATTRIBUTE_NAME("gn"), FILTER_ATTRIBUTE_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {ATTRIBUTE_NAME("uid"), FILTER_ATTRIBUTE_UID, 0},
    {ATTRIBUTE_NAME("mail"), FILTER_ATTRIBUTE_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {ATTRIBUTE_NAME("userid"), FILTER_ATTRIBUTE_UID, 0},
    {ATTRIBUTE_NAME("2.5.4.3"), FILTER_ATTRIBUTE_CN, ENTRY_ATTRIBUTE_CN},
    {ATTRIBUTE_NAME("2.5.4.4"), FILTER_ATTRIBUTE_SN, ENTRY_ATTRIBUTE_SN},
    {ATTRIBUTE_NAME("surname"), FILTER_ATTRIBUTE_SN, ENTRY_ATTRIBUTE_SN},
    {ATTRIBUTE_NAME("2.5.4.0"), FILTER_ATTRIBUTE_OBJECT_CLASS, 0},
    {ATTRIBUTE_NAME("2.5.4.42"), FILTER_ATTRIBUTE_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {ATTRIBUTE_NAME("2.5.4.20"), FILTER_ATTRIBUTE_TELEPHONE, ENTRY_ATTRIBUTE_TELEPHONE},
    {ATTRIBUTE_NAME("2.5.4.10"), FILTER_ATTRIBUTE_O, ENTRY_ATTRIBUTE_O},
    {ATTRIBUTE_NAME("givenName"), FILTER_ATTRIBUTE_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {ATTRIBUTE_NAME("commonName"), FILTER_ATTRIBUTE_CN, ENTRY_ATTRIBUTE_CN},
    {ATTRIBUTE_NAME("objectClass"), FILTER_ATTRIBUTE_OBJECT_CLASS, 0},
    {ATTRIBUTE_NAME("rfc822Mailbox"), FILTER_ATTRIBUTE_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {ATTRIBUTE_NAME("telephoneNumber"), FILTER_ATTRIBUTE_TELEPHONE, ENTRY_ATTRIBUTE_TELEPHONE},
    {ATTRIBUTE_NAME("organizationName"), FILTER_ATTRIBUTE_O, ENTRY_ATTRIBUTE_O},
    {ATTRIBUTE_NAME("0.9.2342.19200300.100.1.3"), FILTER_ATTRIBUTE_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {ATTRIBUTE_NAME("0.9.2342.19200300.100.1.1"), FILTER_ATTRIBUTE_UID, 0},
};
constexpr int kAttributeNameCount = (int)(sizeof kAttributeNames / sizeof kAttributeNames[0]);

/* For each length, the first name of that length in kAttributeNames, -1
 * for none: every entry read back names each of its attributes, so a name
 * costs a look at the few of its length. */
struct NamesByLength {
    signed char first[ATTRIBUTE_NAME_MAX + 1];
};

constexpr NamesByLength MakeNamesByLength() {
    NamesByLength index{};
    for (int length = 0; length <= ATTRIBUTE_NAME_MAX; length++) index.first[length] = -1;
    for (int i = kAttributeNameCount - 1; i >= 0; i--) {
        if (i > 0 && kAttributeNames[i - 1].length > kAttributeNames[i].length) return {};
        index.first[kAttributeNames[i].length] = (signed char)i;
    }
    return index;
}

constexpr NamesByLength kByLength = MakeNamesByLength();
static_assert(kByLength.first[1] == 0 && kByLength.first[2] == 1,
              "the names must be listed shortest first");

/* The value of an INTEGER or ENUMERATED of length bytes: -1 for a
 * negative one, saturated at INT_MAX (a sizeLimit above it is no limit
 * anyone can reach). */
int ReadIntegerValue(const unsigned char *p, int length) {
    if (length <= 0) return 0;
    if (p[0] & 0x80) return -1;
    long long value = 0;
    for (int i = 0; i < length; i++) {
        value = value * 256 + p[i];
        if (value > 0x7fffffffLL) return 0x7fffffff;
    }
    return (int)value;
}

struct FilterReader {
    Connection *c;
    unsigned char *buffer;
    int standard;
    SearchFilter *f;
};

/* A new node of kind, linked after *last (or as the first child when
 * *last is -1 and parent is given); -1 when the tree is full. */
int NewNode(FilterReader *r, int kind) {
    SearchFilter *f = r->f;
    if (f->nodeCount >= FILTER_NODE_MAX) return -1;
    int n = f->nodeCount++;
    FilterNode *node = &f->nodes[n];
    memset(node, 0, sizeof *node);
    node->kind = kind;
    node->child = -1;
    node->next = -1;
    node->piece = f->pieceCount;
    return n;
}

int AttributeOf(const unsigned char *text, int length) {
    unsigned selection;
    return FilterAttributeNamed((const char *)text, length, &selection);
}

int ReadFilterAt(FilterReader *r, int position, int limit, int depth, int *node);

/* Substrings: the attribute, then the components.  The default mode keeps
 * the first component as the term; the standard mode keeps them all.
 * Returns the size of the whole element, 0 when it does not fit. */
int ReadSubstrings(FilterReader *r, int position, int limit, int *node) {
    Connection *c = r->c;
    unsigned char *buffer = r->buffer;
    int length;
    int p = position;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_FILTER_SUBSTRINGS, limit, &length, &p)) return 0;
    int end = p + length;
    int whole = end - position;
    int n = NewNode(r, FILTER_SUBSTRINGS);
    *node = n;
    if (n < 0) return whole;
    FilterNode *s = &r->f->nodes[n];

    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return whole;
    s->attribute = AttributeOf(buffer + p, length);
    p += length;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_SEQUENCE, end, &length, &p)) return whole;
    int componentsEnd = p + length;

    if (!r->standard) {
        /* Only the first component counts, whatever its kind, and always
         * as a prefix.  A first component of another kind, or one too long
         * for a term, defines no term. */
        int kind = p < componentsEnd ? buffer[p] : -1;
        if (kind < LDAP_TAG_SUBSTRING_INITIAL || kind > LDAP_TAG_SUBSTRING_FINAL) return whole;
        if (!ReadElementWithin(c, buffer, kind, componentsEnd, &length, &p) ||
            length > SEARCH_TERM_MAX)
            return whole;
        s->term = (const char *)buffer + p;
        s->termLength = length;
        return whole;
    }
    while (p < componentsEnd) {
        int kind = buffer[p];
        if (kind < LDAP_TAG_SUBSTRING_INITIAL || kind > LDAP_TAG_SUBSTRING_FINAL ||
            !ReadElementWithin(c, buffer, kind, componentsEnd, &length, &p) ||
            r->f->pieceCount >= FILTER_PIECE_MAX) {
            s->kind = FILTER_UNDEFINED;
            return whole;
        }
        FilterPiece *piece = &r->f->pieces[r->f->pieceCount++];
        piece->kind = kind;
        piece->value = (const char *)buffer + p;
        piece->length = length;
        s->pieceCount++;
        p += length;
    }
    /* No component at all is no substrings assertion. */
    if (s->pieceCount == 0) s->kind = FILTER_UNDEFINED;
    return whole;
}

/* Equality (standard mode): the attribute and the assertion value. */
int ReadEquality(FilterReader *r, int position, int limit, int *node) {
    Connection *c = r->c;
    unsigned char *buffer = r->buffer;
    int length;
    int p = position;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_FILTER_EQUALITY, limit, &length, &p)) return 0;
    int end = p + length;
    int whole = end - position;
    int n = NewNode(r, FILTER_UNDEFINED);
    *node = n;
    if (n < 0) return whole;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return whole;
    int attribute = AttributeOf(buffer + p, length);
    p += length;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return whole;
    FilterNode *e = &r->f->nodes[n];
    e->kind = FILTER_EQUALITY;
    e->attribute = attribute;
    e->value = (const char *)buffer + p;
    e->length = length;
    return whole;
}

/* AND, OR (both modes) and NOT (standard mode): the sub-filters in order.
 * A sub-filter that is not read is stepped over by its own length, so that
 * the siblings after it are still read: clients put such sub-filters
 * first, as in (&(objectClass=inetOrgPerson)(mail=*)(cn=X*)).  One whose
 * length runs past this element ends the reading of it. */
int ReadSet(FilterReader *r, int tag, int position, int limit, int depth, int *node) {
    Connection *c = r->c;
    unsigned char *buffer = r->buffer;
    int length;
    int p = position;
    if (!ReadElementWithin(c, buffer, tag, limit, &length, &p)) return 0;
    int end = p + length;
    int kind = tag == LDAP_TAG_FILTER_AND  ? FILTER_AND
               : tag == LDAP_TAG_FILTER_OR ? FILTER_OR
                                           : FILTER_NOT;
    int n = NewNode(r, kind);
    *node = n;
    int last = -1;
    int children = 0;
    while (p < end) {
        int child = -1;
        int consumed = ReadFilterAt(r, p, end, depth + 1, &child);
        if (consumed == 0) {
            int skipped = p;
            if (!ReadElementWithin(c, buffer, buffer[p], end, &length, &skipped)) break;
            consumed = skipped + length - p;
        }
        if (n >= 0 && child >= 0) {
            if (last < 0)
                r->f->nodes[n].child = child;
            else
                r->f->nodes[last].next = child;
            last = child;
            children++;
        }
        p += consumed;
    }
    /* A NOT holds exactly one filter. */
    if (n >= 0 && kind == FILTER_NOT && children != 1) r->f->nodes[n].kind = FILTER_UNDEFINED;
    return end - position;
}

/* The filter at position, nested depth deep (1 for the search's own).
 * Returns the bytes consumed, 0 for one that is not read: in the default
 * mode any kind but AND, OR and substrings; in both, one nested deeper
 * than FILTER_MAX_DEPTH or one that does not fit before limit.  *node is
 * the node made for it (-1: none). */
int ReadFilterAt(FilterReader *r, int position, int limit, int depth, int *node) {
    *node = -1;
    if (depth > FILTER_MAX_DEPTH || position >= limit) return 0;
    int tag = r->buffer[position];
    switch (tag) {
        case LDAP_TAG_FILTER_SUBSTRINGS:
            return ReadSubstrings(r, position, limit, node);
        case LDAP_TAG_FILTER_AND:
        case LDAP_TAG_FILTER_OR:
            return ReadSet(r, tag, position, limit, depth, node);
        default:
            break;
    }
    if (!r->standard) return 0;
    if (tag == LDAP_TAG_FILTER_NOT) return ReadSet(r, tag, position, limit, depth, node);
    if (tag == LDAP_TAG_FILTER_EQUALITY) return ReadEquality(r, position, limit, node);
    int length;
    int p = position;
    if (!ReadElementWithin(r->c, r->buffer, tag, limit, &length, &p)) return 0;
    int n = NewNode(r, tag == LDAP_TAG_FILTER_PRESENT ? FILTER_PRESENT : FILTER_UNDEFINED);
    *node = n;
    if (n >= 0 && tag == LDAP_TAG_FILTER_PRESENT)
        r->f->nodes[n].attribute = AttributeOf(r->buffer + p, length);
    return p + length - position;
}

/* The attribute list after the filter: which of the fixed set to send.
 * An empty list, or none, asks for all; "1.1" asks for none. */
unsigned ReadAttributeSelection(Connection *c, int p, int limit) {
    unsigned char *buffer = RequestBytes(c);
    int length;
    if (p >= limit || buffer[p] != LDAP_TAG_SEQUENCE ||
        !ReadElementWithin(c, buffer, LDAP_TAG_SEQUENCE, limit, &length, &p))
        return ENTRY_ATTRIBUTES_ALL;
    int end = p + length;
    if (length == 0) return ENTRY_ATTRIBUTES_ALL;
    unsigned selection = 0;
    while (p < end) {
        if (buffer[p] != LDAP_TAG_OCTET_STRING ||
            !ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p))
            break;
        if (length == 1 && buffer[p] == '*') {
            selection |= ENTRY_ATTRIBUTES_ALL;
        } else {
            /* "1.1", "+" and names the agent does not send select nothing. */
            unsigned bit = 0;
            FilterAttributeNamed((const char *)buffer + p, length, &bit);
            selection |= bit;
        }
        p += length;
    }
    return selection;
}

}  // namespace

int FilterAttributeNamed(const char *text, int length, unsigned *selection) {
    *selection = 0;
    /* A NUL byte folds to no letter of any name, so a text holding one
     * matches none. */
    if (length <= 0 || length > ATTRIBUTE_NAME_MAX) return FILTER_ATTRIBUTE_UNKNOWN;
    for (int i = kByLength.first[length]; i >= 0 && i < kAttributeNameCount; i++) {
        const AttributeName &a = kAttributeNames[i];
        if (a.length != length) break;
        if (SameIgnoringCase(text, a.name, (size_t)length)) {
            *selection = a.selection;
            return a.attribute;
        }
    }
    return FILTER_ATTRIBUTE_UNKNOWN;
}

int ReadSearchFilter(Connection *c, int position, int limit, int standard, SearchFilter *f) {
    f->root = -1;
    f->nodeCount = 0;
    f->pieceCount = 0;
    FilterReader r = {c, RequestBytes(c), standard, f};
    return ReadFilterAt(&r, position, limit, 1, &f->root);
}

int ReadSearchRequest(Connection *c, int position, int standard, SearchRequest *r) {
    unsigned char *buffer = RequestBytes(c);
    int p = position;
    int length = 0;
    r->standard = standard;
    r->scope = 2;
    r->sizeLimit = 0;
    r->typesOnly = 0;
    r->attributes = ENTRY_ATTRIBUTES_ALL;
    r->filter.root = -1;
    r->filter.nodeCount = 0;
    r->filter.pieceCount = 0;
    /* ReadElement ends the thread on a malformed request; it returns 0 only
     * when the connection is closing already. */
    if (!ReadElement(c, buffer, LDAP_TAG_SEARCH_REQUEST, &length, &p)) return 0;
    r->operation = buffer + position;
    r->operationLength = p + length - position;
    if (!ReadElement(c, buffer, LDAP_TAG_OCTET_STRING, &length, &p)) return 0;
    r->base = buffer + p;
    r->baseLength = length;
    p += length;

    /* scope, derefAliases, sizeLimit, timeLimit, typesOnly.  The default
     * mode answers any values alike. */
    static const int fieldTags[] = {LDAP_TAG_ENUMERATED, LDAP_TAG_ENUMERATED, LDAP_TAG_INTEGER,
                                    LDAP_TAG_INTEGER, LDAP_TAG_BOOLEAN};
    int values[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 5; i++) {
        if (!ReadElement(c, buffer, fieldTags[i], &length, &p)) return 0;
        values[i] = i == 4 ? (length > 0 && buffer[p] != 0) : ReadIntegerValue(buffer + p, length);
        p += length;
    }
    if (standard) {
        r->scope = values[0];
        r->sizeLimit = values[2] < 0 ? 0 : values[2];
        r->typesOnly = values[4];
    }

    int limit = HeldRequestEnd(c);
    r->filterAt = p;
    r->filterConsumed = ReadSearchFilter(c, p, limit, standard, &r->filter);
    if (standard) {
        /* The filter's own length, so that the attribute list after it is
         * found whatever kind of filter it is. */
        int q = p;
        int filterLength;
        if (p < limit && ReadElementWithin(c, buffer, buffer[p], limit, &filterLength, &q))
            r->attributes = ReadAttributeSelection(c, q + filterLength, limit);
    }
    return c->state == 0;
}

namespace {

/* 1 when text (length bytes) is a DN: attribute=value parts, nothing
 * else. */
int IsDistinguishedName(const char *text, size_t length) {
    size_t position = 0;
    DNComponent part;
    while (position < length) {
        if (!ReadDNComponent(text, length, &position, &part)) return 0;
    }
    return length > 0;
}

int IsCommonNameType(const char *type) {
    return EqualsIgnoreCase(type, "cn") || EqualsIgnoreCase(type, "commonName") ||
           strcmp(type, "2.5.4.3") == 0;
}

}  // namespace

void ReadSearchBase(const SearchRequest *r, const char *boundDomain, SearchBase *b) {
    memset(b, 0, sizeof *b);
    b->known = 1;
    b->suffix = "";
    const char *bound = boundDomain ? boundDomain : "";
    if (!r->standard) {
        /* A bind's domain stays in force; otherwise this search's base. */
        if (bound[0])
            CopyText(b->domain, sizeof b->domain, bound);
        else
            TakeSearchBase(b->domain, r->base, r->baseLength);
        return;
    }

    const char *text = (const char *)r->base;
    size_t length = (size_t)r->baseLength;
    char named[BASE_DN_SIZE];
    named[0] = 0;
    if (memchr(text, 0, length)) {
        b->known = 0;
    } else if (length > 0 && !memchr(text, '=', length)) {
        TakeSearchBase(named, r->base, r->baseLength);  // a mail domain
    } else if (length > 0) {
        size_t position = 0;
        DNComponent first;
        const char *dn = text;
        size_t dnLength = length;
        if (ReadDNComponent(text, length, &position, &first) && !first.moreOfRDN &&
            IsCommonNameType(first.type) && first.valueLength > 0) {
            /* An entry's name: its parent is what the names end with. */
            b->namesEntry = 1;
            memcpy(b->entry, first.value, first.valueLength + 1);
            b->entryLength = first.valueLength;
            while (position < length && text[position] == ' ') position++;
            dn = text + position;
            dnLength = length - position;
        }
        if (dnLength > 0) {
            if (!IsDistinguishedName(dn, dnLength) || dnLength >= BASE_DN_SIZE ||
                (IsCommonNameType(first.type) && !b->namesEntry)) {
                b->known = 0;
            } else {
                DNComponent top;
                size_t at = 0;
                ReadDNComponent(dn, dnLength, &at, &top);
                /* Entries hold no entries: cn=a,cn=b names nothing. */
                if (b->namesEntry && IsCommonNameType(top.type)) b->known = 0;
                b->suffix = dn;
                b->suffixLength = dnLength;
                DomainFromDNComponents(dn, dnLength, named, sizeof named);
            }
        }
    }
    if (bound[0]) {
        /* A bound user's domain restricts whatever the base says; a base
         * in another domain then holds none of the entries shown. */
        CopyText(b->domain, sizeof b->domain, bound);
        if (named[0] && !EqualsIgnoreCase(named, bound)) b->known = 0;
    } else {
        CopyText(b->domain, sizeof b->domain, named);
    }
}
