// PROPFIND, GET and HEAD: how a client finds the books and reads a card.
#include <stdio.h>
#include <string.h>

#include "carddav/dav_xml.h"
#include "carddav/metrics.h"
#include "carddav/service.h"
#include "carddav/settings.h"
#include "carddav/vcard.h"
#include "text.h"

#define DIRECTORY_BOOK_NAME "Directory"
#define PERSONAL_BOOK_NAME "Personal address book"
#define HOME_NAME "Address books"
#define SERVICE_NAME "pindar"

/* What allprop answers with on each resource: every property it has but
 * the card's own data (asked for by name only). */
#define ALLPROP_PROPERTIES (DAV_PROP_ALL & ~DAV_PROP_ADDRESS_DATA)
/* Room on the stack for a response's href and for its found properties
 * (a card's among them); longer ones move to the heap. */
#define HREF_ROOM 1024
#define PROPERTIES_ROOM 4096

namespace {

int IsBook(int kind) { return kind == RES_DIRECTORY || kind == RES_PERSONAL; }
int IsCard(int kind) { return kind == RES_DIRECTORY_CARD || kind == RES_PERSONAL_CARD; }

void AppendHref(TextBuffer *out, DavCall *call, int kind, const char *card) {
    TextAppendString(out, "<d:href>");
    TextBuffer href;
    TextInit(&href);
    AppendResourceHref(&href, kind, call->books->shortName, card);
    if (href.data) TextAppendXML(out, href.data, href.length);
    out->failed |= href.failed;
    TextRelease(&href);
    TextAppendString(out, "</d:href>");
}

int DirectoryQueryOnly(DavCall *call, int kind) {
    return kind == RES_DIRECTORY && DirectoryIsQueryOnly(call->books);
}

/* The element of a property, with the prefix the answers declare. */
const char *PropertyElement(unsigned bit) {
    switch (bit) {
        case DAV_PROP_RESOURCETYPE:
            return "d:resourcetype";
        case DAV_PROP_DISPLAYNAME:
            return "d:displayname";
        case DAV_PROP_CURRENT_USER_PRINCIPAL:
            return "d:current-user-principal";
        case DAV_PROP_PRINCIPAL_URL:
            return "d:principal-URL";
        case DAV_PROP_ADDRESSBOOK_HOME_SET:
            return "card:addressbook-home-set";
        case DAV_PROP_PRINCIPAL_COLLECTION_SET:
            return "d:principal-collection-set";
        case DAV_PROP_SUPPORTED_REPORT_SET:
            return "d:supported-report-set";
        case DAV_PROP_GETETAG:
            return "d:getetag";
        case DAV_PROP_GETCONTENTTYPE:
            return "d:getcontenttype";
        case DAV_PROP_GETCONTENTLENGTH:
            return "d:getcontentlength";
        case DAV_PROP_GETCTAG:
            return "cs:getctag";
        case DAV_PROP_SYNC_TOKEN:
            return "d:sync-token";
        case DAV_PROP_ADDRESSBOOK_DESCRIPTION:
            return "card:addressbook-description";
        case DAV_PROP_SUPPORTED_ADDRESS_DATA:
            return "card:supported-address-data";
        case DAV_PROP_ADDRESS_DATA:
            return "card:address-data";
        case DAV_PROP_CURRENT_USER_PRIVILEGE_SET:
            return "d:current-user-privilege-set";
        case DAV_PROP_OWNER:
            return "d:owner";
        case DAV_PROP_MAX_RESOURCE_SIZE:
            return "card:max-resource-size";
        case DAV_PROP_MAX_IMAGE_SIZE:
            return "card:max-image-size";
        default:
            return nullptr;
    }
}

/* Writes property bit of the resource (its name alone with namesOnly);
 * 0 (nothing written) when the resource has no such property. */
int WriteProperty(TextBuffer *out, DavCall *call, int kind, const BuiltCard *card, unsigned bit,
                  int namesOnly, int version) {
    int book = IsBook(kind), isCard = IsCard(kind);
    int principal = kind == RES_PRINCIPAL;
    int has = 0;
    switch (bit) {
        case DAV_PROP_RESOURCETYPE:
        case DAV_PROP_CURRENT_USER_PRINCIPAL:
        case DAV_PROP_CURRENT_USER_PRIVILEGE_SET:
            has = kind != RES_NONE;
            break;
        case DAV_PROP_DISPLAYNAME:
            has = kind != RES_NONE && !isCard;
            break;
        case DAV_PROP_PRINCIPAL_URL:
            has = principal;
            break;
        case DAV_PROP_ADDRESSBOOK_HOME_SET:
        case DAV_PROP_PRINCIPAL_COLLECTION_SET:
            has = principal || kind == RES_SERVICE;
            break;
        case DAV_PROP_SUPPORTED_REPORT_SET:
        case DAV_PROP_GETCTAG:
        case DAV_PROP_ADDRESSBOOK_DESCRIPTION:
        case DAV_PROP_SUPPORTED_ADDRESS_DATA:
            has = book;
            break;
        case DAV_PROP_SYNC_TOKEN:
            has = book && !DirectoryQueryOnly(call, kind);
            break;
        case DAV_PROP_GETETAG:
        case DAV_PROP_GETCONTENTTYPE:
        case DAV_PROP_GETCONTENTLENGTH:
        case DAV_PROP_ADDRESS_DATA:
            has = isCard && card != nullptr;
            break;
        case DAV_PROP_OWNER:
            has = book || kind == RES_HOME;
            break;
        default:
            break;
    }
    const char *element = PropertyElement(bit);
    if (!element || !has) return 0;
    if (namesOnly) {
        AppendTag(out, element, DAV_TAG_EMPTY);
        return 1;
    }
    AppendTag(out, element, DAV_TAG_OPEN);
    switch (bit) {
        case DAV_PROP_RESOURCETYPE:
            if (!isCard) TextAppendString(out, "<d:collection/>");
            if (principal) TextAppendString(out, "<d:principal/>");
            if (book) TextAppendString(out, "<card:addressbook/>");
            // A directory too large to copy says so the way directory
            // gateways do: clients then search it instead of listing it.
            if (DirectoryQueryOnly(call, kind)) TextAppendString(out, "<card:directory/>");
            break;
        case DAV_PROP_DISPLAYNAME: {
            const char *name = kind == RES_DIRECTORY  ? DIRECTORY_BOOK_NAME
                               : kind == RES_PERSONAL ? PERSONAL_BOOK_NAME
                               : kind == RES_HOME     ? HOME_NAME
                               : principal            ? call->books->shortName
                                                      : SERVICE_NAME;
            TextAppendXML(out, name, strlen(name));
            break;
        }
        case DAV_PROP_CURRENT_USER_PRINCIPAL:
        case DAV_PROP_PRINCIPAL_URL:
        case DAV_PROP_OWNER:
            AppendHref(out, call, RES_PRINCIPAL, nullptr);
            break;
        case DAV_PROP_ADDRESSBOOK_HOME_SET:
            AppendHref(out, call, RES_HOME, nullptr);
            break;
        case DAV_PROP_PRINCIPAL_COLLECTION_SET:
            AppendHref(out, call, RES_PRINCIPALS, nullptr);
            break;
        case DAV_PROP_SUPPORTED_REPORT_SET:
            TextAppendString(out,
                             "<d:supported-report><d:report><card:addressbook-query/></d:report>"
                             "</d:supported-report><d:supported-report><d:report>"
                             "<card:addressbook-multiget/></d:report></d:supported-report>");
            if (!DirectoryQueryOnly(call, kind))
                TextAppendString(out,
                                 "<d:supported-report><d:report><d:sync-collection/>"
                                 "</d:report></d:supported-report>");
            break;
        case DAV_PROP_GETETAG:
            TextAppendXML(out, card->etag, strlen(card->etag));
            break;
        case DAV_PROP_GETCONTENTTYPE:
            TextAppendString(out, CONTENT_TYPE_VCARD);
            break;
        case DAV_PROP_GETCONTENTLENGTH:
            TextPrintf(out, "%zu", card->vcard.length);
            break;
        case DAV_PROP_GETCTAG:
        case DAV_PROP_SYNC_TOKEN: {
            char token[SYNC_TOKEN_SIZE];
            if (kind == RES_DIRECTORY)
                DirectoryBookToken(call->books, token);
            else
                PersonalBookToken(call->books, token);
            TextAppendXML(out, token, strlen(token));
            break;
        }
        case DAV_PROP_ADDRESSBOOK_DESCRIPTION:
            if (kind == RES_PERSONAL)
                TextAppendString(out, "Your personal address book (read-only)");
            else if (DirectoryQueryOnly(call, kind))
                TextPrintf(out,
                           "Everyone in the directory (read-only). It holds more than %d "
                           "people, so it is not listed: search it by name.",
                           CardDAVListingLimit);
            else
                TextAppendString(out, "Everyone in the directory (read-only)");
            break;
        case DAV_PROP_SUPPORTED_ADDRESS_DATA:
            TextAppendString(
                out,
                "<card:address-data-type content-type=\"text/vcard\" version=\"3.0\"/>"
                "<card:address-data-type content-type=\"text/vcard\" version=\"4.0\"/>");
            break;
        case DAV_PROP_ADDRESS_DATA:
            (void)version;
            TextAppendXML(out, card->vcard.data ? card->vcard.data : "", card->vcard.length);
            break;
        case DAV_PROP_CURRENT_USER_PRIVILEGE_SET:
            TextAppendString(out,
                             "<d:privilege><d:read/></d:privilege><d:privilege>"
                             "<d:read-current-user-privilege-set/></d:privilege>");
            break;
        default:
            break;
    }
    AppendTag(out, element, DAV_TAG_CLOSE);
    return 1;
}

int FindCard(DavCall *call, int version, BuiltCard *card) {
    if (call->resource.kind == RES_DIRECTORY_CARD)
        return FindDirectoryCard(call->books, call->resource.card, version, card);
    return FindPersonalCard(call->books, call->resource.card, version, card);
}

}  // namespace

