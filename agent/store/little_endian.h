/*
 * little_endian.h - the index files' integers, least significant byte
 * first, read from and written to byte buffers.  Plain functions, any
 * thread; the caller's buffer holds at least the bytes written or read.
 */
#ifndef PINDAR_STORE_LITTLE_ENDIAN_H
#define PINDAR_STORE_LITTLE_ENDIAN_H

#include <stdint.h>

static inline uint32_t ReadLittleEndian32(const unsigned char *bytes) {
    return (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) |
           ((uint32_t)bytes[3] << 24);
}

static inline void WriteLittleEndian32(unsigned char *bytes, uint32_t value) {
    bytes[0] = (unsigned char)value;
    bytes[1] = (unsigned char)(value >> 8);
    bytes[2] = (unsigned char)(value >> 16);
    bytes[3] = (unsigned char)(value >> 24);
}

static inline void WriteLittleEndian16(unsigned char *bytes, unsigned value) {
    bytes[0] = (unsigned char)value;
    bytes[1] = (unsigned char)(value >> 8);
}

#endif
