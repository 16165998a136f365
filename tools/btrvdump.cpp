// btrvdump - prints the records of a record-manager file as text, so that an
// operator can look into the address book's index files.
//
//   btrvdump [-x] FILE
//
// Two comment lines describe the file (record count, record length, page
// size, the key); then one line per record in key order.  A record line
// holds, separated by tabs: the key, then the record's other bytes of the
// fixed part (before the key, then after it), then the variable part, if
// any.  Each is shown as
//   - a number (unsigned, little-endian) for a binary key and for non-key
//     fixed fields of 1, 2, 4 or 8 bytes;
//   - a quoted text when the bytes are printable up to a NUL and only NULs
//     follow (a NUL-padded name); backslash, quote and other bytes escaped;
//   - hex otherwise.
// With -x each record is printed whole in hex instead.  The file is opened
// read-only; files that are damaged, foreign or still being written are
// refused with a message.  Exit status 0 on success, 1 on an error, 2 on a
// usage error.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "btrieve.h"

namespace {

constexpr size_t MAX_RECORD = 65535;
constexpr size_t STAT_SIZE = 32;

struct FileInfo {
    unsigned recordLength;
    unsigned pageSize;
    uint32_t records;
    bool variable;
    unsigned keyPosition;  // 1-based
    unsigned keyLength;
    unsigned keyFlags;
    unsigned extendedType;
};

enum KeyKind { KEY_STRING, KEY_ZSTRING, KEY_BINARY };

unsigned GetLE16(const unsigned char *p) { return (unsigned)(p[0] | (p[1] << 8)); }

uint32_t GetLE32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

KeyKind KindOf(const FileInfo &f) {
    if (f.keyFlags & B_KEY_EXTENDED_TYPE) {
        if (f.extendedType == B_EXTTYPE_ZSTRING) return KEY_ZSTRING;
        return f.extendedType == 0 ? KEY_STRING : KEY_BINARY;
    }
    return (f.keyFlags & B_KEY_BINARY) ? KEY_BINARY : KEY_STRING;
}

const char *KindName(KeyKind k) {
    switch (k) {
        case KEY_ZSTRING:
            return "zstring";
        case KEY_BINARY:
            return "binary";
        default:
            return "string";
    }
}

std::string Hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s.empty() ? std::string("-") : s;
}

std::string Number(const unsigned char *p, size_t n) {
    unsigned long long v = 0;
    for (size_t i = n; i > 0; i--) v = (v << 8) | p[i - 1];
    return std::to_string(v);
}

// Quoted text of the bytes up to the first NUL (or all n).
std::string Quoted(const unsigned char *p, size_t n) {
    std::string s = "\"";
    for (size_t i = 0; i < n && p[i] != 0; i++) {
        unsigned char c = p[i];
        if (c == '\\' || c == '"') {
            s.push_back('\\');
            s.push_back((char)c);
        } else if (c >= 0x20 && c < 0x7F) {
            s.push_back((char)c);
        } else {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\x%02x", c);
            s += esc;
        }
    }
    s.push_back('"');
    return s;
}

