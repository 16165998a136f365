/*
 * index_records.h - the bytes of the address book's two index files as the
 * record manager takes them, for tests that make such files themselves:
 * the file specifications of "addruid.btr" and "addrdn.btr" and their
 * records.  Plain functions; any thread.
 */
#ifndef VELMORA_TESTS_INDEX_RECORDS_H
#define VELMORA_TESTS_INDEX_RECORDS_H

#include <stdint.h>

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

/* Little-endian integers in a byte buffer. */
void PutLE16(unsigned char *p, unsigned v);
void PutLE32(unsigned char *p, uint32_t v);
uint32_t GetLE32(const unsigned char *p);

/* The 32-byte file specifications: the UID file (44-byte records, a
 * case-insensitive zero-terminated name key with duplicates) and the DN
 * file (variable records, a 4-byte binary UID key). */
Bytes UidSpec();
Bytes DnSpec();

/* A UID record: the name (at most 39 bytes, NUL-padded to 40) and the UID. */
Bytes UidRecord(const std::string &name, uint32_t uid);
/* A DN record: the UID, then the name and its NUL. */
Bytes DnRecord(uint32_t uid, const std::string &dn);

#endif
