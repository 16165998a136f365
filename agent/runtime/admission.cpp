// Admission of accepted clients: the descriptor reserve, and the
// per-address counts in an open-addressed table whose slots keep their
// address once used (a count of 0 is a free slot for any address, and the
// probe of an address goes on past it, so no address is counted twice).
#include "runtime/admission.h"

#include <pthread.h>
#include <sys/resource.h>
#include <syslog.h>

#include "clock.h"
#include "environment.h"
#include "peer_address.h"

int ConnectionsPerAddress = DEFAULT_CONNECTIONS_PER_ADDRESS;

namespace {

/* Addresses counted at once (a power of two), and how far a probe looks. */
const unsigned ADDRESS_SLOTS = 8192;
const unsigned ADDRESS_PROBE = 64;
/* A refused address is logged at most once per this span. */
const long long REFUSAL_LOG_MS = 60 * 1000;

struct AddressSlot {
    PeerKey address; /* the address, or an IPv6 address's /64 */
    int used;        /* the slot has held this address */
    int connections;
    long long lastLoggedMs; /* 0: never */
};

pthread_mutex_t AdmissionLock = PTHREAD_MUTEX_INITIALIZER;
/* Guarded by AdmissionLock. */
AddressSlot Slots[ADDRESS_SLOTS];
long long ReserveLoggedMs = 0;

unsigned HashAddress(const PeerKey *address) {
    return (unsigned)(HashPeerKey(address, 0) >> 20) & (ADDRESS_SLOTS - 1);
}

/* The slot counting address, or a free one for it (null when the probe
 * window is full of other live addresses).  AdmissionLock held. */
AddressSlot *do_SlotFor(const PeerKey *address, int create) {
    AddressSlot *free = nullptr;
    unsigned start = HashAddress(address);
    for (unsigned i = 0; i < ADDRESS_PROBE; i++) {
        AddressSlot *s = &Slots[(start + i) & (ADDRESS_SLOTS - 1)];
        if (s->used && SamePeerKey(&s->address, address)) return s;
        if (!free && s->connections == 0) free = s;
        if (!s->used) break;  // never used: the address is not further on
    }
    if (!create || !free) return nullptr;
    free->address = *address;
    free->used = 1;
    free->connections = 0;
    free->lastLoggedMs = 0;
    return free;
}

/* True once per REFUSAL_LOG_MS for *lastMs. */
int TimeToLog(long long *lastMs, long long now) {
    if (*lastMs != 0 && now - *lastMs < REFUSAL_LOG_MS) return 0;
    *lastMs = now;
    return 1;
}

/* The lowest descriptor a client may not have: the reserve starts there.
 * Under a small limit the reserve is a quarter of it. */
long ClientDescriptorCeiling(void) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    long total = (long)limit.rlim_cur;
    long reserve = total / 4 < DESCRIPTOR_RESERVE ? total / 4 : DESCRIPTOR_RESERVE;
    return total - reserve;
}

}  // namespace

void ReadAdmissionSetting(void) {
    ReadEnvironmentInt("VELMORA_CONNECTIONS_PER_ADDRESS", 0, MAX_CONNECTIONS_PER_ADDRESS,
                       &ConnectionsPerAddress);
}

int AdmitClient(int fd, const struct sockaddr_storage *peer, int *counted) {
    *counted = 0;
    char text[PEER_TEXT_SIZE];
    long long now = MonotonicMs();
    long ceiling = ClientDescriptorCeiling();
    if (ceiling >= 0 && fd >= ceiling) {
        pthread_mutex_lock(&AdmissionLock);
        int log = TimeToLog(&ReserveLoggedMs, now);
        pthread_mutex_unlock(&AdmissionLock);
        if (log) {
            FormatPeerAddress(peer, text);
            syslog(LOG_ERR,
                   "Cannot accept LDAP clients: the descriptors left are kept for the index "
                   "files and the rebuild (refused %s)",
                   text);
        }
        return 0;
    }

    int limit = ConnectionsPerAddress;
    PeerKey address;
    PeerAddressKey(peer, &address);
    pthread_mutex_lock(&AdmissionLock);
    AddressSlot *s = do_SlotFor(&address, 1);
    int admitted = 1;
    int log = 0;
    if (s) {
        if (limit > 0 && s->connections >= limit) {
            admitted = 0;
            log = TimeToLog(&s->lastLoggedMs, now);
        } else {
            s->connections++;
            *counted = 1;
        }
    }
    // No slot to be had: too many different addresses at once to count;
    // the descriptor reserve still bounds them all.
    pthread_mutex_unlock(&AdmissionLock);
    if (!admitted && log) {
        // An IPv6 peer is counted by its /64: the line names the network
        // the count is for.
        char counted[PEER_TEXT_SIZE];
        FormatPeerAddress(peer, text);
        FormatPeerKey(&address, counted);
        syslog(LOG_NOTICE,
               "[%s] Connection refused: %s already holds %d connections "
               "(Velmora:Connections Per Address)",
               text, address.family == AF_INET6 ? counted : "the address", limit);
    }
    return admitted;
}

void ReleaseAddressSlot(const struct sockaddr_storage *peer) {
    PeerKey address;
    PeerAddressKey(peer, &address);
    pthread_mutex_lock(&AdmissionLock);
    AddressSlot *s = do_SlotFor(&address, 0);
    if (s && s->connections > 0) s->connections--;
    pthread_mutex_unlock(&AdmissionLock);
}

int ConnectionsFrom(const struct sockaddr_storage *peer) {
    PeerKey address;
    PeerAddressKey(peer, &address);
    pthread_mutex_lock(&AdmissionLock);
    AddressSlot *s = do_SlotFor(&address, 0);
    int n = s ? s->connections : 0;
    pthread_mutex_unlock(&AdmissionLock);
    return n;
}
