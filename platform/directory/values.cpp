// Directory value structures and enumeration states: plain heap memory,
// owned by the structure, taken from and given back to the system allocator.
#include <cstdlib>
#include <cstring>

#include "directory.h"

namespace {

constexpr unsigned int kFirstCapacity = 4;

char *CopyText(const char *text) {
    size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(std::malloc(n));
    if (copy) std::memcpy(copy, text, n);
    return copy;
}

bool ReplaceContext(DDBValueStruct *vs, const char *context) {
    char *copy = nullptr;
    if (context) {
        copy = CopyText(context);
        if (!copy) return false;
    }
    std::free(vs->context);
    vs->context = copy;
    return true;
}

}  // namespace

extern "C" {

DDBValueStruct *DDBInitValueStruct(const char *context, DDBValueStruct *vs) {
    int allocated = 0;
    if (!vs) {
        vs = static_cast<DDBValueStruct *>(std::calloc(1, sizeof(DDBValueStruct)));
        if (!vs) return nullptr;
        allocated = 1;
    }
    // The structure may be fresh stack memory: nothing in it is released.
    std::memset(vs, 0, sizeof *vs);
    vs->allocated = allocated;
    if (!ReplaceContext(vs, context)) {
        if (allocated) std::free(vs);
        return nullptr;
    }
    return vs;
}

int DDBDestroyValueStruct(DDBValueStruct *vs) {
    if (!vs) return 0;
    DDBFreeValues(vs);
    std::free(vs->values);
    std::free(vs->context);
    if (vs->allocated) {
        std::free(vs);
    } else {
        std::memset(vs, 0, sizeof *vs);
    }
    return 1;
}

int DDBFreeValues(DDBValueStruct *vs) {
    if (!vs) return 0;
    for (unsigned int i = 0; i < vs->count; i++) std::free(vs->values[i]);
    vs->count = 0;
    return 1;
}

int DDBFreeValue(unsigned int index, DDBValueStruct *vs) {
    if (!vs || index >= vs->count) return 0;
    std::free(vs->values[index]);
    std::memmove(&vs->values[index], &vs->values[index + 1],
                 (vs->count - index - 1) * sizeof(char *));
    vs->count--;
    vs->values[vs->count] = nullptr;
    return 1;
}

int DDBAddValue(const char *text, DDBValueStruct *vs) {
    if (!vs || !text) return 0;
    if (vs->count == vs->capacity) {
        unsigned int capacity = vs->capacity ? vs->capacity * 2 : kFirstCapacity;
        if (capacity <= vs->capacity) return 0;  // would wrap
        char **grown = static_cast<char **>(std::realloc(vs->values, capacity * sizeof(char *)));
        if (!grown) return 0;
        vs->values = grown;
        vs->capacity = capacity;
    }
    char *copy = CopyText(text);
    if (!copy) return 0;
    vs->values[vs->count++] = copy;
    return 1;
}

int DDBShareContext(DDBValueStruct *dest, DDBValueStruct *src) {
    if (!dest || !src) return 0;
    if (dest == src) return 1;
    return ReplaceContext(dest, src->context) ? 1 : 0;
}

int DDBSetValueStructContext(const char *context, DDBValueStruct *vs) {
    if (!vs) return 0;
    return ReplaceContext(vs, context) ? 1 : 0;
}

}  // extern "C"
