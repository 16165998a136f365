/*
 * bind.h - the BindRequest: the client's name and password checked against
 * the directory, and what a successful bind sets up for the connection's
 * later searches.  Runs on the connection's own thread.
 */
#ifndef PINDAR_BIND_H
#define PINDAR_BIND_H

#include "connection.h"

/* The bind, from the position of the 0x60 tag; baseDN is the request loop's
 * search base (BASE_DN_SIZE bytes), which a bind may replace.  Answers with
 * a BindResponse; a failed bind closes the connection (the thread ends). */
void HandleBind(Connection *c, int messageID, int position, char *baseDN);

#endif
