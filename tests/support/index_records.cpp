// The bytes of the address book's index files for the tests.
#include "index_records.h"

#include <string.h>

#include <algorithm>

#include "btrieve.h"

namespace {

constexpr size_t kNameSize = 40;
constexpr size_t kUidRecordSize = 44;

}  // namespace

void PutLE16(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)(v & 0xFF);
    p[1] = (unsigned char)((v >> 8) & 0xFF);
}

void PutLE32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (unsigned char)(v >> (8 * i));
}

uint32_t GetLE32(const unsigned char *p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

Bytes UidSpec() {
    Bytes s(32, 0);
    PutLE16(&s[0], kUidRecordSize);
    PutLE16(&s[2], 2048);
    PutLE16(&s[4], 1);
    PutLE16(&s[16], 1);
    PutLE16(&s[18], kNameSize);
    PutLE16(&s[20], B_KEY_DUPLICATES | B_KEY_EXTENDED_TYPE | B_KEY_CASE_INSENSITIVE);
    s[26] = B_EXTTYPE_ZSTRING;
    return s;
}

Bytes DnSpec() {
    Bytes s(32, 0);
    PutLE16(&s[0], 4);
    PutLE16(&s[2], 2048);
    PutLE16(&s[4], 1);
    PutLE16(&s[10], B_FILE_VARIABLE);
    PutLE16(&s[16], 1);
    PutLE16(&s[18], 4);
    PutLE16(&s[20], B_KEY_BINARY);
    return s;
}

Bytes UidRecord(const std::string &name, uint32_t uid) {
    Bytes r(kUidRecordSize, 0);
    memcpy(r.data(), name.data(), std::min(name.size(), kNameSize - 1));
    PutLE32(&r[kNameSize], uid);
    return r;
}

Bytes DnRecord(uint32_t uid, const std::string &dn) {
    Bytes r(4 + dn.size() + 1, 0);
    PutLE32(r.data(), uid);
    memcpy(&r[4], dn.c_str(), dn.size() + 1);
    return r;
}
