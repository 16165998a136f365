/*
 * runtime.h - start-up, settings, listeners and the orderly shutdown.
 *
 * main (main.cpp) calls, on the main thread and in this order: the
 * settings (config.cpp: ReadConfiguration, before any other thread runs),
 * the shutdown thread (shutdown.cpp), the TLS context (tls.cpp) and the
 * listeners (listener.cpp; RunListener on the main thread, RunListenerSSL
 * on a thread of its own).  The SIGTERM handler runs on whichever thread
 * the signal reaches and only wakes the shutdown thread, which performs the
 * stop in order, once.
 *
 * The agent's threads run with SIGTERM, SIGHUP and SIGPIPE blocked (main
 * blocks them before the first thread starts); only the shutdown thread
 * takes SIGTERM and SIGHUP, so no other thread's system call is interrupted by it, and a
 * write to a client that has gone fails with EPIPE instead of ending the
 * process.
 */
#ifndef PINDAR_RUNTIME_H
#define PINDAR_RUNTIME_H

#include <openssl/ssl.h>

#include "globals.h"

/* Stack sizes of the agent's threads.  Sanitizer builds need more room for
 * their own bookkeeping. */
#ifdef VELMORA_SANITIZED
#define CONNECTION_STACK_SIZE (1024 * 1024)
#define REBUILD_STACK_SIZE (1024 * 1024)
#else
#define CONNECTION_STACK_SIZE 98304
#define REBUILD_STACK_SIZE 131072
#endif

/* Defaults of the settings of the "Address Book Agent" object. */
#define DEFAULT_LDAP_PORT 389
#define DEFAULT_LDAP_SSL_PORT 636
#define DEFAULT_CYCLE_TIME 86400
#define SECONDS_PER_DAY 86400
/* Listen backlogs of the plain and the TLS port. */
#define LDAP_LISTEN_BACKLOG 2048
#define LDAP_SSL_LISTEN_BACKLOG 32
/* Trap number of a listener that cannot open its port. */
#define PORT_IN_USE_TRAP 4
/* The pause of the shutdown before it looks at the pools, and the bounded
 * extra wait for threads that are still leaving them. */
#define SHUTDOWN_PAUSE_MS 2000
#define SHUTDOWN_GRACE_MS 1000

/* Receives each setting value that the reading refuses: the full name of
 * the object, the attribute, and the reason (what the agent does instead). */
typedef void (*SettingRefusedFunction)(const char *object, const char *attribute,
                                       const char *reason);
/* ReadConfiguration with the refusals handed to refused instead of the log:
 * start-up and the configuration check judge every value by this one
 * reading, so they never disagree.  Same thread rule as ReadConfiguration. */
void ReadAgentSettings(SettingRefusedFunction refused);

extern "C" {
/* Reads the settings once from the directory (no reload): OfficialName,
 * DBCycleTime, Contexts (which must already be tied to the server's name),
 * the six option flags, both ports, DBF_DIR, and the TLS certificate and
 * key files; the server object's "Velmora:Agent Bind Address" is judged as
 * the TLS listener reads it (MSGGetAgentBindAddress).  Main thread, before any other thread starts.
 * A value it refuses (the default applies instead) is logged at LOG_ERR as "OBJECT: ATTRIBUTE:
 * reason"; a "Velmora:SSL Port" of 0 turns the TLS listener off. */
void ReadConfiguration(void);
/* The SIGTERM handler: only sets Exiting (and TGid) and wakes the shutdown
 * thread; async-signal-safe, and harmless when called again. */
void ASShutdownSigHandler(int signal);
}

/* The accept loops; each runs on its calling thread until the agent stops.
 * RunListenerSSL returns at once when LDAP_SSL_LISTEN_PORT is 0 or
 * SSLContext is null. */
void RunListener(void);
void RunListenerSSL(void);
/* 1 once a listener found its port taken: the agent then stops, and ends
 * with status 1.  Written by the listeners, read by main at the end. */
extern int ListenerPortInUse;
/* Exit status of a start that failed (a taken port, no directory). */
#define EXIT_START_FAILED 1

/* Starts the detached connection thread (HandleConnection, stack
 * CONNECTION_STACK_SIZE) for c.  1, or 0 when the thread cannot start: then
 * the socket is closed and the record (and its TLS object) released. */
struct Connection;
int StartConnectionThread(Connection *c);
/* Thread start function running RunListenerSSL; clears ListenerSSLRunning
 * when the loop ends. */
void *ListenerSSLThread(void *unused);

/* Options of an accepted client socket: TCP_NODELAY, and the idle limit as
 * send time-out (and, for TLS, receive time-out, which bounds the reads the
 * TLS layer makes on its own).  Listener thread, before the thread start. */
void TuneClientSocket(int fd, int tls);

