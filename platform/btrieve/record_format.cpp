// File specifications, the stored header and key encoding.
#include "record_format.h"

#include <string.h>

#include "btrieve.h"

namespace btrieve {
namespace {

// Key attributes this record manager keeps.  "Modifiable" is accepted and
// has no effect: records are never updated in place.  Null keys, segments,
// descending order, alternate collation and the like change what is
// indexed or how, and a file asking for them is refused rather than kept
// in a different order than its creator expects.
constexpr uint16_t KEY_MODIFIABLE = 0x0002;
constexpr uint16_t SUPPORTED_KEY_FLAGS =
    B_KEY_DUPLICATES | KEY_MODIFIABLE | B_KEY_BINARY | B_KEY_EXTENDED_TYPE | B_KEY_CASE_INSENSITIVE;
// Extended types kept: string, NUL-terminated string, unsigned binary.
constexpr uint8_t EXTTYPE_STRING = 0;
constexpr uint8_t EXTTYPE_UNSIGNED_BINARY = 14;
// Only variable-length records; compression, blank truncation and the
// like would change the bytes given back.
constexpr uint16_t SUPPORTED_FILE_FLAGS = B_FILE_VARIABLE;

constexpr unsigned char HEADER_MAGIC[8] = {'V', 'B', 'T', 'R', 'V', 'H', 'D', 'R'};
constexpr uint32_t HEADER_VERSION = 1;

uint16_t GetLE16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t GetLE32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

void PutLE16(unsigned char *p, uint16_t v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)(v >> 8);
}

void PutLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

unsigned char FoldUpper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? (unsigned char)(c - 'a' + 'A') : c;
}

// Encodes keyLength bytes (or, for a zstring, up to the first NUL) of src.
size_t EncodeKeyBytes(const FileSpec &spec, const unsigned char *src, unsigned char *out) {
    size_t n = spec.keyLength;
    switch (spec.kind) {
        case KEY_BINARY:
            for (size_t i = 0; i < n; i++) out[i] = src[n - 1 - i];
            return n;
        case KEY_ZSTRING: {
            size_t len = 0;
            while (len < n && src[len] != 0) {
                out[len] = spec.foldCase ? FoldUpper(src[len]) : src[len];
                len++;
            }
            out[len] = 0;  // the terminator orders "AB" before "ABC"
            return len + 1;
        }
        case KEY_STRING:
        default:
            for (size_t i = 0; i < n; i++) out[i] = spec.foldCase ? FoldUpper(src[i]) : src[i];
            return n;
    }
}

}  // namespace

int ValidateFileSpec(FileSpec *spec) {
    if (spec->pageSize < MIN_PAGE_SIZE || spec->pageSize > MAX_PAGE_SIZE ||
        spec->pageSize % PAGE_SIZE_STEP != 0)
        return B_INVALID_FILE_SPEC;
    if ((spec->fileFlags & ~SUPPORTED_FILE_FLAGS) != 0) return B_INVALID_FILE_SPEC;
    if (spec->recordLength < 1 || spec->recordLength > spec->pageSize)
        return B_INVALID_RECORD_LENGTH;
    if ((spec->keyFlags & ~SUPPORTED_KEY_FLAGS) != 0) return B_INVALID_KEY_FLAGS;
    if (spec->keyLength < 1 || spec->keyLength > MAX_KEY_LENGTH) return B_INVALID_KEY_LENGTH;
    if (spec->keyPosition < 1 ||
        (unsigned)spec->keyPosition - 1 + spec->keyLength > spec->recordLength)
        return B_INVALID_KEY_POSITION;

    if (spec->keyFlags & B_KEY_EXTENDED_TYPE) {
        // The extended type decides alone; the old binary flag is ignored.
        switch (spec->extendedType) {
            case EXTTYPE_STRING:
                spec->kind = KEY_STRING;
                break;
            case B_EXTTYPE_ZSTRING:
                spec->kind = KEY_ZSTRING;
                break;
            case EXTTYPE_UNSIGNED_BINARY:
                spec->kind = KEY_BINARY;
                break;
            default:
                return B_INVALID_EXTENDED_TYPE;
        }
    } else {
        if (spec->extendedType != 0) return B_INVALID_EXTENDED_TYPE;
        spec->kind = (spec->keyFlags & B_KEY_BINARY) ? KEY_BINARY : KEY_STRING;
    }
    spec->foldCase = (spec->keyFlags & B_KEY_CASE_INSENSITIVE) != 0;
    // Letter case means nothing to a number.
    if (spec->foldCase && spec->kind == KEY_BINARY) return B_INVALID_KEY_FLAGS;
    spec->duplicates = (spec->keyFlags & B_KEY_DUPLICATES) != 0;
    spec->variable = (spec->fileFlags & B_FILE_VARIABLE) != 0;
    return B_NO_ERROR;
}

