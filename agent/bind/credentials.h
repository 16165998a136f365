/*
 * credentials.h - a name and a password checked against the directory the
 * one way both protocols do it: an LDAP bind (bind.cpp) and the HTTP Basic
 * login of a CardDAV request (carddav/auth.cpp).
 *
 * The name is found with MSGFindUser; a disabled user is refused exactly as
 * a wrong password is; a credential verified a moment ago comes from the
 * credential cache (no hash, no wait); otherwise the check takes a try from
 * the failed-bind budgets (bind_throttle.h), a place in the bind gate
 * (bind_gate.h) and a password check that costs the same for every refusal
 * (password_check.h).  Each failure is logged once at LOG_NOTICE as
 * "Bind failed from ADDRESS ...", so that one log scanner watches both
 * protocols, and counted in the metrics.
 *
 * Any thread; what the check keeps between calls is under the locks of the
 * modules named above.
 */
#ifndef PINDAR_CREDENTIALS_H
#define PINDAR_CREDENTIALS_H

#include <sys/socket.h>

#include "directory.h"

/* Results of CheckCredentials. */
#define CREDENTIALS_OK 1
#define CREDENTIALS_REFUSED 0           /* unknown name, wrong password, disabled */
#define CREDENTIALS_METHOD_REFUSED (-1) /* a known name, but no simple password */
#define CREDENTIALS_UNAVAILABLE (-2)    /* the directory cannot be read */
#define CREDENTIALS_STOPPING (-3)       /* the agent stops meanwhile */

/* Room for the message of an unavailable directory. */
#define CREDENTIALS_MESSAGE_SIZE 128

/* What the client sent.  name and password are the bytes as they came
 * (nameLength, passwordLength); a zero byte in either never authenticates,
 * since cut at it what would be checked is only a prefix of what was sent.
 * password null: the client offered no simple password. */
struct CredentialRequest {
    const struct sockaddr_storage *peer;
    const unsigned char *name;
    int nameLength;
    const unsigned char *password;
    int passwordLength;
};

/* Checks the request.  CREDENTIALS_OK with userName (DDB_MAX_NAME bytes)
 * holding the user's full name; otherwise userName is empty, and for
 * CREDENTIALS_UNAVAILABLE message (CREDENTIALS_MESSAGE_SIZE bytes) says
 * why.  vs is the caller's value structure, used for the reads and left
 * empty.  Every copy of the password made here is wiped before return. */
int CheckCredentials(const CredentialRequest *request, DDBValueStruct *vs, char *userName,
                     char *message);

/* 1 when the user's "Velmora:Messaging Disabled" is 1, or cannot be read:
 * a flag that is not known may be a 1.  vs is left empty. */
int UserIsDisabled(const char *userName, DDBValueStruct *vs);

/* The mail domain a bound user's answers are limited to (the part of the
 * address after its "@") into baseDN (BASE_DN_SIZE bytes); "@", which no
 * domain equals, when the address names none or cannot be read, so that
 * the restriction then shows nothing rather than everything. */
void BaseFromUsersAddress(char *userName, DDBValueStruct *vs, char *baseDN);

#endif
