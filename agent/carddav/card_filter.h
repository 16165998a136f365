/*
 * card_filter.h - the filter of an addressbook-query tested on one card,
 * and the name prefixes the index can answer it from.
 *
 * Texts are compared folded: compatibility decomposition, marks stripped
 * and Unicode case folding (utf8proc), then the letters that do not
 * decompose (o for ø, ae for æ, oe for œ, l for ł, d for đ, th for þ);
 * invalid UTF-8 is read as Latin-1 first.  So "muller" equals "Müller".
 * Pure; any thread.
 */
#ifndef PINDAR_CARDDAV_CARD_FILTER_H
#define PINDAR_CARDDAV_CARD_FILTER_H

#include <stddef.h>

#include "carddav/vcard.h"
#include "carddav/xml_request.h"

/* Room for one prefix scanned in the index (the index compares names over
 * 39 characters). */
#define INDEX_TERM_SIZE 40
/* Prefixes one query scans at most (one per prop-filter). */
#define MAX_INDEX_TERMS DAV_MAX_PROP_FILTERS

/* Folds text (length bytes) into out (size bytes, terminated, cut to fit
 * at a character).  Returns the folded length. */
size_t FoldText(const char *text, size_t length, char *out, size_t size);

/* 1 when the card matches the query's filter (a query without
 * prop-filters matches every card). */
int CardMatchesFilter(const CardView *card, const DavRequest *req);

/* The index prefixes that find every card the filter can match: 1 with
 * terms[0..*count) filled when the filter can be answered from the index
 * of names (each alternative it allows asks for FN, N or NICKNAME to start
 * with or equal a text); 0 when it needs every card. */
int IndexTermsForFilter(const DavRequest *req, char terms[][INDEX_TERM_SIZE], int *count);

#endif
