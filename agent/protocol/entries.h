/*
 * entries.h - SearchResultEntry encoding for directory users and personal
 * address-book entries (liblber, DER), queued through QueueOutput.
 */
#ifndef PINDAR_ENTRIES_H
#define PINDAR_ENTRIES_H

#include "connection.h"
#include "protocol/entry_cache.h"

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
/* SendUserEntry that also keeps what it found for key (entry_cache.h):
 * the entry, or that the user is declined, when every read it rests on
 * succeeded in the snapshot of key->generation.  key null keeps nothing;
 * the standard search mode never keeps. */
int SendUserEntryKeeping(Connection *c, int messageID, char *dn, const char *baseDN,
                         DDBValueStruct *scratch, const EntryCacheKey *key);
/* Queues a kept SearchResultEntry element (EntryCacheFetch) as the
 * message messageID, on the page being sent; body has ENTRY_FRAME_ROOM
 * writable bytes in front of it (entry_writer.h).  1 when queued, 0 when
 * off the page. */
int SendKeptUserEntry(Connection *c, int messageID, unsigned char *body, size_t bodyLength);
/* Queues the entry of one personal address-book value; always 1. */
int SendPersonalEntry(Connection *c, int messageID, const char *value);

#endif
