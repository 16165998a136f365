/*
 * xml_request.h - the body of a PROPFIND or REPORT, parsed with expat into
 * one plain record.
 *
 * The parser refuses what no client of an address book sends and what an
 * attacker would: a DOCTYPE (and with it every entity declaration, so no
 * external entity is ever fetched and no entity expands), nesting deeper
 * than DAV_MAX_DEPTH, and texts or lists past their bounds.  Elements it
 * does not know are stepped over; properties it does not know are kept by
 * name so that the answer can say 404 for them.
 *
 * Pure: no I/O; any thread, one record per call.
 */
#ifndef PINDAR_CARDDAV_XML_REQUEST_H
#define PINDAR_CARDDAV_XML_REQUEST_H

#include <stddef.h>

#define DAV_MAX_DEPTH 32
#define DAV_MAX_UNKNOWN_PROPS 16
#define DAV_PROP_NAME_SIZE 128
#define DAV_MAX_PROP_FILTERS 16
#define DAV_MAX_TEXT_MATCHES 4
#define DAV_MATCH_TEXT_SIZE 256
#define DAV_SYNC_TOKEN_SIZE 256
/* Hrefs of one multiget (a 1 MiB body holds fewer of the shortest). */
#define DAV_MAX_HREFS 20000
#define DAV_HREF_SIZE 1024

/* What the body asks. */
enum DavRequestKind {
    DAV_PROPFIND_ALLPROP = 1, /* also an empty PROPFIND body */
    DAV_PROPFIND_PROPNAME,
    DAV_PROPFIND_PROP,
    DAV_REPORT_QUERY,    /* CARDDAV:addressbook-query */
    DAV_REPORT_MULTIGET, /* CARDDAV:addressbook-multiget */
    DAV_REPORT_SYNC,     /* DAV:sync-collection */
    DAV_REPORT_OTHER     /* a report this server does not offer */
};

/* Properties the server knows (bits of DavRequest.props). */
enum DavProperty {
    DAV_PROP_RESOURCETYPE = 1u << 0,
    DAV_PROP_DISPLAYNAME = 1u << 1,
    DAV_PROP_CURRENT_USER_PRINCIPAL = 1u << 2,
    DAV_PROP_PRINCIPAL_URL = 1u << 3,
    DAV_PROP_ADDRESSBOOK_HOME_SET = 1u << 4,
    DAV_PROP_SUPPORTED_REPORT_SET = 1u << 5,
    DAV_PROP_GETETAG = 1u << 6,
    DAV_PROP_GETCONTENTTYPE = 1u << 7,
    DAV_PROP_GETCTAG = 1u << 8,
    DAV_PROP_SYNC_TOKEN = 1u << 9,
    DAV_PROP_ADDRESSBOOK_DESCRIPTION = 1u << 10,
    DAV_PROP_SUPPORTED_ADDRESS_DATA = 1u << 11,
    DAV_PROP_ADDRESS_DATA = 1u << 12,
    DAV_PROP_CURRENT_USER_PRIVILEGE_SET = 1u << 13,
    DAV_PROP_OWNER = 1u << 14,
    DAV_PROP_MAX_RESOURCE_SIZE = 1u << 15,
    DAV_PROP_PRINCIPAL_COLLECTION_SET = 1u << 16,
    DAV_PROP_GETCONTENTLENGTH = 1u << 17,
    DAV_PROP_MAX_IMAGE_SIZE = 1u << 18,
    DAV_PROP_ALL = (1u << 19) - 1
};

/* The vCard properties a filter may test. */
enum CardProperty {
    CARD_PROP_FN = 1,
    CARD_PROP_N,
    CARD_PROP_EMAIL,
    CARD_PROP_NICKNAME,
    CARD_PROP_TEL
};

enum DavMatchType {
    DAV_MATCH_CONTAINS = 0,
    DAV_MATCH_EQUALS,
    DAV_MATCH_STARTS_WITH,
    DAV_MATCH_ENDS_WITH
};

struct DavTextMatch {
    int matchType;
    int negate;
    /* 1 when the collation is one this server offers (i;unicode-casemap,
     * i;ascii-casemap, the default); an octet match is served folded too. */
    int collationKnown;
    char text[DAV_MATCH_TEXT_SIZE];
};

struct DavPropFilter {
    /* CardProperty, or 0 for a property no card here has. */
    int property;
    int isNotDefined;
    int allOf; /* test="allof" over the text matches */
    int matchCount;
    DavTextMatch matches[DAV_MAX_TEXT_MATCHES];
};

struct DavRequest {
    int kind;
    /* Known properties asked for (DavProperty bits). */
    unsigned props;
    /* Properties asked for that the server does not know, as
     * "namespace localname" (namespace empty for none). */
    int unknownCount;
    char unknownProps[DAV_MAX_UNKNOWN_PROPS][DAV_PROP_NAME_SIZE];
    /* The vCard version the address-data element asks for (3 or 4); 0 when
     * it names none. */
    int vcardVersion;
    /* addressbook-query */
    int filterAllOf;
    int filterCount;
    DavPropFilter filters[DAV_MAX_PROP_FILTERS];
    /* The client's nresults, 0 for none. */
    int limit;
    /* addressbook-multiget: hrefCount texts, each NUL-terminated, one
     * after the other in hrefText (a heap block the record owns). */
    int hrefCount;
    char *hrefText;
    size_t hrefTextLength;
    /* sync-collection */
    int hasSyncToken;
    char syncToken[DAV_SYNC_TOKEN_SIZE];
    int syncLevel; /* 1, or 0 for "infinite" (answered as 1: books are flat) */
};

/* Parses length bytes of body (length 0: an empty body) for method
 * ("PROPFIND" or "REPORT").  1 with *req filled; 0 when the body is not
 * well-formed XML, holds a DOCTYPE, nests too deep, or overflows a bound
 * (why names the reason, a static text).  Release the record with
 * ReleaseDavRequest either way. */
int ParseDavRequest(const char *method, const char *body, size_t length, DavRequest *req,
                    const char **why);
void ReleaseDavRequest(DavRequest *req);

/* The href of a multiget after previous (null: the first one); null after
 * the last. */
const char *NextHref(const DavRequest *req, const char *previous);

#endif
