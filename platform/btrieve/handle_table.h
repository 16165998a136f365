/*
 * handle_table.h - the open handles of the process and the position
 * blocks that name them.
 *
 * An open position block holds a small image (magic, slot index, slot
 * generation, check); the handle itself lives in a slot of a process-wide
 * table whose chunks are never freed.  So any 128 bytes can be checked
 * safely: a block that is zero, stale (closed, or a copy of a closed one),
 * freed and reused, or plain garbage names no live slot and gets status 3,
 * without the record manager ever following a pointer taken from the
 * caller's memory.
 *
 * Each slot has a busy flag that an operation takes (compare-and-swap) for
 * its whole length: it makes a block used by two threads at once fail
 * cleanly (status 23) instead of corrupting the handle, and lets Reset and
 * Stop close handles that other threads may still hold.  The reads take no
 * lock and make no system call: two atomic operations per call.
 *
 * Locking: the table lock guards slot allocation and the free list only;
 * every other field of a Handle is owned by whoever holds its busy flag.
 */
#ifndef VELMORA_BTRIEVE_HANDLE_TABLE_H
#define VELMORA_BTRIEVE_HANDLE_TABLE_H

#include <lmdb.h>
#include <stdint.h>

#include <atomic>

#include "file_store.h"
#include "record_format.h"

namespace btrieve {

constexpr unsigned CLIENT_ID_SIZE = 16;

struct Handle {
    std::atomic<uint32_t> generation{1};
    std::atomic<int> busy{0};
    /* The rest belongs to the holder of busy. */
    bool open = false;
    bool readOnly = false;
    SharedFile *file = nullptr; /* read-only handles */
    Writer *writer = nullptr;   /* writing handles */
    MDB_txn *txn = nullptr;     /* the handle's own read transaction, or the writer's */
    MDB_cursor *cursor = nullptr;
    MDB_dbi records = 0;
    FileSpec spec{};
    bool positioned = false; /* a get has made a record current */
    bool hasClient = false;
    unsigned char client[CLIENT_ID_SIZE] = {};
    uint32_t nextFree = 0; /* guarded by the table lock, while on the free list */
};

/* Takes a free slot (busy held).  0 and *handle, *index; or 86 when the
 * table is full. */
int ClaimFreeHandle(Handle **handle, uint32_t *index);

/* Marks the claimed slot open, writes its image into block (all 128 bytes:
 * the image and zeros) and releases busy. */
void PublishHandle(Handle *handle, uint32_t index, void *block);

/* Gives a claimed slot back unused (an open that failed after the claim). */
void DiscardHandle(Handle *handle, uint32_t index);

/* Finds the open handle named by block and takes its busy flag.  0 and
 * *handle, *index; 3 when block names no open handle (null, zero, stale,
 * garbage); 23 when another thread is using it. */
int BorrowHandle(const void *block, Handle **handle, uint32_t *index);

/* Releases busy after an operation. */
void ReturnHandle(Handle *handle);

/* Ends a borrowed handle whose resources are released: the slot's
 * generation moves on (every copy of its block goes stale), the block (if
 * given) is zeroed, busy is released and the slot freed. */
void RetireHandle(Handle *handle, uint32_t index, void *block);

/* 1 when block names an open handle (Open and Create must not overwrite
 * it). */
int BlockIsOpen(const void *block);

/* Number of slots ever used (an upper bound for walking the table). */
uint32_t HandleSlotCount();

/* The slot at index (< HandleSlotCount()). */
Handle *HandleAt(uint32_t index);

/* Takes busy of a slot for Reset and Stop, waiting a bounded time for an
 * operation in progress.  1 when taken. */
int ClaimHandleForReset(Handle *handle);

}  // namespace btrieve

#endif
