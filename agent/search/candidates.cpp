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
#include "search/shown_users.h"
#include "store/name_keys.h"
#include "store/name_lookup.h"
#include "text.h"

/* Personal address-book fields 1 to 8 are matched as prefixes (of any of
 * their words); from the ninth carriage return on, a term may match
 * anywhere. */
#define PERSONAL_PREFIX_FIELDS 8
/* Bytes of one personal field that are matched (a longer field on its
 * start). */
#define PERSONAL_FIELD_ROOM 256

namespace {

/* A term as personal entries are matched with it: folded as the index
 * folds names (store/name_keys.h), and in the German spelling when it has
 * ü, ö or ä. */
struct PersonalTerm {
    char folded[FOLDED_TEXT_SIZE];
    char german[FOLDED_TEXT_SIZE];
    int hasGerman;
};

void MakePersonalTerm(const char *term, PersonalTerm *t) {
    FoldName(term, 0, t->folded, sizeof t->folded);
    t->hasGerman = HasGermanLetters(term);
    if (t->hasGerman) FoldName(term, 1, t->german, sizeof t->german);
}

/* 1 when the folded term is in the folded field: anywhere, or at the
 * start of one of its words (O'Brien's apostrophe taken out too). */
int FoldedFieldHolds(const char *field, const char *term, int anywhere) {
    if (anywhere) return strstr(field, term) != nullptr;
    size_t at = 0;
    if (FindWordStart(field, term, 0, &at)) return 1;
    if (!strchr(field, '\'')) return 0;
    char joined[FOLDED_TEXT_SIZE];
    size_t n = 0;
    for (const char *p = field; *p; p++)
        if (*p != '\'') joined[n++] = *p;
    joined[n] = 0;
    return FindWordStart(joined, term, 0, &at);
}

/* 1 when the personal field (length bytes at text) matches the term, in
 * the spellings the index finds a name by: the folded term in the folded
 * field, the German spellings of either in the other. */
int PersonalTextMatches(const char *text, size_t length, const PersonalTerm *t, int anywhere) {
    if (!t->folded[0]) return 1; /* an empty term starts every field */
    char raw[PERSONAL_FIELD_ROOM];
    size_t n = length < sizeof raw - 1 ? length : sizeof raw - 1;
    memcpy(raw, text, n);
    raw[n] = 0;
    char folded[FOLDED_TEXT_SIZE];
    FoldName(raw, 0, folded, sizeof folded);
    if (FoldedFieldHolds(folded, t->folded, anywhere)) return 1;
    if (t->hasGerman && FoldedFieldHolds(folded, t->german, anywhere)) return 1;
    if (!HasGermanLetters(raw)) return 0;
    FoldName(raw, 1, folded, sizeof folded);
    return FoldedFieldHolds(folded, t->folded, anywhere);
}

/* 1 when the personal address-book value matches term: as the start of a
 * word of each of the fields after its first eight carriage returns, or
 * anywhere in a field from the ninth on.  Field 0 (before the first
 * carriage return) never matches. */
int PersonalEntryMatches(const char *value, const PersonalTerm *t) {
    int returns = 0;
    for (const char *p = strchr(value, '\r'); p; p = strchr(p, '\r')) {
        returns++;
        p++;
        size_t length = strcspn(p, "\r");
        if (PersonalTextMatches(p, length, t, returns > PERSONAL_PREFIX_FIELDS)) return 1;
        p += length;
    }
    return 0;
}

void CollectDirectoryCandidates(Connection *c, const char *term) {
    if (!c->candidates || c->candidateCount >= CANDIDATE_LIST_SIZE) return;
    /* The names as stored first, as they were always answered, then the
     * users the folded term, the words of names and addresses or one typing
     * error find (store/name_lookup.h); each user once. */
    NameVisibility visible;
    SearchVisibility(c, &visible);
    c->candidateCount +=
        LookUpNameTerm(&c->indexGeneration, term, c->candidates + c->candidateCount,
                       CANDIDATE_LIST_SIZE - c->candidateCount, LoadShared(&TypoMatches), &visible);
}

void CollectPersonalCandidates(Connection *c, const char *term) {
    DDBValueStruct *book = c->personalBook;
    if (!book || !c->personalCandidates) return;
    PersonalTerm folded;
    MakePersonalTerm(term, &folded);
    for (unsigned int i = 0; i < book->count && c->personalCount < CANDIDATE_LIST_SIZE; i++) {
        if (book->values[i] && PersonalEntryMatches(book->values[i], &folded))
            c->personalCandidates[c->personalCount++] = i + 1;
    }
}

}  // namespace

int ScanIndexForTerm(IndexGeneration **held, const char *term, int exact, unsigned int *list,
                     int room, const NameVisibility *visible) {
    if (exact) return ScanNameEqual(held, term, list, room);
    /* Every name, for a filter with no indexable part. */
    if (!term[0]) return ScanNamePrefix(held, term, list, room);
    /* As the default mode finds a term (store/name_lookup.h): each user
     * once, at most NAME_LOOKUP_ROOM_MAX of them. */
    return LookUpNameTerm(held, term, list, room, LoadShared(&TypoMatches), visible);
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
