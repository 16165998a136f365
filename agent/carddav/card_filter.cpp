// Filters of addressbook-query on cards.
#include "carddav/card_filter.h"

#include <string.h>

#include "store/name_keys.h"

/* Bytes of a value folded (a longer one is compared over these), and
 * room for its folded form (folding may lengthen it). */
#define VALUE_SIZE 1024
#define FOLDED_SIZE (2 * VALUE_SIZE)

namespace {

/* Folds length bytes of text as the index folds names. */
size_t FoldValue(const char *text, size_t length, char *out, size_t size) {
    char value[VALUE_SIZE];
    size_t n = length < sizeof value - 1 ? length : sizeof value - 1;
    memcpy(value, text, n);
    value[n] = 0;
    return FoldName(value, 0, out, size);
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
    size_t wantLength = FoldName(m->text, 0, want, sizeof want);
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
    size_t foldedLength = FoldValue(value, length, folded, sizeof folded);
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

int CardMatchesFilter(const CardView *card, const DavRequest *req) {
    if (req->filterCount == 0) return 1;
    for (int i = 0; i < req->filterCount; i++) {
        int hit = PropFilterMatches(card, &req->filters[i]);
        if (req->filterAllOf && !hit) return 0;
        if (!req->filterAllOf && hit) return 1;
    }
    return req->filterAllOf;
}

/* The term a prop-filter's matches give the index, or 0 when the index
 * cannot answer it: a name property, and a match that is not negated,
 * starts-with or equals (the one match of an anyof prop-filter, or any one
 * of an allof one).  The term is the match's text folded, cut to what an
 * index key holds: the lookup (store/name_lookup.h) finds the users one of
 * whose names, folded names or words starts with it, or whose words it
 * starts word by word, which is every card whose FN, N or NICKNAME the
 * folded comparison then keeps. */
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
        char folded[FOLDED_SIZE];
        size_t length = FoldName(m->text, 0, folded, sizeof folded);
        // No name starts with a blank.
        if (length == 0 || folded[0] == ' ') continue;
        size_t room = INDEX_TERM_SIZE - 1 < NAME_KEY_MAX ? INDEX_TERM_SIZE - 1 : NAME_KEY_MAX;
        if (length > room) {
            length = room;
            while (length > 0 && ((unsigned char)folded[length] & 0xC0) == 0x80) length--;
        }
        memcpy(term, folded, length);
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
