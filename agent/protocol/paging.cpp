// Simple paged results: the page window of a search, its cookie, and the
// control on the SearchResultDone.
#include "protocol/paging.h"

#include "protocol/controls.h"
#include "protocol/ldap.h"
#include "protocol/result.h"

/* A cookie: the paging round (4 octets) and the first entry of the next
 * page (4 octets), both big-endian. */
#define COOKIE_SIZE 8

namespace {

void PutNumber(unsigned char *p, unsigned int v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

unsigned int GetNumber(const unsigned char *p) {
    return ((unsigned int)p[0] << 24) | ((unsigned int)p[1] << 16) | ((unsigned int)p[2] << 8) |
           p[3];
}

/* realSearchControlValue: SEQUENCE { size 0 (not known), cookie }. */
int SendPageControl(Connection *c, int messageID, int resultCode, const unsigned char *cookie,
                    int cookieLength) {
    unsigned char value[7 + COOKIE_SIZE];
    value[0] = LDAP_TAG_SEQUENCE;
    value[1] = (unsigned char)(5 + cookieLength);
    value[2] = LDAP_TAG_INTEGER;
    value[3] = 1;
    value[4] = 0;
    value[5] = LDAP_TAG_OCTET_STRING;
    value[6] = (unsigned char)cookieLength;
    for (int i = 0; i < cookieLength; i++) value[7 + i] = cookie[i];
    return SendResultWithControl(c, LDAP_TAG_SEARCH_DONE, resultCode, nullptr, messageID,
                                 LDAP_OID_PAGED_RESULTS, value, 7 + cookieLength);
}

}  // namespace

int BeginPagedSearch(Connection *c, int messageID, int position) {
    c->pageSize = 0;
    c->pageFirst = 0;
    c->pageEntries = 0;
    RequestControls controls;
    if (!ReadRequestControls(c, position, &controls)) return 0;
    if (!controls.paged) {
        c->pagingRound++;  // a search that is not paged ends any paging
        return 1;
    }
    if (controls.cookieLength == 0) {
        c->pagingRound++;  // a new paged search
    } else if (controls.cookieLength != COOKIE_SIZE ||
               GetNumber(controls.cookie) != c->pagingRound ||
               GetNumber(controls.cookie + 4) > 0x7fffffff) {
        SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_UNWILLING_TO_PERFORM,
                   "paged results cookie is not valid", messageID, nullptr);
        return 0;
    } else {
        c->pageFirst = (int)GetNumber(controls.cookie + 4);
    }
    if (controls.pageSize == 0) {
        // The client gives up the paging: no entries, an empty cookie.
        c->pagingRound++;
        SendPageControl(c, messageID, LDAP_RESULT_SUCCESS, nullptr, 0);
        return 0;
    }
    // The page never reaches past the largest entry count.
    int room = 0x7fffffff - c->pageFirst;
    c->pageSize = controls.pageSize < room ? controls.pageSize : room;
    return 1;
}

int SendSearchDone(Connection *c, int messageID, int resultCode) {
    if (c->pageSize <= 0)
        return SendResult(c, LDAP_TAG_SEARCH_DONE, resultCode, nullptr, messageID, nullptr);
    int next = c->pageFirst + c->pageSize;
    int more = c->pageEntries > next && resultCode == LDAP_RESULT_SUCCESS;
    c->pageSize = 0;
    if (!more) {
        c->pagingRound++;  // the last page: nothing continues it
        return SendPageControl(c, messageID, resultCode, nullptr, 0);
    }
    unsigned char cookie[COOKIE_SIZE];
    PutNumber(cookie, c->pagingRound);
    PutNumber(cookie + 4, (unsigned int)next);
    return SendPageControl(c, messageID, resultCode, cookie, COOKIE_SIZE);
}
