// Filters of addressbook-query on cards.
#include "carddav/card_filter.h"

#include <stdlib.h>
#include <string.h>
#include <utf8proc.h>

#include "utf8.h"

/* Folded texts compared here (a card's value, a filter's text). */
#define FOLDED_SIZE 1024

namespace {

/* Letters that have no decomposition, folded to the Latin letters people
 * type for them (after case folding, so only the small forms occur). */
struct LetterFold {
    utf8proc_int32_t letter;
    const char *replacement;
};
const LetterFold ExtraFolds[] = {
    {0x00F8, "o"},  /* ø */
    {0x00E6, "ae"}, /* æ */
    {0x0153, "oe"}, /* œ */
    {0x0142, "l"},  /* ł */
    {0x0111, "d"},  /* đ */
    {0x00FE, "th"}, /* þ */
    {0x00F0, "d"},  /* ð */
};

/* Appends the folded form of code point cp to out (at most room bytes). */
size_t PutFolded(utf8proc_int32_t cp, char *out, size_t room) {
    for (const LetterFold &f : ExtraFolds) {
        if (f.letter != cp) continue;
        size_t n = strlen(f.replacement);
        if (n > room) return 0;
        memcpy(out, f.replacement, n);
        return n;
    }
    utf8proc_uint8_t bytes[4];
    utf8proc_ssize_t n = utf8proc_encode_char(cp, bytes);
    if (n <= 0 || (size_t)n > room) return 0;
    memcpy(out, bytes, (size_t)n);
    return (size_t)n;
}

const char *PropertyText(const CardView *card, int property, int second, size_t *length) {
    const CardText *t = nullptr;
    switch (property) {
        case CARD_PROP_FN:
            t = &card->fn;
            break;
        case CARD_PROP_N:
            t = second ? &card->given : &card->surname;
            break;
        case CARD_PROP_EMAIL:
            t = &card->email;
            break;
        case CARD_PROP_NICKNAME:
            t = &card->nickname;
            break;
        case CARD_PROP_TEL:
            t = &card->telephone;
            break;
        default:
            break;
    }
    if (!t || !t->text) return nullptr;
    *length = t->length;
    return t->text;
}

int TextMatches(const char *folded, size_t foldedLength, const DavTextMatch *m) {
    char want[FOLDED_SIZE];
    size_t wantLength = FoldText(m->text, strlen(m->text), want, sizeof want);
    int result = 0;
    switch (m->matchType) {
        case DAV_MATCH_EQUALS:
            result = wantLength == foldedLength && memcmp(folded, want, wantLength) == 0;
            break;
        case DAV_MATCH_STARTS_WITH:
            result = wantLength <= foldedLength && memcmp(folded, want, wantLength) == 0;
            break;
        case DAV_MATCH_ENDS_WITH:
            result = wantLength <= foldedLength &&
                     memcmp(folded + foldedLength - wantLength, want, wantLength) == 0;
            break;
        default:
            result = strstr(folded, want) != nullptr;
            break;
    }
    return m->negate ? !result : result;
}

/* One value of a property against a prop-filter's text matches. */
int ValueMatches(const char *value, size_t length, const DavPropFilter *f) {
    if (f->matchCount == 0) return 1;
    char folded[FOLDED_SIZE];
    size_t foldedLength = FoldText(value, length, folded, sizeof folded);
    for (int i = 0; i < f->matchCount; i++) {
        int hit = TextMatches(folded, foldedLength, &f->matches[i]);
        if (f->allOf && !hit) return 0;
        if (!f->allOf && hit) return 1;
    }
    return f->allOf;
}

int PropFilterMatches(const CardView *card, const DavPropFilter *f) {
    size_t length = 0;
    const char *first = PropertyText(card, f->property, 0, &length);
    size_t secondLength = 0;
    const char *second =
        f->property == CARD_PROP_N ? PropertyText(card, f->property, 1, &secondLength) : nullptr;
    int defined = first != nullptr || second != nullptr;
    if (f->isNotDefined) return !defined;
    if (!defined) return 0;
    // N is tested component by component: a name matches by its surname
    // or by its given name.
    if (first && ValueMatches(first, length, f)) return 1;
    return second && ValueMatches(second, secondLength, f);
}

}  // namespace

