// Valid UTF-8 out of whatever the directory holds.  A personal given name
// with the Latin-1 byte 0xFC ("ü") made python-ldap give up on the whole
// search; sent as U+00FC it is the name the user typed.
#include "utf8.h"

#include <stdint.h>
#include <string.h>
#include <utf8proc.h>

namespace {

// Bytes of the valid UTF-8 sequence at text[0] (1 to 4), or 0 when the
// byte there does not start one that is whole within length.  utf8proc
// holds to RFC 3629: shortest forms only, no surrogates, nothing above
// U+10FFFF.
size_t SequenceLength(const unsigned char *text, size_t length) {
    if (text[0] < 0x80) return 1;
    utf8proc_int32_t codePoint;
    utf8proc_ssize_t n = utf8proc_iterate(text, (utf8proc_ssize_t)length, &codePoint);
    return n > 0 ? (size_t)n : 0;
}

}  // namespace

int IsValidUTF8(const char *text, size_t length) {
    const unsigned char *p = (const unsigned char *)text;
    size_t i = 0;
    while (i < length) {
        // Every value of every entry passes here, and nearly all of them
        // are ASCII: eight bytes are tested at once while no high bit is
        // set among them.
        while (length - i >= 8) {
            uint64_t word;
            memcpy(&word, p + i, sizeof word);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        while (i < length && p[i] < 0x80) i++;
        if (i >= length) break;
        size_t n = SequenceLength(p + i, length - i);
        if (n == 0) return 0;
        i += n;
    }
    return 1;
}

size_t RepairedUTF8Length(const char *text, size_t length) {
    const unsigned char *p = (const unsigned char *)text;
    size_t total = 0;
    size_t i = 0;
    while (i < length) {
        size_t n = SequenceLength(p + i, length - i);
        if (n == 0) {
            total += 2;
            i++;
        } else {
            total += n;
            i += n;
        }
    }
    return total;
}

size_t RepairUTF8(char *dst, const char *text, size_t length) {
    const unsigned char *p = (const unsigned char *)text;
    size_t out = 0;
    size_t i = 0;
    while (i < length) {
        size_t n = SequenceLength(p + i, length - i);
        if (n == 0) {
            // The Latin-1 character p[i] (U+0080 to U+00FF) in two bytes.
            dst[out++] = (char)(0xC0 | (p[i] >> 6));
            dst[out++] = (char)(0x80 | (p[i] & 0x3F));
            i++;
        } else {
            for (size_t k = 0; k < n; k++) dst[out++] = (char)p[i + k];
            i += n;
        }
    }
    return out;
}

size_t SentUTF8Length(const char *text, size_t length) {
    const unsigned char *p = (const unsigned char *)text;
    size_t total = 0;
    size_t i = 0;
    while (i < length) {
        size_t n = SequenceLength(p + i, length - i);
        if (n == 0) {
            total += p[i] < 0xA0 ? 3 : 2;
            i++;
        } else {
            total += n;
            i += n;
        }
    }
    return total;
}

size_t WriteSentUTF8(char *dst, size_t room, const char *text, size_t length, int *cut) {
    const unsigned char *p = (const unsigned char *)text;
    size_t out = 0;
    size_t i = 0;
    *cut = 0;
    while (i < length) {
        size_t n = SequenceLength(p + i, length - i);
        unsigned char bytes[4];
        size_t size = n;
        if (n == 0) {
            if (p[i] < 0xA0) {
                // A C1 control or a stray byte below them: no letter of any
                // Latin-1 text, so U+FFFD.
                bytes[0] = 0xEF;
                bytes[1] = 0xBF;
                bytes[2] = 0xBD;
                size = 3;
            } else {
                bytes[0] = (unsigned char)(0xC0 | (p[i] >> 6));
                bytes[1] = (unsigned char)(0x80 | (p[i] & 0x3F));
                size = 2;
            }
        } else {
            memcpy(bytes, p + i, n);
        }
        if (size > room - out) {
            *cut = 1;
            break;
        }
        memcpy(dst + out, bytes, size);
        out += size;
        i += n == 0 ? 1 : n;
    }
    return out;
}
