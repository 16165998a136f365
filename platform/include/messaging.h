/*
 * messaging.h - the messaging server's support functions (MSG...), the
 * date helper and the module revision register.
 *
 * They answer from the same directory database as directory.h; every call
 * may be made from many threads at once.
 */
#ifndef VELMORA_MESSAGING_H
#define VELMORA_MESSAGING_H

#include <sys/socket.h>

#include "directory.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the path buffers MSGGetDBFDir and MSGCleanPath work in. */
#define MSG_PATH_MAX 4096

/* Prepares the support library; called once, before DDBInit.  Nothing
 * needs preparing in this implementation: always 1. */
int MSGSrvInit(void);

/* Full name of this messaging server's object: the object named by
 * VELMORA_SERVER when set, else the one object of class "Messaging
 * Server" (none or several: a clear error once, on standard error and
 * syslog, and an empty text, looked for again at the next call).  A name
 * found is kept until the next DDBInit.  The text belongs to the library
 * and stays valid for the life of the process. */
const char *MSGGetServerDN(void *reserved);

/* Fills buf (MSG_PATH_MAX bytes) with the server's database directory: its
 * "Velmora:DBF Directory" (a volume path is turned into the host's path,
 * volume.h), else a folder "dbf" beside the database file (created when
 * missing).  1, or 0 when no directory is known. */
int MSGGetDBFDir(char *buf);

/* Records a module revision (kept for the operator's diagnostics; at most
 * 64 modules, texts cut at 64 characters).  1, or 0 when the table is full. */
int RegisterSourceFileRevision(const char *file, const char *revision);
/* Copies the revision registered for file into buf (size bytes).  1, or 0
 * when none is registered or it does not fit. */
int MSGGetSourceFileRevision(const char *file, char *buf, unsigned int size);

/* Non-zero when name is exactly one user: a short name, a full name, a mail
 * address ("Internet EMail Address" or "Velmora:EMail Address"), or an LDAP
 * DN whose first component's value is the short name (cn=jsmith,o=acme);
 * compared without regard to case.  An alias of a user stands for that
 * user.  Then userName (DDB_MAX_NAME bytes) holds the user's full name.
 * Several different users matching: none found (0).  *address is set to 0.
 * A relative full name is resolved against vs's context (vs may be NULL). */
int MSGFindUser(const char *name, char *userName, void *reserved, unsigned int *address,
                DDBValueStruct *vs);

/* The count (> 0) when the nearest containing object (parent, then its
 * parent, ... of the name as given, whether or not each exists) has the
 * attribute; then its values are appended to vs.  0 when none has it,
 * DDB_STORAGE_ERROR when the storage cannot be read (vs as it was).  A
 * relative object name is resolved against vs's context. */
int MSGGetParentAttribute(const char *object, const char *attribute, DDBValueStruct *vs);

/* The server object's "Velmora:Agent Bind Address" (dotted quad) in
 * network byte order, else 0 (any address; also for an IPv6 address). */
unsigned int MSGGetAgentBindIPAddress(void);
/* The same address of either family: an IPv4 dotted quad or an IPv6
 * literal (RFC 4291 text, in brackets or not, a zone such as "%eth0" after
 * a link-local one).  1 with it in *address (family AF_INET or AF_INET6,
 * port 0); 0 when the attribute is absent or holds no such literal
 * (*address zero-filled: any address). */
int MSGGetAgentBindAddress(struct sockaddr_storage *address);

/* Raises an operator alert: a syslog line at LOG_ALERT, "Trap N: text",
 * under the caller's syslog identity.  Always 1. */
int MSGSendTrap(int trap, const char *text);

/* The store directory holding the user's mailbox directory: the
 * "Velmora:Message Store" of the one user with that short name when it has
 * one (a volume path turned into the host's path, volume.h), else
 * storeBase (also when no user, or several, have the short name).  The
 * text is valid until the next call on the same thread. */
const char *MSGFindUserStore(const char *shortName, const char *storeBase);

/* Normalises path in place (MSG_PATH_MAX bytes): repeated slashes
 * collapsed, "." components and a trailing slash dropped ("/" stays "/",
 * a path of only "." components becomes "."; ".." is kept).  1, or 0 when
 * path is NULL or not terminated within MSG_PATH_MAX bytes (unchanged). */
int MSGCleanPath(char *path);

/* Non-zero when feature number `feature` is enabled for the user: on unless
 * "Velmora:Disabled Features" of the user or of its nearest container that
 * has it lists the number (values are decimal numbers separated by commas
 * or blanks; a storage failure counts as no list).  An object that does not
 * exist (or cannot be looked up) has no feature enabled: 0.  With an
 * attribute name, the same test comes first (a disabled feature gives 0
 * and adds nothing to vs); for an enabled one, the user's own values of the
 * attribute, else the nearest container's, are appended to vs and the
 * result is their count (0 when none).  For an alias, the target user and
 * its containers answer.  letter is not looked at. */
int MSGGetUserFeature(const char *object, int letter, int feature, const char *attribute,
                      DDBValueStruct *vs);

/* Date and time `when` (-1: now) as RFC 822 text in local time with a
 * numeric zone, e.g. "Thu, 24 Dec 2026 10:00:00 +0000", into buf (80 bytes;
 * English day and month names whatever the locale).  1, or 0 (buf empty)
 * when the time cannot be converted. */
int DTGetRFC822Date(long when, int flags, char *buf);

#ifdef __cplusplus
}
#endif

#endif
