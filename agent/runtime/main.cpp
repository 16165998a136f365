// pindar, the address-book agent: start-up in order, then the plain
// listener on the main thread until the agent stops.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "bind/bind_throttle.h"
#include "bind/credential_cache.h"
#include "carddav/carddav.h"
#include "carddav/settings.h"
#include "connection.h"
#include "globals.h"
#include "messaging.h"
#include "runtime/admission.h"
#include "runtime/runtime.h"
#include "store/address_book.h"
#include "store/rebuild.h"
#include "tls_handshake.h"

/* How long main waits, after the shutdown, for the detached threads to be
 * gone before it ends the process anyway. */
#define THREAD_EXIT_WAIT_MS 500
#define THREAD_EXIT_POLL_MS 5

/* Number of threads of this process. */
static int CountThreads(void) {
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    struct dirent *entry;
    while ((entry = readdir(tasks)) != nullptr) {
        if (entry->d_name[0] != '.') count++;
    }
    closedir(tasks);
    return count;
}

/* True once main is the only thread left (bounded wait). */
static bool WaitForThreadsToEnd(void) {
    for (int waited = 0; waited <= THREAD_EXIT_WAIT_MS; waited += THREAD_EXIT_POLL_MS) {
        if (CountThreads() == 1) return true;
        struct timespec pause = {0, THREAD_EXIT_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
    return false;
}

static void StartRebuildThread(void) {
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, REBUILD_STACK_SIZE);
    // Marked running before it starts, so that a shutdown arriving in
    // between waits for it; the thread keeps the flag up to date itself.
    StoreShared(&RebuildRunning, 1);
    if (pthread_create(&thread, &attributes, DBAgent, nullptr) != 0) {
        StoreShared(&RebuildRunning, 0);
    }
    pthread_attr_destroy(&attributes);
}

static void StartTLSListenerThread(void) {
    pthread_attr_t attributes;
    pthread_t thread;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    StoreShared(&ListenerSSLRunning, 1);
    if (pthread_create(&thread, &attributes, ListenerSSLThread, nullptr) != 0) {
        StoreShared(&ListenerSSLRunning, 0);
        syslog(LOG_ERR, "Cannot start the LDAP over TLS listener thread");
    }
    pthread_attr_destroy(&attributes);
}

int main(int argc, char **argv) {
    int status = HandleCommandLine(argc, argv);
    if (status != RUN_AGENT) return status;

    // Every thread inherits this mask: no thread but the shutdown thread
    // takes SIGTERM and SIGHUP, and a write to a vanished client fails with
    // EPIPE.  A SIGHUP that comes before that thread runs waits for it.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGHUP);
    sigaddset(&blocked, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

    StoreShared(&Tid, 1);
    StoreShared(&TGid, 1);

    MSGSrvInit();
    // Without its directory the agent would serve an empty address book as
    // if all were well; DDBInit has said which database it could not open.
    if (!DDBInit()) {
        WriteConsole(
            "\rPindar.AGT: Cannot open the directory database; address book agent not started!\n");
        return EXIT_START_FAILED;
    }

    if (!OpenHandlePools()) {
        WriteConsole("\rOut of memory - cannot allocate cache; exiting!\n");
        exit(-1);
    }

    RaiseOpenFilesLimit();
    ReadIdleLimitFromEnvironment();
    ReadCredentialCacheSetting();
    ReadBindThrottleSetting();
    ReadRequestDeadlineSetting();
    ReadTLSHandshakeSetting();

    signal(SIGTERM, ASShutdownSigHandler);
    signal(SIGHUP, ASReloadSigHandler);
    if (!StartShutdownThread()) {
        WriteConsole("\rOut of memory - cannot start the shutdown thread; exiting!\n");
        exit(-1);
    }

    RegisterSourceFileRevision("pindar", "$Revision:   1.37  $");
    OpenAgentLog();
    DDBInitValueStruct(MSGGetServerDN(nullptr), &Contexts);
    ReadConfiguration();
    // The environment wins over the agent object's setting, read just before.
    ReadAdmissionSetting();
    // Before the first search: a swap that the last run left half-done is
    // finished or undone, and the pair in service is taken in whole now,
    // not at the first search.
    PutIndexFilesInService();

    StartRebuildThread();
    if (SetupSSLContext()) StartTLSListenerThread();

    // The CardDAV service (off unless its port is set).
    ReadCardDAVSettings();
    StartCardDAVService();

    StoreShared(&ListenerRunning, 1);
    StoreShared(&StartupComplete, 1);
    RunListener();

    WaitForShutdownComplete();
    fflush(stdout);
    // Static destructors (the TLS and directory libraries' among them) must
    // not run under a thread that is still finishing.
    int exitStatus = LoadShared(&ListenerPortInUse) ? EXIT_START_FAILED : 0;
    if (ShutdownWasComplete() && WaitForThreadsToEnd()) return exitStatus;
    fflush(stderr);
    _exit(exitStatus);
}
