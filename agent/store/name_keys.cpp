// Folding, words, added keys and typing errors (see name_keys.h).  The
// rebuild folds every name of every user, so the common case (ASCII)
// costs a byte loop; utf8proc is asked only about other characters.
#include "store/name_keys.h"

#include <stdlib.h>
#include <string.h>
#include <utf8proc.h>

#include "text.h"

namespace {

// Decomposition, compatibility mappings, marks stripped, case folded,
// default-ignorable characters dropped, and look-alike punctuation (the
// right single quote, the many dashes) lumped into ASCII.
const utf8proc_option_t FOLD_OPTIONS =
    (utf8proc_option_t)(UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD |
                        UTF8PROC_STRIPMARK | UTF8PROC_IGNORE | UTF8PROC_LUMP);
// Code points one character decomposes into at most (U+FDFA has 18).
const int DECOMPOSED_MAX = 24;
// Candidates of one user's added keys before those another starts with
// are left out.
const int CANDIDATES_MAX = 64;

// The folded character's spelling for letters that do not decompose into
// a base letter and marks (after case folding); null for the others.
const char *Spelt(utf8proc_int32_t cp) {
    switch (cp) {
        case 0x00F8:
            return "o";  // ø
        case 0x00E6:
            return "ae";  // æ
        case 0x0153:
            return "oe";  // œ
        case 0x00DF:
            return "ss";  // ß (case folding spells it already)
        case 0x0142:
            return "l";  // ł
        case 0x0111:
            return "d";  // đ
        case 0x00F0:
            return "d";  // ð
        case 0x00FE:
            return "th";  // þ
        case 0x0131:
            return "i";  // dotless ı
        default:
            return nullptr;
    }
}

// The German spelling of ü, ö, ä in either case; null for the others.
const char *GermanSpelt(utf8proc_int32_t cp) {
    switch (cp) {
        case 0x00FC:
        case 0x00DC:
            return "ue";
        case 0x00F6:
        case 0x00D6:
            return "oe";
        case 0x00E4:
        case 0x00C4:
            return "ae";
        default:
            return nullptr;
    }
}

// Appends bytes to out[*used] if they fit before size-1; 0 when not.
int Put(char *out, size_t size, size_t *used, const char *bytes, size_t n) {
    if (*used + n + 1 > size) return 0;
    memcpy(out + *used, bytes, n);
    *used += n;
    return 1;
}

// The next character of text: its code point, and the bytes it took.  A
// byte that starts no valid sequence is the Latin-1 character it stands
// for, as the entries sent read it.
size_t NextCharacter(const unsigned char *text, size_t length, utf8proc_int32_t *cp) {
    utf8proc_ssize_t n = utf8proc_iterate(text, (utf8proc_ssize_t)length, cp);
    if (n > 0) return (size_t)n;
    *cp = text[0];
    return 1;
}

// Length of text cut to at most limit bytes, never inside a character.
size_t CutLength(const char *text, size_t limit) {
    size_t n = strnlen(text, limit + 1);
    if (n <= limit) return n;
    n = limit;
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
    return n;
}

// 1 when text starts with prefix (whole), ASCII letter case ignored.
int HasPrefixIgnoreCase(const char *text, const char *prefix) {
    for (size_t i = 0; prefix[i]; i++)
        if (FoldLower((unsigned char)text[i]) != FoldLower((unsigned char)prefix[i])) return 0;
    return 1;
}

struct Candidates {
    int count;
    char texts[CANDIDATES_MAX][NAME_KEY_MAX + 1];
};

void AddCandidate(Candidates *c, const char *text, size_t length) {
    if (c->count >= CANDIDATES_MAX) return;
    size_t n = CutLength(text, length < NAME_KEY_MAX ? length : NAME_KEY_MAX);
    if (n == 0) return;
    memcpy(c->texts[c->count], text, n);
    c->texts[c->count][n] = 0;
    c->count++;
}

// The candidates of one name: the folded text from each of its words on
// (for an address, the local part from each word on after the first), and
// each of them again without apostrophes.
void AddNameCandidates(Candidates *c, const char *name, int isMail) {
    if (!name || !name[0]) return;
    int spellings = HasGermanLetters(name) ? 2 : 1;
    for (int german = 0; german < spellings; german++) {
        char folded[FOLDED_TEXT_SIZE];
        size_t length = FoldName(name, german, folded, sizeof folded);
        const char *at = isMail ? strrchr(folded, '@') : nullptr;
        size_t wordsEnd = at ? (size_t)(at - folded) : length;
        for (size_t p = 0; p < wordsEnd; p++) {
            if (IsNameSeparator((unsigned char)folded[p])) continue;
            if (p > 0 && !IsNameSeparator((unsigned char)folded[p - 1])) continue;
            // The whole address is a key; a later word of it only up to
            // the domain.
            size_t end = (isMail && p > 0) ? wordsEnd : length;
            AddCandidate(c, folded + p, end - p);
            if (memchr(folded + p, '\'', end - p)) {
                char joined[FOLDED_TEXT_SIZE];
                size_t n = 0;
                for (size_t i = p; i < end; i++)
                    if (folded[i] != '\'') joined[n++] = folded[i];
                AddCandidate(c, joined, n);
            }
        }
    }
}

// 1 when candidate i is served by another key: a stored one or a later
// candidate starts with it, or an earlier one is the same.
int CandidateServed(const Candidates *c, int i, const char *const *stored, int storedCount) {
    const char *text = c->texts[i];
    for (int k = 0; k < storedCount; k++)
        if (HasPrefixIgnoreCase(stored[k], text)) return 1;
    size_t length = strlen(text);
    for (int k = 0; k < c->count; k++) {
        if (k == i) continue;
        const char *other = c->texts[k];
        size_t otherLength = strlen(other);
        if (otherLength < length || !HasPrefixIgnoreCase(other, text)) continue;
        if (otherLength > length || k < i) return 1;
    }
    return 0;
}

int CompareVariants(const void *a, const void *b) {
    return CompareKeyOrder((const char *)a, (const char *)b);
}

// Offsets of the characters of a folded word (and the end), at most max.
int CharacterOffsets(const char *word, size_t *offsets, int max) {
    size_t length = strlen(word);
    int count = 0;
    size_t p = 0;
    while (p < length && count < max - 1) {
        offsets[count++] = p;
        utf8proc_int32_t cp;
        p += NextCharacter((const unsigned char *)word + p, length - p, &cp);
    }
    offsets[count] = p;
    return count;
}

}  // namespace

