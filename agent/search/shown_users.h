/*
 * shown_users.h - whether a search would send any of a few users: the
 * visibility a term's lookup asks before it answers with guesses
 * (store/name_lookup.h), so that a term which found only users this
 * client is never sent (privacy level 2, or outside the search's domain)
 * is answered as one that found nobody.
 *
 * The users are judged by the reads and rules that build their entries
 * (search/user_entries.h: UserEntryShown), a kept entry's verdict taken when
 * there is one (entry_cache.h); the first user shown ends the judging.
 *
 * Runs on the connection's own thread, during the search's collection.
 */
#ifndef PINDAR_SHOWN_USERS_H
#define PINDAR_SHOWN_USERS_H

#include "connection.h"
#include "store/name_lookup.h"

/* The visibility of the search in progress on c, for the base domain
 * c->searchDomain (null or empty: none). */
void SearchVisibility(Connection *c, NameVisibility *v);

#endif
