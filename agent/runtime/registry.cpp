// The registry of live connections that the shutdown uses, and the making
// of registered records for the listeners.
#include "runtime/registry.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "runtime/admission.h"

/*
 * Slots of the live connections, grown on demand; free slot numbers are
 * kept on a stack.  Everything here is guarded by RegistryLock, and so is
 * each registered record's registrySlot.  A record's socket is shut down
 * (never closed) under the lock by the shutdown; its own thread
 * unregisters it before it closes the socket, so the shutdown never touches
 * a descriptor number that has been reused.
 */
static pthread_mutex_t RegistryLock = PTHREAD_MUTEX_INITIALIZER;
static Connection **RegistrySlots = nullptr;
static int *RegistryFreeSlots = nullptr;
static int RegistryCapacity = 0;
static int RegistryUsed = 0; /* slots ever handed out (high-water mark) */
static int RegistryFreeCount = 0;
static int RegistryLive = 0;
/* Set by ShutdownLiveConnections: a record registered afterwards has its
 * socket shut down at once, so a client accepted during the stop cannot
 * hold its thread. */
static int RegistryShuttingDown = 0;

#define REGISTRY_FIRST_CAPACITY 256

/* Doubles the slot arrays; 1, or 0 when out of memory (nothing changed).
 * Caller holds RegistryLock. */
static int do_GrowRegistry(void) {
    if (RegistryCapacity > (1 << 29)) return 0;
    int capacity = RegistryCapacity == 0 ? REGISTRY_FIRST_CAPACITY : RegistryCapacity * 2;
    Connection **slots =
        (Connection **)realloc(RegistrySlots, (size_t)capacity * sizeof *RegistrySlots);
    if (slots == nullptr) return 0;
    RegistrySlots = slots;
    int *freeSlots =
        (int *)realloc(RegistryFreeSlots, (size_t)capacity * sizeof *RegistryFreeSlots);
    if (freeSlots == nullptr) return 0;  // the larger slot array is kept; harmless
    RegistryFreeSlots = freeSlots;
    RegistryCapacity = capacity;
    return 1;
}

static void LeaveRegistry(int registrySlot);

int RegisterConnection(Connection *c) {
    pthread_mutex_lock(&RegistryLock);
    if (RegistryFreeCount == 0 && RegistryUsed == RegistryCapacity && !do_GrowRegistry()) {
        pthread_mutex_unlock(&RegistryLock);
        c->registrySlot = -1;
        return 0;
    }
    int slot = RegistryFreeCount > 0 ? RegistryFreeSlots[--RegistryFreeCount] : RegistryUsed++;
    RegistrySlots[slot] = c;
    c->registrySlot = slot;
    c->closingHook = UnregisterConnection;
    c->goneHook = LeaveRegistry;
    RegistryLive++;
    if (RegistryShuttingDown && c->socket >= 0) shutdown(c->socket, SHUT_RDWR);
    pthread_mutex_unlock(&RegistryLock);
    return 1;
}

/* registrySlot once the slot is given back but the record still counts as
 * live (its thread is still releasing what it holds). */
#define REGISTRY_SLOT_RELEASED (-2)

/* Gives the slot back, so that the shutdown no longer touches the socket
 * (its number may be reused once closed).  The record keeps counting as live
 * until LeaveRegistry: the shutdown must not tear down the TLS library or the
 * directory while the thread still frees its TLS object and values. */
void UnregisterConnection(Connection *c) {
    // The peer's connection count goes with the socket.
    if (c->addressCounted) {
        ReleaseAddressSlot(&c->peer);
        c->addressCounted = 0;
    }
    pthread_mutex_lock(&RegistryLock);
    int slot = c->registrySlot;
    if (slot >= 0 && slot < RegistryUsed && RegistrySlots[slot] == c) {
        RegistrySlots[slot] = nullptr;
        RegistryFreeSlots[RegistryFreeCount++] = slot;
        c->registrySlot = REGISTRY_SLOT_RELEASED;
    }
    pthread_mutex_unlock(&RegistryLock);
}

/* The last step of a record's life: it no longer counts as live.  Takes the
 * slot value read before the record was freed. */
static void LeaveRegistry(int registrySlot) {
    if (registrySlot != REGISTRY_SLOT_RELEASED) return;
    pthread_mutex_lock(&RegistryLock);
    RegistryLive--;
    pthread_mutex_unlock(&RegistryLock);
}

void ShutdownLiveConnections(void) {
    pthread_mutex_lock(&RegistryLock);
    RegistryShuttingDown = 1;
    for (int i = 0; i < RegistryUsed; i++) {
        Connection *c = RegistrySlots[i];
        if (c != nullptr && c->socket >= 0) shutdown(c->socket, SHUT_RDWR);
    }
    pthread_mutex_unlock(&RegistryLock);
}

int LiveConnectionCount(void) {
    pthread_mutex_lock(&RegistryLock);
    int live = RegistryLive;
    pthread_mutex_unlock(&RegistryLock);
    return live;
}

Connection *MakeConnection(int socket, const void *peer) {
    Connection *c = (Connection *)calloc(1, sizeof(Connection));
    if (c == nullptr) return nullptr;
    c->socket = socket;
    c->auxSocket = -1;
    if (peer != nullptr) CopyPeerAddress(&c->peer, peer);
    c->registrySlot = -1;
    if (!RegisterConnection(c)) {
        free(c);
        return nullptr;
    }
    return c;
}
