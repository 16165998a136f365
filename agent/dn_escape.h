/*
 * dn_escape.h - the string form of distinguished names (RFC 4514): the
 * escaping of an attribute value that goes into a DN the agent writes
 * (the objectName of its entries, the "dn:" lines of the LDIF export), and
 * the reading of the attribute=value parts of a DN a client sends.
 *
 * Pure functions on caller-owned buffers; safe on any thread.
 *
 * libldap's ldap_dn2str and ldap_str2dn are not used here: ldap_dn2str
 * writes every special as a hex pair ("Doe\2C Jr.", and without
 * LDAP_DN_PRETTY UTF-8 as hex too) where these names have always gone out
 * as "Doe\, Jr.", ldap_str2dn takes the "#"-encoded values that are
 * refused here, and both allocate for every name, one per entry sent.
 * libldap's reader is what the tests read the returned names back with.
 */
#ifndef PINDAR_DN_ESCAPE_H
#define PINDAR_DN_ESCAPE_H

#include <stddef.h>

/* 1 when value (length bytes) must be escaped to stand as an RDN value:
 * it holds one of , + " \ < > ; = or a NUL, begins with "#" or a blank, or
 * ends with a blank.  0 for the plain names that make up nearly every
 * entry, which then go out byte for byte. */
int DNValueNeedsEscape(const char *value, size_t length);

/* Length of value once escaped (without terminator). */
size_t EscapedDNValueLength(const char *value, size_t length);

/* Writes value, escaped, to dst, which has room for
 * EscapedDNValueLength(value, length) bytes; no terminator is added.
 * Returns the bytes written.  Specials get a backslash in front, a NUL
 * becomes \00. */
size_t EscapeDNValue(char *dst, const char *value, size_t length);

/* Longest attribute type and value ReadDNComponent takes (bytes, without
 * terminator). */
#define DN_TYPE_MAX 63
#define DN_VALUE_MAX 255

/* One attribute=value part of a DN, value unescaped. */
struct DNComponent {
    char type[DN_TYPE_MAX + 1];
    char value[DN_VALUE_MAX + 1];
    size_t valueLength;
    /* 1 when the part was followed by "+": another value of the same RDN. */
    int moreOfRDN;
};

/* Reads the part of dn (length bytes) that starts at *position: blanks
 * around the type, the "=" and the value are allowed (RFC 2253 writers put
 * them after commas), a value's \XX and \c escapes are undone.  On 1,
 * *position is past the "," or "+" that ended the part (or at length), and
 * part holds it.  0 for a text that is not in that form: no "=", an empty
 * type, a "#"-encoded or quoted value, a bad escape, a type or value too
 * long, or an empty text.  Nothing is allocated. */
int ReadDNComponent(const char *dn, size_t length, size_t *position, DNComponent *part);

#endif
