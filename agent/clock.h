/*
 * clock.h - the monotonic clock in milliseconds, for the agent's deadlines
 * and throttles (a read's idle limit, the TLS handshake, the bind budgets,
 * the verified-credential record, the bounded waits of the shutdown).  Any
 * thread; async-signal-safe (clock_gettime).
 */
#ifndef PINDAR_CLOCK_H
#define PINDAR_CLOCK_H

#include <time.h>

static inline long MonotonicMs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

#endif
