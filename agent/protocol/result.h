/*
 * result.h - LDAPResult-shaped responses (BindResponse, SearchResultDone and
 * the answers to operations the agent does not perform).
 */
#ifndef PINDAR_RESULT_H
#define PINDAR_RESULT_H

#include "connection.h"
#include "protocol/ldap.h"

/* Encodes the response with liblber (DER), queues it and writes out all
 * pending output.  errorMessage and matchedDN may be null (sent empty).
 * Returns 1; a failed write ends the thread in CloseConnection. */
int SendResult(Connection *c, int operationTag, int resultCode, const char *errorMessage,
               int messageID, const char *matchedDN);

/* The response tag that answers requestTag when the agent does not perform
 * that operation (Modify, Add, Delete, ModifyDN, Compare, Extended), or 0
 * when the request expects no response or is unknown. */
int UnsupportedResponseTag(int requestTag);
/* Answers an operation the agent does not perform: its own response type
 * with unwillingToPerform (an ExtendedRequest, such as StartTLS, gets
 * protocolError), so that the client does not wait for ever.  Returns 1
 * when a response was sent, 0 when requestTag expects none (nothing sent). */
int SendUnsupportedResult(Connection *c, int requestTag, int messageID);

#endif
