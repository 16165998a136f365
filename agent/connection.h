/*
 * connection.h - the per-client Connection record, the channel table and the
 * buffered writer.
 *
 * A Connection is made zero-filled by a listener, owned from the thread
 * start on by exactly one connection thread, and released by
 * CloseConnection, which also ends that thread.  It has no lock: only its
 * own thread touches it (the shutdown only calls shutdown(2) on the socket
 * of a live connection, through the registry, runtime/registry.h).
 *
 * Reads and writes never call the socket or TLS layer directly: they go
 * through FuncTbl, indexed by the record's TLS flag.
 */
#ifndef PINDAR_CONNECTION_H
#define PINDAR_CONNECTION_H

#include <lber.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "directory.h"
#include "globals.h"
#include "peer_address.h"

#define INPUT_BUFFER_SIZE 1024
/* At most this many bytes of requests are held in inputBuffer. */
#define INPUT_BUFFER_FILL 1023
/* The largest request read (all its bytes): a desktop address book asks
 * for its whole card in one search, more than inputBuffer holds.  A larger
 * one is refused with a Notice of Disconnection. */
#define MAX_REQUEST_SIZE 65536
#define OUTPUT_BUFFER_SIZE 4380
#define CANDIDATE_LIST_SIZE 256
/* Room for the short name of the bound user (terminator included). */
#define BOUND_NAME_SIZE 256

/* FuncTbl slots. */
#define SLOT_WRITE_AUX 0
#define SLOT_READ_AUX 2
#define SLOT_WRITE_CLIENT 4
#define SLOT_READ_CLIENT 6

/* Events of a wait hook. */
#define WAIT_BEGINS 1        /* a write is about to wait for the client */
#define WAIT_ENDED 0         /* that write has gone through */
#define CONNECTION_CLOSING 2 /* the connection ends inside the operation */

struct Connection;
/* Installed on a connection by an operation that holds what other
 * connections need (a search: its place in the search gate and its
 * directory snapshot), for the span of that operation.  The writer calls
 * it with WAIT_BEGINS before a write that has to wait for a client that is
 * not reading, and with WAIT_ENDED once that write has gone through;
 * CloseConnection calls it with CONNECTION_CLOSING (and drops it) when the
 * connection ends before the operation does.  Connection's thread. */
typedef void (*WaitHook)(Connection *c, int event);
/* Set by whoever keeps a list of the records (runtime/registry.cpp): told
 * before the record's socket is closed, and once the record is freed (with
 * the record's registrySlot, read before). */
typedef void (*ConnectionClosingHook)(Connection *c);
typedef void (*ConnectionGoneHook)(int registrySlot);

struct Connection {
    int socket;
    int auxSocket; /* -1: no auxiliary channel (always) */
    int state;     /* 0 open, 3 closing */
    /* The client's address as accept returned it (IPv4 or IPv6). */
    struct sockaddr_storage peer;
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
    /* A request larger than inputBuffer is read into a block of its own
     * exact size, taken when its header shows the size and freed once it
     * has been handled; inputCount then counts the bytes held there, and
     * inputLimit is its size (0: inputBuffer is in use).  RequestBytes()
     * gives whichever holds the request. */
    unsigned char *largeInput;
    int inputLimit;
    /* Simple paged results (search/paging.h): the default mode's search in
     * progress sends only its entries pageFirst to pageFirst + pageSize - 1
     * (counted in pageEntries as they are met); pageSize 0: no such window.
     * paging holds where a paged search goes on and the cookie that names
     * it (null until the first paged search; freed by CloseConnection). */
    int pageFirst;
    int pageSize;
    int pageEntries;
    struct SearchPaging *paging;
    /* Short name of the user of the last successful bind with a password
     * (Who am I?); empty while anonymous. */
    char boundShortName[BOUND_NAME_SIZE];
    /* Working memory of the operation in progress, released by
     * CloseConnection when a failure ends the thread inside it. */
    BerElement *pendingElement;
    DDBValueStruct *pendingValues;
    void *pendingBlock; /* a large entry's bytes (wire/entry_writer.h) */
    /* The operation in progress's wait hook; null outside one. */
    WaitHook waitHook;
    /* Index in the live-connection registry, -1 when not registered, and
     * the registry's hooks (null for a record nobody registered). */
    int registrySlot;
    ConnectionClosingHook closingHook;
    ConnectionGoneHook goneHook;
    /* 1 while the thread holds a place in the search gate (search_gate.h). */
    int searchGateHeld;
    /* 1 when the listener counted the record against its peer's address
     * (runtime/admission.h); the registry gives the count back when the
     * socket closes (its closing hook). */
    int addressCounted;
    /* Monotonic milliseconds at which the request being read began to
     * arrive; 0 between requests.  The request deadline counts from it. */
    long long requestStartedMs;
    /* The index generation the search in progress reads (store/address_book.h);
     * null between searches.  Let go at the search's end, or by the search's
     * wait hook when the connection closes in the middle of one. */
    struct IndexGeneration *indexGeneration;
    /* The mail domain the search in progress shows directory users of
     * ("" or null: any; null also between searches): who the client may
     * see decides whether a term is answered with guesses. */
    const char *searchDomain;
};

/* The bytes of the request being read: inputBuffer, or the block of a
 * large request. */
static inline unsigned char *RequestBytes(Connection *c) {
    return c->largeInput != nullptr ? c->largeInput : c->inputBuffer;
}
/* How many request bytes the buffer in use can hold. */
static inline int RequestCapacity(const Connection *c) {
    return c->largeInput != nullptr ? c->inputLimit : INPUT_BUFFER_FILL;
}
/* Frees the block of a large request and goes back to inputBuffer, which
 * is then empty (nothing of another request can follow in the block). */
void ReleaseLargeRequest(Connection *c);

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

/* Milliseconds a whole request may take, from its first byte to its last.
 * The idle limit applies to each read, so without this a client sending a
 * byte every few minutes would keep its connection for days.  A variable
 * so that tests can shorten it; the agent also takes
 * VELMORA_REQUEST_DEADLINE_MS from its environment at start. */
extern int RequestDeadlineMilliseconds;
#define DEFAULT_REQUEST_DEADLINE_MS 30000

/* The request just handled is done: the deadline of the next one starts
 * with its first byte (now, when bytes of it are in inputBuffer already).
 * Called by the request loop after each request. */
void MarkRequestHandled(Connection *c);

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

/* For a record whose thread was never started: tells its registry, closes
 * its socket, frees its TLS object and the record.  Listener thread. */
void ReleaseUnstartedConnection(Connection *c);

#endif
