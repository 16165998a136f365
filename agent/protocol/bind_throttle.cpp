// Failed-bind records: two fixed open-addressed tables (addresses, names),
// each slot found within a short probe window; a slot whose failures are
// forgotten is free again.
#include "protocol/bind_throttle.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "globals.h"

int BindDelayMaxMs = DEFAULT_BIND_DELAY_MAX_MS;

namespace {

/* Slots per table, a power of two, and the probe window: room for a few
 * thousand distinct addresses or names failing within the memory span. */
const unsigned THROTTLE_SLOTS = 4096;
const unsigned THROTTLE_PROBE = 8;
/* Counts stop here (a day and a half of fading). */
const int THROTTLE_MAX_FAILURES = 2000;
/* Slices of an interruptible wait. */
const int WAIT_SLICE_MS = 50;

struct FailureRecord {
    uint64_t key; /* 0: free */
    int failures;
    long long lastMs;
};

pthread_mutex_t ThrottleLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t ThrottleOnce = PTHREAD_ONCE_INIT;
/* Guarded by ThrottleLock (HashKey is written once, under ThrottleOnce). */
FailureRecord Addresses[THROTTLE_SLOTS];
FailureRecord Names[THROTTLE_SLOTS];
uint64_t HashKey = 0;

void InitThrottle(void) {
    // Without the key a guesser could pick names that share slots and push
    // each other's records out.
    if (RAND_bytes((unsigned char *)&HashKey, sizeof HashKey) != 1)
        HashKey = (uint64_t)time(nullptr) * 0x9E3779B97F4A7C15ull;
}

long long NowMs(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* Keyed FNV-1a over the name folded to upper case; never 0. */
uint64_t NameKey(const char *name) {
    uint64_t h = 0xcbf29ce484222325ull ^ HashKey;
    for (const unsigned char *p = (const unsigned char *)name; *p; p++) {
        unsigned char ch = (*p >= 'a' && *p <= 'z') ? (unsigned char)(*p - 'a' + 'A') : *p;
        h = (h ^ ch) * 0x100000001b3ull;
    }
    h ^= h >> 29;
    return h ? h : 1;
}

uint64_t AddressKey(unsigned int address) {
    uint64_t h = ((uint64_t)address ^ HashKey) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    return h ? h : 1;
}

/* Failures still remembered: one fades per BIND_FAILURE_DECAY_MS since
 * the last. */
int Remembered(const FailureRecord *r, long long now) {
    if (r->key == 0) return 0;
    long long faded = (now - r->lastMs) / BIND_FAILURE_DECAY_MS;
    return faded >= r->failures ? 0 : r->failures - (int)faded;
}

int Live(const FailureRecord *r, long long now) { return Remembered(r, now) > 0; }

/* The record of key, or null.  ThrottleLock held. */
FailureRecord *do_Find(FailureRecord *table, uint64_t key, long long now) {
    for (unsigned i = 0; i < THROTTLE_PROBE; i++) {
        FailureRecord *r = &table[(key + i) & (THROTTLE_SLOTS - 1)];
        if (r->key == key) return Live(r, now) ? r : nullptr;
    }
    return nullptr;
}

/* The record of key, made when missing: a free or forgotten slot of the
 * window, else the one failed longest ago.  ThrottleLock held. */
FailureRecord *do_Take(FailureRecord *table, uint64_t key, long long now) {
    FailureRecord *oldest = nullptr;
    for (unsigned i = 0; i < THROTTLE_PROBE; i++) {
        FailureRecord *r = &table[(key + i) & (THROTTLE_SLOTS - 1)];
        if (r->key == key) {
            r->failures = Remembered(r, now);
            return r;
        }
        if (!Live(r, now)) {
            if (!oldest || Live(oldest, now)) oldest = r;
        } else if (!oldest || (Live(oldest, now) && r->lastMs < oldest->lastMs)) {
            oldest = r;
        }
    }
    oldest->key = key;
    oldest->failures = 0;
    return oldest;
}

/* The delay after this many failures beyond the free ones. */
int DelayFor(int beyond) {
    int cap = BindDelayMaxMs;
    if (beyond <= 0 || cap <= 0) return 0;
    long delay = BIND_DELAY_BASE_MS;
    for (int i = 1; i < beyond && delay < cap; i++) delay *= 2;
    return delay < cap ? (int)delay : cap;
}

}  // namespace

int BindPeerIsClean(unsigned int address) {
    pthread_once(&ThrottleOnce, InitThrottle);
    long long now = NowMs();
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *r = do_Find(Addresses, AddressKey(address), now);
    int clean = r == nullptr || Remembered(r, now) == 0;
    pthread_mutex_unlock(&ThrottleLock);
    return clean;
}

int BindFailureDelayMs(unsigned int address, const char *name) {
    pthread_once(&ThrottleOnce, InitThrottle);
    long long now = NowMs();
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *a = do_Find(Addresses, AddressKey(address), now);
    FailureRecord *n = name ? do_Find(Names, NameKey(name), now) : nullptr;
    int beyond = a ? Remembered(a, now) - BIND_FREE_ADDRESS_FAILURES : 0;
    int nameBeyond = n ? Remembered(n, now) - BIND_FREE_NAME_FAILURES : 0;
    if (nameBeyond > beyond) beyond = nameBeyond;
    pthread_mutex_unlock(&ThrottleLock);
    return DelayFor(beyond);
}

void RecordBindFailure(unsigned int address, const char *name) {
    pthread_once(&ThrottleOnce, InitThrottle);
    long long now = NowMs();
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *a = do_Take(Addresses, AddressKey(address), now);
    if (a->failures < THROTTLE_MAX_FAILURES) a->failures++;
    a->lastMs = now;
    if (name) {
        FailureRecord *n = do_Take(Names, NameKey(name), now);
        if (n->failures < THROTTLE_MAX_FAILURES) n->failures++;
        n->lastMs = now;
    }
    pthread_mutex_unlock(&ThrottleLock);
}

void ForgetNameFailures(const char *name) {
    if (!name) return;
    pthread_once(&ThrottleOnce, InitThrottle);
    long long now = NowMs();
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *n = do_Find(Names, NameKey(name), now);
    if (n) n->key = 0;
    pthread_mutex_unlock(&ThrottleLock);
}

unsigned int BindNameFingerprint(const char *name) {
    pthread_once(&ThrottleOnce, InitThrottle);
    return (unsigned int)(NameKey(name ? name : "") >> 32);
}

void ReadBindThrottleSetting(void) {
    const char *text = getenv("VELMORA_BIND_DELAY_MAX_MS");
    if (!text || !*text) return;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (*end == 0 && v >= 0 && v <= 60000) BindDelayMaxMs = (int)v;
}

void ResetBindThrottle(void) {
    pthread_mutex_lock(&ThrottleLock);
    memset(Addresses, 0, sizeof Addresses);
    memset(Names, 0, sizeof Names);
    pthread_mutex_unlock(&ThrottleLock);
}

int WaitUnlessExiting(int ms) {
    while (ms > 0) {
        if (IsExiting()) return 0;
        int slice = ms < WAIT_SLICE_MS ? ms : WAIT_SLICE_MS;
        struct timespec pause = {0, (long)slice * 1000000L};
        nanosleep(&pause, nullptr);
        ms -= slice;
    }
    return !IsExiting();
}
