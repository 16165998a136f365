// The growing text of the CardDAV answers.
#include "carddav/text_buffer.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TEXT_BUFFER_FIRST 4096
#define PRINTF_LOCAL_SIZE 512

void TextInit(TextBuffer *t) {
    t->data = nullptr;
    t->length = 0;
    t->capacity = 0;
    t->failed = 0;
    t->room = nullptr;
}

void TextInitWith(TextBuffer *t, char *room, size_t size) {
    TextInit(t);
    t->room = room;
    t->data = room;
    t->capacity = size;
    room[0] = 0;
}

void TextCut(TextBuffer *t, size_t length) {
    if (!t->data || length > t->length) return;
    t->length = length;
    t->data[length] = 0;
}

void TextRelease(TextBuffer *t) {
    if (t->data != t->room) free(t->data);
    TextInit(t);
}

char *TextTake(TextBuffer *t, size_t *length) {
    char *data = t->failed ? nullptr : t->data;
    if (data && data == t->room) {
        // Text in the caller's room is handed over as a block of its own.
        data = (char *)malloc(t->length + 1);
        if (data) memcpy(data, t->room, t->length + 1);
    }
    *length = data ? t->length : 0;
    if (!data || t->data == t->room) TextRelease(t);
    TextInit(t);
    return data;
}

/* Makes room for more bytes and the terminator; 0 (failed set) when it
 * cannot. */
static int TextReserve(TextBuffer *t, size_t more) {
    if (t->failed) return 0;
    if (more > TEXT_BUFFER_MAX || t->length + more + 1 > TEXT_BUFFER_MAX) {
        t->failed = 1;
        return 0;
    }
    size_t need = t->length + more + 1;
    if (need <= t->capacity) return 1;
    size_t capacity = t->capacity > TEXT_BUFFER_FIRST ? t->capacity : TEXT_BUFFER_FIRST;
    while (capacity < need) capacity *= 2;
    int inRoom = t->data && t->data == t->room;
    char *grown = (char *)realloc(inRoom ? nullptr : t->data, capacity);
    if (!grown) {
        t->failed = 1;
        return 0;
    }
    if (inRoom) memcpy(grown, t->room, t->length + 1);
    t->data = grown;
    t->capacity = capacity;
    return 1;
}

void TextAppend(TextBuffer *t, const char *bytes, size_t length) {
    if (!TextReserve(t, length)) return;
    if (length) memcpy(t->data + t->length, bytes, length);
    t->length += length;
    t->data[t->length] = 0;
}

void TextAppendString(TextBuffer *t, const char *text) { TextAppend(t, text, strlen(text)); }

void TextPrintf(TextBuffer *t, const char *format, ...) {
    char local[PRINTF_LOCAL_SIZE];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (n < 0) {
        t->failed = 1;
        return;
    }
    if ((size_t)n < sizeof local) {
        TextAppend(t, local, (size_t)n);
        return;
    }
    if (!TextReserve(t, (size_t)n)) return;
    va_start(args, format);
    vsnprintf(t->data + t->length, (size_t)n + 1, format, args);
    va_end(args);
    t->length += (size_t)n;
}

/* What TextAppendXML writes for each byte that does not go out as it is
 * (null for those that do), made by the compiler, so that the scan is one
 * look-up a byte: every card of an answer goes through it whole. */
struct XMLEscapes {
    const char *text[256];
    unsigned char length[256];
    constexpr XMLEscapes() : text(), length() {
        for (int ch = 0; ch < 0x20; ch++) Set(ch, "\xEF\xBF\xBD");
        text['\t'] = text['\n'] = nullptr;
        length['\t'] = length['\n'] = 0;
        Set('\r', "&#13;");
        Set('&', "&amp;");
        Set('<', "&lt;");
        Set('>', "&gt;");
        Set('"', "&quot;");
    }
    constexpr void Set(int ch, const char *escaped) {
        text[ch] = escaped;
        unsigned char n = 0;
        while (escaped[n]) n++;
        length[ch] = n;
    }
};
static constexpr XMLEscapes XMLEscaped;

void TextAppendXML(TextBuffer *t, const char *text, size_t length) {
    const unsigned char *p = (const unsigned char *)text;
    size_t run = 0;
    for (size_t i = 0; i < length; i++) {
        const char *escaped = XMLEscaped.text[p[i]];
        if (!escaped) continue;
        TextAppend(t, text + run, i - run);
        TextAppend(t, escaped, XMLEscaped.length[p[i]]);
        run = i + 1;
    }
    TextAppend(t, text + run, length - run);
}
