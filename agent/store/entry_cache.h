/*
 * entry_cache.h - directory users' entries as they were last encoded, kept
 * for the searches that return the same users again.
 *
 * Building a user's entry costs about ten directory reads, the mail
 * address and the encoding; a mail client's lookups return the same users
 * over and over while the directory stays as it is.  The cache keeps, per
 * user, the entry's SearchResultEntry element (from its [APPLICATION 4]
 * tag on: the LDAPMessage header and the message ID are written for each
 * send, entry_writer.h) with what the rules applied per request need: the
 * mail domain that a search base is compared with, and whether the user is
 * never shown at all.
 *
 * A kept entry is served only to a search that reads the same state:
 *   - the same pair of index files (the index generation's number: the
 *     UID and, through the DN file, the user it stands for);
 *   - the same directory state for that user: the read scope snapshot's
 *     change position (DDBReadScopeGeneration) is the one the entry was
 *     read in, or the directory knows that neither the user's object nor
 *     the containers above it changed in between (DDBObjectUnchangedSince,
 *     directory_changes.h: a change to an attribute no entry is made from,
 *     such as the audit's figures, does not count).  A commit thus drops
 *     the entries of the objects it changed, and of a container's users
 *     when it changed a container, and no others;
 *   - the same settings the entry is built from (EntrySettingsStamp: the
 *     server's official name, the mail domain of the users whose
 *     containers name none).
 * What a request varies beyond that is applied on every send: the search
 * base against the kept domain, LDAPRequireBaseDN, the page of a paged
 * search.  The standard search mode (its attribute list, typesOnly, its
 * equality checks) never uses the cache, nor do personal entries.
 *
 * A user is kept in one of two forms, each in a slot of its own under the
 * same key, rules and bound: the LDAP entry (the functions without "Form"
 * keep that one) and the CardDAV card (carddav/cards.h), whose body is the
 * card's own record.  Whatever drops a user's kept entry should drop its
 * card with it.
 *
 * Size: VELMORA_ENTRY_CACHE_MB, read at the first use, is the most the
 * cache takes in MiB, its table included (default
 * ENTRY_CACHE_DEFAULT_MB; 0 turns it off; at most ENTRY_CACHE_MAX_MB).
 * An entry takes its encoded bytes and its domain (about 200 bytes for a
 * full entry of the benchmark's users, the allocator's share included)
 * and an 88-byte slot of the table (the key and the objects it follows):
 * the default holds about 110,000 users.
 * At a million users the benchmark's 300 lookups return about 75,000,
 * which 16 MiB did not hold whole (88 % of the fetches found their entry,
 * against 99.5 % with room for all).
 * Entries larger than ENTRY_CACHE_BODY_MAX are not kept.
 *
 * Thread safety: any thread.  The table is in sets of eight slots, each set
 * under one of a fixed number of shard mutexes (entry_cache.cpp), held for
 * a slot's compare and copy only, never across a write to a client.
 */
#ifndef PINDAR_ENTRY_CACHE_H
#define PINDAR_ENTRY_CACHE_H

#include <stddef.h>
#include <stdint.h>

#define ENTRY_CACHE_DEFAULT_MB 32
#define ENTRY_CACHE_MAX_MB 4096
/* The largest SearchResultEntry element kept (a full entry of long names
 * is under 600 bytes; a larger one is built every time). */
#define ENTRY_CACHE_BODY_MAX 1024

/* The user's object and the containers above it that a kept entry
 * follows; a user deeper in the tree is kept for its own snapshot's
 * position only. */
#define ENTRY_CACHE_NAMES 4

/* What a kept entry stands for.  generation 0 is never kept or served. */
struct EntryCacheKey {
    uint32_t uid;        /* the entry number in the index files */
    uint32_t index;      /* IndexGenerationNumber of the files it came from */
    uint64_t generation; /* DDBReadScopeGeneration of the snapshot read */
    uint64_t settings;   /* EntrySettingsStamp when it was built */
    /* For EntryCacheStore: the user's full object name, whose changes (and
     * its containers') end the entry; null: kept for its generation only.
     * Fetches do not read it. */
    const char *dn;
};

