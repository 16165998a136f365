/*
 * fixed_entry.h - sends an entry that the agent holds itself rather than
 * reads from the directory: the root DSE (root_dse.h) and the subschema
 * entry (subschema.h).  Both are a handful of attributes with values known
 * when the request comes, encoded with liblber (LBER_USE_DER) like the
 * other answers of the protocol engine.
 *
 * Called on the connection's own thread.
 */
#ifndef PINDAR_FIXED_ENTRY_H
#define PINDAR_FIXED_ENTRY_H

#include "connection.h"

/* One attribute: its type and a null-terminated list of values.  An
 * attribute without values is left out of the entry. */
struct FixedAttribute {
    const char *type;
    const char *const *values;
};

/* The fields of a SearchRequest that pick a fixed entry. */
struct FixedEntryRequest {
    const unsigned char *base; /* in the request's bytes */
    int baseLength;
    int scope;
    int filter; /* position of the filter's tag */
    int end;    /* end of the SearchRequest */
};

/* Reads the SearchRequest whose tag is at position up to its filter: the
 * base, the scope, and past derefAliases, sizeLimit, timeLimit and
 * typesOnly, which one fixed entry answers alike.  Returns 1; 0 when the
 * request is not in that form (the search then goes on as usual, and its
 * own reading says what is wrong). */
int ReadFixedEntryRequest(Connection *c, int position, FixedEntryRequest *request);

/* Queues a SearchResultEntry for messageID named dn, with the count
 * attributes in the order given.  Returns 1 when queued; 0 when it could
 * not be built (nothing is queued then) or the connection is closing. */
int QueueFixedEntry(Connection *c, int messageID, const char *dn, const FixedAttribute *attributes,
                    int count);

#endif
