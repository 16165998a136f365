// The search base: a client's baseObject turned into the mail domain that
// the connection's directory entries are restricted to, or into nothing.
//
// Clients are set up with a base in DN form (dc=acme,dc=example, o=ACME)
// and read an entry back by its DN (cn=ksmit).  Taken as a mail domain,
// such a text matches no user's domain and would hide every directory user
// for the rest of the connection.  A base only of dc= parts spells its
// domain; any other DN restricts nothing, as "c=us" never did.
#include "search/search_base.h"

#include <string.h>

#include "dn_escape.h"
#include "text.h"
#include "wire/ldap.h"

namespace {

// The domainComponent attribute under its three names.
int IsDomainComponentType(const char *type) {
    return EqualsIgnoreCase(type, "dc") || EqualsIgnoreCase(type, "domainComponent") ||
           strcmp(type, "0.9.2342.19200300.100.1.25") == 0;
}

}  // namespace

int DomainFromDNComponents(const char *dn, size_t length, char *domain, size_t size) {
    if (size == 0) return 0;
    domain[0] = 0;
    size_t used = 0;
    size_t position = 0;
    int parts = 0;
    while (position < length) {
        DNComponent part;
        if (!ReadDNComponent(dn, length, &position, &part) || part.moreOfRDN ||
            !IsDomainComponentType(part.type) || part.valueLength == 0 ||
            memchr(part.value, 0, part.valueLength) || memchr(part.value, '.', part.valueLength)) {
            domain[0] = 0;
            return 0;
        }
        // The domain is cut to the buffer, as a long mail-domain base is.
        size_t room = size - 1 - used;
        if (parts > 0 && room > 0) {
            domain[used++] = '.';
            room--;
        }
        size_t n = part.valueLength < room ? part.valueLength : room;
        memcpy(domain + used, part.value, n);
        used += n;
        parts++;
    }
    domain[used] = 0;
    return parts > 0 ? 1 : 0;
}

void TakeSearchBase(char *baseDN, const unsigned char *value, int length) {
    if (baseDN[0] != 0) return;
    if (length < 0) length = 0;
    // A NUL in the value ends the text, as it always has.
    const void *nul = memchr(value, 0, (size_t)length);
    size_t textLength = nul ? (size_t)((const unsigned char *)nul - value) : (size_t)length;
    const char *text = (const char *)value;

    if (!memchr(text, '=', textLength)) {
        size_t n = textLength < BASE_DN_SIZE - 1 ? textLength : BASE_DN_SIZE - 1;
        memcpy(baseDN, text, n);
        baseDN[n] = 0;
        return;
    }
    if (!DomainFromDNComponents(text, textLength, baseDN, BASE_DN_SIZE)) baseDN[0] = 0;
}
