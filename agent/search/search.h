/*
 * search.h - one SearchRequest, from its 0x63 tag to its SearchResultDone,
 * in either mode (search/: request, plan, evaluation, answer, paging).
 * Runs on the connection's own thread.
 */
#ifndef PINDAR_SEARCH_H
#define PINDAR_SEARCH_H

#include "connection.h"
#include "search/request.h"
#include "wire/ldap.h"

/* Answers the SearchRequest whose 0x63 tag is at position.  baseDN
 * (BASE_DN_SIZE bytes) is the domain a bind restricted the connection to,
 * "" for none; a search does not change it: each search has its own base.
 * A malformed request ends the thread. */
void HandleSearch(Connection *c, int messageID, int position, char *baseDN);
/* The default mode's walk of the filter at position: collects its terms
 * into the candidate lists; returns the bytes consumed, 0 for a kind of
 * filter that is not walked. */
int ParseFilter(Connection *c, int position);

#endif
