// The bind gate: a counted set of places for password checks, with two
// queues served in order, the trusted one first.  A suspect check may take
// every place but one; the last is for trusted checks only.
#include "bind/bind_gate.h"

#include <pthread.h>

#include "gate_queue.h"
#include "globals.h"
#include "peer_address.h"

namespace {

const int BIND_GATE_MIN_PLACES = 2;
const int BIND_GATE_MAX_PLACES = 64;
/* Waiters look at Exiting this often, so that a shutdown does not wait for
 * a queue of checks to drain. */
const long BIND_GATE_POLL_NS = 100L * 1000 * 1000;

pthread_mutex_t BindGateLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t BindGateOnce = PTHREAD_ONCE_INIT;
/* Guarded by BindGateLock. */
int Places = 0;
int PlacesUsed = 0;
int SuspectUsed = 0;
GateQueue Trusted = {nullptr, nullptr, 0};
GateQueue Suspect = {nullptr, nullptr, 0};

/* Trusted checks waiting or running per address: a small open-addressed
 * table, a slot free again at a count of 0.  Guarded by BindGateLock. */
const unsigned TRUSTED_SLOTS = 1024;
const unsigned TRUSTED_PROBE = 16;
struct TrustedCount {
    PeerKey address; /* the address, or an IPv6 address's /64 */
    int count;
};
TrustedCount TrustedCounts[TRUSTED_SLOTS];

/* The count of address, made when missing (null when the window is full:
 * the check is then suspect).  BindGateLock held. */
TrustedCount *do_TrustedCount(const PeerKey *address, int create) {
    unsigned start = (unsigned)(HashPeerKey(address, 0) >> 22);
    TrustedCount *free = nullptr;
    for (unsigned i = 0; i < TRUSTED_PROBE; i++) {
        TrustedCount *t = &TrustedCounts[(start + i) & (TRUSTED_SLOTS - 1)];
        if (t->count > 0 && SamePeerKey(&t->address, address)) return t;
        if (!free && t->count == 0) free = t;
    }
    if (!create || !free) return nullptr;
    free->address = *address;
    return free;
}

void InitBindGate(void) {
    int places = GatePlacesForCpus(1, BIND_GATE_MIN_PLACES, BIND_GATE_MAX_PLACES);
    pthread_mutex_lock(&BindGateLock);
    Places = places;
    pthread_mutex_unlock(&BindGateLock);
}

/* Whether a check of this kind may start now.  BindGateLock held. */
int do_MayStart(int trusted) {
    if (PlacesUsed >= Places) return 0;
    if (trusted) return 1;
    return SuspectUsed < Places - 1;
}

/* A trusted check of address has left the gate.  BindGateLock held. */
void do_ForgetTrusted(const PeerKey *address, int trusted) {
    if (!trusted) return;
    TrustedCount *t = do_TrustedCount(address, 0);
    if (t && t->count > 0) t->count--;
}

/* Hands free places to the longest waiters, trusted ones first.
 * BindGateLock held. */
void do_Grant(void) {
    while (Trusted.first && do_MayStart(1)) {
        do_GrantFirstWaiter(&Trusted);
        PlacesUsed++;
    }
    while (Suspect.first && do_MayStart(0)) {
        do_GrantFirstWaiter(&Suspect);
        PlacesUsed++;
        SuspectUsed++;
    }
}

}  // namespace

int BindGateSlots(void) {
    pthread_once(&BindGateOnce, InitBindGate);
    pthread_mutex_lock(&BindGateLock);
    int places = Places;
    pthread_mutex_unlock(&BindGateLock);
    return places;
}

int BindGateWaiting(void) {
    pthread_mutex_lock(&BindGateLock);
    int waiting = Trusted.waiting + Suspect.waiting;
    pthread_mutex_unlock(&BindGateLock);
    return waiting;
}

int EnterBindGate(const struct sockaddr_storage *peer, int clean) {
    if (IsExiting()) return BIND_GATE_STOPPING;
    pthread_once(&BindGateOnce, InitBindGate);
    PeerKey address;
    PeerAddressKey(peer, &address);
    pthread_mutex_lock(&BindGateLock);
    int trusted = 0;
    if (clean) {
        TrustedCount *t = do_TrustedCount(&address, 1);
        if (t && t->count < BIND_GATE_TRUSTED_PER_ADDRESS) {
            t->count++;
            trusted = 1;
        }
    }
    int kind = trusted ? BIND_GATE_TRUSTED : BIND_GATE_SUSPECT;
    GateQueue *queue = trusted ? &Trusted : &Suspect;
    if (queue->first == nullptr && do_MayStart(trusted)) {
        PlacesUsed++;
        if (!trusted) SuspectUsed++;
        pthread_mutex_unlock(&BindGateLock);
        return kind;
    }
    int granted = do_WaitInGateQueue(queue, &BindGateLock, BIND_GATE_POLL_NS);
    // Stopping: a place handed over meanwhile is passed on.
    if (!granted) do_ForgetTrusted(&address, trusted);
    pthread_mutex_unlock(&BindGateLock);
    if (granted && IsExiting()) {
        LeaveBindGate(peer, kind);
        return BIND_GATE_STOPPING;
    }
    return granted ? kind : BIND_GATE_STOPPING;
}

void LeaveBindGate(const struct sockaddr_storage *peer, int kind) {
    if (kind == BIND_GATE_STOPPING) return;
    int trusted = kind == BIND_GATE_TRUSTED;
    PeerKey address;
    PeerAddressKey(peer, &address);
    pthread_mutex_lock(&BindGateLock);
    if (PlacesUsed > 0) PlacesUsed--;
    if (!trusted && SuspectUsed > 0) SuspectUsed--;
    do_ForgetTrusted(&address, trusted);
    do_Grant();
    pthread_mutex_unlock(&BindGateLock);
}
