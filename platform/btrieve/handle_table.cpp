// The open handles of the process and the position blocks that name them.
#include "handle_table.h"

#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "btrieve.h"

namespace btrieve {
namespace {

constexpr uint32_t SLOTS_PER_CHUNK = 256;
constexpr uint32_t MAX_CHUNKS = 1024;  // 262144 handles open at once
constexpr uint32_t NO_SLOT = 0xFFFFFFFFu;
constexpr uint32_t BLOCK_MAGIC = 0x52544256u;  // "VBTR" in memory
constexpr uint32_t CHECK_MULTIPLIER = 0x9E3779B1u;
// Reset and Stop wait for an operation in progress at most this long
// (in pauses of RESET_PAUSE_US); a handle still busy then is left alone.
constexpr int RESET_WAIT_ROUNDS = 20000;
constexpr useconds_t RESET_PAUSE_US = 50;

// What an open position block holds, at its start.
struct BlockImage {
    uint32_t magic;
    uint32_t index;
    uint32_t generation;
    uint32_t check;
};

uint32_t ImageCheck(uint32_t index, uint32_t generation) {
    return BLOCK_MAGIC ^ index ^ (generation * CHECK_MULTIPLIER);
}

// Chunks are published once and never freed, so a lock-free reader can
// always follow a non-null chunk pointer.
std::atomic<Handle *> g_chunks[MAX_CHUNKS];
std::atomic<uint32_t> g_slotCount{0};
std::mutex g_tableLock;
uint32_t g_freeHead = NO_SLOT;  // guarded by g_tableLock

Handle *SlotAt(uint32_t index) {
    uint32_t chunk = index / SLOTS_PER_CHUNK;
    if (chunk >= MAX_CHUNKS) return nullptr;
    Handle *base = g_chunks[chunk].load(std::memory_order_acquire);
    return base ? base + (index % SLOTS_PER_CHUNK) : nullptr;
}

// Takes busy of a slot nobody may hold for long (a free slot can be held
// only for a moment, by someone checking a stale block).
void TakeBusy(Handle *h) {
    for (;;) {
        int expected = 0;
        if (h->busy.compare_exchange_weak(expected, 1, std::memory_order_acquire)) return;
        sched_yield();
    }
}

}  // namespace

int ClaimFreeHandle(Handle **handle, uint32_t *index) {
    uint32_t slot;
    {
        std::lock_guard<std::mutex> guard(g_tableLock);
        if (g_freeHead != NO_SLOT) {
            slot = g_freeHead;
            g_freeHead = SlotAt(slot)->nextFree;
        } else {
            slot = g_slotCount.load(std::memory_order_relaxed);
            uint32_t chunk = slot / SLOTS_PER_CHUNK;
            if (chunk >= MAX_CHUNKS) return B_HANDLE_TABLE_FULL;
            if (!g_chunks[chunk].load(std::memory_order_relaxed)) {
                Handle *fresh = new (std::nothrow) Handle[SLOTS_PER_CHUNK];
                if (!fresh) return B_HANDLE_TABLE_FULL;
                g_chunks[chunk].store(fresh, std::memory_order_release);
            }
            g_slotCount.store(slot + 1, std::memory_order_release);
        }
    }
    Handle *h = SlotAt(slot);
    TakeBusy(h);
    *handle = h;
    *index = slot;
    return B_NO_ERROR;
}

void PublishHandle(Handle *h, uint32_t index, void *block) {
    h->open = true;
    BlockImage image;
    image.magic = BLOCK_MAGIC;
    image.index = index;
    image.generation = h->generation.load(std::memory_order_relaxed);
    image.check = ImageCheck(index, image.generation);
    memset(block, 0, BTRV_POSITION_BLOCK_SIZE);
    memcpy(block, &image, sizeof(image));
    h->busy.store(0, std::memory_order_release);
}

void DiscardHandle(Handle *h, uint32_t index) { RetireHandle(h, index, nullptr); }

int BorrowHandle(const void *block, Handle **handle, uint32_t *index) {
    if (!block) return B_FILE_NOT_OPEN;
    BlockImage image;
    memcpy(&image, block, sizeof(image));
    if (image.magic != BLOCK_MAGIC || image.check != ImageCheck(image.index, image.generation))
        return B_FILE_NOT_OPEN;
    if (image.index >= g_slotCount.load(std::memory_order_acquire)) return B_FILE_NOT_OPEN;
    Handle *h = SlotAt(image.index);
    if (!h || h->generation.load(std::memory_order_acquire) != image.generation)
        return B_FILE_NOT_OPEN;
    int expected = 0;
    if (!h->busy.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
        return h->generation.load(std::memory_order_acquire) == image.generation
                   ? B_POSITION_BLOCK_IN_USE
                   : B_FILE_NOT_OPEN;
    }
    // The slot may have been closed (and even reopened) between the look
    // and the claim; only the generation says it is still this handle.
    if (h->generation.load(std::memory_order_relaxed) != image.generation || !h->open) {
        h->busy.store(0, std::memory_order_release);
        return B_FILE_NOT_OPEN;
    }
    *handle = h;
    *index = image.index;
    return B_NO_ERROR;
}

void ReturnHandle(Handle *h) { h->busy.store(0, std::memory_order_release); }

void RetireHandle(Handle *h, uint32_t index, void *block) {
    h->open = false;
    h->readOnly = false;
    h->file = nullptr;
    h->writer = nullptr;
    h->txn = nullptr;
    h->cursor = nullptr;
    h->positioned = false;
    h->hasClient = false;
    uint32_t next = h->generation.load(std::memory_order_relaxed) + 1;
    if (next == 0) next = 1;
    h->generation.store(next, std::memory_order_release);
    if (block) memset(block, 0, BTRV_POSITION_BLOCK_SIZE);
    h->busy.store(0, std::memory_order_release);
    std::lock_guard<std::mutex> guard(g_tableLock);
    h->nextFree = g_freeHead;
    g_freeHead = index;
}

int BlockIsOpen(const void *block) {
    Handle *h = nullptr;
    uint32_t index = 0;
    int status = BorrowHandle(block, &h, &index);
    if (status == B_NO_ERROR) {
        ReturnHandle(h);
        return 1;
    }
    return status == B_POSITION_BLOCK_IN_USE;
}

uint32_t HandleSlotCount() { return g_slotCount.load(std::memory_order_acquire); }

Handle *HandleAt(uint32_t index) { return SlotAt(index); }

int ClaimHandleForReset(Handle *h) {
    for (int round = 0; round < RESET_WAIT_ROUNDS; round++) {
        int expected = 0;
        if (h->busy.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return 1;
        usleep(RESET_PAUSE_US);
    }
    return 0;
}

}  // namespace btrieve
