// The orderly stop on SIGTERM.  The handler only sets Exiting and wakes the
// shutdown thread; that thread performs the steps, in order and once, on a
// normal thread where printing, logging and freeing are safe.
#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "carddav/carddav.h"
#include "clock.h"
#include "connection.h"
#include "directory_cache.h"
#include "globals.h"
#include "runtime/registry.h"
#include "runtime/runtime.h"
#include "store/address_book.h"
#include "store/entry_cache.h"
#include "store/rebuild.h"

#define SHUTDOWN_POLL_MS 5
#define SHUTDOWN_LINE_SIZE 96

/* Posted by the handler (sem_post is async-signal-safe); the shutdown
 * thread waits on it.  ShutdownWakeReady tells the handler it exists. */
static sem_t ShutdownWake;
static int ShutdownWakeReady = 0;
static pthread_t ShutdownThreadId;
static int ShutdownThreadStarted = 0;
/* 1 when the teardown found every thread gone and freed what they used. */
static int ShutdownFreedAll = 0;

extern "C" void ASShutdownSigHandler(int) {
    int savedErrno = errno;
    StoreShared(&Exiting, 1);
    StoreShared(&TGid, 1);
    // A second SIGTERM (the listener raises one when its accept fails) only
    // posts again; the steps run once.
    WakeShutdownThread();
    errno = savedErrno;
}

/* Sleeps ms milliseconds, whatever signals arrive meanwhile. */
static void SleepMs(long ms) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

/* A listening socket that its listener has not closed (the listener is
 * stuck, or never ran its loop): taken out of its variable, so that it is
 * closed once, and closed here. */
