// The string form of distinguished names: values escaped on the way out,
// parts read (and unescaped) on the way in.  Clients parse the names the
// agent returns with strict RFC 4514 readers (python-ldap's str2dn,
// ldapjs): one raw "," in a surname such as "Doe, Jr." made them reject the
// whole search.
#include "dn_escape.h"

#include <string.h>

namespace {

// The characters that always take a backslash inside an RDN value.  "=" is
// not required by the grammar, but some readers split at the first "="
// they meet, so it is escaped too.
inline int IsSpecial(unsigned char ch) {
    switch (ch) {
        case ',':
        case '+':
        case '"':
        case '\\':
        case '<':
        case '>':
        case ';':
        case '=':
            return 1;
        default:
            return 0;
    }
}

inline int HexValue(unsigned char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// Bytes that value[i] takes once escaped.
inline size_t EscapedWidth(const unsigned char *value, size_t length, size_t i) {
    unsigned char ch = value[i];
    if (ch == 0) return 3;  // \00
    if (IsSpecial(ch)) return 2;
    if (i == 0 && (ch == '#' || ch == ' ')) return 2;
    if (i == length - 1 && ch == ' ') return 2;
    return 1;
}

inline int IsBlank(char ch) { return ch == ' '; }

}  // namespace

int DNValueNeedsEscape(const char *value, size_t length) {
    if (length == 0) return 0;
    const unsigned char *v = (const unsigned char *)value;
    if (v[0] == '#' || v[0] == ' ' || v[length - 1] == ' ') return 1;
    for (size_t i = 0; i < length; i++) {
        if (v[i] == 0 || IsSpecial(v[i])) return 1;
    }
    return 0;
}

size_t EscapedDNValueLength(const char *value, size_t length) {
    const unsigned char *v = (const unsigned char *)value;
    size_t total = 0;
    for (size_t i = 0; i < length; i++) total += EscapedWidth(v, length, i);
    return total;
}

size_t EscapeDNValue(char *dst, const char *value, size_t length) {
    const unsigned char *v = (const unsigned char *)value;
    size_t out = 0;
    for (size_t i = 0; i < length; i++) {
        size_t width = EscapedWidth(v, length, i);
        if (width == 1) {
            dst[out++] = (char)v[i];
        } else if (width == 2) {
            dst[out++] = '\\';
            dst[out++] = (char)v[i];
        } else {
            dst[out++] = '\\';
            dst[out++] = '0';
            dst[out++] = '0';
        }
    }
    return out;
}

int ReadDNComponent(const char *dn, size_t length, size_t *position, DNComponent *part) {
    size_t p = *position;
    while (p < length && IsBlank(dn[p])) p++;
    size_t typeStart = p;
    while (p < length && dn[p] != '=' && dn[p] != ',' && dn[p] != '+' && !IsBlank(dn[p])) p++;
    size_t typeLength = p - typeStart;
    if (typeLength == 0 || typeLength > DN_TYPE_MAX) return 0;
    memcpy(part->type, dn + typeStart, typeLength);
    part->type[typeLength] = 0;
    while (p < length && IsBlank(dn[p])) p++;
    if (p >= length || dn[p] != '=') return 0;
    p++;
    while (p < length && IsBlank(dn[p])) p++;
    if (p < length && (dn[p] == '#' || dn[p] == '"')) return 0;

    // The value runs to the first unescaped "," or "+"; blanks before that
    // separator are dropped unless escaped.
    size_t n = 0;
    size_t kept = 0;  // length up to the last byte that is not an unescaped blank
    while (p < length && dn[p] != ',' && dn[p] != '+') {
        unsigned char ch = (unsigned char)dn[p];
        int escaped = 0;
        if (ch == '\\') {
            if (p + 1 >= length) return 0;
            int high = HexValue((unsigned char)dn[p + 1]);
            int low = p + 2 < length ? HexValue((unsigned char)dn[p + 2]) : -1;
            if (high >= 0 && low >= 0) {
                ch = (unsigned char)(high * 16 + low);
                p += 3;
            } else if (high >= 0) {
                return 0;  // half a hex pair
            } else {
                ch = (unsigned char)dn[p + 1];
                p += 2;
            }
            escaped = 1;
        } else {
            p++;
        }
        if (n >= DN_VALUE_MAX) return 0;
        part->value[n++] = (char)ch;
        if (escaped || ch != ' ') kept = n;
    }
    part->valueLength = kept;
    part->value[kept] = 0;
    part->moreOfRDN = p < length && dn[p] == '+';
    if (p < length) p++;
    *position = p;
    return 1;
}
