/*
 * plan.h - where a search's candidates come from: the index names its
 * filter's indexable parts lead to, and the personal address book.
 *
 * The default mode collects, in the order the filter is walked, every
 * substrings filter's first component as a name prefix (AND and OR alike),
 * into the connection's candidate lists as it always did.
 *
 * The standard mode draws from the index only what can hold a match, and
 * leaves the deciding to the filter (search/evaluate.h):
 *   - equality on cn, sn, givenName or uid: the names equal to the value
 *     (for cn also its first word: a cn made of given name and surname is
 *     no stored name); on mail: the user the address belongs to and the
 *     short name before its "@";
 *   - substrings on those attributes: the names starting with the first
 *     component (for mail also with its first word: an address starts with
 *     the names it is made of); a first component that is not initial is
 *     looked up as the start of a name too (people type the start of a
 *     word), and in an index of at most CANDIDATE_LIST_SIZE users every
 *     user is tested as well;
 *   - AND: its cheapest indexable part (an equality before a prefix);
 *     OR: all of its parts, when every one is indexable;
 *   - anything else, or a filter with no indexable part: every name in
 *     key order, up to the agent's limit;
 *   - a base that names an entry: that entry's name only;
 *   - every personal entry (the book is in memory; the filter decides).
 * Each user counts once against CANDIDATE_LIST_SIZE; when more users
 * could match than the list holds, the list is cut (the answer then ends
 * with adminLimitExceeded).
 *
 * Connection's thread; reads the index through ScanIndexForTerm.
 */
#ifndef PINDAR_SEARCH_PLAN_H
#define PINDAR_SEARCH_PLAN_H

#include "connection.h"
#include "search/request.h"

/* Index names one user has at most (short name, given name, surname, full
 * name): a key's scan reads at most this many times CANDIDATE_LIST_SIZE + 1
 * names, and one that reads that many has found more users than the list
 * holds (the list is then cut). */
#define INDEX_NAMES_PER_USER 4

/* The default mode: every term of f, in walk order, into the candidate
 * lists (CollectCandidates).  A term holding a NUL byte finds nobody. */
void CollectDefaultCandidates(Connection *c, const SearchFilter *f);

/* The standard mode: the distinct candidates of r under b into the
 * connection's lists, and each substrings node's typo flag (the filter
 * then accepts a word one typing error away where its word found nobody).
 * Returns 1 when the directory list was cut. */
int CollectStandardCandidates(Connection *c, SearchRequest *r, const SearchBase *b);

#endif
