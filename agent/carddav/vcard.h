/*
 * vcard.h - one card as vCard text (RFC 6350 for 4.0, RFC 2426 for 3.0):
 * values escaped (backslash, comma, semicolon, line breaks), invalid UTF-8
 * read as Latin-1 (utf8.h), control characters dropped, and lines folded
 * at 75 octets without splitting a character.  Pure; any thread.
 */
#ifndef PINDAR_CARDDAV_VCARD_H
#define PINDAR_CARDDAV_VCARD_H

#include <stddef.h>

#include "carddav/text_buffer.h"

#define VCARD_VERSION_3 3
#define VCARD_VERSION_4 4
/* Octets of a physical line, its CRLF not counted. */
#define VCARD_LINE_OCTETS 75

/* A text of a card: length bytes at text; null for "not on the card". */
struct CardText {
    const char *text;
    size_t length;
};

/* What a card shows.  fn is always written (an empty one when null, since
 * both versions require FN); N is written when surname or given is set
 * (and empty in 3.0 otherwise, which requires it). */
struct CardView {
    CardText uid;
    CardText fn;
    CardText surname;
    CardText given;
    CardText nickname;
    CardText email;
    CardText telephone;
    CardText organisation;
};

/* Appends the card (BEGIN:VCARD to END:VCARD, CRLF line ends). */
void WriteVCard(TextBuffer *out, const CardView *card, int version);

/* Appends value escaped as a vCard text value (no folding); for the
 * components of N, commas and semicolons are escaped too.  Exposed for the
 * tests. */
void AppendVCardText(TextBuffer *out, const char *value, size_t length);

/* Appends one logical line (without its CRLF) folded, then CRLF. */
void AppendFoldedLine(TextBuffer *out, const char *line, size_t length);

#endif