/* Opens syslog as "AddrBook", LOG_MAIL, no options; with
 * VELMORA_LOG_STDERR=1 in the environment also LOG_PERROR, so every line is
 * copied to standard error. */
void OpenAgentLog(void);
/* Takes VELMORA_IDLE_LIMIT_MS (a positive number of milliseconds) from the
 * environment into IdleLimitMilliseconds; other values leave the default. */
void ReadIdleLimitFromEnvironment(void);
/* Takes VELMORA_REQUEST_DEADLINE_MS (a positive number of milliseconds)
 * into RequestDeadlineMilliseconds; other values leave the default. */
void ReadRequestDeadlineSetting(void);
/* Raises the soft open-files limit to the hard limit, so that many clients
 * can be connected at once.  1, or 0 when the limit could not be changed. */
int RaiseOpenFilesLimit(void);

/* Makes SSLContext (server side, TLS 1.2 or later) from SSLCertificateFile
 * and SSLKeyFile.  1 when the TLS listener can start.  0 when no files are
 * configured (one LOG_INFO line) or they cannot be loaded (LOG_ERR and a
 * console line); SSLContext then stays null. */
int SetupSSLContext(void);

/* Why LoadTLSContext failed: what (certificate, key, ...), the file, and
 * OpenSSL's reason. */
#define TLS_ERROR_TEXT_SIZE 256
struct TLSLoadFailure {
    const char *what;
    const char *file;
    char reason[TLS_ERROR_TEXT_SIZE];
};
/* A server context (TLS 1.2 or later, no renegotiation) holding the PEM
 * certificate chain and key of the two files, checked against each other;
 * the caller owns it.  Null when it cannot be made, with *failure (when
 * given) filled.  Any thread; used by start-up, the reload and the
 * configuration check. */
SSL_CTX *LoadTLSContext(const char *certificateFile, const char *keyFile, TLSLoadFailure *failure);
/* SIGHUP: loads SSLCertificateFile and SSLKeyFile again and, when they
 * load, puts the new context in place for the connections accepted from
 * now on (live ones keep theirs).  A pair that does not load leaves the
 * old one in service and logs so at LOG_ERR.  Does nothing when TLS is
 * not in service.  1 when the new pair is in service.  Reload thread. */
int ReloadSSLContext(void);
/* A new TLS object from the context in service, or null (none, or no
 * memory).  TLS listener thread. */
SSL *NewTLSSession(void);
/* Releases SSLContext (the shutdown, once no thread uses it). */
void FreeSSLContext(void);

/* The SIGHUP handler (reload.cpp): only notes the request and wakes the
 * shutdown thread, which takes SIGHUP as it takes SIGTERM and runs
 * RunReload there; async-signal-safe. */
extern "C" void ASReloadSigHandler(int signal);
/* 1 when a reload was asked for since the last call (and clears it). */
int TakeReloadRequest(void);
/* The reload: starts a rebuild cycle at once (the rebuild's timer then
 * starts again) and reloads the TLS certificate and key; no other setting
 * changes.  Shutdown thread, never while the shutdown runs. */
void RunReload(void);
/* Wakes the shutdown thread to look at Exiting and the reload request;
 * async-signal-safe. */
void WakeShutdownThread(void);

/* Writes text to standard output at once, unbuffered (the console lines:
 * they begin with "\r" and end with "\n").  Safe from any thread. */
void WriteConsole(const char *text);

/* Ends the listeners' wait for clients for good: each then closes its own
 * listening socket and returns.  Called by the shutdown. */
void WakeListeners(void);

/* Asks the process to stop, as a SIGTERM sent to the whole process (so the
 * signal reaches the shutdown thread whatever thread calls this). */
void RequestShutdown(void);
/* Starts the shutdown thread; call after the handler is installed and
 * before any other thread.  1, or 0 when the thread cannot start. */
int StartShutdownThread(void);
/* Waits until the shutdown thread has printed its last line. */
void WaitForShutdownComplete(void);
/* After WaitForShutdownComplete: 1 when every thread had left the pools,
 * the semaphores and the connections in time, so that the teardown freed
 * them; 0 when it skipped the frees because some thread was still there. */
int ShutdownWasComplete(void);

/* The administrator's command line (command_line.cpp): RUN_AGENT when
 * there are no arguments, else the exit status of --help or --version
 * (0), --check (RunConfigurationCheck), or a usage error (2, usage on
 * standard error).  Main thread, first thing. */
#define RUN_AGENT (-1)
int HandleCommandLine(int argc, char **argv);
/* The configuration check (check.cpp): opens the directory, reads the
 * settings as start-up does and prints one line per problem, naming the
 * object and the attribute, then a summary line.  1 when it found any
 * problem, else 0.  Starts no thread and logs nothing. */
int RunConfigurationCheck(void);

#endif