size_t FoldName(const char *text, int german, char *out, size_t size) {
    size_t used = 0;
    if (size == 0) return 0;
    const unsigned char *p = (const unsigned char *)text;
    size_t length = strlen(text);
    size_t i = 0;
    while (i < length) {
        if (p[i] < 0x80) {
            char ch = (char)FoldLower(p[i]);
            if (!Put(out, size, &used, &ch, 1)) break;
            i++;
            continue;
        }
        utf8proc_int32_t cp;
        i += NextCharacter(p + i, length - i, &cp);
        const char *spelt = german ? GermanSpelt(cp) : nullptr;
        if (spelt) {
            if (!Put(out, size, &used, spelt, strlen(spelt))) break;
            continue;
        }
        utf8proc_int32_t parts[DECOMPOSED_MAX];
        int boundary = 0;
        utf8proc_ssize_t n =
            utf8proc_decompose_char(cp, parts, DECOMPOSED_MAX, FOLD_OPTIONS, &boundary);
        if (n < 0 || n > DECOMPOSED_MAX) continue;
        int full = 0;
        for (utf8proc_ssize_t k = 0; k < n && !full; k++) {
            spelt = Spelt(parts[k]);
            if (spelt) {
                full = !Put(out, size, &used, spelt, strlen(spelt));
                continue;
            }
            utf8proc_uint8_t bytes[4];
            utf8proc_ssize_t written = utf8proc_encode_char(parts[k], bytes);
            full = written > 0 && !Put(out, size, &used, (const char *)bytes, (size_t)written);
        }
        if (full) break;
    }
    out[used] = 0;
    return used;
}

