/*
 * search.h - SearchRequest handling: the request's fields and the filter
 * walk.  Runs on the connection's own thread.
 */
#ifndef PINDAR_SEARCH_H
#define PINDAR_SEARCH_H

#include "connection.h"
#include "protocol/ldap.h"

/* Deepest AND/OR nesting that is walked; deeper sub-filters count as not
 * walked, so no filter can exhaust a connection thread's stack. */
#define FILTER_MAX_DEPTH 32

/* Answers the SearchRequest whose 0x63 tag is at position; may fill baseDN
 * (BASE_DN_SIZE bytes).  A malformed request ends the thread. */
void HandleSearch(Connection *c, int messageID, int position, char *baseDN);
/* The rest of a SearchRequest in the standard search mode, from the scope
 * at position; base is the request's baseObject (baseLength bytes), baseDN
 * the connection's search base as HandleSearch left it. */
void HandleStandardSearch(Connection *c, int messageID, int position, const unsigned char *base,
                          int baseLength, const char *baseDN);
/* Walks the filter at position; returns the bytes consumed, 0 for a kind of
 * filter that is not walked. */
int ParseFilter(Connection *c, int position);

#endif
