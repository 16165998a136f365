/*
 * auth.h - HTTP Basic credentials checked the way an LDAP bind checks a
 * name and a password, through the same check (bind/credentials.h):
 * the same gate, budgets, credential cache, refusals and log lines, so
 * that the same log scanners see both protocols.
 *
 * Called on the service's threads, any number at once.
 */
#ifndef PINDAR_CARDDAV_AUTH_H
#define PINDAR_CARDDAV_AUTH_H

#include <sys/socket.h>

#include "directory.h"
#include "wire/ldap.h"

#define LOGIN_OK 1
#define LOGIN_REFUSED 0
#define LOGIN_STOPPING (-1)
#define LOGIN_UNAVAILABLE (-2)

/* Checks name and password for a client at peer.  LOGIN_OK with userName
 * (DDB_MAX_NAME bytes) holding the user's full name and baseDN
 * (BASE_DN_SIZE bytes) the mail domain the user's answers are limited to
 * under option 16 (else empty); LOGIN_REFUSED (an empty name too: every
 * request shows whose book it reads); LOGIN_UNAVAILABLE when the directory
 * cannot be read; or LOGIN_STOPPING when the agent stops meanwhile. */
int CheckLogin(const struct sockaddr_storage *peer, const char *name, const char *password,
               char *userName, char *baseDN);

#endif
