// The subschema entry: a fixed list of definitions, written as RFC 4519
// and RFC 4524 give them for the attributes the agent serves.  The class
// is inetOrgPerson by name and number, the one clients look for, holding
// just what the agent's entries may carry: a directory user with a privacy
// level shows only some of the attributes, so all of them are MAY.
#include "protocol/subschema.h"

#include <string.h>

#include "dn_escape.h"
#include "protocol/fixed_entry.h"
#include "text.h"
#include "wire/ber_reader.h"
#include "wire/ldap.h"
#include "wire/result.h"

const char *const SubschemaAttributeTypes[] = {
    "( 2.5.4.0 NAME 'objectClass' EQUALITY objectIdentifierMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.38 )",
    "( 2.5.4.41 NAME 'name' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )",
    "( 2.5.4.3 NAME ( 'cn' 'commonName' ) SUP name )",
    "( 2.5.4.4 NAME ( 'sn' 'surname' ) SUP name )",
    "( 2.5.4.42 NAME ( 'givenName' 'gn' ) SUP name )",
    "( 0.9.2342.19200300.100.1.3 NAME ( 'mail' 'rfc822Mailbox' ) EQUALITY caseIgnoreIA5Match "
    "SUBSTR caseIgnoreIA5SubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.26{256} )",
    "( 2.5.4.20 NAME 'telephoneNumber' EQUALITY telephoneNumberMatch "
    "SUBSTR telephoneNumberSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.50 )",
    "( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )",
    "( 0.9.2342.19200300.100.1.1 NAME ( 'uid' 'userid' ) EQUALITY caseIgnoreMatch "
    "SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15{256} )",
    "( 2.5.18.10 NAME 'subschemaSubentry' EQUALITY distinguishedNameMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.12 SINGLE-VALUE NO-USER-MODIFICATION "
    "USAGE directoryOperation )",
    // Never sent, but asked for with the schema by clients that check
    // every attribute they ask for against it (python's ldap3).
    "( 2.5.18.1 NAME 'createTimestamp' EQUALITY generalizedTimeMatch "
    "ORDERING generalizedTimeOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE "
    "NO-USER-MODIFICATION USAGE directoryOperation )",
    "( 2.5.18.2 NAME 'modifyTimestamp' EQUALITY generalizedTimeMatch "
    "ORDERING generalizedTimeOrderingMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE "
    "NO-USER-MODIFICATION USAGE directoryOperation )",
    "( 2.5.21.5 NAME 'attributeTypes' EQUALITY objectIdentifierFirstComponentMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.3 USAGE directoryOperation )",
    "( 2.5.21.6 NAME 'objectClasses' EQUALITY objectIdentifierFirstComponentMatch "
    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.37 USAGE directoryOperation )",
    nullptr,
};

const char *const SubschemaObjectClasses[] = {
    "( 2.5.6.0 NAME 'top' ABSTRACT MUST objectClass )",
    "( 2.5.20.1 NAME 'subschema' AUXILIARY MAY ( attributeTypes $ objectClasses ) )",
    "( 2.16.840.1.113730.3.2.2 NAME 'inetOrgPerson' "
    "DESC 'a person of the address book, with what this agent serves of one' SUP top "
    "STRUCTURAL MAY ( cn $ sn $ givenName $ mail $ telephoneNumber $ o $ uid ) )",
    nullptr,
};

namespace {

const char *const kObjectClassValues[] = {"top", "subschema", nullptr};
const char *const kCnValues[] = {"Subschema", nullptr};

const FixedAttribute kSubschemaEntry[] = {
    {"objectClass", kObjectClassValues},
    {"cn", kCnValues},
    {"attributeTypes", SubschemaAttributeTypes},
    {"objectClasses", SubschemaObjectClasses},
};
const int kSubschemaAttributes = (int)(sizeof kSubschemaEntry / sizeof kSubschemaEntry[0]);

/* The names the entry's attributes go by in filters. */
const char *const kCnNames[] = {"cn", "commonName", "2.5.4.3", nullptr};

int IsOneOf(const char *text, const char *const *list) {
    for (int i = 0; list[i]; i++) {
        if (EqualsIgnoreCase(text, list[i])) return 1;
    }
    return 0;
}

/* Copies an element's content into out (size bytes, NUL-terminated); 0
 * when it does not fit or holds a NUL. */
int TakeText(const unsigned char *bytes, int length, char *out, size_t size) {
    if (length < 0 || (size_t)length >= size || memchr(bytes, 0, (size_t)length)) return 0;
    memcpy(out, bytes, (size_t)length);
    out[length] = 0;
    return 1;
}

/* 1 when base (length bytes) names the subschema entry: one RDN, cn (by
 * any of its names) equal to "Subschema" ignoring case. */
int NamesSubschema(const unsigned char *base, int length) {
    DNComponent part;
    size_t position = 0;
    if (!ReadDNComponent((const char *)base, (size_t)length, &position, &part)) return 0;
    return position == (size_t)length && !part.moreOfRDN && IsOneOf(part.type, kCnNames) &&
           EqualsIgnoreCase(part.value, "Subschema");
}

/* Whether the filter at p (ending at most at end) lets the entry through. */
int FilterTakesEntry(Connection *c, unsigned char *buffer, int p, int end) {
    if (p >= end) return 0;
    int tag = buffer[p];
    int length = 0;
    if (!ReadElementWithin(c, buffer, tag, end, &length, &p)) return 0;
    char type[DN_TYPE_MAX + 1];
    if (tag == LDAP_TAG_FILTER_PRESENT) {
        if (!TakeText(buffer + p, length, type, sizeof type)) return 0;
        if (IsOneOf(type, kCnNames)) return 1;
        for (int i = 0; i < kSubschemaAttributes; i++) {
            if (EqualsIgnoreCase(type, kSubschemaEntry[i].type)) return 1;
        }
        return 0;
    }
    if (tag != LDAP_TAG_FILTER_EQUALITY) return 1;
    int filterEnd = p + length;
    char value[DN_VALUE_MAX + 1];
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, filterEnd, &length, &p) ||
        !TakeText(buffer + p, length, type, sizeof type))
        return 0;
    p += length;
    if (!ReadElementWithin(c, buffer, LDAP_TAG_OCTET_STRING, filterEnd, &length, &p) ||
        !TakeText(buffer + p, length, value, sizeof value))
        return 0;
    if (EqualsIgnoreCase(type, "objectClass")) return IsOneOf(value, kObjectClassValues);
    return IsOneOf(type, kCnNames) && IsOneOf(value, kCnValues);
}

}  // namespace

int AnswerSubschema(Connection *c, int messageID, int position) {
    FixedEntryRequest request;
    if (!ReadFixedEntryRequest(c, position, &request) ||
        !NamesSubschema(request.base, request.baseLength) ||
        request.scope != LDAP_SEARCH_SCOPE_BASE)
        return 0;
    if (FilterTakesEntry(c, RequestBytes(c), request.filter, request.end))
        QueueFixedEntry(c, messageID, SUBSCHEMA_DN, kSubschemaEntry, kSubschemaAttributes);
    SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_SUCCESS, nullptr, messageID, nullptr);
    return 1;
}
