/*
 * record_format.h - file specifications, the stored file header and key
 * encoding of the record manager.
 *
 * Pure functions on bytes, no I/O and no shared state: called by the store
 * (Create, Open) and by the operations (Insert, the gets, Stat) on whatever
 * thread runs the call.
 *
 * Key encoding.  LMDB orders keys by memcmp, so every key is turned into
 * bytes whose memcmp order is the order the key's type asks for:
 *   - string: the key's bytes as they stand (fixed length);
 *   - zstring: the bytes up to the first NUL (at most the key length),
 *     then one 0x00 byte, so that a name sorts before its extensions;
 *   - binary and unsigned binary: the bytes reversed, which orders them
 *     as unsigned little-endian integers (1 < 256 < 65536), the way the
 *     record manager compares binary keys on this platform;
 *   - case-insensitive string types are folded to upper case (ASCII
 *     letters only) first, so "smith", "Smith" and "SMITH" are one key.
 * A key that allows duplicates carries, after its encoding, the record's
 * 8-byte big-endian insertion sequence: equal keys then come back in the
 * order they were inserted, and every stored key stays unique in LMDB.
 */
#ifndef VELMORA_BTRIEVE_RECORD_FORMAT_H
#define VELMORA_BTRIEVE_RECORD_FORMAT_H

#include <stddef.h>
#include <stdint.h>

namespace btrieve {

/* Sizes of the file specification passed to Create and returned by Stat:
 * a 16-byte file header and one 16-byte key specification. */
constexpr size_t FILE_HEADER_SIZE = 16;
constexpr size_t KEY_SPEC_SIZE = 16;
constexpr size_t FILE_SPEC_SIZE = FILE_HEADER_SIZE + KEY_SPEC_SIZE;

/* Limits of what a file may be created with. */
constexpr unsigned MIN_PAGE_SIZE = 512;
constexpr unsigned MAX_PAGE_SIZE = 16384;
constexpr unsigned PAGE_SIZE_STEP = 512;
constexpr unsigned MAX_KEY_LENGTH = 255;
/* Longest record a call can carry: its length travels in 16 bits. */
constexpr unsigned MAX_RECORD_LENGTH = 65535;

/* Bytes of the insertion sequence appended to a duplicate-allowing key. */
constexpr size_t SEQUENCE_SIZE = 8;
/* Room for any encoded key: the longest key, a terminator, a sequence. */
constexpr size_t ENCODED_KEY_MAX = MAX_KEY_LENGTH + 1 + SEQUENCE_SIZE;

/* Size of the stored header kept in the file's "meta" database. */
constexpr size_t STORED_HEADER_SIZE = 40;

enum KeyKind { KEY_STRING, KEY_ZSTRING, KEY_BINARY };

/* What a file was created with, and what follows from it. */
struct FileSpec {
    uint16_t recordLength; /* fixed records: the length; variable: the fixed part */
    uint16_t pageSize;     /* kept for Stat; LMDB pages are its own */
    uint16_t fileFlags;
    uint16_t keyPosition; /* 1-based */
    uint16_t keyLength;
    uint16_t keyFlags;
    uint8_t extendedType;
    /* Derived by ValidateFileSpec. */
    KeyKind kind;
    bool foldCase;
    bool duplicates;
    bool variable;
};

/* Reads and checks the Create operation's specification (length bytes at
 * spec).  Fills *out and returns 0, or a record-manager status: 22 when the
 * buffer is too short, 26 for a key count other than one, 24 for a page
 * size or file flags we cannot keep, 28, 27, 29, 45, 49 for the record
 * length, key position, key length, key flags and extended type. */
int ParseFileSpec(const unsigned char *spec, size_t length, FileSpec *out);

/* Checks the fields of *spec (as read from a file or a Create) and fills
 * the derived fields; same statuses as ParseFileSpec. */
int ValidateFileSpec(FileSpec *spec);

/* Writes the 32-byte Stat answer: the file specification with the number of
 * records in the file header (bytes 6-9) and in the key's unique-value
 * count (bytes 22-25), as the record manager reports them. */
void FormatFileSpec(const FileSpec &spec, uint32_t records, unsigned char out[FILE_SPEC_SIZE]);

/* The stored header: a format magic and version, the file specification and
 * the next insertion sequence.  Encode writes STORED_HEADER_SIZE bytes;
 * Decode returns 1 and fills both outputs only for a well-formed header of
 * this format with a valid specification. */
void EncodeStoredHeader(const FileSpec &spec, uint64_t nextSequence,
                        unsigned char out[STORED_HEADER_SIZE]);
int DecodeStoredHeader(const void *bytes, size_t length, FileSpec *spec, uint64_t *nextSequence);

/* Encodes the key of a record (record holds at least spec.recordLength
 * bytes).  Returns the encoded length without any sequence; out holds
 * ENCODED_KEY_MAX bytes. */
size_t EncodeRecordKey(const FileSpec &spec, const unsigned char *record, unsigned char *out);

/* Encodes a caller's key buffer the same way.  For a zstring key at most
 * keyLength bytes are read and reading stops at the first NUL, so a
 * shorter NUL-terminated buffer is safe; other kinds read keyLength bytes. */
size_t EncodeSearchKey(const FileSpec &spec, const unsigned char *key, unsigned char *out);

/* Appends the 8-byte big-endian sequence at out + length; returns the new
 * length. */
size_t AppendSequence(unsigned char *out, size_t length, uint64_t sequence);

}  // namespace btrieve

#endif
