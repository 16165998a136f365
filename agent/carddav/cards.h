/*
 * cards.h - the cards of the two books: a directory user as the LDAP
 * search shows them, and one value of the bound user's personal address
 * book.
 *
 * A directory card shows what the LDAP entry shows, read by the same
 * function (search/user_entries.h: ReadServedUser): privacy level 2 and
 * users without a short name are never shown, level 1 shows the short
 * name (as FN) and the mail address, a negative level the mail address
 * only (it is then the FN as well, since a card must have one), level 0
 * everything; the mail domain must equal the base where there is one
 * (option 16), and nothing is shown without one under option 4.  A read
 * that decides whether or how the user is shown failing declines the
 * card, as it declines the entry.  A user disabled since the index was
 * built is declined too.
 *
 * Kept cards: what a directory card shows is kept in the kept-entry cache
 * (store/entry_cache.h, form ENTRY_FORM_CARD) under the key of the
 * LDAP entry (entry number, index generation, directory snapshot,
 * settings), so that the cards a query returns again cost no directory
 * read; the vCard of the version asked for is written from it each time.
 *
 * Card names do not change when the index is rebuilt: a directory card is
 * named after the user's short name and a digest of the full name, a
 * personal card after a digest of its value.  The ETag is a digest of the
 * object's change stamp and the vCard sent.
 *
 * Runs on the service's threads; each call uses only its caller's
 * structures (the directory library and the cache do their own locking).
 */
#ifndef PINDAR_CARDDAV_CARDS_H
#define PINDAR_CARDDAV_CARDS_H

#include <stddef.h>

#include "carddav/text_buffer.h"
#include "carddav/vcard.h"
#include "directory.h"
#include "store/entry_cache.h"

/* A card's resource name ("<short name, escaped>~<8 hex>.vcf" or
 * "p~<16 hex>.vcf") and its ETag (quoted). */
#define CARD_NAME_SIZE 384
#define CARD_ETAG_SIZE 40
/* A card's record (its name and texts) is held here when it fits, on the
 * heap otherwise; those that fit are the ones kept.  Its vCard is written
 * in room of the card's own too, up to CARD_VCARD_ROOM bytes. */
#define CARD_RECORD_LOCAL ENTRY_CACHE_BODY_MAX
#define CARD_VCARD_ROOM 1024

/* Results of the builders. */
#define CARD_SHOWN 1
#define CARD_DECLINED 0
#define CARD_UNREADABLE (-1)
/* FetchDirectoryCard: the cache does not know the card. */
#define CARD_NOT_KEPT (-2)

struct BuiltCard {
    /* Views into the record. */
    CardView view;
    char name[CARD_NAME_SIZE];
    char etag[CARD_ETAG_SIZE];
    /* The card as vCard text, once WriteCard has written it. */
    TextBuffer vcard;
    char vcardRoom[CARD_VCARD_ROOM];
    /* The record: the object's stamp, the name and the texts. */
    unsigned char *record;
    size_t recordLength;
    unsigned char local[CARD_RECORD_LOCAL];
};

/* Who asks, and what the directory rules give them. */
struct CardReader {
    /* The bound user's mail domain under option 16, else empty. */
    const char *baseDN;
    /* Scratch values for the reads (left empty). */
    DDBValueStruct *scratch;
};

/* The builders fill a card's name and view; WriteCard then writes its
 * vCard and ETag, so that a card a filter drops costs no vCard.  Release
 * a card with ReleaseCard whatever a builder returned. */

/* Builds the card of the directory user dn (writable: BuildMailAddress
 * cuts and restores it).  CARD_SHOWN with card filled, CARD_DECLINED, or
 * CARD_UNREADABLE.  With key (may be null), what was found is kept for it
 * when every read succeeded in the snapshot of key->generation. */
int BuildDirectoryCard(CardReader *reader, char *dn, const EntryCacheKey *key, BuiltCard *card);
/* The kept card of key for a request whose base is baseDN (empty or null:
 * none): CARD_SHOWN with card filled, CARD_DECLINED when the user is not
 * shown to this request, CARD_NOT_KEPT when the cache cannot tell (build
 * it; key->generation 0 never finds one). */
int FetchDirectoryCard(const EntryCacheKey *key, const char *baseDN, BuiltCard *card);
/* Builds the card of one personal address-book value; CARD_SHOWN, or
 * CARD_UNREADABLE when out of memory. */
int BuildPersonalCard(const char *value, BuiltCard *card);
/* Writes the vCard of version (3 or 4) and the ETag of a card built or
 * fetched: CARD_SHOWN, or CARD_UNREADABLE when out of memory. */
int WriteCard(BuiltCard *card, int version);
void ReleaseCard(BuiltCard *card);

/* The short name a directory card's name was made from, into shortName
 * (size bytes), and its 8-hex digest into digest (9 bytes): 1, or 0 when
 * name is no directory card's name. */
int ParseDirectoryCardName(const char *name, char *shortName, size_t size, char *digest);
/* 1 when the directory card name belongs to the full name dn. */
int DirectoryCardNameIs(const char *name, const char *dn);
/* 1 when name is the personal card name of value. */
int PersonalCardNameIs(const char *name, const char *value);

/* Appends text percent-encoded for a path segment: everything but ASCII
 * letters, digits, "-" and "_" as %XX. */
void AppendPathSegment(TextBuffer *out, const char *text, size_t length);

#endif
