/*
 * result.h - LDAPResult-shaped responses (BindResponse, SearchResultDone and
 * the answers to operations the agent does not perform).
 */
#ifndef PINDAR_RESULT_H
#define PINDAR_RESULT_H

#include "connection.h"

#define LDAP_TAG_BIND_RESPONSE 0x61
#define LDAP_TAG_SEARCH_DONE 0x65

/* Encodes the response with liblber (DER), queues it and writes out all
 * pending output.  errorMessage and matchedDN may be null (sent empty).
 * Returns 1; a failed write ends the thread in CloseConnection. */
int SendResult(Connection *c, int operationTag, int resultCode, const char *errorMessage,
               int messageID, const char *matchedDN);

#endif
