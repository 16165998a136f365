/*
 * request.h - a SearchRequest read once into one plain record: the base,
 * scope, sizeLimit, typesOnly, the attribute selection and the filter as a
 * bounded tree in a fixed array.  Everything after this reads the record,
 * never the request bytes again.
 *
 * Two readings of one request, told apart by the record's standard flag:
 *   - the default mode reads what it always read: the five fields after
 *     the base are only checked for their tags, the filter is walked for
 *     its AND, OR and substrings parts alone (anything else is stepped over
 *     unread), and the attribute list is not looked at;
 *   - the standard mode reads every field, every kind of filter and the
 *     attribute list.
 * A header with the wrong tag ends the connection in both (ber_reader.h).
 *
 * Values in the record point into the request bytes (RequestBytes), which
 * stay in place until the request has been answered.  Connection's thread.
 */
#ifndef PINDAR_SEARCH_REQUEST_H
#define PINDAR_SEARCH_REQUEST_H

#include <stdint.h>

#include "connection.h"
#include "dn_escape.h"
#include "wire/ldap.h"

/* Deepest AND/OR/NOT nesting that is read; deeper sub-filters count as not
 * walked (the default mode) or as undefined (the standard mode), so no
 * filter can exhaust a connection thread's stack. */
#define FILTER_MAX_DEPTH 32
/* Nodes and substring components of one filter at most; a filter with
 * more is read up to the bound, the rest counting as not walked. */
#define FILTER_NODE_MAX 128
#define FILTER_PIECE_MAX 128

/* The attributes of the fixed set, as bits of SearchRequest.attributes. */
#define ENTRY_ATTRIBUTE_MAIL 0x01
#define ENTRY_ATTRIBUTE_GIVEN_NAME 0x02
#define ENTRY_ATTRIBUTE_SN 0x04
#define ENTRY_ATTRIBUTE_CN 0x08
#define ENTRY_ATTRIBUTE_TELEPHONE 0x10
#define ENTRY_ATTRIBUTE_O 0x20
#define ENTRY_ATTRIBUTES_ALL 0x3f

enum FilterKind {
    FILTER_AND = 1,
    FILTER_OR,
    FILTER_NOT,
    FILTER_EQUALITY,
    FILTER_SUBSTRINGS,
    FILTER_PRESENT,
    FILTER_UNDEFINED /* a kind the agent does not evaluate: ordering, approx, extensible */
};

/* What a filter names, whatever spelling the client used. */
enum FilterAttribute {
    FILTER_ATTRIBUTE_UNKNOWN = 0,
    FILTER_ATTRIBUTE_CN,
    FILTER_ATTRIBUTE_SN,
    FILTER_ATTRIBUTE_GIVEN_NAME,
    FILTER_ATTRIBUTE_MAIL,
    FILTER_ATTRIBUTE_TELEPHONE,
    FILTER_ATTRIBUTE_O,
    FILTER_ATTRIBUTE_UID, /* the short name: the value of the entry's RDN */
    FILTER_ATTRIBUTE_OBJECT_CLASS,
};

/* One component of a substrings filter (tag 0x80 initial, 0x81 any,
 * 0x82 final). */
struct FilterPiece {
    int kind;
    const char *value;
    int length;
};

/* One node.  child and next index nodes (-1: none): the sub-filters of an
 * AND or OR, the one of a NOT, in request order. */
struct FilterNode {
    int kind;
    int attribute;
    int child;
    int next;
    /* Equality: the assertion value; presence: nothing. */
    const char *value;
    int length;
    /* Substrings: pieces[piece .. piece + pieceCount). */
    int piece;
    int pieceCount;
    /* Substrings in the default mode: the first component, a search term
     * of at most SEARCH_TERM_MAX bytes; null when there is none. */
    const char *term;
    int termLength;
    /* Substrings in the standard mode, set by the plan: the one word of its
     * one piece found nobody in the index, so a name word one typing error
     * away from it matches (as the index's own answer for it does). */
    int typo;
};

struct SearchFilter {
    int root; /* -1: no filter that anything was read from */
    int nodeCount;
    int pieceCount;
    FilterNode nodes[FILTER_NODE_MAX];
    FilterPiece pieces[FILTER_PIECE_MAX];
};

struct SearchRequest {
    int standard; /* 1: read and answered in the standard mode */
    const unsigned char *base;
    int baseLength;
    int scope;     /* 0 base, 1 one level, 2 subtree */
    int sizeLimit; /* 0: none */
    int typesOnly;
    unsigned attributes; /* ENTRY_ATTRIBUTE_ bits */
    /* Where the filter starts, and the bytes the default walk reports
     * consumed (0 for a kind it does not walk). */
    int filterAt;
    int filterConsumed;
    /* The operation's bytes, from its tag to its end, for paging: the
     * pages of one search repeat them exactly. */
    const unsigned char *operation;
    int operationLength;
    SearchFilter filter;
};

/* What a search's base means for its answer.  Each search has its own:
 * a base one search names does not stay for the next. */
struct SearchBase {
    /* The mail domain directory entries are restricted to ("" none): the
     * bound user's domain when a bind set one, else the domain the base
     * names (a mail domain, or a DN of dc= parts). */
    char domain[BASE_DN_SIZE];
    /* The standard mode only, from here on. */
    /* 0: the base is no name the agent answers under (noSuchObject). */
    int known;
    /* The base names one entry, "cn=<entry>[,<parent>]". */
    int namesEntry;
    char entry[DN_VALUE_MAX + 1];
    size_t entryLength;
    /* What the names of the entries found end with after their own RDN:
     * the base, or an entry base's parent, as the client wrote it; empty
     * for a base of "" or a plain mail domain. */
    const char *suffix;
    size_t suffixLength;
};

/* Fills b from r's base; boundDomain is the domain a bind restricted the
 * connection to ("" none). */
void ReadSearchBase(const SearchRequest *r, const char *boundDomain, SearchBase *b);

/* Reads the SearchRequest whose 0x63 tag is at position.  1 with r
 * filled; 0 when the connection is closing (a malformed request ends it
 * inside ReadElement). */
int ReadSearchRequest(Connection *c, int position, int standard, SearchRequest *r);

/* Reads only the filter at position (up to limit) into f, the default
 * mode's walk or the standard mode's reading.  Returns the bytes the walk
 * consumed, 0 for a filter kind that is not walked. */
int ReadSearchFilter(Connection *c, int position, int limit, int standard, SearchFilter *f);

/* The attribute a filter or an attribute list names, and the bit of the
 * fixed set it selects (0: none); unknown names give 0 for both. */
int FilterAttributeNamed(const char *name, int length, unsigned *selection);

#endif
