/*
 * name_lookup.h - one search term looked up in the UID index the way
 * people type names (name_keys.h): by the names as stored, by their
 * folded letters, by any word of a name or of the mail address, by words
 * in any order, and, when nothing else is found, with one typing error.
 *
 * Called by the search for each term, on the connection's own thread; the
 * index reads go through the handle pool (address_book.h).
 */
#ifndef PINDAR_NAME_LOOKUP_H
#define PINDAR_NAME_LOOKUP_H

#include "store/address_book.h"

/* Users a term collects at most, whatever room the caller has. */
#define NAME_LOOKUP_ROOM_MAX 256
/* Records one scan of the index reads at most: a term of one or two
 * letters in a large book stops there. */
#define NAME_SCAN_RECORDS_MAX 4096

/* Appends to list (room entries free) the UIDs of the users term finds,
 * each once, on the generation *held (bound to the one in service when
 * null):
 *   1. the users whose names as stored start with term (ASCII letter case
 *      ignored), in the index's key order: what the index always answered;
 *   2. then those found only by the added keys or the folded term: by the
 *      folded term as the start of a word, or, for a term with spaces, by
 *      each of its words starting a different word of the user's names;
 *   3. when 1 and 2 found nobody and the term is one word of at least
 *      TYPO_LETTERS_MIN letters: the users with a name word one edit away
 *      (typoMatches at most; 0 turns this off), in key order.
 * Returns the number appended. */
int LookUpNameTerm(IndexGeneration **held, const char *term, unsigned int *list, int room,
                   int typoMatches);

#endif
