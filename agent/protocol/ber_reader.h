/*
 * ber_reader.h - reads LDAP request bytes in place.
 *
 * Requests are not decoded into a tree: the bytes of one message are read
 * into the connection's inputBuffer and walked by position.  Called on the
 * connection's own thread by the request loop and the search parser.
 * Every failure ends the connection (CloseConnection) without a response.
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

/* Reads the message header (SEQUENCE and message ID) of the next request,
 * which starts at position 0 of inputBuffer (the request loop moves any
 * bytes of a pipelined request there first).  Returns the position of the
 * protocol operation's tag octet; *length is the number of bytes from there
 * to the end of the message, and c->messageEnd the message's total size.
 * A message ID of 1 to 4 octets is stored in *messageID; otherwise it is
 * left as it was. */
int ReadMessage(Connection *c, unsigned char *buffer, int *messageID, int *length);

#endif
