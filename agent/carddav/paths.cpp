// The URL space of the CardDAV service.
#include "carddav/paths.h"

#include <string.h>

#include "text.h"

/* Rounds of decoding the traversal check looks through (an attacker's
 * double and triple encodings, with room to spare). */
#define TRAVERSAL_DECODE_ROUNDS 4
#define TRAVERSAL_PATH_SIZE 4096

namespace {

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

/* One lenient round of decoding for the traversal check: %XX and %uXXXX
 * (for code points below 0x80) decoded, anything else kept. */
size_t DecodeRound(const char *in, size_t length, char *out) {
    size_t used = 0;
    for (size_t i = 0; i < length; i++) {
        if (in[i] == '%' && i + 2 < length && HexValue(in[i + 1]) >= 0 &&
            HexValue(in[i + 2]) >= 0) {
            out[used++] = (char)(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
            i += 2;
            continue;
        }
        if (in[i] == '%' && i + 5 < length && (in[i + 1] == 'u' || in[i + 1] == 'U')) {
            int v = 0, ok = 1;
            for (int k = 2; k <= 5; k++) {
                int h = HexValue(in[i + k]);
                if (h < 0) ok = 0;
                v = v * 16 + (h < 0 ? 0 : h);
            }
            if (ok && v < 0x80) {
                out[used++] = (char)v;
                i += 5;
                continue;
            }
        }
        out[used++] = in[i];
    }
    out[used] = 0;
    return used;
}

/* 1 when the text holds two full stops in a row, any of them written as
 * an overlong UTF-8 form or as the full-width stop (U+FF0E). */
int HasDoubleDot(const unsigned char *p, size_t length) {
    int previousDot = 0;
    for (size_t i = 0; i < length;) {
        size_t step = 1;
        int dot = 0;
        if (p[i] == '.') {
            dot = 1;
        } else if (p[i] == 0xC0 && i + 1 < length && p[i + 1] == 0xAE) {
            dot = 1, step = 2;
        } else if (p[i] == 0xE0 && i + 2 < length && p[i + 1] == 0x80 && p[i + 2] == 0xAE) {
            dot = 1, step = 3;
        } else if (p[i] == 0xF0 && i + 3 < length && p[i + 1] == 0x80 && p[i + 2] == 0x80 &&
                   p[i + 3] == 0xAE) {
            dot = 1, step = 4;
        } else if (p[i] == 0xEF && i + 2 < length && p[i + 1] == 0xBC && p[i + 2] == 0x8E) {
            dot = 1, step = 3;
        }
        if (dot && previousDot) return 1;
        previousDot = dot;
        i += step;
    }
    return 0;
}

/* Splits off the next segment of path at *at (after a "/"): its start and
 * length; 0 at the end. */
int NextSegment(const char *path, size_t length, size_t *at, const char **segment,
                size_t *segmentLength, int *trailingSlash) {
    if (*at >= length) return 0;
    const char *start = path + *at;
    const char *slash = (const char *)memchr(start, '/', length - *at);
    size_t n = slash ? (size_t)(slash - start) : length - *at;
    *segment = start;
    *segmentLength = n;
    *trailingSlash = slash != nullptr;
    *at += n + (slash ? 1 : 0);
    return 1;
}

int SegmentIs(const char *segment, size_t length, const char *want) {
    return strlen(want) == length && memcmp(segment, want, length) == 0;
}

}  // namespace

int DecodePercent(const char *text, size_t length, char *out, size_t size) {
    size_t used = 0;
    for (size_t i = 0; i < length; i++) {
        char ch = text[i];
        if (ch == '%') {
            if (i + 2 >= length) return 0;
            int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0) return 0;
            ch = (char)(hi * 16 + lo);
            if (ch == 0) return 0;
            i += 2;
        }
        if (ch == 0 || used + 1 >= size) return 0;
        out[used++] = ch;
    }
    if (size == 0) return 0;
    out[used] = 0;
    return 1;
}

