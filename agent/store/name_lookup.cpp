// A search term looked up in the UID index (see name_lookup.h).  Every
// lookup is a prefix scan of the index; what differs is the text scanned
// for and what a record found means.
#include "store/name_lookup.h"

#include <stdlib.h>
#include <string.h>

#include "store/name_keys.h"
#include "text.h"

namespace {

// Slots of the table of users met by one term: a power of two, at least
// twice the users it can hold (both lists full; the words of a term have
// a table of their own, as many users as slots at most).
const unsigned USER_TABLE_SIZE = 1024;
const unsigned char MET_BY_STORED = 0x01;
const unsigned char MET_BY_ADDED = 0x02;
// Users a term with several words keeps the names of, and names per user.
const int WORD_USERS_MAX = 512;
const int WORD_USER_TEXTS = 6;
// Users the standard mode's check of a term looks at first.
const int TYPO_FIRST_LOOK = 16;
// A folded stored name (39 bytes) may grow: ß and æ take two letters.
const int WORD_TEXT_SIZE = 96;

struct UserTable {
    unsigned int uids[USER_TABLE_SIZE];
    unsigned char met[USER_TABLE_SIZE];
    int index[USER_TABLE_SIZE];  // for the words of a term: the user's place
};

// The slot of uid in the table (free, or holding uid).
unsigned FindSlot(const UserTable *t, unsigned int uid) {
    unsigned slot = (uid * 2654435761u) & (USER_TABLE_SIZE - 1);
    while (t->uids[slot] != 0 && t->uids[slot] != uid) slot = (slot + 1) & (USER_TABLE_SIZE - 1);
    return slot;
}

// One term's lookup: users found by their stored names go straight to
// the caller's list, those found otherwise wait in added until the end.
struct Lookup {
    unsigned int *list;
    int room;
    int stored;
    unsigned int added[NAME_LOOKUP_ROOM_MAX];
    int addedCount;
    int addedRoom;
    int records;
    UserTable users;
};

void MeetStored(Lookup *l, unsigned int uid) {
    unsigned slot = FindSlot(&l->users, uid);
    if (l->users.met[slot] & MET_BY_STORED) return;
    l->users.uids[slot] = uid;
    l->users.met[slot] |= MET_BY_STORED;
    l->list[l->stored++] = uid;
}

void MeetAdded(Lookup *l, unsigned int uid) {
    unsigned slot = FindSlot(&l->users, uid);
    // A user the stored names found is in the list already.
    if (l->users.met[slot] & (MET_BY_ADDED | MET_BY_STORED)) return;
    if (l->addedCount >= l->addedRoom) return;
    l->users.uids[slot] = uid;
    l->users.met[slot] |= MET_BY_ADDED;
    l->added[l->addedCount++] = uid;
}

// The term as typed: a stored name found is what the index always
// answered; an added key found is an addition.  Goes on until the stored
// names fill the room, so that they are answered as they always were.
int VisitTyped(void *context, const char *name, unsigned int uid) {
    Lookup *l = (Lookup *)context;
    l->records++;
    if (IsAddedNameKey(name))
        MeetAdded(l, uid);
    else
        MeetStored(l, uid);
    return l->stored < l->room && l->records < NAME_SCAN_RECORDS_MAX;
}

// The folded term: everything found is an addition.
int VisitFolded(void *context, const char *name, unsigned int uid) {
    Lookup *l = (Lookup *)context;
    (void)name;
    l->records++;
    MeetAdded(l, uid);
    return l->addedCount < l->addedRoom && l->records < NAME_SCAN_RECORDS_MAX;
}

void ScanFolded(IndexGeneration **held, Lookup *l, const char *text) {
    l->records = 0;
    VisitNamePrefix(held, text, VisitFolded, l);
}

// --- A term of several words ---------------------------------------------

struct WordUser {
    unsigned int uid;
    int textCount;
    char texts[WORD_USER_TEXTS][WORD_TEXT_SIZE];  // folded names found
};

struct WordSearch {
    Lookup *lookup;
    int userCount;
    WordUser users[WORD_USERS_MAX];
    int records;
    // Which users the scans met (index: their place in users).
    UserTable table;
    // A typing error's scan: only names of which variant is a whole word
    // meet a user (null: every name found).
    const char *variant;
    size_t variantLength;
    // The names of the users met already, no new users.
    int knownOnly;
};

void ResetWordSearch(WordSearch *w) {
    w->userCount = 0;
    memset(w->table.uids, 0, sizeof w->table.uids);
    w->variant = nullptr;
    w->variantLength = 0;
    w->knownOnly = 0;
}

// Every name a word of the term finds is kept, folded, with its user:
// the name shows the user's other words too ("john smith" for "john").
int VisitWord(void *context, const char *name, unsigned int uid) {
    WordSearch *w = (WordSearch *)context;
    if (w->variant && !NameStartsWithWord(name, w->variant)) {
        // As for one word: the names where the variant ends sort first.
        return (unsigned char)name[w->variantLength] < 'A' && ++w->records < NAME_SCAN_RECORDS_MAX;
    }
    UserTable *t = &w->table;
    unsigned slot = FindSlot(t, uid);
    WordUser *u = nullptr;
    if (t->uids[slot] == uid) {
        u = &w->users[t->index[slot]];
    } else if (!w->knownOnly && w->userCount < WORD_USERS_MAX) {
        t->uids[slot] = uid;
        t->index[slot] = w->userCount;
        u = &w->users[w->userCount++];
        u->uid = uid;
        u->textCount = 0;
    }
    if (u && u->textCount < WORD_USER_TEXTS) {
        char stored[UID_NAME_SIZE];
        memcpy(stored, name, UID_NAME_SIZE - 1);
        stored[UID_NAME_SIZE - 1] = 0;
        char *text = u->texts[u->textCount];
        FoldName(stored, 0, text, WORD_TEXT_SIZE);
        int known = 0;
        for (int i = 0; i < u->textCount && !known; i++) known = strcmp(u->texts[i], text) == 0;
        if (!known) u->textCount++;
    }
    return ++w->records < NAME_SCAN_RECORDS_MAX;
}

// Length of the word at text (to the next separator).
size_t WordLength(const char *text) {
    size_t length = 0;
    while (text[length] && !IsNameSeparator((unsigned char)text[length])) length++;
    return length;
}

// 1 when the user's word starting at text[at] is one of the first n in
// used (a word is what runs to the next separator).
int WordUsed(const char *text, size_t at, const char *const *used, const size_t *usedLengths,
             int n) {
    size_t length = WordLength(text + at);
    for (int i = 0; i < n; i++)
        if (usedLengths[i] == length && memcmp(used[i], text + at, length) == 0) return 1;
    return 0;
}

// 1 when words[i..count) can each start a different word of the user's
// names, none of them one of used[0..i); words[typo] (when not -1)
// instead is one edit away from a whole word.
int AssignWords(const WordUser *u, char **words, int i, int count, int typo, const char **used,
                size_t *usedLengths) {
    if (i == count) return 1;
    for (int k = 0; k < u->textCount; k++) {
        const char *text = u->texts[k];
        size_t at = 0;
        for (size_t from = 0; i == typo ? FindWordOneEditAway(text, words[i], from, &at)
                                        : FindWordStart(text, words[i], from, &at);
             from = at + 1) {
            if (WordUsed(text, at, used, usedLengths, i)) continue;
            used[i] = text + at;
            usedLengths[i] = WordLength(text + at);
            if (AssignWords(u, words, i + 1, count, typo, used, usedLengths)) return 1;
        }
    }
    return 0;
}

// The users met whose names hold every word (words[typo] one edit away),
// as additions, in the order the scans met them.
void AddAssignedUsers(WordSearch *w, char **words, int count, int typo) {
    Lookup *l = w->lookup;
    for (int k = 0; k < w->userCount && l->addedCount < l->addedRoom; k++) {
        const char *used[TERM_WORDS_MAX];
        size_t usedLengths[TERM_WORDS_MAX];
        if (AssignWords(&w->users[k], words, 0, count, typo, used, usedLengths))
            MeetAdded(l, w->users[k].uid);
    }
}

// Users each of whose words starts a different word of their names, in
// the order the words' scans met them.
void MatchWords(IndexGeneration **held, Lookup *l, char **words, int count) {
    WordSearch *w = (WordSearch *)malloc(sizeof(WordSearch));
    if (!w) return;
    w->lookup = l;
    ResetWordSearch(w);
    for (int i = 0; i < count; i++) {
        w->records = 0;
        VisitNamePrefix(held, words[i], VisitWord, w);
    }
    AddAssignedUsers(w, words, count, -1);
    free(w);
}

// --- One typing error -----------------------------------------------------

struct TypoSearch {
    Lookup *lookup;
    const char *variant;
    size_t length;
};

// A name found by a variant counts when the variant is a whole word of it.
// The names where the word ends sort first (a separator sorts before any
// letter), so the first that goes on with a letter ends the scan.
int VisitTypo(void *context, const char *name, unsigned int uid) {
    TypoSearch *s = (TypoSearch *)context;
    if (NameStartsWithWord(name, s->variant)) {
        MeetAdded(s->lookup, uid);
        return s->lookup->addedCount < s->lookup->addedRoom;
    }
    unsigned char next = (unsigned char)name[s->length];
    return next < 'A';
}

// The spellings one edit away from word (malloc'ed; null when the heap
// refuses), their count in *count.
char (*MakeVariants(const char *word, int *count))[UID_NAME_SIZE] {
    char(*variants)[UID_NAME_SIZE] =
        (char(*)[UID_NAME_SIZE])malloc((size_t)TYPO_VARIANTS_MAX * UID_NAME_SIZE);
    *count = variants ? TypoVariants(word, variants, TYPO_VARIANTS_MAX) : 0;
    return variants;
}

void MatchTypos(IndexGeneration **held, Lookup *l, const char *word) {
    int count = 0;
    char(*variants)[UID_NAME_SIZE] = MakeVariants(word, &count);
    if (!variants) return;
    for (int i = 0; i < count && l->addedCount < l->addedRoom; i++) {
        TypoSearch s = {l, variants[i], strlen(variants[i])};
        VisitNamePrefix(held, variants[i], VisitTypo, &s);
    }
    free(variants);
}

// A term of several words with one of them mistyped: for each word long
// enough in turn, the users with a whole name word one edit away from it
// (the scans of its variants), kept when their names also hold the other
// words (the scans of those, for the users met only).
void MatchWordTypos(IndexGeneration **held, Lookup *l, char **words, int count) {
    WordSearch *w = (WordSearch *)malloc(sizeof(WordSearch));
    if (!w) return;
    w->lookup = l;
    for (int typo = 0; typo < count && l->addedCount < l->addedRoom; typo++) {
        if (CountLetters(words[typo]) < TYPO_LETTERS_MIN) continue;
        int variantCount = 0;
        char(*variants)[UID_NAME_SIZE] = MakeVariants(words[typo], &variantCount);
        if (!variants) break;
        ResetWordSearch(w);
        for (int v = 0; v < variantCount && w->userCount < WORD_USERS_MAX; v++) {
            w->variant = variants[v];
            w->variantLength = strlen(variants[v]);
            w->records = 0;
            VisitNamePrefix(held, variants[v], VisitWord, w);
        }
        free(variants);
        if (w->userCount == 0) continue;
        w->variant = nullptr;
        w->knownOnly = 1;
        for (int i = 0; i < count; i++) {
            if (i == typo) continue;
            w->records = 0;
            VisitNamePrefix(held, words[i], VisitWord, w);
        }
        AddAssignedUsers(w, words, count, typo);
    }
    free(w);
}

// --- The steps of a term --------------------------------------------------

// A term folded and split into its words.
struct TermWords {
    char folded[FOLDED_TEXT_SIZE];
    char text[FOLDED_TEXT_SIZE];  // folded, cut at the words' ends
    char *words[TERM_WORDS_MAX];
    int count;
    int spaced;  // the folded term holds a space
};

// Steps 1 and 2 of LookUpNameTerm into l.
void FindTerm(IndexGeneration **held, Lookup *l, const char *term, TermWords *t) {
    VisitNamePrefix(held, term, VisitTyped, l);

    FoldName(term, 0, t->folded, sizeof t->folded);
    if (!EqualsIgnoreCase(t->folded, term)) ScanFolded(held, l, t->folded);
    if (HasGermanLetters(term)) {
        char german[FOLDED_TEXT_SIZE];
        FoldName(term, 1, german, sizeof german);
        ScanFolded(held, l, german);
    }

    memcpy(t->text, t->folded, sizeof t->text);
    t->count = SplitTermWords(t->text, t->words, TERM_WORDS_MAX);
    t->spaced = strchr(t->folded, ' ') != nullptr;
    if (t->spaced && t->count > 0) MatchWords(held, l, t->words, t->count);
}

// 1 when a typing error is looked for in the term: one word of at least
// TYPO_LETTERS_MIN letters, or several words one of which has as many.
int TypoWorthy(const char *folded, const TermWords *t) {
    if (!strchr(folded, ' ')) return t->count == 1 && CountLetters(folded) >= TYPO_LETTERS_MIN;
    if (t->count < 2) return 0;
    for (int i = 0; i < t->count; i++)
        if (CountLetters(t->words[i]) >= TYPO_LETTERS_MIN) return 1;
    return 0;
}

// The list of steps 1 and 2 (the users of the stored names, then the
// others found) into l->list; returns its length.
int ListFound(Lookup *l, int from, int total) {
    for (int i = from; i < l->addedCount && total < l->room; i++) {
        unsigned slot = FindSlot(&l->users, l->added[i]);
        if (!(l->users.met[slot] & MET_BY_STORED)) l->list[total++] = l->added[i];
    }
    return total;
}

// 1 when none of the users found is one the client may see.
int NobodyShown(const unsigned int *list, int count, const NameVisibility *visible) {
    if (count == 0) return 1;
    return visible && !visible->anyShown(visible->context, list, count);
}

Lookup *NewLookup(unsigned int *list, int room) {
    Lookup *l = (Lookup *)calloc(1, sizeof(Lookup));
    if (!l) return nullptr;
    l->list = list;
    l->room = room;
    l->addedRoom = room;
    return l;
}

}  // namespace