int AddCardResponse(void *context, BuiltCard *card) {
    CardResponses *r = (CardResponses *)context;
    AppendResourceResponse(r->out, r->call, r->kind, card, r->req);
    CountMetric(METRIC_CARDS_SENT);
    return !r->out->failed;
}

int OwnResource(const DavCall *call) {
    const Resource *r = &call->resource;
    if (r->kind == RES_SERVICE || r->kind == RES_PRINCIPALS) return 1;
    return EqualsIgnoreCase(r->user, call->books->shortName);
}

void FinishMultistatus(HttpAnswer *answer) {
    EndMultistatus(&answer->body);
    if (answer->body.failed) {
        AnswerText(answer, 507, "The answer is too large");
        return;
    }
    answer->status = 207;
    answer->contentType = CONTENT_TYPE_XML;
}

void AnswerText(HttpAnswer *answer, unsigned int status, const char *text) {
    answer->status = status;
    answer->contentType = CONTENT_TYPE_TEXT;
    TextRelease(&answer->body);
    TextAppendString(&answer->body, text);
    TextAppendString(&answer->body, "\n");
}

void AnswerPrecondition(HttpAnswer *answer, const char *error) {
    answer->status = 403;
    answer->contentType = CONTENT_TYPE_XML;
    TextRelease(&answer->body);
    AppendErrorDocument(&answer->body, error);
}

