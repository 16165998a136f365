/*
 * card_filter.h - the filter of an addressbook-query tested on one card,
 * and the terms the index can answer it from.
 *
 * Texts are compared folded as the index folds names (store/name_keys.h:
 * FoldName): compatibility decomposition, marks stripped, case folded, the
 * letters that do not decompose spelt out, invalid UTF-8 read as Latin-1.
 * So "muller" equals "Müller".
 * Pure; any thread.
 */
#ifndef PINDAR_CARDDAV_CARD_FILTER_H
#define PINDAR_CARDDAV_CARD_FILTER_H

#include <stddef.h>

#include "carddav/vcard.h"
#include "carddav/xml_request.h"

/* Room for one term looked up in the index (its keys hold 38 bytes). */
#define INDEX_TERM_SIZE 40
/* Terms one query looks up at most (one per prop-filter). */
#define MAX_INDEX_TERMS DAV_MAX_PROP_FILTERS

/* 1 when the card matches the query's filter (a query without
 * prop-filters matches every card). */
int CardMatchesFilter(const CardView *card, const DavRequest *req);

/* The index terms that find every card the filter can match, folded: 1
 * with terms[0..*count) filled when the filter can be answered from the
 * index of names (each alternative it allows asks for FN, N or NICKNAME
 * to start with or equal a text); 0 when it needs every card. */
int IndexTermsForFilter(const DavRequest *req, char terms[][INDEX_TERM_SIZE], int *count);

#endif
