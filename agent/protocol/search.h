/*
 * search.h - SearchRequest handling: the filter walk, candidate collection
 * and execution.  Runs on the connection's own thread.
 */
#ifndef PINDAR_SEARCH_H
#define PINDAR_SEARCH_H

#include "connection.h"

/* Deepest AND/OR nesting that is walked; deeper sub-filters count as not
 * walked, so no filter can exhaust a connection thread's stack. */
#define FILTER_MAX_DEPTH 32
/* Longest search term (bytes, without terminator). */
#define SEARCH_TERM_MAX 255

/* Answers the SearchRequest whose 0x63 tag is at position; may fill baseDN
 * (BASE_DN_SIZE bytes).  A malformed request ends the thread. */
void HandleSearch(Connection *c, int messageID, int position, char *baseDN);
/* Walks the filter at position; returns the bytes consumed, 0 for a kind of
 * filter that is not walked. */
int ParseFilter(Connection *c, int position);
/* Appends the entry numbers of names starting with term, and the matching
 * personal entries, to the connection's candidate lists. */
void CollectCandidates(Connection *c, const char *term);
/* Sends one entry per distinct candidate; returns 1. */
int ExecuteSearch(Connection *c, int messageID, const char *baseDN);

#endif
