/*
 * entries.h - SearchResultEntry encoding for directory users and personal
 * address-book entries (DER, entry_writer.h), and their sending through
 * QueueOutput.
 *
 * An entry is built whole, with every attribute of the fixed set its
 * privacy level shows, named "cn=<short name>": what a search asked for
 * beyond that (the attribute list, typesOnly, names under a base) is
 * applied by the search that sends it (search/entries.h).  Every value
 * goes out as UTF-8 (utf8.h: SentUTF8Length) and at most SentValueMax
 * bytes long.
 *
 * Runs on the connection's own thread only.
 */
#ifndef PINDAR_ENTRIES_H
#define PINDAR_ENTRIES_H

#include "connection.h"
#include "store/entry_cache.h"
#include "wire/entry_writer.h"

/* BuildUserEntry's result for an entry declined because a read that
 * decides whether or how it is shown (the privacy level, the mail address
 * and so the domain) failed in the directory's storage. */
#define USER_ENTRY_UNREADABLE (-1)

/* The most bytes of one value in an entry: a longer value (a Surname of
 * megabytes) is cut at the end of a character, and the object it came
 * from is logged once.  0 until first use, which reads
 * VELMORA_SENT_VALUE_MAX (default SENT_VALUE_DEFAULT_MAX; at least 64);
 * tests set it directly. */
#define SENT_VALUE_DEFAULT_MAX 1024
extern int SentValueMax;

/* Builds the entry of the user dn (writable: BuildMailAddress cuts and
 * restores it) as message messageID into w, under the privacy and base
 * rules.  1 when built (w holds the finished message: send it with
 * QueueEntry or read it with EntryWriterBody, then EntryWriterRelease);
 * 0 when declined (silently: also a user whose object no longer exists),
 * USER_ENTRY_UNREADABLE when declined for a failed read (the caller
 * reports it); nothing to release then.  key (may be null) keeps what was
 * found (entry_cache.h) when every read it rests on succeeded in the
 * snapshot of key->generation.  target (DDB_MAX_NAME bytes, may be null)
 * receives the name of the object whose values the entry shows: an
 * alias's target, the user itself otherwise.  scratch belongs to the
 * caller's search. */
int BuildUserEntry(Connection *c, int messageID, char *dn, const char *baseDN,
                   DDBValueStruct *scratch, const EntryCacheKey *key, EntryWriter *w, char *target);
/* 1 when BuildUserEntry would build the entry of the user dn for a
 * search with base baseDN (the same reads: the object, its privacy level,
 * its mail address's domain), without building it; a failed read is not
 * shown.  Declines are kept for key (may be null), as BuildUserEntry keeps
 * them; scratch is left empty. */
int UserEntryShown(char *dn, const char *baseDN, DDBValueStruct *scratch, const EntryCacheKey *key);

/* Builds the entry of one personal address-book value into w (as
 * BuildUserEntry leaves it); always 1. */
int BuildPersonalEntry(Connection *c, int messageID, const char *value, EntryWriter *w);

/* Queues the message w holds on the page being sent (paging.h), then
 * releases w.  1 when queued, 0 when off the page or not whole. */
int QueueEntry(Connection *c, EntryWriter *w);

/* BuildUserEntry and QueueEntry in one: 1 when queued, 0 when declined
 * or off the page, USER_ENTRY_UNREADABLE as above. */
int SendUserEntry(Connection *c, int messageID, char *dn, const char *baseDN,
                  DDBValueStruct *scratch);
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
