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
// twice the users it can hold (both lists full).
const unsigned USER_TABLE_SIZE = 1024;
const unsigned char MET_BY_STORED = 0x01;
const unsigned char MET_BY_ADDED = 0x02;
// Users a term with several words keeps the names of, and names per user.
const int WORD_USERS_MAX = 512;
const int WORD_USER_TEXTS = 6;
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
    if (l->users.met[slot] & MET_BY_ADDED) return;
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
};

// Every name a word of the term finds is kept, folded, with its user:
// the name shows the user's other words too ("john smith" for "john").
int VisitWord(void *context, const char *name, unsigned int uid) {
    WordSearch *w = (WordSearch *)context;
    UserTable *t = &w->lookup->users;
    unsigned slot = FindSlot(t, uid);
    WordUser *u = nullptr;
    if (t->uids[slot] == uid && t->index[slot] >= 0) {
        u = &w->users[t->index[slot]];
    } else if (w->userCount < WORD_USERS_MAX) {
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

// 1 when the user's word starting at text[at] is one of the first n in
// used (a word is what runs to the next separator).
int WordUsed(const char *text, size_t at, const char *const *used, const size_t *usedLengths,
             int n) {
    size_t length = 0;
    while (text[at + length] && !IsNameSeparator((unsigned char)text[at + length])) length++;
    for (int i = 0; i < n; i++)
        if (usedLengths[i] == length && memcmp(used[i], text + at, length) == 0) return 1;
    return 0;
}

// 1 when words[i..count) can each start a different word of the user's
// names, none of them one of used[0..i).
int AssignWords(const WordUser *u, char **words, int i, int count, const char **used,
                size_t *usedLengths) {
    if (i == count) return 1;
    for (int k = 0; k < u->textCount; k++) {
        const char *text = u->texts[k];
        size_t at = 0;
        for (size_t from = 0; FindWordStart(text, words[i], from, &at); from = at + 1) {
            if (WordUsed(text, at, used, usedLengths, i)) continue;
            size_t length = 0;
            while (text[at + length] && !IsNameSeparator((unsigned char)text[at + length]))
                length++;
            used[i] = text + at;
            usedLengths[i] = length;
            if (AssignWords(u, words, i + 1, count, used, usedLengths)) return 1;
        }
    }
    return 0;
}

// Users each of whose words starts a different word of their names, in
// the order the words' scans met them.
void MatchWords(IndexGeneration **held, Lookup *l, char **words, int count) {
    WordSearch *w = (WordSearch *)malloc(sizeof(WordSearch));
    if (!w) return;
    w->lookup = l;
    w->userCount = 0;
    for (unsigned s = 0; s < USER_TABLE_SIZE; s++) l->users.index[s] = -1;
    for (int i = 0; i < count; i++) {
        w->records = 0;
        VisitNamePrefix(held, words[i], VisitWord, w);
    }
    for (int k = 0; k < w->userCount && l->addedCount < l->addedRoom; k++) {
        const char *used[TERM_WORDS_MAX];
        size_t usedLengths[TERM_WORDS_MAX];
        if (AssignWords(&w->users[k], words, 0, count, used, usedLengths))
            MeetAdded(l, w->users[k].uid);
    }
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

void MatchTypos(IndexGeneration **held, Lookup *l, const char *word, int typoMatches) {
    char(*variants)[UID_NAME_SIZE] =
        (char(*)[UID_NAME_SIZE])malloc((size_t)TYPO_VARIANTS_MAX * UID_NAME_SIZE);
    if (!variants) return;
    int count = TypoVariants(word, variants, TYPO_VARIANTS_MAX);
    if (typoMatches < l->addedRoom) l->addedRoom = typoMatches;
    for (int i = 0; i < count && l->addedCount < l->addedRoom; i++) {
        TypoSearch s = {l, variants[i], strlen(variants[i])};
        VisitNamePrefix(held, variants[i], VisitTypo, &s);
    }
    free(variants);
}

}  // namespace

int LookUpNameTerm(IndexGeneration **held, const char *term, unsigned int *list, int room,
                   int typoMatches) {
    if (room <= 0) return 0;
    if (room > NAME_LOOKUP_ROOM_MAX) room = NAME_LOOKUP_ROOM_MAX;
    Lookup *l = (Lookup *)calloc(1, sizeof(Lookup));
    if (!l) return 0;
    l->list = list;
    l->room = room;
    l->addedRoom = room;

    VisitNamePrefix(held, term, VisitTyped, l);

    char folded[FOLDED_TEXT_SIZE];
    FoldName(term, 0, folded, sizeof folded);
    if (!EqualsIgnoreCase(folded, term)) ScanFolded(held, l, folded);
    if (HasGermanLetters(term)) {
        char german[FOLDED_TEXT_SIZE];
        FoldName(term, 1, german, sizeof german);
        ScanFolded(held, l, german);
    }

    char wordText[FOLDED_TEXT_SIZE];
    memcpy(wordText, folded, sizeof wordText);
    char *words[TERM_WORDS_MAX];
    int wordCount = SplitTermWords(wordText, words, TERM_WORDS_MAX);
    if (strchr(folded, ' ') && wordCount > 0) MatchWords(held, l, words, wordCount);

    if (l->stored == 0 && l->addedCount == 0 && typoMatches > 0 && wordCount == 1 &&
        !strchr(folded, ' ') && CountLetters(folded) >= TYPO_LETTERS_MIN)
        MatchTypos(held, l, folded, typoMatches);

    int total = l->stored;
    for (int i = 0; i < l->addedCount && total < room; i++) {
        unsigned slot = FindSlot(&l->users, l->added[i]);
        if (!(l->users.met[slot] & MET_BY_STORED)) list[total++] = l->added[i];
    }
    free(l);
    return total;
}
