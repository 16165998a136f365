// Reads LDAP request bytes in place: one element header at a time, with
// more input fetched from the client until the element's content is held.
//
// Every position stays inside inputBuffer: a length is checked against the
// room that is left before any byte is read for it, and an element of the
// current message may not reach past the message's end.
#include "protocol/ber_reader.h"

#include "globals.h"
#include "protocol/ldap.h"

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

/* Outcomes of decoding one element header. */
enum ElementStatus {
    ELEMENT_READ,      /* tag matched, header and content held before the limit */
    ELEMENT_OTHER_TAG, /* another tag: nothing consumed */
    ELEMENT_TOO_LONG,  /* the element cannot end before the limit */
    ELEMENT_GONE       /* more input was needed and the connection ended */
};

/* Decodes the element at *position against tag and makes sure its content
 * is held, never looking at a byte at or past limit (at most the request's
 * own limit).  *length and *position are written only for ELEMENT_READ. */
static ElementStatus DecodeElement(Connection *c, unsigned char *buffer, int tag, int limit,
                                   int *length, int *position) {
    int p = *position;
    // Tag and the first length octet must both lie before the limit.
    if (p < 0 || p > limit - 2) return ELEMENT_TOO_LONG;
    if (!ReadUpTo(c, p + 1)) return ELEMENT_GONE;
    if (buffer[p] != (unsigned char)(tag & 0xff)) return ELEMENT_OTHER_TAG;
    p++;
    if (!ReadUpTo(c, p + 1)) return ELEMENT_GONE;
    unsigned int b = buffer[p++];
    unsigned long contentLength;
    if (b < 0x80) {
        contentLength = b;
    } else {
        int n = (int)(b - 0x80);
        if (n == 0 || n > MAX_LENGTH_OCTETS || n > limit - p) return ELEMENT_TOO_LONG;
        if (!ReadUpTo(c, p + n)) return ELEMENT_GONE;
        contentLength = 0;
        for (int i = 0; i < n; i++) contentLength = (contentLength << 8) | buffer[p + i];
        p += n;
    }
    if (contentLength > (unsigned long)(limit - p)) return ELEMENT_TOO_LONG;
    if (!ReadUpTo(c, p + (int)contentLength)) return ELEMENT_GONE;
    *length = (int)contentLength;
    *position = p;
    return ELEMENT_READ;
}

int ReadElement(Connection *c, unsigned char *buffer, int tag, int *length, int *position) {
    switch (DecodeElement(c, buffer, tag, ElementLimit(c), length, position)) {
        case ELEMENT_READ:
            return 1;
        case ELEMENT_OTHER_TAG:
            if ((tag & 0xff) == LDAP_TAG_AUTH_SIMPLE) return 0;  // the bind tells choices apart
            return AbandonRequest(c);
        case ELEMENT_TOO_LONG:
            // Content that cannot end inside the message (or the buffer) can
            // never be read: the request is malformed or too large.
            return AbandonRequest(c);
        case ELEMENT_GONE:
            break;
    }
    return 0;
}

int ReadElementWithin(Connection *c, unsigned char *buffer, int tag, int limit, int *length,
                      int *position) {
    int requestLimit = ElementLimit(c);
    if (limit > requestLimit) limit = requestLimit;
    switch (DecodeElement(c, buffer, tag, limit, length, position)) {
        case ELEMENT_READ:
            return 1;
        case ELEMENT_OTHER_TAG:
            if ((tag & 0xff) == LDAP_TAG_AUTH_SIMPLE) return 0;
            return AbandonRequest(c);
        case ELEMENT_TOO_LONG:
        case ELEMENT_GONE:
            break;
    }
    return 0;
}

int HeldRequestEnd(const Connection *c) {
    int limit = c->inputCount;
    int requestLimit = ElementLimit(c);
    return limit < requestLimit ? limit : requestLimit;
}

int ReadMessage(Connection *c, unsigned char *buffer, int *messageID, int *length) {
    // The header is read with the buffer's limit; the message's own end
    // bounds everything read after it.
    c->messageEnd = 0;
    if (!ReadUpTo(c, 2)) return 0;

    int p = 0;
    int contentLength = 0;
    if (!ReadElement(c, buffer, LDAP_TAG_SEQUENCE, &contentLength, &p)) return 0;
    int end = p + contentLength;
    c->messageEnd = end;

    if (!ReadElement(c, buffer, LDAP_TAG_INTEGER, &contentLength, &p)) return 0;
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
