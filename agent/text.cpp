// placeholder: replaced by the protocol engine
#include "text.h"
#include <cstdlib>
#include <cstring>
int EqualsIgnoreCase(const char *, const char *) { return 0; }
size_t CopyText(char *dst, size_t size, const char *src) { if (!size) return 0; size_t n = strnlen(src, size - 1); memcpy(dst, src, n); dst[n] = 0; return n; }
int ReadDecimal(const char *t) { return (int)strtol(t, nullptr, 10); }
