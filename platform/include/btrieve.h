/*
 * btrieve.h - the record manager the address-book files are kept in.
 *
 * A small record manager with the Btrieve calling convention, implemented
 * over LMDB.  Each record-manager file is one LMDB file (no sub-directory)
 * holding the file specification given at Create and the records.  Callers
 * are the agent's rebuild thread (writer, BTRV without a client identifier)
 * and its connection threads (readers through the handle pools, BTRVID).
 *
 * Thread safety: any number of threads may use the library at once, each
 * with its own position block.  A position block is used by one thread at a
 * time.  Read-only handles on one file share one LMDB environment inside
 * the process; each block has its own read transaction and cursor, so
 * readers never block each other or the writer.
 *
 * Durability: a file written through Create/Open/Insert becomes visible,
 * whole, at Close (one write transaction, synced at Close).  A writer that
 * dies midway leaves a file that a later Open refuses.
 */
#ifndef VELMORA_BTRIEVE_H
#define VELMORA_BTRIEVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a position block: the caller owns the memory, the record manager
 * keeps the handle's state inside it.  A block must be zero-filled before
 * its first Create or Open. */
#define BTRV_POSITION_BLOCK_SIZE 128
/* Size of a client identifier passed to BTRVID. */
#define BTRV_CLIENT_ID_SIZE 16
/* Longest path taken from the key buffer of Create and Open (the buffer
 * is read up to its NUL, at most this many bytes and the NUL). */
#define BTRV_MAX_PATH 255

/* Operation codes. */
#define B_OPEN 0
#define B_CLOSE 1
#define B_INSERT 2
#define B_GET_EQUAL 5
#define B_GET_NEXT 6
#define B_GET_GE 9
#define B_GET_FIRST 12
#define B_CREATE 14
#define B_STAT 15
#define B_STOP 25
#define B_RESET 28
/* Added to a get operation: single-record wait lock.  Nothing is locked on
 * a read-only file; the bias is accepted and ignored. */
#define B_SINGLE_WAIT_LOCK 100

/* Open modes, passed as the key number of an Open.  Read-only is -2, which
 * callers that pass the key number as a byte give as 254. */
#define B_OPEN_NORMAL 0
#define B_OPEN_READONLY (-2)
#define B_OPEN_READONLY_BYTE 254

/* Status values returned by both calls (the record manager's customary
 * numbers).  Callers test 0 and 12; the rest are for logs and tests. */
#define B_NO_ERROR 0
#define B_INVALID_OPERATION 1      /* unknown operation code */
#define B_IO_ERROR 2               /* read, write or sync failed */
#define B_FILE_NOT_OPEN 3          /* null, closed or foreign position block */
#define B_KEY_VALUE_NOT_FOUND 4    /* Get Equal found no such key */
#define B_DUPLICATE_KEY 5          /* Insert of an existing key that is unique */
#define B_INVALID_KEY_NUMBER 6     /* key number (or open mode) out of range */
#define B_INVALID_POSITIONING 8    /* Get Next without a current record */
#define B_END_OF_FILE 9            /* no (further) record in key order */
#define B_INVALID_FILE_NAME 11     /* null, empty or overlong path */
#define B_FILE_NOT_FOUND 12        /* the file (or its folder) does not exist */
#define B_DISK_FULL 18             /* no room for the records */
#define B_KEY_BUFFER_TOO_SHORT 21  /* null key buffer where a key is needed */
#define B_DATA_BUFFER_TOO_SHORT 22 /* too short a buffer, or a record of the wrong length */
#define B_POSITION_BLOCK_IN_USE 23 /* Open on an open block, or a block busy in another thread */
#define B_INVALID_FILE_SPEC 24     /* page size or file flags we cannot keep */
#define B_CREATE_IO_ERROR 25       /* the file could not be created */
#define B_INVALID_NUMBER_OF_KEYS 26
#define B_INVALID_KEY_POSITION 27
#define B_INVALID_RECORD_LENGTH 28
#define B_INVALID_KEY_LENGTH 29
#define B_NOT_A_BTRIEVE_FILE 30    /* foreign, damaged, or not yet complete */
#define B_INVALID_KEY_FLAGS 45
#define B_ACCESS_DENIED 46         /* write on a read-only open; no permission */
#define B_INVALID_EXTENDED_TYPE 49
#define B_INVALID_OWNER 51         /* never returned: files have no owner */
#define B_FILE_EXISTS 59           /* Create with key number -1 on an existing file */
#define B_FILE_IN_USE 85           /* another handle is writing the file */
#define B_HANDLE_TABLE_FULL 86     /* too many open handles in the process */

/* Key flags in a key specification. */
#define B_KEY_DUPLICATES 0x0001
#define B_KEY_BINARY 0x0004
#define B_KEY_EXTENDED_TYPE 0x0100
#define B_KEY_CASE_INSENSITIVE 0x0400
/* Extended key type: NUL-terminated string. */
#define B_EXTTYPE_ZSTRING 11
/* File flag: variable-length records. */
#define B_FILE_VARIABLE 0x0001

/*
 * The call.  op is one of the codes above (plus the lock bias on gets);
 * posBlock a 128-byte position block; dataBuffer and *dataLength the data
 * buffer and its size in bytes (on a get: in, the buffer's size; out, the
 * record's length); keyBuffer the key (on Create and Open: the file's path,
 * NUL-terminated); keyNumber the key or the mode.
 *
 *   Create (14): dataBuffer holds the file specification (16-byte file
 *     header, then one 16-byte key specification), *dataLength its size;
 *     key number 0 replaces an existing file.  The block stays closed.
 *   Open (0): dataBuffer the owner name (ignored: files have no owner),
 *     key number 0 (normal) or -2/254 (read-only).  12 when the file does
 *     not exist, 30 when it is not a complete file of ours.
 *   Insert (2): the record and its length, checked against the
 *     specification (fixed length, or at least the fixed part when
 *     variable); key number -1.  Visible to other opens after Close.
 *   Close (1): ends the handle; a writing handle commits and syncs here.
 *   Get Equal (5), Get Next (6), Get Greater or Equal (9), each also with
 *     +100: key number 0; the record is copied into dataBuffer.  4 when no
 *     key matches, 9 at the end of the file, 22 when the buffer is too
 *     short for the record (nothing copied).
 *   Reset (28), Stop (25): release what the record manager holds for the
 *     client / for the process.  Open handles must not be used afterwards.
 *
 * Any other code returns B_INVALID_OPERATION.  Bad input (a null or closed
 * block, a short buffer, a key number out of range) returns a non-zero
 * status and writes nothing.
 */
int BTRV(int op, void *posBlock, void *dataBuffer, unsigned short *dataLength,
         void *keyBuffer, int keyNumber);

/* The same call on behalf of a client, identified by 16 bytes. */
int BTRVID(int op, void *posBlock, void *dataBuffer, unsigned short *dataLength,
           void *keyBuffer, int keyNumber, const void *clientId);

#ifdef __cplusplus
}
#endif

#endif
