/*
 * candidates.h - search terms turned into candidates: the entry numbers of
 * the index names a term leads to, and the matching personal entries.
 * Runs on the connection's own thread; the handle pools and the directory
 * library do their own locking.
 */
#ifndef PINDAR_CANDIDATES_H
#define PINDAR_CANDIDATES_H

#include "connection.h"
#include "store/address_book.h"
#include "store/name_lookup.h"

/* The walk of the UID index for one term, on the generation *held (bound
 * to the one in service when null), appending to list (room entries free):
 *   - exact: the entry numbers of the names equal to term, in key order,
 *     duplicates included;
 *   - an empty term: every name's entry number, in key order, duplicates
 *     included;
 *   - otherwise the users the term finds as names are found
 *     (store/name_lookup.h: stored names first, then folded spellings,
 *     words and one typing error where nobody the client may see was
 *     found: visible null judges on the index), each once, at most
 *     NAME_LOOKUP_ROOM_MAX.
 * Returns how many were appended.  Both modes reach the index through
 * here. */
int ScanIndexForTerm(IndexGeneration **held, const char *term, int exact, unsigned int *list,
                     int room, const NameVisibility *visible);

/* Appends the entry numbers of names starting with term, and the matching
 * personal entries, to the connection's candidate lists (at most
 * CANDIDATE_LIST_SIZE each; the rest are dropped). */
void CollectCandidates(Connection *c, const char *term);
/* Sends one entry per distinct candidate that is found and not declined,
 * directory users first, then personal entries, as the default mode does
 * (search/answer.h).  Leaves the lists as they are (the search empties
 * them).  Returns 1. */
int ExecuteSearch(Connection *c, int messageID, const char *baseDN);

#endif