static void CloseServerSocket(int *socketVar) {
    int fd = __atomic_exchange_n(socketVar, -1, __ATOMIC_ACQ_REL);
    if (fd < 0) return;
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

/* Wakes the listeners, which close their own sockets, and waits (bounded)
 * until they have ended. */
static void CloseServerSockets(void) {
    WakeListeners();
    long deadline = MonotonicMs() + SHUTDOWN_GRACE_MS;
    while ((LoadShared(&ListenerRunning) || LoadShared(&ListenerSSLRunning)) &&
           MonotonicMs() < deadline) {
        SleepMs(SHUTDOWN_POLL_MS);
    }
    CloseServerSocket(&ServerSocket);
    CloseServerSocket(&ServerSocket6);
    CloseServerSocket(&ServerSocketSSL);
    CloseServerSocket(&ServerSocketSSL6);
}

/* True when no thread can touch the pools, the semaphores, Contexts or
 * SSLContext any more. */
static bool ThreadsHaveLeft(void) {
    return LoadShared(&StartupComplete) && LiveConnectionCount() == 0 &&
           LoadShared(&UIDCacheCount) == 0 && LoadShared(&DNCacheCount) == 0 &&
           LoadShared(&SwapInProgress) == 0 && LoadShared(&RebuildRunning) == 0 &&
           LoadShared(&ListenerRunning) == 0 && LoadShared(&ListenerSSLRunning) == 0;
}

static void RunShutdown(void) {
    StoreShared(&TGid, 1);
    WriteConsole("\rPINDAR: Closing server sockets\n");
    CloseServerSockets();
    // The CardDAV service's threads end their requests and are joined
    // here, before anything they use is torn down.
    StopCardDAVService();

    // Only the sockets of live connections are shut down: every other
    // descriptor (the directory database, the index files, syslog) stays
    // with the thread that uses it.  Their threads see the end of input
    // and close their connections themselves.
    char line[SHUTDOWN_LINE_SIZE];
    snprintf(line, sizeof line, "\rPINDAR: Closing %d client sockets\n",
             LoadShared(&HighestSocket));
    WriteConsole(line);
    ShutdownLiveConnections();

    WriteConsole("\rPINDAR: Waiting for threads to terminate\n");
    SleepMs(SHUTDOWN_PAUSE_MS);
    long deadline = MonotonicMs() + SHUTDOWN_GRACE_MS;
    while (!ThreadsHaveLeft() && MonotonicMs() < deadline) SleepMs(SHUTDOWN_POLL_MS);
    bool freeAll = ThreadsHaveLeft();
    if (!freeAll) {
        // Freeing under a thread that is still inside would corrupt it; the
        // end of the process releases everything instead.
        syslog(LOG_ERR,
               "Shutdown: %d connections and %d/%d index handles still in use; "
               "pools left to the end of the process",
               LiveConnectionCount(), LoadShared(&UIDCacheCount), LoadShared(&DNCacheCount));
    }

    // How well the directory's shared object cache served the searches
    // (VELMORA_OBJECT_CACHE_MB sizes it); bench/instructions.sh prints it.
    DDBObjectCacheStats cache;
    DDBGetObjectCacheStats(&cache);
    unsigned long long fetches = cache.hits + cache.misses;
    syslog(LOG_INFO,
           "Shutdown: object cache %llu hits, %llu misses (%.1f %% hits), %llu kept, %llu not "
           "kept (full), %llu KiB of %llu KiB in %llu slots",
           (unsigned long long)cache.hits, (unsigned long long)cache.misses,
           fetches ? 100.0 * (double)cache.hits / (double)fetches : 0.0,
           (unsigned long long)cache.stored, (unsigned long long)cache.refused,
           (unsigned long long)(cache.bytes >> 10), (unsigned long long)(cache.bytesMax >> 10),
           (unsigned long long)cache.slots);
    LogEntryCacheUse();

    // The pools are drained, their semaphores destroyed and the record
    // manager reset in one step of the store's, after both lines.
    WriteConsole("\rPINDAR: Closing LDAP cache\n");
    WriteConsole("\rPINDAR: Closing semaphores\n");
    if (freeAll) {
        CloseHandlePools();
        closelog();
        DDBDestroyValueStruct(&Contexts);
        // No thread reads the directory any more: its connections go too.
        DDBClose();
    }

    WriteConsole("\rPINDAR: Removing SSL data\n");
    if (freeAll) FreeSSLContext();
    // The library's global error strings and algorithm tables; this
    // thread's own error state goes with OPENSSL_thread_stop.
    ERR_free_strings();
    OPENSSL_thread_stop();
    EVP_cleanup();

    WriteConsole("\rPINDAR: Shutdown complete\n");
    StoreShared(&TGid, 1);
    StoreShared(&ShutdownFreedAll, freeAll ? 1 : 0);
}

void WakeShutdownThread(void) {
    if (LoadShared(&ShutdownWakeReady)) sem_post(&ShutdownWake);
}

static void *ShutdownThread(void *) {
    sigset_t taken;
    sigemptyset(&taken);
    sigaddset(&taken, SIGTERM);
    sigaddset(&taken, SIGHUP);
    // The one thread that takes SIGTERM and SIGHUP: the handlers run here,
    // and a reload never overlaps the stop.
    pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
    while (!IsExiting()) {
        if (sem_wait(&ShutdownWake) != 0 && errno != EINTR) SleepMs(SHUTDOWN_POLL_MS);
        if (!IsExiting() && TakeReloadRequest()) RunReload();
    }
    RunShutdown();
    return nullptr;
}

int StartShutdownThread(void) {
    if (sem_init(&ShutdownWake, 0, 0) != 0) return 0;
    StoreShared(&ShutdownWakeReady, 1);
    if (pthread_create(&ShutdownThreadId, nullptr, ShutdownThread, nullptr) != 0) return 0;
    ShutdownThreadStarted = 1;
    return 1;
}

void WaitForShutdownComplete(void) {
    if (!ShutdownThreadStarted) return;
    pthread_join(ShutdownThreadId, nullptr);
    ShutdownThreadStarted = 0;
}

int ShutdownWasComplete(void) { return LoadShared(&ShutdownFreedAll); }
