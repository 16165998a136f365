/*
 * paging.h - simple paged results (RFC 2696) over a connection's searches.
 *
 * A paged search is answered a page at a time: each request of the client
 * (the same search, with the cookie of the page before) runs the search
 * again and sends only the entries of its page, in the order the search
 * meets them; the SearchResultDone carries the control with the cookie of
 * the next page, and an empty cookie with the last.  A search without the
 * control, or a new paged search, ends the paging in progress (its cookies
 * are no longer accepted); a page size of 0 ends it too.
 *
 * Runs on the connection's own thread; the state lives in the Connection.
 */
#ifndef PINDAR_PAGING_H
#define PINDAR_PAGING_H

#include "carddav/metrics.h"
#include "connection.h"

/* Sets up the paging of the SearchRequest whose tag is at position.  1
 * when the search is to run (paged or not); 0 when it has been answered
 * already: a page size of 0 (the paging ends, no entries) or a cookie that
 * continues no paging of this connection (unwillingToPerform). */
int BeginPagedSearch(Connection *c, int messageID, int position);

/* 1 when the entry about to be queued lies on the page being sent (always,
 * outside paging); counts it. */
static inline int EntryOnPage(Connection *c) {
    int n = c->pageSize <= 0 ? 0 : c->pageEntries++;
    int on = c->pageSize <= 0 || (n >= c->pageFirst && n - c->pageFirst < c->pageSize);
    if (on) CountMetric(METRIC_LDAP_ENTRIES_SENT);
    return on;
}

/* Sends the SearchResultDone with resultCode, with the paged results
 * control when the search is paged, and ends the page. */
int SendSearchDone(Connection *c, int messageID, int resultCode);

#endif
