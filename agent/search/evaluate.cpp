// A filter's three-valued evaluation over one entry's served values.
#include "search/evaluate.h"

#include <string.h>

#include "store/name_keys.h"
#include "text.h"

#define EVAL_FALSE 0
#define EVAL_TRUE 1
#define EVAL_UNDEFINED (-1)

namespace {

const char *const kObjectClasses[] = {"top", "person", "organizationalPerson", "inetOrgPerson"};

/* Telephone numbers compare without their blanks and hyphens
 * (telephoneNumberMatch), up to this many bytes; longer ones as they
 * stand. */
#define TELEPHONE_MAX 128

/* Text compared: a span, stripped of what the match ignores. */
struct Span {
    const char *text;
    size_t length;
    char stripped[TELEPHONE_MAX];
};

void MakeSpan(Span *s, int attribute, const char *text, size_t length) {
    s->text = text;
    s->length = length;
    if (attribute != FILTER_ATTRIBUTE_TELEPHONE || length > TELEPHONE_MAX) return;
    size_t n = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] != ' ' && text[i] != '-') s->stripped[n++] = text[i];
    }
    s->text = s->stripped;
    s->length = n;
}

int EqualValue(int attribute, const char *value, size_t valueLength, const char *assertion,
               size_t assertionLength) {
    Span v, a;
    MakeSpan(&v, attribute, value, valueLength);
    MakeSpan(&a, attribute, assertion, assertionLength);
    return v.length == a.length && SameIgnoringCase(v.text, a.text, v.length);
}

/* Where needle (m bytes) occurs in hay (n bytes) from at on; -1 for
 * nowhere. */
long FindFrom(const char *hay, size_t n, size_t at, const char *needle, size_t m) {
    for (size_t i = at; i + m <= n; i++) {
        if (SameIgnoringCase(hay + i, needle, m)) return (long)i;
    }
    return -1;
}

int SubstringsMatch(int attribute, const char *value, size_t valueLength, const FilterPiece *pieces,
                    int count) {
    Span v;
    MakeSpan(&v, attribute, value, valueLength);
    size_t n = v.length;
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        Span p;
        MakeSpan(&p, attribute, pieces[i].value, (size_t)pieces[i].length);
        size_t m = p.length;
        switch (pieces[i].kind) {
            case LDAP_TAG_SUBSTRING_INITIAL:
                if (i != 0 || m > n || !SameIgnoringCase(v.text, p.text, m)) return 0;
                at = m;
                break;
            case LDAP_TAG_SUBSTRING_ANY: {
                long found = FindFrom(v.text, n, at, p.text, m);
                if (found < 0) return 0;
                at = (size_t)found + m;
                break;
            }
            default: /* final */
                if (i != count - 1 || m > n - at || !SameIgnoringCase(v.text + n - m, p.text, m))
                    return 0;
                at = n;
                break;
        }
    }
    return 1;
}

/* 1 for the attributes whose values are names: a substring of them is
 * matched as the index finds names (store/name_keys.h). */
int IsNameAttribute(int attribute) {
    return attribute == FILTER_ATTRIBUTE_CN || attribute == FILTER_ATTRIBUTE_SN ||
           attribute == FILTER_ATTRIBUTE_GIVEN_NAME || attribute == FILTER_ATTRIBUTE_MAIL ||
           attribute == FILTER_ATTRIBUTE_UID;
}

/* Copies length bytes of text, terminated, into raw (FOLDED_TEXT_SIZE
 * bytes; a longer text is cut). */
void CopySpan(const char *text, size_t length, char *raw) {
    size_t n = length < FOLDED_TEXT_SIZE - 1 ? length : FOLDED_TEXT_SIZE - 1;
    memcpy(raw, text, n);
    raw[n] = 0;
}

/* Folds length bytes of text as the index folds names into out
 * (FOLDED_TEXT_SIZE bytes). */
void FoldSpan(const char *text, size_t length, int german, char *out) {
    char raw[FOLDED_TEXT_SIZE];
    CopySpan(text, length, raw);
    FoldName(raw, german, out, FOLDED_TEXT_SIZE);
}

/* 1 when the words, in any order, each start a different word of the
 * folded value; words[typo] (when not -1) instead is one edit away from a
 * whole word of it. */
