/*
 * candidates.cpp - turns search terms into candidates.
 *
 * CollectCandidates runs once per search term of the default mode: a
 * prefix scan of the UID file (names in the file's case-insensitive key
 * order) and a match against the bound user's personal address book.  The
 * standard mode's plan (search/plan.h) reaches the index through the same
 * ScanIndexForTerm.  A pooled handle is held only for one scan; the search
 * as a whole holds the generation of the index its first scan read, so
 * that its later reads go to the same pair of files even when a rebuild
 * swaps a new pair in meanwhile.
 *
 * Runs on the connection's own thread; the pools and the directory library
 * do their own locking.
 */
#include "search/candidates.h"

#include <string.h>

#include "globals.h"
#include "search/answer.h"
#include "store/name_lookup.h"
#include "text.h"

/* Personal address-book fields 1 to 8 are matched as prefixes; from the
 * ninth carriage return on, a term may match anywhere. */
#define PERSONAL_PREFIX_FIELDS 8

namespace {

/* 1 when the text at value starts with term, ASCII letters folded on both
 * sides (people type capitals; the stored entries have them too). */
int PersonalTextMatches(const char *value, const char *term) {
    for (size_t i = 0; term[i]; i++) {
        if (FoldLower((unsigned char)value[i]) != FoldLower((unsigned char)term[i])) return 0;
    }
    return 1;
}

/* 1 when the personal address-book value matches term: as a prefix of the
 * text after each of its first eight carriage returns, or anywhere from the
 * ninth on.  Field 0 (before the first carriage return) never matches. */
int PersonalEntryMatches(const char *value, const char *term) {
    int returns = 0;
    for (const char *p = value; *p; p++) {
        if (*p == '\r') {
            returns++;
            if (returns <= PERSONAL_PREFIX_FIELDS && PersonalTextMatches(p + 1, term)) return 1;
        } else if (returns > PERSONAL_PREFIX_FIELDS && PersonalTextMatches(p, term)) {
            return 1;
        }
    }
    return 0;
}

void CollectDirectoryCandidates(Connection *c, const char *term) {
    if (!c->candidates || c->candidateCount >= CANDIDATE_LIST_SIZE) return;
    /* The names as stored first, as they were always answered, then the
     * users the folded term, the words of names and addresses or one typing
     * error find (store/name_lookup.h); each user once. */
    c->candidateCount +=
        LookUpNameTerm(&c->indexGeneration, term, c->candidates + c->candidateCount,
                       CANDIDATE_LIST_SIZE - c->candidateCount, LoadShared(&TypoMatches));
}

void CollectPersonalCandidates(Connection *c, const char *term) {
    DDBValueStruct *book = c->personalBook;
    if (!book || !c->personalCandidates) return;
    for (unsigned int i = 0; i < book->count && c->personalCount < CANDIDATE_LIST_SIZE; i++) {
        if (book->values[i] && PersonalEntryMatches(book->values[i], term))
            c->personalCandidates[c->personalCount++] = i + 1;
    }
}

}  // namespace

int ScanIndexForTerm(IndexGeneration **held, const char *term, int exact, unsigned int *list,
                     int room) {
    if (exact) return ScanNameEqual(held, term, list, room);
    /* Every name, for a filter with no indexable part. */
    if (!term[0]) return ScanNamePrefix(held, term, list, room);
    /* As the default mode finds a term (store/name_lookup.h): each user
     * once, at most NAME_LOOKUP_ROOM_MAX of them. */
    return LookUpNameTerm(held, term, list, room, LoadShared(&TypoMatches));
}

void CollectCandidates(Connection *c, const char *term) {
    CollectDirectoryCandidates(c, term);
    CollectPersonalCandidates(c, term);
}

int ExecuteSearch(Connection *c, int messageID, const char *baseDN) {
    SearchAnswer answer;
    BeginDefaultAnswer(&answer, messageID, baseDN);
    AnswerCandidates(c, &answer);
    return 1;
}
