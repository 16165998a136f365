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
}

void TextRelease(TextBuffer *t) {
    free(t->data);
    TextInit(t);
}

char *TextTake(TextBuffer *t, size_t *length) {
    char *data = t->failed ? nullptr : t->data;
    *length = data ? t->length : 0;
    if (!data) free(t->data);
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
    size_t capacity = t->capacity ? t->capacity : TEXT_BUFFER_FIRST;
    while (capacity < need) capacity *= 2;
    char *grown = (char *)realloc(t->data, capacity);
    if (!grown) {
        t->failed = 1;
        return 0;
    }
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

void TextAppendXML(TextBuffer *t, const char *text, size_t length) {
    size_t run = 0;
    for (size_t i = 0; i < length; i++) {
        unsigned char ch = (unsigned char)text[i];
        const char *replacement = nullptr;
        switch (ch) {
            case '&':
                replacement = "&amp;";
                break;
            case '<':
                replacement = "&lt;";
                break;
            case '>':
                replacement = "&gt;";
                break;
            case '"':
                replacement = "&quot;";
                break;
            case '\r':
                replacement = "&#13;";
                break;
            default:
                if (ch < 0x20 && ch != '\t' && ch != '\n') replacement = "\xEF\xBF\xBD";
                break;
        }
        if (!replacement) continue;
        TextAppend(t, text + run, i - run);
        TextAppendString(t, replacement);
        run = i + 1;
    }
    TextAppend(t, text + run, length - run);
}
