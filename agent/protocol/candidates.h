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

/* The walk of the UID index for one term: appends to list (room entries
 * free) the entry numbers of the names that start with term (exact: that
 * equal it), in the index's key order, duplicates included, on the
 * generation *held (bound to the one in service when null).  Returns how
 * many were appended.  Every search, in either mode, reaches the index
 * through here. */
int ScanIndexForTerm(IndexGeneration **held, const char *term, int exact, unsigned int *list,
                     int room);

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
