// The search gate: a counted set of places handed out first come, first
// served.  A place given back goes straight to the longest waiter, so a
// thread that finishes a search and at once starts another cannot pass the
// threads already waiting.
#include "search/search_gate.h"

#include <pthread.h>

#include "gate_queue.h"
#include "globals.h"

namespace {

/* Places per CPU, and the bounds of the count. */
const int GATE_PLACES_PER_CPU = 2;
const int GATE_MIN_PLACES = 2;
const int GATE_MAX_PLACES = 256;

pthread_mutex_t GateLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t GateOnce = PTHREAD_ONCE_INIT;
/* Guarded by GateLock. */
int GatePlaces = 0;
int GateFree = 0;
GateQueue GateLine = {nullptr, nullptr, 0};

void InitGate(void) {
    int places = GatePlacesForCpus(GATE_PLACES_PER_CPU, GATE_MIN_PLACES, GATE_MAX_PLACES);
    pthread_mutex_lock(&GateLock);
    GatePlaces = places;
    GateFree = places;
    pthread_mutex_unlock(&GateLock);
}

}  // namespace

int SearchGateSlots(void) {
    pthread_once(&GateOnce, InitGate);
    pthread_mutex_lock(&GateLock);
    int places = GatePlaces;
    pthread_mutex_unlock(&GateLock);
    return places;
}

int SearchGateWaiting(void) {
    pthread_mutex_lock(&GateLock);
    int waiting = GateLine.waiting;
    pthread_mutex_unlock(&GateLock);
    return waiting;
}

void EnterSearchGate(Connection *c) {
    if (c->searchGateHeld || IsExiting()) return;
    pthread_once(&GateOnce, InitGate);
    pthread_mutex_lock(&GateLock);
    if (GateFree > 0 && GateLine.first == nullptr) {
        GateFree--;
    } else {
        /* The place is handed over by LeaveSearchGate, which also takes
         * the waiter off the queue. */
        do_WaitInGateQueue(&GateLine, &GateLock, 0);
    }
    pthread_mutex_unlock(&GateLock);
    c->searchGateHeld = 1;
}

void LeaveSearchGate(Connection *c) {
    if (!c->searchGateHeld) return;
    c->searchGateHeld = 0;
    pthread_mutex_lock(&GateLock);
    if (!do_GrantFirstWaiter(&GateLine)) GateFree++;
    pthread_mutex_unlock(&GateLock);
}
