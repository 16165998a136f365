// Reads LDAP request bytes in place: one element header at a time, with
// more input fetched from the client until the element's content is held.
//
// Every position stays inside the request buffer: a length is checked
// against the room that is left before any byte is read for it, and an
// element of the current message may not reach past the message's end.
// Requests up to inputBuffer's size are read there; a larger one (up to
// MAX_REQUEST_SIZE) into a block of its own, taken once its outer header
// has shown its size.
#include "wire/ber_reader.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "globals.h"
#include "wire/ldap.h"
#include "wire/result.h"

/* Length octets of the long form we accept: LDAP encoders never use more
 * than four, and the indefinite form (none) is not allowed in LDAP. */
#define MAX_LENGTH_OCTETS 4

/* Ends the connection over a framing error, saying why at LOG_DEBUG (the
 * close itself logs "Closing connection"); when the record is already
 * closing CloseConnection returns, and the reader then reports a failed
 * read to its caller. */
static int AbandonRequest(Connection *c, const char *why) {
    char address[PEER_TEXT_SIZE];
    FormatPeerAddress(&c->peer, address);
    syslog(LOG_DEBUG, "[%s] Request dropped: %s", address, why);
    CloseConnection(c);
    return 0;
}

/* Ends the connection with a Notice of Disconnection first: the client is
 * told why instead of seeing the connection vanish. */
static int DisconnectWithNotice(Connection *c, const char *why) {
    SendNoticeOfDisconnection(c, LDAP_RESULT_PROTOCOL_ERROR, why);
    return AbandonRequest(c, why);
}

/* Fetches more request bytes into the free room of the request buffer.  1
 * when some arrived.  A full buffer (the element can never be completed), a
 * closed client, a read error or the idle limit end the connection. */
static int ReadMore(Connection *c) {
    int capacity = RequestCapacity(c);
    if (c->inputCount < 0 || c->inputCount >= capacity) {
        return AbandonRequest(c, "element runs past the request buffer");
    }
    int got = FuncTbl[SLOT_READ_CLIENT + c->tlsFlag](c, RequestBytes(c) + c->inputCount,
                                                     capacity - c->inputCount, 0);
    if (got <= 0 || got > capacity - c->inputCount) {
        CloseConnection(c);
        return 0;
    }
    c->inputCount += got;
    return 1;
}

/* Makes sure the bytes [0, end) are in the buffer; end is at most the
 * buffer's capacity, checked by the callers. */
static int ReadUpTo(Connection *c, int end) {
    for (int rounds = 0; c->inputCount < end; rounds++) {
        // Every successful read adds at least one byte, so the loop ends
        // after at most MAX_REQUEST_SIZE reads.
        if (rounds > MAX_REQUEST_SIZE || !ReadMore(c)) return 0;
    }
    return 1;
}

/* The end that elements of the request being read may not pass: the end of
 * the message once its header has been read, else the buffer's limit. */
