/*
 * paging.h - simple paged results (RFC 2696) over a connection's searches.
 *
 * A paged search is answered a page at a time: each request of the client
 * (the same search, with the cookie of the page before) runs the search
 * again and sends the entries of its page; the SearchResultDone carries
 * the control with the cookie of the next page, and an empty cookie with
 * the last.  Where the next page starts is kept on the connection
 * (SearchPaging); the cookie only names it.  A cookie is accepted once,
 * from the connection it was issued on, with the very search it was
 * issued for (the request's bytes, controls and message ID aside): any
 * other cookie, whatever its bytes, is refused with unwillingToPerform.
 * A search without the control, or a new paged search, ends the paging in
 * progress; a page size of 0 ends it too.
 *
 * Where the next page starts:
 *   - the default mode counts entries in the order the search meets them
 *     (a page after a rebuild counts in the new index's order);
 *   - the standard mode sends the entries of a paged search in the order
 *     of their place (EntryPlaceKey: the RDN's value, then the mail
 *     address) and keeps the place of the last one sent with the index
 *     generation it was read from.  A page asked for after a rebuild is
 *     read from the new index and continues after that place: nobody who
 *     was in the answer before is sent twice or left out; people added
 *     meanwhile come if they sort after it, people removed are not sent.
 *     sizeLimit counts over all the pages.
 *
 * Runs on the connection's own thread; the state lives in the Connection.
 */
#ifndef PINDAR_SEARCH_PAGING_H
#define PINDAR_SEARCH_PAGING_H

#include <stddef.h>
#include <stdint.h>

#include "carddav/metrics.h"
#include "connection.h"

#define PAGING_COOKIE_SIZE 8
/* The longest place kept (a folded RDN value and mail address). */
#define PAGING_PLACE_MAX 520

/* The paging in progress on a connection (c->paging, made at its first
 * paged search and freed by CloseConnection). */
struct SearchPaging {
    int issued; /* 1 while the cookie below is out */
    unsigned char cookie[PAGING_COOKIE_SIZE];
    uint64_t request; /* digest of the search's operation bytes */
    unsigned round;   /* numbers the cookies issued */
    unsigned index;   /* generation of the index the last page was read from */
    int sent;         /* entries sent by the earlier pages */
    int next;         /* the default mode: first entry of the next page */
    char place[PAGING_PLACE_MAX];
    size_t placeLength; /* the standard mode: the place of the last entry sent */
};

/* The page one request asks for. */
struct SearchPage {
    int paged;      /* the request carries the control */
    int size;       /* entries on the page */
    int continuing; /* its cookie was the one issued */
};

/* Sets up the paging of the SearchRequest whose tag is at position
 * (operation: its bytes, for the digest; standard: 1 for the standard
 * mode, whose pages the answer cuts itself).  1 when the search is to run
 * (paged or not); 0 when it has been answered already: a page size of 0
 * (the paging ends, no entries) or a cookie that was not issued for this
 * search on this connection (unwillingToPerform). */
int BeginPagedSearch(Connection *c, int messageID, int position, const unsigned char *operation,
                     int operationLength, int standard, SearchPage *page);

/* Entries the thread has queued that the metrics do not count yet: they
 * are added once per search, when its SearchResultDone goes out (a
 * counter every thread adds to costs a move between the CPUs' caches per
 * entry). */
extern thread_local uint64_t EntriesNotCounted;

/* 1 when the entry about to be queued lies on the page being sent (always,
 * outside the default mode's paging); counts it. */
static inline int EntryOnPage(Connection *c) {
    int on = c->pageSize <= 0;
    if (!on) {
        int n = c->pageEntries++;
        on = n >= c->pageFirst && n - c->pageFirst < c->pageSize;
    }
    if (on) EntriesNotCounted++;
    return on;
}

/* Sends the SearchResultDone with resultCode (the entries the search
 * queued are counted then): in the default mode with
 * the paged results control when the search is paged (the next page's
 * cookie when entries remain), and ends the page. */
int SendSearchDone(Connection *c, int messageID, int resultCode);

/* The standard mode's SearchResultDone of a paged search (its entries
 * counted as SendSearchDone does): more is 1 when
 * the answer goes on after this page (then c->paging holds its place and
 * a cookie is sent); resultCode goes with the last page only. */
int SendStandardPageDone(Connection *c, int messageID, int resultCode, int more);

#endif