size_t FoldText(const char *text, size_t length, char *out, size_t size) {
    if (size == 0) return 0;
    out[0] = 0;
    char *repaired = nullptr;
    if (!IsValidUTF8(text, length)) {
        repaired = (char *)malloc(RepairedUTF8Length(text, length) + 1);
        if (!repaired) return 0;
        length = RepairUTF8(repaired, text, length);
        text = repaired;
    }
    utf8proc_uint8_t *mapped = nullptr;
    utf8proc_ssize_t n =
        utf8proc_map((const utf8proc_uint8_t *)text, (utf8proc_ssize_t)length, &mapped,
                     (utf8proc_option_t)(UTF8PROC_COMPAT | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK |
                                         UTF8PROC_DECOMPOSE));
    free(repaired);
    if (n < 0 || !mapped) {
        free(mapped);
        return 0;
    }
    size_t used = 0;
    for (utf8proc_ssize_t at = 0; at < n;) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t step = utf8proc_iterate(mapped + at, n - at, &cp);
        if (step <= 0) break;
        size_t put = PutFolded(cp, out + used, size - 1 - used);
        if (put == 0) break;
        used += put;
        at += step;
    }
    out[used] = 0;
    free(mapped);
    return used;
}

int CardMatchesFilter(const CardView *card, const DavRequest *req) {
    if (req->filterCount == 0) return 1;
    for (int i = 0; i < req->filterCount; i++) {
        int hit = PropFilterMatches(card, &req->filters[i]);
        if (req->filterAllOf && !hit) return 0;
        if (!req->filterAllOf && hit) return 1;
    }
    return req->filterAllOf;
}

/* The prefix a prop-filter's matches give the index, or 0 when the index
 * cannot answer it: a name property, and a match that is not negated,
 * starts-with or equals (the one match of an anyof prop-filter, or any one
 * of an allof one).  The index holds whole names and their words as the
 * rebuild makes them, compared with ASCII letter case folded: a text of
 * several words is looked up by its first, and a word by its part before
 * the first letter beyond ASCII, so that the scan finds a superset of the
 * cards the folded comparison then keeps. */
static int PropFilterTerm(const DavPropFilter *f, char term[INDEX_TERM_SIZE]) {
    if (f->isNotDefined || f->matchCount == 0) return 0;
    if (f->property != CARD_PROP_FN && f->property != CARD_PROP_N &&
        f->property != CARD_PROP_NICKNAME)
        return 0;
    if (!f->allOf && f->matchCount > 1) return 0;
    for (int i = 0; i < f->matchCount; i++) {
        const DavTextMatch *m = &f->matches[i];
        if (m->negate ||
            (m->matchType != DAV_MATCH_STARTS_WITH && m->matchType != DAV_MATCH_EQUALS))
            continue;
        size_t length = 0;
        while (m->text[length] && m->text[length] != ' ' && (unsigned char)m->text[length] < 0x80)
            length++;
        if (length == 0) continue;
        if (length > INDEX_TERM_SIZE - 1) length = INDEX_TERM_SIZE - 1;
        memcpy(term, m->text, length);
        term[length] = 0;
        return 1;
    }
    return 0;
}

int IndexTermsForFilter(const DavRequest *req, char terms[][INDEX_TERM_SIZE], int *count) {
    *count = 0;
    if (req->filterCount == 0) return 0;
    for (int i = 0; i < req->filterCount; i++) {
        char term[INDEX_TERM_SIZE];
        int usable = PropFilterTerm(&req->filters[i], term);
        if (req->filterAllOf) {
            // Every card that matches passes this prop-filter: its prefix
            // alone finds them all.
            if (usable) {
                memcpy(terms[0], term, INDEX_TERM_SIZE);
                *count = 1;
                return 1;
            }
            continue;
        }
        if (!usable) return 0;
        memcpy(terms[(*count)++], term, INDEX_TERM_SIZE);
    }
    return *count > 0;
}
