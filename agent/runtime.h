/*
 * runtime.h - start-up, settings, listeners and the orderly shutdown.
 */
#ifndef PINDAR_RUNTIME_H
#define PINDAR_RUNTIME_H

/* Stack sizes of the agent's threads.  Sanitizer builds need more room for
 * their own bookkeeping. */
#ifdef VELMORA_SANITIZED
#define CONNECTION_STACK_SIZE (1024 * 1024)
#define REBUILD_STACK_SIZE (1024 * 1024)
#else
#define CONNECTION_STACK_SIZE 98304
#define REBUILD_STACK_SIZE 131072
#endif

extern "C" {
/* Reads the settings once from the directory (no reload). */
void ReadConfiguration(void);
/* The SIGTERM handler: only sets Exiting and wakes the shutdown thread. */
void ASShutdownSigHandler(int signal);
}

/* The accept loops; each runs on its calling thread until the agent stops. */
void RunListener(void);
void RunListenerSSL(void);

#endif
