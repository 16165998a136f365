/*
 * ber_reader.h - reads LDAP request bytes in place.
 *
 * Requests are not decoded into a tree: the bytes of one message are read
 * into the connection's inputBuffer (a request larger than it, up to
 * MAX_REQUEST_SIZE, into a block of its own: RequestBytes) and walked by
 * position.  Called on the connection's own thread by the request loop and
 * the search parser.  The buffer argument of the readers is kept for their
 * callers' symmetry: they always read the connection's own request bytes.
 * Every failure ends the connection (CloseConnection) without a response,
 * and says why at LOG_DEBUG when the request's framing was at fault; only a
 * request over MAX_REQUEST_SIZE and a message ID that is not an INTEGER of
 * 0..2^31-1 in its shortest form are answered first, with a Notice of
 * Disconnection (protocolError).
 *
 * Measured against liblber (bench/agent_ber_bench.cpp: a typical
 * SearchRequest, every field taken out): 235 ns here, 245 ns with
 * ber_init2 and ber_scanf, a difference within the runs' spread.  liblber
 * is no faster on this path; the reader stays because it reads a request
 * in place as it arrives, each element bounded by the one around it.
 */
#ifndef PINDAR_BER_READER_H
#define PINDAR_BER_READER_H

#include "connection.h"

/* Checks the element at *position against tag (low 8 bits), decodes its
 * length into *length and moves *position to its first content byte, reading
 * more input until all content bytes are in the buffer.  Returns 1.  A
 * different tag ends the connection, except for the expected tag 0x80:
 * then it returns 0 and changes nothing.  Indefinite or over-long lengths,
 * or content that cannot fit the buffer, end the connection. */
int ReadElement(Connection *c, unsigned char *buffer, int tag, int *length, int *position);

/* The same for an element that must end at or before limit (the end of
 * the element that encloses it), which walks of nested elements use so
 * that no inner length can carry them past their parent.  Returns 1 as
 * ReadElement does; 0, with nothing changed and the connection left open,
 * when the element does not fit before limit (or the connection is
 * closing).  A different tag ends the connection, as for ReadElement. */
int ReadElementWithin(Connection *c, unsigned char *buffer, int tag, int limit, int *length,
                      int *position);

/* The end of the request bytes that are held now: the message's end once
 * its header is read (or what the buffer holds, if less). */
int HeldRequestEnd(const Connection *c);

/* Reads the message header (SEQUENCE and message ID) of the next request,
 * which starts at position 0 of inputBuffer (the request loop moves any
 * bytes of a pipelined request there first).  Returns the position of the
 * protocol operation's tag octet; *length is the number of bytes from there
 * to the end of the message, and c->messageEnd the message's total size,
 * and *messageID the message ID.  An ID outside 0..2^31-1 (a negative one
 * included), or written in more octets than it needs, or in none, gets the
 * Notice of Disconnection and ends the connection.  A message larger than inputBuffer is moved into
 * a block of its exact size, which the caller gives back with ReleaseLargeRequest once the request
 * is handled. */
int ReadMessage(Connection *c, unsigned char *buffer, int *messageID, int *length);

#endif