/* How a user's entry came out, for EntryCacheStore. */
enum EntryImageKind {
    ENTRY_IMAGE_DECLINED = 1, /* never shown (privacy level, no short name) */
    ENTRY_IMAGE_SHOWN,        /* shown where the base allows */
};

struct EntryImage {
    int kind;
    /* The mail domain (the text after the address's first "@"); hasDomain
     * 0 for an address without one, which no base matches. */
    int hasDomain;
    const char *domain;
    /* The SearchResultEntry element; null when it was not built (the base
     * declined the entry) or is too large to keep. */
    const unsigned char *body;
    size_t bodyLength;
};

/* Results of EntryCacheFetch. */
#define ENTRY_CACHE_MISS 0
#define ENTRY_CACHE_DECLINED 1
#define ENTRY_CACHE_FOUND 2

/* The forms a user is kept in. */
enum EntryForm {
    ENTRY_FORM_LDAP = 0, /* the SearchResultEntry element */
    ENTRY_FORM_CARD,     /* a directory card (carddav/cards.h) */
};

/* 1 when VELMORA_ENTRY_CACHE_MB does not turn the cache off. */
int EntryCacheEnabled(void);

/* The stamp of the settings an entry is built from; call once per search
 * (the settings are read without a lock, as everywhere). */
uint64_t EntrySettingsStamp(void);

/* Looks the entry of key up for a search whose base is baseDN (empty or
 * null: none).  ENTRY_CACHE_DECLINED when the entry is not to be sent (the
 * user is never shown, or its domain is not the base);
 * ENTRY_CACHE_FOUND with the SearchResultEntry element copied to body
 * (room bytes) and its length in *length; ENTRY_CACHE_MISS when the cache
 * cannot tell (then build the entry and store it). */
int EntryCacheFetch(const EntryCacheKey *key, const char *baseDN, unsigned char *body, size_t room,
                    size_t *length);

/* What EntryCacheFetch would answer for key and baseDN, found whether or
 * not the element fits a caller's room, without copying it or counting a
 * fetch: for a search that only asks whether a user is shown. */
int EntryCacheShows(const EntryCacheKey *key, const char *baseDN);

/* 1 when the cache holds something for key (without counting a fetch):
 * for a search that looks the entries it will have to build up ahead of
 * time.  What another thread stores or replaces meanwhile may make the
 * answer wrong by the time of the fetch, in either direction. */
int EntryCacheHolds(const EntryCacheKey *key);

/* Asks the processor to bring the slots key's entry would be in into its
 * cache, for a fetch of key a little later: a search that knows its next
 * candidates fetches one while the next ones' slots are on their way.
 * Reads nothing, takes no lock. */
void EntryCachePrefetch(const EntryCacheKey *key);

/* Keeps image for key (its texts are copied), replacing what the cache
 * held for the same user.  Nothing is kept for generation 0, when the
 * cache is off, or when its bound is reached and no older entry of the
 * user's set can make room. */
void EntryCacheStore(const EntryCacheKey *key, const EntryImage *image);

/* The three above for the user's image in form (EntryForm); body is
 * whatever that form keeps, at most ENTRY_CACHE_BODY_MAX bytes. */
int EntryCacheFetchForm(const EntryCacheKey *key, int form, const char *baseDN, unsigned char *body,
                        size_t room, size_t *length);
int EntryCacheHoldsForm(const EntryCacheKey *key, int form);
void EntryCacheStoreForm(const EntryCacheKey *key, int form, const EntryImage *image);

/* Counts since the process started. */
struct EntryCacheStats {
    uint64_t hits;     /* fetches answered (found or declined) */
    uint64_t misses;   /* fetches that were not */
    uint64_t stored;   /* entries kept */
    uint64_t refused;  /* entries not kept: the bound was reached */
    uint64_t slots;    /* of the table (0: not made yet, or off) */
    uint64_t bytes;    /* of the kept entries now */
    uint64_t bytesMax; /* what the entries may take (the setting less the table) */
};
void GetEntryCacheStats(EntryCacheStats *stats);
/* Logs the counts in one line at LOG_INFO ("Shutdown: entry cache ...",
 * which bench/instructions.sh prints).  At shutdown. */
void LogEntryCacheUse(void);

#endif
