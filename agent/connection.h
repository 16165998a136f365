/*
 * connection.h - the per-client Connection record, the channel table and the
 * buffered writer.
 *
 * A Connection is made zero-filled by a listener, owned from the thread
 * start on by exactly one connection thread, and released by
 * CloseConnection, which also ends that thread.  It has no lock: only its
 * own thread touches it (the shutdown only calls shutdown(2) on the socket
 * of a live connection, through the registry below).
 *
 * Reads and writes never call the socket or TLS layer directly: they go
 * through FuncTbl, indexed by the record's TLS flag.
 */
#ifndef PINDAR_CONNECTION_H
#define PINDAR_CONNECTION_H

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <lber.h>

#include "directory.h"

#define INPUT_BUFFER_SIZE 1024
/* At most this many request bytes are ever held. */
#define INPUT_BUFFER_FILL 1023
#define OUTPUT_BUFFER_SIZE 4380
#define CANDIDATE_LIST_SIZE 256

/* FuncTbl slots. */
#define SLOT_WRITE_AUX 0
#define SLOT_READ_AUX 2
#define SLOT_WRITE_CLIENT 4
#define SLOT_READ_CLIENT 6

struct Connection {
    int socket;
    int auxSocket;            /* -1: no auxiliary channel (always) */
    int state;                /* 0 open, 3 closing */
    struct sockaddr_in peer;
    SSL *tls;
    SSL *auxTls;
    int inputCount;
    unsigned char inputBuffer[INPUT_BUFFER_SIZE];
    /* One byte beyond the buffer keeps the terminating 0 after a full one. */
    unsigned char outputBuffer[OUTPUT_BUFFER_SIZE + 1];
    int outputCount;
    unsigned char tlsFlag;
    unsigned char auxTlsFlag;
    unsigned int *candidates;
    int candidateCount;
    DDBValueStruct *personalBook;
    unsigned int *personalCandidates;
    int personalCount;
    bool authenticated;

    /* --- beyond the published record: what a clean end of a connection needs */

    /* Bytes of inputBuffer taken by the request being handled; the next
     * request starts after them (clients pipeline requests). */
    int messageEnd;
    /* Working memory of the operation in progress, released by
     * CloseConnection when a failure ends the thread inside it. */
    BerElement *pendingElement;
    DDBValueStruct *pendingValues;
    /* Index in the live-connection registry, -1 when not registered. */
    int registrySlot;
    /* 1 while the thread holds a place in the search gate (search_gate.h). */
    int searchGateHeld;
    /* The index generation the search in progress reads (store/address_book.h);
     * null between searches. */
    struct IndexGeneration *indexGeneration;
};

typedef int (*ChannelFunction)(Connection *c, unsigned char *buffer, int length, int flags);

extern "C" {
/* The eight channel functions: WriteAux, WriteAuxSSL, ReadAux, ReadAuxSSL,
 * WriteClient, WriteClientSSL, ReadClient, ReadClientSSL.  Read-only after
 * start. */
extern ChannelFunction FuncTbl[8];

/* The channel functions FuncTbl starts with (tests that swap a slot put
 * these back).  Reads wait at most IdleLimitMilliseconds for input; writes
 * never raise SIGPIPE.  Results as send/recv: bytes moved when positive,
 * failure when 0 or negative. */
int WriteAux(Connection *c, unsigned char *buffer, int length, int flags);
int WriteAuxSSL(Connection *c, unsigned char *buffer, int length, int flags);
int ReadAux(Connection *c, unsigned char *buffer, int length, int flags);
int ReadAuxSSL(Connection *c, unsigned char *buffer, int length, int flags);
int WriteClient(Connection *c, unsigned char *buffer, int length, int flags);
int WriteClientSSL(Connection *c, unsigned char *buffer, int length, int flags);
int ReadClient(Connection *c, unsigned char *buffer, int length, int flags);
int ReadClientSSL(Connection *c, unsigned char *buffer, int length, int flags);
}

/* Milliseconds a read waits for a silent client before it gives up
 * (15 minutes).  A variable so that tests can shorten it; the agent also
 * takes VELMORA_IDLE_LIMIT_MS from its environment at start. */
extern int IdleLimitMilliseconds;
/* Its default: a client that says nothing for 15 minutes is closed. */
#define DEFAULT_IDLE_LIMIT_MS 900000

/* Appends bytes to outputBuffer, writing the buffer each time it fills.
 * 1 when done (also for length 0); 0 for a null pointer, or when a write
 * failed on a connection that was already closing.  Any other write failure
 * ends the thread in CloseConnection. */
int QueueOutput(Connection *c, const unsigned char *bytes, int length);
/* Writes every pending byte; 1, or as above. */
int FlushOutput(Connection *c);
/* Releases the connection and ends the calling thread; returns 0 only when
 * the connection was already closing.  Call on the connection's own thread. */
int CloseConnection(Connection *c);

/* Makes a zero-filled, registered record for an accepted socket (auxSocket
 * -1, peer as accept returned it).  Null when out of memory (the caller
 * closes the socket). */
Connection *MakeConnection(int socket, const struct sockaddr_in *peer);
/* Starts the detached connection thread (HandleConnection) for c.  1, or 0
 * when the thread cannot start: then the socket is closed and the record
 * (and its TLS object) released. */
int StartConnectionThread(Connection *c);
/* For a record whose thread was never started: unregisters it, closes its
 * socket, frees its TLS object and the record.  Listener thread. */
void ReleaseUnstartedConnection(Connection *c);

/* Live-connection registry: the shutdown shuts the sockets of the
 * connections that are live, and waits for their threads to leave. */
int RegisterConnection(Connection *c);    /* 1, or 0 when the registry is full */
void UnregisterConnection(Connection *c);
void ShutdownLiveConnections(void);       /* shutdown(2) on every live socket */
int LiveConnectionCount(void);

#endif
