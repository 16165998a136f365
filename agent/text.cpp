// Small text helpers shared by the protocol engine and the address-book store.
#include "text.h"

#include <ctype.h>
#include <limits.h>
#include <string.h>

int EqualsIgnoreCase(const char *a, const char *b) {
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    while (*p && *q && FoldLower(*p) == FoldLower(*q)) {
        p++;
        q++;
    }
    // Equal only when the walk stopped because both texts ended together.
    return FoldLower(*p) == FoldLower(*q) ? 1 : 0;
}

uint64_t FoldedNameHash(const char *name) {
    uint64_t h = 14695981039346656037ULL;
    for (const char *p = name; *p; p++) {
        h ^= FoldLower((unsigned char)*p);
        h *= 1099511628211ULL;
    }
    return h | 1;
}

size_t CopyText(char *dst, size_t size, const char *src) {
    if (size == 0) return 0;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
    return n;
}

int ReadDecimal(const char *text) {
    if (!text) return 0;
    const unsigned char *p = (const unsigned char *)text;
    while (isspace(*p)) p++;
    int negative = 0;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        p++;
    }
    // Accumulate in a wide type and saturate, as strtol does for a 32-bit
    // long, so that an absurd directory value can never overflow.
    long long value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value <= (long long)INT_MAX + 1) value = value * 10 + (*p - '0');
        p++;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int)value;
}
