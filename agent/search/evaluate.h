/*
 * evaluate.h - a search filter tested on the values an entry serves
 * (RFC 4511 4.5.1.7): AND narrows, OR widens, NOT excludes; equality,
 * substrings (initial, any, final) and presence, letter case ignored.
 *
 * An entry serves the attributes it is sent with (its privacy level
 * decides which: a user shown with cn and mail only is not found by a
 * surname it does not show), its RDN's value (a user's short name) as uid
 * and as one more cn, and the objectClass values every entry has (top,
 * person, organizationalPerson, inetOrgPerson).  An attribute the agent does not know, and the
 * kinds of filter it does not evaluate (ordering, approximate, extensible), are Undefined, which no
 * entry passes but which a NOT does not turn into TRUE.  A value holding a NUL byte is compared
 * whole, so it matches no stored value.
 *
 * Pure functions; any thread.
 */
#ifndef PINDAR_SEARCH_EVALUATE_H
#define PINDAR_SEARCH_EVALUATE_H

#include "search/entries.h"
#include "search/request.h"

/* 1 when the filter is TRUE for e; 0 when FALSE or Undefined (and when f
 * holds no filter). */
int FilterHolds(const SearchFilter *f, const ServedEntry *e);

#endif
