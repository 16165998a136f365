// The search gate: a counted set of places handed out first come, first
// served.  A place given back goes straight to the longest waiter, so a
// thread that finishes a search and at once starts another cannot pass the
// threads already waiting.
#include "protocol/search_gate.h"

#include <pthread.h>
#include <sched.h>

#include "globals.h"

namespace {

/* Places per CPU, and the bounds of the count. */
const int GATE_PLACES_PER_CPU = 2;
const int GATE_MIN_PLACES = 2;
const int GATE_MAX_PLACES = 256;

/* One thread waiting for a place; lives on that thread's stack. */
struct GateWaiter {
    pthread_cond_t woken;
    int granted;
    GateWaiter *next;
};

pthread_mutex_t GateLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t GateOnce = PTHREAD_ONCE_INIT;
/* Guarded by GateLock. */
int GatePlaces = 0;
int GateFree = 0;
int GateWaiting = 0;
GateWaiter *GateFirst = nullptr;
GateWaiter *GateLast = nullptr;

void InitGate(void) {
    cpu_set_t set;
    int cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = 1;
    int places = cpus * GATE_PLACES_PER_CPU;
    if (places < GATE_MIN_PLACES) places = GATE_MIN_PLACES;
    if (places > GATE_MAX_PLACES) places = GATE_MAX_PLACES;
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
    int waiting = GateWaiting;
    pthread_mutex_unlock(&GateLock);
    return waiting;
}

void EnterSearchGate(Connection *c) {
    if (c->searchGateHeld || IsExiting()) return;
    pthread_once(&GateOnce, InitGate);
    pthread_mutex_lock(&GateLock);
    if (GateFree > 0 && GateFirst == nullptr) {
        GateFree--;
    } else {
        GateWaiter self;
        pthread_cond_init(&self.woken, nullptr);
        self.granted = 0;
        self.next = nullptr;
        if (GateLast)
            GateLast->next = &self;
        else
            GateFirst = &self;
        GateLast = &self;
        GateWaiting++;
        /* The place is handed over by LeaveSearchGate, which also takes the
         * waiter off the queue; nobody else touches it. */
        while (!self.granted) pthread_cond_wait(&self.woken, &GateLock);
        pthread_cond_destroy(&self.woken);
    }
    pthread_mutex_unlock(&GateLock);
    c->searchGateHeld = 1;
}

void LeaveSearchGate(Connection *c) {
    if (!c->searchGateHeld) return;
    c->searchGateHeld = 0;
    pthread_mutex_lock(&GateLock);
    GateWaiter *w = GateFirst;
    if (w) {
        GateFirst = w->next;
        if (!GateFirst) GateLast = nullptr;
        GateWaiting--;
        w->granted = 1;
        pthread_cond_signal(&w->woken);
    } else {
        GateFree++;
    }
    pthread_mutex_unlock(&GateLock);
}