void AppendResourceResponse(TextBuffer *out, DavCall *call, int kind, const BuiltCard *card,
                            const DavRequest *req) {
    // A card's texts are built in rooms of the stack: a listing writes
    // thousands.
    char hrefRoom[HREF_ROOM];
    TextBuffer href;
    TextInitWith(&href, hrefRoom, sizeof hrefRoom);
    AppendResourceHref(&href, kind, call->books->shortName, card ? card->name : nullptr);
    BeginResponse(out, href.data ? href.data : "");
    TextRelease(&href);

    int namesOnly = req->kind == DAV_PROPFIND_PROPNAME;
    unsigned asked = req->props;
    if (req->kind == DAV_PROPFIND_ALLPROP || namesOnly) asked = ALLPROP_PROPERTIES;
    // A REPORT that names no properties gets the ETag, as clients expect.
    if (req->kind >= DAV_REPORT_QUERY && asked == 0 && req->unknownCount == 0)
        asked = DAV_PROP_GETETAG;
    int version = req->vcardVersion ? req->vcardVersion : VCARD_VERSION_3;

    unsigned missing = 0;
    char foundRoom[PROPERTIES_ROOM];
    TextBuffer found;
    TextInitWith(&found, foundRoom, sizeof foundRoom);
    for (unsigned bit = 1; bit & DAV_PROP_ALL; bit <<= 1) {
        if (!(asked & bit)) continue;
        if (!WriteProperty(&found, call, kind, card, bit, namesOnly, version)) missing |= bit;
    }
    if (found.length > 0) {
        BeginPropstat(out);
        TextAppend(out, found.data, found.length);
        EndPropstat(out, 200);
    }
    out->failed |= found.failed;
    TextRelease(&found);
    // Properties asked for by name that this resource has not, and those
    // this server does not know, are not found (never under allprop).
    if (req->kind != DAV_PROPFIND_ALLPROP && !namesOnly && (missing || req->unknownCount)) {
        BeginPropstat(out);
        for (unsigned bit = 1; bit & DAV_PROP_ALL; bit <<= 1)
            if ((missing & bit) && PropertyElement(bit))
                AppendTag(out, PropertyElement(bit), DAV_TAG_EMPTY);
        for (int i = 0; i < req->unknownCount; i++) AppendNamedProperty(out, req->unknownProps[i]);
        EndPropstat(out, 404);
    }
    EndResponse(out);
}

