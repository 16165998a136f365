/*
 * entries.h - an entry as a search shows it.  The builders
 * (user_entries.h) make every entry whole, named "cn=<short name>"; here its
 * SearchResultEntry element is read back into the values a filter is
 * tested on, and written again under a search's own policy: its name under
 * the base that was searched, the attributes asked for, typesOnly.
 *
 * Pure functions over caller-owned records; any thread.
 */
#ifndef PINDAR_SEARCH_ENTRIES_H
#define PINDAR_SEARCH_ENTRIES_H

#include <stddef.h>

#include "dn_escape.h"
#include "wire/entry_writer.h"

/* Attributes of one entry at most (the fixed set has six). */
#define SERVED_ATTRIBUTE_MAX 8

struct ServedAttribute {
    const char *type;
    size_t typeLength;
    const char *value;
    size_t valueLength;
    int attribute; /* FilterAttribute (search/request.h) of the type */
};

/* The served values of one entry; the texts point into the element read. */
struct ServedEntry {
    const char *objectName; /* "cn=<value>", escaped as sent */
    size_t objectNameLength;
    /* The RDN's value, unescaped: a user's short name, a personal entry's
     * given name and surname. */
    char rdn[DN_VALUE_MAX + 1];
    size_t rdnLength;
    int count;
    ServedAttribute attributes[SERVED_ATTRIBUTE_MAX];
};

/* What a search shows of its entries. */
struct EntryPolicy {
    unsigned attributes; /* ENTRY_ATTRIBUTE_ bits */
    int typesOnly;
    /* The DN every entry name ends with after its own RDN and a comma
     * (the base that was searched); empty for none. */
    const char *suffix;
    size_t suffixLength;
};

/* Reads the SearchResultEntry element body (length bytes, from its
 * [APPLICATION 4] tag) into e.  1, or 0 when it is not in the form the
 * builders write. */
int ReadServedEntry(const unsigned char *body, size_t length, ServedEntry *e);

/* 1 when the policy shows entries exactly as they were built, so that
 * their bytes can be sent as they stand. */
int PolicyKeepsEntries(const EntryPolicy *p);

/* Writes e as message messageID into w under p (begun without an owner:
 * EntryWriterAdopt once the entry e was read from is released).  The
 * message is finished (EntryWriterMessage) unless w->failed. */
void WriteServedEntry(EntryWriter *w, int messageID, const ServedEntry *e, const EntryPolicy *p);

/* The place of an entry in the order a paged search sends its entries
 * (the RDN's value, then the mail address, letters folded): written to key
 * (room bytes), its length returned.  The same user has the same place in
 * every index built from the same directory. */
size_t EntryPlaceKey(const ServedEntry *e, char *key, size_t room);

#endif
