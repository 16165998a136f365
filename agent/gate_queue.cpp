// The gates' waiting line: a singly linked queue of waiters that live on
// their own threads' stacks.
#include "gate_queue.h"

#include <sched.h>
#include <time.h>

#include "globals.h"

namespace {

void do_Append(GateQueue *q, GateWaiter *w) {
    w->next = nullptr;
    if (q->last)
        q->last->next = w;
    else
        q->first = w;
    q->last = w;
    q->waiting++;
}

void do_Remove(GateQueue *q, GateWaiter *w) {
    GateWaiter *prev = nullptr;
    for (GateWaiter *p = q->first; p; prev = p, p = p->next) {
        if (p != w) continue;
        if (prev)
            prev->next = p->next;
        else
            q->first = p->next;
        if (q->last == p) q->last = prev;
        q->waiting--;
        return;
    }
}

/* now + ns on the monotonic clock. */
struct timespec MonotonicAfter(long ns) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ns / 1000000000L;
    until.tv_nsec += ns % 1000000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    return until;
}

}  // namespace

int GatePlacesForCpus(int perCpu, int least, int most) {
    cpu_set_t set;
    int cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
    if (cpus <= 0) cpus = 1;
    int places = cpus * perCpu;
    if (places < least) places = least;
    if (places > most) places = most;
    return places;
}

int do_WaitInGateQueue(GateQueue *q, pthread_mutex_t *lock, long pollNs) {
    GateWaiter self;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&self.woken, &attributes);
    pthread_condattr_destroy(&attributes);
    self.granted = 0;
    do_Append(q, &self);
    while (!self.granted) {
        if (pollNs <= 0) {
            pthread_cond_wait(&self.woken, lock);
            continue;
        }
        if (IsExiting()) break;
        struct timespec until = MonotonicAfter(pollNs);
        pthread_cond_timedwait(&self.woken, lock, &until);
    }
    // Stopping: the waiter leaves the queue it is still in.  A place
    // handed over meanwhile took it off already.
    if (!self.granted) do_Remove(q, &self);
    pthread_cond_destroy(&self.woken);
    return self.granted;
}

int do_GrantFirstWaiter(GateQueue *q) {
    GateWaiter *w = q->first;
    if (!w) return 0;
    do_Remove(q, w);
    w->granted = 1;
    pthread_cond_signal(&w->woken);
    return 1;
}
