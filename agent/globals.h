/*
 * globals.h - the agent's process-wide settings and state.
 *
 * All are exported symbols of pindar under these names, defined in
 * globals.cpp so that the tests link the modules without main().  The
 * settings are written once, by ReadConfiguration, before any other thread
 * starts, and only read afterwards, without locks.
 *
 * Shared state written while threads run (Exiting, HighestSocket, the pool
 * counters) is a plain int in memory; it is read and written through the
 * atomic helpers below so that every thread sees a whole, current value.
 */
#ifndef PINDAR_GLOBALS_H
#define PINDAR_GLOBALS_H

#include <openssl/ssl.h>
#include <semaphore.h>

#include "directory.h"

/* Capacities of the two handle pools (handles checked out at once). */
#define UID_CACHESIZE 55
#define DN_CACHESIZE 55
/* Page sizes the index files are created with. */
#define UID_PAGESIZE 2048
#define DN_PAGESIZE 2048
/* Sizes of the text settings, terminator included. */
#define OFFICIAL_NAME_SIZE 257
#define DBF_DIR_SIZE 4096
#define LDIF_PATH_SIZE 4096
/* Size of the buffers holding the TLS certificate and key file paths. */
#define SSL_PATH_SIZE 4096
/* The idle limit's default: a client that says nothing for 15 minutes is
 * closed. */
#define DEFAULT_IDLE_LIMIT_MS 900000

/* Makes a TLS object from the context in service (StartTLS). */
typedef SSL *(*TLSSessionSource)(void);

extern "C" {

/* 1 once SIGTERM has arrived; every loop and channel function tests it. */
extern int Exiting;
/* Set to 1 and never read by the agent (kept for outside observers). */
extern int Tid;
extern int TGid;

/* Listening sockets of the plain and the TLS port; -1 = none. */
extern int ServerSocket;
extern int ServerSocketSSL;
/* The IPv6 sockets of the same two listeners; -1 = none (also on a host
 * without IPv6, or a TLS port bound to an IPv4 address). */
extern int ServerSocket6;
extern int ServerSocketSSL6;
extern int LDAP_LISTEN_PORT;
extern int LDAP_SSL_LISTEN_PORT;
/* Server-side TLS context of the TLS listener; null when TLS is off. */
extern SSL_CTX *SSLContext;
/* Where StartTLS takes the TLS object of a connection: set by the runtime
 * while a certificate is in service, null otherwise (StartTLS is then
 * unavailable).  Read and written with __atomic loads and stores. */
extern TLSSessionSource StartTLSSessions;
/* Highest client socket number accepted so far (at least 3). */
extern int HighestSocket;

extern char OfficialName[OFFICIAL_NAME_SIZE];
extern char DBF_DIR[DBF_DIR_SIZE];
/* Names of the directory containers whose users form the address book. */
extern DDBValueStruct Contexts;
/* Seconds between two rebuilds. */
extern int DBCycleTime;

extern int DoLDAP;
extern int DoLDIF;
extern int DoPersonal;
extern int LDAPRequireBaseDN;
extern int LDAPRequireAuth;
extern int UseUsersBaseDN;
/* Bit 64: searches honour sizeLimit, the attribute list, typesOnly, exact
 * equality filters and scope base (search/answer.h). */
extern int StandardSearchMode;
/* Users a term that finds nobody is answered with by one typing error
 * (store/name_lookup.h): VELMORA_TYPO_MATCHES, TYPO_MATCHES_DEFAULT
 * without it; 0 when bit 128 turns the answers off. */
#define TYPO_MATCHES_DEFAULT 20
extern int TypoMatches;

/* The two handle pools: stacks of idle, open position blocks. */
extern void **UIDCache;
extern void **DNCache;
extern int UIDCacheTop;
extern int DNCacheTop;
/* Handles currently checked out of each pool. */
extern int UIDCacheCount;
extern int DNCacheCount;

extern sem_t LDAPWriteSemaphore;
extern sem_t UIDCacheSemaphore;
extern sem_t UIDLoadSemaphore;
extern sem_t DNCacheSemaphore;
extern sem_t DNLoadSemaphore;

/* Record-manager client identifiers of the two pools. */
extern unsigned char UIDGlobalClientID[16];
extern unsigned char DNGlobalClientID[16];

/* Paths of the LDIF export (work file and finished export). */
extern char LDIF_WORKBASE[LDIF_PATH_SIZE];
extern char LDIF_DATABASE[LDIF_PATH_SIZE];

/* PEM files of the TLS listener ("Velmora:SSL Certificate" and
 * "Velmora:SSL Key" of the "Address Book Agent" object); empty when not
 * configured.  Written by ReadConfiguration (and the reload) only. */
extern char SSLCertificateFile[SSL_PATH_SIZE];
extern char SSLKeyFile[SSL_PATH_SIZE];

/* Milliseconds a read waits for a silent client before it gives up
 * (DEFAULT_IDLE_LIMIT_MS).  A variable so that tests can shorten it; the
 * agent also takes VELMORA_IDLE_LIMIT_MS from its environment at start. */
extern int IdleLimitMilliseconds;

/* 1 while a listener thread runs its accept loop (the plain listener on the
 * main thread, the TLS listener on its own); the shutdown waits for the TLS
 * one before it frees SSLContext.  Set by whoever starts the listener. */
extern int ListenerRunning;
extern int ListenerSSLRunning;
/* 1 once main has started every thread it starts (just before the plain
 * listener); the shutdown frees nothing before that. */
extern int StartupComplete;

/* 1 while the rebuild thread is alive; the shutdown waits (bounded) for it
 * to leave before it releases the record manager. */
extern int RebuildRunning;
/* Number of rebuild cycles finished (swapped or not); tests wait on it. */
extern int RebuildCycles;
/* How long the last rebuild cycle took, in milliseconds (0 before the
 * first); set by the rebuild as each cycle ends, read with atomics. */
extern long LastRebuildMilliseconds;
/* Nonzero while the rebuild swaps new files into service.  Written only by
 * the rebuild, under both pool locks; read by acquirers under their pool
 * lock (and by the shutdown without one). */
extern int SwapInProgress;

}  // extern "C"

/* Whole-value access to the shared ints written while threads run. */
static inline int LoadShared(const int *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
static inline void StoreShared(int *p, int v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
static inline int IsExiting(void) { return LoadShared(&Exiting); }

#endif
