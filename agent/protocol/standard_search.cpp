// The standard search mode: a search answered the way LDAP clients expect
// of a directory, within what the address book can answer.
//
// Mail clients with a fixed configuration read one entry back by its DN
// (scope base), look a sender up by mail address with an equality filter,
// ask for a few attributes or for none, and stop after sizeLimit entries.
// The default mode ignores all of that on purpose; with bit 64 of
// "Velmora:LDAP Options" it is honoured.  The privacy level, disabled
// users, the domain restriction, the candidate limit and the personal book
// stay exactly as in the default mode: entries still go through
// SendUserEntry and SendPersonalEntry.
//
// An equality filter is looked up as an exact name in the UID file, which
// holds short names, given names, surnames and full names.  Each candidate
// remembers which assertions collected it, and the entry is sent only when
// one of them holds for the user's own values: so (sn=Smith) does not
// return a user whose given name is Smith, and a mail address, which the
// UID file does not hold, is found through the names it is made of.
#include "protocol/standard_search.h"

#include <stddef.h>
#include <string.h>

#include "dn_escape.h"
#include "globals.h"
#include "messaging.h"
#include "protocol/ber_reader.h"
#include "protocol/candidates.h"
#include "protocol/search.h"
#include "store/address_book.h"
#include "text.h"

/* Personal address-book fields, as entries.cpp reads them. */
#define PERSONAL_FIELD_MAIL 1
#define PERSONAL_FIELD_GIVEN 2
#define PERSONAL_FIELD_SURNAME 3
/* Fields 1 to 8 are what a personal entry is looked up by. */
#define PERSONAL_LOOKUP_FIELDS 8

/* Longest attribute description in the attribute list that is compared. */
#define ATTRIBUTE_NAME_MAX 63