// Printable bytes, then only NULs: a text as the records keep them.
bool LooksLikeText(const unsigned char *p, size_t n) {
    size_t i = 0;
    while (i < n && p[i] >= 0x20 && p[i] < 0x7F) i++;
    for (; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

std::string Field(const unsigned char *p, size_t n) {
    if (n == 1 || n == 2 || n == 4 || n == 8) return Number(p, n);
    return LooksLikeText(p, n) ? Quoted(p, n) : Hex(p, n);
}

std::string RenderKey(const FileInfo &f, const unsigned char *key) {
    switch (KindOf(f)) {
        case KEY_BINARY:
            return f.keyLength <= 8 ? Number(key, f.keyLength) : Hex(key, f.keyLength);
        case KEY_ZSTRING:
            return Quoted(key, f.keyLength);
        default:
            return LooksLikeText(key, f.keyLength) ? Quoted(key, f.keyLength)
                                                   : Hex(key, f.keyLength);
    }
}

std::string RenderRecord(const FileInfo &f, const unsigned char *rec, size_t length) {
    size_t keyStart = f.keyPosition - 1;
    size_t keyEnd = keyStart + f.keyLength;
    size_t fixedEnd = f.recordLength < length ? f.recordLength : length;
    if (keyEnd > fixedEnd) return Hex(rec, length);  // cannot happen in a checked file
    std::string line = RenderKey(f, rec + keyStart);
    if (keyStart > 0) {
        line.push_back('\t');
        line.append(Field(rec, keyStart));
    }
    if (fixedEnd > keyEnd) {
        line.push_back('\t');
        line.append(Field(rec + keyEnd, fixedEnd - keyEnd));
    }
    if (length > fixedEnd) {
        const unsigned char *v = rec + fixedEnd;
        size_t n = length - fixedEnd;
        line.push_back('\t');
        line.append(LooksLikeText(v, n) ? Quoted(v, n) : Hex(v, n));
    }
    return line;
}

std::string Reason(int status) {
    switch (status) {
        case B_FILE_NOT_FOUND:
            return "no such file";
        case B_NOT_A_BTRIEVE_FILE:
            return "not a complete record-manager file (damaged, foreign, or still being written)";
        case B_ACCESS_DENIED:
            return "permission denied";
        case B_INVALID_FILE_NAME:
            return "invalid file name";
        case B_IO_ERROR:
            return "I/O error";
        default:
            return "record manager error";
    }
}

int Fail(const char *file, const char *what, int status) {
    fprintf(stderr, "btrvdump: %s: %s%s (status %d)\n", file, what, Reason(status).c_str(), status);
    return 1;
}

void Usage(FILE *out) {
    fprintf(out,
            "usage: btrvdump [-x] FILE\n"
            "       btrvdump --help | --version\n"
            "Prints the records of a record-manager file, one line per record in key order.\n"
            "  -x          print each record whole in hex\n"
            "  -h, --help  show this help\n"
            "  --version   show the version\n");
}

int Dump(const char *file, bool hex) {
    unsigned char block[BTRV_POSITION_BLOCK_SIZE] = {};
    std::string path = file;
    if (path.size() > BTRV_MAX_PATH) return Fail(file, "", B_INVALID_FILE_NAME);
    std::vector<char> key(path.begin(), path.end());
    key.push_back(0);
    unsigned short length = 0;
    int status = BTRV(B_OPEN, block, nullptr, &length, key.data(), B_OPEN_READONLY);
    if (status != B_NO_ERROR) return Fail(file, "cannot open: ", status);

    unsigned char stat[STAT_SIZE];
    length = sizeof(stat);
    status = BTRV(B_STAT, block, stat, &length, nullptr, 0);
    if (status != B_NO_ERROR) {
        BTRV(B_CLOSE, block, nullptr, &length, nullptr, 0);
        return Fail(file, "cannot read the file's description: ", status);
    }
    FileInfo f;
    f.recordLength = GetLE16(stat + 0);
    f.pageSize = GetLE16(stat + 2);
    f.records = GetLE32(stat + 6);
    f.variable = (GetLE16(stat + 10) & B_FILE_VARIABLE) != 0;
    f.keyPosition = GetLE16(stat + 16);
    f.keyLength = GetLE16(stat + 18);
    f.keyFlags = GetLE16(stat + 20);
    f.extendedType = stat[26];
    printf("# %s: %u records, record length %u (%s), page size %u\n", file, f.records,
           f.recordLength, f.variable ? "variable" : "fixed", f.pageSize);
    printf("# key 0: position %u, length %u, %s%s%s\n", f.keyPosition, f.keyLength,
           KindName(KindOf(f)), (f.keyFlags & B_KEY_CASE_INSENSITIVE) ? ", case-insensitive" : "",
           (f.keyFlags & B_KEY_DUPLICATES) ? ", duplicates" : "");

    std::vector<unsigned char> rec(MAX_RECORD);
    length = (unsigned short)MAX_RECORD;
    status = BTRV(B_GET_FIRST, block, rec.data(), &length, nullptr, 0);
    // The count bounds the walk: a file holds no more records than it says.
    uint64_t printed = 0;
    while (status == B_NO_ERROR && printed <= f.records) {
        std::string line = hex ? Hex(rec.data(), length) : RenderRecord(f, rec.data(), length);
        printf("%s\n", line.c_str());
        printed++;
        length = (unsigned short)MAX_RECORD;
        status = BTRV(B_GET_NEXT, block, rec.data(), &length, nullptr, 0);
    }
    if (status == B_NO_ERROR) status = B_IO_ERROR;  // more records than it says it has
    unsigned short none = 0;
    BTRV(B_CLOSE, block, nullptr, &none, nullptr, 0);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "btrvdump: %s: cannot write the output\n", file);
        return 1;
    }
    if (status != B_END_OF_FILE) return Fail(file, "cannot read the records: ", status);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // The long forms every tool of the package knows.
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        Usage(stdout);
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("btrvdump (Velmora address book) %s\n", VELMORA_VERSION);
        return 0;
    }
    for (int i = 1; i < argc && argv[i][0] == '-'; i++) {
        if (strcmp(argv[i], "--") == 0) break;
        if (argv[i][1] == '-') {
            fprintf(stderr, "btrvdump: unknown option %s\n", argv[i]);
            Usage(stderr);
            return 2;
        }
    }
    bool hex = false;
    int opt;
    opterr = 0;  // one message of our own instead of getopt's
    while ((opt = getopt(argc, argv, "hx")) != -1) {
        switch (opt) {
            case 'x':
                hex = true;
                break;
            case 'h':
                Usage(stdout);
                return 0;
            default:
                fprintf(stderr, "btrvdump: unknown option -%c\n", optopt);
                Usage(stderr);
                return 2;
        }
    }
    if (optind != argc - 1) {
        Usage(stderr);
        return 2;
    }
    int result = Dump(argv[optind], hex);
    BTRV(B_STOP, nullptr, nullptr, nullptr, nullptr, 0);
    return result;
}