int LookUpNameTerm(IndexGeneration **held, const char *term, unsigned int *list, int room,
                   int typoMatches, const NameVisibility *visible) {
    if (room <= 0) return 0;
    if (room > NAME_LOOKUP_ROOM_MAX) room = NAME_LOOKUP_ROOM_MAX;
    Lookup *l = NewLookup(list, room);
    if (!l) return 0;
    TermWords *t = (TermWords *)malloc(sizeof(TermWords));
    if (!t) {
        free(l);
        return 0;
    }
    FindTerm(held, l, term, t);
    int total = ListFound(l, 0, l->stored);

    // The visibility is asked only here, and only of a term a guess is
    // looked for in: the search pays for it when nothing else decides.
    if (typoMatches > 0 && TypoWorthy(t->folded, t) && NobodyShown(list, total, visible)) {
        int from = l->addedCount;
        l->addedRoom = from + typoMatches < room ? from + typoMatches : room;
        if (t->spaced)
            MatchWordTypos(held, l, t->words, t->count);
        else
            MatchTypos(held, l, t->folded);
        total = ListFound(l, from, total);
    }
    free(t);
    free(l);
    return total;
}

int NameTermTakesTypos(IndexGeneration **held, const char *term, const NameVisibility *visible) {
    unsigned int *list = (unsigned int *)malloc(NAME_LOOKUP_ROOM_MAX * sizeof(unsigned int));
    TermWords *t = list ? (TermWords *)malloc(sizeof(TermWords)) : nullptr;
    int takes = 0;
    // Whether the term is worth a guess is told before any scan.
    if (t) {
        FoldName(term, 0, t->folded, sizeof t->folded);
        memcpy(t->text, t->folded, sizeof t->text);
        t->count = SplitTermWords(t->text, t->words, TERM_WORDS_MAX);
    }
    // The first users found nearly always hold one the client sees: a few
    // are looked up first, all of them only when none of those is.
    const int rooms[] = {TYPO_FIRST_LOOK, NAME_LOOKUP_ROOM_MAX};
    for (int k = 0; t && TypoWorthy(t->folded, t) && k < 2; k++) {
        Lookup *l = NewLookup(list, rooms[k]);
        if (!l) break;
        FindTerm(held, l, term, t);
        int total = ListFound(l, 0, l->stored);
        free(l);
        takes = NobodyShown(list, total, visible);
        if (!takes || total < rooms[k]) break;
    }
    free(t);
    free(list);
    return takes;
}
