/*
 * cards.h - the cards of the two books: a directory user as the LDAP
 * search shows them, and one value of the bound user's personal address
 * book.
 *
 * A directory card follows the rules of the LDAP entry exactly: privacy
 * level 2 and disabled users are never shown, level 1 shows the short
 * name (as FN) and the mail address, a negative level the mail address
 * only (it is then the FN as well, since a card must have one), level 0
 * everything; the mail domain must equal the base where there is one
 * (option 16), and nothing is shown without one under option 4.  A read
 * that decides whether or how the user is shown failing declines the
 * card, as it declines the entry.
 *
 * Card names do not change when the index is rebuilt: a directory card is
 * named after the user's short name and a digest of the full name, a
 * personal card after a digest of its value.
 *
 * Runs on the service's threads; each call uses only its caller's
 * structures (the directory library does its own locking).
 */
#ifndef PINDAR_CARDDAV_CARDS_H
#define PINDAR_CARDDAV_CARDS_H

#include <stddef.h>

#include "carddav/text_buffer.h"
#include "carddav/vcard.h"
#include "directory.h"
#include "store/mail_address.h"

/* A card's resource name ("<short name, escaped>~<8 hex>.vcf" or
 * "p~<16 hex>.vcf"), its ETag (quoted) and its UID. */
#define CARD_NAME_SIZE 384
#define CARD_ETAG_SIZE 40
#define CARD_UID_SIZE 48
/* Room for an FN composed of a given name and a surname; longer ones are
 * cut (a name of this length is a damaged value anyway). */
#define CARD_COMPOSED_SIZE 1024

/* Results of the builders. */
#define CARD_SHOWN 1
#define CARD_DECLINED 0
#define CARD_UNREADABLE (-1)

struct BuiltCard {
    CardView view;
    char name[CARD_NAME_SIZE];
    char etag[CARD_ETAG_SIZE];
    char uid[CARD_UID_SIZE];
    char mail[MAIL_ADDRESS_SIZE];
    char composed[CARD_COMPOSED_SIZE];
    /* The card as vCard text of the version it was built for. */
    TextBuffer vcard;
};

/* Who asks, and what the directory rules give them. */
struct CardReader {
    /* The bound user's mail domain under option 16, else empty. */
    const char *baseDN;
    /* Scratch values for the reads; the card's texts point into them
     * until the next build with the same reader. */
    DDBValueStruct *scratch;
};

/* Builds the card of the directory user dn (writable: BuildMailAddress
 * cuts and restores it) for version (3 or 4).  CARD_SHOWN with card
 * filled, CARD_DECLINED, or CARD_UNREADABLE.  Release the card with
 * ReleaseCard whatever the result. */
int BuildDirectoryCard(CardReader *reader, char *dn, int version, BuiltCard *card);
/* Builds the card of one personal address-book value; always CARD_SHOWN. */
int BuildPersonalCard(const char *value, int version, BuiltCard *card);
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
