// SIGHUP: a rebuild of the address book at once, so that a user added to
// the directory is found without waiting for the next cycle, and the TLS
// certificate and key read again, so that a renewed certificate serves new
// connections without a restart.  Nothing else is read again: ports,
// contexts and options stay as start-up read them.
#include <errno.h>

#include "globals.h"
#include "runtime/runtime.h"
#include "store/rebuild_request.h"

/* Set by the handler, taken by the shutdown thread. */
static int ReloadRequested = 0;

extern "C" void ASReloadSigHandler(int) {
    int savedErrno = errno;
    StoreShared(&ReloadRequested, 1);
    WakeShutdownThread();
    errno = savedErrno;
}

int TakeReloadRequest(void) { return __atomic_exchange_n(&ReloadRequested, 0, __ATOMIC_ACQ_REL); }

void RunReload(void) {
    // The rebuild thread says when the rebuild starts: signals that come
    // while one is asked for or running make one more rebuild, not one
    // each.  The TLS reload says for itself what it did (nothing without a
    // pair).
    RequestRebuild();
    ReloadSSLContext();
}