namespace {

struct AttributeName {
    const char *name;
    int assertion;      /* AssertionAttribute, 0 when not looked up */
    unsigned selection; /* ENTRY_ATTRIBUTE_ bit, 0 when never sent */
};

/* The names clients use for the attributes of the fixed set, and the uid
 * that equality filters look short names up by. */
const AttributeName kAttributeNames[] = {
    {"cn", ASSERT_CN, ENTRY_ATTRIBUTE_CN},
    {"commonName", ASSERT_CN, ENTRY_ATTRIBUTE_CN},
    {"2.5.4.3", ASSERT_CN, ENTRY_ATTRIBUTE_CN},
    {"sn", ASSERT_SN, ENTRY_ATTRIBUTE_SN},
    {"surname", ASSERT_SN, ENTRY_ATTRIBUTE_SN},
    {"2.5.4.4", ASSERT_SN, ENTRY_ATTRIBUTE_SN},
    {"givenName", ASSERT_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {"gn", ASSERT_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {"2.5.4.42", ASSERT_GIVEN_NAME, ENTRY_ATTRIBUTE_GIVEN_NAME},
    {"mail", ASSERT_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {"rfc822Mailbox", ASSERT_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {"0.9.2342.19200300.100.1.3", ASSERT_MAIL, ENTRY_ATTRIBUTE_MAIL},
    {"uid", ASSERT_UID, 0},
    {"userid", ASSERT_UID, 0},
    {"0.9.2342.19200300.100.1.1", ASSERT_UID, 0},
    {"telephoneNumber", 0, ENTRY_ATTRIBUTE_TELEPHONE},
    {"2.5.4.20", 0, ENTRY_ATTRIBUTE_TELEPHONE},
    {"o", 0, ENTRY_ATTRIBUTE_O},
    {"organizationName", 0, ENTRY_ATTRIBUTE_O},
    {"2.5.4.10", 0, ENTRY_ATTRIBUTE_O},
};

const AttributeName *FindAttribute(const unsigned char *text, int length) {
    if (length <= 0 || length > ATTRIBUTE_NAME_MAX) return nullptr;
    char name[ATTRIBUTE_NAME_MAX + 1];
    memcpy(name, text, (size_t)length);
    name[length] = 0;
    if (memchr(name, 0, (size_t)length)) return nullptr;
    for (const AttributeName &a : kAttributeNames) {
        if (EqualsIgnoreCase(name, a.name)) return &a;
    }
    return nullptr;
}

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

/* 1 when the two texts are equal ignoring ASCII letter case. */
int EqualSpansIgnoreCase(const char *a, size_t aLength, const char *b, size_t bLength) {
    if (aLength != bLength) return 0;
    for (size_t i = 0; i < aLength; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x = (unsigned char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = (unsigned char)(y - 'A' + 'a');
        if (x != y) return 0;
    }
    return 1;
}

int EqualsIgnoreCaseLength(const char *a, size_t aLength, const char *b) {
    return EqualSpansIgnoreCase(a, aLength, b, strlen(b));
}

/* Marks the candidates appended since from with checks. */
void MarkCandidates(Connection *c, int from, unsigned short checks) {
    StandardSearch *s = c->standard;
    for (int i = from; i < c->candidateCount; i++) s->checks[i] |= checks;
}

void CollectEqualNames(Connection *c, const char *name, unsigned short checks) {
    if (!c->candidates || c->candidateCount >= CANDIDATE_LIST_SIZE || !name[0]) return;
    int from = c->candidateCount;
    c->candidateCount += ScanNameEqual(&c->indexGeneration, name, c->candidates + c->candidateCount,
                                       CANDIDATE_LIST_SIZE - c->candidateCount);
    MarkCandidates(c, from, checks);
}

/* Copies the text of value before the first stop character (at most
 * SEARCH_TERM_MAX bytes). */
void CopyBefore(char *dst, const char *value, const char *stops) {
    size_t n = strcspn(value, stops);
    if (n > SEARCH_TERM_MAX) n = SEARCH_TERM_MAX;
    memcpy(dst, value, n);
    dst[n] = 0;
}

/* The names that may lead to an entry whose attribute equals value. */
void CollectAssertion(Connection *c, int index) {
    StandardSearch *s = c->standard;
    const SearchAssertion *a = &s->assertions[index];
    unsigned short checks = (unsigned short)(1u << index);
    char name[SEARCH_TERM_MAX + 1];

    CollectEqualNames(c, a->value, checks);
    if (a->attribute == ASSERT_CN) {
        /* A cn made of the given name and the surname is no stored name;
         * its first word is. */
        CopyBefore(name, a->value, " ");
        if (strcmp(name, a->value) != 0) CollectEqualNames(c, name, checks);
    } else if (a->attribute == ASSERT_MAIL) {
        /* A stored address leads to its user (MSGFindUser knows the
         * addresses); a derived one is the short name at a domain. */
        char userName[DDB_MAX_NAME];
        unsigned int address = 0;
        if (MSGFindUser(a->value, userName, nullptr, &address, nullptr)) {
            userName[DDB_MAX_NAME - 1] = 0;
            const char *slash = strrchr(userName, '\\');
            CopyBefore(name, slash ? slash + 1 : userName, "");
            CollectEqualNames(c, name, checks);
        }
        CopyBefore(name, a->value, "@");
        if (strchr(a->value, '@')) CollectEqualNames(c, name, checks);
    }

    /* Personal entries are compared here, field by field. */
    DDBValueStruct *book = c->personalBook;
    if (!book || !c->personalCandidates) return;
    for (unsigned int i = 0; i < book->count && c->personalCount < CANDIDATE_LIST_SIZE; i++) {
        if (book->values[i] && PersonalValueEquals(book->values[i], a->attribute, a->value))
            c->personalCandidates[c->personalCount++] = i + 1;
    }
}

/* Scope base: the one entry whose DN the agent returned, cn=<short name>
 * or a personal entry's cn=<given name> <surname>. */
void CollectBaseEntry(Connection *c, StandardSearch *s, const unsigned char *base, int length) {
    size_t position = 0;
    DNComponent part;
    if (!ReadDNComponent((const char *)base, (size_t)length, &position, &part) ||
        position != (size_t)length || part.moreOfRDN || !EqualsIgnoreCase(part.type, "cn") ||
        part.valueLength == 0 || memchr(part.value, 0, part.valueLength))
        return;
    s->assertions[0].attribute = ASSERT_UID;
    CopyText(s->assertions[0].value, sizeof s->assertions[0].value, part.value);
    s->assertionCount = 1;
    CollectEqualNames(c, part.value, 1);

    DDBValueStruct *book = c->personalBook;
    if (!book || !c->personalCandidates) return;
    for (unsigned int i = 0; i < book->count && c->personalCount < CANDIDATE_LIST_SIZE; i++) {
        if (book->values[i] && PersonalValueEquals(book->values[i], ASSERT_CN, part.value))
            c->personalCandidates[c->personalCount++] = i + 1;
    }
}

/* The attribute list after the filter: which of the fixed set to send. */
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
            /* "1.1" asks for no attributes; it, "+" and names the agent
             * does not send select nothing. */
            const AttributeName *a = FindAttribute(buffer + p, length);
            if (a) selection |= a->selection;
        }
        p += length;
    }
    return selection;
}

}  // namespace

int ReadStandardFields(Connection *c, int *p, StandardSearch *s) {
    unsigned char *buffer = RequestBytes(c);
    int length = 0;
    memset(s, 0, offsetof(StandardSearch, checks));
    s->attributes = ENTRY_ATTRIBUTES_ALL;
    s->currentChecks = CANDIDATE_CHECK_NONE;

    if (!ReadElement(c, buffer, LDAP_TAG_ENUMERATED, &length, p)) return 0;
    s->scope = ReadIntegerValue(buffer + *p, length);
    *p += length;
    if (!ReadElement(c, buffer, LDAP_TAG_ENUMERATED, &length, p))  // derefAliases
        return 0;
    *p += length;
    if (!ReadElement(c, buffer, LDAP_TAG_INTEGER, &length, p)) return 0;
    s->sizeLimit = ReadIntegerValue(buffer + *p, length);
    if (s->sizeLimit < 0) s->sizeLimit = 0;
    *p += length;
    if (!ReadElement(c, buffer, LDAP_TAG_INTEGER, &length, p))  // timeLimit
        return 0;
    *p += length;
    if (!ReadElement(c, buffer, LDAP_TAG_BOOLEAN, &length, p)) return 0;
    s->typesOnly = length > 0 && buffer[*p] != 0;
    *p += length;
    return 1;
}

void CollectStandardCandidates(Connection *c, StandardSearch *s, int p, const unsigned char *base,
                               int length) {
    memset(s->checks, 0, sizeof s->checks);
    int limit = HeldRequestEnd(c);
    /* The filter's own length, so that the attribute list after it is
     * found whatever kind of filter it is. */
    int filterEnd = -1;
    int q = p;
    int filterLength;
    if (p < limit &&
        ReadElementWithin(c, RequestBytes(c), RequestBytes(c)[p], limit, &filterLength, &q))
        filterEnd = q + filterLength;

    if (s->scope == LDAP_SEARCH_SCOPE_BASE)
        CollectBaseEntry(c, s, base, length);
    else
        ParseFilter(c, p);
    if (filterEnd >= 0) s->attributes = ReadAttributeSelection(c, filterEnd, limit);
}

void CollectStandardTerm(Connection *c, const char *term) {
    int from = c->candidateCount;
    CollectCandidates(c, term);
    MarkCandidates(c, from, CANDIDATE_CHECK_NONE);
}

int WalkEqualityFilter(Connection *c, int position, int limit) {
    unsigned char *buffer = RequestBytes(c);
    int length;
    int p = position;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_FILTER_EQUALITY, limit, &length, &p)) return 0;
    int end = p + length;
    int whole = end - position;

    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return whole;
    const AttributeName *attribute = FindAttribute(buffer + p, length);
    p += length;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, end, &length, &p)) return whole;
    StandardSearch *s = c->standard;
    if (!attribute || !attribute->assertion || length > SEARCH_TERM_MAX || length == 0 ||
        memchr(buffer + p, 0, (size_t)length) || s->assertionCount >= STANDARD_ASSERTION_MAX)
        return whole;

    int index = s->assertionCount++;
    s->assertions[index].attribute = attribute->assertion;
    memcpy(s->assertions[index].value, buffer + p, (size_t)length);
    s->assertions[index].value[length] = 0;
    CollectAssertion(c, index);
    return whole;
}

