/*
 * text.h - small text helpers shared by the protocol engine and the store.
 */
#ifndef PINDAR_TEXT_H
#define PINDAR_TEXT_H

#include <stddef.h>
#include <stdint.h>

/* The byte with an ASCII capital letter folded to lower case; every other
 * byte as it is, so names in other scripts compare byte for byte, whatever
 * the locale of the process. */
static inline unsigned char FoldLower(unsigned char ch) {
    return (ch >= 'A' && ch <= 'Z') ? (unsigned char)(ch - 'A' + 'a') : ch;
}
/* 1 when the n bytes at a and at b are equal ignoring ASCII letter case
 * (NUL bytes compared as any other), else 0. */
static inline int SameIgnoringCase(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x != y && FoldLower(x) != FoldLower(y)) return 0;
    }
    return 1;
}
/* 1 when a and b are equal ignoring ASCII letter case, else 0. */
int EqualsIgnoreCase(const char *a, const char *b);
/* Copies at most size-1 bytes of src into dst and terminates it; returns
 * the number of bytes copied. */
size_t CopyText(char *dst, size_t size, const char *src);
/* Reads a decimal number the way strtol(base 10) does, as a signed 32-bit
 * value (leading blanks and a sign accepted, no digits gives 0). */
int ReadDecimal(const char *text);
/* FNV-1a of an object's name, ASCII letters folded as the directory
 * compares names; never 0, so that 0 can stand for "not known". */
uint64_t FoldedNameHash(const char *name);

#endif