static int ElementLimit(const Connection *c) {
    int capacity = RequestCapacity(c);
    if (c->messageEnd > 0 && c->messageEnd <= capacity) return c->messageEnd;
    return capacity;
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
static ElementStatus DecodeElement(Connection *c, int tag, int limit, int *length, int *position) {
    int p = *position;
    // Tag and the first length octet must both lie before the limit.
    if (p < 0 || p > limit - 2) return ELEMENT_TOO_LONG;
    const unsigned char *buffer = RequestBytes(c);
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

/* Why an element of another tag ends the connection, for the log. */
static int AbandonForTag(Connection *c, int found, int tag) {
    char why[64];
    snprintf(why, sizeof why, "tag %02x where %02x was expected", found, tag & 0xff);
    return AbandonRequest(c, why);
}

int ReadElement(Connection *c, unsigned char *, int tag, int *length, int *position) {
    switch (DecodeElement(c, tag, ElementLimit(c), length, position)) {
        case ELEMENT_READ:
            return 1;
        case ELEMENT_OTHER_TAG:
            if ((tag & 0xff) == LDAP_TAG_AUTH_SIMPLE) return 0;  // the bind tells choices apart
            return AbandonForTag(c, RequestBytes(c)[*position], tag);
        case ELEMENT_TOO_LONG:
            // Content that cannot end inside the message (or the buffer) can
            // never be read: the request is malformed or too large.
            return AbandonRequest(c, "element length runs past the message");
        case ELEMENT_GONE:
            break;
    }
    return 0;
}

int ReadElementWithin(Connection *c, unsigned char *, int tag, int limit, int *length,
                      int *position) {
    int requestLimit = ElementLimit(c);
    if (limit > requestLimit) limit = requestLimit;
    switch (DecodeElement(c, tag, limit, length, position)) {
        case ELEMENT_READ:
            return 1;
        case ELEMENT_OTHER_TAG:
            if ((tag & 0xff) == LDAP_TAG_AUTH_SIMPLE) return 0;
            return AbandonForTag(c, RequestBytes(c)[*position], tag);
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

/* Reads the outer header of the message at position 0 and, when the whole
 * message is larger than inputBuffer, moves what has arrived of it into a
 * block of its exact size.  1 when the message can be read; a message over
 * MAX_REQUEST_SIZE gets a Notice of Disconnection and ends the connection,
 * as does a malformed header. */
static int PrepareForMessage(Connection *c) {
    const unsigned char *buffer = c->inputBuffer;
    if (buffer[0] != LDAP_TAG_SEQUENCE) return AbandonForTag(c, buffer[0], LDAP_TAG_SEQUENCE);
    unsigned int b = buffer[1];
    int header = 2;
    unsigned long contentLength = b;
    if (b >= 0x80) {
        int n = (int)(b - 0x80);
        if (n == 0 || n > MAX_LENGTH_OCTETS) {
            return AbandonRequest(c, "indefinite or over-long message length");
        }
        if (!ReadUpTo(c, 2 + n)) return 0;
        contentLength = 0;
        for (int i = 0; i < n; i++) contentLength = (contentLength << 8) | buffer[2 + i];
        header = 2 + n;
    }
    unsigned long total = (unsigned long)header + contentLength;
    if (total <= (unsigned long)INPUT_BUFFER_FILL) return 1;
    if (total > (unsigned long)MAX_REQUEST_SIZE) {
        return DisconnectWithNotice(c, "request larger than 65536 bytes");
    }
    unsigned char *block = (unsigned char *)malloc(total);
    if (block == nullptr) {
        syslog(LOG_ERR, "Out of memory, refusing a request of %lu bytes", total);
        CloseConnection(c);
        return 0;
    }
    // Everything held belongs to this message: it is longer than the buffer.
    memcpy(block, c->inputBuffer, (size_t)c->inputCount);
    c->largeInput = block;
    c->inputLimit = (int)total;
    return 1;
}

/* Why the message ID of length octets at p is no LDAP message ID, or null
 * when it is one: an INTEGER of 0 to 2^31 - 1 in its shortest form.  BER
 * integers are two's complement, so a first octet with its top bit set is
 * negative (ff is -1, not 255), and a leading zero octet is allowed only
 * where the next octet's top bit needs it (00 80 is 128; 00 05 is a 5 that
 * no encoder writes).  Read any other way, one ID would have several
 * spellings, and the answer could carry another ID than the client's. */
static const char *MessageIDFault(const unsigned char *p, int length) {
    if (length < 1) return "message ID empty";
    if (p[0] & 0x80) return "message ID out of range";
    if (length > 1 && p[0] == 0 && !(p[1] & 0x80)) return "message ID not minimally encoded";
    if (length > 4) return "message ID out of range";
    return nullptr;
}

int ReadMessage(Connection *c, unsigned char *, int *messageID, int *length) {
    // The header is read with the buffer's limit; the message's own end
    // bounds everything read after it.
    c->messageEnd = 0;
    if (!ReadUpTo(c, 2)) return 0;
    if (!PrepareForMessage(c)) return 0;

    int p = 0;
    int contentLength = 0;
    if (!ReadElement(c, nullptr, LDAP_TAG_SEQUENCE, &contentLength, &p)) return 0;
    int end = p + contentLength;
    c->messageEnd = end;

    if (!ReadElement(c, nullptr, LDAP_TAG_INTEGER, &contentLength, &p)) return 0;
    // An ID that is not one of LDAP's, in the one way it is written, makes
    // the request no LDAP request: it is not answered under some other ID.
    const unsigned char *id = RequestBytes(c) + p;
    const char *fault = MessageIDFault(id, contentLength);
    if (fault) return DisconnectWithNotice(c, fault);
    unsigned int value = 0;
    for (int i = 0; i < contentLength; i++) value = (value << 8) | id[i];
    *messageID = (int)value;
    p += contentLength;

    // The protocol operation's tag octet must be part of this message.
    if (p >= end) return AbandonRequest(c, "no protocol operation");
    *length = end - p;
    return p;
}