void MergeStandardDuplicates(Connection *c) {
    StandardSearch *s = c->standard;
    unsigned int *list = c->candidates;
    int count = c->candidateCount < CANDIDATE_LIST_SIZE ? c->candidateCount : CANDIDATE_LIST_SIZE;
    for (int i = 0; i < count; i++) {
        if (list[i] == 0) continue;
        for (int k = i + 1; k < count; k++) {
            if (list[k] == list[i]) {
                s->checks[i] |= s->checks[k];
                list[k] = 0;
            }
        }
    }
}

void SelectStandardCandidate(Connection *c, unsigned int uid) {
    StandardSearch *s = c->standard;
    s->currentChecks = 0;
    int count = c->candidateCount < CANDIDATE_LIST_SIZE ? c->candidateCount : CANDIDATE_LIST_SIZE;
    for (int i = 0; i < count; i++) {
        if (c->candidates[i] == uid) {
            s->currentChecks = s->checks[i];
            return;
        }
    }
}

int StandardEntryMatches(const StandardSearch *s, const char *shortName, const char *mail,
                         const char *given, size_t givenLength, const char *surname, const char *cn,
                         size_t cnLength) {
    for (int i = 0; i < s->assertionCount; i++) {
        if (!(s->currentChecks & (1u << i))) continue;
        const SearchAssertion *a = &s->assertions[i];
        int holds = 0;
        switch (a->attribute) {
            case ASSERT_CN:
                holds = EqualsIgnoreCaseLength(cn, cnLength, a->value) ||
                        EqualsIgnoreCase(shortName, a->value);
                break;
            case ASSERT_SN:
                holds = surname && EqualsIgnoreCase(surname, a->value);
                break;
            case ASSERT_GIVEN_NAME:
                holds = EqualsIgnoreCaseLength(given, givenLength, a->value);
                break;
            case ASSERT_MAIL:
                holds = EqualsIgnoreCase(mail, a->value);
                break;
            case ASSERT_UID:
                holds = EqualsIgnoreCase(shortName, a->value);
                break;
        }
        if (holds) return 1;
    }
    return 0;
}

