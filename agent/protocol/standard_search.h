/*
 * standard_search.h - the standard search mode ("Velmora:LDAP Options"
 * bit 64, StandardSearchMode): sizeLimit, the attribute list, typesOnly,
 * equality filters on cn, sn, givenName, mail and uid looked up exactly,
 * and scope base on a DN the agent returned.  Without the bit none of this
 * runs and searches are answered as they always were.
 *
 * One StandardSearch lives on the stack of HandleSearch for one request
 * and is reached through c->standard while the search runs (null
 * otherwise).  Everything here runs on the connection's own thread.
 */
#ifndef PINDAR_STANDARD_SEARCH_H
#define PINDAR_STANDARD_SEARCH_H

#include <stddef.h>

#include "connection.h"
#include "protocol/ldap.h"

/* The attributes of the fixed set, as bits of StandardSearch.attributes. */
#define ENTRY_ATTRIBUTE_MAIL 0x01
#define ENTRY_ATTRIBUTE_GIVEN_NAME 0x02
#define ENTRY_ATTRIBUTE_SN 0x04
#define ENTRY_ATTRIBUTE_CN 0x08
#define ENTRY_ATTRIBUTE_TELEPHONE 0x10
#define ENTRY_ATTRIBUTE_O 0x20
#define ENTRY_ATTRIBUTES_ALL 0x3f

/* Equality assertions of one filter that are checked (more are not
 * looked up). */
#define STANDARD_ASSERTION_MAX 8
/* A candidate collected by a substrings filter needs no check. */
#define CANDIDATE_CHECK_NONE 0x8000

/* The attributes an equality assertion is looked up on. */
enum AssertionAttribute {
    ASSERT_CN = 1,
    ASSERT_SN,
    ASSERT_GIVEN_NAME,
    ASSERT_MAIL,
    ASSERT_UID, /* the short name, which is the cn of the entry's DN */
};

struct SearchAssertion {
    int attribute;
    char value[SEARCH_TERM_MAX + 1];
};

struct StandardSearch {
    int scope;           /* 0 base, 1 one level, 2 subtree */
    int sizeLimit;       /* entries at most; 0 for no limit */
    int typesOnly;       /* 1: attribute types without values */
    unsigned attributes; /* ENTRY_ATTRIBUTE_ bits to send */
    int sent;            /* entries queued so far */
    int limitExceeded;   /* 1 once an entry was held back by sizeLimit */
    int assertionCount;
    SearchAssertion assertions[STANDARD_ASSERTION_MAX];
    /* Per entry of c->candidates: bit i when assertion i collected it,
     * CANDIDATE_CHECK_NONE when a substrings filter did. */
    unsigned short checks[CANDIDATE_LIST_SIZE];
    /* The checks of the directory entry being sent (SendUserEntry). */
    unsigned short currentChecks;
};

/* Reads scope, derefAliases, sizeLimit, timeLimit and typesOnly at *p into
 * s (with the tags of a SearchRequest; a wrong tag ends the connection)
 * and prepares the rest of s.  1, or 0 when the connection is closing. */
int ReadStandardFields(Connection *c, int *p, StandardSearch *s);

/* Collects the candidates of the filter at p (with the equality filters
 * this mode looks up), or of the base for scope base, then reads the
 * attribute list after the filter into s->attributes.  base is the
 * request's baseObject (length bytes). */
void CollectStandardCandidates(Connection *c, StandardSearch *s, int p, const unsigned char *base,
                               int length);

/* Called by the filter walk for every substrings filter's term and for
 * every equality filter (tag LDAP_TAG_FILTER_EQUALITY) at position; the
 * latter returns the bytes of the whole filter, 0 when it does not fit. */
void CollectStandardTerm(Connection *c, const char *term);
int WalkEqualityFilter(Connection *c, int position, int limit);

/* Before the entries are sent: removes repeated candidates, keeping the
 * first with the checks of all of them. */
void MergeStandardDuplicates(Connection *c);
/* The checks of the candidate uid (for SendUserEntry). */
void SelectStandardCandidate(Connection *c, unsigned int uid);

/* 1 when the entry about to be sent passes the checks of its candidate
 * (any one of the assertions that collected it holds).  The texts are the
 * entry's own: short name, mail address, given name as sent, surname or
 * null, cn as sent in a full entry. */
int StandardEntryMatches(const StandardSearch *s, const char *shortName, const char *mail,
                         const char *given, size_t givenLength, const char *surname, const char *cn,
                         size_t cnLength);
/* 1 when the personal value matches an equality assertion's attribute
 * exactly. */
int PersonalValueEquals(const char *value, int attribute, const char *assertion);

/* 1 when one more entry may be queued; 0 once sizeLimit entries have been
 * (then limitExceeded is set).  Count the queued one with s->sent++. */
int StandardRoomForEntry(StandardSearch *s);

/* The result code of the SearchResultDone. */
int StandardResultCode(const StandardSearch *s, const unsigned char *base, int length);

#endif
