// Reads LDAP request bytes in place: one element header at a time, with
// more input fetched from the client until the element's content is held.
//
// Every position stays inside inputBuffer: a length is checked against the
// room that is left before any byte is read for it, and an element of the
// current message may not reach past the message's end.
#include "protocol/ber_reader.h"

#include "globals.h"

/* Length octets of the long form we accept: LDAP encoders never use more
 * than four, and the indefinite form (none) is not allowed in LDAP. */
#define MAX_LENGTH_OCTETS 4

/* Ends the connection; when the record is already closing CloseConnection
 * returns, and the reader then reports a failed read to its caller. */
static int AbandonRequest(Connection *c) {
    CloseConnection(c);
    return 0;
}

/* Fetches more request bytes into the free room of inputBuffer.  1 when some
 * arrived.  A full buffer (the element can never be completed), a closed
 * client, a read error or the idle limit end the connection. */
static int ReadMore(Connection *c) {
    if (c->inputCount < 0 || c->inputCount >= INPUT_BUFFER_FILL) return AbandonRequest(c);
    int got = FuncTbl[SLOT_READ_CLIENT + c->tlsFlag](c, c->inputBuffer + c->inputCount,
                                                     INPUT_BUFFER_FILL - c->inputCount, 0);
    if (got <= 0 || got > INPUT_BUFFER_FILL - c->inputCount) return AbandonRequest(c);
    c->inputCount += got;
    return 1;
}

/* Makes sure the bytes [0, end) are in the buffer; end is at most
 * INPUT_BUFFER_FILL, checked by the callers. */
static int ReadUpTo(Connection *c, int end) {
    for (int rounds = 0; c->inputCount < end; rounds++) {
        // Every successful read adds at least one byte, so the loop ends
        // after at most INPUT_BUFFER_FILL reads.
        if (rounds > INPUT_BUFFER_FILL || !ReadMore(c)) return 0;
    }
    return 1;
}

/* The end that elements of the request being read may not pass: the end of
 * the message once its header has been read, else the buffer's limit. */
static int ElementLimit(const Connection *c) {
    if (c->messageEnd > 0 && c->messageEnd <= INPUT_BUFFER_FILL) return c->messageEnd;
    return INPUT_BUFFER_FILL;
}

int ReadElement(Connection *c, unsigned char *buffer, int tag, int *length, int *position) {
    int limit = ElementLimit(c);
    int p = *position;

    // Tag and the first length octet must both lie inside the message.
    if (p < 0 || p > limit - 2) return AbandonRequest(c);
    if (!ReadUpTo(c, p + 1)) return 0;
    if (buffer[p] != (unsigned char)(tag & 0xff)) {
        if ((tag & 0xff) == 0x80) return 0;  // the bind tells other choices apart
        return AbandonRequest(c);
    }
    p++;
    if (!ReadUpTo(c, p + 1)) return 0;
    unsigned int b = buffer[p++];
    unsigned long contentLength;
    if (b < 0x80) {
        contentLength = b;
    } else {
        int n = (int)(b - 0x80);
        if (n == 0 || n > MAX_LENGTH_OCTETS || n > limit - p) return AbandonRequest(c);
        if (!ReadUpTo(c, p + n)) return 0;
        contentLength = 0;
        for (int i = 0; i < n; i++) contentLength = (contentLength << 8) | buffer[p + i];
        p += n;
    }
    // Content that cannot end inside the message (or the buffer) can never
    // be read: the request is malformed or too large.
    if (contentLength > (unsigned long)(limit - p)) return AbandonRequest(c);
    if (!ReadUpTo(c, p + (int)contentLength)) return 0;

    *length = (int)contentLength;
    *position = p;
    return 1;
}

int ReadMessage(Connection *c, unsigned char *buffer, int *messageID, int *length) {
    // The header is read with the buffer's limit; the message's own end
    // bounds everything read after it.
    c->messageEnd = 0;
    if (!ReadUpTo(c, 2)) return 0;

    int p = 0;
    int contentLength = 0;
    if (!ReadElement(c, buffer, 0x30, &contentLength, &p)) return 0;
    int end = p + contentLength;
    c->messageEnd = end;

    if (!ReadElement(c, buffer, 0x02, &contentLength, &p)) return 0;
    if (contentLength >= 1 && contentLength <= 4) {
        unsigned int id = 0;
        for (int i = 0; i < contentLength; i++) id = (id << 8) | buffer[p + i];
        *messageID = (int)id;
    }
    p += contentLength;

    // The protocol operation's tag octet must be part of this message.
    if (p >= end) return AbandonRequest(c);
    *length = end - p;
    return p;
}
