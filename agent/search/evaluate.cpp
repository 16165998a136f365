// A filter's three-valued evaluation over one entry's served values.
#include "search/evaluate.h"

#include <string.h>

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

/* 1 when the n bytes at a and b are equal, letters folded. */
int SameFolded(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (FoldLower((unsigned char)a[i]) != FoldLower((unsigned char)b[i])) return 0;
    }
    return 1;
}

int EqualValue(int attribute, const char *value, size_t valueLength, const char *assertion,
               size_t assertionLength) {
    Span v, a;
    MakeSpan(&v, attribute, value, valueLength);
    MakeSpan(&a, attribute, assertion, assertionLength);
    return v.length == a.length && SameFolded(v.text, a.text, v.length);
}

/* Where needle (m bytes) occurs in hay (n bytes) from at on; -1 for
 * nowhere. */
long FindFrom(const char *hay, size_t n, size_t at, const char *needle, size_t m) {
    for (size_t i = at; i + m <= n; i++) {
        if (SameFolded(hay + i, needle, m)) return (long)i;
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
                if (i != 0 || m > n || !SameFolded(v.text, p.text, m)) return 0;
                at = m;
                break;
            case LDAP_TAG_SUBSTRING_ANY: {
                long found = FindFrom(v.text, n, at, p.text, m);
                if (found < 0) return 0;
                at = (size_t)found + m;
                break;
            }
            default: /* final */
                if (i != count - 1 || m > n - at || !SameFolded(v.text + n - m, p.text, m))
                    return 0;
                at = n;
                break;
        }
    }
    return 1;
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

int Evaluate(const SearchFilter *f, int index, const ServedEntry *e) {
    const FilterNode *node = &f->nodes[index];
    switch (node->kind) {
        case FILTER_AND:
        case FILTER_OR: {
            int isAnd = node->kind == FILTER_AND;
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
            const char *value;
            size_t length;
            for (int i = 0; NthValue(e, node->attribute, i, &value, &length); i++) {
                int match = node->kind == FILTER_EQUALITY
                                ? EqualValue(node->attribute, value, length, node->value,
                                             (size_t)node->length)
                                : SubstringsMatch(node->attribute, value, length,
                                                  f->pieces + node->piece, node->pieceCount);
                if (match) return EVAL_TRUE;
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