int HasGermanLetters(const char *text) {
    const unsigned char *p = (const unsigned char *)text;
    size_t length = strlen(text);
    size_t i = 0;
    while (i < length) {
        if (p[i] < 0x80) {
            i++;
            continue;
        }
        utf8proc_int32_t cp;
        i += NextCharacter(p + i, length - i, &cp);
        if (GermanSpelt(cp)) return 1;
    }
    return 0;
}

int IsNameSeparator(unsigned char ch) {
    return ch == ' ' || ch == '\t' || ch == '-' || ch == '\'' || ch == '.' || ch == ',' ||
           ch == '_';
}

void BuildNameKeys(const char *S, const char *G, const char *F, const char *fullName,
                   const char *mail, const char *shownMail, NameKeys *keys) {
    keys->count = 0;
    // The names the index holds anyway, as the rebuild stores them.
    const char *stored[4];
    int storedCount = 0;
    stored[storedCount++] = S;
    if (G && !EqualsIgnoreCase(G, S)) stored[storedCount++] = G;
    if (F && !EqualsIgnoreCase(F, S)) stored[storedCount++] = F;
    if (fullName) stored[storedCount++] = fullName;

    Candidates *c = (Candidates *)malloc(sizeof(Candidates));
    if (!c) return;
    c->count = 0;
    for (int k = 0; k < storedCount; k++) AddNameCandidates(c, stored[k], 0);
    AddNameCandidates(c, mail, 1);
    if (shownMail && (!mail || !EqualsIgnoreCase(shownMail, mail)))
        AddNameCandidates(c, shownMail, 1);
    for (int i = 0; i < c->count && keys->count < NAME_KEYS_MAX; i++) {
        if (CandidateServed(c, i, stored, storedCount)) continue;
        char *name = keys->names[keys->count++];
        memset(name, 0, UID_NAME_SIZE);
        memcpy(name, c->texts[i], strlen(c->texts[i]));
        name[UID_NAME_SIZE - 1] = NAME_KEY_ADDED;
    }
    free(c);
}

int IsAddedNameKey(const char *name) { return name[UID_NAME_SIZE - 1] == NAME_KEY_ADDED; }

int SplitTermWords(char *term, char **words, int max) {
    int count = 0;
    char *p = term;
    while (*p && count < max) {
        while (*p == ' ') p++;
        if (!*p) break;
        words[count++] = p;
        while (*p && *p != ' ') p++;
        if (*p) *p++ = 0;
    }
    return count;
}

int CountLetters(const char *folded) {
    int count = 0;
    for (const unsigned char *p = (const unsigned char *)folded; *p; p++) {
        // Digits are no letters: a typing error in a number (u003 for
        // u002) finds some other account, not the one meant.
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= 0xC0)) count++;
    }
    return count;
}

namespace {

// The variants of one word being gathered.
struct Variants {
    const char *word;
    size_t length;
    char (*out)[UID_NAME_SIZE];
    int count;
    int max;
};

// Adds the word's bytes [0, cut) + middle + [resume, end) when it fits a
// key and differs from the word.
void AddVariant(Variants *v, size_t cut, const char *middle, size_t middleLength, size_t resume) {
    if (v->count >= v->max) return;
    size_t n = cut + middleLength + (v->length - resume);
    if (n == 0 || n > NAME_KEY_MAX) return;
    char *text = v->out[v->count];
    memcpy(text, v->word, cut);
    memcpy(text + cut, middle, middleLength);
    memcpy(text + cut + middleLength, v->word + resume, v->length - resume);
    text[n] = 0;
    if (strcmp(text, v->word) != 0) v->count++;
}

}  // namespace

