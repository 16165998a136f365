/*
 * name_keys.h - how names are matched the way people type them: the one
 * folding of letters that index keys and search terms share, the words a
 * name is split into, the keys the rebuild adds for them, and the
 * spellings one typing error away from a term.
 *
 * Folding: a text that is not valid UTF-8 is read as Latin-1 (as the
 * entries sent show it); then each character is decomposed with the
 * compatibility mappings, its marks stripped, its case folded, and the
 * letters that do not decompose are spelt out (ø o, æ ae, œ oe, ß ss, ł l,
 * đ d, ð d, þ th).  The German spelling (ü ue, ö oe, ä ae) is a second
 * folding asked for on its own.
 *
 * Words: a name is split at spaces, hyphens, apostrophes, dots, commas and
 * underscores; a mail address only in its local part (its domain is no
 * word).  A user gets, besides the names the index has always held, one
 * added key for each word of each name that starts no key yet: the folded
 * text from that word on (so "dupont-moretti" and "moretti" for
 * "Anne-Marie Dupont-Moretti", "smith" for john.smith@...), the name with
 * its apostrophes taken out ("obrien"), the folded whole name and the
 * German spelling where they differ from the stored name.  A key that
 * another key of the user starts with is left out: every term it would
 * find the longer key finds.
 *
 * An added key is a UIDRecord like the others, cut to NAME_KEY_MAX
 * characters, with NAME_KEY_ADDED in the last byte of its Name (after the
 * terminator, where the record manager's key ends): a search tells by it
 * which users the index found by their names as stored and which only by
 * the added keys, and answers the former first, in the order it always did.
 *
 * Pure functions on caller-owned buffers; any thread.
 */
#ifndef PINDAR_NAME_KEYS_H
#define PINDAR_NAME_KEYS_H

#include <stddef.h>

#include "store/address_book.h"

/* Characters of an added key at most (the byte after its terminator is
 * the mark). */
#define NAME_KEY_MAX (UID_NAME_SIZE - 2)
/* The mark of an added key, in Name[UID_NAME_SIZE - 1]. */
#define NAME_KEY_ADDED 0x01
/* Added keys of one user at most; names beyond them keep their stored
 * keys only. */
#define NAME_KEYS_MAX 24
/* Room for a folded text (names and terms are at most 255 bytes; folding
 * may lengthen them). */
#define FOLDED_TEXT_SIZE 512
/* Words of a search term that are matched (more are not looked at). */
#define TERM_WORDS_MAX 8
/* Spellings one edit away from a term, at most (a term of 39 letters has
 * about 2,000; the rest are not tried). */
#define TYPO_VARIANTS_MAX 2048
/* Letters a term needs before a typing error is looked for. */
#define TYPO_LETTERS_MIN 4

/* The added keys of one user, each a whole Name field, mark included. */
struct NameKeys {
    int count;
    char names[NAME_KEYS_MAX][UID_NAME_SIZE];
};

/* Folds text (NUL-terminated) as described above into out (size bytes,
 * never a character cut in two), german choosing the German spelling of
 * ü, ö and ä.  Returns the length written. */
size_t FoldName(const char *text, int german, char *out, size_t size);

/* 1 when text holds ü, ö or ä (either case, UTF-8 or Latin-1): only then
 * is a German spelling worth a key. */
int HasGermanLetters(const char *text);

/* 1 when ch separates the words of a (folded) name. */
int IsNameSeparator(unsigned char ch);

/* The added keys of a user whose index names are S, G (when it differs
 * from S), F (when present and different), fullName (null: none) and whose
 * mail address is mail (null or empty: none).  shownMail is the address
 * the user's entry shows, when it is another (null or empty: none): people
 * type what they see, so it and the words of its local part are keys too.
 * keys is filled afresh. */
void BuildNameKeys(const char *S, const char *G, const char *F, const char *fullName,
                   const char *mail, const char *shownMail, NameKeys *keys);

/* 1 when a stored Name field (UID_NAME_SIZE bytes) is an added key. */
int IsAddedNameKey(const char *name);

/* Splits a folded term at its spaces: words[i] point into term, which is
 * cut at their ends.  Returns the count (at most max). */
int SplitTermWords(char *term, char **words, int max);

/* Letters of a folded text: a to z and every character beyond ASCII
 * (digits and punctuation are none). */
int CountLetters(const char *folded);

/* The spellings one edit away from the folded word (a letter a-z
 * put in, taken out, changed, or two neighbours swapped), each at most
 * NAME_KEY_MAX bytes, none equal to word, without repeats, in the index's
 * key order, written to variants (max of UID_NAME_SIZE bytes each).
 * Returns the count. */
int TypoVariants(const char *word, char (*variants)[UID_NAME_SIZE], int max);

/* Compares two names in the index's key order (ASCII letters folded to
 * capitals, then bytes); like strcmp. */
int CompareKeyOrder(const char *a, const char *b);

/* 1 when the name (as stored) starts with word and the word ends there:
 * the name ends, or a separator or '@' follows. */
int NameStartsWithWord(const char *name, const char *word);

/* 1 when the folded word starts one of the words of the folded text;
 * *at is then set to the offset of that word. */
int FindWordStart(const char *text, const char *word, size_t from, size_t *at);

/* 1 when a (la bytes) and b (lb bytes) are one edit apart: a letter put
 * in, taken out or changed, or two neighbours swapped. */
int OneEditApart(const char *a, size_t la, const char *b, size_t lb);

/* 1 when a whole word of the folded text (up to a separator, an '@' or
 * the end), at offset from or later, is one edit away from the folded
 * word; *at is then set to the offset of that word. */
int FindWordOneEditAway(const char *text, const char *word, size_t from, size_t *at);

#endif
