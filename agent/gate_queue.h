/*
 * gate_queue.h - the waiting line of the agent's gates (bind_gate.h,
 * search_gate.h): threads that wait for a place, served in arrival order,
 * each woken on its own condition variable so that a place given back
 * wakes exactly the thread it is handed to.
 *
 * Not locked itself: every do_ call is made with the owning gate's mutex
 * held, the one passed to do_WaitInGateQueue.
 */
#ifndef PINDAR_GATE_QUEUE_H
#define PINDAR_GATE_QUEUE_H

#include <pthread.h>

/* One thread waiting; lives on that thread's stack. */
struct GateWaiter {
    pthread_cond_t woken;
    int granted;
    GateWaiter *next;
};

/* Waiters in arrival order; zero-filled is empty. */
struct GateQueue {
    GateWaiter *first;
    GateWaiter *last;
    /* Threads in the queue (for the gates' diagnostics). */
    int waiting;
};

/* The places of a gate with perCpu places per CPU this process may run
 * on, kept within least..most. */
int GatePlacesForCpus(int perCpu, int least, int most);

/* Queues the calling thread at the end of q and waits, lock held (it is
 * let go only inside the wait), until do_GrantFirstWaiter hands it a
 * place: returns 1.  With pollNs > 0 the wait also looks at Exiting that
 * often and, once the agent is stopping, leaves the queue and returns 0;
 * with 0 it waits for the place alone. */
int do_WaitInGateQueue(GateQueue *q, pthread_mutex_t *lock, long pollNs);

/* Takes the longest waiter off q and wakes it with its place; returns 1,
 * or 0 when nobody waits. */
int do_GrantFirstWaiter(GateQueue *q);

#endif