int TypoVariants(const char *word, char (*variants)[UID_NAME_SIZE], int max) {
    static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz";
    const int letterCount = (int)sizeof LETTERS - 1;
    size_t offsets[UID_NAME_SIZE + 1];
    int chars = CharacterOffsets(word, offsets, UID_NAME_SIZE + 1);
    Variants v = {word, offsets[chars], variants, 0, max};
    if (v.length > NAME_KEY_MAX) return 0;
    for (int i = 0; i < chars; i++) {
        size_t from = offsets[i], to = offsets[i + 1];
        AddVariant(&v, from, "", 0, to);  // taken out
        if (i + 1 < chars) {              // swapped with the next
            char swapped[16];
            size_t a = to - from, b = offsets[i + 2] - to;
            memcpy(swapped, word + to, b);
            memcpy(swapped + b, word + from, a);
            AddVariant(&v, from, swapped, a + b, offsets[i + 2]);
        }
        for (int k = 0; k < letterCount; k++) AddVariant(&v, from, &LETTERS[k], 1, to);  // changed
    }
    for (int i = 0; i <= chars; i++)
        for (int k = 0; k < letterCount; k++)
            AddVariant(&v, offsets[i], &LETTERS[k], 1, offsets[i]);
    int count = v.count;
    qsort(variants, (size_t)count, UID_NAME_SIZE, CompareVariants);
    int unique = 0;
    for (int i = 0; i < count; i++) {
        if (unique > 0 && strcmp(variants[unique - 1], variants[i]) == 0) continue;
        if (unique != i) memcpy(variants[unique], variants[i], UID_NAME_SIZE);
        unique++;
    }
    return unique;
}

int CompareKeyOrder(const char *a, const char *b) {
    const unsigned char *x = (const unsigned char *)a, *y = (const unsigned char *)b;
    for (;; x++, y++) {
        unsigned char cx = (*x >= 'a' && *x <= 'z') ? (unsigned char)(*x - 'a' + 'A') : *x;
        unsigned char cy = (*y >= 'a' && *y <= 'z') ? (unsigned char)(*y - 'a' + 'A') : *y;
        if (cx != cy) return cx < cy ? -1 : 1;
        if (cx == 0) return 0;
    }
}

int NameStartsWithWord(const char *name, const char *word) {
    size_t n = strlen(word);
    if (strnlen(name, UID_NAME_SIZE) < n || !HasPrefixIgnoreCase(name, word)) return 0;
    unsigned char next = (unsigned char)name[n];
    return next == 0 || next == '@' || IsNameSeparator(next);
}

int FindWordStart(const char *text, const char *word, size_t from, size_t *at) {
    size_t wordLength = strlen(word);
    for (size_t p = from; text[p]; p++) {
        if (IsNameSeparator((unsigned char)text[p])) continue;
        if (p > 0 && !IsNameSeparator((unsigned char)text[p - 1])) continue;
        if (strncmp(text + p, word, wordLength) == 0) {
            *at = p;
            return 1;
        }
    }
    return 0;
}

int OneEditApart(const char *a, size_t la, const char *b, size_t lb) {
    if (la + 1 < lb || lb + 1 < la) return 0;
    size_t i = 0;
    while (i < la && i < lb && a[i] == b[i]) i++;
    if (i == la && i == lb) return 0; /* equal: no edit */
    if (la == lb) {
        if (memcmp(a + i + 1, b + i + 1, la - i - 1) == 0) return 1;
        return i + 1 < la && a[i] == b[i + 1] && a[i + 1] == b[i] &&
               memcmp(a + i + 2, b + i + 2, la - i - 2) == 0;
    }
    if (la > lb) return memcmp(a + i + 1, b + i, la - i - 1) == 0;
    return memcmp(a + i, b + i + 1, lb - i - 1) == 0;
}

int FindWordOneEditAway(const char *text, const char *word, size_t from, size_t *at) {
    size_t wordLength = strlen(word);
    for (size_t p = from; text[p]; p++) {
        if (IsNameSeparator((unsigned char)text[p]) || text[p] == '@') continue;
        if (p > 0 && !IsNameSeparator((unsigned char)text[p - 1])) continue;
        size_t end = p;
        while (text[end] && !IsNameSeparator((unsigned char)text[end]) && text[end] != '@') end++;
        if (OneEditApart(text + p, end - p, word, wordLength)) {
            *at = p;
            return 1;
        }
    }
    return 0;
}
