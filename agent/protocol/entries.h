/*
 * entries.h - SearchResultEntry encoding for directory users and personal
 * address-book entries (liblber, DER), queued through QueueOutput.
 */
#ifndef PINDAR_ENTRIES_H
#define PINDAR_ENTRIES_H

#include "connection.h"

/* SendUserEntry's result for an entry declined because a read that decides
 * whether or how it is shown (the privacy level, the mail address and so
 * the domain) failed in the directory's storage. */
#define USER_ENTRY_UNREADABLE (-1)

/* Queues the entry of the user dn (writable: BuildMailAddress cuts and
 * restores it) under the privacy and base rules.  1 when queued, 0 when
 * declined (silently), USER_ENTRY_UNREADABLE when declined for a failed
 * read (the caller reports it).  scratch belongs to the caller's search. */
int SendUserEntry(Connection *c, int messageID, char *dn, const char *baseDN,
                  DDBValueStruct *scratch);
/* Queues the entry of one personal address-book value; always 1. */
int SendPersonalEntry(Connection *c, int messageID, const char *value);

#endif
