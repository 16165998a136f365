/*
 * entry_writer.cpp - one SearchResultEntry in DER, written in place.
 *
 * Layout while the message is built:
 *
 *   [room for three headers][objectName][room for one header][attributes]
 *
 * EntryWriterFinish writes the attribute list's header just before the
 * attributes, moves the objectName up against it, and writes the
 * SearchResultEntry header, the messageID and the LDAPMessage header in
 * front, so the message is one run of bytes ending where the last
 * attribute ends.
 */
#include "wire/entry_writer.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "wire/ldap.h"

/* A tag byte and a length of at most 0x84 and four bytes. */
#define HEADER_ROOM 6
/* The LDAPMessage header and the messageID (at most four content bytes),
 * then the SearchResultEntry header. */
#define FRONT_ROOM (ENTRY_FRAME_ROOM + HEADER_ROOM)
static_assert(ENTRY_FRAME_ROOM >= 2 * HEADER_ROOM, "a header and the messageID");

#define TAG_SEQUENCE 0x30
#define TAG_SET 0x31
#define TAG_INTEGER 0x02
#define TAG_OCTET_STRING 0x04

namespace {

/* Bytes the shortest definite form of length takes. */
inline size_t LengthSize(size_t length) {
    if (length < 0x80) return 1;
    if (length <= 0xff) return 2;
    if (length <= 0xffff) return 3;
    if (length <= 0xffffff) return 4;
    return 5;
}

/* Writes tag and length at p; returns the bytes written. */
inline size_t PutHeader(unsigned char *p, unsigned char tag, size_t length) {
    p[0] = tag;
    size_t n = LengthSize(length);
    if (n == 1) {
        p[1] = (unsigned char)length;
        return 2;
    }
    p[1] = (unsigned char)(0x80 | (n - 1));
    for (size_t i = n - 1; i > 0; i--) {
        p[1 + i] = (unsigned char)(length & 0xff);
        length >>= 8;
    }
    return 1 + n;
}

inline size_t HeaderSize(size_t length) { return 1 + LengthSize(length); }

/* Makes room for need more bytes; 0 (and failed) when it cannot. */
int Reserve(EntryWriter *w, size_t need) {
    if (w->failed) return 0;
    if (need <= w->size - w->used) return 1;
    if (need > (size_t)INT32_MAX - w->used) {
        w->failed = 1;
        return 0;
    }
    size_t size = w->size * 2;
    if (size < w->used + need) size = w->used + need;
    unsigned char *block;
    if (w->bytes == w->local) {
        block = (unsigned char *)malloc(size);
        if (block) memcpy(block, w->local, w->used);
    } else {
        block = (unsigned char *)realloc(w->bytes, size);
    }
    if (!block) {
        w->failed = 1;
        return 0;
    }
    w->bytes = block;
    w->size = size;
    if (w->owner) *w->owner = block;
    return 1;
}

}  // namespace

void EntryWriterBegin(EntryWriter *w, void **owner, int messageID, const char *objectName,
                      size_t objectNameLength) {
    w->bytes = w->local;
    w->size = sizeof(w->local);
    w->owner = owner;
    w->failed = 0;
    w->finished = 0;
    w->messageAt = 0;
    w->messageID = messageID;
    w->used = FRONT_ROOM;
    w->nameAt = FRONT_ROOM;
    w->nameSize = 0;
    w->listAt = FRONT_ROOM;
    w->bodyAt = FRONT_ROOM;
    if (!Reserve(w, HEADER_ROOM + objectNameLength + HEADER_ROOM)) return;
    unsigned char *p = w->bytes + w->used;
    size_t header = PutHeader(p, TAG_OCTET_STRING, objectNameLength);
    memcpy(p + header, objectName, objectNameLength);
    w->nameSize = header + objectNameLength;
    w->used += w->nameSize + HEADER_ROOM;
    w->listAt = w->used;
}

void EntryWriterPut(EntryWriter *w, const char *type, size_t typeLength, const char *value,
                    size_t valueLength) {
    size_t typeElement = HeaderSize(typeLength) + typeLength;
    size_t valueElement = value ? HeaderSize(valueLength) + valueLength : 0;
    size_t setElement = HeaderSize(valueElement) + valueElement;
    size_t content = typeElement + setElement;
    if (!Reserve(w, HeaderSize(content) + content)) return;
    unsigned char *p = w->bytes + w->used;
    p += PutHeader(p, TAG_SEQUENCE, content);
    p += PutHeader(p, TAG_OCTET_STRING, typeLength);
    memcpy(p, type, typeLength);
    p += typeLength;
    p += PutHeader(p, TAG_SET, valueElement);
    if (value) {
        p += PutHeader(p, TAG_OCTET_STRING, valueLength);
        memcpy(p, value, valueLength);
        p += valueLength;
    }
    w->used = (size_t)(p - w->bytes);
}

const unsigned char *EntryWriterFinish(EntryWriter *w, size_t *length) {
    *length = 0;
    if (w->failed) return nullptr;
    unsigned char *b = w->bytes;

    size_t list = w->used - w->listAt;
    size_t at = w->listAt - HeaderSize(list);
    PutHeader(b + at, TAG_SEQUENCE, list);

    at -= w->nameSize;
    memmove(b + at, b + w->nameAt, w->nameSize);

    size_t entry = w->used - at;
    at -= HeaderSize(entry);
    PutHeader(b + at, LDAP_TAG_SEARCH_ENTRY, entry);

    w->bodyAt = at;
    unsigned char *message = EntryWriterFrame(b + at, w->used - at, w->messageID, length);
    w->messageAt = (size_t)(message - b);
    w->finished = 1;
    return message;
}

const unsigned char *EntryWriterMessage(const EntryWriter *w, size_t *length) {
    *length = 0;
    if (!w->finished || w->failed) return nullptr;
    *length = w->used - w->messageAt;
    return w->bytes + w->messageAt;
}

void EntryWriterAdopt(EntryWriter *w, void **owner) {
    w->owner = owner;
    if (owner && w->bytes != w->local) *owner = w->bytes;
}

const unsigned char *EntryWriterBody(const EntryWriter *w, size_t *length) {
    *length = w->used - w->bodyAt;
    return w->bytes + w->bodyAt;
}

unsigned char *EntryWriterFrame(unsigned char *body, size_t bodyLength, int messageID,
                                size_t *length) {
    unsigned char *b = body;
    /* The messageID as the shortest two's complement. */
    uint32_t id = (uint32_t)messageID;
    unsigned char idBytes[4] = {(unsigned char)(id >> 24), (unsigned char)(id >> 16),
                                (unsigned char)(id >> 8), (unsigned char)id};
    size_t skip = 0;
    while (skip < 3 && ((idBytes[skip] == 0x00 && !(idBytes[skip + 1] & 0x80)) ||
                        (idBytes[skip] == 0xff && (idBytes[skip + 1] & 0x80))))
        skip++;
    size_t idLength = 4 - skip;
    b -= 2 + idLength;
    b[0] = TAG_INTEGER;
    b[1] = (unsigned char)idLength;
    memcpy(b + 2, idBytes + skip, idLength);

    size_t message = 2 + idLength + bodyLength;
    b -= HeaderSize(message);
    PutHeader(b, TAG_SEQUENCE, message);

    *length = HeaderSize(message) + message;
    return b;
}

void EntryWriterRelease(EntryWriter *w) {
    if (w->bytes != w->local) {
        if (w->owner) *w->owner = nullptr;
        free(w->bytes);
    }
    w->bytes = w->local;
    w->size = sizeof(w->local);
    w->used = 0;
    w->finished = 0;
}