void HandlePropfind(DavCall *call, const DavRequest *req) {
    HttpAnswer *answer = call->answer;
    const Resource *r = &call->resource;
    int version = req->vcardVersion ? req->vcardVersion : VCARD_VERSION_3;
    TextBuffer *out = &answer->body;
    TextRelease(out);
    BeginMultistatus(out);
    if (IsCard(r->kind)) {
        BuiltCard card;
        if (FindCard(call, version, &card) != CARD_SHOWN) {
            ReleaseCard(&card);
            TextRelease(out);
            AnswerText(answer, 404, "Not found");
            return;
        }
        AppendResourceResponse(out, call, r->kind, &card, req);
        ReleaseCard(&card);
    } else {
        AppendResourceResponse(out, call, r->kind, nullptr, req);
    }
    if (call->depth != 0) {
        // Depth 1 (and infinity, answered as 1: the books hold cards only)
        // lists the cards.
        CardResponses l = {out, call, 0, req};
        WalkResult walked;
        switch (r->kind) {
            case RES_PRINCIPALS:
                AppendResourceResponse(out, call, RES_PRINCIPAL, nullptr, req);
                break;
            case RES_HOME:
                AppendResourceResponse(out, call, RES_DIRECTORY, nullptr, req);
                AppendResourceResponse(out, call, RES_PERSONAL, nullptr, req);
                break;
            case RES_DIRECTORY:
                // A directory too large to list lists nothing: it is
                // searched (its properties say so).
                if (DirectoryIsQueryOnly(call->books)) break;
                l.kind = RES_DIRECTORY_CARD;
                WalkDirectoryBook(call->books, version, AddCardResponse, &l, &walked);
                break;
            case RES_PERSONAL:
                l.kind = RES_PERSONAL_CARD;
                WalkPersonalBook(call->books, version, nullptr, CardDAVListingLimit,
                                 AddCardResponse, &l, &walked);
                break;
            default:
                break;
        }
    }
    FinishMultistatus(answer);
}

void HandleGet(DavCall *call) {
    HttpAnswer *answer = call->answer;
    const Resource *r = &call->resource;
    if (!IsCard(r->kind)) {
        AnswerText(answer, 200,
                   "This is a read-only CardDAV address book service: point a CardDAV client "
                   "(DAVx5, iOS or macOS Contacts, Thunderbird) at it.");
        return;
    }
    int version = call->acceptVersion ? call->acceptVersion : VCARD_VERSION_3;
    BuiltCard card;
    if (FindCard(call, version, &card) != CARD_SHOWN) {
        ReleaseCard(&card);
        AnswerText(answer, 404, "Not found");
        return;
    }
    CopyText(answer->etag, sizeof answer->etag, card.etag);
    if (call->ifNoneMatch &&
        (strcmp(call->ifNoneMatch, "*") == 0 || strstr(call->ifNoneMatch, card.etag) != nullptr)) {
        answer->status = 304;
        answer->contentType = CONTENT_TYPE_VCARD;
        ReleaseCard(&card);
        return;
    }
    answer->status = 200;
    answer->contentType = CONTENT_TYPE_VCARD;
    TextRelease(&answer->body);
    TextAppend(&answer->body, card.vcard.data ? card.vcard.data : "", card.vcard.length);
    CountMetric(METRIC_CARDS_SENT);
    ReleaseCard(&card);
}
