// Environment numbers: strtol over the whole text, range-checked.
#include "environment.h"

#include <errno.h>
#include <stdlib.h>

int ReadEnvironmentNumber(const char *name, long min, long max, long *value) {
    const char *text = getenv(name);
    if (text == nullptr || *text == 0) return 0;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < min || v > max) return 0;
    *value = v;
    return 1;
}
