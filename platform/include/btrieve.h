/*
 * btrieve.h - the record manager the address-book files are kept in.
 *
 * A small record manager with the Btrieve calling convention, implemented
 * over LMDB.  Each record-manager file is one LMDB file (no sub-directory,
 * no lock file beside it) holding the file specification given at Create
 * and the records, and ending in a seal that marks it complete and checks
 * its bytes.  Callers are the agent's rebuild thread (writer, BTRV without
 * a client identifier), its connection threads (readers through the
 * handle pools, BTRVID) and the btrvdump tool.
 *
 * Thread safety: any number of threads may use the library at once, each
 * with its own position block.  A position block is used by one thread at
 * a time (a second thread using it at the same moment gets status 23);
 * handing a block from thread to thread between calls is fine.  Read-only
 * handles on one file share one LMDB environment inside the process; each
 * block has its own read transaction and cursor, kept for the handle's
 * life, so reads take no lock, make no system call and allocate nothing,
 * and readers never block each other or a writer.
 *
 * Durability: a file written through Create/Open/Insert becomes visible,
 * whole, at Close (one write transaction, committed and synced at Close,
 * then sealed).  Until then a read-only open of it is refused (30).  A
 * writer that dies midway leaves a file that a read-only open refuses;
 * a file that was complete before the writer opened it stays as it was.
 *
 * Renames: an open looks the path up afresh.  Handles already open on a
 * file keep reading it after another file is renamed over its name; opens
 * after the rename get the new file.
 *
 * Files changed in place: read-only handles read a private copy of the
 * file, taken (and checked) when the process first opens it and shared by
 * every handle on it while any is open.  A file truncated or overwritten
 * under the process does not disturb them; the next open after the last
 * handle on it has closed sees the file as it is then (and refuses it, 30,
 * when it is not a complete file of ours).
 */
#ifndef VELMORA_BTRIEVE_H
#define VELMORA_BTRIEVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of a position block: the caller owns the memory, the record manager
 * keeps the handle's state inside it (a checked reference to the handle,
 * so that any 128 bytes can be passed safely).  Zero-fill a block before
 * its first Open. */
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
/* The record with the greatest key (it becomes current). */
#define B_GET_LAST 13
#define B_CREATE 14
#define B_STAT 15
#define B_STOP 25
#define B_RESET 28
/* Opens a further read-only handle on the file an open read-only handle
 * reads (see the call's description below). */
#define B_OPEN_AGAIN 70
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
#define B_NOT_A_BTRIEVE_FILE 30 /* foreign, damaged, or not yet complete */
#define B_INVALID_KEY_FLAGS 45
#define B_ACCESS_DENIED 46 /* write on a read-only open; no permission */
#define B_INVALID_EXTENDED_TYPE 49
#define B_INVALID_OWNER 51     /* never returned: files have no owner */
#define B_FILE_EXISTS 59       /* Create with key number -1 on an existing file */
#define B_FILE_IN_USE 85       /* another handle is writing the file */
#define B_HANDLE_TABLE_FULL 86 /* too many open handles in the process */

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
 * NUL-terminated); keyNumber the key or the mode.  Returns a status above.
 * Key buffers are only read, never written.
 *
 *   Create (14): dataBuffer holds the file specification (16-byte file
 *     header, then one 16-byte key specification), *dataLength its size.
 *     One key: a string, a NUL-terminated string (extended type 11) or a
 *     binary number (flag 0x0004, compared as an unsigned little-endian
 *     integer); optionally case-insensitive (ASCII letters, compared in
 *     upper case) and with duplicates, which come back in insertion order.
 *     Key number 0 replaces an existing file (handles open on the old one
 *     keep it), -1 refuses to (59).  The new file has no records and no
 *     owner; it is not served read-only until a normal open of it has been
 *     closed.  The block must be given; it is not changed.  12 when
 *     the folder does not exist.
 *   Open (0): dataBuffer the owner name (never read: files have no owner,
 *     so any name opens them), key number 0 (normal) or -2/254
 *     (read-only).  12 when the file does not exist; 30 when it is not a
 *     complete, undamaged file of ours (for a normal open: a created or
 *     complete one); 85 when another handle is writing it; 23 when the
 *     block is already open.  On failure the block is left untouched.
 *   Insert (2): the record and its length, checked against the
 *     specification (exactly the record length; a variable-length file at
 *     least the fixed part), else 22; 5 for a second record with a unique
 *     key; 46 on a read-only handle.  Key number -1, or 0 to make the new
 *     record current.  Visible to other opens after Close.
 *   Close (1): ends the handle and zeroes the block; a writing handle
 *     commits, syncs and seals here, and on failure (2, 18) nothing it
 *     inserted becomes visible.  The handle ends whatever the status.
 *   Get Equal (5), Get Next (6), Get Greater or Equal (9), Get First (12),
 *     each also with +100: key number 0; the record is copied into
 *     dataBuffer.  4 when Get Equal matches no key, 9 at the end of the
 *     file (and for Get Greater or Equal beyond the last key), 8 for Get
 *     Next without a current record, 22 when the buffer is too short for
 *     the record (nothing copied, the record becomes current all the same).
 *     For a NUL-terminated key at most the key's length is read from the
 *     key buffer, up to its NUL.
 *   Stat (15): the file specification as given to Create, with the number
 *     of records at bytes 6-9 (and 22-25), into a data buffer of 32 bytes.
 *   Open again (70): keyBuffer is the position block of an open read-only
 *     handle; posBlock becomes another read-only handle on the very file
 *     (the same private copy) that one reads, whatever its name holds now:
 *     a file removed or replaced after the first open is still served to
 *     every handle opened again from it.  3 when keyBuffer names no open
 *     handle, 46 for a writing one, 23 when posBlock is already open.
 *   Reset (28): closes every handle opened with this client identifier
 *     (BTRV: those opened without one).  Stop (25): closes every handle.
 *     A writing handle closed so drops its inserts.  Blocks of closed
 *     handles answer 3 afterwards; the record manager serves again after.
 *
 * Any other code returns B_INVALID_OPERATION.  Bad input (a null, zero,
 * closed, stale or garbage block, a short or missing buffer, a key number
 * out of range) returns a non-zero status and writes nothing.
 */
int BTRV(int op, void *posBlock, void *dataBuffer, unsigned short *dataLength, void *keyBuffer,
         int keyNumber);

/* The same call on behalf of a client, identified by 16 bytes (null: no
 * client, as BTRV).  The identifier matters only to Reset. */
int BTRVID(int op, void *posBlock, void *dataBuffer, unsigned short *dataLength, void *keyBuffer,
           int keyNumber, const void *clientId);

/* The system's error number (errno) behind the calling thread's last
 * call when it failed for a reason of the system (ENOSPC on a full disk,
 * EACCES, ENOENT for a missing folder...), so that a log can say why; 0
 * when that call succeeded or failed for a reason of the record manager's
 * own (a damaged file, a bad argument, another writer). */
int BTRVSystemError(void);

#ifdef __cplusplus
}
#endif

#endif