int PlaceWords(const char *folded, char **words, int count, int typo) {
    size_t used[TERM_WORDS_MAX];
    for (int w = 0; w < count; w++) {
        size_t from = 0, found = 0;
        int placed = 0;
        while (!placed && (w == typo ? FindWordOneEditAway(folded, words[w], from, &found)
                                     : FindWordStart(folded, words[w], from, &found))) {
            placed = 1;
            for (int u = 0; u < w; u++) placed = placed && used[u] != found;
            from = found + 1;
        }
        if (!placed) return 0;
        used[w] = found;
    }
    return 1;
}

/* 1 when the piece of several words finds the folded value with one of
 * its words of at least TYPO_LETTERS_MIN letters mistyped (as the index
 * found it when the piece itself found nobody). */
int WordsOneEditAway(const char *folded, const char *piece) {
    char text[FOLDED_TEXT_SIZE];
    CopySpan(piece, strlen(piece), text);
    char *words[TERM_WORDS_MAX];
    int count = SplitTermWords(text, words, TERM_WORDS_MAX);
    for (int typo = 0; typo < count; typo++)
        if (CountLetters(words[typo]) >= TYPO_LETTERS_MIN && PlaceWords(folded, words, count, typo))
            return 1;
    return 0;
}

/* The pieces against a folded value the way a name is found: letters
 * folded, each initial or any piece the start of a word of the value (a
 * piece of several words: each of its words the start of one), in order,
 * and the final piece the value's end.  So (cn=mu*) finds Max Müller, and
 * Thunderbird's (mail=*john.s*) john.smith@. */
int FoldedWordsMatch(const char *folded, const FilterPiece *pieces, int count, int german) {
    size_t n = strlen(folded);
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        char piece[FOLDED_TEXT_SIZE];
        FoldSpan(pieces[i].value, (size_t)pieces[i].length, german, piece);
        if (pieces[i].kind == LDAP_TAG_SUBSTRING_FINAL) {
            size_t m = strlen(piece);
            if (i != count - 1 || m > n - at || memcmp(folded + n - m, piece, m) != 0) return 0;
            at = n;
            continue;
        }
        char *words[TERM_WORDS_MAX];
        int wordCount = SplitTermWords(piece, words, TERM_WORDS_MAX);
        if (wordCount == 0) continue;
        size_t found = 0;
        if (wordCount == 1) {
            if (!FindWordStart(folded, words[0], at, &found)) return 0;
            at = found + strlen(words[0]);
            continue;
        }
        if (!PlaceWords(folded, words, wordCount, -1)) return 0;
    }
    return 1;
}

/* 1 when a word of the folded value starts with a spelling one edit away
 * from the folded word: how the index found it when the word itself found
 * nobody. */
int StartsWordOneEditAway(const char *folded, const char *word) {
    size_t m = strlen(word);
    for (size_t p = 0; folded[p]; p++) {
        if (IsNameSeparator((unsigned char)folded[p])) continue;
        if (p > 0 && !IsNameSeparator((unsigned char)folded[p - 1])) continue;
        size_t end = p;
        while (folded[end] && !IsNameSeparator((unsigned char)folded[end])) end++;
        for (size_t l = m > 1 ? m - 1 : 1; l <= m + 1 && p + l <= end; l++)
            if (OneEditApart(folded + p, l, word, m)) return 1;
    }
    return 0;
}

/* The folded match of a name's value, in its plain and (for a name with
 * ü, ö or ä) its German spelling. */
int NameValueMatches(const char *value, size_t length, const FilterPiece *pieces, int count,
                     int typo) {
    char raw[FOLDED_TEXT_SIZE];
    CopySpan(value, length, raw);
    char folded[FOLDED_TEXT_SIZE];
    FoldName(raw, 0, folded, sizeof folded);
    if (FoldedWordsMatch(folded, pieces, count, 0)) return 1;
    /* O'Brien is found as obrien too: the name without its apostrophes. */
    if (strchr(folded, '\'')) {
        char joined[FOLDED_TEXT_SIZE];
        size_t n = 0;
        for (size_t i = 0; folded[i]; i++)
            if (folded[i] != '\'') joined[n++] = folded[i];
        joined[n] = 0;
        if (FoldedWordsMatch(joined, pieces, count, 0)) return 1;
    }
    if (typo && count == 1) {
        char word[FOLDED_TEXT_SIZE];
        FoldSpan(pieces[0].value, (size_t)pieces[0].length, 0, word);
        if (strchr(word, ' ') ? WordsOneEditAway(folded, word)
                              : StartsWordOneEditAway(folded, word))
            return 1;
    }
    if (!HasGermanLetters(raw)) return 0;
    FoldName(raw, 1, folded, sizeof folded);
    return FoldedWordsMatch(folded, pieces, count, 1);
}