int PersonalValueEquals(const char *value, int attribute, const char *assertion) {
    const char *field[PERSONAL_LOOKUP_FIELDS + 1];
    size_t fieldLength[PERSONAL_LOOKUP_FIELDS + 1];
    const char *p = value;
    for (int k = 0; k <= PERSONAL_LOOKUP_FIELDS; k++) {
        const char *cr = strchr(p, '\r');
        field[k] = p;
        fieldLength[k] = cr ? (size_t)(cr - p) : strlen(p);
        p = cr ? cr + 1 : p + fieldLength[k];
    }
    switch (attribute) {
        case ASSERT_MAIL:
            return EqualsIgnoreCaseLength(field[PERSONAL_FIELD_MAIL],
                                          fieldLength[PERSONAL_FIELD_MAIL], assertion);
        case ASSERT_GIVEN_NAME:
            return EqualsIgnoreCaseLength(field[PERSONAL_FIELD_GIVEN],
                                          fieldLength[PERSONAL_FIELD_GIVEN], assertion);
        case ASSERT_SN:
            return EqualsIgnoreCaseLength(field[PERSONAL_FIELD_SURNAME],
                                          fieldLength[PERSONAL_FIELD_SURNAME], assertion);
        case ASSERT_CN: {
            /* The cn of a personal entry is "<given name> <surname>". */
            size_t g = fieldLength[PERSONAL_FIELD_GIVEN], n = fieldLength[PERSONAL_FIELD_SURNAME];
            size_t total = strlen(assertion);
            return total == g + 1 + n && assertion[g] == ' ' &&
                   EqualSpansIgnoreCase(field[PERSONAL_FIELD_GIVEN], g, assertion, g) &&
                   EqualSpansIgnoreCase(field[PERSONAL_FIELD_SURNAME], n, assertion + g + 1, n);
        }
        default:
            return 0;  // personal entries have no short name
    }
}

int StandardRoomForEntry(StandardSearch *s) {
    if (s->sizeLimit > 0 && s->sent >= s->sizeLimit) {
        s->limitExceeded = 1;
        return 0;
    }
    return 1;
}

int StandardResultCode(const StandardSearch *s, const unsigned char *base, int length) {
    (void)base;
    if (s->limitExceeded) return LDAP_RESULT_SIZE_LIMIT_EXCEEDED;
    /* A base that names no entry the agent has: noSuchObject, as a
     * directory answers for a DN it does not hold. */
    if (s->scope == LDAP_SEARCH_SCOPE_BASE && length > 0 && s->sent == 0)
        return LDAP_RESULT_NO_SUCH_OBJECT;
    return LDAP_RESULT_SUCCESS;
}
