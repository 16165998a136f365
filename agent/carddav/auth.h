/*
 * auth.h - HTTP Basic credentials checked the way an LDAP bind checks a
 * name and a password: the name found with MSGFindUser, a disabled user
 * refused as a wrong password is, a credential verified a moment ago taken
 * from the credential cache, otherwise the failure throttle's delay, a
 * place in the bind gate and a password check that costs the same for
 * every refusal; each failure logged once at LOG_NOTICE in the bind's own
 * words ("Bind failed from ADDRESS ..."), so that the same log scanners
 * see both protocols.
 *
 * Called on the service's threads, any number at once.
 */
#ifndef PINDAR_CARDDAV_AUTH_H
#define PINDAR_CARDDAV_AUTH_H

#include "directory.h"
#include "protocol/ldap.h"

#define LOGIN_OK 1
#define LOGIN_REFUSED 0
#define LOGIN_STOPPING (-1)

/* Checks name and password for a client at peer (network byte order).
 * LOGIN_OK with userName (DDB_MAX_NAME bytes) holding the user's full
 * name and baseDN (BASE_DN_SIZE bytes) the mail domain the user's answers
 * are limited to under option 16 (else empty); LOGIN_REFUSED; or
 * LOGIN_STOPPING when the agent stops meanwhile. */
int CheckLogin(unsigned int peer, const char *name, const char *password, char *userName,
               char *baseDN);

#endif
