/*
 * mail_address.h - derives a user's mail address from the directory.
 * Called by the bind, the entry encoder, the rebuild and the root DSE, from
 * any thread, each with its own value structure.
 */
#ifndef PINDAR_MAIL_ADDRESS_H
#define PINDAR_MAIL_ADDRESS_H

#include "directory.h"

/* Size of every address buffer (259 characters + NUL). */
#define MAIL_ADDRESS_SIZE 260

/* Writes the mail address of object name into out (MAIL_ADDRESS_SIZE
 * bytes, NUL-terminated, cut to fit).  name is changed during the call and
 * restored before it returns.  vs is left empty or as found.  Returns 1;
 * 0 (out empty) when a read the address depends on failed in the storage,
 * as opposed to finding no value. */
int BuildMailAddress(char *name, const char *defaultDomain, char *out, DDBValueStruct *vs);

/* Writes into out (MAIL_ADDRESS_SIZE bytes) the domain BuildMailAddress
 * gives the users directly inside container that have no address of their
 * own: the "Velmora:Domain" of the container or of the nearest container
 * above it, else defaultDomain.  vs is left as found.  Returns 1; 0 (out
 * empty) when a read failed in the storage. */
int BuildContainerMailDomain(const char *container, const char *defaultDomain, char *out,
                             DDBValueStruct *vs);

#endif
