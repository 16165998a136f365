/*
 * text_buffer.h - a growing text in one heap block, for the CardDAV
 * answers (a multistatus of thousands of cards, one vCard).
 *
 * The buffer owns its block; TextRelease frees it, TextTake hands it over.
 * A buffer may start in room of its caller's (TextInitWith: a line, a
 * card), moving to the heap only when the text outgrows it.  An
 * allocation failure sets failed and drops every later append, so a
 * caller checks once at the end.  One thread per buffer.
 */
#ifndef PINDAR_CARDDAV_TEXT_BUFFER_H
#define PINDAR_CARDDAV_TEXT_BUFFER_H

#include <stddef.h>

/* The most one answer may take: a client asking for more gets 507. */
#define TEXT_BUFFER_MAX (256u * 1024u * 1024u)

struct TextBuffer {
    char *data; /* NUL-terminated when not null */
    size_t length;
    size_t capacity;
    int failed;
    /* The caller's room the text starts in, or null. */
    char *room;
};

/* An empty buffer (no block yet). */
void TextInit(TextBuffer *t);
/* An empty buffer whose text starts in room (size bytes, at least 1),
 * which must outlive it.  TextRelease leaves room alone. */
void TextInitWith(TextBuffer *t, char *room, size_t size);
/* Cuts the text back to its first length bytes (length at most the
 * text's). */
void TextCut(TextBuffer *t, size_t length);
void TextRelease(TextBuffer *t);
/* Hands the block over (the caller frees it with free); the buffer is
 * empty afterwards.  Null when nothing was appended or it failed. */
char *TextTake(TextBuffer *t, size_t *length);

void TextAppend(TextBuffer *t, const char *bytes, size_t length);
void TextAppendString(TextBuffer *t, const char *text);
void TextPrintf(TextBuffer *t, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* Appends text as XML character data: & < > " escaped, and every byte an
 * XML 1.0 document may not hold (controls other than tab, line feed and
 * carriage return) as U+FFFD, so that no directory value can break the
 * document. */
void TextAppendXML(TextBuffer *t, const char *text, size_t length);

#endif
