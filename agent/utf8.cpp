// Valid UTF-8 out of whatever the directory holds.  A personal given name
// with the Latin-1 byte 0xFC ("ü") made python-ldap give up on the whole
// search; sent as U+00FC it is the name the user typed.
#include "utf8.h"

#include <stdint.h>
#include <string.h>

namespace {

// Bytes of the valid UTF-8 sequence at text[0] (1 to 4), or 0 when the
// byte there does not start one that is whole within length.
size_t SequenceLength(const unsigned char *text, size_t length) {
    unsigned char lead = text[0];
    if (lead < 0x80) return 1;
    size_t n;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0)
            low = 0xA0;  // no overlong forms
        else if (lead == 0xED)
            high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (length < n || text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < n; i++) {
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    }
    return n;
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
