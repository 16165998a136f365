// Simple paged results: the cookie, the page window, and the control on
// the SearchResultDone.
#include "search/paging.h"

#include <stdlib.h>
#include <string.h>

#include "wire/controls.h"
#include "wire/ldap.h"
#include "wire/result.h"

thread_local uint64_t EntriesNotCounted = 0;

namespace {

void CountQueuedEntries(void) {
    if (EntriesNotCounted == 0) return;
    CountMetrics(METRIC_LDAP_ENTRIES_SENT, EntriesNotCounted);
    EntriesNotCounted = 0;
}

void PutNumber(unsigned char *p, unsigned int v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

uint64_t Digest(const unsigned char *bytes, int length) {
    uint64_t h = 14695981039346656037ULL;
    for (int i = 0; i < length; i++) {
        h ^= bytes[i];
        h *= 1099511628211ULL;
    }
    return h;
}

/* realSearchControlValue: SEQUENCE { size 0 (not known), cookie }. */
int SendPageControl(Connection *c, int messageID, int resultCode, const unsigned char *cookie,
                    int cookieLength) {
    unsigned char value[7 + PAGING_COOKIE_SIZE];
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

/* The paging ends: its cookie is no longer accepted. */
void EndPaging(Connection *c) {
    if (c->paging) c->paging->issued = 0;
}

/* Issues the next page's cookie and sends it with the done message. */
int SendNextCookie(Connection *c, int messageID, int resultCode) {
    SearchPaging *s = c->paging;
    s->round++;
    PutNumber(s->cookie, s->round);
    PutNumber(s->cookie + 4, (unsigned int)(s->request ^ (s->request >> 32)));
    s->issued = 1;
    return SendPageControl(c, messageID, resultCode, s->cookie, PAGING_COOKIE_SIZE);
}

}  // namespace

int BeginPagedSearch(Connection *c, int messageID, int position, const unsigned char *operation,
                     int operationLength, int standard, SearchPage *page) {
    c->pageSize = 0;
    c->pageFirst = 0;
    c->pageEntries = 0;
    memset(page, 0, sizeof *page);
    RequestControls controls;
    if (!ReadRequestControls(c, position, &controls)) return 0;
    if (!controls.paged) {
        EndPaging(c);  // a search that is not paged ends any paging
        return 1;
    }
    uint64_t request = Digest(operation, operationLength);
    SearchPaging *s = c->paging;
    if (controls.cookieLength == 0) {
        /* A new paged search. */
        if (!s) s = c->paging = (SearchPaging *)calloc(1, sizeof(SearchPaging));
        if (!s) {
            SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_UNAVAILABLE, "out of memory", messageID,
                       nullptr);
            return 0;
        }
        s->issued = 0;
        s->request = request;
        s->sent = 0;
        s->next = 0;
        s->placeLength = 0;
        s->index = 0;
    } else if (!s || !s->issued || controls.cookieLength != PAGING_COOKIE_SIZE ||
               memcmp(controls.cookie, s->cookie, PAGING_COOKIE_SIZE) != 0 ||
               s->request != request) {
        SendResult(c, LDAP_TAG_SEARCH_DONE, LDAP_RESULT_UNWILLING_TO_PERFORM,
                   "paged results cookie is not valid", messageID, nullptr);
        return 0;
    } else {
        page->continuing = 1;
    }
    /* A cookie is good for one page. */
    s->issued = 0;
    if (controls.pageSize == 0) {
        // The client gives up the paging: no entries, an empty cookie.
        SendPageControl(c, messageID, LDAP_RESULT_SUCCESS, nullptr, 0);
        return 0;
    }
    page->paged = 1;
    page->size = controls.pageSize;
    if (!standard) {
        // The page never reaches past the largest entry count.
        c->pageFirst = s->next;
        int room = 0x7fffffff - c->pageFirst;
        c->pageSize = controls.pageSize < room ? controls.pageSize : room;
    }
    return 1;
}

int SendSearchDone(Connection *c, int messageID, int resultCode) {
    CountQueuedEntries();
    if (c->pageSize <= 0)
        return SendResult(c, LDAP_TAG_SEARCH_DONE, resultCode, nullptr, messageID, nullptr);
    int next = c->pageFirst + c->pageSize;
    int more = c->pageEntries > next && resultCode == LDAP_RESULT_SUCCESS;
    c->pageSize = 0;
    if (!more || !c->paging) {
        EndPaging(c);  // the last page: nothing continues it
        return SendPageControl(c, messageID, resultCode, nullptr, 0);
    }
    c->paging->next = next;
    return SendNextCookie(c, messageID, resultCode);
}

int SendStandardPageDone(Connection *c, int messageID, int resultCode, int more) {
    CountQueuedEntries();
    if (!more || !c->paging) {
        EndPaging(c);
        return SendPageControl(c, messageID, resultCode, nullptr, 0);
    }
    return SendNextCookie(c, messageID, LDAP_RESULT_SUCCESS);
}
