/*
 * bind.h - the BindRequest: the client's name and password checked against
 * the directory, and what a successful bind sets up for the connection's
 * later searches.  Runs on the connection's own thread.
 */
#ifndef PINDAR_BIND_H
#define PINDAR_BIND_H

#include "connection.h"

/* The bind, from the position of the 0x60 tag; baseDN is the request loop's
 * search base (BASE_DN_SIZE bytes), which a bind may replace, and
 * *baseFromBind says whether the base in it was set by a bind (1) or not
 * (0), kept by the request loop for the life of the connection.
 *
 * Every bind first returns the connection to anonymous: not authenticated,
 * no bound name, no personal address book, and no search base an earlier
 * bind set (a base the client's searches set stays).  Then it answers with
 * a BindResponse; a name or password holding a zero byte never
 * authenticates (invalidCredentials).  A failed bind closes the connection
 * (the thread ends). */
void HandleBind(Connection *c, int messageID, int position, char *baseDN, int *baseFromBind);

#endif
