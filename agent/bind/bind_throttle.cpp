// Failed-bind records: three fixed open-addressed tables (addresses,
// networks, names), each slot found within a short probe window; a slot
// whose failures are forgotten and whose budget is whole is free again.
//
// A budget is kept as the time until which its tries are spent
// (spentUntil): a try taken moves it one interval on from now or from
// where it stood, whichever is later, and a budget of n tries is empty
// while it stands more than n - 1 intervals ahead of now.
#include "bind/bind_throttle.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <syslog.h>
#include <time.h>

#include "carddav/metrics.h"
#include "clock.h"
#include "environment.h"
#include "globals.h"
#include "peer_address.h"

int BindDelayMaxMs = DEFAULT_BIND_DELAY_MAX_MS;
long (*BindThrottleClock)(void) = MonotonicMs;

namespace {

/* Slots per table, a power of two, and the probe window: room for a few
 * thousand distinct addresses, networks or names failing within the
 * memory span. */
const unsigned THROTTLE_SLOTS = 4096;
const unsigned THROTTLE_PROBE = 8;
/* Counts stop here (a day and a half of fading). */
const int THROTTLE_MAX_FAILURES = 2000;
/* Slices of an interruptible wait. */
const int WAIT_SLICE_MS = 50;
/* A budget that makes checks wait is logged at most once per this span. */
const long BUDGET_LOG_MS = 60 * 1000;

struct FailureRecord {
    uint64_t key; /* 0: free */
    int failures;
    long lastMs;     /* time of the last failure */
    long spentUntil; /* the budget's tries are spent until then */
    long loggedMs;   /* last line about this budget; 0: none */
};

pthread_mutex_t ThrottleLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t ThrottleOnce = PTHREAD_ONCE_INIT;
/* Guarded by ThrottleLock (HashKey is written once, under ThrottleOnce). */
FailureRecord Addresses[THROTTLE_SLOTS];
FailureRecord Networks[THROTTLE_SLOTS];
FailureRecord Names[THROTTLE_SLOTS];
uint64_t HashKey = 0;

void InitThrottle(void) {
    // Without the key a guesser could pick names that share slots and push
    // each other's records out.
    if (RAND_bytes((unsigned char *)&HashKey, sizeof HashKey) != 1)
        HashKey = (uint64_t)time(nullptr) * 0x9E3779B97F4A7C15ull;
}

long Now(void) {
    pthread_once(&ThrottleOnce, InitThrottle);
    return BindThrottleClock();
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

uint64_t AddressKey(const struct sockaddr_storage *peer) {
    PeerKey key;
    PeerAddressKey(peer, &key);
    return HashPeerKey(&key, HashKey);
}

uint64_t NetworkKey(const struct sockaddr_storage *peer) {
    PeerKey key;
    PeerNetworkKey(peer, &key);
    return HashPeerKey(&key, HashKey);
}

/* Failures still remembered: one fades per BIND_FAILURE_DECAY_MS since
 * the last. */
int Remembered(const FailureRecord *r, long now) {
    if (r->key == 0) return 0;
    long faded = (now - r->lastMs) / BIND_FAILURE_DECAY_MS;
    return faded >= r->failures ? 0 : r->failures - (int)faded;
}

int Live(const FailureRecord *r, long now) {
    return r->key != 0 && (Remembered(r, now) > 0 || r->spentUntil > now);
}

/* The record of key, or null.  ThrottleLock held. */
FailureRecord *do_Find(FailureRecord *table, uint64_t key, long now) {
    for (unsigned i = 0; i < THROTTLE_PROBE; i++) {
        FailureRecord *r = &table[(key + i) & (THROTTLE_SLOTS - 1)];
        if (r->key == key) return Live(r, now) ? r : nullptr;
    }
    return nullptr;
}

/* The record of key, made when missing: a free or forgotten slot of the
 * window, else the one used longest ago.  ThrottleLock held. */
FailureRecord *do_Take(FailureRecord *table, uint64_t key, long now) {
    FailureRecord *oldest = nullptr;
    for (unsigned i = 0; i < THROTTLE_PROBE; i++) {
        FailureRecord *r = &table[(key + i) & (THROTTLE_SLOTS - 1)];
        if (r->key == key) {
            if (!Live(r, now)) memset(r, 0, sizeof *r);
            r->key = key;
            return r;
        }
        if (!Live(r, now)) {
            if (!oldest || Live(oldest, now)) oldest = r;
        } else if (!oldest || (Live(oldest, now) && r->lastMs < oldest->lastMs)) {
            oldest = r;
        }
    }
    memset(oldest, 0, sizeof *oldest);
    oldest->key = key;
    return oldest;
}

void do_CountFailure(FailureRecord *r, long now) {
    int failures = Remembered(r, now);
    r->failures = failures < THROTTLE_MAX_FAILURES ? failures + 1 : failures;
    r->lastMs = now;
}

/* Milliseconds until the budget of r, holding tries tries, has one for a
 * check; 0: now. */
long BudgetWait(const FailureRecord *r, long now, int tries, long interval) {
    long spent = r->spentUntil > now ? r->spentUntil - now : 0;
    long over = spent + interval - (long)tries * interval;
    return over > 0 ? over : 0;
}

void do_Spend(FailureRecord *r, long now, long interval) {
    r->spentUntil = (r->spentUntil > now ? r->spentUntil : now) + interval;
}

/* The delay after this many failures beyond the free ones. */
int DelayFor(int beyond) {
    int cap = BindDelayMaxMs;
    if (beyond <= 0 || cap <= 0) return 0;
    long delay = BIND_DELAY_BASE_MS;
    for (int i = 1; i < beyond && delay < cap; i++) delay *= 2;
    return delay < cap ? (int)delay : cap;
}

/* True once per BUDGET_LOG_MS for the record.  ThrottleLock held. */
int do_TimeToLog(FailureRecord *r, long now) {
    if (r->loggedMs != 0 && now - r->loggedMs < BUDGET_LOG_MS) return 0;
    r->loggedMs = now;
    return 1;
}

/* One line for a budget that makes checks wait: whose, and the rate. */
void LogEmptyBudget(const struct sockaddr_storage *peer, int network) {
    char address[PEER_TEXT_SIZE];
    char whose[PEER_TEXT_SIZE];
    PeerKey key;
    if (network)
        PeerNetworkKey(peer, &key);
    else
        PeerAddressKey(peer, &key);
    FormatPeerAddress(peer, address);
    FormatPeerKey(&key, whose);
    syslog(LOG_NOTICE,
           "[%s] Password checks wait: %s has used its budget of failed binds "
           "(one check per %d ms from there)",
           address, whose, BindDelayMaxMs);
}

}  // namespace

int BindPeerIsClean(const struct sockaddr_storage *peer) {
    long now = Now();
    uint64_t key = AddressKey(peer);
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *r = do_Find(Addresses, key, now);
    int clean = r == nullptr || Remembered(r, now) == 0;
    pthread_mutex_unlock(&ThrottleLock);
    return clean;
}

int TakeBindTryNow(const struct sockaddr_storage *peer, long *waitMs) {
    *waitMs = 0;
    long interval = BindDelayMaxMs;
    if (interval <= 0) return 1;
    long now = Now();
    uint64_t addressKey = AddressKey(peer);
    uint64_t networkKey = NetworkKey(peer);
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *a = do_Take(Addresses, addressKey, now);
    FailureRecord *n = do_Take(Networks, networkKey, now);
    // A newcomer may go where the network's regulars have spent theirs.
    int clean = Remembered(a, now) == 0;
    int networkTries = BIND_NETWORK_TRIES + (clean ? BIND_ADDRESS_TRIES : 0);
    long addressWait = BudgetWait(a, now, BIND_ADDRESS_TRIES, interval);
    long networkWait = BudgetWait(n, now, networkTries, interval);
    int taken = addressWait == 0 && networkWait == 0;
    int logAddress = 0, logNetwork = 0;
    if (taken) {
        do_Spend(a, now, interval);
        do_Spend(n, now, interval);
    } else {
        *waitMs = addressWait > networkWait ? addressWait : networkWait;
        if (addressWait >= networkWait)
            logAddress = do_TimeToLog(a, now);
        else
            logNetwork = do_TimeToLog(n, now);
    }
    pthread_mutex_unlock(&ThrottleLock);
    if (logAddress || logNetwork) LogEmptyBudget(peer, logNetwork);
    return taken;
}

int TakeBindTry(const struct sockaddr_storage *peer, const char *name) {
    int delay = BindNameDelayMs(name);
    if (delay > 0) CountMetric(METRIC_BINDS_THROTTLED);
    if (delay > 0 && !WaitUnlessExiting(delay)) return 0;
    for (int waited = delay > 0;; waited = 1) {
        long wait = 0;
        if (TakeBindTryNow(peer, &wait)) return 1;
        if (!waited) CountMetric(METRIC_BINDS_THROTTLED);
        // Every waiter of a budget wakes when a try comes back to it; one
        // takes it, the others see the next one's time and sleep again.
        if (!WaitUnlessExiting((int)wait)) return 0;
    }
}

void ReturnBindTry(const struct sockaddr_storage *peer) {
    long interval = BindDelayMaxMs;
    if (interval <= 0) return;
    long now = Now();
    uint64_t addressKey = AddressKey(peer);
    uint64_t networkKey = NetworkKey(peer);
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *a = do_Find(Addresses, addressKey, now);
    FailureRecord *n = do_Find(Networks, networkKey, now);
    if (a) a->spentUntil -= interval;
    if (n) n->spentUntil -= interval;
    pthread_mutex_unlock(&ThrottleLock);
}

int BindNameDelayMs(const char *name) {
    if (!name) return 0;
    long now = Now();
    uint64_t key = NameKey(name);
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *n = do_Find(Names, key, now);
    int beyond = n ? Remembered(n, now) - BIND_FREE_NAME_FAILURES : 0;
    pthread_mutex_unlock(&ThrottleLock);
    return DelayFor(beyond);
}

void RecordBindFailure(const struct sockaddr_storage *peer, const char *name) {
    long now = Now();
    uint64_t addressKey = AddressKey(peer);
    uint64_t nameKey = name ? NameKey(name) : 0;
    pthread_mutex_lock(&ThrottleLock);
    do_CountFailure(do_Take(Addresses, addressKey, now), now);
    if (name) do_CountFailure(do_Take(Names, nameKey, now), now);
    pthread_mutex_unlock(&ThrottleLock);
}

void ForgetNameFailures(const char *name) {
    if (!name) return;
    long now = Now();
    uint64_t key = NameKey(name);
    pthread_mutex_lock(&ThrottleLock);
    FailureRecord *n = do_Find(Names, key, now);
    if (n) n->key = 0;
    pthread_mutex_unlock(&ThrottleLock);
}

unsigned int BindNameFingerprint(const char *name) {
    pthread_once(&ThrottleOnce, InitThrottle);
    return (unsigned int)(NameKey(name ? name : "") >> 32);
}

void ReadBindThrottleSetting(void) {
    ReadEnvironmentInt("VELMORA_BIND_DELAY_MAX_MS", 0, MAX_BIND_DELAY_MS, &BindDelayMaxMs);
}

void ResetBindThrottle(void) {
    pthread_mutex_lock(&ThrottleLock);
    memset(Addresses, 0, sizeof Addresses);
    memset(Networks, 0, sizeof Networks);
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
