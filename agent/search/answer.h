/*
 * answer.h - the answer loop of a search, the same for both modes: every
 * directory candidate taken from the kept entries or built (looked up in
 * the DN file in batches, read in the directory under one read scope),
 * then every personal candidate, each handed to the search's policy, and
 * at the end the SearchResultDone.
 *
 * The default mode sends every entry as it was built, in the order the
 * candidates were collected, with no limit but the candidate lists'.
 *
 * The standard mode reads each entry back (search/entries.h) and sends it
 * only when it lies under the base (an entry base: that entry), the filter
 * holds for its served values (search/evaluate.h) and the user it shows
 * was not sent already under another name (an alias and its user come
 * once); it is then written under the base with the attributes asked for,
 * and counted against sizeLimit.  A paged search collects its entries,
 * orders them by their place and sends the page (search/paging.h).  The
 * result: sizeLimitExceeded (4) when sizeLimit cut the answer,
 * adminLimitExceeded (11) when the candidate list did, noSuchObject (32)
 * for a base that names nothing the agent holds, success otherwise.
 *
 * Connection's thread.  The entry cache, the pools and the directory
 * library do their own locking.
 */
#ifndef PINDAR_SEARCH_ANSWER_H
#define PINDAR_SEARCH_ANSWER_H

#include <stdint.h>

#include "connection.h"
#include "search/entries.h"
#include "search/paging.h"
#include "search/request.h"

/* Entries a paged standard search orders at most: the two lists. */
#define ANSWER_COLLECTED_MAX (2 * CANDIDATE_LIST_SIZE)
/* Slots of the table of users sent (a power of two, twice the list). */
#define ANSWER_SHOWN_TABLE 512

/* Offsets into SearchAnswer.block. */
struct CollectedEntry {
    uint32_t keyAt;
    uint32_t keyLength;
    uint32_t bodyAt; /* ENTRY_FRAME_ROOM bytes free in front of it */
    uint32_t bodyLength;
};

struct SearchAnswer {
    int messageID;
    int standard;
    /* The mail domain directory entries are restricted to ("" none). */
    const char *domain;
    /* The standard mode only, from here on. */
    const SearchRequest *request;
    const SearchBase *base;
    EntryPolicy policy;
    const SearchPage *page; /* null unless paged */
    /* What came of it. */
    int sent;         /* entries sent */
    int sizeExceeded; /* sizeLimit held one back */
    int cut;          /* the candidate list was cut (the agent's limit) */
    int entryFound;   /* the entry an entry base names was met */
    int stop;         /* nothing more is to be sent */
    /* The users sent, by the name of the object they show. */
    uint64_t shown[ANSWER_SHOWN_TABLE];
    /* A paged search's entries, in one heap block. */
    unsigned char *block;
    size_t blockUsed;
    size_t blockSize;
    int collectedCount;
    CollectedEntry collected[ANSWER_COLLECTED_MAX];
};

/* Counts the read scopes the thread's search let go of in the middle of
 * its answer (a write that waits for the client lets its snapshot go):
 * the answer then asks for the snapshot's generation again. */
extern thread_local unsigned ReadScopesLetGo;

/* An answer of the default mode for the base domain domain. */
void BeginDefaultAnswer(SearchAnswer *a, int messageID, const char *domain);
/* An answer of the standard mode for r under b; page null unless paged. */
void BeginStandardAnswer(SearchAnswer *a, int messageID, const SearchRequest *r,
                         const SearchBase *b, const SearchPage *page);

/* Answers the connection's candidate lists (directory users first, then
 * personal entries).  Leaves the lists as they are and lets go of the
 * index generation the search held. */
void AnswerCandidates(Connection *c, SearchAnswer *a);

/* The standard mode's end: the page of a paged search, then the
 * SearchResultDone with the result code the answer came to.  Frees what
 * the answer holds. */
void FinishStandardAnswer(Connection *c, SearchAnswer *a);

#endif
