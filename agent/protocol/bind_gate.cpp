// The bind gate: a counted set of places for password checks, with two
// queues served in order, the trusted one first.  A suspect check may take
// every place but one; the last is for trusted checks only.
#include "protocol/bind_gate.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "globals.h"

namespace {

const int BIND_GATE_MIN_PLACES = 2;
const int BIND_GATE_MAX_PLACES = 64;
/* Waiters look at Exiting this often, so that a shutdown does not wait for
 * a queue of checks to drain. */
const long BIND_GATE_POLL_NS = 100L * 1000 * 1000;

/* One thread waiting; lives on that thread's stack. */
struct BindWaiter {
    pthread_cond_t woken;
    int granted;
    BindWaiter *next;
};

struct WaitQueue {
    BindWaiter *first;
    BindWaiter *last;
};

pthread_mutex_t BindGateLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t BindGateOnce = PTHREAD_ONCE_INIT;
/* Guarded by BindGateLock. */
int Places = 0;
int PlacesUsed = 0;
int SuspectUsed = 0;
int Waiting = 0;
WaitQueue Trusted = {nullptr, nullptr};
WaitQueue Suspect = {nullptr, nullptr};

void InitBindGate(void) {
    cpu_set_t set;
    int cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = 1;
    int places = cpus;
    if (places < BIND_GATE_MIN_PLACES) places = BIND_GATE_MIN_PLACES;
    if (places > BIND_GATE_MAX_PLACES) places = BIND_GATE_MAX_PLACES;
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

void do_Append(WaitQueue *q, BindWaiter *w) {
    w->next = nullptr;
    if (q->last)
        q->last->next = w;
    else
        q->first = w;
    q->last = w;
}

void do_Remove(WaitQueue *q, BindWaiter *w) {
    BindWaiter *prev = nullptr;
    for (BindWaiter *p = q->first; p; prev = p, p = p->next) {
        if (p != w) continue;
        if (prev)
            prev->next = p->next;
        else
            q->first = p->next;
        if (q->last == p) q->last = prev;
        return;
    }
}

/* Hands free places to the longest waiters, trusted ones first.
 * BindGateLock held. */
void do_Grant(void) {
    while (Trusted.first && do_MayStart(1)) {
        BindWaiter *w = Trusted.first;
        do_Remove(&Trusted, w);
        PlacesUsed++;
        w->granted = 1;
        pthread_cond_signal(&w->woken);
    }
    while (Suspect.first && do_MayStart(0)) {
        BindWaiter *w = Suspect.first;
        do_Remove(&Suspect, w);
        PlacesUsed++;
        SuspectUsed++;
        w->granted = 1;
        pthread_cond_signal(&w->woken);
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
    int waiting = Waiting;
    pthread_mutex_unlock(&BindGateLock);
    return waiting;
}

int EnterBindGate(int trusted) {
    if (IsExiting()) return 0;
    pthread_once(&BindGateOnce, InitBindGate);
    WaitQueue *queue = trusted ? &Trusted : &Suspect;
    pthread_mutex_lock(&BindGateLock);
    if (queue->first == nullptr && do_MayStart(trusted)) {
        PlacesUsed++;
        if (!trusted) SuspectUsed++;
        pthread_mutex_unlock(&BindGateLock);
        return 1;
    }
    BindWaiter self;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&self.woken, &attributes);
    pthread_condattr_destroy(&attributes);
    self.granted = 0;
    do_Append(queue, &self);
    Waiting++;
    while (!self.granted && !IsExiting()) {
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += BIND_GATE_POLL_NS;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec++;
            until.tv_nsec -= 1000000000L;
        }
        pthread_cond_timedwait(&self.woken, &BindGateLock, &until);
    }
    Waiting--;
    int granted = self.granted;
    // Stopping: a place handed over meanwhile is passed on; otherwise the
    // waiter leaves the queue it is still in.
    if (!granted) do_Remove(queue, &self);
    pthread_mutex_unlock(&BindGateLock);
    pthread_cond_destroy(&self.woken);
    if (granted && IsExiting()) {
        LeaveBindGate(trusted);
        return 0;
    }
    return granted;
}

void LeaveBindGate(int trusted) {
    pthread_mutex_lock(&BindGateLock);
    if (PlacesUsed > 0) PlacesUsed--;
    if (!trusted && SuspectUsed > 0) SuspectUsed--;
    do_Grant();
    pthread_mutex_unlock(&BindGateLock);
}
