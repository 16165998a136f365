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
#include "store/mail_address.h"
#include "wire/entry_writer.h"

/* BuildUserEntry's result for an entry declined because a read that
 * decides whether or how it is shown (the privacy level, the mail address
 * and so the domain) failed in the directory's storage. */
#define USER_ENTRY_UNREADABLE (-1)

/* A text composed for one entry (the cn of a given name and a surname):
 * in local when it fits, on the heap otherwise; release it with
 * ReleaseServedUser (or the builder that made it). */
#define COMPOSED_LOCAL_SIZE 512
struct ComposedText {
    char local[COMPOSED_LOCAL_SIZE];
    char *text;
    size_t length;
    /* The heap refused the room: the text is cut or empty, which is sent
     * but never kept (entry_cache.h). */
    int cut;
};

/* What a directory user shows, whatever the protocol that shows it: the
 * rules of privacy, mail domain and fallback names in one place, so that
 * an LDAP entry and a vCard can never show more or less of one user.
 *   - level 2 (and a name without a short name): nothing;
 *   - level 1: the short name as the common name, and the mail address;
 *   - a negative level: the mail address only (commonName null);
 *   - level 0: the mail address, the given name (the short name up to its
 *     "@" without one), the surname, the common name (the full name, else
 *     the given name and the surname), the telephone number and the unit
 *     ("OU"), each null when the user has none.
 * Texts are length-counted views into the reader's scratch values, the dn
 * and the record; they hold until scratch is emptied or the record is
 * released. */
/* A length-counted text; null text: the user has none. */
struct ServedText {
    const char *text;
    size_t length;
};

struct ServedUser {
    int privacy;
    char mail[MAIL_ADDRESS_SIZE];
    /* The text after the address's first "@", null for an address without
     * one (which no base matches). */
    const char *domain;
    ServedText shortName;
    ServedText commonName;
    ServedText given;
    ServedText surname;
    ServedText telephone;
    ServedText unit;
    /* A value shown at level 0 could not be read: the user goes out
     * without it, but what is built from it is not kept. */
    int failed;
    ComposedText composed;
};

/* Results of ReadServedUser. */
#define SERVED_USER_SHOWN 1
/* Not shown to this request only (no object by that name, no base where
 * one is required): nothing to keep. */
#define SERVED_USER_ABSENT 0
/* Never shown (level 2, no short name): kept as declined. */
#define SERVED_USER_HIDDEN 2
/* Shown only under another base: kept with its domain. */
#define SERVED_USER_OTHER_BASE 3
/* A read that decides whether or how it is shown failed. */
#define SERVED_USER_UNREADABLE USER_ENTRY_UNREADABLE

/* Reads what the directory user dn (writable: BuildMailAddress cuts and
 * restores it) shows to a request whose base is baseDN (empty or null:
 * none) into u.  The object must exist: with stamp (DDB_STAMP_SIZE bytes)
 * it is looked up by its change stamp, which is left in stamp; without,
 * by its details, and target (DDB_MAX_NAME bytes, may be null) receives
 * the name of the object whose values are shown (an alias's target).
 * u->domain is set for SERVED_USER_SHOWN and SERVED_USER_OTHER_BASE, the
 * texts for SERVED_USER_SHOWN only.  scratch belongs to the caller; it
 * holds the values u points to.  Release u with ReleaseServedUser
 * whatever the result. */
int ReadServedUser(char *dn, const char *baseDN, DDBValueStruct *scratch, unsigned char *stamp,
                   char *target, ServedUser *u);
void ReleaseServedUser(ServedUser *u);

/* The fields of a personal address-book value, each ended by a carriage
 * return: views into value (which stays as it is); a value with fewer
 * than PERSONAL_FIELD_COUNT carriage returns has its missing fields
 * empty, and the text after a last carriage return still forms a field. */
#define PERSONAL_FIELD_COUNT 11
#define PERSONAL_FIELD_MAIL 1
#define PERSONAL_FIELD_GIVEN 2
#define PERSONAL_FIELD_SURNAME 3
#define PERSONAL_FIELD_PHONE 4
void SplitPersonalValue(const char *value, ServedText field[PERSONAL_FIELD_COUNT]);

/* Keeps image for key in form (entry_cache.h) when the calling thread's
 * directory snapshot is still the one of key->generation (one renewed
 * part-way through the reads may not show what was read).  Nothing for a
 * null key. */
void KeepUserImage(const EntryCacheKey *key, int form, const EntryImage *image);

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
