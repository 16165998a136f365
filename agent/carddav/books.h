/*
 * books.h - the two address books of a logged-in user, read for one
 * request: the directory (from the index the LDAP search uses: a query's
 * names looked up as the LDAP search looks up its terms, with folded
 * letters and words, store/name_lookup.h; the listing by a walk of every
 * name; then the users' cards, kept or built from their objects) and the
 * user's personal book ("Velmora:Addressbook").
 *
 * A BookSession belongs to one request on one service thread.  The
 * directory reads run in a read scope over the request, let go every
 * CARDS_PER_SNAPSHOT cards (the answer is built in memory: the thread
 * never waits for its client inside the scope).  The session holds the
 * index generation of its first scan, so every lookup of the request reads
 * the same pair of files, and lets it go at the end.
 */
#ifndef PINDAR_CARDDAV_BOOKS_H
#define PINDAR_CARDDAV_BOOKS_H

#include "carddav/cards.h"
#include "carddav/xml_request.h"
#include "directory.h"
#include "wire/ldap.h"

/* The most cards one query answers with: the LDAP search's own limit. */
#define CARD_QUERY_LIMIT 256
/* Room of a sync token ("urn:x-pindar:sync:..."). */
#define SYNC_TOKEN_SIZE 128
#define BOUND_USER_NAME_SIZE 256

struct IndexGeneration;

struct BookSession {
    /* The bound user: full name and short name. */
    char userName[DDB_MAX_NAME];
    char shortName[BOUND_USER_NAME_SIZE];
    /* The mail domain the directory book is limited to (option 16); empty
     * for none. */
    char baseDN[BASE_DN_SIZE];
    IndexGeneration *generation;
    DDBValueStruct scratch;
    /* The personal book, read at its first use; null until then. */
    DDBValueStruct *personal;
    int scoped;
    int sinceSnapshot;
    /* Cards left out because a read failed (logged once per request). */
    int unreadable;
    /* DirectoryIsQueryOnly's answer, once known (queryOnlyKnown set). */
    int queryOnlyKnown;
    int queryOnly;
};

/* Called for every card of a walk; return 0 to stop the walk. */
typedef int (*CardVisitor)(void *context, BuiltCard *card);

/* Outcome of a walk. */
struct WalkResult {
    int visited;   /* cards handed to the visitor */
    int truncated; /* more cards would have matched than the walk took */
};

/* Prepares a session for the user (both names as the login found them)
 * with its base.  1, or 0 when out of memory. */
int OpenBookSession(BookSession *s, const char *userName, const char *baseDN);
/* Ends the read scope, lets the index generation go, frees everything. */
void CloseBookSession(BookSession *s);

/* 1 when the directory book holds more users than CardDAVListingLimit (it
 * then answers queries only).  Found out once per session. */
int DirectoryIsQueryOnly(BookSession *s);

/* Every card of the directory book, in the index's name order, at most
 * CardDAVListingLimit of them (truncated set when there are more). */
void WalkDirectoryBook(BookSession *s, int version, CardVisitor visit, void *context,
                       WalkResult *result);
/* The cards of the directory book that match the query's filter, at most
 * limit (truncated set when more match, or when the filter needs every
 * card and the book is larger than the listing limit). */
void QueryDirectoryBook(BookSession *s, const DavRequest *req, int version, int limit,
                        CardVisitor visit, void *context, WalkResult *result);
/* The card of the directory book named name (decoded): CARD_SHOWN with
 * card filled, else CARD_DECLINED (no such card for this user). */
int FindDirectoryCard(BookSession *s, const char *name, int version, BuiltCard *card);

/* The same for the personal book (a query walks it whole). */
void WalkPersonalBook(BookSession *s, int version, const DavRequest *filter, int limit,
                      CardVisitor visit, void *context, WalkResult *result);
int FindPersonalCard(BookSession *s, const char *name, int version, BuiltCard *card);

/* The books' sync tokens, which change whenever what they show may have:
 * the directory's with the index generation and the directory's state, the
 * personal book's with its values. */
void DirectoryBookToken(BookSession *s, char token[SYNC_TOKEN_SIZE]);
void PersonalBookToken(BookSession *s, char token[SYNC_TOKEN_SIZE]);

#endif
