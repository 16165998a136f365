/*
 * candidates.h - search terms turned into candidates, and candidates into
 * entries.  Runs on the connection's own thread; the handle pools and the
 * directory library do their own locking.
 */
#ifndef PINDAR_CANDIDATES_H
#define PINDAR_CANDIDATES_H

#include "connection.h"

/* Appends the entry numbers of names starting with term, and the matching
 * personal entries, to the connection's candidate lists (at most
 * CANDIDATE_LIST_SIZE each; the rest are dropped). */
void CollectCandidates(Connection *c, const char *term);
/* Sends one entry per distinct candidate that is found and not declined,
 * directory users first, then personal entries.  Leaves the lists as they
 * are (the search empties them).  Returns 1. */
int ExecuteSearch(Connection *c, int messageID, const char *baseDN);

#endif