int PathHasTraversal(const char *rawPath) {
    static_assert(TRAVERSAL_PATH_SIZE > 1, "room for a path");
    size_t length = strlen(rawPath);
    // A target this long is no path of the service; it is refused whole.
    if (length >= TRAVERSAL_PATH_SIZE) return 1;
    char a[TRAVERSAL_PATH_SIZE], b[TRAVERSAL_PATH_SIZE];
    memcpy(a, rawPath, length + 1);
    for (int round = 0; round <= TRAVERSAL_DECODE_ROUNDS; round++) {
        if (HasDoubleDot((const unsigned char *)a, length)) return 1;
        size_t decoded = DecodeRound(a, length, b);
        if (decoded == length && memcmp(a, b, length) == 0) return 0;
        memcpy(a, b, decoded + 1);
        length = decoded;
    }
    return 0;
}

int ParseResourcePath(const char *rawTarget, Resource *r) {
    memset(r, 0, sizeof *r);
    size_t length = strcspn(rawTarget, "?#");
    const char *path = rawTarget;
    if (length == 0 || path[0] != '/') return 0;
    if (SegmentIs(path, length, "/") || SegmentIs(path, length, "/carddav") ||
        SegmentIs(path, length, SERVICE_PATH)) {
        r->kind = RES_SERVICE;
        return 1;
    }
    if (SegmentIs(path, length, WELL_KNOWN_PATH) || SegmentIs(path, length, WELL_KNOWN_PATH "/")) {
        r->kind = RES_WELL_KNOWN;
        return 1;
    }
    if (SegmentIs(path, length, METRICS_PATH)) {
        r->kind = RES_METRICS;
        return 1;
    }
    size_t prefix = strlen(SERVICE_PATH);
    if (length <= prefix || memcmp(path, SERVICE_PATH, prefix) != 0) return 0;

    size_t at = prefix;
    const char *segment;
    size_t n;
    int slash = 0;
    if (!NextSegment(path, length, &at, &segment, &n, &slash)) return 0;
    int principals = SegmentIs(segment, n, "principals");
    if (!principals && !SegmentIs(segment, n, "books")) return 0;
    if (!NextSegment(path, length, &at, &segment, &n, &slash) || n == 0) {
        if (principals) {
            r->kind = RES_PRINCIPALS;
            return 1;
        }
        return 0;
    }
    if (!DecodePercent(segment, n, r->user, sizeof r->user)) return 0;
    if (!NextSegment(path, length, &at, &segment, &n, &slash) || n == 0) {
        r->kind = principals ? RES_PRINCIPAL : RES_HOME;
        return 1;
    }
    if (principals) return 0;
    int directory = SegmentIs(segment, n, "directory");
    if (!directory && !SegmentIs(segment, n, "personal")) return 0;
    if (!NextSegment(path, length, &at, &segment, &n, &slash) || n == 0) {
        r->kind = directory ? RES_DIRECTORY : RES_PERSONAL;
        return 1;
    }
    // A card is the last segment, without a slash after it.
    if (slash) return 0;
    if (!DecodePercent(segment, n, r->card, sizeof r->card)) return 0;
    r->kind = directory ? RES_DIRECTORY_CARD : RES_PERSONAL_CARD;
    return 1;
}

void AppendResourceHref(TextBuffer *out, int kind, const char *shortName, const char *cardName) {
    switch (kind) {
        case RES_SERVICE:
            TextAppendString(out, SERVICE_PATH);
            return;
        case RES_PRINCIPALS:
            TextAppendString(out, SERVICE_PATH "principals/");
            return;
        case RES_PRINCIPAL:
            TextAppendString(out, SERVICE_PATH "principals/");
            break;
        default:
            TextAppendString(out, SERVICE_PATH "books/");
            break;
    }
    AppendPathSegment(out, shortName, strlen(shortName));
    TextAppend(out, "/", 1);
    if (kind == RES_DIRECTORY || kind == RES_DIRECTORY_CARD) TextAppendString(out, "directory/");
    if (kind == RES_PERSONAL || kind == RES_PERSONAL_CARD) TextAppendString(out, "personal/");
    if ((kind == RES_DIRECTORY_CARD || kind == RES_PERSONAL_CARD) && cardName)
        TextAppendString(out, cardName);
}
