/*
 * controls.h - the controls of a request (RFC 4511 4.1.11): which ones the
 * agent acts on, and whether the request carries a critical one it does
 * not support.  Read in place after the protocol operation, on the
 * connection's own thread.
 */
#ifndef PINDAR_CONTROLS_H
#define PINDAR_CONTROLS_H

#include "connection.h"

/* What the controls of one request ask for. */
struct RequestControls {
    /* The simple paged results control (RFC 2696) of a SearchRequest. */
    int paged;
    int pageSize;
    /* Its cookie, in the request bytes (valid while the request is). */
    const unsigned char *cookie;
    int cookieLength;
    /* 1 when a control marked critical is one the agent does not support
     * for this operation: the operation must not be performed. */
    int unsupportedCritical;
};

/* Reads the controls that follow the protocol operation whose tag is at
 * position (after ReadMessage).  1 with *controls filled (all zero when
 * there are none; bytes after the operation that are no controls are
 * ignored, as before); 0 when a malformed control ended the connection. */
int ReadRequestControls(Connection *c, int position, RequestControls *controls);

/* The object identifiers of the controls the agent supports, for the root
 * DSE; null-terminated. */
extern const char *const SupportedControls[];

#endif