int ParseFileSpec(const unsigned char *spec, size_t length, FileSpec *out) {
    if (length < FILE_HEADER_SIZE) return B_DATA_BUFFER_TOO_SHORT;
    // One index per file: that is all the address book asks for, and a
    // file that asked for more would silently lose its other keys.
    if (GetLE16(spec + 4) != 1) return B_INVALID_NUMBER_OF_KEYS;
    if (length < FILE_SPEC_SIZE) return B_DATA_BUFFER_TOO_SHORT;
    FileSpec s;
    memset(&s, 0, sizeof(s));
    s.recordLength = GetLE16(spec + 0);
    s.pageSize = GetLE16(spec + 2);
    s.fileFlags = GetLE16(spec + 10);
    const unsigned char *key = spec + FILE_HEADER_SIZE;
    s.keyPosition = GetLE16(key + 0);
    s.keyLength = GetLE16(key + 2);
    s.keyFlags = GetLE16(key + 4);
    s.extendedType = key[10];
    int status = ValidateFileSpec(&s);
    if (status != B_NO_ERROR) return status;
    *out = s;
    return B_NO_ERROR;
}

void FormatFileSpec(const FileSpec &spec, uint32_t records, unsigned char out[FILE_SPEC_SIZE]) {
    memset(out, 0, FILE_SPEC_SIZE);
    PutLE16(out + 0, spec.recordLength);
    PutLE16(out + 2, spec.pageSize);
    PutLE16(out + 4, 1);
    PutLE32(out + 6, records);
    PutLE16(out + 10, spec.fileFlags);
    unsigned char *key = out + FILE_HEADER_SIZE;
    PutLE16(key + 0, spec.keyPosition);
    PutLE16(key + 2, spec.keyLength);
    PutLE16(key + 4, spec.keyFlags);
    PutLE32(key + 6, records);
    key[10] = spec.extendedType;
}

void EncodeStoredHeader(const FileSpec &spec, uint64_t nextSequence,
                        unsigned char out[STORED_HEADER_SIZE]) {
    memset(out, 0, STORED_HEADER_SIZE);
    memcpy(out, HEADER_MAGIC, sizeof(HEADER_MAGIC));
    PutLE32(out + 8, HEADER_VERSION);
    PutLE16(out + 12, spec.recordLength);
    PutLE16(out + 14, spec.pageSize);
    PutLE16(out + 16, spec.fileFlags);
    PutLE16(out + 18, spec.keyPosition);
    PutLE16(out + 20, spec.keyLength);
    PutLE16(out + 22, spec.keyFlags);
    out[24] = spec.extendedType;
    PutLE32(out + 32, (uint32_t)(nextSequence & 0xFFFFFFFFu));
    PutLE32(out + 36, (uint32_t)(nextSequence >> 32));
}

int DecodeStoredHeader(const void *bytes, size_t length, FileSpec *spec, uint64_t *nextSequence) {
    if (length != STORED_HEADER_SIZE) return 0;
    const unsigned char *p = (const unsigned char *)bytes;
    if (memcmp(p, HEADER_MAGIC, sizeof(HEADER_MAGIC)) != 0) return 0;
    if (GetLE32(p + 8) != HEADER_VERSION) return 0;
    FileSpec s;
    memset(&s, 0, sizeof(s));
    s.recordLength = GetLE16(p + 12);
    s.pageSize = GetLE16(p + 14);
    s.fileFlags = GetLE16(p + 16);
    s.keyPosition = GetLE16(p + 18);
    s.keyLength = GetLE16(p + 20);
    s.keyFlags = GetLE16(p + 22);
    s.extendedType = p[24];
    if (ValidateFileSpec(&s) != B_NO_ERROR) return 0;
    *spec = s;
    *nextSequence = (uint64_t)GetLE32(p + 32) | ((uint64_t)GetLE32(p + 36) << 32);
    return 1;
}

size_t EncodeRecordKey(const FileSpec &spec, const unsigned char *record, unsigned char *out) {
    return EncodeKeyBytes(spec, record + spec.keyPosition - 1, out);
}

size_t EncodeSearchKey(const FileSpec &spec, const unsigned char *key, unsigned char *out) {
    return EncodeKeyBytes(spec, key, out);
}

size_t AppendSequence(unsigned char *out, size_t length, uint64_t sequence) {
    for (size_t i = 0; i < SEQUENCE_SIZE; i++)
        out[length + i] = (unsigned char)(sequence >> (8 * (SEQUENCE_SIZE - 1 - i)));
    return length + SEQUENCE_SIZE;
}

}  // namespace btrieve
