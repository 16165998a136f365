/*
 * result.h - LDAPResult-shaped responses (BindResponse, SearchResultDone and
 * the answers to operations the agent does not perform).
 */
#ifndef PINDAR_RESULT_H
#define PINDAR_RESULT_H

#include "connection.h"
#include "wire/ldap.h"

/* Encodes the response with liblber (DER), queues it and writes out all
 * pending output.  errorMessage and matchedDN may be null (sent empty).
 * Returns 1; a failed write ends the thread in CloseConnection. */
int SendResult(Connection *c, int operationTag, int resultCode, const char *errorMessage,
               int messageID, const char *matchedDN);

/* An ExtendedResponse (0x78): the LDAPResult fields, then responseName
 * and responseValue when given (null: left out).  Sent and flushed as
 * SendResult does; returns 1. */
int SendExtendedResponse(Connection *c, int messageID, int resultCode, const char *errorMessage,
                         const char *responseName, const unsigned char *value, int valueLength);
/* SendResult with one control after the operation (controlType and its
 * value), as the paged results control of a SearchResultDone. */
int SendResultWithControl(Connection *c, int operationTag, int resultCode, const char *errorMessage,
                          int messageID, const char *controlType, const unsigned char *controlValue,
                          int controlValueLength);
/* The unsolicited Notice of Disconnection (RFC 4511 4.4.1: message ID 0,
 * name 1.3.6.1.4.1.1466.20036) that precedes the agent closing a
 * connection over a request it cannot read.  Returns 1; the caller closes
 * the connection. */
int SendNoticeOfDisconnection(Connection *c, int resultCode, const char *errorMessage);

/* The response tag that answers requestTag when the agent does not perform
 * that operation (Modify, Add, Delete, ModifyDN, Compare, Extended), or 0
 * when the request expects no response or is unknown. */
int UnsupportedResponseTag(int requestTag);
/* The response tag that answers requestTag (Bind, Search and the ones
 * above), or 0 when it expects none or is unknown. */
int ResponseTagFor(int requestTag);
/* Answers an operation the agent does not perform: its own response type
 * with unwillingToPerform (an ExtendedRequest, such as StartTLS, gets
 * protocolError), so that the client does not wait for ever.  Returns 1
 * when a response was sent, 0 when requestTag expects none (nothing sent). */
int SendUnsupportedResult(Connection *c, int requestTag, int messageID);

#endif