/* The values of attribute e serves, one at a time: the i-th of them into
 * *value and *length; 0 when there is no i-th. */
int NthValue(const ServedEntry *e, int attribute, int i, const char **value, size_t *length) {
    if (attribute == FILTER_ATTRIBUTE_UID) {
        if (i > 0 || e->rdnLength == 0) return 0;
        *value = e->rdn;
        *length = e->rdnLength;
        return 1;
    }
    if (attribute == FILTER_ATTRIBUTE_OBJECT_CLASS) {
        if (i >= (int)(sizeof kObjectClasses / sizeof kObjectClasses[0])) return 0;
        *value = kObjectClasses[i];
        *length = strlen(kObjectClasses[i]);
        return 1;
    }
    for (int k = 0; k < e->count; k++) {
        if (e->attributes[k].attribute != attribute) continue;
        if (i-- == 0) {
            *value = e->attributes[k].value;
            *length = e->attributes[k].valueLength;
            return 1;
        }
    }
    /* The entry is named cn=<value>: that value is one of its cn values,
     * as a directory holds the value of every entry's RDN. */
    if (attribute == FILTER_ATTRIBUTE_CN && i == 0 && e->rdnLength > 0) {
        *value = e->rdn;
        *length = e->rdnLength;
        return 1;
    }
    return 0;
}

/* 1 when an equality or substrings node holds for one of e's values as
 * they stand (without the folded match of names): the cheap test an OR
 * tries on all its parts before it folds any name. */
int HoldsAsStored(const SearchFilter *f, const FilterNode *node, const ServedEntry *e) {
    if (node->kind != FILTER_EQUALITY && node->kind != FILTER_SUBSTRINGS) return 0;
    if (node->attribute == FILTER_ATTRIBUTE_UNKNOWN) return 0;
    const char *value;
    size_t length;
    for (int i = 0; NthValue(e, node->attribute, i, &value, &length); i++) {
        int match =
            node->kind == FILTER_EQUALITY
                ? EqualValue(node->attribute, value, length, node->value, (size_t)node->length)
                : SubstringsMatch(node->attribute, value, length, f->pieces + node->piece,
                                  node->pieceCount);
        if (match) return 1;
    }
    return 0;
}

int Evaluate(const SearchFilter *f, int index, const ServedEntry *e) {
    const FilterNode *node = &f->nodes[index];
    switch (node->kind) {
        case FILTER_AND:
        case FILTER_OR: {
            int isAnd = node->kind == FILTER_AND;
            /* An OR holds when any part does, whichever is tried first. */
            if (!isAnd) {
                for (int child = node->child; child >= 0; child = f->nodes[child].next)
                    if (HoldsAsStored(f, &f->nodes[child], e)) return EVAL_TRUE;
            }
            int result = isAnd ? EVAL_TRUE : EVAL_FALSE;
            for (int child = node->child; child >= 0; child = f->nodes[child].next) {
                int r = Evaluate(f, child, e);
                if (r == (isAnd ? EVAL_FALSE : EVAL_TRUE)) return r;
                if (r == EVAL_UNDEFINED) result = EVAL_UNDEFINED;
            }
            return result;
        }
        case FILTER_NOT: {
            int r = Evaluate(f, node->child, e);
            return r == EVAL_UNDEFINED ? r : !r;
        }
        case FILTER_PRESENT: {
            const char *value;
            size_t length;
            return node->attribute != FILTER_ATTRIBUTE_UNKNOWN &&
                   NthValue(e, node->attribute, 0, &value, &length);
        }
        case FILTER_EQUALITY:
        case FILTER_SUBSTRINGS: {
            if (node->attribute == FILTER_ATTRIBUTE_UNKNOWN) return EVAL_UNDEFINED;
            if (HoldsAsStored(f, node, e)) return EVAL_TRUE;
            if (node->kind != FILTER_SUBSTRINGS || !IsNameAttribute(node->attribute))
                return EVAL_FALSE;
            const char *value;
            size_t length;
            for (int i = 0; NthValue(e, node->attribute, i, &value, &length); i++) {
                if (NameValueMatches(value, length, f->pieces + node->piece, node->pieceCount,
                                     node->typo))
                    return EVAL_TRUE;
            }
            return EVAL_FALSE;
        }
        default:
            return EVAL_UNDEFINED;
    }
}

}  // namespace

int FilterHolds(const SearchFilter *f, const ServedEntry *e) {
    if (f->root < 0) return 0;
    return Evaluate(f, f->root, e) == EVAL_TRUE;
}
