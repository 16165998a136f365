/*
 * utf8.h - texts the agent sends made valid UTF-8.  LDAP strings are UTF-8,
 * while legacy directories hold names in Latin-1: a byte that is not part
 * of a valid UTF-8 sequence is read as the Latin-1 character it stands for
 * and sent as that character in UTF-8.  Valid UTF-8 (ASCII included) is
 * left exactly as it is.
 *
 * Pure functions on caller-owned buffers; safe on any thread.
 */
#ifndef PINDAR_UTF8_H
#define PINDAR_UTF8_H

#include <stddef.h>

/* 1 when the length bytes at text are valid UTF-8 (RFC 3629: shortest
 * forms only, no surrogates, nothing above U+10FFFF), else 0. */
int IsValidUTF8(const char *text, size_t length);

/* Length of text once repaired: each byte outside a valid sequence takes
 * two bytes. */
size_t RepairedUTF8Length(const char *text, size_t length);

/* Writes the repaired text to dst, which has room for
 * RepairedUTF8Length(text, length) bytes; no terminator is added.  Returns
 * the bytes written. */
size_t RepairUTF8(char *dst, const char *text, size_t length);

/* The form of a value the agent sends: valid UTF-8 left as it is, a byte
 * from 0xA0 up outside a valid sequence taken as its Latin-1 letter, and
 * any other byte outside one (the C1 controls and below) as U+FFFD.
 * SentUTF8Length gives the whole length of that form; WriteSentUTF8 writes
 * at most room bytes of it to dst, ending at a character's end, sets *cut
 * when the text did not fit whole, and returns the bytes written (no
 * terminator). */
size_t SentUTF8Length(const char *text, size_t length);
size_t WriteSentUTF8(char *dst, size_t room, const char *text, size_t length, int *cut);

#endif
