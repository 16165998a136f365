/*
 * paths.h - the service's URL space, and the paths it refuses.
 *
 *   /.well-known/carddav              redirects to /carddav/ (RFC 6764)
 *   /carddav/                         the service (also answered at /)
 *   /carddav/principals/USER/         the user's principal
 *   /carddav/books/USER/              the address-book home
 *   /carddav/books/USER/directory/    the directory book, cards NAME.vcf
 *   /carddav/books/USER/personal/     the personal book, cards NAME.vcf
 *   /metrics                          the counters (metrics.h)
 *
 * USER is the short name of the logged-in user, percent-encoded; another
 * user's paths are not found.  Nothing here names a file: a path only
 * selects one of these resources.  Pure; any thread.
 */
#ifndef PINDAR_CARDDAV_PATHS_H
#define PINDAR_CARDDAV_PATHS_H

#include <stddef.h>

#include "carddav/cards.h"
#include "carddav/text_buffer.h"

#define SERVICE_PATH "/carddav/"
#define WELL_KNOWN_PATH "/.well-known/carddav"
#define METRICS_PATH "/metrics"
#define PATH_SEGMENT_SIZE 384

enum ResourceKind {
    RES_NONE = 0,
    RES_WELL_KNOWN,
    RES_METRICS,
    RES_SERVICE, /* "/" and "/carddav/" */
    RES_PRINCIPALS,
    RES_PRINCIPAL,
    RES_HOME,
    RES_DIRECTORY,
    RES_PERSONAL,
    RES_DIRECTORY_CARD,
    RES_PERSONAL_CARD
};

struct Resource {
    int kind;
    /* The USER segment, decoded (empty above the principal). */
    char user[PATH_SEGMENT_SIZE];
    /* The card's name, decoded. */
    char card[CARD_NAME_SIZE];
};

/* 1 when the path (as sent, before any decoding) holds ".." in any
 * encoding: percent-encoded once or more, overlong UTF-8, %u escapes, the
 * full-width full stop. */
int PathHasTraversal(const char *rawPath);

/* Reads the path part of a raw request target (up to "?" or "#") into r.
 * 1 when it names a resource of the layout above, else 0 (r->kind
 * RES_NONE). */
int ParseResourcePath(const char *rawTarget, Resource *r);

/* Decodes %XX escapes of length bytes into out (size bytes, terminated).
 * 0 for a malformed escape, an escaped NUL, or no room. */
int DecodePercent(const char *text, size_t length, char *out, size_t size);

/* Appends the href of a resource of the user shortName (cardName, already
 * encoded, for the cards). */
void AppendResourceHref(TextBuffer *out, int kind, const char *shortName, const char *cardName);

#endif
