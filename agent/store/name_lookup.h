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

/* Who a client may be sent, for the rule that a term which found anyone
 * gets no guesses: a term that found only users this client is never
 * shown (hidden, another domain) must answer as one that found nobody,
 * or its silence would tell that such a person exists.  anyShown returns
 * 1 when any of uids[0..count) is a user the client would be sent. */
struct NameVisibility {
    int (*anyShown)(void *context, const unsigned int *uids, int count);
    void *context;
};

/* Appends to list (room entries free) the UIDs of the users term finds,
 * each once, on the generation *held (bound to the one in service when
 * null):
 *   1. the users whose names as stored start with term (ASCII letter case
 *      ignored), in the index's key order: what the index always answered;
 *   2. then those found only by the added keys or the folded term: by the
 *      folded term as the start of a word, or, for a term with spaces, by
 *      each of its words starting a different word of the user's names;
 *   3. when 1 and 2 found nobody the client may see (visible null:
 *      nobody at all), the users one typing error away (typoMatches
 *      at most; 0 turns this off), after those of 1 and 2: for a term of
 *      one word of at least TYPO_LETTERS_MIN letters, those with a name
 *      word one edit away, in key order; for a term of several words, those
 *      whose names have a whole word one edit away from one of the term's
 *      words of at least TYPO_LETTERS_MIN letters and words starting with
 *      each of the others, as in 2.
 * Returns the number appended. */
int LookUpNameTerm(IndexGeneration **held, const char *term, unsigned int *list, int room,
                   int typoMatches, const NameVisibility *visible);

/* 1 when LookUpNameTerm answers term with step 3: the term has a word a
 * typing error is looked for in, and steps 1 and 2 find nobody the
 * client may see. */
int NameTermTakesTypos(IndexGeneration **held, const char *term, const NameVisibility *visible);

#endif
